#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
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
    OSTREL_TRY_ASSIGN(const bool exists, managedDirState(*fs_, dir(category)));
    if (exists) continue;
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
// the YAML conversions, the required members, an identity.
template <class K>
Status readResourceFile(std::string_view bytes, typename K::Entity& e) {
  // The cap a read puts on a file's size, so that a pull writes no file that
  // a later read refuses unread.
  if (bytes.size() > yaml::ReadOptions{}.maxTextBytes) return errors::Fail(yaml::TooLarge());
  OSTREL_TRY_ASSIGN(auto docs, yaml::ReadAll(bytes));
  int nonNull = 0;
  for (const json::Value& d : docs) nonNull += d.IsNull() ? 0 : 1;
  if (nonNull > 1) return errors::Fail(errors::New(kMultipleDocuments));
  json::Value doc = docs.empty() ? json::Value() : std::move(docs.front());
  coerce(doc, K::shapes());
  OSTREL_TRY(entities::DecodeJSON("", doc, e, /*strict=*/true));
  OSTREL_TRY(K::requireFields(doc));
  if (K::key(e).empty()) return errors::Fail(errors::New(std::string(entities::kNoIdentity)));
  return {};
}

// One resource file of a load: what reading it gave, kept until the results
// are taken in file order.
template <class K>
struct Slot {
  const std::string* name = nullptr;  // the file's, in its directory
  typename K::Entity entity;
  std::string hash;                // empty when not taken (or hashing failed)
  std::optional<errors::Error> err;  // the file's failure, in its final text
  bool done = false;               // false: never read (the load stopped first)
  const std::string* key = nullptr;  // the set's key, once taken
};

// The files of one category and what reading them gave.
template <class K>
struct CategoryLoad {
  std::string dir;
  std::unique_ptr<fs::FileReader> reader;
  std::vector<std::string> files;  // names, in name order
  std::vector<Slot<K>> slots;

  void prepare(fs::FileSystem& fsys) {
    reader = fsys.OpenReader(dir);
    slots.resize(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) slots[i].name = &files[i];
  }

  // Reads, checks and (when asked) hashes one file; buf is the reading
  // thread's own buffer. False when the file failed.
  bool read(std::size_t i, std::string& buf, bool hash) {
    Slot<K>& s = slots[i];
    s.done = true;
    auto fail = [&](errors::Error err) {
      s.err = std::move(err);
      return false;
    };
    auto invalid = [&](const errors::Error& cause) {
      return fail(errors::Errorf("%w: %s: %w", ErrInvalidContent, displayPath(dir, *s.name), cause));
    };
    // Not through a link: one planted after the listing is refused here. A
    // file with more text than the reader accepts is refused unread.
    auto st = reader->ReadInto(*s.name, fs::Follow::No, yaml::ReadOptions{}.maxTextBytes, buf);
    if (!st && errors::Is(st.error(), fs::ErrTooLarge)) return invalid(yaml::TooLarge());
    if (!st) return fail(errors::Errorf("read %s: %w", displayPath(dir, *s.name), st.error()));
    if (auto rt = readResourceFile<K>(buf, s.entity); !rt) return invalid(rt.error());
    if (hash) {
      // A failure is left to the manifest, which hashes again and reports it.
      if (auto h = entities::Hash(s.entity)) s.hash = std::move(*h);
    }
    return true;
  }

  // Takes the results in file order into dest: the first failure, a
  // duplicate identity, or a file never read (the load was cancelled) ends it.
  Status take(std::map<std::string, typename K::Entity>& dest, const errors::Error& cancelled) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      Slot<K>& s = slots[i];
      if (!s.done) return errors::Fail(cancelled);
      if (s.err) return errors::Fail(*s.err);
      const std::string& key = K::key(s.entity);
      auto [it, fresh] = dest.try_emplace(key);
      if (!fresh) {
        return errors::Fail(errors::Errorf("%w: %s: duplicate %q, already defined in %s", ErrInvalidContent,
                                           displayPath(dir, *s.name), key, displayPath(dir, *fileOf(it->first))));
      }
      it->second = std::move(s.entity);
      s.key = &it->first;
    }
    return {};
  }

  // The file a taken key came from.
  const std::string* fileOf(const std::string& key) const {
    for (const Slot<K>& s : slots)
      if (s.key && *s.key == key) return s.name;
    return nullptr;
  }

  // The hashes taken, by the set's keys.
  void hashes(std::unordered_map<std::string_view, const std::string*>& out) const {
    out.reserve(slots.size());
    for (const Slot<K>& s : slots)
      if (s.key && !s.hash.empty()) out.emplace(*s.key, &s.hash);
  }
};

// The threads a load reads with: one for a small tree, else as many as the
// process may run on, at most 4 (beyond that the directory reads and the
// allocator stop scaling).
std::size_t autoWorkers(std::size_t files) {
  if (files < 64) return 1;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int n = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return static_cast<std::size_t>(std::clamp(n, 1, 4));
}

// The three categories of a load. Their files are numbered in one sequence:
// the boundaries', then the taints', then the variables'.
struct TreeLoad {
  CategoryLoad<BoundaryKind> boundaries;
  CategoryLoad<TaintKind> taints;
  CategoryLoad<VariableKind> variables;
  std::optional<errors::Error> listing;  // the first listing that failed

  std::size_t files() const { return boundaries.slots.size() + taints.slots.size() + variables.slots.size(); }

  // Reads file i of the sequence; false when it failed.
  bool read(std::size_t i, std::string& buf, bool hash) {
    const std::size_t nb = boundaries.slots.size(), nt = taints.slots.size();
    return i < nb        ? boundaries.read(i, buf, hash)
           : i < nb + nt ? taints.read(i - nb, buf, hash)
                         : variables.read(i - nb - nt, buf, hash);
  }
};

// Every category is listed before any file is read; a listing's failure is
// reported only once every file of the categories before it was found valid,
// so the categories after it are not listed.
void listAll(fs::FileSystem& fsys, TreeLoad& t) {
  auto list = [&](auto& c) {
    if (t.listing) return;
    auto files = yamlFiles(fsys, c.dir);
    if (!files) {
      t.listing = files.error();
      return;
    }
    c.files = std::move(*files);
    c.prepare(fsys);
  };
  list(t.boundaries);
  list(t.taints);
  list(t.variables);
}

// Reads every file with the given number of threads. Files are handed out in
// order; a thread that finds a failure stops everyone at files after it,
// which the result never reaches. True when the context ended the reading.
bool readAll(const platform::context::Context& ctx, TreeLoad& t, std::size_t workers, bool hash) {
  const std::size_t total = t.files();
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> firstFailure{SIZE_MAX};
  std::atomic<bool> cancelled{false};
  auto work = [&] {
    std::string buf;
    for (;;) {
      if (ctx.Done()) cancelled = true;
      if (cancelled) return;
      const std::size_t i = next.fetch_add(1);
      if (i >= total || i > firstFailure.load()) return;
      const bool failed = !t.read(i, buf, hash);
      for (std::size_t f = firstFailure.load(); failed && i < f && !firstFailure.compare_exchange_weak(f, i);) {
      }
    }
  };
  if (workers > 1) {
    // Loaded here, where a failure to load it can be reported, not in a worker.
    entities::HashBytes({});
    // Joins every worker however this scope ends (libc++ 16 has no std::jthread).
    struct joinAll {
      std::vector<std::thread> threads;
      ~joinAll() {
        for (auto& th : threads) {
          if (th.joinable()) th.join();
        }
      }
    } pool;
    pool.threads.reserve(workers - 1);
    for (std::size_t w = 1; w < workers; ++w) pool.threads.emplace_back(work);
    work();
  } else {
    work();
  }
  return cancelled;
}

// Taints are keyed in byte order, so the first reserved one is the one reported.
Status refuseReservedTaint(const std::map<std::string, entities::Taint>& taints, const CategoryLoad<TaintKind>& files) {
  for (const auto& [id, taint] : taints) {
    if (!domain::IsReservedTaintID(id)) continue;
    return errors::Fail(errors::Errorf(
        "%w: %s: taint %q is in the reserved %s namespace (server-managed and read-only); remove this file",
        ErrInvalidContent, displayPath(files.dir, *files.fileOf(id)), id, "SYSTEM."));
  }
  return {};
}

// The manifest of the set, with the hashes the reading took.
Result<domain::Manifest> manifest(const TreeLoad& t, const domain::ResourceSet& set) {
  std::unordered_map<std::string_view, const std::string*> known[3];
  t.boundaries.hashes(known[0]);
  t.taints.hashes(known[1]);
  t.variables.hashes(known[2]);
  return domain::BuildManifest(set, [&](std::string_view category, const std::string& key) {
    const auto& m = known[category == entities::kBoundaries ? 0 : category == entities::kTaints ? 1 : 2];
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second;
  });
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
  OSTREL_TRY_ASSIGN(auto h, load(ctx, Hashing::No));
  return std::move(h.Set);
}

Result<domain::HashedSet> FileStore::LoadHashed(const platform::context::Context& ctx) const {
  return load(ctx, Hashing::Yes);
}

Result<domain::HashedSet> FileStore::load(const platform::context::Context& ctx, Hashing hashing) const {
  if (ctx.Done()) return errors::Fail(errors::Errorf("read %s: %w", root_, ctx.Err()));
  OSTREL_TRY(checkPullComplete());
  OSTREL_TRY(requireInitialized());

  TreeLoad t{{dir(entities::kBoundaries)}, {dir(entities::kTaints)}, {dir(entities::kVariables)}, {}};
  listAll(*fs_, t);
  const bool hash = hashing == Hashing::Yes;
  const std::size_t total = t.files();
  const std::size_t workers = std::min(workers_ > 0 ? workers_ : autoWorkers(total), std::max<std::size_t>(total, 1));
  const bool cancelled = readAll(ctx, t, workers, hash);

  const errors::Error stopped = cancelled ? errors::Errorf("read %s: %w", root_, ctx.Err()) : errors::Error();
  domain::HashedSet out;
  OSTREL_TRY(t.boundaries.take(out.Set.Boundaries, stopped));
  OSTREL_TRY(t.taints.take(out.Set.Taints, stopped));
  OSTREL_TRY(t.variables.take(out.Set.Variables, stopped));
  if (t.listing) return errors::Fail(*t.listing);
  OSTREL_TRY(refuseReservedTaint(out.Set.Taints, t.taints));
  if (hash) out.Hashes = manifest(t, out.Set);
  return out;
}

}  // namespace ostrel::store
