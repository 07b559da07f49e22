// Canonicalise-and-hash of 10,000 boundaries of about 2 KiB, against bare
// SHA-256 of the same canonical bytes. The goal is a ratio under 4. The same
// figure for variables, whose raw values make their canonical form costlier.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/resource_sets.h"
#include "entities/entities.h"
#include "internal/domain/domain.h"
#include "internal/platform/crypto/sha256.h"

namespace {

using ostrel::entities::Boundary;

// Each boundary is the shared one of about 2 KiB with only its description replaced; reserving n
// first lets the vector allocate once.
std::vector<Boundary> makeBoundaries(int n) {
  std::vector<Boundary> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Boundary b = ostrel::bench::makeBoundary(i);
    // Characters that the canonical form must escape.
    b.Description = "Stops agents from sending records that came from the CRM to external tools & <hosts>.";
    out.push_back(std::move(b));
  }
  return out;
}

// Built on the first call and then shared, so every benchmark hashes the same 10,000 objects and
// the building is never inside a timed loop.
const std::vector<Boundary>& boundaries() {
  static const auto b = makeBoundaries(10000);
  return b;
}

using ostrel::entities::Variable;

// Lists of host names, as a pulled tree holds them, and every fifth a param
// holding a small object.
std::vector<Variable> makeVariables(int n) {
  std::vector<Variable> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Variable v;
    v.Name = "hosts_" + std::to_string(i);
    v.Description = "Hosts that agents may send data to.";
    // i % 5 == 4 picks i = 4, 9, 14, ..., so 2,000 of the 10,000 variables are params and 8,000
    // are lists.
    if (i % 5 == 4) {
      v.Kind = "param";
      v.Data.Type = "object";
      std::string value = "{\"team\":\"crm-" + std::to_string(i) + "\",\"limits\":{";
      for (int k = 0; k < 20; ++k) {
        // Keys run from limit_19 down to limit_0 with values 0.5, 7.5, ..., 133.5; only the first
        // entry (k = 0) is written without a leading comma.
        value += (k ? ",\"" : "\"") + std::string("limit_") + std::to_string(19 - k) + "\":" + std::to_string(k * 7) + ".5";
      }
      v.Data.Value = value + "},\"on\":true}";
    } else {
      v.Kind = "list";
      v.Data.ElementType = "string";
      std::vector<std::string> items;
      // Each item is already a quoted JSON string, 70 to a list.
      for (int k = 0; k < 70; ++k) items.push_back("\"host-" + std::to_string(k) + ".internal.example.com\"");
      v.Data.Items = std::move(items);
    }
    out.push_back(std::move(v));
  }
  return out;
}

const std::vector<Variable>& variables() {
  static const auto v = makeVariables(10000);
  return v;
}

// The goal's figure: canonicalise-and-hash over bare SHA-256 of the same
// canonical bytes, the two interleaved in every iteration so that both see
// the same machine.
template <class T>
void hashToBareRatio(benchmark::State& state, const std::vector<T>& resources) {
  using clock = std::chrono::steady_clock;
  std::vector<std::string> canon;
  canon.reserve(resources.size());
  // The canonical bytes are made once, before timing, so the bare pass hashes exactly what Hash
  // canonicalises; the result is dereferenced without a check.
  for (const auto& r : resources) canon.push_back(*ostrel::entities::Canonicalize(r));
  clock::duration hash{}, bare{};
  for (auto _ : state) {
    // Both passes run back to back in one iteration, so a slow spell on the machine touches both
    // figures alike.
    auto t0 = clock::now();
    for (const auto& r : resources) {
      auto h = ostrel::entities::Hash(r);
      benchmark::DoNotOptimize(h);
    }
    auto t1 = clock::now();
    for (const auto& c : canon) {
      auto h = ostrel::platform::crypto::Sha256Hex(c);
      benchmark::DoNotOptimize(h);
    }
    auto t2 = clock::now();
    hash += t1 - t0;
    bare += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  // Totals are averaged over the iterations and shown in milliseconds, so hash_ms and sha256_ms
  // are the cost of one pass over all resources.
  const double h = std::chrono::duration<double, std::milli>(hash).count() / n;
  const double b = std::chrono::duration<double, std::milli>(bare).count() / n;
  state.counters["hash_ms"] = h;
  state.counters["sha256_ms"] = b;
  // A zero bare time reports a ratio of 0 instead of dividing by zero.
  state.counters["ratio"] = b > 0 ? h / b : 0;
}

void BM_BoundariesHashToBareSha256Ratio(benchmark::State& state) { hashToBareRatio(state, boundaries()); }
void BM_VariablesHashToBareSha256Ratio(benchmark::State& state) { hashToBareRatio(state, variables()); }

void BM_CanonicaliseAndHash(benchmark::State& state) {
  const auto& bs = boundaries();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& b : bs) {
      auto h = ostrel::entities::Hash(b);
      benchmark::DoNotOptimize(h);
    }
  }
  // Bytes are counted after the loop, once per pass, so throughput is iterations times the total
  // canonical size.
  for (const auto& b : bs) bytes += ostrel::entities::Canonicalize(b)->size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["avg_bytes"] = static_cast<double>(bytes) / static_cast<double>(bs.size());
}

void BM_BareSha256(benchmark::State& state) {
  std::vector<std::string> canon;
  std::size_t bytes = 0;
  for (const auto& b : boundaries()) {
    // Canonical strings are prepared outside the loop, so only SHA-256 is timed here.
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
  // Boundaries are keyed by ID; the IDs are distinct, so the set holds all 10,000.
  for (const auto& b : boundaries()) set.Boundaries[b.ID] = b;
  for (auto _ : state) {
    auto m = set.Manifest();
    benchmark::DoNotOptimize(m);
  }
}

BENCHMARK(BM_CanonicaliseAndHash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManifestOf10000)->Unit(benchmark::kMillisecond);
// The ratio benchmarks time themselves with steady_clock, so wall time is reported to match.
BENCHMARK(BM_BoundariesHashToBareSha256Ratio)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VariablesHashToBareSha256Ratio)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
