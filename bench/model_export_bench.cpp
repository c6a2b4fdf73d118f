// Whole-process comparison of the local model export: `tandrel-cli 3d export --file BIG.glb
// --format obj|fbx --no-attach` (the parent, which copies the input, supervises the converter
// child and moves the result into place) against `assimp export BIG.glb OUT.obj|OUT.fbx`, on a
// generated GLB of about one million triangles, plain and with a 1024 x 1024 base colour texture
// (which the converter decodes and encodes again as PNG). Runs in interleaved pairs; times are
// medians, peak memory is that of the largest process of each side.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "model_bench_support.hpp"

namespace {

using namespace tandrel::bench;

constexpr int kGrid = 708;  // 501,264 vertices, 999,698 triangles

void BM_ExportAgainstAssimp(benchmark::State& state, const char* format, Texture texture, double time_goal) {
  Workspace ws(kGrid, texture);
  const std::string input = (ws.root() / "in" / "model.glb").string();
  std::optional<Ratios> r = compare_with_assimp(state, ws, format, [&](const fs::path& out) {
    return std::vector<std::string>{TANDREL_PACKAGE_CLI, "3d",   "export",      "--file",       input,
                                    "--format",          format, "--no-attach", "--output-dir", out.string()};
  });
  if (!r) return;
  std::printf(
      "3d export of a %d x %d grid GLB%s to %s: wall ratio %.3f (pairs %.3f-%.3f, target <= %.1f), CPU ratio %.3f, "
      "peak memory ratio %.3f (target <= 0.3)\n",
      kGrid, kGrid, texture == Texture::none ? "" : " with a 1024 x 1024 texture", format, r->time, r->pair_min,
      r->pair_max, time_goal, r->cpu, r->memory);
}
BENCHMARK_CAPTURE(BM_ExportAgainstAssimp, obj, "obj", Texture::none, 0.3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ExportAgainstAssimp, obj_textured, "obj", Texture::photo_1024, 0.2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ExportAgainstAssimp, fbx, "fbx", Texture::none, 0.3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ExportAgainstAssimp, fbx_textured, "fbx", Texture::photo_1024, 0.3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace
