/*
 * Checks TextMember on documents read by ReadAll: the text each scalar kind gives, the errors for
 * lists and mappings, and that a member read this way counts as known.
 */
#include "internal/platform/yaml/yaml.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/json/json.h"

namespace ostrel::platform::yaml {
namespace {

// want is checked only when wantErr is empty.
struct TextMemberCase {
  const char* name;
  const char* doc;
  std::string want;     // the text read, when the read succeeds
  std::string wantErr;  // else the reader's error
};

TEST(TextMember, ScalarsOfEveryKindReadAsTheirText) {
  const TextMemberCase cases[] = {
      {"plain text", "v: org_1\n", "org_1", ""},
      {"quoted number stays text", "v: '12345'\n", "12345", ""},
      {"integer", "v: 12345\n", "12345", ""},
      {"negative integer", "v: -7\n", "-7", ""},
      {"yes is a boolean", "v: yes\n", "true", ""},
      {"false", "v: false\n", "false", ""},
      {"null leaves the target", "v: ~\n", "before", ""},
      {"absent leaves the target", "other: 1\n", "before", ""},
      {"a list", "v: [a]\n", "", R"(json: field "v": expected text, got a list)"},
      {"a mapping", "v: {a: 1}\n", "", R"(json: field "v": expected text, got an object)"},
  };
  for (const auto& c : cases) {
    auto docs = ReadAll(c.doc);
    ASSERT_TRUE(docs) << c.name << ": " << docs.error().Text();
    // The target starts as "before", so a case that assigns nothing, such as null or an absent
    // key, shows it untouched.
    std::string got = "before";
    json::ObjectReader r("", docs->front());
    TextMember(r, "v", got);
    // The handler's failure shows up in the status that Finish returns.
    auto st = r.Finish();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.wantErr) << c.name;
    }
  }
}

// A record that refuses unknown keys counts every member read this way as known.
TEST(TextMember, MarksTheMemberAsKnown) {
  // "1" is a number whose text is "1", and "on" is the YAML 1.1 boolean true, so it reads as
  // "true".
  auto docs = ReadAll("env: 1\naccount: on\n");
  ASSERT_TRUE(docs);
  std::string env, account;
  json::ObjectReader r("", docs->front());
  TextMember(r, "env", env);
  TextMember(r, "account", account);
  // With refuseUnknown set, Finish succeeds only if both members were registered as known.
  ASSERT_TRUE(r.Finish(/*refuseUnknown=*/true));
  EXPECT_EQ(env, "1");
  EXPECT_EQ(account, "true");
}

}  // namespace
}  // namespace ostrel::platform::yaml
