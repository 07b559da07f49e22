// Canonicalise-and-hash of 10,000 boundaries of about 2 KiB, against bare
// SHA-256 of the same canonical bytes. The goal is a ratio under 4.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "entities/entities.h"
#include "internal/domain/domain.h"
#include "internal/platform/crypto/sha256.h"

namespace {

using ostrel::entities::Boundary;

std::vector<Boundary> makeBoundaries(int n) {
  std::vector<Boundary> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Boundary b;
    b.ID = "boundary-" + std::to_string(i);
    b.Name = "Keep customer data inside the CRM " + std::to_string(i);
    b.Enabled = i % 3 != 0;
    b.Description = "Stops agents from sending records that came from the CRM to external tools & <hosts>.";
    b.Severity = "high";
    b.Enforcement = "block";
    b.Tags = {"crm", "pii", "team-" + std::to_string(i % 7)};
    b.Author = "security@example.com";
    for (int r = 0; r < 6; ++r) {
      b.Rules.push_back({"forbid (\n  principal,\n  action == Action::\"tool_call\",\n  resource\n)\nwhen {\n"
                         "  context.taints.contains(\"crm-read\") &&\n  resource.destination != \"internal\" &&\n"
                         "  resource.tool like \"*send*\"\n};\n// rule " +
                         std::to_string(r) + " of boundary " + std::to_string(i) + "\n"});
    }
    out.push_back(std::move(b));
  }
  return out;
}

const std::vector<Boundary>& boundaries() {
  static const auto b = makeBoundaries(10000);
  return b;
}

void BM_CanonicaliseAndHash(benchmark::State& state) {
  const auto& bs = boundaries();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& b : bs) {
      auto h = ostrel::entities::Hash(b);
      benchmark::DoNotOptimize(h);
    }
  }
  for (const auto& b : bs) bytes += ostrel::entities::Canonicalize(b)->size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["avg_bytes"] = static_cast<double>(bytes) / static_cast<double>(bs.size());
}

void BM_BareSha256(benchmark::State& state) {
  std::vector<std::string> canon;
  std::size_t bytes = 0;
  for (const auto& b : boundaries()) {
    canon.push_back(*ostrel::entities::Canonicalize(b));
    bytes += canon.back().size();
  }
  for (auto _ : state) {
    for (const auto& c : canon) {
      auto h = ostrel::platform::crypto::Sha256Hex(c);
      benchmark::DoNotOptimize(h);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ManifestOf10000(benchmark::State& state) {
  ostrel::domain::ResourceSet set;
  for (const auto& b : boundaries()) set.Boundaries[b.ID] = b;
  for (auto _ : state) {
    auto m = set.Manifest();
    benchmark::DoNotOptimize(m);
  }
}

BENCHMARK(BM_CanonicaliseAndHash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManifestOf10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
