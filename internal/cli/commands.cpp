// The command tree: the root with its persistent flags, update, version,
// help and the boundaries group with its eight commands.
#include <chrono>
#include <memory>
#include <string>

#include "internal/app/app.h"
#include "internal/cli/cli.h"
#include "internal/cli/holder.h"
#include "internal/config/config.h"
#include "internal/cli/bundle_commands.h"
#include "internal/cli/sync_commands.h"
#include "internal/cli/update_command.h"
#include "internal/cli/test_command.h"
#include "internal/render/outcomes.h"

namespace ostrel::cli {

using errors::Errorf;
using errors::Fail;
using errors::Status;

namespace {

// Help goes to the root's output stream and the write status is returned.
Status showHelp(Command& c) { return c.Out().Write(c.HelpText()); }

// Renders the build version in the output mode of the raw --output value.
Status printVersion(Command& c) {
  // Reads --output from the root's raw flags, so version works without any other settings.
  OSTREL_TRY_ASSIGN(const auto mode, config::ValidateOutputMode(RawFlags(c.Root()).Output));
  return render::Version(c.Out(), mode, app::buildVersion);
}

std::unique_ptr<Command> versionCmd() {
  auto c = std::make_unique<Command>("version", "Print the ostrelctl version");
  c->args = usageArgs(noArgs);
  c->run = [](Command& cmd, const Args&) { return printVersion(cmd); };
  return c;
}

std::unique_ptr<Command> updateCmd() {
  auto c = std::make_unique<Command>("update", "Update ostrelctl to the latest signed release");
  // The lambda below captures these pointers, so it sees the values that Execute parsed into them.
  bool* check = c->Own(false);
  std::string* version = c->Own(std::string());
  c->SwitchFlag("check", check, "only report whether a newer version is available; don't install");
  c->TextFlag("version", version, "install this exact version instead of the current release, including a downgrade");
  c->args = usageArgs(noArgs);
  c->run = [check, version](Command& cmd, const Args&) -> Status {
    // The combination check comes first, then the version format, then the output mode, before
    // updateAction runs.
    if (*check && !version->empty()) return Fail(Errorf("%w: --check and --version cannot be combined", ErrUsage));
    if (!version->empty() && !selfupdate::ValidVersion(*version)) {
      return Fail(Errorf("%w: --version %q is not an X.Y.Z release", ErrUsage, *version));
    }
    // Output is validated from the raw flags, since update resolves no account settings.
    OSTREL_TRY_ASSIGN(const auto mode, config::ValidateOutputMode(RawFlags(cmd.Root()).Output));
    return updateAction(cmd, *check, *version, mode);
  };
  return c;
}

std::unique_ptr<Command> pullCmd(std::shared_ptr<appHolder> h) {
  auto c = std::make_unique<Command>(
      "pull", "Write the account's current boundaries, taints, and variables to local files");
  bool* force = c->Own(false);
  c->SwitchFlag("force", force, "overwrite local files without confirmation");
  c->args = usageArgs(noArgs);
  // The shared holder lets actions resolve settings only when they ask for them, which puts the
  // settings error ahead of the pull and push refusals.
  c->run = [h, force](Command& cmd, const Args&) -> Status { return pullAction(*h, cmd, *force); };
  return c;
}

std::unique_ptr<Command> diffCmd(std::shared_ptr<appHolder> h) {
  auto c = std::make_unique<Command>("diff", "Show how local files differ from the account's server state");
  c->args = usageArgs(noArgs);
  c->run = [h](Command& cmd, const Args&) { return diffAction(*h, cmd); };
  return c;
}

std::unique_ptr<Command> pushCmd(std::shared_ptr<appHolder> h) {
  auto c = std::make_unique<Command>("push", "Reconcile the account to your local files");
  bool* yes = c->Own(false);
  c->SwitchFlag("yes", yes, "skip the approval prompt (for CI / non-interactive use)");
  c->args = usageArgs(noArgs);
  c->run = [h, yes](Command& cmd, const Args&) -> Status { return pushAction(*h, cmd, *yes); };
  return c;
}

std::unique_ptr<Command> validateCmd(std::shared_ptr<appHolder> h) {
  auto c = std::make_unique<Command>("validate", "Check local changes against the server without applying them");
  c->args = usageArgs(noArgs);
  c->run = [h](Command& cmd, const Args&) { return validateAction(*h, cmd); };
  return c;
}

std::unique_ptr<Command> healthCmd(std::shared_ptr<appHolder> h) {
  using namespace std::chrono_literals;
  auto c = std::make_unique<Command>("health", "Verify the whole local boundary set for contradictions and overlaps");
  // The storage and the flag both default to 15min. Changed, not the value, tells whether --wait
  // was actually given.
  auto* wait = c->Own(std::chrono::nanoseconds(15min));
  bool* noWait = c->Own(false);
  std::string* id = c->Own(std::string());
  c->DurationFlag("wait", wait, "how long to wait for the analysis to finish", 15min);
  c->SwitchFlag("no-wait", noWait, "submit the analysis and print its id without waiting");
  c->TextFlag("verification-id", id, "read an existing verification instead of starting one");
  c->args = usageArgs(noArgs);
  c->run = [h, wait, noWait, id](Command& cmd, const Args&) -> Status {
    bool waitGiven = cmd.Changed("wait");
    if (*noWait && waitGiven) return Fail(Errorf("%w: --no-wait and --wait cannot be combined", ErrUsage));
    if (*wait < std::chrono::nanoseconds::zero()) return Fail(Errorf("%w: --wait cannot be negative", ErrUsage));
    // Zero is refused only when given explicitly, so the rule does not depend on the default.
    if (waitGiven && *wait == std::chrono::nanoseconds::zero()) {
      return Fail(Errorf("%w: --wait 0 does not wait at all; pass --no-wait", ErrUsage));
    }
    return healthAction(*h, cmd, *wait, *noWait, *id);
  };
  return c;
}

std::unique_ptr<Command> testCmd(std::shared_ptr<appHolder> h) {
  auto c = std::make_unique<Command>("test [path...]", "Run the local boundaries against the test suites under tests/");
  c->args = usageArgs(nullptr);  // any number of suite paths
  c->run = [h](Command& cmd, const Args& args) -> Status {
    // Context() fires the before-work hook before ensure resolves settings.
    OSTREL_TRY_ASSIGN(const auto a, h->ensure(cmd.Context()));
    return testAction(cmd, *a->Tester, a->Cfg.Output, args);
  };
  return c;
}

std::unique_ptr<Command> schemaCmd(std::shared_ptr<appHolder> h) {
  auto c = std::make_unique<Command>("schema", "Print the account's live policy schema");
  std::string* format = c->Own(std::string());
  c->TextFlag("schema-format", format, "which schema the server sends: cedar|json (--output frames the result)",
              "cedar");
  c->args = usageArgs(noArgs);
  c->run = [h, format](Command& cmd, const Args&) -> Status {
    // Checked before the settings, so a bad format is a usage error even without an account.
    if (*format != "cedar" && *format != "json") {
      return Fail(Errorf("%w: --schema-format %q is not cedar or json", ErrUsage, *format));
    }
    OSTREL_TRY_ASSIGN(const auto a, h->ensure(cmd.Context()));
    return schemaAction(cmd, *a->Schema, a->Cfg.Output, *format);
  };
  return c;
}

std::unique_ptr<Command> skillCmd(std::shared_ptr<appHolder> h) {
  auto c = std::make_unique<Command>("skill", "Install the boundaries-authoring skill into this repository");
  bool* force = c->Own(false);
  c->SwitchFlag("force", force, "overwrite files that were edited locally");
  c->args = usageArgs(noArgs);
  c->run = [h, force](Command& cmd, const Args&) -> Status {
    // The output mode is checked from the raw flags before ensure, so an invalid output is
    // reported even without settings.
    OSTREL_TRY_ASSIGN(const auto mode, config::ValidateOutputMode(h->flags.Output));
    OSTREL_TRY_ASSIGN(const auto a, h->ensure(cmd.Context()));
    return skillAction(cmd, *a->Skill, mode, h->flags.Dir, *force);
  };
  return c;
}

std::unique_ptr<Command> boundariesCmd(std::shared_ptr<appHolder> h) {
  auto c = std::make_unique<Command>("boundaries", "Manage boundaries, taints, and variables as code");
  c->args = usageArgs(noArgs);
  // With no subcommand this shows the group's help; extra words are refused by noArgs first.
  c->run = [](Command& cmd, const Args&) { return showHelp(cmd); };
  c->AddCommand(pullCmd(h));
  c->AddCommand(diffCmd(h));
  c->AddCommand(pushCmd(h));
  c->AddCommand(validateCmd(h));
  c->AddCommand(healthCmd(h));
  c->AddCommand(testCmd(h));
  c->AddCommand(schemaCmd(h));
  c->AddCommand(skillCmd(h));
  return c;
}

// help [command]: the help of the command that the words name, as far as
// they name one.
std::unique_ptr<Command> helpCmd() {
  auto c = std::make_unique<Command>("help [command]", "Help about any command");
  // Has no argument rule, so any words are accepted. The search starts from the root, so the words
  // name a command path as on a normal command line.
  c->run = [](Command& cmd, const Args& words) -> Status {
    Command* target = cmd.Root().Find(words).first;
    return showHelp(*target);
  };
  return c;
}

std::unique_ptr<Command> rootFor(std::shared_ptr<appHolder> h) {
  auto c = std::make_unique<Command>("ostrelctl", "Ostrel command-line tool");
  // Stored on the root so RawFlags can reach the raw flags from any command.
  c->holder = h;
  config::Flags& f = h->flags;
  // Persistent flags write straight into the holder's raw flags, which the shared holder resolves
  // into settings later.
  c->PersistentTextFlag("env", &f.Env, "Ostrel environment: eu|us (usually set once via OSTREL_ENV)");
  c->PersistentTextFlag("dir", &f.Dir, "working directory for local resource files (default \".\")");
  c->PersistentTextFlag("output", &f.Output, "output format: text|json (default text)");
  c->PersistentTextFlag("account", &f.Account,
                        "Ostrel account id (org_...); required — the account API key is scoped to it");
  c->PersistentTextFlag("log-level", &f.LogLevel,
                        "diagnostic log level on stderr: debug|info|warn|error (default warn)");
  // Hidden, so help never lists it, though it is accepted anywhere.
  c->PersistentSwitchFlag("internal", &f.Internal, "unlock internal environments", /*hidden=*/true);
  bool* showVersion = c->Own(false);
  // A root-only flag, not persistent, so subcommands refuse --version.
  c->SwitchFlag("version", showVersion, "print the ostrelctl version");
  c->args = usageArgs(noArgs);
  c->run = [showVersion](Command& cmd, const Args&) -> Status {
    if (*showVersion) return printVersion(cmd);
    return showHelp(cmd);
  };
  c->AddCommand(updateCmd());
  c->AddCommand(versionCmd());
  c->AddCommand(boundariesCmd(h));
  c->AddCommand(helpCmd());
  // Runs after every child is added, so each command in the tree gets its page.
  applyHelp(*c);
  return c;
}

}  // namespace

// Each call builds a new holder, so separate trees share no flag state.
std::unique_ptr<Command> Root() { return rootFor(std::make_shared<appHolder>()); }

const config::Flags& RawFlags(const Command& root) {
  // Returned when the root has no holder, as with a hand-built Command; all fields keep their
  // defaults.
  static const config::Flags none;
  const Command& r = root.Root();
  return r.holder ? r.holder->flags : none;
}

}  // namespace ostrel::cli
