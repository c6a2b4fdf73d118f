// Whole-process comparison of the local model export: `tandrel-cli 3d export --file BIG.glb
// --format obj --no-attach` (the parent, which copies the input, supervises the converter child
// and moves the result into place) against `assimp export BIG.glb OUT.obj`, on a generated GLB of
// about one million triangles. Peak memory is that of the largest process of each run. The goal
// is at most 0.3 of assimp's time and of its peak memory.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "model_bench_support.hpp"

namespace {

using namespace tandrel::bench;

constexpr int kGrid = 708;  // 501,264 vertices, 999,698 triangles

void BM_ExportObjAgainstAssimp(benchmark::State& state) {
  Workspace ws(kGrid);
  const std::string input = (ws.root() / "in" / "model.glb").string();
  std::optional<Ratios> r = compare_with_assimp(state, ws, [&](const fs::path& out) {
    return std::vector<std::string>{TANDREL_PACKAGE_CLI, "3d",  "export",      "--file",       input,
                                    "--format",          "obj", "--no-attach", "--output-dir", out.string()};
  });
  if (!r) return;
  std::printf(
      "3d export of a %d x %d grid GLB to OBJ: time ratio %.3f (target <= 0.3), peak memory ratio %.3f (target <= "
      "0.3)\n",
      kGrid, kGrid, r->time, r->memory);
}
BENCHMARK(BM_ExportObjAgainstAssimp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
