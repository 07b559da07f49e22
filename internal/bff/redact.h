// Cuts the client secret and the bearer tokens out of what the services say,
// before any of it can be printed, logged or written into an error text. One
// instance serves a run: the token source adds the secret, the client each
// token it sends, so every path cuts every credential.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json/json.h"

namespace ostrel::bff {

inline constexpr std::string_view kRedacted = "[REDACTED]";

class Redactor {
 public:
  // A text to cut from now on; an empty one is ignored.
  void Add(std::string_view secret);
  // s with every occurrence of every secret replaced by kRedacted, also where
  // characters that the text renderers drop were planted inside one, and
  // overlapping occurrences cut as one.
  std::string Text(std::string s) const;
  // The same for every string and member name of a decoded tree; whether
  // anything was cut. Decoded texts carry the secret however the sender
  // escaped it (\u0041, \/).
  bool Tree(platform::json::Value& v) const;
  // An answer body as text: a JSON body is cut in its decoded texts and
  // written back compact (unchanged when nothing was cut); any other body is
  // cut as it stands.
  std::string Body(std::string_view body) const;

 private:
  bool cut(std::string& s) const;
  mutable std::mutex mu_;
  std::vector<std::string> secrets_;
};

}  // namespace ostrel::bff
