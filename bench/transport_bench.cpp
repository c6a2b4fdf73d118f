// Decoding API answers: a large task listing goes through the size cap, the nesting scan and the
// JSON parse on every request, so this cost sits on the path of every listing command.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/transport.hpp"

namespace {

std::string listing(int items) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < items; ++i) {
    std::string n = std::to_string(i);
    list.push_back(
        {{"id", std::string("task-").append(n)},
         {"status", "succeeded"},
         {"progress", 100},
         {"resultResources", {{{"id", std::string("r").append(n)}, {"cdnUrl", "https://cdn.example/x.png"}}}},
         {"metadata", {{"prompt", std::string(200, 'p')}}}});
  }
  return nlohmann::json{{"success", true}, {"data", {{"items", list}}}}.dump();
}

void BM_ParseApiAnswer(benchmark::State& state) {
  const std::string body = listing(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto parsed = tandrel::platform::parse_api_json(body);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseApiAnswer)->Arg(100)->Arg(10000);

}  // namespace
