// In-process timings of the local image kernels: the separable resampler per filter (opaque and
// half-transparent sources), PNG encoding of a result and decoding of a large source, and the
// auto-split analysis of sheets with scattered specks.
#include <benchmark/benchmark.h>

#include <random>

#include "image_bench_support.hpp"
#include "local/auto_split.hpp"
#include "local/image_codec.hpp"
#include "local/resample.hpp"

namespace {

using tandrel::local::RgbaImage;

RgbaImage noise_image(uint32_t w, uint32_t h, double visible) {
  RgbaImage img(w, h);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::bernoulli_distribution on(visible);
  for (size_t i = 0; i < size_t{w} * h; ++i) {
    img.pixels[i * 4] = static_cast<uint8_t>(byte(rng));
    img.pixels[i * 4 + 1] = static_cast<uint8_t>(byte(rng));
    img.pixels[i * 4 + 2] = static_cast<uint8_t>(byte(rng));
    img.pixels[i * 4 + 3] = on(rng) ? 255 : 0;
  }
  return img;
}

void BM_Resize4096To1024(benchmark::State& state) {
  static const RgbaImage src = noise_image(4096, 4096, 1.0);
  const auto filter = static_cast<tandrel::local::ResizeFilter>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tandrel::local::resize_image(src, 1024, 1024, filter));
  state.SetItemsProcessed(state.iterations() * 4096 * 4096);
}
BENCHMARK(BM_Resize4096To1024)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// Half the pixels transparent, scattered: every row takes the alpha-weighted path.
void BM_ResizeTransparent4096To1024(benchmark::State& state) {
  static const RgbaImage src = noise_image(4096, 4096, 0.5);
  const auto filter = static_cast<tandrel::local::ResizeFilter>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tandrel::local::resize_image(src, 1024, 1024, filter));
  state.SetItemsProcessed(state.iterations() * 4096 * 4096);
}
BENCHMARK(BM_ResizeTransparent4096To1024)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_EncodePng1024(benchmark::State& state) {
  static const RgbaImage img =
      tandrel::local::resize_image(noise_image(2048, 2048, 1.0), 1024, 1024, tandrel::local::ResizeFilter::Lanczos3);
  for (auto _ : state) benchmark::DoNotOptimize(tandrel::local::encode_png(img, tandrel::local::PngSpeed::Fast));
}
BENCHMARK(BM_EncodePng1024)->Unit(benchmark::kMillisecond);

// A 4096 x 4096 photograph-like PNG (smooth gradients, light noise) decoded from memory: ISA-L's
// inflate and the row filters undone, one thread.
void BM_DecodePng4096(benchmark::State& state) {
  static const std::vector<uint8_t> png = [] {
    const RgbaImage img = tandrel::bench::photo_like_image(4096, 4096);
    return tandrel::local::encode_png(img, tandrel::local::PngSpeed::Fast).value();
  }();
  const tandrel::image::DecodeLimits any = [](uint32_t, uint32_t) { return tandrel::Status{}; };
  for (auto _ : state) benchmark::DoNotOptimize(tandrel::image::decode_png(png, any));
  state.SetBytesProcessed(state.iterations() * int64_t{4096} * 4096 * 4);
}
BENCHMARK(BM_DecodePng4096)->Unit(benchmark::kMillisecond);

// A sheet of isolated specks (a share of the pixels, in percent) at a merge distance: merging
// work grows with the pixels, not with the square of the distance. The 10000 x 10000 case holds
// 800 MB (the image and its labels).
void BM_AutoSplitAnalysis(benchmark::State& state) {
  const uint32_t side = static_cast<uint32_t>(state.range(0));
  const uint32_t distance = static_cast<uint32_t>(state.range(1));
  const RgbaImage img = noise_image(side, side, static_cast<double>(state.range(2)) / 100.0);
  for (auto _ : state) benchmark::DoNotOptimize(tandrel::local::analyze_auto_split(img, 0, distance, 8));
  state.SetItemsProcessed(state.iterations() * side * side);
}
BENCHMARK(BM_AutoSplitAnalysis)
    ->Args({1024, 1, 2})
    ->Args({2048, 1, 2})
    ->Args({2048, 100, 2})
    ->Args({2048, 100, 10})
    ->Args({10000, 100, 10})
    ->Unit(benchmark::kMillisecond);

}  // namespace
