// Wire records shared by the endpoint calls: the change-set body of apply,
// validate and the verification submission, and the decoding helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/bff/client.h"

namespace ostrel::bff {

// Body of apply, validate and the verification submission.
struct applyRequest {
  int hashVersion = entities::kHashVersion;
  std::string baseVersion;
  const std::vector<domain::ManifestEntry>* manifest = nullptr;
  SortedEntities upserts;
  std::vector<const domain::Ref*> removed;

  Result<std::string> Marshal() const;
};

// The request for a change set; it points into batch, which must outlive it.
applyRequest newApplyRequest(const domain::BatchApply& batch, const std::string& baseVersion);

namespace wire {


Status decodeManifestEntry(std::string_view src, const platform::json::Value& v, domain::ManifestEntry& out);
void writeManifestEntries(platform::json::Writer& w, const std::vector<domain::ManifestEntry>& entries);
// The members "boundaries", "taints" and "variables", each a list ([] when empty).
errors::Status writeEntityLists(platform::json::Writer& w, const SortedEntities& sorted);

// A findings array: absent or null leaves out unset.
Status decodeFindings(std::string_view src, const platform::json::Value& list,
                      std::optional<std::vector<domain::Finding>>& out);

}  // namespace wire

}  // namespace ostrel::bff
