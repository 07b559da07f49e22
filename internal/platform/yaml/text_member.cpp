/*
 * Registers a handler on the ObjectReader for key. A string or number the handler receives gives
 * its text, a boolean gives "true" or "false", and any other kind fails with a mismatch error.
 */
#include "internal/platform/yaml/yaml.h"

#include <string>
#include <string_view>

namespace ostrel::platform::yaml {

void TextMember(json::ObjectReader& r, std::string_view key, std::string& out) {
  r.Custom(key, [key, &out](const json::Value& v) -> errors::Status {
    switch (v.kind) {
      case json::Value::Kind::String:
      case json::Value::Kind::Number:
        out = v.text;
        return {};
      case json::Value::Kind::Bool:
        out = v.boolean ? "true" : "false";
        return {};
      default:
        return errors::Fail(json::MismatchError(v, key, "string"));
    }
  });
}

}  // namespace ostrel::platform::yaml
