// Step fixtures: one exported step per file, patched per case. The scenario
// is opaque apart from the few paths below; everything else, number literals
// included, reaches the evaluator exactly as exported.
#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/platform/fs/fs.h"
#include "internal/platform/text/text.h"
#include "internal/tester/internal.h"

namespace ostrel::tester {

namespace fs = platform::fs;
namespace text = platform::text;
using errors::Errorf;
using errors::Fail;

namespace {

// Fields that must change together: a rule may match on either of a pair,
// so overriding one alone may test nothing.
const std::map<std::string, std::string>& coupledFields() {
  // The table holds each pair in both directions, so a lookup from either field finds its partner.
  static const std::map<std::string, std::string> table = {
      {"action.id", "context.operation.name"},
      {"context.operation.name", "action.id"},
      {"resource.attributes.toolName", "context.output.toolName"},
      {"context.output.toolName", "resource.attributes.toolName"},
  };
  return table;
}

// The end of the object that opens s (s[0] is '{'), or npos when it does not close.
std::size_t objectEnd(std::string_view s) {
  // Depth counts braces and brackets alike, and a backslash inside a string skips the next
  // character, so an escaped quote does not end the string. For {"a":[1]} x the depth returns to 0
  // at index 8, giving 9.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// Empty segments are kept: "a..b" gives {"a", "", "b"} and an empty path gives {""}.
std::vector<std::string> splitDots(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = path.find('.', i);
    if (j == std::string_view::npos) {
      out.emplace_back(path.substr(i));
      return out;
    }
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
}

// Every segment except the last must exist and be an object. Each one is opened before the walk
// descends into it. A one-segment path returns the root. walked names the prefix that failed in
// the error.
Result<scenarioValue*> walkToParent(scenario& sc, const std::string& path, std::string_view where) {
  auto segments = splitDots(path);
  scenarioValue* cur = &sc.root();
  std::string walked;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (i > 0) walked += '.';
    walked += segments[i];
    scenarioValue* next = sc.member(*cur, segments[i]);
    if (!next) {
      return Fail(Errorf("%w: %s: set %q: %q does not exist in the fixture", ErrInvalidSuite, where, path, walked));
    }
    if (sc.kind(*next) != json::Value::Kind::Object) {
      return Fail(Errorf("%w: %s: set %q: %q is not an object", ErrInvalidSuite, where, path, walked));
    }
    sc.open(*next);
    cur = next;
  }
  return cur;
}

// A missing or null context is replaced with an empty object. Any other non-object kind is a
// fixture error.
Result<scenarioValue*> scenarioContext(scenario& sc, std::string_view where) {
  scenarioValue* ctx = sc.member(sc.root(), "context");
  if (!ctx || sc.kind(*ctx) == json::Value::Kind::Null) {
    sc.set(sc.root(), "context", scenarioValue::Of(json::Value::Object()));
    ctx = sc.member(sc.root(), "context");
  } else if (sc.kind(*ctx) != json::Value::Kind::Object) {
    return Fail(Errorf("%w: %s: %s is not an object", ErrInvalidFixture, where, "context"));
  }
  sc.open(*ctx);
  return ctx;
}

// The elements of the taint list are opened for this case alone: they are
// dropped from every scenario, and there may be many.
Result<std::string> observedTaintID(scenario& sc, scenarioValue& element) {
  // A missing id, a non-string id and an empty string all give the same "no taint id" error.
  if (sc.kind(element) != json::Value::Kind::Object) return Fail(errors::New("not an object"));
  sc.open(element, false);
  scenarioValue* entity = sc.member(element, "__entity");
  if (!entity || sc.kind(*entity) != json::Value::Kind::Object) return Fail(Errorf("no %s object", "__entity"));
  sc.open(*entity, false);
  scenarioValue* id = sc.member(*entity, "id");
  std::string text = id && sc.kind(*id) == json::Value::Kind::String ? sc.string(*id) : std::string();
  if (text.empty()) return Fail(errors::New("no taint id"));
  return text;
}

// Without taintsBeforeAction, the related fields that applyTaints would erase make this an error.
// It returns an empty list only when none of them is present.
Result<std::vector<std::string>> observedTaints(scenario& sc, scenarioValue& ctx, std::string_view where) {
  scenarioValue* before = sc.member(ctx, "taintsBeforeAction");
  if (!before || sc.kind(*before) == json::Value::Kind::Null) {
    // The first present path in this order is the one the error names.
    const std::pair<bool, const char*> recorded[] = {
        {sc.member(ctx, "taintsFromAction") != nullptr, "context.taintsFromAction"},
        {sc.member(ctx, "taintsAll") != nullptr, "context.taintsAll"},
        {sc.member(sc.root(), "startingTaints") != nullptr, "startingTaints"},
    };
    for (const auto& [present, path] : recorded) {
      if (present) {
        return Fail(Errorf("%w: %s: %s is present but context.%s is not; declare `taints` to set the thread state "
                           "explicitly",
                           ErrInvalidFixture, where, path, "taintsBeforeAction"));
      }
    }
    return std::vector<std::string>();
  }
  if (sc.kind(*before) != json::Value::Kind::Array) {
    return Fail(Errorf("%w: %s: context.%s is not an array; declare `taints` to set the state explicitly",
                       ErrInvalidFixture, where, "taintsBeforeAction"));
  }
  std::vector<scenarioValue> items = sc.items(*before);
  std::vector<std::string> ids;
  // Every element must yield an id, and the index of the first failure goes into the error.
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto id = observedTaintID(sc, items[i]);
    if (!id) {
      return Fail(Errorf("%w: %s: context.%s[%d]: %w", ErrInvalidFixture, where, "taintsBeforeAction",
                         static_cast<long long>(i), id.error()));
    }
    ids.push_back(std::move(*id));
  }
  return ids;
}

// The match must fall on a dot boundary: "context.output" covers "context.output.toolName" but not
// "context.outputs".
bool covers(std::string_view setPath, std::string_view field) {
  return setPath == field ||
         (field.size() > setPath.size() && field.compare(0, setPath.size(), setPath) == 0 && field[setPath.size()] == '.');
}

}  // namespace

// The returned view points into data, so data must outlive it. Leading and trailing whitespace is
// ignored.
Result<std::string_view> decodeScenario(std::string_view data, std::string_view where) {
  std::string_view s = text::TrimSpace(data);
  if (s.empty()) return Fail(Errorf("%w: %s: step fixture is empty", ErrInvalidFixture, where));
  if (s.front() == '[') {
    return Fail(Errorf("%w: %s: step fixture is an array; a fixture holds one step, so save each step in its own file",
                       ErrInvalidFixture, where));
  }
  if (s.front() != '{') return Fail(Errorf("%w: %s: step fixture must be a JSON object", ErrInvalidFixture, where));

  std::size_t end = objectEnd(s);
  // An object that never closes is validated whole, so the parse error describes the truncation.
  std::string_view object = s.substr(0, end == std::string_view::npos ? s.size() : end);
  // Checked as a parse would check it, without building a tree of it.
  if (auto st = json::Validate(object); !st) return Fail(Errorf("%w: %s: %w", ErrInvalidFixture, where, st.error()));
  // Trailing text is checked only after validation, so a malformed object is reported first.
  if (end != std::string_view::npos && !text::TrimSpace(s.substr(end)).empty()) {
    return Fail(Errorf("%w: %s: %w", ErrInvalidFixture, where, errors::New("trailing JSON after the fixture")));
  }
  // A top-level scenarios member means a whole export was saved rather than one step.
  if (readObject(object, 0, static_cast<std::uint32_t>(object.size())).find("scenarios")) {
    return Fail(Errorf("%w: %s: step fixture is a steps:export envelope; a fixture holds one step, so save each "
                       "entry of its `scenarios` list in its own file",
                       ErrInvalidFixture, where));
  }
  return object;
}

// std::map iterates keys in order, so "a" is applied before "a.b". Setting "a" to a number
// therefore makes "a.b" fail as not an object.
Result<std::vector<std::string>> applySet(scenario& sc, const std::map<std::string, json::Value>& set,
                                          std::string_view where) {
  std::vector<std::string> warnings;
  for (const auto& [path, value] : set) {
    OSTREL_TRY_ASSIGN(const auto parent, walkToParent(sc, path, where));
    // The leaf is the last segment, or the whole path when it has no dot.
    std::string leaf = path.substr(path.rfind('.') == std::string::npos ? 0 : path.rfind('.') + 1);
    // A new field only produces a warning, and it is still set.
    if (!sc.member(*parent, leaf)) {
      warnings.push_back(errors::Sprintf("%s: set %q adds a field the fixture does not have", where, path));
    }
    sc.set(*parent, leaf, scenarioValue::Of(value));
  }
  return warnings;
}

// Declared taints take precedence over observed ones. Observed taints are read before the four
// fields are removed, so a set patch on taintsBeforeAction feeds them.
Status applyTaints(scenario& sc, const std::optional<std::vector<std::string>>& declared, std::string_view where) {
  OSTREL_TRY_ASSIGN(const auto ctx, scenarioContext(sc, where));
  std::vector<std::string> starting;
  if (declared) {
    starting = *declared;
  } else {
    OSTREL_TRY_ASSIGN(starting, observedTaints(sc, *ctx, where));
  }
  sc.remove(*ctx, "taintsBeforeAction");
  sc.remove(*ctx, "taintsFromAction");
  sc.remove(*ctx, "taintsAll");
  sc.remove(sc.root(), "startingTaints");
  // No starting taints means startingTaints stays absent rather than becoming an empty array.
  if (starting.empty()) return {};
  std::set<std::string> seen;
  json::Value list = json::Value::Array();
  for (const auto& id : starting) {
    // Duplicates are dropped while first-seen order is kept: ["t1","t2","t1"] becomes ["t1","t2"].
    if (seen.insert(id).second) list.items.push_back(json::Value::String(id));
  }
  sc.set(sc.root(), "startingTaints", scenarioValue::Of(std::move(list)));
  return {};
}

// Setting "action" covers "action.id". Unless some set path also covers "context.operation.name",
// that yields a warning. Identical messages are kept once.
std::vector<std::string> coupledWarnings(const std::map<std::string, json::Value>& set, std::string_view where) {
  std::vector<std::string> out;
  auto covered = [&](std::string_view field) {
    return std::any_of(set.begin(), set.end(), [&](const auto& kv) { return covers(kv.first, field); });
  };
  for (const auto& [path, value] : set) {
    for (const auto& [field, partner] : coupledFields()) {
      if (!covers(path, field) || covered(partner)) continue;
      std::string w = errors::Sprintf("%s: set %q without %q — rules matching on %q will not see the change", where,
                                      path, partner, partner);
      if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(std::move(w));
    }
  }
  return out;
}

// Only a successful resolution is cached, so a failure is retried on the next call.
Result<std::string> fixtures::absRoot(std::string_view where) {
  if (!absRoot_) {
    auto abs = fs::Abs(root_);
    if (!abs) return Fail(Errorf("%s: resolve root: %w", where, abs.error()));
    absRoot_ = std::move(*abs);
  }
  return *absRoot_;
}

Result<std::string> fixtures::realRoot(std::string_view where) {
  if (!realRoot_) {
    OSTREL_TRY_ASSIGN(const auto abs, absRoot(where));
    auto real = realPath(abs);
    if (!real) return Fail(Errorf("%s: resolve root: %w", where, real.error()));
    realRoot_ = std::move(*real);
  }
  return *realRoot_;
}

// Paths containing ".." are not refused here. check rejects any path that leads outside after
// joining.
Result<std::string> fixtures::joined(const Suite& suite, const std::string& step, std::string_view where) const {
  if (!step.empty() && step.front() == '/') {
    return Fail(Errorf("%w: %s: step %q must be relative to the suite file", ErrUnsafePath, where, step));
  }
  auto abs = fs::Abs(fs::Join({suite.Dir, step}));
  if (!abs) return Fail(Errorf("%w: %s: resolve step %s: %w", ErrInvalidFixture, where, step, abs.error()));
  return abs;
}

// Only paths that pass check are cached, because emplace runs after check succeeds.
Result<std::string> fixtures::resolve(const Suite& suite, const std::string& step, std::string_view where) {
  OSTREL_TRY_ASSIGN(auto abs, joined(suite, step, where));
  // Every later check depends on the joined path alone, so spellings that
  // join to the same path share one resolution.
  if (auto it = resolved_.find(abs); it != resolved_.end()) return it->second;
  OSTREL_TRY_ASSIGN(auto real, check(abs, step, where));
  resolved_.emplace(std::move(abs), real);
  return real;
}

// Containment is checked twice: lexically against the absolute root, and again after resolving
// both paths. The second check catches a link in a parent directory that leads outside. Lstat
// refuses a link at the leaf itself.
Result<std::string> fixtures::check(const std::string& abs, const std::string& step, std::string_view where) {
  ++resolutions_;
  OSTREL_TRY_ASSIGN(const auto root, absRoot(where));
  auto escapes = [&] {
    return Fail(Errorf("%w: %s: step %q escapes the working directory", ErrUnsafePath, where, step));
  };
  if (!within(root, abs)) return escapes();
  auto type = fs::Lstat(abs);
  // Lstat reports a missing file as a type rather than an error, so it is converted into an ENOENT
  // path error.
  if (type && *type == fs::Type::NotExist) type = Fail(fs::PathError("lstat", abs, ENOENT));
  if (!type) return Fail(Errorf("%w: %s: stat step %s: %w", ErrInvalidFixture, where, step, type.error()));
  if (*type == fs::Type::Symlink) {
    return Fail(Errorf("%w: %s: step %q is a symlink", ErrUnsafePath, where, step));
  }
  auto real = realPath(abs);
  if (!real) return Fail(Errorf("%w: %s: resolve step %s: %w", ErrInvalidFixture, where, step, real.error()));
  OSTREL_TRY_ASSIGN(const auto resolvedRoot, realRoot(where));
  if (!within(resolvedRoot, *real)) return escapes();
  return real;
}

void fixtures::account(file& f) {
  // counted is what this file last added to heldBytes_. Applying the difference keeps heldBytes_
  // equal to the sum over all files. Capacity is counted, not size.
  const std::size_t now = f.bytes.capacity() + f.parts.memory();
  heldBytes_ = heldBytes_ - f.counted + now;
  f.counted = now;
}

void fixtures::release(file& f) {
  // Swapping with an empty string frees the capacity. length, digest, decoded and object stay in
  // the entry. A reread must match length and digest, so the stored offsets still fit.
  std::string().swap(f.bytes);
  f.parts = textParts{};
  heldBytes_ -= f.counted;
  f.counted = 0;
  f.held = false;
  held_.erase(f.lru);
}

void fixtures::settle(const file* keep, std::size_t incoming) {
  // With a budget of 10MB the limit is 20MB. Holding 18MB with 4MB incoming, the oldest files are
  // released until at most 16MB is held.
  const auto limit = static_cast<std::size_t>(2 * budget_);
  while (!held_.empty() && heldBytes_ + incoming > limit) {
    file& oldest = cache_.at(held_.front());
    // The file just loaded or built is never released, even when it alone exceeds the limit.
    if (&oldest == keep) break;
    release(oldest);
  }
}

// A known-too-large entry is returned at once. A held entry moves to the back of the recency list.
// A fresh or released entry is read from disk.
Result<std::string> fixtures::load(const Suite& suite, const std::string& step, std::string_view where) {
  OSTREL_TRY_ASSIGN(auto path, resolve(suite, step, where));
  auto [it, fresh] = cache_.try_emplace(path);
  file& f = it->second;
  if (f.unreadBytes > 0) return path;
  if (f.held) {
    held_.splice(held_.end(), held_, f.lru);
    return path;
  }
  auto changed = [&] {
    return Fail(Errorf("%w: %s: read step %s: %w", ErrInvalidFixture, where, step,
                       errors::New("the file changed during the run")));
  };
  if (!fresh) {
    // Read again: the path is checked again too, and must still lead here.
    OSTREL_TRY_ASSIGN(const auto abs, joined(suite, step, where));
    OSTREL_TRY_ASSIGN(const auto again, check(abs, step, where));
    if (again != path) return changed();
  }
  // For a reread the incoming size is the earlier length. For a fresh file it is unknown, so no
  // room is made ahead.
  settle(nullptr, fresh ? 0 : f.length);
  // The resolved path has no links left; one swapped in since is refused.
  auto data = fs::ReadFile(path, fs::Follow::No, static_cast<std::size_t>(budget_));
  if (!data) {
    const auto* big = errors::As<fs::TooLargeInfo>(data.error());
    // A file that was once read and has since grown too large counts as changed.
    if (big && !fresh) return changed();
    if (!big) {
      // A fresh entry that failed to read is erased, so a later load tries again instead of
      // finding an empty entry.
      if (fresh) cache_.erase(it);
      return Fail(Errorf("%w: %s: read step %s: %w", ErrInvalidFixture, where, step, data.error()));
    }
    // A fresh file that is too large keeps its entry, holding only its size.
    f.unreadBytes = static_cast<std::int64_t>(big->Size);
    return path;
  }
  ++reads_;
  const std::size_t digest = std::hash<std::string_view>{}(*data);
  // On a reread the content must match the first read in length and in hash.
  if (!fresh && (data->size() != f.length || digest != f.digest)) return changed();
  f.length = data->size();
  f.digest = digest;
  f.bytes = std::move(*data);
  f.held = true;
  // The stored iterator lets splice and erase work without searching the list.
  f.lru = held_.insert(held_.end(), path);
  account(f);
  settle(&f, 0);
  return path;
}

Result<fixtures::built> fixtures::buildCase(const Suite& suite, const Case& c, bool withScenario) {
  const std::string where = errors::Sprintf("%s: case %q", suite.Path, c.Name);
  // load leaves the entry in cache_, so at() below finds it.
  OSTREL_TRY_ASSIGN(const auto path, load(suite, c.Step, where));
  file& f = cache_.at(path);
  built out;
  out.wire.Name = c.Name;
  // Too large to send whatever the patches: the packing refuses it.
  if (f.unreadBytes > 0) {
    out.unreadBytes = f.unreadBytes;
    return out;
  }
  // Decoding happens once per entry. It keeps offsets rather than a view because bytes may be
  // released and read back.
  if (!f.decoded) {
    OSTREL_TRY_ASSIGN(const auto object, decodeScenario(f.bytes, where));
    f.object = {static_cast<std::size_t>(object.data() - f.bytes.data()), object.size()};
    f.decoded = true;
    ++decodes_;
  }
  scenario sc(std::string_view(f.bytes).substr(f.object.first, f.object.second), &f.parts);
  if (c.Set) {
    OSTREL_TRY_ASSIGN(out.warnings, applySet(sc, *c.Set, where));
  }
  // Taints are applied after the set patches, so a patch to the recorded taint fields is seen when
  // they are read.
  OSTREL_TRY(applyTaints(sc, c.Taints, where));
  if (c.Set) {
    for (auto& w : coupledWarnings(*c.Set, where)) out.warnings.push_back(std::move(w));
  }
  if (withScenario) {
    out.wire.Scenario = sc.encode();
    out.scenarioBytes = static_cast<std::int64_t>(out.wire.Scenario.size());
  } else {
    // Without the scenario, only its size is measured.
    out.scenarioBytes = sc.size();
  }
  // Accounting runs again because patching can grow parts, and settle keeps this file held.
  account(f);
  settle(&f, 0);
  return out;
}

}  // namespace ostrel::tester
