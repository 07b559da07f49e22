#include <optional>
#include <span>
#include <unordered_map>

#include "internal/platform/text/text.h"
#include "entities/entities.h"
#include "internal/platform/yaml/yaml.h"
#include "internal/store/layout.h"
#include "internal/store/store.h"

namespace ostrel::store {

namespace fs = platform::fs;
namespace json = platform::json;
namespace yaml = platform::yaml;

FileStore::FileStore(std::string root, fs::FileSystem& fsys) : root_(std::move(root)), fs_(&fsys) {}

FileStore New(std::string root) { return FileStore(std::move(root)); }
FileStore New(std::string root, fs::FileSystem& fsys) { return FileStore(std::move(root), fsys); }

std::string FileStore::dir(std::string_view category) const { return fs::Join({root_, category}); }
std::string FileStore::markerDir() const { return fs::Join({root_, kMarkerDirName}); }
std::string FileStore::markerPath(std::string_view name) const { return fs::Join({root_, kMarkerDirName, name}); }

Status FileStore::checkPullComplete() const {
  auto t = fs_->Lstat(markerPath(kPullMarker));
  if (!t) return errors::Fail(errors::Errorf("stat pull marker: %w", t.error()));
  if (*t != fs::Type::NotExist) {
    return errors::Fail(errors::Errorf("%w: re-run 'pull' before diff/push (dir %s)", ErrPullInterrupted, root_));
  }
  return {};
}

Status FileStore::requireInitialized() const {
  std::string missing;
  for (std::string_view category : {entities::kBoundaries, entities::kTaints, entities::kVariables}) {
    auto exists = managedDirState(*fs_, dir(category));
    if (!exists) return errors::Fail(exists.error());
    if (*exists) continue;
    if (!missing.empty()) missing.append(", ");
    missing.append(category).push_back('/');
  }
  if (missing.empty()) return {};
  return errors::Fail(errors::Errorf("%w: %s missing under %s (run 'pull' first, or check --dir)",
                                     ErrStoreNotInitialized, missing, root_));
}

namespace {

// How the YAML-to-JSON conversion treats a member: a number or boolean
// written where the entity expects text becomes its text.
enum class Shape { Text, TextList, Rules, Data };

struct FieldShape {
  std::string_view key;
  Shape shape;
};

constexpr FieldShape kBoundaryShapes[] = {
    {"id", Shape::Text},       {"name", Shape::Text},        {"description", Shape::Text},
    {"severity", Shape::Text}, {"enforcement", Shape::Text}, {"author", Shape::Text},
    {"tags", Shape::TextList}, {"vorlinRules", Shape::Rules},
};
constexpr FieldShape kTaintShapes[] = {
    {"id", Shape::Text},       {"name", Shape::Text},     {"description", Shape::Text}, {"definition", Shape::Text},
    {"source", Shape::Text},   {"severity", Shape::Text}, {"enforcement", Shape::Text}, {"author", Shape::Text},
    {"tags", Shape::TextList},
};
constexpr FieldShape kVariableShapes[] = {
    {"name", Shape::Text},
    {"kind", Shape::Text},
    {"description", Shape::Text},
    {"data", Shape::Data},
};
constexpr FieldShape kRuleShapes[] = {{"code", Shape::Text}};
constexpr FieldShape kDataShapes[] = {{"elementType", Shape::Text}, {"type", Shape::Text}};

// The member's field as the JSON reader matches it: exactly, else ignoring letter case.
const FieldShape* shapeOf(std::string_view key, std::span<const FieldShape> shapes) {
  for (const FieldShape& f : shapes)
    if (f.key == key) return &f;
  for (const FieldShape& f : shapes)
    if (platform::text::EqualFoldASCII(f.key, key)) return &f;
  return nullptr;
}

void toText(json::Value& v) {
  if (v.kind == json::Value::Kind::Number) {
    v.kind = json::Value::Kind::String;  // the literal is already the text
  } else if (v.kind == json::Value::Kind::Bool) {
    v.kind = json::Value::Kind::String;
    v.text = v.boolean ? "true" : "false";
  }
}

void coerce(json::Value& obj, std::span<const FieldShape> shapes) {
  if (!obj.IsObject()) return;
  for (json::Member& m : obj.members) {
    const FieldShape* f = shapeOf(m.key, shapes);
    if (!f) continue;
    switch (f->shape) {
      case Shape::Text:
        toText(m.value);
        break;
      case Shape::TextList:
        if (m.value.IsArray())
          for (json::Value& item : m.value.items) toText(item);
        break;
      case Shape::Rules:
        if (m.value.IsArray())
          for (json::Value& item : m.value.items) coerce(item, kRuleShapes);
        break;
      case Shape::Data:
        coerce(m.value, kDataShapes);
        break;
    }
  }
}

struct BoundaryKind {
  using Entity = entities::Boundary;
  static std::span<const FieldShape> shapes() { return kBoundaryShapes; }
  static const std::string& key(const Entity& e) { return e.ID; }
  static Status requireFields(const json::Value& doc) { return entities::RequireBoundaryFields(doc); }
};

struct TaintKind {
  using Entity = entities::Taint;
  static std::span<const FieldShape> shapes() { return kTaintShapes; }
  static const std::string& key(const Entity& e) { return e.ID; }
  static Status requireFields(const json::Value& doc) { return entities::RequireTaintFields(doc); }
};

struct VariableKind {
  using Entity = entities::Variable;
  static std::span<const FieldShape> shapes() { return kVariableShapes; }
  static const std::string& key(const Entity& e) { return e.Name; }
  static Status requireFields(const json::Value& doc) { return entities::RequireVariableFields(doc); }
};

const char* const kMultipleDocuments =
    "multiple YAML documents in one file — only the first would be applied; split them into one file per resource";

// The content rules of one file: a single document, a strict decode through
// the YAML conversions, the required members. The identity is the caller's.
template <class K>
Status readResourceFile(std::string_view bytes, typename K::Entity& e) {
  // The cap a read puts on a file's size, so that a pull writes no file that
  // a later read refuses unread.
  if (bytes.size() > yaml::ReadOptions{}.maxTextBytes) return errors::Fail(yaml::TooLarge());
  auto docs = yaml::ReadAll(bytes);
  if (!docs) return errors::Fail(docs.error());
  int nonNull = 0;
  for (const json::Value& d : *docs) nonNull += d.IsNull() ? 0 : 1;
  if (nonNull > 1) return errors::Fail(errors::New(kMultipleDocuments));
  json::Value doc = docs->empty() ? json::Value() : std::move(docs->front());
  coerce(doc, K::shapes());
  if (auto st = entities::DecodeJSON("", doc, e, /*strict=*/true); !st) return st;
  return K::requireFields(doc);
}

// Reads every resource file of one category into dest; paths receives each
// key's display path.
template <class K>
Status loadCategory(fs::FileSystem& fsys, const std::string& dir, std::map<std::string, typename K::Entity>& dest,
                    std::unordered_map<std::string, std::string>& paths) {
  auto files = yamlFiles(fsys, dir);
  if (!files) return errors::Fail(files.error());
  paths.reserve(paths.size() + files->size());
  for (const std::string& path : *files) {
    std::string display = displayPath(dir, path);
    auto invalid = [&](const errors::Error& cause) {
      return errors::Fail(errors::Errorf("%w: %s: %w", ErrInvalidContent, display, cause));
    };
    // Not through a link: one planted after the listing is refused here. A
    // file with more text than the reader accepts is refused unread.
    auto bytes = fsys.ReadFile(path, fs::Follow::No, yaml::ReadOptions{}.maxTextBytes);
    if (!bytes && errors::Is(bytes.error(), fs::ErrTooLarge)) return invalid(yaml::TooLarge());
    if (!bytes) return errors::Fail(errors::Errorf("read %s: %w", display, bytes.error()));

    typename K::Entity e;
    if (auto st = readResourceFile<K>(*bytes, e); !st) return invalid(st.error());
    const std::string& key = K::key(e);
    if (key.empty()) {
      return invalid(errors::New(std::string(entities::kNoIdentity)));
    }
    auto [it, fresh] = paths.try_emplace(key, display);
    if (!fresh) {
      return errors::Fail(errors::Errorf("%w: %s: duplicate %q, already defined in %s", ErrInvalidContent, display,
                                         key, it->second));
    }
    dest.emplace(key, std::move(e));
  }
  return {};
}

}  // namespace

Status ReadResourceFile(std::string_view bytes, entities::Boundary& out) {
  return readResourceFile<BoundaryKind>(bytes, out);
}
Status ReadResourceFile(std::string_view bytes, entities::Taint& out) { return readResourceFile<TaintKind>(bytes, out); }
Status ReadResourceFile(std::string_view bytes, entities::Variable& out) {
  return readResourceFile<VariableKind>(bytes, out);
}

Result<domain::ResourceSet> FileStore::Load(const platform::context::Context& ctx) const {
  if (ctx.Done()) return errors::Fail(errors::Errorf("read %s: %w", root_, ctx.Err()));
  if (auto st = checkPullComplete(); !st) return errors::Fail(st.error());
  if (auto st = requireInitialized(); !st) return errors::Fail(st.error());

  domain::ResourceSet set;
  std::unordered_map<std::string, std::string> boundaryPaths, taintPaths, variablePaths;
  if (auto st = loadCategory<BoundaryKind>(*fs_, dir(entities::kBoundaries), set.Boundaries, boundaryPaths); !st) {
    return errors::Fail(st.error());
  }
  if (auto st = loadCategory<TaintKind>(*fs_, dir(entities::kTaints), set.Taints, taintPaths); !st) {
    return errors::Fail(st.error());
  }
  if (auto st = loadCategory<VariableKind>(*fs_, dir(entities::kVariables), set.Variables, variablePaths); !st) {
    return errors::Fail(st.error());
  }
  // Taints are keyed in byte order, so the first reserved one is the one reported.
  for (const auto& [id, taint] : set.Taints) {
    if (!domain::IsReservedTaintID(id)) continue;
    return errors::Fail(errors::Errorf(
        "%w: %s: taint %q is in the reserved %s namespace (server-managed and read-only); remove this file",
        ErrInvalidContent, taintPaths[id], id, "SYSTEM."));
  }
  return set;
}

}  // namespace ostrel::store
