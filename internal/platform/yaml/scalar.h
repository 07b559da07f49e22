// The YAML 1.1 reading of a plain scalar, shared by both readers so that the
// fast reader and the libyaml reader can never resolve a scalar differently.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/json/json.h"

namespace ostrel::platform::yaml::detail {

enum class Resolved { Null, Bool, Number, String, Merge, NotJSON };

struct Resolution {
  Resolved kind = Resolved::String;
  bool boolean = false;
  std::string literal;  // Number: the JSON literal
};

// What a plain scalar with this text resolves to: null, a boolean, a number
// (its JSON literal), text, the merge key "<<", or a number JSON cannot hold
// (.inf, .nan).
Resolution ResolvePlain(std::string_view s);

enum class PlainRead { Value, MergeKey, NotJSON };

// The value of an untagged plain scalar in a document into out: the merge key
// reads as its text "<<" (and is reported, for a reader that applies it);
// out is untouched for a number JSON cannot hold.
PlainRead PlainValue(std::string_view s, json::Value& out);

}  // namespace ostrel::platform::yaml::detail
