// A pull's round trip: the export answer decoded by the client, saved by the
// store, loaded back; a pulled tree must read back as the set that was
// pulled. The input is the answer's body. When it has no "manifest" member
// the target writes one from the content it decodes, so that mutated
// resources reach the store instead of stopping at the content hashes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "entities/entities.h"
#include "fuzz/fake_service.h"
#include "fuzz/support.h"
#include "internal/domain/domain.h"
#include "internal/platform/context/context.h"
#include "internal/platform/json/json.h"
#include "internal/store/store.h"

namespace json = ostrel::platform::json;
namespace entities = ostrel::entities;
namespace fz = ostrel::fuzz;

namespace {

// The manifest entry of one resource as the service would state it; none
// when the resource does not decode.
template <class T>
void addEntry(std::string_view src, const json::Value& item, std::string_view category, json::Value& manifest) {
  T e;
  if (!entities::DecodeJSON(src, item, e, false)) return;
  auto hash = entities::Hash(e);
  if (!hash) return;
  std::string key;
  if constexpr (std::is_same_v<T, entities::Variable>) {
    key = e.Name;
  } else {
    key = e.ID;
  }
  manifest.items.push_back(json::Value::Object({{"category", json::Value::String(std::string(category))},
                                                {"key", json::Value::String(key)},
                                                {"hash", json::Value::String(*hash)}}));
}

// The body with a manifest that matches its content, or the body itself.
std::string withManifest(std::string_view body) {
  auto v = json::Parse(body);
  if (!v || !v->IsObject() || v->Find("manifest")) return std::string(body);
  json::Value manifest = json::Value::Array();
  auto each = [&](std::string_view category, auto kind) {
    const json::Value* list = v->Find(category);
    if (!list || !list->IsArray()) return;
    for (const auto& item : list->items) addEntry<decltype(kind)>(body, item, category, manifest);
  };
  each("boundaries", entities::Boundary{});
  each("taints", entities::Taint{});
  each("variables", entities::Variable{});
  v->members.push_back({"manifest", std::move(manifest)});
  return json::Marshal(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fz::ScratchDir tree;
  fz::Section answer{"200 Content-Type=application/json", {}};
  const std::string body = withManifest(fz::Bytes(data, size));
  answer.bytes = body;
  const auto client = fz::ScriptedClient({fz::ParseAnswer(answer)});
  ostrel::platform::context::FakeClock clock;
  const auto ctx = ostrel::platform::context::Context().WithClock(clock);

  auto pulled = client->BatchGet(ctx);
  if (!pulled) return 0;

  tree.Clear();
  const auto store = ostrel::store::New(tree.root());
  // A set that no resource file could hold is refused before anything is written.
  if (auto st = store.Save(ctx, *pulled); !st) return 0;
  auto back = store.Load(ctx);
  fz::Require(back.has_value(), "a pulled tree loads", back ? "" : back.error().Text());
  fz::Require(*back == *pulled, "a pulled tree reads back as the set that was pulled");
  auto pulledManifest = pulled->Manifest();
  auto backManifest = back->Manifest();
  fz::Require(pulledManifest && backManifest && *pulledManifest == *backManifest,
              "a pulled tree hashes as the set that was pulled");
  return 0;
}
