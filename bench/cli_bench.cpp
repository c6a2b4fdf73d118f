// Start-up cost of the front end: `--version` and the parse of the largest command, in process and
// (for --version) as a whole child process measured by its own CPU time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "../tests/support/tree_samples.hpp"
#include "cli/root.hpp"

namespace {

const char* no_env(const char*) { return nullptr; }

// The leaf with the most options, given every option the relations allow.
const tandrel::test::LeafSample& largest_leaf() {
  static const tandrel::test::LeafSample sample = [] {
    auto leaves = tandrel::test::sample_leaves(tandrel::cli::kRootCommand);
    tandrel::test::LeafSample best;
    for (auto& l : leaves) {
      if (!best.spec || l.spec->options.size() > best.spec->options.size()) best = l;
    }
    return best;
  }();
  return sample;
}

void BM_VersionInProcess(benchmark::State& state) {
  std::vector<std::string> args = {"/pkg/bin/tandrel-cli", "--version"};
  for (auto _ : state) {
    auto p = tandrel::cli::parse_cli(args, no_env);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_VersionInProcess);

void BM_ParseLargestCommand(benchmark::State& state) {
  const auto& leaf = largest_leaf();
  if (!leaf.spec) {
    state.SkipWithError("no leaf commands declared");
    return;
  }
  for (auto _ : state) {
    auto p = tandrel::cli::parse_cli(leaf.full, no_env);
    if (!p.cli) {
      state.SkipWithError(p.report->text.c_str());
      break;
    }
    benchmark::DoNotOptimize(p);
  }
  std::string label;
  for (const auto& part : leaf.path) label += part + " ";
  state.SetLabel(label + "(" + std::to_string(leaf.full.size()) + " args)");
}
BENCHMARK(BM_ParseLargestCommand);

// The whole process: exec, dynamic loading, static initialisation, parse, print, exit. Reports the
// child's user+system CPU time per run as "child_cpu_ms".
void BM_VersionProcess(benchmark::State& state) {
  double cpu_ms = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char arg0[] = "tandrel-cli";
    char arg1[] = "--version";
    char* argv[] = {arg0, arg1, nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, TANDREL_CLI_BIN, &actions, nullptr, argv, envp) != 0) {
      state.SkipWithError("cannot start tandrel-cli");
      break;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    getrusage(RUSAGE_CHILDREN, &after);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    cpu_ms += (ms(after.ru_utime) - ms(before.ru_utime)) + (ms(after.ru_stime) - ms(before.ru_stime));
    ++runs;
  }
  if (runs > 0) state.counters["child_cpu_ms"] = cpu_ms / static_cast<double>(runs);
}
BENCHMARK(BM_VersionProcess)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
