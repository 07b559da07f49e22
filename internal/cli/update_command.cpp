#include "internal/cli/update_command.h"

#include <utility>

#include "internal/app/app.h"
#include "internal/render/update.h"

namespace ostrel::cli {

namespace {

// The warning that the signature was not verified goes to standard error.
class streamWriter : public selfupdate::Writer {
 public:
  explicit streamWriter(render::Stream& s) : s_(s) {}
  errors::Status Write(std::string_view data) override { return s_.Write(data); }

 private:
  render::Stream& s_;
};

}  // namespace

errors::Status updateAction(Command& cmd, bool check, const std::string& version, config::OutputMode mode) {
  return updateWith(cmd, check, version, mode, app::buildVersion, selfupdate::Options{});
}

errors::Status updateWith(Command& cmd, bool check, const std::string& version, config::OutputMode mode,
                          std::string_view current, selfupdate::Options opts) {
  streamWriter warn(cmd.Err());
  opts.Version = version;
  opts.Check = check;
  opts.Warn = &warn;
  selfupdate::Updater u = selfupdate::New(std::move(opts));
  OSTREL_TRY_ASSIGN(const auto status, u.Run(cmd.Context(), current));
  OSTREL_TRY(render::UpdateStatus(cmd.Out(), mode, status));
  // Already rendered; the exit code alone tells a script that an update exists.
  if (check && status.Available) return errors::Fail(selfupdate::ErrUpdateAvailable);
  return {};
}

}  // namespace ostrel::cli
