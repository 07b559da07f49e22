// Inputs from a pull request that once cost far more than the work needs,
// measured on the built binary run as a user runs it (against the development
// service) and on the suite parser in process:
// - 50 cases sharing a 30 MiB step fixture (`boundaries test`): peak resident
//   memory, goal under 400 MiB (ratio = peak / goal);
// - one 300 MiB resource file (`boundaries diff`): peak resident memory, goal
//   under 200 MiB (ratio = peak / goal);
// - cases whose fixtures fit the 5 MiB request budget, each sent alone
//   (`boundaries test`): 1000 cases sharing a 4.9 MiB fixture, 100 cases each
//   with its own 4.9 MiB fixture, and 20 cases sharing a 5 MiB fixture of one
//   long list of zeros, which a generic tree would hold at some fifty times
//   its size; peak resident memory, goal under 64 MiB whatever the suite
//   holds, and the run's time beside it;
// - a suite of 100,000 cases: parse time, against ten times the time of a
//   10,000-case suite parsed in the same iteration, so that the ratio is 1
//   when the parse is linear and 10 when it is quadratic; the whole run of
//   `boundaries test` on that suite is reported beside it (goal under 5 s);
// - the same suite, whose cases share one fixture, run in process from the
//   working directory as the binary runs it: the time until the first
//   evaluation request is made, against the parse of that suite in the same
//   iteration (ratio = first request / parse; every case is checked and
//   measured before the first request, so the ratio is the cost of that work
//   over the parse, goal under 2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "internal/domain/domain.h"
#include "internal/errors/errors.h"
#include "internal/platform/context/context.h"
#include "internal/store/store.h"
#include "internal/tester/tester.h"
#include "testing/dev_service.h"
#include "testing/run.h"
#include "testing/support.h"

namespace {

using ostrel::testing::TempDir;

constexpr double kMiB = 1024.0 * 1024.0;

// A pulled (empty) working tree.
void initTree(const TempDir& dir) {
  if (!ostrel::store::FileStore(dir.path()).Save(ostrel::platform::context::Context(), {})) std::abort();
}

// A file of size bytes: head, then unit repeated (cut to fit), then tail.
void writeRepeated(const std::string& path, const std::string& head, const std::string& unit, std::size_t size,
                   const std::string& tail) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fputs(head.c_str(), f);
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += unit;
  for (std::size_t left = size - head.size() - tail.size(); left > 0;) {
    const std::size_t n = std::min(left, chunk.size());
    std::fwrite(chunk.data(), 1, n, f);
    left -= n;
  }
  std::fputs(tail.c_str(), f);
  std::fclose(f);
}

// A file of size bytes: head, then the letter x, then tail.
void writeFilled(const std::string& path, const std::string& head, std::size_t size, const std::string& tail) {
  writeRepeated(path, head, "x", size, tail);
}

// Cases named c0, c1, ... over the step given, or over step0.json,
// step1.json, ... when each has its own.
std::string casesOf(int cases, const std::string& step, bool ownStep = false) {
  std::string s = ownStep ? "cases:\n" : "defaults: {step: " + step + "}\ncases:\n";
  for (int i = 0; i < cases; ++i) {
    s += "- name: c" + std::to_string(i) + "\n";
    if (ownStep) s += "  step: " + step + std::to_string(i) + ".json\n";
    s += "  expect: {allow: true}\n";
  }
  return s;
}

// Just under the budget, so that each case is sent alone: the scenario adds
// an empty context (13 bytes), a case 32 bytes and its name, a request 128.
constexpr std::size_t kNearBudget = 4'900u * 1024u;
constexpr std::size_t kDenseNearBudget = 5'242'880u - 128u - 32u - 8u - 13u - 64u;

std::string suiteOf(int cases) {
  std::string s = "defaults: {step: fixtures/step.json}\ncases:\n";
  s.reserve(static_cast<std::size_t>(cases) * 48);
  for (int i = 0; i < cases; ++i) s += "- name: case " + std::to_string(i) + "\n  expect: {allow: true}\n";
  return s;
}

struct Fixture {
  Fixture() {
    initTree(bigFixture);
    writeFilled(bigFixture.Write("tests/fixtures/big.json", ""), R"({"pad":")", 30u << 20, R"("})");
    std::string suite = "defaults: {step: fixtures/big.json}\ncases:\n";
    for (int i = 0; i < 50; ++i) suite += "- name: c" + std::to_string(i) + "\n  expect: {allow: true}\n";
    bigFixture.Write("tests/big.yaml", suite);

    initTree(bigResource);
    writeFilled(bigResource.Write("boundaries/big.yaml", ""), "id: big\nenabled: true\nvorlinRules: []\ndescription: ",
                300u << 20, "\n");

    initTree(sharedNearBudget);
    writeFilled(sharedNearBudget.Write("tests/fixtures/step.json", ""), R"({"pad":")", kNearBudget, R"("})");
    sharedNearBudget.Write("tests/shared.yaml", casesOf(1000, "fixtures/step.json"));

    initTree(ownNearBudget);
    for (int i = 0; i < 100; ++i) {
      writeFilled(ownNearBudget.Write("tests/fixtures/step" + std::to_string(i) + ".json", ""), R"({"pad":")",
                  kNearBudget, R"("})");
    }
    ownNearBudget.Write("tests/own.yaml", casesOf(100, "fixtures/step", true));

    initTree(denseNearBudget);
    writeRepeated(denseNearBudget.Write("tests/fixtures/step.json", ""), R"({"a":[0)", ",0", kDenseNearBudget, "]}");
    denseNearBudget.Write("tests/dense.yaml", casesOf(20, "fixtures/step.json"));

    initTree(manyCases);
    manyCases.Write("tests/fixtures/step.json", R"({"action":{"id":"execute_tool"}})");
    manyCases.Write("tests/many.yaml", suiteOf(100000));
    initTree(tenthCases);
    tenthCases.Write("tests/fixtures/step.json", R"({"action":{"id":"execute_tool"}})");
    tenthCases.Write("tests/many.yaml", suiteOf(10000));
  }
  ostrel::testing::DevService svc;
  TempDir bigFixture, bigResource, sharedNearBudget, ownNearBudget, denseNearBudget, manyCases, tenthCases;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

ostrel::testing::RunResult run(const TempDir& dir, const std::vector<std::string>& args) {
  ostrel::testing::RunOptions opts;
  opts.dir = dir.path();
  opts.env = fixture().svc.Env();
  opts.timeout = std::chrono::seconds(600);
  return ostrel::testing::Run(OSTRELCTL_BINARY, args, opts);
}

// Runs the binary, which must end with the exit code given, and reports its
// peak resident memory against the goal.
void peakMemory(benchmark::State& state, const TempDir& dir, const std::vector<std::string>& args, int exitCode,
                double goalMiB) {
  double peak = 0;
  for (auto _ : state) {
    auto r = run(dir, args);
    if (r.exitCode != exitCode) {
      state.SkipWithError(("unexpected outcome: " + std::to_string(r.exitCode) + " " + r.err).c_str());
      return;
    }
    peak = std::max(peak, static_cast<double>(r.maxRSSKiB) * 1024.0 / kMiB);
  }
  state.counters["peak_mib"] = peak;
  state.counters["goal_mib"] = goalMiB;
  state.counters["ratio"] = peak / goalMiB;
}

void BM_FixtureOverTheBudget_50x30MiB(benchmark::State& state) {
  peakMemory(state, fixture().bigFixture, {"boundaries", "test"}, 6, 400);
}
BENCHMARK(BM_FixtureOverTheBudget_50x30MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResourceFileOverTheTextCap_300MiB(benchmark::State& state) {
  peakMemory(state, fixture().bigResource, {"boundaries", "diff"}, 5, 200);
}
BENCHMARK(BM_ResourceFileOverTheTextCap_300MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Near-budget fixtures pass: every case is sent, one per request.
void BM_FixturesNearTheBudget_1000CasesSharing4_9MiB(benchmark::State& state) {
  peakMemory(state, fixture().sharedNearBudget, {"boundaries", "test"}, 0, 64);
}
BENCHMARK(BM_FixturesNearTheBudget_1000CasesSharing4_9MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_FixturesNearTheBudget_100CasesEachOwn4_9MiB(benchmark::State& state) {
  peakMemory(state, fixture().ownNearBudget, {"boundaries", "test"}, 0, 64);
}
BENCHMARK(BM_FixturesNearTheBudget_100CasesEachOwn4_9MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_FixturesNearTheBudget_20CasesSharingADense5MiB(benchmark::State& state) {
  peakMemory(state, fixture().denseNearBudget, {"boundaries", "test"}, 0, 64);
}
BENCHMARK(BM_FixturesNearTheBudget_20CasesSharingADense5MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ManyCases_Parse100kAgainst10x10k(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  clock::duration many{}, tenth{};
  for (auto _ : state) {
    auto t0 = clock::now();
    auto a = ostrel::tester::LoadSuites(fixture().manyCases.path(), {});
    auto t1 = clock::now();
    auto b = ostrel::tester::LoadSuites(fixture().tenthCases.path(), {});
    auto t2 = clock::now();
    if (!a || !b) {
      state.SkipWithError("the suites did not parse");
      return;
    }
    many += t1 - t0;
    tenth += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double m = std::chrono::duration<double>(many).count() / n;
  const double t = std::chrono::duration<double>(tenth).count() / n;
  state.counters["parse_100k_s"] = m;
  state.counters["parse_10k_s"] = t;
  state.counters["ratio"] = t > 0 ? m / (10 * t) : 0;
}
BENCHMARK(BM_ManyCases_Parse100kAgainst10x10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ManyCases_WholeRun100k(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  clock::duration total{};
  for (auto _ : state) {
    auto t0 = clock::now();
    auto r = run(fixture().manyCases, {"boundaries", "test"});
    total += clock::now() - t0;
    if (r.exitCode != 0) {
      state.SkipWithError(("the run failed: " + r.err).c_str());
      return;
    }
  }
  const double s = std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
  state.counters["run_s"] = s;
  state.counters["goal_s"] = 5;
  state.counters["ratio"] = s / 5;
}
BENCHMARK(BM_ManyCases_WholeRun100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The working tree is empty; the run's store only has to say so.
class EmptyStore : public ostrel::tester::Store {
 public:
  ostrel::errors::Result<ostrel::domain::ResourceSet> Load(const ostrel::platform::context::Context&) override {
    return ostrel::domain::ResourceSet{};
  }
};

// Notes when the first request is made and ends the run there.
class FirstRequest : public ostrel::tester::Evaluator {
 public:
  ostrel::errors::Result<ostrel::domain::BoundaryTestResult> TestBoundaries(const ostrel::platform::context::Context&,
                                                                    const ostrel::domain::BoundaryTest&) override {
    at = std::chrono::steady_clock::now();
    return ostrel::errors::Fail(ostrel::errors::New("stop after the first request"));
  }
  std::chrono::steady_clock::time_point at{};
};

void BM_ManyCases_FirstRequest100kAgainstParse(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const std::string back = std::filesystem::current_path().string();
  // The binary runs from the working directory, which it names ".".
  if (::chdir(fixture().manyCases.path().c_str()) != 0) std::abort();
  clock::duration parse{}, first{};
  for (auto _ : state) {
    auto t0 = clock::now();
    auto suites = ostrel::tester::LoadSuites(".", {});
    auto t1 = clock::now();
    EmptyStore store;
    FirstRequest eval;
    auto runner = ostrel::tester::New(&store, &eval, ".", nullptr);
    auto t2 = clock::now();
    auto report = runner->Run(ostrel::platform::context::Context(), {});
    if (!suites || report || eval.at == clock::time_point{}) {
      state.SkipWithError("the run did not reach its first request");
      break;
    }
    parse += t1 - t0;
    first += eval.at - t2;
  }
  if (::chdir(back.c_str()) != 0) std::abort();
  const double n = static_cast<double>(state.iterations());
  const double p = std::chrono::duration<double>(parse).count() / n;
  const double f = std::chrono::duration<double>(first).count() / n;
  state.counters["parse_s"] = p;
  state.counters["first_request_s"] = f;
  state.counters["ratio"] = p > 0 ? f / p : 0;
}
BENCHMARK(BM_ManyCases_FirstRequest100kAgainstParse)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
