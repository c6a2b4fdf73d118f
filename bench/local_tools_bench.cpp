// In-process timings of the local tools: measuring a portrait's visible figure, reading frame
// times from ffmpeg's diagnostics of a long extraction, and composing a sprite sheet and a GIF
// from many frames on disk (decode, layout, encode, write).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "local/compose_sequence.hpp"
#include "local/image_codec.hpp"
#include "local/portrait_alignment.hpp"
#include "local/video_frames.hpp"

namespace {

namespace fs = std::filesystem;
using tandrel::local::RgbaImage;

// Joins pieces by appending (GCC 12 warns falsely on chains of literal + std::string).
std::string cat(std::initializer_list<std::string_view> parts) {
  // The views may point at temporaries such as std::to_string results, which live until the
  // caller's full expression ends; the text is copied into out before that.
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// Fills a rectangle and leaves a margin of an eighth of the height above and below and a quarter
// of the width on each side. At 4096 x 4096 that is columns 1024 to 3071 and rows 512 to 3583.
RgbaImage figure(uint32_t w, uint32_t h) {
  RgbaImage img(w, h);
  for (uint32_t y = h / 8; y < h - h / 8; ++y)
    for (uint32_t x = w / 4; x < w - w / 4; ++x) {
      uint8_t* p = img.at(x, y);
      // The cast keeps the low 8 bits, so the colour repeats every 256 pixels: x = 300 gives 44.
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = 90;
      p[3] = 255;
    }
  return img;
}

void BM_MeasurePortrait4096(benchmark::State& state) {
  static const RgbaImage img = figure(4096, 4096);
  for (auto _ : state) benchmark::DoNotOptimize(tandrel::local::measure_portrait_geometry(img, 8));
  state.SetItemsProcessed(state.iterations() * 4096 * 4096);
}
BENCHMARK(BM_MeasurePortrait4096)->Unit(benchmark::kMillisecond);

void BM_ShowinfoTimes(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    // Frame i advances pts by 512 and time by a twelfth of a second: i = 12 gives pts 6144 and
    // pts_time 1.000000.
    text += cat({"[Parsed_showinfo_3 @ 0x55d0c0] n:", std::to_string(i), " pts:", std::to_string(i * 512),
                 " pts_time:", std::to_string(i / 12.0),
                 " duration:512 fmt:rgb24 sar:1/1 s:64x48 i:P iskey:0 type:P checksum:0A1B2C3D "
                 "plane_checksum:[0A1B2C3D]\n"});
    // A line without a time after each frame, so the reader also has to get past lines that yield
    // nothing.
    text += "[Parsed_showinfo_3 @ 0x55d0c0] color_range:unknown color_space:unknown color_primaries:unknown\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(tandrel::local::showinfo_frame_times(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ShowinfoTimes)->Unit(benchmark::kMillisecond);

// 400 frames of 64x64 on disk; each iteration composes them into a new output.
class FrameDir {
 public:
  FrameDir() : dir_(fs::temp_directory_path() / cat({"tandrel-bench-frames-", std::to_string(::getpid())})) {
    fs::create_directories(dir_);
    // Encoded once; the same bytes are written under 400 names.
    const auto png = tandrel::local::encode_png(figure(64, 64)).value();
    // The text is left open after the frames array so that two endings can be added: the sheet
    // plan gets 20 columns, which makes 20 rows of 400 frames, and the GIF plan is just closed.
    std::string plan = R"({"frames": [)";
    for (int i = 0; i < 400; ++i) {
      const std::string name = cat({"f", std::to_string(i), ".png"});
      // The temporary stream closes at the end of the statement, so the frame is written out
      // before anything reads it.
      std::ofstream(dir_ / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
      plan += cat({i ? "," : "", "{\"file\": \"", name, "\", \"durationMs\": 50}"});
    }
    std::ofstream(dir_ / "sheet-plan.json") << plan << R"(], "columns": 20})";
    std::ofstream(dir_ / "gif-plan.json") << plan << "]}";
  }
  ~FrameDir() {
    // The error_code form reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

void compose(benchmark::State& state, const char* plan, const char* extension) {
  // Shared by the sheet and GIF benchmarks: the first call writes the frames, and they are removed
  // at normal program exit.
  static const FrameDir frames;
  int run = 0;
  for (auto _ : state) {
    tandrel::args::image::ComposeArgs o;
    o.plan = frames.path() / plan;
    // The counter gives each iteration a new name, out0.png, then out1.png.
    o.output = frames.path() / cat({"out", std::to_string(run++), extension});
    auto printed = tandrel::local::run_compose_sequence(o, tandrel::local::LocalDeliveryArgs{true, nullptr});
    if (!printed) {
      state.SkipWithError(printed.error().full().c_str());
      break;
    }
    // Deleting the output and its sidecar is kept off the clock, and stops results piling up on
    // disk.
    state.PauseTiming();
    fs::remove(o.output);
    fs::remove(tandrel::local::compose_sidecar_path(o.output));
    state.ResumeTiming();
  }
  // Items are input frames, 400 per iteration, so both formats report frames per second.
  state.SetItemsProcessed(state.iterations() * 400);
}

void BM_ComposeSheet400(benchmark::State& state) { compose(state, "sheet-plan.json", ".png"); }
BENCHMARK(BM_ComposeSheet400)->Unit(benchmark::kMillisecond);

void BM_ComposeGif400(benchmark::State& state) { compose(state, "gif-plan.json", ".gif"); }
BENCHMARK(BM_ComposeGif400)->Unit(benchmark::kMillisecond);

}  // namespace
