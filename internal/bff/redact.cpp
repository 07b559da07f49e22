#include "internal/bff/redact.h"

#include <algorithm>

#include "internal/platform/text/text.h"

namespace ostrel::bff {

namespace json = platform::json;

void Redactor::Add(std::string_view secret) {
  if (secret.empty()) return;
  std::lock_guard l(mu_);
  auto learn = [this](std::string s) {
    if (std::find(secrets_.begin(), secrets_.end(), s) == secrets_.end()) secrets_.push_back(std::move(s));
  };
  for (std::string_view spelling : {secret, platform::text::TrimASCIISpace(secret), platform::text::TrimSpace(secret)}) {
    if (spelling.empty()) continue;
    learn(std::string(spelling));
    // As this program's own JSON writer spells it (<, > and & escaped): a
    // service that quotes a request body back shows it that way.
    std::string written = json::QuoteString(spelling);
    learn(written.substr(1, written.size() - 2));
  }
}

namespace {

// The length of the character at s[i] when the text renderers drop it (a
// control character other than tab, line feed and carriage return), else 0.
std::size_t droppedAt(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return 1;
  if (c == 0xc2 && i + 1 < s.size()) {
    const auto d = static_cast<unsigned char>(s[i + 1]);
    if (d >= 0x80 && d <= 0x9f) return 2;
  }
  return 0;
}

}  // namespace

bool Redactor::cut(std::string& s) const {
  if (secrets_.empty() || s.empty()) return false;
  // Most texts hold no control character at all: then the text is shown as
  // it stands, and one search per credential is all it takes.
  const bool plain = std::none_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f || c == 0xc2;
  });
  // The text as a renderer shows it (dropped characters gone, tab, line feed
  // and carriage return as blanks), with each shown byte's place in s: a
  // credential with a control character planted inside must not come back
  // whole once the renderer drops it.
  std::string shown;
  std::vector<std::size_t> place;
  if (!plain) {
    shown.reserve(s.size());
    place.reserve(s.size());
  }
  for (std::size_t i = 0; !plain && i < s.size();) {
    if (std::size_t n = droppedAt(s, i)) {
      i += n;
      continue;
    }
    const char c = s[i];
    shown.push_back(c == '\t' || c == '\n' || c == '\r' ? ' ' : c);
    place.push_back(i++);
  }
  // Every occurrence of every credential, in either view, as a span of s;
  // overlapping spans are cut as one, so no piece of either is left.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const std::string& secret : secrets_) {
    for (auto at = s.find(secret); at != std::string::npos; at = s.find(secret, at + 1)) {
      spans.emplace_back(at, at + secret.size());
    }
    for (auto at = shown.find(secret); at != std::string::npos; at = shown.find(secret, at + 1)) {
      spans.emplace_back(place[at], place[at + secret.size() - 1] + 1);
    }
  }
  if (spans.empty()) return false;
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(s.size());
  std::size_t done = 0;
  for (std::size_t k = 0; k < spans.size();) {
    auto [begin, end] = spans[k++];
    while (k < spans.size() && spans[k].first < end) end = std::max(end, spans[k++].second);
    out.append(s, done, begin - done);
    out.append(kRedacted);
    done = end;
  }
  out.append(s, done, std::string::npos);
  s = std::move(out);
  return true;
}

std::string Redactor::Text(std::string s) const {
  std::lock_guard l(mu_);
  cut(s);
  return s;
}

bool Redactor::Tree(json::Value& v) const {
  std::lock_guard l(mu_);
  if (secrets_.empty()) return false;
  auto walk = [this](auto& self, json::Value& node) -> bool {
    bool changed = node.kind == json::Value::Kind::String && cut(node.text);
    for (auto& item : node.items) changed = self(self, item) || changed;
    for (auto& m : node.members) {
      changed = cut(m.key) || changed;
      changed = self(self, m.value) || changed;
    }
    return changed;
  };
  return walk(walk, v);
}

std::string Redactor::JSON(std::string raw) const {
  auto v = json::Parse(raw);
  if (!v || !Tree(*v)) return raw;
  return json::Marshal(*v);
}

errors::Error Redactor::Cause(const errors::Error& err) const {
  if (!err) return err;
  std::string text = Text(err.Text());
  if (text == err.Text()) return err;
  return errors::Wrap(std::move(text), err.Wrapped());
}

std::string Redactor::Body(std::string_view body) const {
  auto v = json::Parse(body);
  if (!v) return Text(std::string(body));
  if (!Tree(*v)) return std::string(body);
  return json::Marshal(*v);
}

}  // namespace ostrel::bff
