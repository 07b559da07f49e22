// The schema reader against an in-process remote: what it asks, what it
// logs, and how a failure reads.
#include "internal/schema/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::schema {
namespace {

namespace log = platform::log;

// A sentinel error that the fake's failure wraps, letting the test check errors::Is through two
// layers of wrapping.
const errors::Error errRemote = errors::New("bff: insufficient permissions");

// Records every format it is asked for. It returns failure when one is set, and the answer
// otherwise; a default failure counts as none, as the passing test relies on.
class FakeRemote : public Remote {
 public:
  Result<domain::Schema> Schema(const Context&, const std::string& format) override {
    formats.push_back(format);
    if (failure) return errors::Fail(failure);
    return answer;
  }
  std::vector<std::string> formats;
  domain::Schema answer;
  errors::Error failure;
};

struct Records {
  std::vector<std::string> lines;
  // Each line the logger emits at or above min is appended to lines.
  std::shared_ptr<log::Logger> logger(log::Level min) {
    return std::make_shared<log::Logger>(min, [this](std::string_view l) { lines.emplace_back(l); });
  }
};

TEST(SchemaNew, RefusesAMissingLogger) {
  auto s = New(std::make_shared<FakeRemote>(), nullptr);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "schema: logger is required");
}

TEST(SchemaRead, PassesTheFormatAndReturnsTheSchemaUnchanged) {
  auto remote = std::make_shared<FakeRemote>();
  // The JSON text keeps its odd spacing, so the equality check shows Read returns it unchanged.
  remote->answer = domain::Schema{"json", "", R"({ "a" : 1 })"};
  Records rec;
  auto svc = New(remote, rec.logger(log::Level::Info));
  ASSERT_TRUE(svc.has_value());
  auto s = (*svc)->Read(Context(), "json");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->Format, "json");
  EXPECT_EQ(s->JSON, R"({ "a" : 1 })");
  EXPECT_EQ(remote->formats, std::vector<std::string>{"json"});
  ASSERT_EQ(rec.lines.size(), 1u);
  // The record's text reads "level=INFO msg=schema format=json".
  EXPECT_NE(rec.lines[0].find("level=INFO msg=schema format=json"), std::string::npos) << rec.lines[0];
}

TEST(SchemaRead, FailureIsWrappedAndStillLogged) {
  auto remote = std::make_shared<FakeRemote>();
  // The remote's error wraps errRemote, and Read wraps it again; the expected text is both
  // prefixes joined by ": ".
  remote->failure = errors::Errorf("%w: GET http://127.0.0.1/boundaries/schema: FORBIDDEN: no", errRemote);
  Records rec;
  auto svc = New(remote, rec.logger(log::Level::Debug));
  ASSERT_TRUE(svc.has_value());
  auto s = (*svc)->Read(Context(), "cedar");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(),
            "read the account's policy schema: bff: insufficient permissions: GET "
            "http://127.0.0.1/boundaries/schema: FORBIDDEN: no");
  EXPECT_TRUE(errors::Is(s.error(), errRemote));
  ASSERT_EQ(rec.lines.size(), 1u);
  // The record appears even though the remote failed, because Read logs before it asks.
  EXPECT_NE(rec.lines[0].find("msg=schema format=cedar"), std::string::npos) << rec.lines[0];
}

TEST(SchemaRead, RecordIsInfoLevel) {
  auto remote = std::make_shared<FakeRemote>();
  Records rec;
  // At Warn minimum nothing is recorded, which shows the schema record is written at Info.
  auto svc = New(remote, rec.logger(log::Level::Warn));
  ASSERT_TRUE(svc.has_value());
  (void)(*svc)->Read(Context(), "cedar");
  EXPECT_TRUE(rec.lines.empty());
}

}  // namespace
}  // namespace ostrel::schema
