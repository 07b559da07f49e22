// Finding and parsing the test suites. Suites arrive in pull requests and run
// in CI with the account's credentials, so a path that leaves the working
// directory or a symbolic link is refused rather than followed, and a suite is
// decoded strictly: a misspelt key would otherwise silently test nothing.
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <unordered_set>

#include "internal/platform/fs/fs.h"
#include "internal/platform/text/text.h"
#include "internal/platform/yaml/yaml.h"
#include "internal/tester/internal.h"

namespace ostrel::tester {

namespace fs = platform::fs;
namespace yaml = platform::yaml;
using errors::Errorf;
using errors::Fail;

const errors::Error ErrNoSuites = errors::New("tester: no test suites found");
const errors::Error ErrInvalidSuite = errors::New("tester: invalid test suite");
const errors::Error ErrUnsafePath = errors::New("tester: unsafe suite path");
const errors::Error ErrInvalidFixture = errors::New("tester: invalid step fixture");
const errors::Error ErrSuiteTooLarge = errors::New("tester: suite too large");
const errors::Error ErrPackTooLarge = errors::New("tester: boundary pack too large");

namespace {

// The recorded thread state; a case's `taints` owns these fields.
const char* const kTaintStatePaths[] = {"context.taintsBeforeAction", "context.taintsFromAction", "context.taintsAll",
                                        "startingTaints"};

// ---- discovery ----

errors::Error notExist(const std::string& path) { return fs::PathError("lstat", path, ENOENT); }

Status visit(const std::string& path, fs::Type type, std::vector<std::string>& files) {
  switch (type) {
    case fs::Type::NotExist:
      return Fail(notExist(path));
    case fs::Type::Directory: {
      OSTREL_TRY_ASSIGN(const auto entries, fs::ReadDir(path));
      for (const auto& e : entries) {
        OSTREL_TRY(visit(fs::Join({path, e.name}), e.type, files));
      }
      return {};
    }
    case fs::Type::Symlink: {
      struct stat target {};
      if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
        return Fail(Errorf("%w: %s is a symlinked directory", ErrUnsafePath, path));
      }
      if (isSuiteFile(path)) return Fail(Errorf("%w: %s is a symlink", ErrUnsafePath, path));
      return {};
    }
    default:
      if (isSuiteFile(path)) files.push_back(path);
      return {};
  }
}

std::string joinGiven(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// ---- the suite file's records ----

struct defaultsDoc {
  std::string Step;
};

struct expectDoc {
  std::optional<bool> Allow;
  std::optional<json::Raw> FiringBoundaries, NotFiringBoundaries, FiringTaints, NotFiringTaints;
};

struct caseDoc {
  std::string Name;
  std::string Step;
  std::optional<std::map<std::string, json::Value>> Set;
  std::optional<json::Raw> Taints;
  std::optional<expectDoc> Expect;
};

struct suiteDoc {
  std::string Name;
  std::optional<defaultsDoc> Defaults;
  std::vector<caseDoc> Cases;
};

Status decodeExpect(std::string_view src, const json::Value& v, expectDoc& out) {
  json::ObjectReader r(src, v);
  r.OptBool("allow", out.Allow)
      .Raw("firingBoundaries", out.FiringBoundaries)
      .Raw("notFiringBoundaries", out.NotFiringBoundaries)
      .Raw("firingTaints", out.FiringTaints)
      .Raw("notFiringTaints", out.NotFiringTaints);
  return r.Finish(true);
}

Status decodeCase(std::string_view src, const json::Value& v, caseDoc& out) {
  json::ObjectReader r(src, v);
  yaml::TextMember(r, "name", out.Name);
  yaml::TextMember(r, "step", out.Step);
  r.Custom("set", [&](const json::Value& m) -> Status {
    if (!m.IsObject()) return Fail(json::MismatchError(m, "set", "object"));
    std::map<std::string, json::Value> set;
    for (const auto& member : m.members) set[member.key] = member.value;
    out.Set = std::move(set);
    return {};
  });
  r.Raw("taints", out.Taints);
  r.Custom("expect", [&](const json::Value& e) -> Status {
    expectDoc doc;
    OSTREL_TRY(decodeExpect(src, e, doc));
    out.Expect = std::move(doc);
    return {};
  });
  return r.Finish(true);
}

Status decodeSuite(std::string_view src, const json::Value& v, suiteDoc& out) {
  json::ObjectReader r(src, v);
  yaml::TextMember(r, "name", out.Name);
  r.Custom("defaults", [&](const json::Value& d) -> Status {
    defaultsDoc doc;
    json::ObjectReader dr(src, d);
    yaml::TextMember(dr, "step", doc.Step);
    OSTREL_TRY(dr.Finish(true));
    out.Defaults = std::move(doc);
    return {};
  });
  r.List("cases", out.Cases, [src](const json::Value& item, caseDoc& c) { return decodeCase(src, item, c); });
  return r.Finish(true);
}

// ---- conversion ----

Result<std::optional<std::vector<std::string>>> optionalList(const std::optional<json::Raw>& raw,
                                                             std::string_view where, std::string_view key) {
  if (!raw) return std::optional<std::vector<std::string>>();
  const std::string_view s = json::TrimSpace(*raw);
  if (s == "null") {
    return Fail(Errorf("%w: %s: %s is null; give it a list, or remove the key to leave it unchecked",
                       ErrInvalidSuite, where, key));
  }
  auto fail = [&](const errors::Error& cause) { return Fail(Errorf("%w: %s: %s: %w", ErrInvalidSuite, where, key, cause)); };
  auto v = json::Parse(s);
  if (!v) return fail(v.error());
  // The key is named by the message around it; the decoder speaks of the value.
  std::vector<std::string> out;
  auto text = [](const json::Value& item, std::string& t) -> Status {
    if (!item.IsString()) return Fail(json::MismatchError(item, "", "string"));
    t = item.text;
    return {};
  };
  if (auto st = json::DecodeList("", *v, out, text); !st) return fail(st.error());
  return std::optional<std::vector<std::string>>(std::move(out));
}

bool overlaps(std::string_view a, std::string_view b) {
  auto ancestor = [](std::string_view x, std::string_view y) {
    return y.size() > x.size() && y.compare(0, x.size(), x) == 0 && y[x.size()] == '.';
  };
  return a == b || ancestor(a, b) || ancestor(b, a);
}

Result<std::optional<std::vector<RuleRef>>> convertRuleList(const std::optional<json::Raw>& raw,
                                                            std::string_view where, std::string_view key,
                                                            std::string_view positive) {
  OSTREL_TRY_ASSIGN(const auto list, optionalList(raw, where, key));
  if (!list) return std::optional<std::vector<RuleRef>>();
  if (!positive.empty() && list->empty()) {
    return Fail(Errorf("%w: %s: %s: an empty list asserts nothing; write %s: [] to require that nothing fires",
                       ErrInvalidSuite, where, key, positive));
  }
  OSTREL_TRY_ASSIGN(auto refs, parseRuleRefs(*list, where, key));
  return std::optional<std::vector<RuleRef>>(std::move(refs));
}

Result<Expect> convertExpect(const expectDoc& doc, std::string_view where) {
  Expect out;
  out.Allow = *doc.Allow;
  struct slot {
    const std::optional<json::Raw>* raw;
    std::optional<std::vector<RuleRef>>* dst;
    const char* key;
    const char* positive;  // the partner named by the empty-list advice; empty for the firing lists
  };
  const slot slots[] = {
      {&doc.FiringBoundaries, &out.Rules.FiringBoundaries, "firingBoundaries", ""},
      {&doc.NotFiringBoundaries, &out.Rules.NotFiringBoundaries, "notFiringBoundaries", "firingBoundaries"},
      {&doc.FiringTaints, &out.Rules.FiringTaints, "firingTaints", ""},
      {&doc.NotFiringTaints, &out.Rules.NotFiringTaints, "notFiringTaints", "firingTaints"},
  };
  for (const auto& s : slots) {
    OSTREL_TRY_ASSIGN(*s.dst, convertRuleList(*s.raw, where, s.key, s.positive));
  }
  return out;
}

Result<Case> convertCase(const caseDoc& doc, const defaultsDoc& defaults, const std::string& path, std::size_t index) {
  if (doc.Name.empty()) {
    std::string where = errors::Sprintf("%s: cases[%d]", path, static_cast<long long>(index));
    return Fail(Errorf("%w: %s: every case needs a name", ErrInvalidSuite, where));
  }
  std::string where = errors::Sprintf("%s: case %q", path, doc.Name);
  Case c;
  c.Name = doc.Name;
  c.Step = doc.Step.empty() ? defaults.Step : doc.Step;
  if (c.Step.empty()) {
    return Fail(Errorf("%w: %s: no step (set it on the case or in defaults)", ErrInvalidSuite, where));
  }
  if (!doc.Expect) return Fail(Errorf("%w: %s: no expect block", ErrInvalidSuite, where));
  if (!doc.Expect->Allow) return Fail(Errorf("%w: %s: expect.allow is required", ErrInvalidSuite, where));
  OSTREL_TRY_ASSIGN(c.Expect, convertExpect(*doc.Expect, where));
  if (doc.Set) {
    OSTREL_TRY(checkSetPaths(*doc.Set, where));
    c.Set = doc.Set;
  }
  OSTREL_TRY_ASSIGN(c.Taints, optionalList(doc.Taints, where, "taints"));
  return c;
}

}  // namespace

bool isSuiteFile(std::string_view path) {
  std::string_view base = path;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = platform::text::ToLowerASCII(base.substr(dot));
  return ext == ".yaml" || ext == ".yml";
}

Status requireWithinRoot(std::string_view root, std::string_view candidate, std::string_view shown) {
  auto absRoot = fs::Abs(root);
  if (!absRoot) return Fail(Errorf("resolve root: %w", absRoot.error()));
  auto abs = fs::Abs(candidate);
  if (!abs) return Fail(Errorf("resolve %s: %w", shown, abs.error()));
  auto outside = [&] { return Fail(Errorf("%w: %s is outside the working directory", ErrUnsafePath, shown)); };
  if (!within(*absRoot, *abs)) return outside();
  auto realRoot = realPath(*absRoot);
  if (!realRoot) return Fail(Errorf("resolve root: %w", realRoot.error()));
  // A candidate that cannot be resolved (missing, say) is reported by the
  // metadata read that follows.
  auto real = realPath(*abs);
  if (!real) return {};
  if (!within(*realRoot, *real)) return outside();
  return {};
}

Result<std::vector<std::string>> walkSuites(const std::string& dir, bool tolerateMissing) {
  std::vector<std::string> files;
  Status st;
  auto type = fs::Lstat(dir);
  if (!type) {
    st = Fail(type.error());
  } else {
    st = visit(dir, *type, files);
  }
  if (!st) {
    if (tolerateMissing && errors::Is(st.error(), fs::ErrNotExist)) return std::vector<std::string>();
    return Fail(Errorf("read %s: %w", dir, st.error()));
  }
  return files;
}

Result<std::vector<std::string>> discover(const std::string& absRoot, const std::vector<std::string>& paths) {
  std::vector<std::string> found;
  if (paths.empty()) {
    OSTREL_TRY_ASSIGN(found, walkSuites(fs::Join({absRoot, "tests"}), true));
  }
  for (const auto& given : paths) {
    Result<std::string> abs = !given.empty() && given.front() == '/' ? fs::Clean(given)
                                                                     : fs::Abs(fs::Join({absRoot, given}));
    if (!abs) return Fail(Errorf("resolve %s: %w", given, abs.error()));
    OSTREL_TRY(requireWithinRoot(absRoot, *abs, given));
    auto type = fs::Lstat(*abs);
    if (!type) return Fail(Errorf("stat %s: %w", given, type.error()));
    switch (*type) {
      case fs::Type::NotExist:
        return Fail(Errorf("%w: %s", ErrNoSuites, given));
      case fs::Type::Symlink:
        return Fail(Errorf("%w: %s is a symlink", ErrUnsafePath, given));
      case fs::Type::Directory: {
        OSTREL_TRY_ASSIGN(const auto files, walkSuites(*abs, false));
        found.insert(found.end(), files.begin(), files.end());
        break;
      }
      default:
        if (!isSuiteFile(*abs)) return Fail(Errorf("%w: %s is not a .yaml or .yml suite file", ErrInvalidSuite, given));
        found.push_back(*abs);
    }
  }
  // A suite named twice (a file and its directory, say) runs once, where it first appeared.
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (auto& f : found) {
    if (seen.insert(f).second) unique.push_back(std::move(f));
  }
  return unique;
}

std::string displayPath(const std::string& absRoot, const std::string& file) { return relPath(absRoot, file); }

Result<std::vector<RuleRef>> parseRuleRefs(const std::vector<std::string>& refs, std::string_view where,
                                           std::string_view key) {
  std::vector<RuleRef> out;
  for (const auto& s : refs) {
    auto slash = s.find('/');
    bool ok = slash != std::string::npos && slash > 0 && slash + 1 < s.size() &&
              s.find('/', slash + 1) == std::string::npos;
    if (!ok) {
      return Fail(Errorf("%w: %s: %s: %q is not an <ownerId>/<ruleId> reference", ErrInvalidSuite, where, key, s));
    }
    out.push_back(RuleRef{s.substr(0, slash), s.substr(slash + 1)});
  }
  return out;
}

Status checkSetPaths(const std::map<std::string, json::Value>& set, std::string_view where) {
  for (const auto& [path, value] : set) {
    for (const char* owned : kTaintStatePaths) {
      if (overlaps(path, owned)) {
        return Fail(Errorf("%w: %s: set %q overlaps %q, which the case's `taints` property manages",
                           ErrInvalidSuite, where, path, owned));
      }
    }
  }
  return {};
}

Result<Suite> parseSuite(const std::string& absRoot, const std::string& file) {
  const std::string shown = displayPath(absRoot, file);
  // A file with more text than the reader accepts is refused unread.
  auto data = fs::ReadFile(file, fs::Follow::No, yaml::ReadOptions{}.maxTextBytes);
  if (!data && !errors::Is(data.error(), fs::ErrTooLarge)) return Fail(Errorf("read %s: %w", shown, data.error()));

  suiteDoc doc;
  auto decoded = [&]() -> Status {
    if (!data) return Fail(yaml::TooLarge());
    OSTREL_TRY_ASSIGN(const auto text, yaml::ToJSON(*data));
    OSTREL_TRY_ASSIGN(const auto v, json::Parse(text));
    return decodeSuite(text, v, doc);
  }();
  if (!decoded) return Fail(Errorf("%w: %s: %w", ErrInvalidSuite, shown, decoded.error()));
  if (doc.Cases.empty()) return Fail(Errorf("%w: %s: no cases", ErrInvalidSuite, shown));

  Suite s;
  s.Path = shown;
  s.Dir = fs::Clean(file.substr(0, file.rfind('/') + 1));
  s.Name = doc.Name;
  if (s.Name.empty()) {
    std::string base = fs::Base(file);
    s.Name = base.substr(0, base.rfind('.'));
  }
  const defaultsDoc defaults = doc.Defaults.value_or(defaultsDoc());
  std::unordered_set<std::string> seen;
  seen.reserve(doc.Cases.size());
  s.Cases.reserve(doc.Cases.size());
  for (std::size_t i = 0; i < doc.Cases.size(); ++i) {
    OSTREL_TRY_ASSIGN(auto c, convertCase(doc.Cases[i], defaults, shown, i));
    if (!seen.insert(c.Name).second) {
      return Fail(Errorf("%w: %s: duplicate case name %q", ErrInvalidSuite, shown, c.Name));
    }
    s.Cases.push_back(std::move(c));
  }
  return s;
}

Result<std::vector<Suite>> LoadSuites(std::string_view root, const std::vector<std::string>& paths) {
  auto absRoot = fs::Abs(root);
  if (!absRoot) return Fail(Errorf("resolve working directory: %w", absRoot.error()));
  OSTREL_TRY_ASSIGN(const auto files, discover(*absRoot, paths));
  if (files.empty()) {
    std::string where = paths.empty() ? fs::Join({*absRoot, "tests"}) : joinGiven(paths);
    return Fail(Errorf("%w under %s", ErrNoSuites, where));
  }
  std::vector<Suite> suites;
  for (const auto& f : files) {
    OSTREL_TRY_ASSIGN(auto s, parseSuite(*absRoot, f));
    suites.push_back(std::move(s));
  }
  return suites;
}

}  // namespace ostrel::tester
