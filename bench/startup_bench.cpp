// Start-up cost of `ostrelctl version` (spawn, run, exit, as a shell or CI
// job pays it) against a minimal C++ program spawned the same way; the
// ratio benchmark runs both in each iteration and reports version_us,
// baseline_us and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Spawns the program with its output sent to /dev/null and waits for it.
void spawnAndWait(benchmark::State& state, const char* path, std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>(path)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, path, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    state.SkipWithError("posix_spawn failed");
    return;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the program did not exit 0");
}

void BM_OstrelctlVersion(benchmark::State& state) {
  for (auto _ : state) spawnAndWait(state, OSTRELCTL_BINARY, {"version"});
}
BENCHMARK(BM_OstrelctlVersion)->Unit(benchmark::kMicrosecond);

void BM_MinimalProgram(benchmark::State& state) {
  for (auto _ : state) spawnAndWait(state, BENCH_TRUE_BINARY, {});
}
BENCHMARK(BM_MinimalProgram)->Unit(benchmark::kMicrosecond);

void BM_VersionToMinimalRatio(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  clock::duration version{}, baseline{};
  for (auto _ : state) {
    auto t0 = clock::now();
    spawnAndWait(state, OSTRELCTL_BINARY, {"version"});
    auto t1 = clock::now();
    spawnAndWait(state, BENCH_TRUE_BINARY, {});
    auto t2 = clock::now();
    version += t1 - t0;
    baseline += t2 - t1;
  }
  double n = static_cast<double>(state.iterations());
  double v = std::chrono::duration<double, std::micro>(version).count() / n;
  double b = std::chrono::duration<double, std::micro>(baseline).count() / n;
  state.counters["version_us"] = v;
  state.counters["baseline_us"] = b;
  state.counters["ratio"] = b > 0 ? v / b : 0;
}
BENCHMARK(BM_VersionToMinimalRatio)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
