// The program's own CPU time per `image generate` run against the fake platform on loopback: a
// quote-only run, and a whole generate-wait-download with and without canvas delivery. The child's
// user and system time is measured, so the fake's answers and the polling sleeps do not count, and
// the result is a 2x2 PNG, so download bytes do not either. Goal: under 20 ms a command.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "local/image_codec.hpp"
#include "support/fake_accounts.hpp"
#include "support/fake_canvas.hpp"
#include "support/fake_generation.hpp"
#include "support/fake_server.hpp"
#include "support/package.hpp"

namespace {

using namespace tandrel::test;

struct Platform {
  Platform() {
    std::filesystem::create_directories(sandbox.work_dir());
    accounts.add_project({"proj-1", "Game"});
    accounts.issue_tokens();
    write_logged_in_session(sandbox.config_dir(), server.api_url(), "user-1", accounts.access_token(),
                            accounts.refresh_token(), 4102444800000);
    generation.publish("image.generate", {"nano_banana_2"});
    tandrel::local::RgbaImage image(2, 2);
    auto png = tandrel::local::encode_png(image).value();
    generation.add_cdn_file("a.png", std::string(png.begin(), png.end()), "image/png");
    generation.plan_tasks({{"queued", "succeeded"}, {"a.png"}});
  }
  FakeServer server;
  FakeAccounts accounts{server};
  FakeCanvas canvas{server, "proj-1"};
  FakeGeneration generation{server};
  CliSandbox sandbox{server.api_url()};
};

double children_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void run_generate(benchmark::State& state, std::vector<std::string> extra) {
  Platform platform;
  std::vector<std::string> args = {"image",    "generate",  "--model",         "nano_banana_2",
                                   "--prompt", "a red fox", "--poll-interval", "1ms"};
  args.insert(args.end(), extra.begin(), extra.end());
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const double before = children_cpu_ms();
    ChildResult r = platform.sandbox.run(args);
    total += children_cpu_ms() - before;
    if (r.exit_code != 0) {
      state.SkipWithError(r.err.c_str());
      break;
    }
    ++runs;
  }
  if (runs > 0) state.counters["child_cpu_ms"] = total / static_cast<double>(runs);
}

void BM_QuoteOnly(benchmark::State& state) { run_generate(state, {"--quote-only", "--no-attach"}); }
BENCHMARK(BM_QuoteOnly)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_GenerateWaitDownload(benchmark::State& state) {
  run_generate(state, {"--no-attach", "--wait", "--output", "fox.png", "--overwrite"});
}
BENCHMARK(BM_GenerateWaitDownload)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_GenerateIntoCanvas(benchmark::State& state) {
  run_generate(state, {"--project-id", "proj-1", "--wait", "--output", "fox.png", "--overwrite"});
}
BENCHMARK(BM_GenerateIntoCanvas)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
