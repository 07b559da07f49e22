/*
 * Builds the schema service and reads a schema through the remote. Read logs the request at info
 * level before calling out, so the record is written whether or not the call fails. A failure is
 * wrapped with %w so errors::Is still matches the remote's error.
 */
#include "internal/schema/schema.h"

#include <utility>

namespace ostrel::schema {

Result<std::shared_ptr<Service>> New(std::shared_ptr<Remote> remote, std::shared_ptr<platform::log::Logger> log) {
  // The logger is checked first, so with both arguments missing the logger message is the one
  // returned.
  if (!log) return errors::Fail(errors::New("schema: logger is required"));
  if (!remote) return errors::Fail(errors::New("schema: remote is required"));
  return std::shared_ptr<Service>(new Service(std::move(remote), std::move(log)));
}

Result<domain::Schema> Service::Read(const Context& ctx, const std::string& format) const {
  log_->Info("schema", {{"format", format}});
  auto s = remote_->Schema(ctx, format);
  if (!s) return errors::Fail(errors::Errorf("read the account's policy schema: %w", s.error()));
  return s;
}

}  // namespace ostrel::schema
