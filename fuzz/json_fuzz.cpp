// The JSON reader and the texts built from it: Parse, Compact, Canonical and
// Reindent accept exactly the same inputs, Canonical is idempotent, and what
// the writer writes parses back to the same canonical form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "internal/platform/json/json.h"

namespace json = ostrel::platform::json;
using ostrel::fuzz::Require;

namespace {

// The canonical form of a text that must be valid JSON.
std::string canonicalOf(const std::string& text, std::string_view what) {
  auto c = json::Canonical(text);
  Require(c.has_value(), what, text);
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view src = ostrel::fuzz::Bytes(data, size);

  auto parsed = json::Parse(src);
  auto compact = json::Compact(src);
  auto canonical = json::Canonical(src);
  auto reindented = json::Reindent(src);
  const bool ok = parsed.has_value();
  Require(compact.has_value() == ok, "Compact accepts what Parse accepts");
  Require(canonical.has_value() == ok, "Canonical accepts what Parse accepts");
  Require(reindented.has_value() == ok, "Reindent accepts what Parse accepts");

  json::Writer raw;
  raw.RawValue(src);
  auto embedded = raw.Finish();
  Require(embedded.has_value() == ok, "a raw value embeds exactly when it parses");
  if (!ok) return 0;
  Require(*embedded == *compact, "an embedded raw value is its compact text", *embedded);

  const std::string& canon = *canonical;
  Require(canonicalOf(canon, "Canonical output parses") == canon, "Canonical is idempotent", canon);
  Require(json::Marshal(*parsed, json::Indent::None, json::KeyOrder::Sorted) == canon,
          "Canonical is the sorted compact writing of the tree", canon);
  Require(canonicalOf(*compact, "Compact output parses") == canon, "Compact keeps the value", *compact);
  Require(canonicalOf(*reindented, "Reindent output parses") == canon, "Reindent keeps the value", *reindented);

  // The writer, in each of its shapes, writes what parses back to the same value.
  for (auto indent : {json::Indent::None, json::Indent::TwoBlanks}) {
    for (auto order : {json::KeyOrder::AsIs, json::KeyOrder::Sorted}) {
      const std::string written = json::Marshal(*parsed, indent, order);
      Require(canonicalOf(written, "Marshal output parses") == canon, "Marshal keeps the value", written);
      json::Writer w(indent);
      w.Tree(*parsed, order);
      auto doc = w.Finish();
      Require(doc.has_value(), "Writer::Tree writes a parsed tree");
      Require(canonicalOf(*doc, "Writer output parses") == canon, "Writer::Tree keeps the value", *doc);
    }
  }

  // Source offsets of every value stay inside the source.
  std::vector<const json::Value*> stack{&*parsed};
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    Require(v->begin <= v->end && v->end <= src.size(), "a value's offsets lie in its source");
    for (const auto& item : v->items) stack.push_back(&item);
    for (const auto& m : v->members) stack.push_back(&m.value);
  }
  return 0;
}
