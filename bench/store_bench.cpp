// Loading and hashing a working tree of resource files of about 2 KiB each,
// against reading the same files' bytes without parsing them. The goal is
// load-and-hash within 3x plain reading (the ratio benchmark, on 10,000
// files), with no step growing faster than the number of files (the
// Complexity lines).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "bench/resource_sets.h"
#include "internal/domain/domain.h"
#include "internal/platform/context/context.h"
#include "internal/platform/fs/fs.h"
#include "internal/platform/yaml/yaml.h"
#include "internal/store/store.h"

namespace {

namespace fs = ostrel::platform::fs;
using ostrel::bench::makeSet;
using ostrel::domain::ResourceSet;

// One pulled tree per size, written once and removed at exit.
class Trees {
 public:
  ~Trees() {
    std::error_code ec;
    for (const auto& [n, dir] : dirs_) std::filesystem::remove_all(dir, ec);
  }
  const std::string& Get(int files) {
    auto it = dirs_.find(files);
    if (it != dirs_.end()) return it->second;
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-store-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    if (!ostrel::store::New(tmpl).Save(ostrel::platform::context::Context(), makeSet(files))) std::abort();
    return dirs_.emplace(files, tmpl).first->second;
  }

 private:
  std::map<int, std::string> dirs_;
};

Trees& trees() {
  static Trees t;
  return t;
}

void setCounters(benchmark::State& state, std::int64_t bytes) {
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetComplexityN(state.range(0));
}

// Baseline: list the three directories and read every file, nothing parsed.
// Returns the bytes read, or -1 when something could not be read.
std::int64_t readBytes(const std::string& root) {
  std::int64_t bytes = 0;
  for (const char* category : {"boundaries", "taints", "variables"}) {
    const std::string dir = fs::Join({root, category});
    auto entries = fs::ReadDir(dir);
    if (!entries) return -1;
    for (const auto& e : *entries) {
      auto data = fs::ReadFile(fs::Join({dir, e.name}), fs::Follow::No);
      if (!data) return -1;
      bytes += static_cast<std::int64_t>(data->size());
      benchmark::DoNotOptimize(data->data());
    }
  }
  return bytes;
}

void BM_ReadBytes(benchmark::State& state) {
  const std::string& root = trees().Get(static_cast<int>(state.range(0)));
  std::int64_t bytes = 0;
  for (auto _ : state) {
    bytes = readBytes(root);
    if (bytes < 0) state.SkipWithError("read");
  }
  setCounters(state, bytes);
}

// Reading plus the YAML parse alone, to show where load time goes.
void BM_ReadAndParseYAML(benchmark::State& state) {
  const std::string& root = trees().Get(static_cast<int>(state.range(0)));
  std::int64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const char* category : {"boundaries", "taints", "variables"}) {
      const std::string dir = fs::Join({root, category});
      auto entries = fs::ReadDir(dir);
      if (!entries) state.SkipWithError("readdir");
      for (const auto& e : *entries) {
        auto data = fs::ReadFile(fs::Join({dir, e.name}), fs::Follow::No);
        if (!data) state.SkipWithError("read");
        bytes += static_cast<std::int64_t>(data->size());
        auto docs = ostrel::platform::yaml::ReadAll(*data);
        if (!docs) state.SkipWithError("parse");
        benchmark::DoNotOptimize(docs->data());
      }
    }
  }
  setCounters(state, bytes);
}

void BM_Load(benchmark::State& state) {
  const std::string& root = trees().Get(static_cast<int>(state.range(0)));
  const auto store = ostrel::store::New(root);
  const ostrel::platform::context::Context ctx;
  for (auto _ : state) {
    auto set = store.Load(ctx);
    if (!set) state.SkipWithError(set.error().Text().c_str());
    benchmark::DoNotOptimize(set->Boundaries.size());
  }
  setCounters(state, 0);
}

// What diff, validate and push do first: read and check the tree, then hash
// every resource. False when the load or the hash failed.
bool loadAndHash(const ostrel::store::FileStore& store, benchmark::State& state) {
  auto set = store.LoadHashed(ostrel::platform::context::Context());
  if (!set) {
    state.SkipWithError(set.error().Text().c_str());
    return false;
  }
  if (!set->Hashes) {
    state.SkipWithError(set->Hashes.error().Text().c_str());
    return false;
  }
  benchmark::DoNotOptimize(set->Hashes->Entries.data());
  return true;
}

void BM_LoadAndHash(benchmark::State& state) {
  const auto store = ostrel::store::New(trees().Get(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    if (!loadAndHash(store, state)) break;
  }
  setCounters(state, 0);
}

// The goal's figure: load-and-hash over plain reading of the same tree, the
// two interleaved in every iteration so that both see the same machine.
void BM_LoadAndHashToReadBytesRatio(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const std::string& root = trees().Get(static_cast<int>(state.range(0)));
  const auto store = ostrel::store::New(root);
  clock::duration load{}, read{};
  for (auto _ : state) {
    auto t0 = clock::now();
    if (!loadAndHash(store, state)) break;
    auto t1 = clock::now();
    if (readBytes(root) < 0) {
      state.SkipWithError("read");
      break;
    }
    auto t2 = clock::now();
    load += t1 - t0;
    read += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double l = std::chrono::duration<double, std::milli>(load).count() / n;
  const double r = std::chrono::duration<double, std::milli>(read).count() / n;
  state.counters["load_hash_ms"] = l;
  state.counters["read_ms"] = r;
  state.counters["ratio"] = r > 0 ? l / r : 0;
}

// A pull over an existing tree of the same size: render, stage, rename, prune.
void BM_Save(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const std::string& root = trees().Get(files);
  const ResourceSet set = makeSet(files);
  const auto store = ostrel::store::New(root);
  const ostrel::platform::context::Context ctx;
  for (auto _ : state) {
    auto st = store.Save(ctx, set);
    if (!st) state.SkipWithError(st.error().Text().c_str());
  }
  setCounters(state, 0);
}

#define SIZES ->Arg(1250)->Arg(2500)->Arg(5000)->Arg(10000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_ReadBytes) SIZES;
BENCHMARK(BM_ReadAndParseYAML) SIZES;
BENCHMARK(BM_Load) SIZES;
BENCHMARK(BM_LoadAndHash) SIZES;
BENCHMARK(BM_Save) SIZES;
BENCHMARK(BM_LoadAndHashToReadBytesRatio)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
