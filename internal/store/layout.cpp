/*
 * Checks the on-disk layout of the store and chooses the file name for each resource id. The
 * directory and file checks refuse links, nested directories and stray files, and writes go only
 * over regular files. Every such refusal wraps one of the sentinels defined here. Each id keeps
 * its own text as its file name when that text is portable; otherwise it gets a slug, a readable
 * part plus a hash prefix. fileBaseNames then runs sharedFoldedNames twice, first to turn
 * case-folded clashes into slugs and then to reject any clash that remains.
 */
#include "internal/store/layout.h"

#include <algorithm>

#include "entities/entities.h"
#include "internal/platform/text/text.h"
#include "internal/store/store.h"

namespace ostrel::store {

namespace fs = platform::fs;

// Sentinels wrapped with %w by the checks below, so callers can match a refusal with errors::Is
// whatever path text surrounds it.
const errors::Error ErrStoreNotInitialized = errors::New("store: working directory is not initialized");
const errors::Error ErrUnsafeManagedPath = errors::New("store: unsafe managed path");
const errors::Error ErrUnsupportedLayout = errors::New("store: unsupported resource layout");
const errors::Error ErrPullInterrupted =
    errors::New("store: previous pull was interrupted; local data may be incomplete");

// A failed Lstat is wrapped as a stat error rather than classified; Regular and Other leave the
// switch and reach the shared "not a directory" refusal after it.
errors::Result<bool> managedDirState(fs::FileSystem& fsys, const std::string& path) {
  auto t = fsys.Lstat(path);
  if (!t) return errors::Fail(errors::Errorf("stat %s: %w", path, t.error()));
  switch (*t) {
    case fs::Type::NotExist:
      return false;
    case fs::Type::Directory:
      return true;
    case fs::Type::Symlink:
      return errors::Fail(errors::Errorf(
          "%w: %s is a symlink; managed directories must be real directories under the working dir",
          ErrUnsafeManagedPath, path));
    case fs::Type::Irregular:
      return errors::Fail(errors::Errorf("%w: %s is a reparse point, not a directory", ErrUnsafeManagedPath, path));
    case fs::Type::Regular:
    case fs::Type::Other:
      break;
  }
  return errors::Fail(errors::Errorf("%w: %s is not a directory", ErrUnsafeManagedPath, path));
}

namespace {

// The extension from the last dot on, the dot included: "a.b.yaml" gives ".yaml", a name with no
// dot gives an empty view, and ".gitkeep" gives the whole name.
std::string_view extensionOf(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// The resource files among a category directory's entries (listed from dir).
errors::Result<std::vector<std::string>> resourceFiles(std::vector<fs::DirEntry>& entries, const std::string& dir) {
  // Names are moved out of entries, so the caller's listing is left with emptied names; path() is
  // only built before that move.
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (fs::DirEntry& e : entries) {
    const auto path = [&] { return fs::Join({dir, e.name}); };
    switch (e.type) {
      case fs::Type::Symlink:
        return errors::Fail(errors::Errorf("%w: %s is a symlink", ErrUnsafeManagedPath, path()));
      case fs::Type::Directory:
        return errors::Fail(errors::Errorf("%w: %s is a nested directory (resources must be flat %s files)",
                                           ErrUnsupportedLayout, path(), kYAMLExt));
      case fs::Type::Regular:
        break;
      default:
        return errors::Fail(errors::Errorf("%w: %s is not a regular file", ErrUnsafeManagedPath, path()));
    }
    const std::string_view ext = extensionOf(e.name);
    // Only the exact lowercase extension is accepted as a resource.
    if (ext == kYAMLExt) {
      out.push_back(std::move(e.name));
      continue;
    }
    // ".YAML", ".Yaml", ".yml" and similar get their own message so the fix is clear, instead of
    // the generic "not a resource file".
    if (platform::text::EqualFoldASCII(ext, kYAMLExt) || platform::text::EqualFoldASCII(ext, ".yml")) {
      return errors::Fail(errors::Errorf("%w: %s has an unsupported extension (use lowercase %s)",
                                         ErrUnsupportedLayout, path(), kYAMLExt));
    }
    // A .gitkeep file is tolerated and skipped; every other non-resource regular file ends the
    // listing with an error.
    if (e.name == kGitKeep) continue;
    return errors::Fail(errors::Errorf("%w: %s is not a %s resource file (remove it or rename it to *%s)",
                                       ErrUnsupportedLayout, path(), kYAMLExt, kYAMLExt));
  }
  return out;
}

}  // namespace

errors::Result<std::vector<std::string>> yamlFiles(fs::FileSystem& fsys, const std::string& dir) {
  auto entries = fsys.ReadDir(dir);
  if (!entries) {
    // Only this overload treats a missing directory as empty; the Dir overload reports every read
    // failure.
    if (errors::Is(entries.error(), fs::ErrNotExist)) return std::vector<std::string>{};
    return errors::Fail(errors::Errorf("read dir %s: %w", dir, entries.error()));
  }
  return resourceFiles(*entries, dir);
}

errors::Result<std::vector<std::string>> yamlFiles(fs::Dir& dir) {
  auto entries = dir.ReadDir();
  if (!entries) return errors::Fail(errors::Errorf("read dir %s: %w", dir.Name(), entries.error()));
  return resourceFiles(*entries, dir.Name());
}

// For example, dir "/work/boundaries" and path "no-exfil.yaml" give "boundaries/no-exfil.yaml".
std::string displayPath(std::string_view dir, std::string_view path) {
  std::string out = fs::Base(dir);
  out.push_back('/');
  out.append(fs::Base(path));
  return out;
}

errors::Status writeRegularFile(fs::Dir& dir, std::string_view name, std::string_view bytes) {
  auto t = dir.Lstat(name);
  const auto path = [&] { return fs::Join({dir.Name(), name}); };
  if (!t) return errors::Fail(errors::Errorf("stat %s: %w", path(), t.error()));
  // A missing name or a regular file may be written; a link, a directory or anything else is
  // refused before WriteFile runs, and the file gets mode 0600.
  if (t->type != fs::Type::NotExist && t->type != fs::Type::Regular) {
    return errors::Fail(errors::Errorf("%w: %s is not a regular file", ErrUnsafeManagedPath, path()));
  }
  return dir.WriteFile(name, bytes, 0600);
}

namespace {

// Lower case of one character where it matters for ASCII names: the Kelvin
// sign and the capital I with a dot lower to ASCII letters.
char32_t lowerRune(char32_t r) {
  // ASCII goes through ToLowerASCII; the casts keep the value in the 0–127 range as a char32_t.
  if (r < 0x80) return static_cast<unsigned char>(platform::text::ToLowerASCII(static_cast<char>(r)));
  if (r == 0x212A) return 'k';
  if (r == 0x0130) return 'i';
  return r;
}

bool isPortableID(std::string_view id) {
  // Portable means 1 to 128 characters, starting with an ASCII letter or digit and then only
  // letters, digits, '.', '_' or '-': "no-exfil" passes, while ".hidden" and "a b" do not.
  if (id.empty() || id.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(id[0])) return false;
  for (char c : id.substr(1))
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 in any letter case, alone or with a
// dot and anything after it.
bool isReservedDeviceName(std::string_view id) {
  // The stem is everything before the first dot, so "com1.txt" is reserved through "com1", while
  // "COM0" and "console" are not.
  std::string_view stem = id.substr(0, id.find('.'));
  if (stem.size() == 3 || stem.size() == 4) {
    const std::string s = platform::text::ToLowerASCII(stem);
    if (s == "con" || s == "prn" || s == "aux" || s == "nul") return true;
    if (s.size() == 4 && (s.starts_with("com") || s.starts_with("lpt")) && s[3] >= '1' && s[3] <= '9') return true;
  }
  return false;
}

}  // namespace

std::string lowerName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto d = platform::text::DecodeRune(s);
    const char32_t l = lowerRune(d.rune);
    // ASCII is always re-encoded (lowered). A non-ASCII rune is re-encoded only when it lowers to
    // something else; otherwise its original bytes are copied, so an invalid sequence keeps its
    // bytes instead of becoming U+FFFD.
    if (l != d.rune || d.rune < 0x80) {
      platform::text::AppendRune(out, l);
    } else {
      out.append(s.substr(0, static_cast<std::size_t>(d.size)));  // unchanged bytes, invalid ones included
    }
    s.remove_prefix(static_cast<std::size_t>(d.size));
  }
  return out;
}

std::string slug(std::string_view id) {
  // Ids whose readable parts match are still kept apart by the first 16 characters of their hash.
  const std::string hash = entities::HashBytes(id).substr(0, 16);
  std::string readable;
  readable.reserve(std::min<std::size_t>(id.size(), 80));
  bool gap = false;
  std::string_view rest = id;
  while (!rest.empty()) {
    const auto d = platform::text::DecodeRune(rest);
    rest.remove_prefix(static_cast<std::size_t>(d.size));
    // An invalid byte decodes to U+FFFD, which is a separator like any other.
    const char32_t r = lowerRune(d.rune);
    // Only ASCII letters and digits survive after lowering, so the Kelvin sign counts as 'k'. For
    // example, "Foo  Bar!" gives "foo-bar".
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      // Runs of anything else become one "-", never at either end.
      if (gap && !readable.empty()) readable.push_back('-');
      gap = false;
      readable.push_back(static_cast<char>(r));
    } else {
      gap = true;
    }
  }
  if (readable.size() > 64) {
    readable.resize(64);
    while (!readable.empty() && readable.back() == '-') readable.pop_back();
  }
  if (readable.empty()) return hash;
  return readable + "-" + hash;
}

std::string fileBaseName(std::string_view id) {
  // "no-exfil" stays as it is, while "CON" and "My Rule" become slugs.
  if (isPortableID(id) && !isReservedDeviceName(id)) return std::string(id);
  return slug(id);
}

std::vector<std::vector<std::size_t>> sharedFoldedNames(const std::vector<std::string>& names) {
  std::vector<std::string> lowered;
  lowered.reserve(names.size());
  for (const std::string& n : names) lowered.push_back(lowerName(n));
  // Indices rather than a map of groups: a category may hold tens of
  // thousands of names, almost never two that share one.
  std::vector<std::size_t> order(names.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The stable sort keeps equal lowered names in index order, so each group's indices come out
  // ascending without a second sort.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lowered[a] < lowered[b]; });
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && lowered[order[j]] == lowered[order[i]]) ++j;
    if (j - i > 1) groups.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(i),
                                       order.begin() + static_cast<std::ptrdiff_t>(j));
    i = j;
  }
  return groups;
}

errors::Result<std::vector<std::string>> fileBaseNames(std::string_view category,
                                                       const std::vector<std::string_view>& keys) {
  std::vector<std::string> names;
  names.reserve(keys.size());
  for (std::string_view k : keys) names.push_back(fileBaseName(k));
  // Every member of a clashing group is slugged, even one that could keep its id: "Abc" and "abc"
  // both become "abc-" plus their own hash prefixes.
  for (const auto& group : sharedFoldedNames(names)) {
    for (std::size_t i : group) names[i] = slug(keys[i]);
  }
  // A second pass catches clashes that remain, such as two slugs with equal readable parts and
  // hash prefixes, or a slug matching another key's literal id. Only the first group is reported,
  // through its first two keys.
  for (const auto& group : sharedFoldedNames(names)) {
    // Keys of a group are in byte order already (so are the keys).
    return errors::Fail(errors::Errorf("file name collision in %s: %q and %q both resolve to %s%s", category,
                                       keys[group[0]], keys[group[1]], names[group[0]], kYAMLExt));
  }
  return names;
}

}  // namespace ostrel::store
