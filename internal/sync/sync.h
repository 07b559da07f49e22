// The synchronisation engine: keeps the local resource tree and the account
// in step through two narrow interfaces it declares itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/domain/domain.h"
#include "internal/errors/errors.h"
#include "internal/platform/context/context.h"
#include "internal/platform/log/log.h"

namespace ostrel::sync {

using errors::Error;
using errors::Result;
using errors::Status;
using platform::context::Context;
using Duration = std::chrono::nanoseconds;

extern const Error ErrCanceled;      // "sync: canceled"
extern const Error ErrNotConverged;  // "sync: push did not converge after retries"
extern const Error ErrWaitBudget;    // "sync: verification did not finish within the wait budget"

class Store {
 public:
  virtual ~Store() = default;
  virtual Result<domain::ResourceSet> Load(const Context& ctx) = 0;
  virtual Status Save(const Context& ctx, const domain::ResourceSet& set) = 0;
  // The tree with its manifest (or the manifest's failure). A store that
  // hashes each resource as it reads it overrides this.
  virtual Result<domain::HashedSet> LoadHashed(const Context& ctx) {
    OSTREL_TRY_ASSIGN(auto set, Load(ctx));
    domain::HashedSet h{std::move(set), {}};
    h.Hashes = h.Set.Manifest();
    return h;
  }
};

class Remote {
 public:
  virtual ~Remote() = default;
  virtual Status BatchApply(const Context& ctx, const domain::BatchApply& batch, const std::string& baseVersion) = 0;
  virtual Result<domain::ResourceSet> BatchGet(const Context& ctx) = 0;
  virtual Result<domain::DiffResult> DiffManifest(const Context& ctx, const domain::Manifest& m) = 0;
  virtual Result<domain::VerifyResult> Validate(const Context& ctx, const domain::BatchApply& batch,
                                                const std::string& baseVersion) = 0;
  virtual Result<domain::Verification> VerificationFindings(const Context& ctx, const domain::Verification& v) = 0;
  virtual Result<domain::Verification> VerificationRun(const Context& ctx, const std::string& id,
                                                       const std::string& pageToken,
                                                       const std::string& expectBaseVersion) = 0;
  virtual Result<domain::Verification> Verify(const Context& ctx, const domain::BatchApply& batch,
                                              const std::string& baseVersion, const std::string& idempotencyKey) = 0;
};

// What a plan entry does to its resource: "add", "change" or "delete".
enum class Op { Add, Change, Delete };

// One resource of any kind, or nothing.
using Resource = std::variant<std::monostate, entities::Boundary, entities::Taint, entities::Variable>;

struct PlanEntry {
  domain::Ref Ref;
  sync::Op Op;
  Resource Old;
  Resource New;
};

struct PlanCounts {
  int Add = 0, Change = 0, Delete = 0;
};

struct Plan {
  std::string BaseVersion;
  domain::Manifest Manifest;
  std::vector<PlanEntry> Entries;

  bool Empty() const { return Entries.empty(); }
  PlanCounts Counts() const;
  domain::BatchApply batchApply() const;
};

Plan buildPlan(const domain::ResourceSet& local, const domain::Manifest& manifest, const domain::DiffResult& diff);

// The content of a reference in a set, or nothing.
Resource content(const domain::ResourceSet& set, const domain::Ref& ref);

Duration defaultApplyBackoff(int attempt);
Duration defaultPollBackoff(int attempt);

// Waits d on the context's clock; zero or less returns at once without looking at the context.
Status sleep(const Context& ctx, Duration d);

using ConfirmPull = std::function<Result<bool>(const Context&)>;
using ShowPlan = std::function<Status(const Context&, const Plan&)>;
using ConfirmPush = std::function<Result<bool>(const Context&, const Plan&)>;
// Called with the run id, the state reported and the time since Health started.
using Progress = std::function<void(const std::string& id, const std::string& state, Duration elapsed)>;

class Syncer {
 public:
  Status Pull(const Context& ctx, bool autoApprove, const ConfirmPull& confirm);
  Result<Plan> Diff(const Context& ctx);
  Result<domain::ValidateResult> Validate(const Context& ctx);
  // On failure the error is returned together with the plan the push stopped at.
  struct PushOutcome {
    Plan plan;
    Error err;
  };
  PushOutcome Push(const Context& ctx, bool autoApprove, const ShowPlan& show, const ConfirmPush& confirm);
  // Submits the local set for verification (or attaches to the run named by
  // id) and waits up to wait for its verdict. The result comes with the error.
  struct HealthOutcome {
    domain::HealthResult result;
    Error err;
  };
  HealthOutcome Health(const Context& ctx, const std::string& verificationId, Duration wait,
                       const Progress& progress);

  // Replaces the delay functions (tests).
  void SetBackoff(std::function<Duration(int)> apply, std::function<Duration(int)> poll) {
    backoff_ = std::move(apply);
    pollBackoff_ = std::move(poll);
  }

  struct LocalSet {
    domain::ResourceSet set;
    domain::Manifest manifest;
  };
  Result<LocalSet> loadLocal(const Context& ctx);
  Result<Plan> planFrom(const Context& ctx, const domain::ResourceSet& local, const domain::Manifest& manifest);
  Result<Plan> computePlan(const Context& ctx);

  struct Triggered {
    domain::HealthResult result;
    Plan plan;
  };
  Result<Triggered> triggerHealth(const Context& ctx);

  // How a run is waited for.
  struct AwaitOptions {
    Duration wait{0};  // the budget, counted from start; zero or less: no polling
    const Progress* progress = nullptr;
    platform::context::TimePoint start;
    std::string expectBase;  // the base version every read must state; empty: any
    // What the run in hand is: a read of the run itself, or the submission's
    // answer, which a finished run is read again after.
    enum class InHand { RunRead, SubmissionAnswer };
    InHand inHand = InHand::RunRead;
  };

 private:
  friend Result<std::unique_ptr<Syncer>> NewSyncer(Store* store, Remote* remote,
                                                   std::shared_ptr<platform::log::Logger> log);
  Syncer() = default;
  Store* store_ = nullptr;
  Remote* remote_ = nullptr;
  std::shared_ptr<platform::log::Logger> log_;
  HealthOutcome awaitRun(const Context& ctx, const AwaitOptions& opts, domain::Verification run,
                         domain::HealthResult result);
  std::function<Duration(int)> backoff_;
  std::function<Duration(int)> pollBackoff_;
};

// "ostrelctl-1-" and the SHA-256 of the base version, a zero byte and the
// manifest's entry list as compact JSON.
Result<std::string> idempotencyKey(const std::string& baseVersion, const domain::Manifest& m);

// Whether a failed poll may be repeated.
bool pollRetryable(const Error& err);

// Refuses a missing logger ("sync: logger is required").
Result<std::unique_ptr<Syncer>> NewSyncer(Store* store, Remote* remote, std::shared_ptr<platform::log::Logger> log);

}  // namespace ostrel::sync
