/*
 * Builds the application of one run from resolved settings. A logger, a token source and a service
 * client are made first; the token source and the client share one redactor. One parts object then
 * adapts the file store and that client to the engines' interfaces, and the syncer, schema
 * service, skill source and tester are built on it. Any failing step returns at once, wrapped with
 * its step name, and later steps do not run. The parts object gets its client before any engine is
 * built.
 */
#include "internal/app/app.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "internal/bff/client.h"
#include "internal/bff/token.h"
#include "internal/store/store.h"

namespace ostrel::app {

namespace log = platform::log;
using platform::context::Context;

// The file store and the service client seen through the engine's own
// interfaces; one of each serves every consumer.
struct parts : sync::Store, sync::Remote, schema::Remote, skill::Remote, tester::Store, tester::Evaluator {
  // The file store is bound to the tree root given here and is never replaced.
  explicit parts(std::string root) : files(std::move(root)) {}
  store::FileStore files;
  // Stays null until New assigns it; every remote method below dereferences it, so no engine may
  // call through parts before that assignment.
  std::shared_ptr<bff::Client> client;

  // The store methods hand the call to the file store unchanged.
  errors::Result<domain::ResourceSet> Load(const Context& ctx) override { return files.Load(ctx); }
  errors::Result<domain::HashedSet> LoadHashed(const Context& ctx) override { return files.LoadHashed(ctx); }
  errors::Status Save(const Context& ctx, const domain::ResourceSet& set) override { return files.Save(ctx, set); }

  // Every remote method forwards its arguments unchanged to the one shared client.
  errors::Status BatchApply(const Context& ctx, const domain::BatchApply& b, const std::string& base) override {
    return client->BatchApply(ctx, b, base);
  }
  errors::Result<domain::ResourceSet> BatchGet(const Context& ctx) override { return client->BatchGet(ctx); }
  errors::Result<domain::DiffResult> DiffManifest(const Context& ctx, const domain::Manifest& m) override {
    return client->DiffManifest(ctx, m);
  }
  errors::Result<domain::VerifyResult> Validate(const Context& ctx, const domain::BatchApply& b,
                                                const std::string& base) override {
    return client->Validate(ctx, b, base);
  }
  errors::Result<domain::Verification> VerificationFindings(const Context& ctx,
                                                            const domain::Verification& v) override {
    return client->VerificationFindings(ctx, v);
  }
  errors::Result<domain::Verification> VerificationRun(const Context& ctx, const std::string& id,
                                                       const std::string& token, const std::string& expect) override {
    return client->VerificationRun(ctx, id, token, expect);
  }
  errors::Result<domain::Verification> Verify(const Context& ctx, const domain::BatchApply& b,
                                              const std::string& base, const std::string& key) override {
    return client->Verify(ctx, b, base, key);
  }
  errors::Result<domain::Schema> Schema(const Context& ctx, const std::string& format) override {
    return client->Schema(ctx, format);
  }
  errors::Result<domain::Skill> Skill(const Context& ctx) override { return client->Skill(ctx); }
  errors::Result<domain::BoundaryTestResult> TestBoundaries(const Context& ctx,
                                                            const domain::BoundaryTest& t) override {
    return client->TestBoundaries(ctx, t);
  }
};

// An empty level means warn. Otherwise the name goes through the settings' parser, so offsets such
// as "warn+4" are accepted; the tests show that this one still enables error.
errors::Result<std::shared_ptr<log::Logger>> newLogger(std::string_view level) {
  std::int64_t min = static_cast<std::int64_t>(log::Level::Warn);
  if (!level.empty()) {
    auto parsed = config::ParseLevel(level);
    if (!parsed) {
      // The nested error reads, for "loud", as: log level "loud": unknown level name "loud".
      return errors::Fail(errors::Errorf("log level %q: %w", level, errors::Errorf("unknown level name %q", level)));
    }
    // Clamping to the int range keeps an extreme parsed value within the range the cast to Level
    // is given.
    min = std::clamp<std::int64_t>(*parsed, INT_MIN, INT_MAX);
  }
  return std::make_shared<log::Logger>(static_cast<log::Level>(min));
}

namespace {
errors::Result<std::shared_ptr<bff::TokenSource>> tokenSource(const config::AuthConfig& auth,
                                                              std::shared_ptr<bff::Redactor> redactor) {
  bff::ClientCredentialsConfig c;
  c.Redactor = std::move(redactor);
  c.TokenURL = "https://" + auth.Auth0Domain + "/oauth/token";
  c.ClientID = auth.ClientID;
  c.ClientSecret = auth.ClientSecret;
  c.Audience = auth.Auth0Audience;
  c.Organization = auth.Account;
  return bff::NewClientCredentialsTokenSource(std::move(c));
}
}  // namespace

errors::Result<App> New(const config::Config& cfg) {
  using namespace std::chrono_literals;
  auto logger = newLogger(cfg.LogLevel);
  if (!logger) return errors::Fail(errors::WrapError("build logger", logger.error()));

  // One redactor for the run: the token source teaches it the secret, the
  // client each token, and both cut every credential from what they report.
  auto redactor = std::make_shared<bff::Redactor>();
  // Passing the redactor here is how the token source learns the secret it must cut.
  auto tokens = tokenSource(cfg.Auth, redactor);
  if (!tokens) return errors::Fail(errors::WrapError("build token source", tokens.error()));

  bff::Config bc;
  bc.BaseURL = cfg.BaseURL;
  // Each call may take up to 300 seconds and is retried at most 3 times.
  bc.Timeout = 300s;
  bc.TokenSource = *tokens;
  bc.Logger = *logger;
  bc.MaxRetries = 3;
  // For a release build this reads, for example, "ostrelctl/1.2.3".
  bc.UserAgent = "ostrelctl/" + std::string(buildVersion);
  bc.Redactor = redactor;
  auto client = bff::NewClient(std::move(bc));
  if (!client) return errors::Fail(errors::WrapError("build bff client", client.error()));

  auto p = std::make_shared<parts>(cfg.Root);
  p->client = std::move(*client);

  // The same parts object serves as both the store and the remote, through raw pointers that App
  // keeps valid by holding components.
  auto syncer = sync::NewSyncer(p.get(), p.get(), *logger);
  if (!syncer) return errors::Fail(errors::WrapError("build syncer", syncer.error()));

  // The schema service and the skill source take the shared pointer, so they share ownership of
  // parts.
  auto schemaService = schema::New(p, *logger);
  if (!schemaService) return errors::Fail(errors::WrapError("build schema service", schemaService.error()));
  auto skillSource = skill::NewRemote(p, *logger);
  if (!skillSource) return errors::Fail(errors::WrapError("build skill source", skillSource.error()));

  // The tester has no failure path here; its result is stored as it is.
  auto runner = tester::New(p.get(), p.get(), cfg.Root, *logger);

  App a;
  a.Cfg = cfg;
  a.Tester = std::move(runner);
  a.Sync = std::move(*syncer);
  a.Schema = std::move(*schemaService);
  a.Skill = std::move(*skillSource);
  a.Log = std::move(*logger);
  // The components are moved in last, after every engine that points into them already holds its
  // pointer.
  a.components = std::move(p);
  return a;
}

}  // namespace ostrel::app
