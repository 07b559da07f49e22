// The policy schema reader: the thin service between the schema command and
// the account, which it sees only through the one operation it declares.
#pragma once

#include <memory>
#include <string>

#include "internal/domain/domain.h"
#include "internal/errors/errors.h"
#include "internal/platform/context/context.h"
#include "internal/platform/log/log.h"

namespace ostrel::schema {

using errors::Result;
using platform::context::Context;

// What the reader needs of the account service.
class Remote {
 public:
  virtual ~Remote() = default;
  // The schema in the given format ("cedar" or "json").
  virtual Result<domain::Schema> Schema(const Context& ctx, const std::string& format) = 0;
};

class Service {
 public:
  // Logs the read, asks the remote, and gives a failure its context; the
  // remote's error values stay reachable through the wrap.
  Result<domain::Schema> Read(const Context& ctx, const std::string& format) const;

 private:
  friend Result<std::shared_ptr<Service>> New(std::shared_ptr<Remote> remote,
                                              std::shared_ptr<platform::log::Logger> log);
  Service(std::shared_ptr<Remote> remote, std::shared_ptr<platform::log::Logger> log)
      : remote_(std::move(remote)), log_(std::move(log)) {}

  std::shared_ptr<Remote> remote_;
  std::shared_ptr<platform::log::Logger> log_;
};

// Refuses a missing logger ("schema: logger is required") or remote.
Result<std::shared_ptr<Service>> New(std::shared_ptr<Remote> remote, std::shared_ptr<platform::log::Logger> log);

}  // namespace ostrel::schema
