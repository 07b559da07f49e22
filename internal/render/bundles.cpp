/*
 * Writes the results of the schema and skill-install commands to a Stream, either as text or as
 * one JSON document built through writeJSON. Text is assembled from fields sanitised with Plain or
 * PlainBlock and sent through an errWriter, which keeps the first write failure as the returned
 * status. Schema and SkillInstalled pick the form from OutputMode. SchemaNote writes a fixed line,
 * and SkillIgnoreWarning writes two warning lines while discarding write results.
 */
#include "internal/render/bundles.h"

#include "internal/platform/json/json.h"
#include "internal/render/plan.h"

namespace ostrel::render {

namespace json = platform::json;

namespace {

// Writes every string as an array element, in order; an empty vector still yields [], so the list
// keys are never omitted.
void list(json::Writer& j, const std::vector<std::string>& items) {
  j.BeginArray();
  for (const auto& s : items) j.String(s);
  j.EndArray();
}

// Sanitises every name before it is joined into a text line, so file names cannot carry control
// bytes to the terminal; order and count are kept.
std::vector<std::string> plainAll(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& s : items) out.push_back(Plain(s));
  return out;
}

// Only "format" is always present; each schema form is written only when non-empty. The JSON
// schema goes in as a raw value, so it appears as a nested object rather than a quoted string, and
// raw bytes that are not valid JSON make the whole write fail with nothing written.
errors::Status schemaJSON(Stream& w, const domain::Schema& s) {
  return writeJSON(w, [&](json::Writer& j) {
    j.BeginObject();
    if (!s.Cedar.empty()) j.Key("cedarSchema").String(s.Cedar);
    j.Key("format").String(s.Format);
    if (!s.JSON.empty()) j.Key("jsonSchema").RawValue(std::string_view(s.JSON));
    j.EndObject();
  });
}

errors::Status writeSchemaText(Stream& w, const domain::Schema& s) {
  // Only the exact format "json" selects the reindented JSON schema; any other format prints the
  // Cedar text. Trailing line feeds are then trimmed and exactly one is added, so "entity
  // A;\n\n\n" becomes "entity A;\n" and an empty schema becomes "\n".
  std::string text = PlainBlock(s.Format == "json" ? indentJSON(s.JSON) : s.Cedar);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text += '\n';
  errWriter ew(w);
  ew.Write(text);
  return ew.status();
}

errors::Status skillText(Stream& w, const skill::InstallResult& r) {
  errWriter ew(w);
  // Origin is printed without Plain, unlike version and path, so a tab in it reaches the output as
  // is.
  ew.Write(errors::Sprintf("Installed %s %s (%s) to %s\n", skill::kSkillName, Plain(r.Version), r.Origin,
                           Plain(r.Path)));
  ew.Write(errors::Sprintf("%d files written\n", static_cast<long long>(r.Written.size())));
  if (!r.Overwritten.empty()) {
    ew.Write(errors::Sprintf("%d locally edited file(s) overwritten: %s\n", static_cast<long long>(r.Overwritten.size()),
                             joinAnd(plainAll(r.Overwritten))));
  }
  if (!r.Removed.empty()) {
    ew.Write(errors::Sprintf("%d file(s) no longer in the skill removed: %s\n",
                             static_cast<long long>(r.Removed.size()), joinAnd(plainAll(r.Removed))));
  }
  // The ignore line depends on IgnoreFile alone; an IgnoreEntry with no file prints nothing.
  if (!r.IgnoreFile.empty()) {
    ew.Write(errors::Sprintf("Added %s to %s\n", Plain(r.IgnoreEntry), Plain(r.IgnoreFile)));
  }
  return ew.status();
}

}  // namespace

std::string indentJSON(std::string_view raw) {
  auto out = json::Reindent(raw);
  // When reindenting fails, the raw bytes are returned unchanged, so the text form still prints
  // them, sanitised by the caller.
  if (!out) return std::string(raw);
  return *out;
}

errors::Status Schema(Stream& w, OutputMode mode, const domain::Schema& s) {
  if (mode == OutputMode::JSON) return schemaJSON(w, s);
  return writeSchemaText(w, s);
}

errors::Status SchemaNote(Stream& w) {
  return w.Write(
      "Enum values — provider ids, origin, role — and the current system taints are in the Ostrel console; the "
      "schema carries field paths and types only.\n");
}

errors::Status SkillInstalled(Stream& w, OutputMode mode, const skill::InstallResult& r) {
  if (mode != OutputMode::JSON) return skillText(w, r);
  // Keys are written in alphabetical order, empty strings are still written, and all three lists
  // are always present.
  return writeJSON(w, [&](json::Writer& j) {
    j.BeginObject();
    j.Key("ignoreEntry").String(r.IgnoreEntry);
    j.Key("ignoreFile").String(r.IgnoreFile);
    j.Key("origin").String(r.Origin);
    j.Key("overwritten");
    list(j, r.Overwritten);
    j.Key("path").String(r.Path);
    j.Key("removed");
    list(j, r.Removed);
    j.Key("version").String(r.Version);
    j.Key("written");
    list(j, r.Written);
    j.EndObject();
  });
}

void SkillIgnoreWarning(Stream& w, const errors::Error& err) {
  std::string text = Plain(err ? err.Text() : std::string());
  // Removes only one leading "skill: ", so "skill: skill: twice" becomes "skill: twice"; an unset
  // err gives an empty reason.
  if (text.rfind("skill: ", 0) == 0) text.erase(0, 7);
  (void)w.Write("warning: could not add the skill to .gitignore: " + text + "\n");
  (void)w.Write("warning: the skill installed; add the directory yourself to keep it uncommitted\n");
}

}  // namespace ostrel::render
