/*
 * Builds the bundle source over the account service. It logs the origin, fetches the skill through
 * Remote and moves its version and files into a Bundle tagged "api". It also formats SHA-256
 * digests.
 */
#include "internal/skill/skill.h"

#include <utility>

#include "internal/platform/crypto/sha256.h"

namespace ostrel::skill {

const errors::Error ErrUnsafeBundlePath = errors::New("skill: unsafe bundle path");
const errors::Error ErrEditedLocally = errors::New("skill: file was edited locally");

Result<std::shared_ptr<Source>> NewRemote(std::shared_ptr<Remote> remote, std::shared_ptr<platform::log::Logger> log) {
  // The logger is checked before the remote, so a call missing both reports the logger.
  if (!log) return errors::Fail(errors::New("skill: logger is required"));
  if (!remote) return errors::Fail(errors::New("skill: remote is required"));
  return std::shared_ptr<Source>(std::make_shared<remoteSource>(std::move(remote), std::move(log)));
}

Result<Bundle> remoteSource::Bundle(const Context& ctx) {
  log_->Info("skill", {{"origin", "api"}});
  auto s = remote_->Skill(ctx);
  if (!s) return errors::Fail(errors::Errorf("read the account's boundaries-authoring skill: %w", s.error()));
  skill::Bundle b;
  b.Origin = "api";
  // Moving out of s is fine because s is not read again after this.
  b.Version = std::move(s->Version);
  b.Files = std::move(s->Files);
  return b;
}

std::string sum(std::string_view data) { return "sha256:" + platform::crypto::Sha256Hex(data); }

}  // namespace ostrel::skill
