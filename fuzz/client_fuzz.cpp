// The service client's answer decoders and checks, every endpoint and every
// status, behind a transport that answers what the input says. The input's
// first line names the endpoint; the answers follow (see ParseAnswer), one
// per request in order, a body without a header line being a 200 answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "entities/entities.h"
#include "fuzz/fake_service.h"
#include "fuzz/support.h"
#include "internal/bff/client.h"
#include "internal/domain/domain.h"
#include "internal/errors/errors.h"
#include "internal/platform/context/context.h"

namespace bff = ostrel::bff;
namespace domain = ostrel::domain;
namespace fz = ostrel::fuzz;
using ostrel::errors::Result;
using ostrel::errors::Status;

namespace {

// The local side of every request: one resource of each kind.
domain::ResourceSet localSet() {
  domain::ResourceSet set;
  ostrel::entities::Boundary b;
  b.ID = "b1";
  b.Name = "B1";
  b.Enabled = true;
  b.Rules.push_back({"permit (principal, action, resource);"});
  set.Boundaries.emplace(b.ID, b);
  ostrel::entities::Taint t;
  t.ID = "t1";
  t.Name = "T1";
  t.Enabled = true;
  t.Definition = "true";
  set.Taints.emplace(t.ID, t);
  ostrel::entities::Variable v;
  v.Name = "v1";
  v.Kind = "param";
  set.Variables.emplace(v.Name, v);
  return set;
}

// Members are initialised in declaration order, so `set` is filled before the constructor body
// derives `manifest` from it. The batch, the verification run and the boundary test then all carry
// copies of that one set.
struct Requests {
  domain::ResourceSet set = localSet();
  domain::Manifest manifest;
  domain::BatchApply batch;
  domain::Verification run;
  domain::BoundaryTest test;

  Requests() {
    auto m = set.Manifest();
    // If the local set cannot be hashed, every input would fail, so the fuzzer stops here rather
    // than reporting it per endpoint.
    fz::Require(m.has_value(), "the local set hashes");
    manifest = *m;
    batch.Upserts = set;
    batch.Manifest = manifest;
    run.ID = "run-1";
    run.State = domain::VerificationState::Succeeded;
    run.HashVersion = 1;
    run.BaseVersion = "rev-1";
    run.NextPageToken = "p2";
    test.Resources = set;
    test.Cases = {{"allowed", R"({"action":{"id":"x"},"context":{}})"}, {"denied", R"({"context":{}})"}};
  }
};

// Only failures are inspected: whatever a decoder or check rejects, its error text must carry
// neither the bearer token nor the client secret.
template <class T>
void check(const Result<T>& r) {
  if (!r) fz::RequireNoCredentials(r.error().Text());
}
void check(const Status& st) {
  if (!st) fz::RequireNoCredentials(st.error().Text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and shared by all later ones, so each run spends no time rebuilding
  // the requests.
  static const Requests req;
  std::string_view input = fz::Bytes(data, size);
  const std::size_t nl = input.find('\n');
  const std::string_view endpoint = input.substr(0, nl);
  // Without a newline the whole input names the endpoint and no answers follow, so the transport
  // refuses every request and only the client's connection-error path is exercised.
  const std::string_view rest = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  std::vector<ostrel::platform::http::Response> answers;
  // A section without a header line takes "200" as its head, and ParseAnswer reads that as a 200
  // answer with the section's bytes as body.
  for (const auto& s : fz::SplitSections(rest, "200")) answers.push_back(fz::ParseAnswer(s));
  const auto client = fz::ScriptedClient(std::move(answers));
  ostrel::platform::context::FakeClock clock;
  // Retry and poll waits run on the fake clock, so three retries with a 500 ms base delay cost no
  // real time.
  const auto ctx = ostrel::platform::context::Context().WithClock(clock);

  if (endpoint == "export") {
    auto r = client->BatchGet(ctx);
    check(r);
    if (r) fz::Require(r->Manifest().has_value(), "an exported set hashes");
  } else if (endpoint == "diff") {
    check(client->DiffManifest(ctx, req.manifest));
  } else if (endpoint == "apply") {
    check(client->BatchApply(ctx, req.batch, "rev-1"));
  } else if (endpoint == "validate") {
    check(client->Validate(ctx, req.batch, "rev-1"));
  } else if (endpoint == "verify") {
    check(client->Verify(ctx, req.batch, "rev-1", "key-1"));
  } else if (endpoint == "run") {
    check(client->VerificationRun(ctx, "run-1", "", "rev-1"));
  } else if (endpoint == "findings") {
    auto r = client->VerificationFindings(ctx, req.run);
    check(r);
    // A read that is not truncated must not leave a page token behind.
    if (r) fz::Require(r->Truncated || r->NextPageToken.empty(), "a complete read has no next page");
  } else if (endpoint == "test") {
    auto r = client->TestBoundaries(ctx, req.test);
    check(r);
    if (r) fz::Require(r->Cases.size() == req.test.Cases.size(), "a test answer has one result per case");
  } else if (endpoint == "schema") {
    check(client->Schema(ctx, "json"));
  } else if (endpoint == "schema-cedar") {
    check(client->Schema(ctx, "cedar"));
  } else if (endpoint == "skill") {
    // Any other endpoint name sends no request and counts as a finished run.
    check(client->Skill(ctx));
  }
  return 0;
}
