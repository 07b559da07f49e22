// `boundaries pull --force` of an account of 10,000 resources from the
// development service (the built binary, run as a user runs it, into a fresh
// working directory each time). The goal is a peak resident memory of at most
// twice the export answer's size: ratio = peak / answer. The wall time of the
// pull is the benchmark's own time, so that a change of memory can be weighed
// against its cost in speed. The peak of `boundaries diff` of the pulled
// tree is reported beside it for scale.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/resource_sets.h"
#include "testing/dev_service.h"
#include "testing/run.h"
#include "testing/support.h"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

struct Fixture {
  Fixture() : svc(ostrel::bench::makeSet(10000)) {
    answerBytes = svc.Account().Handle("POST", "/boundaryConfiguration:export", R"({"hashVersion":1})").body.size();
    if (answerBytes == 0) std::abort();
  }
  ostrel::testing::DevService svc;
  std::size_t answerBytes = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs the built binary through peak_rss, whose report replaces the peak
// that wait4 gives for a child of this (large) process.
ostrel::testing::RunResult measured(const ostrel::testing::TempDir& dir, std::vector<std::string> args,
                                    const ostrel::testing::RunOptions& opts) {
  const std::string report = dir.path() + "/.peak-rss";
  args.insert(args.begin(), {report, OSTRELCTL_BINARY});
  auto r = ostrel::testing::Run(PEAK_RSS_BINARY, args, opts);
  std::ifstream in(report);
  r.maxRSSKiB = 0;
  in >> r.maxRSSKiB;
  std::remove(report.c_str());
  return r;
}

void BM_PullCommand(benchmark::State& state) {
  Fixture& f = fixture();
  long peakKiB = 0;
  long diffKiB = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ostrel::testing::TempDir dir;
    ostrel::testing::RunOptions opts;
    opts.dir = dir.path();
    opts.env = f.svc.Env();
    opts.timeout = std::chrono::seconds(600);
    state.ResumeTiming();
    auto r = measured(dir, {"boundaries", "pull", "--force"}, opts);
    state.PauseTiming();
    if (r.exitCode != 0) {
      state.SkipWithError(("pull failed: " + r.err).c_str());
      break;
    }
    peakKiB = std::max(peakKiB, r.maxRSSKiB);
    // The diff of the pulled tree, for scale: it holds the same resources.
    auto d = measured(dir, {"boundaries", "diff"}, opts);
    if (d.exitCode != 0 || d.out != "No changes. Local files match the account.\n") {
      state.SkipWithError(("diff after pull failed: " + d.err).c_str());
      break;
    }
    diffKiB = std::max(diffKiB, d.maxRSSKiB);
    state.ResumeTiming();
  }
  const double peak = static_cast<double>(peakKiB) * 1024.0 / kMiB;
  const double answer = static_cast<double>(f.answerBytes) / kMiB;
  state.counters["peak_mib"] = peak;
  state.counters["answer_mib"] = answer;
  state.counters["diff_peak_mib"] = static_cast<double>(diffKiB) * 1024.0 / kMiB;
  state.counters["ratio"] = peak / answer;
}

BENCHMARK(BM_PullCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
