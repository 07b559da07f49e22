// The YAML readers and the writer: the fast reader of the tool's own layout
// gives libyaml's tree or hands the text over, never a different tree; every
// tree that is read can be written, and the writing reads back as the same tree.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "internal/platform/json/json.h"
#include "internal/platform/yaml/fast.h"
#include "internal/platform/yaml/yaml.h"

namespace json = ostrel::platform::json;
namespace yaml = ostrel::platform::yaml;
using ostrel::fuzz::Require;

namespace {

// The writer orders keys its own way; the value is what must survive.
std::string sorted(const json::Value& v) { return json::Marshal(v, json::Indent::None, json::KeyOrder::Sorted); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view src = ostrel::fuzz::Bytes(data, size);

  auto docs = yaml::ReadAll(src);
  auto first = yaml::ToJSON(src);
  Require(first.has_value() == docs.has_value(), "ToJSON accepts what ReadAll accepts");
  if (!docs) return 0;
  Require(*first == (docs->empty() ? "null" : json::Marshal(docs->front())), "ToJSON is the first document");

  if (auto fast = yaml::detail::ReadFast(src, {})) {
    auto slow = yaml::detail::ReadWithLibyaml(src, {});
    Require(slow.has_value(), "what the fast reader takes, libyaml takes");
    Require(fast->size() == slow->size(), "the fast reader finds libyaml's documents");
    for (std::size_t i = 0; i < fast->size(); ++i) {
      // Member order included: the readers must build the same tree.
      Require(json::Marshal((*fast)[i]) == json::Marshal((*slow)[i]), "the fast reader builds libyaml's tree",
              json::Marshal((*fast)[i]) + "\n---- libyaml\n" + json::Marshal((*slow)[i]));
    }
  }

  for (const json::Value& doc : *docs) {
    const std::string want = sorted(doc);
    Require(json::Parse(want).has_value(), "a read tree is valid JSON", want);
    auto written = yaml::FromJSON(doc);
    Require(written.has_value(), "every tree read can be written", want);
    auto back = yaml::ReadAll(*written);
    Require(back.has_value(), "the writer's YAML reads back", *written);
    Require(back->size() == 1, "the writer writes one document", *written);
    Require(sorted(back->front()) == want, "the writer's YAML reads back as the same tree",
            want + "\n---- written as\n" + *written);
  }
  return 0;
}
