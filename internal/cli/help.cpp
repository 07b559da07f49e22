// The help system: pages compiled into the program, their split into long
// text and examples, and the fixed help layout.
#include <algorithm>
#include <string>

#include "internal/cli/cli.h"
#include "internal/cli/pages.h"
#include "internal/platform/text/text.h"

namespace ostrel::cli {

namespace {

// Strips trailing ASCII whitespace, the final newline included, so each caller joins the sections
// with its own separators.
std::string trimRight(std::string s) {
  while (!s.empty() && platform::text::IsASCIISpace(s.back())) s.pop_back();
  return s;
}

// The narrowest name column under Available Commands: with names no longer than 11 the column is
// 11 wide, and a longer name widens it to its own length. The single space added after the padded
// name always leaves at least one space before the description.
constexpr std::size_t kMinNamePadding = 11;

// The flag lines of one block: hidden flags left out, sorted by name, the
// usage column three characters after the longest flag column.
std::string flagLines(std::vector<const Flag*> flags) {
  // Sorting happens before the hidden filter and compares std::string bytes, so in ASCII every
  // upper-case name sorts before every lower-case one.
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  struct Line {
    std::string column;
    std::string usage;
  };
  std::vector<Line> lines;
  std::size_t width = 0;
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    Line l;
    // Shorthand 'o' with name "output" of type Text gives "  -o, --output string". Without a
    // shorthand the six leading spaces line "--output" up under the long names of flags that have
    // "-o, ".
    l.column = f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
    if (f->type == FlagType::Text) l.column += " string";
    if (f->type == FlagType::Duration) l.column += " duration";
    // Only visible flags reach this line, so a long hidden flag never widens the column.
    width = std::max(width, l.column.size());
    l.usage = f->usage;
    if (!f->defaultText.empty()) {
      l.usage += " (default ";
      // Text defaults are quoted and other types are shown raw; a Duration default "30s" appears
      // as "(default 30s)".
      l.usage += f->type == FlagType::Text ? platform::text::Quote(f->defaultText) : f->defaultText;
      l.usage += ")";
    }
    lines.push_back(std::move(l));
  }
  std::string out;
  for (const auto& l : lines) {
    out += l.column;
    // The padding is the width minus this column's length, plus 3. With a widest column of 21 and
    // this one at 15, six spaces are added to reach the widest column, then three more, so usage
    // starts at column 24 on every line.
    out.append(width - l.column.size() + 3, ' ');
    out += l.usage;
    out += '\n';
  }
  // When every flag is hidden or there are none, the result is empty, and HelpText then leaves the
  // whole section out.
  return trimRight(std::move(out));
}

}  // namespace

// ---- pages ----

helpPage splitHelp(std::string_view page) {
  std::string t;
  t.reserve(page.size());
  for (std::size_t i = 0; i < page.size(); ++i) {
    // Each "\r\n" becomes "\n" so the Examples heading is also found in pages saved with CRLF
    // endings; a lone '\r' is kept.
    if (page[i] == '\r' && i + 1 < page.size() && page[i + 1] == '\n') continue;
    t += page[i];
  }
  helpPage out;
  constexpr std::string_view kCut = "\n## Examples\n";
  // With no heading, cut is npos and substr(0, npos) takes the whole page as long text, leaving
  // examples empty.
  auto cut = t.find(kCut);
  out.long_ = std::string(platform::text::TrimASCIISpace(std::string_view(t).substr(0, cut)));
  if (cut != std::string::npos) {
    // Only newlines are stripped from the examples, so the indentation of their first line
    // survives; the long text trims all ASCII whitespace instead.
    std::string_view ex = std::string_view(t).substr(cut + kCut.size());
    while (!ex.empty() && ex.front() == '\n') ex.remove_prefix(1);
    while (!ex.empty() && ex.back() == '\n') ex.remove_suffix(1);
    out.examples = std::string(ex);
  }
  return out;
}

helpPage helpFor(std::string_view key) {
  auto page = embeddedPage(key);
  // A key with no embedded page yields an empty page rather than an error.
  if (!page) return {};
  return splitHelp(*page);
}

std::string helpKey(const Command& c) {
  // The root's name is never part of a child's key. For the chain root → boundaries → push the
  // loop prepends "push", then "boundaries", and stops at the root, giving "boundaries-push".
  if (!c.Parent()) return c.Name();
  std::string key;
  for (const Command* p = &c; p->Parent(); p = p->Parent()) {
    key = key.empty() ? p->Name() : p->Name() + "-" + key;
  }
  return key;
}

void applyHelp(Command& c) {
  // A command with no page keeps what it already had; the recursion visits every descendant of c.
  if (auto page = embeddedPage(helpKey(c))) c.SetPage(*page);
  for (Command* child : c.Children()) applyHelp(*child);
}

// The page is split only when help is shown: a run that shows no help never
// pays for it.
void Command::SetPage(std::string_view page) {
  // Clearing the flag makes the next Long or Examples split this page, even if an earlier page was
  // already split.
  page_ = page;
  pageSplit_ = false;
}

// Runs at most once per SetPage. Although the method is const, it writes the cached long text,
// examples and flag.
void Command::ensurePage() const {
  if (pageSplit_) return;
  helpPage p = splitHelp(page_);
  long_ = std::move(p.long_);
  examples_ = std::move(p.examples);
  pageSplit_ = true;
}

const std::string& Command::Long() const {
  ensurePage();
  return long_;
}

const std::string& Command::Examples() const {
  ensurePage();
  return examples_;
}

// ---- layout ----

std::vector<const Flag*> Command::localFlags() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  return out;
}

std::vector<const Flag*> Command::inheritedFlags() const {
  std::vector<const Flag*> out;
  // Every ancestor up to the root contributes its persistent flags; order is irrelevant because
  // flagLines sorts them.
  for (const Command* p = parent_; p; p = p->parent_) {
    for (const auto& f : p->flags_) {
      if (f->persistent) out.push_back(f.get());
    }
  }
  return out;
}

std::string Command::HelpText() const {
  std::string out;
  // The page's long text wins over the one-line description; the description is used only when the
  // page has none.
  std::string head = trimRight(Long().empty() ? description : Long());
  if (!head.empty()) {
    out += head;
    out += "\n\n";
  }
  out += "Usage:\n  ";
  out += UseLine();
  auto children = Children();
  if (!children.empty()) out += "\n  " + CommandPath() + " [command]";
  if (!Examples().empty()) out += "\n\nExamples:\n" + Examples();
  if (!children.empty()) {
    std::size_t pad = kMinNamePadding;
    // The column is the longest child name, but never narrower than kMinNamePadding.
    for (const Command* c : children) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : children) {
      std::string name = c->Name();
      name.resize(pad, ' ');
      out += "\n  " + name + " " + c->description;
    }
  }
  // Each flag section appears only when it has at least one visible flag.
  if (std::string local = flagLines(localFlags()); !local.empty()) out += "\n\nFlags:\n" + local;
  if (std::string inherited = flagLines(inheritedFlags()); !inherited.empty()) out += "\n\nGlobal Flags:\n" + inherited;
  if (!children.empty()) {
    // The footer pointing at per-command help appears only for commands with subcommands.
    out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  out += '\n';
  return out;
}

}  // namespace ostrel::cli
