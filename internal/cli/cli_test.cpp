/*
 * Tests the command-line layer in-process. Each run builds a fresh command tree through Root,
 * points its output and error streams at string buffers, calls Execute on a word list, and then
 * checks the returned status text and what was written. The CliTest fixture controls the program's
 * environment variables and gives each test its own temporary data directory. Golden files under
 * testdata hold the expected help pages byte for byte. The last tests call the help helpers
 * (splitHelp, helpFor, helpKey) directly and lay out a hand-made Command.
 */
#include "internal/cli/cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "testing/fake_account.h"
#include "testing/support.h"

namespace ostrel::cli {
namespace {

using ostrel::testing::ScopedEnv;
using ostrel::testing::TempDir;

// Result of one Run. The tree is kept alive because RawFlags reads the parsed flags from the
// holder that the root owns, so they can only be checked while root exists.
struct Outcome {
  errors::Status status;
  std::string out;
  std::string err;
  std::unique_ptr<Command> root;

  // Returns "<no error>" on success, so an EXPECT_EQ against an expected error text fails with a
  // readable message instead of reading error() from a successful status.
  std::string Error() const { return status ? "<no error>" : status.error().Text(); }
};

// Binary mode keeps line endings untranslated, so goldens compare byte for byte. A missing file
// yields an empty string, which the golden test guards against.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Commands run in-process on a fresh tree, with no settings of the
// developer's shell and an empty working directory.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ClearProgramVariables();
    // The temporary directory lives as long as the fixture, so every test starts from its own
    // empty tree.
    Set("OSTREL_DIR", dir_.path());
    // update must never reach the network, nor find a release to install over the test program.
    Set("OSTREL_DIST_URL", closed_.URL());
  }
  void Set(const char* name, std::optional<std::string> value) { env_.Set(name, std::move(value)); }
  // The four values that commands needing an account require. Tests call this to get past the
  // configuration error to the check they actually test, such as the pull and push refusals.
  void SetSettings() {
    Set("OSTREL_ENV", "eu");
    Set("OSTREL_ACCOUNT", "org_1");
    Set("OSTREL_CLIENT_ID", "id");
    Set("OSTREL_CLIENT_SECRET", "secret");
  }
  // Builds a new tree on every call, so flag values and the help switch from an earlier run cannot
  // carry over. The hook is installed only when a test passes one, and the stream contents are
  // copied into the Outcome before returning.
  Outcome Run(const Args& args, std::function<void()> beforeWork = {}) {
    Outcome o;
    render::StringStream out, err;
    o.root = Root();
    o.root->SetIO(out, err);
    if (beforeWork) o.root->SetBeforeWork(std::move(beforeWork));
    o.status = o.root->Execute(platform::context::Context(), args);
    o.out = out.str();
    o.err = err.str();
    return o;
  }
  // Expects success with an empty stderr and returns stdout. Used for both help pages and version
  // output.
  std::string HelpOf(const Args& args) {
    Outcome o = Run(args);
    EXPECT_TRUE(o.status) << o.Error();
    EXPECT_EQ(o.err, "");
    return o.out;
  }

  TempDir dir_;
  ostrel::testing::ClosedPort closed_;
  ostrel::testing::ScopedEnvs env_;
};

// The path is relative, so it resolves against the working directory the test binary runs in.
std::string golden(const std::string& name) { return readFile(std::string("testdata/") + name); }

TEST_F(CliTest, HelpLayoutMatchesTheGoldenFiles) {
  struct Case {
    Args args;
    const char* file;
  };
  // Covers both the -h and --help spellings, at each level of the tree.
  const Case cases[] = {
      {{"--help"}, "root.golden"},
      {{"boundaries", "--help"}, "boundaries.golden"},
      {{"boundaries", "pull", "-h"}, "boundaries-pull.golden"},
      {{"boundaries", "health", "--help"}, "boundaries-health.golden"},
  };
  for (const auto& c : cases) {
    std::string want = golden(c.file);
    ASSERT_FALSE(want.empty()) << c.file;
    EXPECT_EQ(HelpOf(c.args), want) << c.file;
  }
}

// Find stops at the root when the first command word is not a child. For {"help", "nothing",
// "boundaries"}, "nothing" matches nothing, so the later "boundaries" is never reached and the
// root page is shown.
TEST_F(CliTest, EveryWayToAskForTheRootsHelpShowsIt) {
  const std::string want = golden("root.golden");
  for (const Args& args : std::vector<Args>{{}, {"help"}, {"-h"}, {"--help"}, {"help", "nothing"},
                                           {"help", "nothing", "boundaries"}, {"--help=true"}}) {
    EXPECT_EQ(HelpOf(args), want) << (args.empty() ? "<none>" : args.front());
  }
}

TEST_F(CliTest, HelpCommandNamesTheNearestCommand) {
  // help walks the tree with the same Find as Execute. An unknown word, or extra words after a
  // leaf, leave it at the deepest command already matched.
  EXPECT_EQ(HelpOf({"help", "boundaries", "push"}), HelpOf({"boundaries", "push", "--help"}));
  EXPECT_EQ(HelpOf({"help", "boundaries", "bogus"}), golden("boundaries.golden"));
  EXPECT_EQ(HelpOf({"help", "boundaries", "health", "extra", "words"}), golden("boundaries-health.golden"));
  // boundaries without a subcommand runs its own action, which prints its help.
  EXPECT_EQ(HelpOf({"boundaries"}), golden("boundaries.golden"));
  // help's own flags are parsed like any command's.
  Outcome o = Run({"help", "--bogus"});
  EXPECT_EQ(o.Error(), "usage error: unknown flag: --bogus");
}

TEST_F(CliTest, HelpWinsOverPositionalArgumentsButNotOverFlagErrors) {
  // -h only sets a switch during flag parsing, and Execute checks it before the argument rule, so
  // the stray "extra" is never refused. An unknown flag aborts parsing before the help check, so
  // nothing is printed.
  EXPECT_EQ(HelpOf({"boundaries", "diff", "extra", "-h"}), HelpOf({"boundaries", "diff", "--help"}));
  Outcome o = Run({"boundaries", "diff", "-h", "--bogus"});
  EXPECT_EQ(o.Error(), "usage error: unknown flag: --bogus");
  EXPECT_EQ(o.out, "");
}

TEST_F(CliTest, UsageErrors) {
  struct Case {
    Args args;
    std::string want;
  };
  // "--force boundaries pull": the root does not know --force, so Find takes "boundaries" as its
  // value and stops at the root, where --force is refused. "version -hv" names only "-v" because
  // -h has already been consumed.
  const Case cases[] = {
      {{"bogus"}, "unknown command \"bogus\" for \"ostrelctl\""},
      {{"boundaries", "bogus"}, "unknown command \"bogus\" for \"ostrelctl boundaries\""},
      {{"boundaries", "diff", "x"}, "unknown command \"x\" for \"ostrelctl boundaries diff\""},
      {{"version", "1"}, "unknown command \"1\" for \"ostrelctl version\""},
      {{"boundaries", "diff", "--bogus"}, "unknown flag: --bogus"},
      {{"boundaries", "--version"}, "unknown flag: --version"},
      {{"boundaries", "pull", "--version"}, "unknown flag: --version"},
      {{"--force", "boundaries", "pull"}, "unknown flag: --force"},
      {{"boundaries", "--force", "pull"}, "unknown flag: --force"},
      {{"--dir"}, "flag needs an argument: --dir"},
      {{"boundaries", "health", "--verification-id"}, "flag needs an argument: --verification-id"},
      {{"boundaries", "health", "--wait", "soon"},
       "invalid argument \"soon\" for \"--wait\" flag: time: invalid duration \"soon\""},
      {{"boundaries", "pull", "--force=maybe"},
       "invalid argument \"maybe\" for \"--force\" flag: not a boolean (want true or false)"},
      {{"-h=maybe"}, "invalid argument \"maybe\" for \"-h, --help\" flag: not a boolean (want true or false)"},
      {{"-x"}, "unknown shorthand flag: \"x\" in -x"},
      {{"version", "-hv"}, "unknown shorthand flag: \"v\" in -v"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    Outcome o = Run(c.args);
    ASSERT_FALSE(o.status) << c.want;
    EXPECT_TRUE(errors::Is(o.status.error(), ErrUsage)) << c.want;
    EXPECT_EQ(o.Error(), "usage error: " + c.want);
    EXPECT_EQ(o.out, "") << "the parsing layer prints nothing";
    EXPECT_EQ(o.err, "");
  }
}

// Find skips "us" as the value of --env and descends into boundaries. "--dir=d1" carries its own
// value, so "test" is found next. Everything after "--" reaches test as positional paths.
TEST_F(CliTest, PersistentFlagsAnywhereAndInterleaved) {
  SetSettings();
  Outcome o = Run({"--env", "us", "boundaries", "--dir=d1", "test", "a", "--account", "org_9", "b", "--", "--c",
                   "--internal"});
  // test accepts any number of paths; the action itself arrives later.
  EXPECT_FALSE(errors::Is(o.status.error(), ErrUsage)) << o.Error();
  // RawFlags reaches the holder through the root, so it shows what the persistent flags parsed,
  // whichever command ran.
  const config::Flags& f = RawFlags(*o.root);
  EXPECT_EQ(f.Env, "us");
  EXPECT_EQ(f.Dir, "d1");
  EXPECT_EQ(f.Account, "org_9");
  EXPECT_FALSE(f.Internal) << "words after -- are arguments";

  o = Run({"version", "--internal", "--log-level", "debug", "--output=json"});
  ASSERT_TRUE(o.status) << o.Error();
  EXPECT_TRUE(RawFlags(*o.root).Internal);
  EXPECT_EQ(RawFlags(*o.root).LogLevel, "debug");
  // rfind with position 0 checks only that the output starts with the JSON prefix.
  EXPECT_EQ(o.out.rfind("{\n  \"version\": ", 0), 0u);
}

TEST_F(CliTest, HiddenInternalFlagNeverListed) {
  for (const Args& args : std::vector<Args>{{"-h"}, {"version", "-h"}, {"boundaries", "-h"},
                                           {"boundaries", "skill", "-h"}, {"help", "help"}}) {
    EXPECT_EQ(HelpOf(args).find("--internal"), std::string::npos);
  }
}

TEST_F(CliTest, VersionAndRootVersionFlag) {
  std::string v = HelpOf({"version"});
  EXPECT_FALSE(v.empty());
  // Version text is exactly one line with a single trailing newline, which the JSON comparison
  // below strips.
  EXPECT_EQ(v.back(), '\n');
  EXPECT_EQ(v.find('\n'), v.size() - 1) << "one line";
  EXPECT_EQ(HelpOf({"--version"}), v);
  // An explicit false leaves the root's version switch off, so the root falls back to printing its
  // help.
  EXPECT_EQ(HelpOf({"--version=false"}), golden("root.golden"));
  std::string json = HelpOf({"--version", "--output", "json"});
  EXPECT_EQ(json, "{\n  \"version\": \"" + v.substr(0, v.size() - 1) + "\"\n}\n");
  // The test expects the environment variable to select JSON output just like --output.
  Set("OSTREL_OUTPUT", "json");
  EXPECT_EQ(HelpOf({"version"}), json);

  Outcome o = Run({"version", "--output", "yaml"});
  ASSERT_FALSE(o.status);
  EXPECT_TRUE(errors::Is(o.status.error(), config::ErrConfig));
  // The output mode is validated by config, so the failure is a configuration error rather than a
  // usage error.
  EXPECT_EQ(o.Error(), "config: could not load configuration: invalid output \"yaml\" (want text or json)");
  EXPECT_EQ(o.out, "");
}

TEST_F(CliTest, CommandsWithoutSettingsNeedNone) {
  // No region, account, credentials or settings file.
  EXPECT_TRUE(Run({"version"}).status);
  EXPECT_TRUE(Run({}).status);
  EXPECT_TRUE(Run({"help"}).status);
  EXPECT_TRUE(Run({"update", "--help"}).status);
  // update checks its flags and the output format, and no other setting.
  Outcome o = Run({"update"});
  EXPECT_FALSE(errors::Is(o.status.error(), config::ErrConfig)) << o.Error();
}

TEST_F(CliTest, TheBeforeWorkHookRunsOnceForCommandsThatWork) {
  // Commands that do no interruptible work never start it (they need no signal watcher).
  for (const Args& args : {Args{"version"}, Args{}, Args{"help"}, Args{"boundaries", "diff", "--help"},
                           Args{"--bogus"}}) {
    int calls = 0;
    Run(args, [&] { ++calls; });
    EXPECT_EQ(calls, 0) << (args.empty() ? "<none>" : args[0]);
  }
  // Commands that work start it once, before their settings are read.
  SetSettings();
  for (const Args& args : {Args{"boundaries", "diff"}, Args{"update", "--check"}, Args{"boundaries", "test"}}) {
    int calls = 0;
    Run(args, [&] { ++calls; });
    // The hook clears itself when it fires, so it counts one even if the action asks for the
    // context several times.
    EXPECT_EQ(calls, 1) << args.back();
  }
}

TEST_F(CliTest, UpdateFlagRules) {
  struct Case {
    Args args;
    std::string want;  // empty: the flags pass
  };
  // The checks run in order: the --check/--version combination, then the version format, then the
  // output mode. So "0.0.0" with yaml reaches the output check.
  const Case cases[] = {
      {{"update", "--check", "--version", "1.2.3"}, "usage error: --check and --version cannot be combined"},
      {{"update", "--version", "v1.2.3"}, "usage error: --version \"v1.2.3\" is not an X.Y.Z release"},
      {{"update", "--version", "1.2"}, "usage error: --version \"1.2\" is not an X.Y.Z release"},
      {{"update", "--version", "01.2.3"}, "usage error: --version \"01.2.3\" is not an X.Y.Z release"},
      {{"update", "--version", "1.2.3-rc1"}, "usage error: --version \"1.2.3-rc1\" is not an X.Y.Z release"},
      {{"update", "--version", "1.2.3.4"}, "usage error: --version \"1.2.3.4\" is not an X.Y.Z release"},
      {{"update", "--version", "0.0.0", "--output", "yaml"},
       "config: could not load configuration: invalid output \"yaml\" (want text or json)"},
      {{"update", "--version", "0.0.0"}, ""},
      {{"update", "--version", "10.20.30"}, ""},
      {{"update", "--check"}, ""},
  };
  for (const auto& c : cases) {
    Outcome o = Run(c.args);
    // Every case fails. The cases whose flags pass get as far as updateAction, which cannot reach
    // the closed port.
    ASSERT_FALSE(o.status);
    if (c.want.empty()) {
      EXPECT_FALSE(errors::Is(o.status.error(), ErrUsage)) << o.Error();
      EXPECT_FALSE(errors::Is(o.status.error(), config::ErrConfig)) << o.Error();
    } else {
      EXPECT_EQ(o.Error(), c.want);
    }
  }
}

TEST_F(CliTest, HealthFlagRulesComeBeforeTheSettings) {
  struct Case {
    Args args;
    std::string want;
  };
  // "--wait 0s --no-wait" counts as combined because Changed reports --wait as given, even with a
  // zero value. "--no-wait" alone keeps the 15-minute default unchanged and so reaches the
  // settings.
  const Case cases[] = {
      {{"--no-wait", "--wait", "15m"}, "usage error: --no-wait and --wait cannot be combined"},
      {{"--wait", "0s", "--no-wait"}, "usage error: --no-wait and --wait cannot be combined"},
      {{"--wait", "-1s"}, "usage error: --wait cannot be negative"},
      {{"--wait", "0"}, "usage error: --wait 0 does not wait at all; pass --no-wait"},
      {{"--wait", "90s"}, "config: could not load configuration: no environment selected (one of eu, us); set "
                          "OSTREL_ENV or pass --env"},
      {{"--no-wait"}, "config: could not load configuration: no environment selected (one of eu, us); set "
                      "OSTREL_ENV or pass --env"},
  };
  for (const auto& c : cases) {
    // Each case is appended after the two command words.
    Args args{"boundaries", "health"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Run(args).Error(), c.want);
  }
}

TEST_F(CliTest, SchemaAndSkillChecksComeBeforeTheSettings) {
  // The format check is case-sensitive, so "JSON" is refused while "json" passes on to the
  // settings.
  EXPECT_EQ(Run({"boundaries", "schema", "--schema-format", "JSON"}).Error(),
            "usage error: --schema-format \"JSON\" is not cedar or json");
  EXPECT_EQ(Run({"boundaries", "skill", "--output", "yaml"}).Error(),
            "config: could not load configuration: invalid output \"yaml\" (want text or json)");
  EXPECT_TRUE(errors::Is(Run({"boundaries", "schema", "--schema-format", "json"}).status.error(), config::ErrConfig));
}

TEST_F(CliTest, SettingsComeBeforePullAndPushRefusals) {
  const std::string noEnv =
      "config: could not load configuration: no environment selected (one of eu, us); set OSTREL_ENV or pass --env";
  // Settings are resolved before the prompt refusal, so without an environment the configuration
  // error wins.
  EXPECT_EQ(Run({"boundaries", "pull", "--output", "json"}).Error(), noEnv);
  EXPECT_EQ(Run({"boundaries", "push", "--output", "json"}).Error(), noEnv);
  SetSettings();
  EXPECT_EQ(Run({"boundaries", "pull", "--output", "json"}).Error(),
            "usage error: --output json cannot prompt; pass --force");
  EXPECT_EQ(Run({"boundaries", "push", "--output", "json"}).Error(),
            "usage error: --output json cannot prompt; pass --yes");
}

TEST_F(CliTest, HolderResolvesTheSettingsFromTheRawFlags) {
  SetSettings();
  // The log level is only checked when the holder resolves settings, so it needs the four settings
  // in place to be reached.
  Outcome o = Run({"boundaries", "diff", "--log-level", "nonsense"});
  EXPECT_EQ(o.Error(), "config: could not load configuration: invalid log level \"nonsense\" (want debug, info, warn, "
                       "error)");
}

TEST(SplitHelp, LongTextAndExamples) {
  // Leading blank lines, the intro's indentation and trailing spaces are trimmed from the long
  // text. Examples keep their indentation but lose the blank lines around them.
  helpPage p = splitHelp("\n  Intro line.\n\nMore.  \n\n## Examples\n\n\n  # do it\n  ostrelctl x\n\n");
  EXPECT_EQ(p.long_, "Intro line.\n\nMore.");
  EXPECT_EQ(p.examples, "  # do it\n  ostrelctl x");

  helpPage crlf = splitHelp("Intro.\r\n\r\n## Examples\r\n  # do it\r\n  ostrelctl x\r\n");
  helpPage lf = splitHelp("Intro.\n\n## Examples\n  # do it\n  ostrelctl x\n");
  EXPECT_EQ(crlf.long_, lf.long_);
  EXPECT_EQ(crlf.examples, lf.examples);

  // Only the exact "## Examples" heading splits the page, so the singular heading stays part of
  // the long text.
  helpPage none = splitHelp("Only text.\n## Example\n  x\n");
  EXPECT_EQ(none.long_, "Only text.\n## Example\n  x");
  EXPECT_EQ(none.examples, "");
}

TEST(HelpPages, EveryCommandHasItsPage) {
  auto root = Root();
  std::vector<std::string> keys;
  // Depth-first walk of the whole tree using an explicit stack.
  std::vector<Command*> todo{root.get()};
  while (!todo.empty()) {
    Command* c = todo.back();
    todo.pop_back();
    keys.push_back(helpKey(*c));
    helpPage p = helpFor(helpKey(*c));
    EXPECT_FALSE(p.long_.empty()) << helpKey(*c);
    EXPECT_FALSE(p.examples.empty()) << helpKey(*c);
    EXPECT_EQ(c->Long(), p.long_);
    for (Command* child : c->Children()) todo.push_back(child);
  }
  // 13 commands: root, update, version, help and boundaries, plus the eight boundaries commands.
  EXPECT_EQ(keys.size(), 13u);
  EXPECT_EQ(helpFor("no-such-page").long_, "");
  EXPECT_EQ(helpFor("no-such-page").examples, "");
}

TEST(HelpKey, PathBelowTheRootJoinedByDashes) {
  auto root = Root();
  // The root's key is its own name. Every other key is its path below the root.
  EXPECT_EQ(helpKey(*root), "ostrelctl");
  EXPECT_EQ(helpKey(*root->FindChild("help")), "help");
  EXPECT_EQ(helpKey(*root->FindChild("boundaries")), "boundaries");
  EXPECT_EQ(helpKey(*root->FindChild("boundaries")->FindChild("pull")), "boundaries-pull");
}

TEST(HelpLayout, WithoutPageOrChildren) {
  // A command without a page shows its description; flags align per block.
  Command c("tool", "Does a thing");
  std::string s;
  bool b = false;
  c.TextFlag("name", &s, "the name", "x\"y");
  c.SwitchFlag("b", &b, "a switch");
  // Flags are listed by name with descriptions in one aligned column. The default text is quoted
  // with its inner quote escaped, and the help flag's usage names the command.
  EXPECT_EQ(c.HelpText(),
            "Does a thing\n"
            "\n"
            "Usage:\n"
            "  tool [flags]\n"
            "\n"
            "Flags:\n"
            "      --b             a switch\n"
            "  -h, --help          help for tool\n"
            "      --name string   the name (default \"x\\\"y\")\n");
}

}  // namespace
}  // namespace ostrel::cli
