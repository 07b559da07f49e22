// boundaries schema and boundaries skill, end to end against the development service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/ostrelctl/dev_fixture.h"
#include "testing/dev_service.h"
#include "testing/run.h"
#include "testing/support.h"

namespace ostrel::main {
namespace {

using ostrel::testing::RunResult;

class Bundles : public DevServiceTest {};

TEST_F(Bundles, SchemaInBothFormats) {
  RunResult r = Run({"boundaries", "schema"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("entity User;\nentity Tool;\n")) << r.out;

  r = Run({"boundaries", "schema", "--schema-format", "json", "--output", "json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"entityTypes\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(Bundles, SkillInstallsIntoTheRepositoryAndIsIgnored) {
  // An empty .git directory makes the working directory look like a repository, so the skill
  // installs under it and its path is added to .gitignore there.
  std::filesystem::create_directories(dir_.path() + "/.git");
  RunResult r = Run({"boundaries", "skill"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string skill = dir_.path() + "/.claude/skills/boundaries-authoring";
  EXPECT_EQ(dir_.Read(".claude/skills/boundaries-authoring/SKILL.md"),
            "# Authoring boundaries\n\nWrite one boundary per file.\n");
  EXPECT_TRUE(std::filesystem::exists(skill + "/reference/rules.md"));
  EXPECT_TRUE(std::filesystem::exists(skill + "/.ostrelctl-skill.json"));
  // Masking with 0777 drops the file-type bits, leaving only the permission bits, which must be
  // owner read and write only.
  struct stat st{};
  ASSERT_EQ(::stat((skill + "/SKILL.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(dir_.Read(".gitignore").find(".claude/skills/boundaries-authoring"), std::string::npos)
      << dir_.Read(".gitignore");

  // A local edit is protected unless --force.
  dir_.Write(".claude/skills/boundaries-authoring/SKILL.md", "mine\n", 0600);
  // Without --force, a file whose content differs from the bundled copy makes the run exit 2 and
  // leaves the edit in place.
  r = Run({"boundaries", "skill"});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(dir_.Read(".claude/skills/boundaries-authoring/SKILL.md"), "mine\n");
  // With --force, the bundled content replaces the local edit.
  r = Run({"boundaries", "skill", "--force"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(dir_.Read(".claude/skills/boundaries-authoring/SKILL.md"),
            "# Authoring boundaries\n\nWrite one boundary per file.\n");
}

}  // namespace
}  // namespace ostrel::main
