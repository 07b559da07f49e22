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

json::Value* member(json::Value& obj, std::string_view key) {
  for (auto& m : obj.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

void setMember(json::Value& obj, std::string_view key, json::Value v) {
  if (json::Value* existing = member(obj, key)) {
    *existing = std::move(v);
    return;
  }
  obj.members.push_back(json::Member{std::string(key), std::move(v)});
}

void removeMember(json::Value& obj, std::string_view key) {
  std::erase_if(obj.members, [key](const json::Member& m) { return m.key == key; });
}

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

Result<json::Value*> walkToParent(json::Value& scenario, const std::string& path, std::string_view where) {
  auto segments = splitDots(path);
  json::Value* cur = &scenario;
  std::string walked;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (i > 0) walked += '.';
    walked += segments[i];
    json::Value* next = member(*cur, segments[i]);
    if (!next) {
      return Fail(Errorf("%w: %s: set %q: %q does not exist in the fixture", ErrInvalidSuite, where, path, walked));
    }
    if (!next->IsObject()) {
      return Fail(Errorf("%w: %s: set %q: %q is not an object", ErrInvalidSuite, where, path, walked));
    }
    cur = next;
  }
  return cur;
}

Result<json::Value*> scenarioContext(json::Value& scenario, std::string_view where) {
  json::Value* ctx = member(scenario, "context");
  if (!ctx || ctx->IsNull()) {
    setMember(scenario, "context", json::Value::Object());
    return member(scenario, "context");
  }
  if (!ctx->IsObject()) return Fail(Errorf("%w: %s: %s is not an object", ErrInvalidFixture, where, "context"));
  return ctx;
}

Result<std::string> observedTaintID(const json::Value& element) {
  if (!element.IsObject()) return Fail(errors::New("not an object"));
  const json::Value* entity = element.Find("__entity");
  if (!entity || !entity->IsObject()) return Fail(Errorf("no %s object", "__entity"));
  const json::Value* id = entity->Find("id");
  if (!id || !id->IsString() || id->text.empty()) return Fail(errors::New("no taint id"));
  return id->text;
}

Result<std::vector<std::string>> observedTaints(const json::Value& scenario, const json::Value& ctx,
                                                std::string_view where) {
  const json::Value* before = ctx.Find("taintsBeforeAction");
  if (!before || before->IsNull()) {
    const std::pair<const json::Value*, const char*> recorded[] = {
        {ctx.Find("taintsFromAction"), "context.taintsFromAction"},
        {ctx.Find("taintsAll"), "context.taintsAll"},
        {scenario.Find("startingTaints"), "startingTaints"},
    };
    for (const auto& [value, path] : recorded) {
      if (value) {
        return Fail(Errorf("%w: %s: %s is present but context.%s is not; declare `taints` to set the thread state "
                           "explicitly",
                           ErrInvalidFixture, where, path, "taintsBeforeAction"));
      }
    }
    return std::vector<std::string>();
  }
  if (!before->IsArray()) {
    return Fail(Errorf("%w: %s: context.%s is not an array; declare `taints` to set the state explicitly",
                       ErrInvalidFixture, where, "taintsBeforeAction"));
  }
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < before->items.size(); ++i) {
    auto id = observedTaintID(before->items[i]);
    if (!id) {
      return Fail(Errorf("%w: %s: context.%s[%d]: %w", ErrInvalidFixture, where, "taintsBeforeAction",
                         static_cast<long long>(i), id.error()));
    }
    ids.push_back(std::move(*id));
  }
  return ids;
}

bool covers(std::string_view setPath, std::string_view field) {
  return setPath == field ||
         (field.size() > setPath.size() && field.compare(0, setPath.size(), setPath) == 0 && field[setPath.size()] == '.');
}

}  // namespace

Result<json::Value> decodeScenario(std::string_view data, std::string_view where) {
  std::string_view s = text::TrimSpace(data);
  if (s.empty()) return Fail(Errorf("%w: %s: step fixture is empty", ErrInvalidFixture, where));
  if (s.front() == '[') {
    return Fail(Errorf("%w: %s: step fixture is an array; a fixture holds one step, so save each step in its own file",
                       ErrInvalidFixture, where));
  }
  if (s.front() != '{') return Fail(Errorf("%w: %s: step fixture must be a JSON object", ErrInvalidFixture, where));

  std::size_t end = objectEnd(s);
  auto v = json::Parse(s.substr(0, end == std::string_view::npos ? s.size() : end));
  if (!v) return Fail(Errorf("%w: %s: %w", ErrInvalidFixture, where, v.error()));
  if (end != std::string_view::npos && !text::TrimSpace(s.substr(end)).empty()) {
    return Fail(Errorf("%w: %s: %w", ErrInvalidFixture, where, errors::New("trailing JSON after the fixture")));
  }
  if (v->Find("scenarios")) {
    return Fail(Errorf("%w: %s: step fixture is a steps:export envelope; a fixture holds one step, so save each "
                       "entry of its `scenarios` list in its own file",
                       ErrInvalidFixture, where));
  }
  return v;
}

Result<std::vector<std::string>> applySet(json::Value& scenario, const std::map<std::string, json::Value>& set,
                                          std::string_view where) {
  std::vector<std::string> warnings;
  for (const auto& [path, value] : set) {
    auto parent = walkToParent(scenario, path, where);
    if (!parent) return Fail(parent.error());
    std::string leaf = path.substr(path.rfind('.') == std::string::npos ? 0 : path.rfind('.') + 1);
    if (!member(**parent, leaf)) {
      warnings.push_back(errors::Sprintf("%s: set %q adds a field the fixture does not have", where, path));
    }
    setMember(**parent, leaf, value);
  }
  return warnings;
}

Status applyTaints(json::Value& scenario, const std::optional<std::vector<std::string>>& declared,
                   std::string_view where) {
  auto ctx = scenarioContext(scenario, where);
  if (!ctx) return Fail(ctx.error());
  std::vector<std::string> starting;
  if (declared) {
    starting = *declared;
  } else {
    auto observed = observedTaints(scenario, **ctx, where);
    if (!observed) return Fail(observed.error());
    starting = std::move(*observed);
  }
  removeMember(**ctx, "taintsBeforeAction");
  removeMember(**ctx, "taintsFromAction");
  removeMember(**ctx, "taintsAll");
  removeMember(scenario, "startingTaints");
  if (starting.empty()) return {};
  std::set<std::string> seen;
  json::Value list = json::Value::Array();
  for (const auto& id : starting) {
    if (seen.insert(id).second) list.items.push_back(json::Value::String(id));
  }
  setMember(scenario, "startingTaints", std::move(list));
  return {};
}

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

Result<std::string> fixtures::resolve(const Suite& suite, const std::string& step, std::string_view where) const {
  if (!step.empty() && step.front() == '/') {
    return Fail(Errorf("%w: %s: step %q must be relative to the suite file", ErrUnsafePath, where, step));
  }
  auto abs = fs::Abs(fs::Join({suite.Dir, step}));
  if (!abs) return Fail(Errorf("%w: %s: resolve step %s: %w", ErrInvalidFixture, where, step, abs.error()));
  auto absRoot = fs::Abs(root_);
  if (!absRoot) return Fail(Errorf("%s: resolve root: %w", where, absRoot.error()));
  auto escapes = [&] {
    return Fail(Errorf("%w: %s: step %q escapes the working directory", ErrUnsafePath, where, step));
  };
  if (!within(*absRoot, *abs)) return escapes();
  auto type = fs::Lstat(*abs);
  if (type && *type == fs::Type::NotExist) type = Fail(fs::PathError("lstat", *abs, ENOENT));
  if (!type) return Fail(Errorf("%w: %s: stat step %s: %w", ErrInvalidFixture, where, step, type.error()));
  if (*type == fs::Type::Symlink) {
    return Fail(Errorf("%w: %s: step %q is a symlink", ErrUnsafePath, where, step));
  }
  auto real = realPath(*abs);
  if (!real) return Fail(Errorf("%w: %s: resolve step %s: %w", ErrInvalidFixture, where, step, real.error()));
  auto realRoot = realPath(*absRoot);
  if (!realRoot) return Fail(Errorf("%s: resolve root: %w", where, realRoot.error()));
  if (!within(*realRoot, *real)) return escapes();
  return real;
}

Result<std::string> fixtures::load(const Suite& suite, const std::string& step, std::string_view where) {
  auto path = resolve(suite, step, where);
  if (!path || cache_.count(*path)) return path;
  // The resolved path has no links left; one swapped in since is refused.
  auto data = fs::ReadFile(*path, fs::Follow::No, static_cast<std::size_t>(budget_));
  if (!data) {
    const auto* big = errors::As<fs::TooLargeInfo>(data.error());
    if (!big) return Fail(Errorf("%w: %s: read step %s: %w", ErrInvalidFixture, where, step, data.error()));
    cache_.emplace(*path, file{std::string(), static_cast<std::int64_t>(big->Size)});
    return path;
  }
  ++reads_;
  cache_.emplace(*path, file{std::move(*data), 0});
  return path;
}

Result<fixtures::built> fixtures::buildCase(const Suite& suite, const Case& c) {
  const std::string where = errors::Sprintf("%s: case %q", suite.Path, c.Name);
  auto path = load(suite, c.Step, where);
  if (!path) return Fail(path.error());
  const file& f = cache_.at(*path);
  built out;
  out.wire.Name = c.Name;
  // Too large to send whatever the patches: the packing refuses it.
  if (f.unreadBytes > 0) {
    out.unreadBytes = f.unreadBytes;
    return out;
  }
  if (decodedPath_ != *path) {
    auto decoded = decodeScenario(f.bytes, where);
    if (!decoded) return Fail(decoded.error());
    decoded_ = std::move(*decoded);
    decodedPath_ = *path;
    ++decodes_;
  }
  json::Value scenario = decoded_;  // this case's own copy
  if (c.Set) {
    auto warnings = applySet(scenario, *c.Set, where);
    if (!warnings) return Fail(warnings.error());
    out.warnings = std::move(*warnings);
  }
  if (auto st = applyTaints(scenario, c.Taints, where); !st) return Fail(st.error());
  if (c.Set) {
    for (auto& w : coupledWarnings(*c.Set, where)) out.warnings.push_back(std::move(w));
  }
  // Members sorted at every level, number literals as exported.
  out.wire.Scenario = json::Marshal(scenario, json::Indent::None, json::KeyOrder::Sorted);
  return out;
}

}  // namespace ostrel::tester
