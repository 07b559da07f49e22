// The main road, end to end: the built binary against the development
// service, with only the standard environment pointing at it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <csignal>
#include <string>
#include <vector>

#include "cmd/ostrelctl/dev_fixture.h"
#include "testing/dev_service.h"
#include "testing/run.h"
#include "testing/support.h"

namespace ostrel::main {
namespace {

using ostrel::testing::RunResult;

// Runs the built binary in a temporary directory against the development service seeded with the
// sample account, then inspects the files that the commands leave behind.
class MainRoad : public DevServiceTest {
 protected:
  MainRoad() : DevServiceTest(ostrel::testing::SampleAccount()) {}

  std::string Read(const std::string& rel) const { return dir_.Read(rel); }
  // Mode 0600 applies to the local edits that the tests make between commands.
  void Write(const std::string& rel, const std::string& content) const { dir_.Write(rel, content, 0600); }
  // Lists only regular files, relative to the working directory and sorted, so the result can be
  // compared with a fixed list whatever order the directory walk takes.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), dir_.path()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The plan text for no-shell after enabled flips from false to true, as both diff and push print
// it: the changed key as a minus and plus pair, the next three lines unchanged, then an ellipsis
// for the rest.
const std::string kNoShellChange =
    "  ~ boundaries/no-shell\n"
    "      - enabled: false\n"
    "      + enabled: true\n"
    "        enforcement: monitor\n"
    "        id: no-shell\n"
    "        name: No shell commands\n"
    "      ...\n";

TEST_F(MainRoad, PullWritesOneFilePerResource) {
  // --force skips the confirmation question, which the prompt test below shows.
  RunResult r = Run({"boundaries", "pull", "--force"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Pulled the account's current state to local files.\n");
  // Pull writes one YAML file per resource in a directory per kind, plus .gitignore under
  // .ostrelctl.
  EXPECT_EQ(Files(), (std::vector<std::string>{".ostrelctl/.gitignore", "boundaries/crm-exfiltration.yaml",
                                              "boundaries/no-shell.yaml", "taints/crm-read.yaml",
                                              "variables/internal_domains.yaml",
                                              "variables/max_attachment_mb.yaml"}));
  // The keys in this file come out in alphabetical order.
  EXPECT_EQ(Read("boundaries/no-shell.yaml"),
            "enabled: false\n"
            "enforcement: monitor\n"
            "id: no-shell\n"
            "name: No shell commands\n"
            "severity: medium\n"
            "vorlinRules:\n"
            "- code: forbid (principal, action == Action::\"run_shell\", resource);\n");
  EXPECT_EQ(Read("variables/max_attachment_mb.yaml"),
            "data:\n"
            "  type: number\n"
            "  value: 25\n"
            "kind: param\n"
            "name: max_attachment_mb\n");
  // The service counted no request that came without credentials.
  EXPECT_EQ(svc_.Unauthenticated(), 0);
  // The token was fetched through the proxy from the sign-in host, with the account's credentials.
  EXPECT_FALSE(svc_.Signin().IssuedTokens().empty());
}

// Comparing inode and modification time shows that an unchanged file was neither rewritten in
// place nor replaced by a new file, while a file for a resource the account lacks is removed.
TEST_F(MainRoad, ARepeatedPullRemovesDeletedResourcesAndTouchesNothingElse) {
  Pull();
  Write("boundaries/stale.yaml", "id: stale\nenabled: true\nvorlinRules: []\n");
  struct stat before{};
  ASSERT_EQ(::stat((dir_.path() + "/boundaries/no-shell.yaml").c_str(), &before), 0);
  Pull();
  const auto files = Files();
  EXPECT_EQ(std::count(files.begin(), files.end(), "boundaries/stale.yaml"), 0);
  struct stat after{};
  ASSERT_EQ(::stat((dir_.path() + "/boundaries/no-shell.yaml").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(MainRoad, PullAsksFirstAndEndOfInputNamesTheFlag) {
  // With no input, the question meets end of input. The command then exits 2 and names --force,
  // instead of taking the silence as a no.
  RunResult r = Run({"boundaries", "pull"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out,
            "This overwrites local boundary, taint, and variable files under \".\" with the account's current "
            "state.\nContinue? [y/N]: \n");
  EXPECT_EQ(r.err,
            "ostrelctl: usage error: cannot ask for confirmation here; pass --force to proceed without prompting\n");
  EXPECT_TRUE(Files().empty());
  // No export request reached the account, so nothing was fetched before the answer.
  EXPECT_EQ(svc_.Account().Requests("/boundaryConfiguration:export"), 0);

  // A plain no is a clean cancel with exit 0 and no files written.
  r = Run({"boundaries", "pull"}, "no\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out.ends_with("Continue? [y/N]: Pull canceled; local files were not changed.\n")) << r.out;
  EXPECT_TRUE(Files().empty());

  // Surrounding spaces and letter case are ignored, so "  YES " counts as yes.
  r = Run({"boundaries", "pull"}, "  YES \n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(Files().empty());
}

TEST_F(MainRoad, DiffShowsTheEditAsAPlan) {
  Pull();
  RunResult r = Run({"boundaries", "diff"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "No changes. Local files match the account.\n");

  Write("boundaries/no-shell.yaml", [&] {
    std::string s = Read("boundaries/no-shell.yaml");
    // 14 is the length of "enabled: false".
    s.replace(s.find("enabled: false"), 14, "enabled: true");
    return s;
  }());
  // One change, one addition and one deletion, so each kind of plan line appears once.
  std::filesystem::remove(dir_.path() + "/variables/max_attachment_mb.yaml");
  Write("taints/fresh.yaml", "id: fresh\nenabled: true\n");
  r = Run({"boundaries", "diff"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Here the entries come in path order, boundaries before taints before variables, and the plan
  // line sums them up.
  EXPECT_EQ(r.out, kNoShellChange +
                       "  + taints/fresh\n"
                       "      + enabled: true\n"
                       "      + id: fresh\n"
                       "  - variables/max_attachment_mb\n"
                       "      - data:\n"
                       "      -   type: number\n"
                       "      -   value: 25\n"
                       "      - kind: param\n"
                       "      - name: max_attachment_mb\n"
                       "\nPlan: 1 to add, 1 to change, 1 to delete.\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(MainRoad, ValidateReportsBlockingFindingsWithExitFive) {
  Pull();
  RunResult r = Run({"boundaries", "validate"});
  EXPECT_EQ(r.exitCode, 0) << r.err;

  std::string s = Read("boundaries/no-shell.yaml");
  // 10 is the length of "resource);". The appended text makes the development service report a
  // RULE_REJECTED finding for this rule.
  s.replace(s.find("resource);"), 10, "resource); // REJECT");
  Write("boundaries/no-shell.yaml", s);
  r = Run({"boundaries", "validate"});
  // A blocking finding gives exit 5, with the findings on standard output and nothing on standard
  // error.
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_NE(r.out.find("no-shell"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("RULE_REJECTED"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(MainRoad, PushDeclinedAppliesNothingAndYesApplies) {
  Pull();
  const std::string before = svc_.Account().BaseVersion();
  std::string s = Read("boundaries/no-shell.yaml");
  s.replace(s.find("enabled: false"), 14, "enabled: true");
  Write("boundaries/no-shell.yaml", s);

  // Answering n declines the push with exit 0, and the unchanged base version below shows that no
  // apply reached the account.
  RunResult r = Run({"boundaries", "push"}, "n\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kNoShellChange + "\nPlan: 0 to add, 1 to change, 0 to delete.\n" +
                       "\nApply 1 change? [y/N]: Push canceled; nothing was applied.\n");
  EXPECT_EQ(svc_.Account().BaseVersion(), before);

  // --yes applies without a question, so the output holds only the plan and the applied counts.
  r = Run({"boundaries", "push", "--yes"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kNoShellChange + "\nPlan: 0 to add, 1 to change, 0 to delete.\nApplied: 0 added, 1 changed, 0 deleted.\n");
  EXPECT_TRUE(svc_.Account().Snapshot().Boundaries.at("no-shell").Enabled);

  r = Run({"boundaries", "diff"});
  EXPECT_EQ(r.out, "No changes. Local files match the account.\n");
}

TEST_F(MainRoad, PushReplansWhenTheAccountMovesAndAsksAgain) {
  Pull();
  Write("taints/fresh.yaml", "id: fresh\nenabled: true\n");
  // The account changes after the next diff, so the plan shown first is stale, and push plans
  // again and asks again.
  svc_.Account().MoveAfterNextDiff();
  // Two questions: one per plan. One answer only: the second question meets the end of the input.
  RunResult r = Run({"boundaries", "push"}, "y\n");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("pass --yes to proceed without prompting"), std::string::npos) << r.err;
  EXPECT_EQ(svc_.Account().Snapshot().Taints.count("fresh"), 0u);

  svc_.Account().MoveAfterNextDiff();
  r = Run({"boundaries", "push"}, "y\ny\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Three apply requests in total: one in the first run, whose second question met end of input,
  // and two in this run.
  EXPECT_EQ(svc_.Account().Requests("/boundaryConfiguration:apply"), 3);
  EXPECT_EQ(svc_.Account().Snapshot().Taints.count("fresh"), 1u);
}

TEST_F(MainRoad, PushBacksOffAfterRateLimitsAndOutages) {
  Pull();
  Write("taints/fresh.yaml", "id: fresh\nenabled: true\n");
  // One 429 on diff and one 503 on apply are both retried. Apply is asked twice, and the push
  // still ends with exit 0.
  svc_.Account().FailNext("/boundaryConfiguration:diff", 1, 429);
  svc_.Account().FailNext("/boundaryConfiguration:apply", 1, 503);
  RunResult r = Run({"boundaries", "push", "--yes"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(svc_.Account().Requests("/boundaryConfiguration:apply"), 2);
  EXPECT_EQ(svc_.Account().Snapshot().Taints.count("fresh"), 1u);
  EXPECT_TRUE(r.out.ends_with("Applied: 1 added, 0 changed, 0 deleted.\n")) << r.out;
}

TEST_F(MainRoad, JSONModeWritesOneDocumentOnStandardOutput) {
  Pull();
  Write("taints/fresh.yaml", "id: fresh\nenabled: true\n");
  RunResult r = Run({"boundaries", "push", "--yes", "--output", "json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // In JSON mode, standard output holds only this result document, with its keys in alphabetical
  // order.
  EXPECT_EQ(r.out, "{\n  \"added\": 1,\n  \"applied\": true,\n  \"changed\": 0,\n  \"deleted\": 0\n}\n");
  // The plan went to standard error.
  EXPECT_NE(r.err.find("\"added\": ["), std::string::npos) << r.err;

  // Without --yes and with no input, push stops with exit 2 and leaves standard output empty
  // rather than holding part of a document.
  r = Run({"boundaries", "push", "--output", "json"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");

  r = Run({"boundaries", "diff", "--output", "json"});
  EXPECT_EQ(r.exitCode, 0);
  // After the apply, the diff document has three empty lists.
  EXPECT_EQ(r.out, "{\n  \"added\": [],\n  \"changed\": [],\n  \"removed\": []\n}\n");
}

TEST_F(MainRoad, AnInterruptedPullIsReportedBeforeAnythingIsSent) {
  Pull();
  // An empty pull-incomplete file is enough for diff to refuse with exit 1. The unchanged diff
  // count shows that the check runs before any request.
  Write(".ostrelctl/pull-incomplete", "");
  int diffs = svc_.Account().Requests("/boundaryConfiguration:diff");
  RunResult r = Run({"boundaries", "diff"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "ostrelctl: previous pull was interrupted; local data may be incomplete: re-run 'pull' before "
                   "diff/push (dir .)\n");
  EXPECT_EQ(svc_.Account().Requests("/boundaryConfiguration:diff"), diffs);
}

TEST_F(MainRoad, CtrlCDuringARequestEndsWithInterrupted) {
  Pull();
  // The service keeps the next diff request open, so the SIGINT arrives while the binary waits for
  // an answer.
  svc_.Account().HoldNext("/boundaryConfiguration:diff");
  ostrel::testing::Process p(OSTRELCTL_BINARY, {"boundaries", "diff"}, Options());
  ASSERT_TRUE(svc_.Account().WaitUntilHeld());
  ASSERT_EQ(svc_.Account().Requests("/boundaryConfiguration:diff"), 1);
  p.Signal(SIGINT);
  RunResult r = p.Wait();
  // The request is released only after the process has ended, so no answer could have arrived
  // before the interrupt.
  svc_.Account().Release();
  // An interrupted request exits 1 with the single line "interrupted" and nothing on standard
  // output.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "ostrelctl: interrupted\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace ostrel::main
