// The schema and skill actions: which stream receives what, in which order,
// and which errors end the command.
#include "internal/cli/bundle_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "internal/render/output.h"
#include "internal/render/render_testing.h"
#include "testing/support.h"

namespace ostrel::cli {
namespace {

using ostrel::testing::ScopedEnv;
using ostrel::testing::TempDir;

// The exact text render::SchemaNote writes on standard error in text mode.
const std::string kNote =
    "Enum values — provider ids, origin, role — and the current system taints are in the Ostrel console; the schema "
    "carries field paths and types only.\n";

// Fails with failure when it is set. Otherwise it returns a schema whose cedar text is filled only
// for "cedar" and whose JSON text is filled only for "json".
class FakeRemote : public schema::Remote {
 public:
  errors::Result<domain::Schema> Schema(const platform::context::Context&, const std::string& format) override {
    if (failure) return errors::Fail(failure);
    return domain::Schema{format, format == "cedar" ? "entity User;" : "", format == "json" ? R"({"a":1})" : ""};
  }
  errors::Error failure;
};

// Wraps the fake in a real schema::Service with a discarding logger, so the tests exercise the
// service's path too.
std::shared_ptr<schema::Service> service(std::shared_ptr<FakeRemote> remote) {
  auto s = schema::New(std::move(remote), platform::log::Logger::Discard());
  EXPECT_TRUE(s.has_value());
  return *s;
}

// Routes cmd's standard output and standard error into string streams, so each test can compare
// exactly what went where.
class Actions : public ::testing::Test {
 protected:
  void SetUp() override { cmd.SetIO(out, err); }
  Command cmd{"schema", "Print the account's live policy schema"};
  render::StringStream out, err;
};

TEST_F(Actions, SchemaTextThenTheNoteOnStandardError) {
  auto remote = std::make_shared<FakeRemote>();
  ASSERT_TRUE(schemaAction(cmd, *service(remote), config::OutputMode::Text, "cedar").has_value());
  // Text mode prints the cedar text followed by a newline.
  EXPECT_EQ(out.str(), "entity User;\n");
  EXPECT_EQ(err.str(), kNote);
}

TEST_F(Actions, SchemaJsonWritesOnlyTheDocument) {
  auto remote = std::make_shared<FakeRemote>();
  ASSERT_TRUE(schemaAction(cmd, *service(remote), config::OutputMode::JSON, "json").has_value());
  // The JSON schema text {"a":1} comes out as a nested object, pretty-printed with two-space
  // indentation.
  EXPECT_EQ(out.str(), "{\n  \"format\": \"json\",\n  \"jsonSchema\": {\n    \"a\": 1\n  }\n}\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(Actions, SchemaFailures) {
  auto remote = std::make_shared<FakeRemote>();
  const errors::Error forbidden = errors::New("bff: insufficient permissions");
  remote->failure = forbidden;
  auto st = schemaAction(cmd, *service(remote), config::OutputMode::Text, "cedar");
  ASSERT_FALSE(st.has_value());
  // The remote's error passes through, since errors::Is matches it, and neither stream receives
  // anything.
  EXPECT_TRUE(errors::Is(st.error(), forbidden));
  EXPECT_EQ(out.str() + err.str(), "");

  // A failed schema write ends the command without the note.
  remote->failure = errors::Error();
  render::FailingStream failing;
  cmd.SetIO(failing, err);
  st = schemaAction(cmd, *service(remote), config::OutputMode::Text, "cedar");
  ASSERT_FALSE(st.has_value());
  // With standard output failing, the error names /dev/stdout, and standard error stays empty
  // because the note is never reached.
  EXPECT_EQ(st.error().Text(), "write /dev/stdout: broken pipe");
  EXPECT_EQ(err.str(), "");

  // The note's write error is the command's result.
  cmd.SetIO(out, failing);
  st = schemaAction(cmd, *service(remote), config::OutputMode::Text, "cedar");
  ASSERT_FALSE(st.has_value());
  // out holds just this run's schema, because both earlier runs wrote nothing to it: the first
  // failed at the read and the second wrote to the failing stream.
  EXPECT_EQ(out.str(), "entity User;\n");
}

// A one-file bundle with origin "api" and version "3"; the expected "Installed … 3 (api)" lines
// come from these values.
class FakeSource : public skill::Source {
 public:
  errors::Result<skill::Bundle> Bundle(const platform::context::Context&) override {
    return skill::Bundle{"api", "3", {{"SKILL.md", "# Skill\n"}}};
  }
};

TEST_F(Actions, SkillInstallsIntoTheDirectoryOfTheFlag) {
  TempDir tmp;
  // With a .git directory present in tmp, the expected output ends with a line naming tmp's
  // .gitignore.
  std::filesystem::create_directories(tmp.path() + "/.git");
  FakeSource source;
  ASSERT_TRUE(skillAction(cmd, source, config::OutputMode::Text, tmp.path(), false).has_value());
  const std::string dir = tmp.path() + "/.claude/skills/boundaries-authoring";
  // "1 files written" counts the single SKILL.md in the bundle.
  EXPECT_EQ(out.str(), "Installed boundaries-authoring 3 (api) to " + dir + "\n1 files written\n" +
                           "Added .claude/skills/boundaries-authoring/ to " + tmp.path() + "/.gitignore\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(tmp.Read(".claude/skills/boundaries-authoring/SKILL.md"), "# Skill\n");
}

TEST_F(Actions, SkillDirectoryFromFlagThenEnvironmentThenCurrent) {
  struct C {
    const char* name;
    std::string flag;
    std::optional<std::string> env;
    std::string want;
  };
  // Each case gives the raw flag and the OSTREL_DIR value, with std::nullopt for the case named
  // unset, together with the directory the installer should receive.
  const C cases[] = {
      {"flag wins", "from-flag", "from-env", "from-flag"},
      {"environment next", "", "from-env", "from-env"},
      {"current directory last", "", std::nullopt, "."},
      {"empty environment counts as unset", "", "", "."},
  };
  for (const auto& c : cases) {
    ScopedEnv env("OSTREL_DIR", c.env);
    std::string got;
    // Records the directory it is given and returns an empty result, so only the resolution is
    // checked.
    SkillInstaller install = [&](const platform::context::Context&, const std::string& dir, skill::Source&, bool) {
      got = dir;
      return errors::Result<skill::InstallResult>(skill::InstallResult{});
    };
    FakeSource source;
    ASSERT_TRUE(skillAction(cmd, source, config::OutputMode::Text, c.flag, false, install).has_value()) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(Actions, SkillIgnoreFailureWarnsAndSucceeds) {
  // Runs once per output mode. Each run gets fresh streams because the warning must appear
  // identically in both modes.
  for (auto [name, mode] : {std::pair{"text", config::OutputMode::Text}, std::pair{"json", config::OutputMode::JSON}}) {
    render::StringStream o, e;
    cmd.SetIO(o, e);
    bool forced = false;
    SkillInstaller install = [&](const platform::context::Context&, const std::string&, skill::Source&, bool f) {
      forced = f;
      skill::InstallResult r;
      r.Path = ".claude/skills/boundaries-authoring";
      r.Origin = "api";
      r.Version = "3";
      r.Written = {"SKILL.md"};
      // The expected warning shows this message without its "skill: " prefix.
      r.IgnoreErr = errors::New("skill: stage /r/.gitignore: open /r/tmp-1: permission denied");
      return errors::Result<skill::InstallResult>(r);
    };
    FakeSource source;
    ASSERT_TRUE(skillAction(cmd, source, mode, "/r", true, install).has_value()) << name;
    // The force argument passed to skillAction reaches the installer unchanged.
    EXPECT_TRUE(forced);
    EXPECT_EQ(e.str(),
              "warning: could not add the skill to .gitignore: stage /r/.gitignore: open /r/tmp-1: permission denied\n"
              "warning: the skill installed; add the directory yourself to keep it uncommitted\n")
        << name;
    if (mode == config::OutputMode::Text) {
      EXPECT_EQ(o.str(),
                "Installed boundaries-authoring 3 (api) to .claude/skills/boundaries-authoring\n1 files written\n");
    } else {
      // JSON output starts with an empty ignoreEntry, since the fake result sets none.
      EXPECT_EQ(o.str().rfind("{\n  \"ignoreEntry\": \"\",\n", 0), 0u) << o.str();
    }
  }
}

TEST_F(Actions, SkillInstallErrorIsReturnedUnchanged) {
  // edited wraps skill::ErrEditedLocally with file and hint text. SameAs below requires the very
  // same error back, not just a match on the wrapped value.
  const errors::Error edited = errors::Errorf("%w: a.md; pass --force to overwrite", skill::ErrEditedLocally);
  SkillInstaller install = [&](const platform::context::Context&, const std::string&, skill::Source&, bool) {
    return errors::Result<skill::InstallResult>(errors::Fail(edited));
  };
  FakeSource source;
  auto st = skillAction(cmd, source, config::OutputMode::Text, "/r", false, install);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(edited));
  EXPECT_EQ(out.str() + err.str(), "");
}

}  // namespace
}  // namespace ostrel::cli
