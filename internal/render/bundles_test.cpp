// The schema and skill renderers: text and JSON forms, sanitising, and the
// .gitignore warning.
#include "internal/render/bundles.h"
#include "internal/render/render_testing.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::render {
namespace {

// Requires success and exactly one write, so the whole text form reaches the stream as a single
// piece.
std::string schemaText(const domain::Schema& s) {
  StringStream out;
  auto st = Schema(out, OutputMode::Text, s);
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(out.writes(), 1);
  return out.str();
}

TEST(SchemaText, CedarAndJsonLaidOutAndSanitised) {
  struct C {
    const char* name;
    domain::Schema schema;
    std::string want;
  };
  // Each case traces writeSchemaText: only trailing line feeds are collapsed, leading ones stay;
  // ESC and BEL are dropped while their printable tail "[31m" and the tab remain; carriage returns
  // vanish from the Cedar text.
  const C cases[] = {
      {"cedar as is", {"cedar", "entity User;\n  entity Doc;", ""}, "entity User;\n  entity Doc;\n"},
      {"carriage returns dropped", {"cedar", "entity A;\r\nentity B;\r\n", ""}, "entity A;\nentity B;\n"},
      {"trailing empty lines become one line feed", {"cedar", "entity A;\n\n\n", ""}, "entity A;\n"},
      {"leading blank lines kept", {"cedar", "\n\nentity A;", ""}, "\n\nentity A;\n"},
      {"empty cedar is a lone line feed", {"cedar", "", ""}, "\n"},
      {"controls dropped, tabs kept", {"cedar", "a\x1b[31m\tb\x07", ""}, "a[31m\tb\n"},
      {"json indented by two blanks",
       {"json", "", R"({"a":{"b":[1,2.50]},"c":{},"d":[],"e":"<&>"})"},
       "{\n  \"a\": {\n    \"b\": [\n      1,\n      2.50\n    ]\n  },\n  \"c\": {},\n  \"d\": [],\n  \"e\": \"<&>\"\n}\n"},
      {"invalid json printed as its bytes, sanitised", {"json", "", "{\"a\": \x01tru\r\n"}, "{\"a\": tru\n"},
      {"cedar text ignored for the json format", {"json", "entity A;", R"({"a":1})"}, "{\n  \"a\": 1\n}\n"},
  };
  // The case name is attached to each failure so a mismatching case can be identified.
  for (const auto& c : cases) EXPECT_EQ(schemaText(c.schema), c.want) << c.name;
}

TEST(SchemaJSON, DocumentWithThePresentForms) {
  struct C {
    const char* name;
    domain::Schema schema;
    std::string want;
  };
  const C cases[] = {
      {"cedar", {"cedar", "entity A;\n", ""}, "{\n  \"cedarSchema\": \"entity A;\\n\",\n  \"format\": \"cedar\"\n}\n"},
      {"json embedded as a value",
       {"json", "", R"({ "b" : [1, {"c":"<"}] })"},
       "{\n  \"format\": \"json\",\n  \"jsonSchema\": {\n    \"b\": [\n      1,\n      {\n        \"c\": \"\\u003c\"\n"
       "      }\n    ]\n  }\n}\n"},
      {"empty forms left out", {"cedar", "", ""}, "{\n  \"format\": \"cedar\"\n}\n"},
  };
  for (const auto& c : cases) {
    StringStream out;
    auto st = Schema(out, OutputMode::JSON, c.schema);
    ASSERT_TRUE(st.has_value()) << c.name;
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

// Unlike the text form, which prints invalid JSON as its bytes, the JSON form fails and leaves the
// stream empty.
TEST(SchemaJSON, InvalidRawSchemaWritesNothing) {
  StringStream out;
  auto st = Schema(out, OutputMode::JSON, domain::Schema{"json", "", "{\"a\":"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(out.str(), "");
}

// The stream's own error text is returned unchanged, and SchemaNote passes a failure back the same
// way.
TEST(Schema, WriteErrorsAreReturned) {
  FailingStream out;
  auto st = Schema(out, OutputMode::Text, domain::Schema{"cedar", "entity A;", ""});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "write /dev/stdout: broken pipe");
  auto note = SchemaNote(out);
  ASSERT_FALSE(note.has_value());
}

TEST(SchemaNote, FixedLine) {
  StringStream out;
  ASSERT_TRUE(SchemaNote(out).has_value());
  EXPECT_EQ(out.str(),
            "Enum values — provider ids, origin, role — and the current system taints are in the Ostrel console; "
            "the schema carries field paths and types only.\n");
}

// Baseline result with one written file and no ignore file; each case edits its own copy.
skill::InstallResult result() {
  skill::InstallResult r;
  r.Path = ".claude/skills/boundaries-authoring";
  r.Origin = "api";
  r.Version = "2026.1";
  r.Written = {"SKILL.md"};
  return r;
}

TEST(SkillInstalledText, Lines) {
  struct C {
    const char* name;
    skill::InstallResult r;
    std::string want;
  };
  const std::string head = "Installed boundaries-authoring 2026.1 (api) to .claude/skills/boundaries-authoring\n";
  // The expected lines show the count printed even at zero ("0 files written") and joinAnd joining
  // three names as "a.md, b.md and c.md" and two as "a b and c".
  C cases[] = {
      {"one file, nothing else", result(), head + "1 files written\n"},
      {"one overwritten", result(), head + "1 files written\n1 locally edited file(s) overwritten: SKILL.md\n"},
      {"three removed and the ignore entry", result(),
       head + "1 files written\n3 file(s) no longer in the skill removed: a.md, b.md and c.md\n"
              "Added .claude/skills/boundaries-authoring/ to /repo/.gitignore\n"},
      {"outside texts sanitised, origin as is", result(),
       "Installed boundaries-authoring 1 2 (a\tpi) to dir\n0 files written\n"
       "2 locally edited file(s) overwritten: a b and c\n"},
  };
  // Cases are adjusted after construction because each needs only a few fields changed from the
  // baseline.
  cases[1].r.Overwritten = {"SKILL.md"};
  cases[2].r.Removed = {"a.md", "b.md", "c.md"};
  cases[2].r.IgnoreFile = "/repo/.gitignore";
  cases[2].r.IgnoreEntry = ".claude/skills/boundaries-authoring/";
  // Sanitising turns the line feed in "1\n2\x1b" into a blank and drops the ESC, giving "1 2";
  // "d\x07ir" becomes "dir" and "a\rb" becomes "a b".
  cases[3].r.Version = "1\n2\x1b";
  cases[3].r.Origin = "a\tpi";
  cases[3].r.Path = "d\x07ir";
  cases[3].r.Written = {};
  cases[3].r.Overwritten = {"a\rb", "c"};
  for (const auto& c : cases) {
    StringStream out;
    ASSERT_TRUE(SkillInstalled(out, OutputMode::Text, c.r).has_value()) << c.name;
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

TEST(SkillInstalledText, EntryOnlyWhenAFileReceivedIt) {
  auto r = result();
  // Setting only the entry checks that the "Added" line needs IgnoreFile to be non-empty.
  r.IgnoreEntry = "x/";  // never without its file
  StringStream out;
  ASSERT_TRUE(SkillInstalled(out, OutputMode::Text, r).has_value());
  EXPECT_EQ(out.str().find("Added"), std::string::npos);

  FailingStream failing;
  auto st = SkillInstalled(failing, OutputMode::Text, r);
  ASSERT_FALSE(st.has_value());
  // One attempt proves errWriter stops writing after the first failure instead of trying each
  // remaining line.
  EXPECT_EQ(failing.attempts, 1);  // the first failure stops the rest
}

TEST(SkillInstalledJSON, SortedKeysAndEmptyLists) {
  auto r = result();
  r.Written = {"SKILL.md", "references/a.md"};
  r.Removed = {"old.md"};
  r.IgnoreFile = "/repo/.gitignore";
  r.IgnoreEntry = ".claude/skills/boundaries-authoring/";
  // IgnoreErr is set here yet does not appear in the expected document, since the JSON form writes
  // no key for it.
  r.IgnoreErr = errors::New("skill: not shown");
  StringStream out;
  ASSERT_TRUE(SkillInstalled(out, OutputMode::JSON, r).has_value());
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"ignoreEntry\": \".claude/skills/boundaries-authoring/\",\n"
            "  \"ignoreFile\": \"/repo/.gitignore\",\n"
            "  \"origin\": \"api\",\n"
            "  \"overwritten\": [],\n"
            "  \"path\": \".claude/skills/boundaries-authoring\",\n"
            "  \"removed\": [\n"
            "    \"old.md\"\n"
            "  ],\n"
            "  \"version\": \"2026.1\",\n"
            "  \"written\": [\n"
            "    \"SKILL.md\",\n"
            "    \"references/a.md\"\n"
            "  ]\n"
            "}\n");

  StringStream empty;
  // A default result still produces every key, with empty strings and empty lists.
  ASSERT_TRUE(SkillInstalled(empty, OutputMode::JSON, skill::InstallResult{}).has_value());
  EXPECT_EQ(empty.str(),
            "{\n  \"ignoreEntry\": \"\",\n  \"ignoreFile\": \"\",\n  \"origin\": \"\",\n  \"overwritten\": [],\n"
            "  \"path\": \"\",\n  \"removed\": [],\n  \"version\": \"\",\n  \"written\": []\n}\n");
}

TEST(SkillIgnoreWarning, TwoLinesWithoutTheComponentPrefix) {
  struct C {
    std::string text;
    std::string shown;
  };
  // The last case shows the reason sanitised: the line feed becomes a blank and the trailing ESC
  // is dropped.
  const C cases[] = {
      {"skill: stage /r/.gitignore: open /r/tmp-1: permission denied",
       "stage /r/.gitignore: open /r/tmp-1: permission denied"},
      {"skill: skill: twice", "skill: twice"},
      {"open /r/.gitignore: permission denied", "open /r/.gitignore: permission denied"},
      {"bad\nline\x1b", "bad line"},
  };
  for (const auto& c : cases) {
    StringStream out;
    SkillIgnoreWarning(out, errors::New(c.text));
    EXPECT_EQ(out.str(), "warning: could not add the skill to .gitignore: " + c.shown +
                             "\nwarning: the skill installed; add the directory yourself to keep it uncommitted\n")
        << c.text;
  }
}

}  // namespace
}  // namespace ostrel::render
