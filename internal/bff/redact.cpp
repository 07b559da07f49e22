#include "internal/bff/redact.h"

#include <algorithm>

namespace ostrel::bff {

namespace json = platform::json;

void Redactor::Add(std::string_view secret) {
  if (secret.empty()) return;
  std::lock_guard l(mu_);
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.emplace_back(secret);
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

bool Redactor::cut(std::string& s) const {
  bool changed = false;
  for (const std::string& secret : secrets_) {
    for (auto at = s.find(secret); at != std::string::npos; at = s.find(secret, at + kRedacted.size())) {
      s.replace(at, secret.size(), kRedacted);
      changed = true;
    }
  }
  return changed;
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

std::string Redactor::Body(std::string_view body) const {
  auto v = json::Parse(body);
  if (!v) return Text(std::string(body));
  if (!Tree(*v)) return std::string(body);
  return json::Marshal(*v);
}

}  // namespace ostrel::bff
