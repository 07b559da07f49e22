// Cuts the client secret and the bearer tokens out of what the services say,
// where it is shown: printed, logged or written into an error text. Answers
// are decoded and checked as they came; only the texts taken from them for
// showing are cut, so that a credential that happens to be a short word
// never changes what the tool checks. One instance serves a run: the token
// source adds the secret, the client each token it sends, so every path cuts
// every credential.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/platform/json/json.h"

namespace ostrel::bff {

inline constexpr std::string_view kRedacted = "[REDACTED]";

class Redactor {
 public:
  // A text to cut from now on, also without its surrounding white space (a
  // value pasted with a blank, or read from a file with CRLF line ends, is
  // given back trimmed); an empty one is ignored.
  void Add(std::string_view secret);
  // s with every occurrence of every secret replaced by kRedacted, also where
  // characters that the text renderers drop were planted inside one, and
  // overlapping occurrences cut as one.
  std::string Text(std::string s) const;
  // The same for every string and member name of a decoded tree that is
  // shown as it stands (never for one still to be read); whether anything
  // was cut. Decoded texts carry the secret however the sender escaped it
  // (\u0041, \/).
  bool Tree(platform::json::Value& v) const;
  // A raw JSON text to be shown, cut in its decoded texts and written back
  // compact; unchanged when nothing was cut or it is not JSON.
  std::string JSON(std::string raw) const;
  // An error whose own text was built from what a service said (a parser's
  // or a check's words about an answer), for wrapping into an error that is
  // shown: the same error when nothing needs cutting, else one with the cut
  // text that wraps what it wrapped.
  errors::Error Cause(const errors::Error& err) const;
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
