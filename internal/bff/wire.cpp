/*
 * Builds the JSON body of a change set from a domain::BatchApply, and holds the helpers that write
 * and read its parts: manifest entries, the three entity lists, and findings. newApplyRequest
 * gathers pointers into the batch along with the sorted upserts. Marshal then writes hashVersion,
 * baseVersion, manifest, the entity lists and removed, in that fixed order. cutShown runs the
 * displayed text fields of decoded findings through a Redactor.
 */
#include "internal/bff/wire.h"

namespace ostrel::bff {

namespace json = platform::json;

// The result keeps pointers to batch's manifest entries and removed refs, so batch must stay alive
// until Marshal has run.
applyRequest newApplyRequest(const domain::BatchApply& batch, const std::string& baseVersion) {
  applyRequest r;
  r.baseVersion = baseVersion;
  r.manifest = &batch.Manifest.Entries;
  r.upserts = sortedEntities(batch.Upserts);
  for (const auto& ref : batch.Removes) {
    // Refs for which IsReservedTaint holds are dropped here, so they never appear in "removed".
    if (!ref.IsReservedTaint()) r.removed.push_back(&ref);
  }
  return r;
}

// The only failure comes from the entity lists; on that error it returns before Finish, and no
// text is produced.
Result<std::string> applyRequest::Marshal() const {
  json::Writer w;
  w.BeginObject();
  w.Key("hashVersion").Int(hashVersion);
  w.Key("baseVersion").String(baseVersion);
  w.Key("manifest");
  // A null manifest is written from an empty temporary vector, giving "manifest":[] rather than
  // leaving the member out.
  wire::writeManifestEntries(w, manifest ? *manifest : std::vector<domain::ManifestEntry>());
  // Writes its own "boundaries", "taints" and "variables" keys into the object that is still open.
  OSTREL_TRY(wire::writeEntityLists(w, upserts));
  w.Key("removed").BeginArray();
  for (const domain::Ref* ref : removed) {
    // Each ref becomes {"category":…,"key":…}, in the order of batch.Removes minus the skipped
    // refs.
    w.BeginObject().Key("category").String(ref->Category).Key("key").String(ref->Key).EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Finish();
}

namespace wire {

Status decodeManifestEntry(std::string_view src, const json::Value& v, domain::ManifestEntry& out) {
  json::ObjectReader r(src, v);
  r.String("category", out.Category).String("key", out.Key).String("hash", out.Hash);
  return r.Finish();
}

// Writes the lists in the order boundaries, taints, variables. The first WriteJSON failure returns
// at once, and the later lists are not written.
Status writeEntityLists(json::Writer& w, const SortedEntities& sorted) {
  auto list = [&](std::string_view key, const auto& items) -> Status {
    w.Key(key).BeginArray();
    for (const auto* e : items) {
      OSTREL_TRY(entities::WriteJSON(w, *e));
    }
    w.EndArray();
    return {};
  };
  OSTREL_TRY(list("boundaries", sorted.boundaries));
  OSTREL_TRY(list("taints", sorted.taints));
  return list("variables", sorted.variables);
}

// Writes a bare array with no key, so the caller must write the key first, as Marshal does just
// before.
void writeManifestEntries(json::Writer& w, const std::vector<domain::ManifestEntry>& entries) {
  w.BeginArray();
  for (const auto& e : entries) {
    w.BeginObject().Key("category").String(e.Category).Key("key").String(e.Key).Key("hash").String(e.Hash).EndObject();
  }
  w.EndArray();
}

Status decodeFindings(std::string_view src, const json::Value& list, std::optional<std::vector<domain::Finding>>& out) {
  // A JSON null succeeds without touching out, so an absent list stays unset instead of becoming
  // empty.
  if (list.IsNull()) return {};
  return json::DecodeList("findings", list, out,
                          [src](const json::Value& item, domain::Finding& f) { return domain::DecodeJSON(src, item, f); });
}

void cutShown(const Redactor& r, std::vector<domain::Finding>& findings) {
  // Passes the id, name and rule of one boundary reference through the redactor. It is used for
  // the finding itself and for each conflicting entry.
  auto label = [&r](std::string& id, std::string& name, std::string& rule) {
    id = r.Text(std::move(id));
    name = r.Text(std::move(name));
    rule = r.Text(std::move(rule));
  };
  for (auto& f : findings) {
    // The severity decides what blocks; it is one of three words by now.
    f.Category = r.Text(std::move(f.Category));
    f.Code = r.Text(std::move(f.Code));
    f.Message = r.Text(std::move(f.Message));
    f.Mode = r.Text(std::move(f.Mode));
    label(f.BoundaryID, f.BoundaryName, f.RuleID);
    // Each conflict gets the same three fields cut, so no redactable text survives in a nested
    // entry.
    for (auto& c : f.ConflictsWith) label(c.BoundaryID, c.BoundaryName, c.RuleID);
  }
}

}  // namespace wire

}  // namespace ostrel::bff
