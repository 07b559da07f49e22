// `boundaries diff` of a 10,000-resource tree against the development
// service (the built binary, run as a user runs it), against load-and-hash of
// the same tree alone. The goal is the whole diff within 1.5x load-and-hash:
// the plan, the request and the answer must not cost more than reading the tree.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "internal/domain/domain.h"
#include "internal/platform/context/context.h"
#include "internal/store/store.h"
#include "testing/dev_service.h"
#include "testing/run.h"
#include "testing/support.h"

namespace {

using ostrel::domain::ResourceSet;

ResourceSet makeSet(int n) {
  ResourceSet set;
  for (int i = 0; i < n; ++i) {
    ostrel::entities::Boundary b;
    b.ID = "boundary-" + std::to_string(i);
    b.Name = "Keep customer data inside the CRM " + std::to_string(i);
    b.Enabled = true;
    b.Description = "Stops agents from sending records that came from the CRM to external tools.";
    b.Severity = "high";
    b.Enforcement = "block";
    b.Tags = {"crm", "pii"};
    for (int r = 0; r < 6; ++r) {
      b.Rules.push_back({"forbid (\n  principal,\n  action == Action::\"tool_call\",\n  resource\n)\nwhen {\n"
                         "  context.taints.contains(\"crm-read\") &&\n  resource.destination != \"internal\"\n};\n// " +
                         std::to_string(r) + "\n"});
    }
    set.Boundaries.emplace(b.ID, b);
  }
  return set;
}

struct Fixture {
  Fixture() : set(makeSet(10000)), svc(set) {
    auto st = ostrel::store::FileStore(dir.path()).Save(ostrel::platform::context::Context(), set);
    if (!st) std::abort();
  }
  ResourceSet set;
  ostrel::testing::DevService svc;
  ostrel::testing::TempDir dir;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DiffCommand(benchmark::State& state) {
  Fixture& f = fixture();
  ostrel::testing::RunOptions opts;
  opts.dir = f.dir.path();
  opts.env = f.svc.Env();
  for (auto _ : state) {
    auto r = ostrel::testing::Run(OSTRELCTL_BINARY, {"boundaries", "diff"}, opts);
    if (r.exitCode != 0 || r.out != "No changes. Local files match the account.\n") {
      state.SkipWithError(("diff failed: " + r.err).c_str());
      break;
    }
  }
}

void BM_LoadAndHash(benchmark::State& state) {
  Fixture& f = fixture();
  ostrel::store::FileStore store(f.dir.path());
  for (auto _ : state) {
    auto set = store.Load(ostrel::platform::context::Context());
    auto m = set->Manifest();
    benchmark::DoNotOptimize(m);
  }
}

BENCHMARK(BM_DiffCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadAndHash)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
