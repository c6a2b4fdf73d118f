// Whole-process comparison of GLB to OBJ conversion: `tandrel-cli __model-convert IN obj OUT`
// (which also packs model.zip) against `assimp export IN.glb OUT.obj` on the same large GLB, each
// run as a child process. Reports both wall times and peak resident sizes and their ratios
// (ours / assimp); the goal is a time ratio of at most 0.5 and a memory ratio of at most 1.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "model_bench_support.hpp"

namespace {

using namespace tandrel::bench;

constexpr int kGrid = 700;  // 490,000 vertices, 977,202 triangles

void BM_GlbToObjAgainstAssimp(benchmark::State& state) {
  Workspace ws(kGrid);
  std::optional<Ratios> r = compare_with_assimp(state, ws, "obj", [&](const fs::path& out) {
    return std::vector<std::string>{TANDREL_CLI_BIN, "__model-convert", (ws.root() / "in").string(), "obj",
                                    out.string()};
  });
  if (!r) return;
  std::printf("GLB (%d x %d grid) to OBJ: time ratio %.3f (target <= 0.5), peak memory ratio %.3f (target <= 1)\n",
              kGrid, kGrid, r->time, r->memory);
}
BENCHMARK(BM_GlbToObjAgainstAssimp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
