// The command tree: commands, their flags and positional-argument rules, the
// resolution and parsing of a command line, and the help system.
//
// The parser is the project's own (a small record tree rather than a general
// command-line library): every flag error, every argument refusal and the
// help layout must read exactly as the documentation of the tool says, and
// a general library would have to be second-guessed message by message.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/platform/context/context.h"
#include "internal/render/output.h"

namespace ostrel::cli {

// Every flag-parsing failure, positional-argument refusal and refused flag
// combination wraps this value ("usage error", exit code 2).
extern const errors::Error ErrUsage;

// Outcomes that a command has already rendered; the entry point prints nothing for them.
extern const errors::Error ErrValidateFindings;  // "validate: findings present"
extern const errors::Error ErrTestFailures;      // "test: failing cases"
extern const errors::Error ErrHealthFindings;    // "health: findings present"
extern const errors::Error ErrHealthTimeout;     // "health: verification did not finish in time"

enum class FlagType { Text, Switch, Duration };

struct Flag {
  std::string name;
  char shorthand = 0;  // only the help flag has one ('h')
  FlagType type = FlagType::Text;
  std::string usage;
  bool hidden = false;
  bool persistent = false;  // defined here, accepted by every command below
  bool changed = false;     // given on the command line
  // The default as help shows it; empty for the type's zero value.
  std::string defaultText;
  // Where the parsed value goes (exactly one is set).
  std::string* text = nullptr;
  bool* onOff = nullptr;
  std::chrono::nanoseconds* duration = nullptr;

  // Parses and stores one value; the error is the type's parse error.
  errors::Status set(std::string_view value);
};

class Command;
using Args = std::vector<std::string>;
// A positional-argument rule: accepts the arguments or returns the refusal.
using ArgsRule = std::function<errors::Status(const Command&, const Args&)>;
using Action = std::function<errors::Status(Command&, const Args&)>;

struct appHolder;

class Command {
 public:
  Command(std::string use, std::string description);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;          // "test [path...]"
  std::string description;  // one line, shown in command lists
  ArgsRule args;            // none accepts everything
  Action run;

  Command& AddCommand(std::unique_ptr<Command> child);

  // Flag declarations. The command owns the storage of its own options.
  void TextFlag(std::string name, std::string* target, std::string usage, std::string def = "");
  void SwitchFlag(std::string name, bool* target, std::string usage);
  void DurationFlag(std::string name, std::chrono::nanoseconds* target, std::string usage,
                    std::chrono::nanoseconds def);
  void PersistentTextFlag(std::string name, std::string* target, std::string usage);
  void PersistentSwitchFlag(std::string name, bool* target, std::string usage, bool hidden);
  template <class T>
  T* Own(T initial) {
    auto p = std::make_shared<T>(std::move(initial));
    owned_.push_back(p);
    return p.get();
  }

  // A flag this command accepts: its own, or a persistent flag of an ancestor.
  const Flag* LookupFlag(std::string_view name) const;
  bool Changed(std::string_view name) const;

  std::string Name() const;         // first word of the use line
  std::string CommandPath() const;  // "ostrelctl boundaries pull"
  std::string UseLine() const;      // "ostrelctl boundaries test [path...] [flags]"
  Command* Parent() const { return parent_; }
  const Command& Root() const;
  Command& Root();
  // Children sorted by name.
  std::vector<Command*> Children() const;
  Command* FindChild(std::string_view name) const;

  // Help page text: long text and examples.
  void SetPage(std::string_view page);
  const std::string& Long() const;
  const std::string& Examples() const;
  // The help layout of this command, as written to standard output.
  std::string HelpText() const;

  // Streams and context of the run, held by the root.
  void SetIO(render::Stream& out, render::Stream& err);
  render::Stream& Out() const;
  render::Stream& Err() const;
  // The run's context. Asking for it is how a command begins work that may be
  // interrupted: the first request runs the root's before-work hook.
  const platform::context::Context& Context() const;
  // Root only: called once, before the first command asks for the context
  // (the entry point starts listening for Ctrl-C there, so that commands that
  // do no such work, `version` and help, start and end without it).
  void SetBeforeWork(std::function<void()> hook);

  // Resolves the command line from this (root) command, parses the flags of
  // the command reached and runs it. Prints nothing on failure.
  errors::Status Execute(const platform::context::Context& ctx, const Args& args);

  // Resolution of a command line (words after the program name): the command
  // reached and the words left for it.
  std::pair<Command*, Args> Find(const Args& args);

  // The raw values of the persistent flags (root only; empty elsewhere).
  std::shared_ptr<appHolder> holder;

 private:
  errors::Result<Args> parseFlags(const Args& args);
  std::vector<const Flag*> localFlags() const;
  std::vector<const Flag*> inheritedFlags() const;
  const Flag* lookupShort(char c) const;
  Flag* lookupMutable(std::string_view name);
  Flag& addFlag(Flag f);
  void ensurePage() const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::shared_ptr<void>> owned_;
  bool helpRequested_ = false;

  std::string_view page_;
  mutable bool pageSplit_ = false;
  mutable std::string long_;
  mutable std::string examples_;

  render::Stream* out_ = nullptr;
  render::Stream* err_ = nullptr;
  std::optional<platform::context::Context> ctx_;
  mutable std::function<void()> beforeWork_;
};

// The root command of a new tree on a new application holder.
std::unique_ptr<Command> Root();

// The raw values of the persistent flags as the parser left them.
const config::Flags& RawFlags(const Command& root);

// ---- help pages ----

struct helpPage {
  std::string long_;
  std::string examples;
};
// The long text and examples of help/<key>.md; both empty when there is no such page.
helpPage helpFor(std::string_view key);
helpPage splitHelp(std::string_view page);
std::string helpKey(const Command& c);
// Sets the command's page, then does the same for each child in name order.
void applyHelp(Command& c);

// ---- argument rules ----

// Refuses any positional argument: unknown command "x" for "ostrelctl boundaries".
errors::Status noArgs(const Command& c, const Args& args);
// Applies a rule and turns its refusal into a usage error; no rule accepts everything.
ArgsRule usageArgs(ArgsRule rule);

}  // namespace ostrel::cli
