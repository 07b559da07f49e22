// The account's policy schema and its authoring skill bundle: two read-only
// calls whose answers are checked before the schema printer or the skill
// installer sees them, so that neither prints an empty schema nor writes an
// unnamed, empty or oversized file.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/bff/client.h"
#include "internal/bff/wire.h"
#include "internal/platform/text/text.h"

namespace ostrel::bff {

namespace json = platform::json;
namespace http = platform::http;

namespace {

constexpr Duration kBundleDeadline = std::chrono::seconds(25);
// All file contents of one skill bundle together, duplicates included.
constexpr std::int64_t kMaxSkillBytes = 4194304;

struct schemaResponse {
  std::string cedarSchema;
  std::optional<json::Raw> jsonSchema;
};

struct skillFileWire {
  std::string path;
  std::string content;
};

struct skillResponse {
  std::string name;
  std::string version;
  std::optional<std::vector<skillFileWire>> files;
};

// A schema or file of only white space says nothing.
bool blank(std::string_view s) { return platform::text::TrimSpace(s).empty(); }

Status decodeSchema(std::string_view src, const json::Value& v, schemaResponse& out) {
  out = schemaResponse();
  json::ObjectReader r(src, v);
  r.String("cedarSchema", out.cedarSchema).Raw("jsonSchema", out.jsonSchema);
  return r.Finish();
}

Status decodeSkill(std::string_view src, const json::Value& v, skillResponse& out) {
  out = skillResponse();
  json::ObjectReader r(src, v);
  r.String("name", out.name).String("version", out.version);
  r.List("files", out.files, [src](const json::Value& item, skillFileWire& f) {
    return json::ObjectReader(src, item).String("path", f.path).String("content", f.content).Finish();
  });
  return r.Finish();
}

// The schema is only shown: it is cut once it has passed the checks.
Result<domain::Schema> checkSchema(schemaResponse resp, const std::string& format, const Redactor& r) {
  domain::Schema out;
  out.Format = format;
  if (format == "json") {
    bool ok = false;
    if (resp.jsonSchema) {
      auto v = json::Parse(*resp.jsonSchema);
      ok = v && v->IsObject() && !v->members.empty();
    }
    if (!ok) return errors::Fail(errors::Errorf("%w: schema response has no jsonSchema object", ErrMalformedResponse));
    out.JSON = r.JSON(std::move(*resp.jsonSchema));
    return out;
  }
  if (blank(resp.cedarSchema)) {
    return errors::Fail(errors::Errorf("%w: schema response has no cedarSchema", ErrMalformedResponse));
  }
  out.Cedar = r.Text(std::move(resp.cedarSchema));
  return out;
}

// The bundle is checked as served (its size included) and cut as it will be
// written and shown.
Result<domain::Skill> checkSkill(skillResponse resp, const Redactor& r) {
  if (resp.version.empty()) {
    return errors::Fail(errors::Errorf("%w: skill response has no version", ErrMalformedResponse));
  }
  if (!resp.files || resp.files->empty()) {
    return errors::Fail(errors::Errorf("%w: skill response has no files", ErrMalformedResponse));
  }
  domain::Skill out;
  // The spelling under which each file is kept, by the file's one name.
  std::map<std::string, std::string> spelled;
  std::int64_t total = 0;
  for (auto& f : *resp.files) {
    if (f.path.empty()) {
      return errors::Fail(errors::Errorf("%w: skill response has an unnamed file", ErrMalformedResponse));
    }
    if (blank(f.content)) {
      return errors::Fail(errors::Errorf("%w: skill file %q is empty", ErrMalformedResponse, r.Text(f.path)));
    }
    total += static_cast<std::int64_t>(f.content.size());
    if (total > kMaxSkillBytes) {
      return errors::Fail(errors::Errorf("%w: skill bundle exceeds %d bytes", ErrMalformedResponse,
                                         static_cast<long long>(kMaxSkillBytes)));
    }
    // A later entry for the same file wins, however either spells the path;
    // its bytes were counted all the same. The installer reads the one name
    // from the path and quotes the path as served.
    auto [it, fresh] = spelled.try_emplace(domain::SkillPathKey(f.path), f.path);
    if (!fresh && it->second != f.path) {
      out.Files.erase(it->second);
      it->second = f.path;
    }
    out.Files[f.path] = std::move(f.content);
  }
  domain::Skill shown;
  shown.Version = r.Text(std::move(resp.version));
  for (auto& [path, content] : out.Files) shown.Files[r.Text(path)] = r.Text(std::move(content));
  return shown;
}

}  // namespace

Result<domain::Schema> Client::Schema(const Context& ctx, const std::string& format) const {
  if (format != "json" && format != "cedar") {
    return errors::Fail(errors::Errorf("bff: unknown schema format %q", format));
  }
  Context c = ctx.WithTimeout(kBundleDeadline);
  schemaResponse resp;
  Decoder answer = [&](std::string_view src, const json::Value& v) { return decodeSchema(src, v, resp); };
  Call call{.method = "GET", .answer = &answer, .retry = true};
  std::string url = baseURL() + "/boundaries/schema?format=" + http::QueryEscape(format);
  OSTREL_TRY(doURL(c, url, call));
  return checkSchema(std::move(resp), format, redactor());
}

Result<domain::Skill> Client::Skill(const Context& ctx) const {
  Context c = ctx.WithTimeout(kBundleDeadline);
  skillResponse resp;
  Decoder answer = [&](std::string_view src, const json::Value& v) { return decodeSkill(src, v, resp); };
  Call call{.method = "GET", .answer = &answer, .retry = true};
  OSTREL_TRY(doPath(c, "/boundaryConfiguration/skill", call));
  return checkSkill(std::move(resp), redactor());
}

}  // namespace ostrel::bff
