/*
 * Implements the command tree and its flag parser. Execute first walks down from the root with
 * Find, picking child names out of the words while skipping flags and the values they consume. It
 * then parses the remaining words against the chosen command's own flags plus its ancestors'
 * persistent flags. If -h was set it prints help; otherwise it applies the command's argument rule
 * and runs the action. Flags write through pointers to storage held elsewhere and record whether
 * they were given. The streams, context and before-work hook are read from the root, so every
 * command reaches them through Root().
 */
#include <algorithm>
#include <string>

#include "internal/cli/cli.h"
#include "internal/cli/holder.h"
#include "internal/platform/text/text.h"

namespace ostrel::cli {

namespace text = platform::text;
using errors::Errorf;
using errors::Fail;

// Usage errors are wrapped with %w, so errors::Is still matches them and the text begins with
// "usage error: ".
const errors::Error ErrUsage = errors::New("usage error");
const errors::Error ErrValidateFindings = errors::New("validate: findings present");
const errors::Error ErrTestFailures = errors::New("test: failing cases");
const errors::Error ErrHealthFindings = errors::New("health: findings present");
const errors::Error ErrHealthTimeout = errors::New("health: verification did not finish in time");

// ---- flags ----

namespace {

// Accepts exactly six spellings for each value. Anything else, including the empty string, yields
// nullopt, which Flag::set reports as "not a boolean".
std::optional<bool> parseSwitch(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// The flag as the invalid-argument message names it.
std::string flagDisplayName(const Flag& f) {
  // With the help flag this gives "-h, --help".
  if (f.shorthand) return std::string("-") + f.shorthand + ", --" + f.name;
  return "--" + f.name;
}

}  // namespace

// The target is written only when the value parses, and changed is set only on success, so a
// failed flag leaves its default in place.
errors::Status Flag::set(std::string_view value) {
  errors::Error parseErr;
  switch (type) {
    case FlagType::Text:
      *text = std::string(value);
      break;
    case FlagType::Switch:
      if (auto b = parseSwitch(value)) {
        *onOff = *b;
      } else {
        parseErr = errors::New("not a boolean (want true or false)");
      }
      break;
    case FlagType::Duration:
      if (auto d = text::ParseDuration(value)) {
        *duration = *d;
      } else {
        // Keeps the parser's message, e.g. time: invalid duration "soon", as the tail of the
        // invalid-argument error.
        parseErr = errors::New(d.error());
      }
      break;
  }
  if (parseErr) return Fail(Errorf("invalid argument %q for %q flag: %v", value, flagDisplayName(*this), parseErr));
  // Set even when the value equals the default, so an explicit "--wait 15m" still counts as given.
  changed = true;
  return {};
}

// ---- the command record ----

Command::Command(std::string u, std::string d) : use(std::move(u)), description(std::move(d)) {
  // Each command gets its own help switch bound to helpRequested_. It is not persistent, but
  // LookupFlag finds a command's own flags first, so -h always sets the running command's switch.
  Flag help;
  help.name = "help";
  help.shorthand = 'h';
  help.type = FlagType::Switch;
  help.usage = "help for " + Name();
  help.onOff = &helpRequested_;
  addFlag(std::move(help));
}

Command::~Command() = default;

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // parent_ is what persistent-flag lookup, CommandPath and Root follow upward.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Flag& Command::addFlag(Flag f) {
  // Flags are held by unique_ptr so their addresses stay stable as the vector grows; lookups hand
  // out raw pointers.
  flags_.push_back(std::make_unique<Flag>(std::move(f)));
  return *flags_.back();
}

void Command::TextFlag(std::string name, std::string* target, std::string usage, std::string def) {
  Flag f;
  f.name = std::move(name);
  f.type = FlagType::Text;
  f.usage = std::move(usage);
  f.text = target;
  *target = def;
  f.defaultText = std::move(def);
  addFlag(std::move(f));
}

void Command::SwitchFlag(std::string name, bool* target, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.type = FlagType::Switch;
  f.usage = std::move(usage);
  f.onOff = target;
  *target = false;
  addFlag(std::move(f));
}

void Command::DurationFlag(std::string name, std::chrono::nanoseconds* target, std::string usage,
                           std::chrono::nanoseconds def) {
  Flag f;
  f.name = std::move(name);
  f.type = FlagType::Duration;
  f.usage = std::move(usage);
  f.duration = target;
  *target = def;
  // A zero default shows no default in help; 15min is shown in its formatted form.
  if (def != std::chrono::nanoseconds::zero()) f.defaultText = text::FormatDuration(def);
  addFlag(std::move(f));
}

void Command::PersistentTextFlag(std::string name, std::string* target, std::string usage) {
  TextFlag(std::move(name), target, std::move(usage));
  // Marks the flag TextFlag just appended, which is the last element of flags_.
  flags_.back()->persistent = true;
}

void Command::PersistentSwitchFlag(std::string name, bool* target, std::string usage, bool hidden) {
  SwitchFlag(std::move(name), target, std::move(usage));
  flags_.back()->persistent = true;
  flags_.back()->hidden = hidden;
}

// Searches own flags first, then only the persistent flags of the ancestors, nearest first. The
// root's non-persistent --version is therefore unknown under boundaries.
const Flag* Command::LookupFlag(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  for (const Command* p = parent_; p; p = p->parent_) {
    for (const auto& f : p->flags_) {
      if (f->persistent && f->name == name) return f.get();
    }
  }
  return nullptr;
}

Flag* Command::lookupMutable(std::string_view name) { return const_cast<Flag*>(LookupFlag(name)); }

// Searches only the command's own flags, never ancestors.
const Flag* Command::lookupShort(char c) const {
  for (const auto& f : flags_) {
    if (f->shorthand == c) return f.get();
  }
  return nullptr;
}

bool Command::Changed(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  return f && f->changed;
}

// The first word of use, e.g. "test [path...]" gives "test".
std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::CommandPath() const {
  if (!parent_) return Name();
  return parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  // Keeps the full use text, e.g. "ostrelctl boundaries test [path...] [flags]".
  return line + " [flags]";  // every command has at least the help flag
}

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

Command& Command::Root() { return const_cast<Command&>(static_cast<const Command*>(this)->Root()); }

std::vector<Command*> Command::Children() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  // Sorted by name for help listings and tree walks, independent of the order AddCommand was
  // called.
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

void Command::SetIO(render::Stream& out, render::Stream& err) {
  out_ = &out;
  err_ = &err;
}

render::Stream& Command::Out() const {
  const Command& r = Root();
  // Falls back to the process's stdout when the root was never given streams.
  return r.out_ ? *r.out_ : render::Stdout();
}

render::Stream& Command::Err() const {
  const Command& r = Root();
  return r.err_ ? *r.err_ : render::Stderr();
}

const platform::context::Context& Command::Context() const {
  static const platform::context::Context background;
  const Command& r = Root();
  // The hook is moved out and cleared before it runs, so it fires at most once per tree even if
  // it, or a later caller, asks for the context again.
  if (r.beforeWork_) {
    auto hook = std::move(r.beforeWork_);
    r.beforeWork_ = nullptr;
    hook();
  }
  // Before Execute stores a context, a shared background context is returned.
  return r.ctx_ ? *r.ctx_ : background;
}

void Command::SetBeforeWork(std::function<void()> hook) { beforeWork_ = std::move(hook); }

// ---- resolution ----

namespace {

// Whether a word names a flag that takes no value (a switch) among the flags
// the command accepts. Unknown flags are taken to have a value, as the
// parser will refuse them anyway.
bool isSwitch(const Command& c, std::string_view name) {
  const Flag* f = c.LookupFlag(name);
  // Only a known switch takes no value, so an unknown "--force" is assumed to consume the next
  // word.
  return f && f->type == FlagType::Switch;
}

// Only the help flag has a one-letter form.
bool isShortSwitch(char ch) { return ch == 'h'; }

// Whether the word is a flag that consumes the next word as its value.
bool takesNextWord(const Command& c, std::string_view s) {
  // "--dir=d1" carries its own value, so the next word stays a command word.
  if (s.find('=') != std::string_view::npos) return false;
  if (s.starts_with("--")) return !isSwitch(c, s.substr(2));
  // Any single letter other than h is assumed to take a value. Longer bundles such as "-hv" never
  // consume the next word.
  if (s.size() == 2 && s[0] == '-') return !isShortSwitch(s[1]);
  return false;
}

// The words that are neither flags nor flag values, as seen by c.
std::vector<std::string> commandWords(const Command& c, const Args& args) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Words after "--" are arguments, never command names.
    if (s == "--") break;
    if (s.starts_with("-")) {
      if (takesNextWord(c, s)) ++i;
      continue;
    }
    if (!s.empty()) words.push_back(s);
  }
  return words;
}

// args without the first occurrence of the word x that is a command word.
Args withoutFirst(const Command& c, const Args& args, const std::string& x) {
  // Skips flags and their values exactly as commandWords does, so it removes the same word that
  // was reported, not an earlier flag value with equal text. For "--env boundaries boundaries" the
  // second word is removed.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (s.starts_with("-")) {
      if (takesNextWord(c, s)) ++i;
      continue;
    }
    if (s == x) {
      Args out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return out;
    }
  }
  return args;
}

}  // namespace

// Each round decides which words are flag values using the current command's flags. The walk stops
// at the first command word that is not a child, leaving it in rest so the argument rule can
// report it as an unknown command.
std::pair<Command*, Args> Command::Find(const Args& args) {
  Command* c = this;
  Args rest = args;
  for (;;) {
    auto words = commandWords(*c, rest);
    if (words.empty()) break;
    Command* next = c->FindChild(words.front());
    if (!next) break;
    rest = withoutFirst(*c, rest, words.front());
    c = next;
  }
  return {c, rest};
}

// ---- flag parsing ----

errors::Result<Args> Command::parseFlags(const Args& args) {
  Args positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" and any word not starting with '-' are positional, including an empty word.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (s[1] == '-') {
      std::string_view name = std::string_view(s).substr(2);
      // Rejects "--", "---x" and "--=x" forms that have no usable name.
      if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(Errorf("bad flag syntax: %s", s));
      std::optional<std::string_view> value;
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      Flag* f = lookupMutable(name);
      if (!f) return Fail(Errorf("unknown flag: --%s", name));
      if (value) {
        // An explicit "=value" is always parsed, even for switches, so "--help=true" works and
        // "--force=maybe" fails.
        OSTREL_TRY(f->set(*value));
      } else if (f->type == FlagType::Switch) {
        OSTREL_TRY(f->set("true"));
      } else if (i + 1 < args.size()) {
        // The next word is taken even if it starts with '-', so "--dir --x" sets dir to "--x".
        OSTREL_TRY(f->set(args[++i]));
      } else {
        return Fail(Errorf("flag needs an argument: --%s", name));
      }
      continue;
    }
    // One or more one-letter flags in a word.
    std::string_view shorts = std::string_view(s).substr(1);
    while (!shorts.empty()) {
      char c = shorts[0];
      Flag* f = const_cast<Flag*>(lookupShort(c));
      if (!f) return Fail(Errorf("unknown shorthand flag: %q in -%s", std::string(1, c), shorts));
      std::string_view rest = shorts.substr(1);
      // "-h=maybe" passes "maybe" to the flag. "-h=" alone is too short here: h is set to true and
      // then "=" is refused as an unknown shorthand.
      if (shorts.size() > 2 && shorts[1] == '=') {
        OSTREL_TRY(f->set(shorts.substr(2)));
        rest = {};
      } else if (f->type == FlagType::Switch) {
        OSTREL_TRY(f->set("true"));
      } else if (!rest.empty()) {
        // An attached value such as "-xVALUE" uses the rest of the word.
        OSTREL_TRY(f->set(rest));
        rest = {};
      } else if (i + 1 < args.size()) {
        OSTREL_TRY(f->set(args[++i]));
      } else {
        return Fail(Errorf("flag needs an argument: %q in -%s", std::string(1, c), shorts));
      }
      shorts = rest;
    }
  }
  return positional;
}

// ---- running ----

errors::Status Command::Execute(const platform::context::Context& ctx, const Args& args) {
  // Stored on the command Execute is called on, normally the root, which is where Context() reads
  // it.
  ctx_ = ctx;
  auto [cmd, rest] = Find(args);
  auto positional = cmd->parseFlags(rest);
  // Every parse failure becomes a usage error.
  if (!positional) return Fail(Errorf("%w: %w", ErrUsage, positional.error()));
  // Help is checked before the argument rule, so stray positional words are ignored. The write
  // status is dropped and success is returned.
  if (cmd->helpRequested_) {
    (void)cmd->Out().Write(cmd->HelpText());
    return {};
  }
  if (cmd->args) {
    OSTREL_TRY(cmd->args(*cmd, *positional));
  }
  // A command with no action succeeds silently.
  if (!cmd->run) return {};
  return cmd->run(*cmd, *positional);
}

// ---- argument rules ----

errors::Status noArgs(const Command& c, const Args& args) {
  if (args.empty()) return {};
  // Names the first extra word and the full command path.
  return Fail(Errorf("unknown command %q for %q", args.front(), c.CommandPath()));
}

ArgsRule usageArgs(ArgsRule rule) {
  return [rule = std::move(rule)](const Command& c, const Args& args) -> errors::Status {
    // A null rule accepts any words; the test command relies on this.
    if (!rule) return {};
    auto st = rule(c, args);
    if (!st) return Fail(Errorf("%w: %w", ErrUsage, st.error()));
    return {};
  };
}

}  // namespace ostrel::cli
