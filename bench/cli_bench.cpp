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

// Measures the start-up cost of a command-line program, once by calling parse_cli directly and
// once by starting a child process and reading its CPU time from the kernel. The in-process
// benchmarks prepare their arguments before the timed loop and pass no_env as the environment
// lookup, so the caller's variables cannot change the result. The process benchmarks share
// run_process_bench, which adds up what child_cpu_ms returns for each start and publishes the mean
// as a counter. A failed parse or start marks the benchmark as skipped and leaves the loop.
const char* no_env(const char*) { return nullptr; }

// The leaf with the most options, given every option the relations allow.
const tandrel::test::LeafSample& largest_leaf() {
  // Built on the first call and kept for the life of the process, so the references handed out
  // stay valid and the walk over the command tree is not repeated.
  static const tandrel::test::LeafSample sample = [] {
    auto leaves = tandrel::test::sample_leaves(tandrel::cli::kRootCommand);
    tandrel::test::LeafSample best;
    for (auto& l : leaves) {
      // The null test accepts the first leaf even if it has no options, and keeps the size
      // comparison from reading through a null spec. The comparison is strict, so a tie keeps the
      // earlier leaf: with 3, 7 and 7 options the second one wins.
      if (!best.spec || l.spec->options.size() > best.spec->options.size()) best = l;
    }
    return best;
  }();
  return sample;
}

// The argument vector is built once, so an iteration covers the parse and the destruction of its
// result.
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
  // With no leaves the default sample comes back with a null spec, and there is nothing to parse.
  if (!leaf.spec) {
    state.SkipWithError("no leaf commands declared");
    return;
  }
  for (auto _ : state) {
    auto p = tandrel::cli::parse_cli(leaf.full, no_env);
    // The report is read only when no parsed command came back. SkipWithError does not end the
    // loop by itself, hence the break.
    if (!p.cli) {
      state.SkipWithError(p.report->text.c_str());
      break;
    }
    benchmark::DoNotOptimize(p);
  }
  // The label is put together after the loop so that its string work is not timed. Path parts "a"
  // and "b" with 34 arguments give "a b (34 args)".
  std::string label;
  for (const auto& part : leaf.path) label += part + " ";
  state.SetLabel(label + "(" + std::to_string(leaf.full.size()) + " args)");
}
BENCHMARK(BM_ParseLargestCommand);

// Runs `program --version` with no environment and returns the child's user+system CPU time.
double child_cpu_ms(const char* program, bool* ok) {
  // RUSAGE_CHILDREN is a running total over the children already waited for, so one child's share
  // is the difference of two readings. No other child may be reaped between them.
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only descriptor 1 is redirected, which keeps the version text out of the benchmark's own
  // report; error output still goes where this process sends it.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Writable arrays, because posix_spawn takes pointers to non-const characters. The child sees
  // this name as its argv[0] whichever program is started.
  char arg0[] = "tandrel-cli";
  char arg1[] = "--version";
  char* argv[] = {arg0, arg1, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  *ok = posix_spawn(&pid, program, &actions, nullptr, argv, envp) == 0;
  // Released before the result is tested, so both the failed and the successful start free it.
  posix_spawn_file_actions_destroy(&actions);
  if (!*ok) return 0;
  int status = 0;
  // The child's times join the RUSAGE_CHILDREN total only once it has been waited for, so this
  // must come before the second reading.
  waitpid(pid, &status, 0);
  getrusage(RUSAGE_CHILDREN, &after);
  // Seconds and microseconds become milliseconds: 0 s and 2500 us give 2.5.
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return (ms(after.ru_utime) - ms(before.ru_utime)) + (ms(after.ru_stime) - ms(before.ru_stime));
}

// The framework's own time column also covers spawning and waiting; the child_cpu_ms counter holds
// just the CPU time charged to the children.
void run_process_bench(benchmark::State& state, const char* program) {
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    bool ok = false;
    total += child_cpu_ms(program, &ok);
    if (!ok) {
      state.SkipWithError("cannot start the program");
      break;
    }
    ++runs;
  }
  // If the very first start fails there are no runs to divide by, and the counter is left out.
  // Three runs of 2.0, 2.5 and 3.0 ms publish 2.5.
  if (runs > 0) state.counters["child_cpu_ms"] = total / static_cast<double>(runs);
}

// The typical large command line: `image generate` with twenty options, repeatable and
// comma-split ones among them, in both value forms.
void BM_ParseImageGenerate20(benchmark::State& state) {
  const std::vector<std::string> args = {"/pkg/bin/tandrel-cli",
                                         "image",
                                         "generate",
                                         "--model",
                                         "gpt-image-2",
                                         "--prompt",
                                         "a knight in silver armour, side view",
                                         "--palette-id",
                                         "pal-1",
                                         "--mode=flare",
                                         "--pixel-width",
                                         "64",
                                         "--pixel-height",
                                         "64",
                                         "--project-id",
                                         "proj-1",
                                         "--function",
                                         "image.generate",
                                         "--binding=b-1",
                                         "--session-file",
                                         "/tmp/session.json",
                                         "--api-url",
                                         "https://api.example.com/api/v1",
                                         "--wait",
                                         "--download",
                                         "--output",
                                         "knight.png",
                                         "--overwrite",
                                         "--json",
                                         "--poll-interval",
                                         "3s",
                                         "--timeout=5m",
                                         "--reference-file",
                                         "refs/knight.png",
                                         "--post-process",
                                         "remove-background,upscale"};
  for (auto _ : state) {
    auto p = tandrel::cli::parse_cli(args, no_env);
    // An option that the parser no longer accepts shows up here as a skipped benchmark, not as a
    // misleadingly quick timing of the error path.
    if (!p.cli) {
      state.SkipWithError(p.report->text.c_str());
      break;
    }
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ParseImageGenerate20);

// The whole process: exec, dynamic loading, static initialisation, parse, print, exit.
void BM_VersionProcess(benchmark::State& state) { run_process_bench(state, TANDREL_CLI_BIN); }
// The fixed count makes the mean cover 200 starts, the same number as BM_ExecFloor, so the two
// counters can be set side by side.
BENCHMARK(BM_VersionProcess)->Unit(benchmark::kMillisecond)->Iterations(200);

// The floor of any process on this machine (exec and exit of /bin/true), for comparison.
void BM_ExecFloor(benchmark::State& state) { run_process_bench(state, "/bin/true"); }
BENCHMARK(BM_ExecFloor)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
