// PNG decoding against ISA-L's inflate alone on the same image data: the compressed stream of the
// file's IDAT chunks inflated in one call into one buffer (the least inflate can take), then the
// program's decoders on the whole file, from memory, from a file and row by row. The decoders
// walk the chunks, check the CRCs and filter bytes and undo the filters besides; their time over
// the inflate-alone time is how far decoding is from the speed of inflate.
//
// The image is TANDREL_BENCH_PNG when set (for instance the 4096 x 4096 source of
// bench/compare_image_tools.py), else a 4096 x 4096 photograph-like RGBA image written by libpng
// as most tools write (zlib level 6, its adaptive filters, chunks of 8 KiB). Wall times: the
// decoders run on threads of their own.
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/isal_loader.hpp"
#include "image/png_codec.hpp"
#include "image_bench_support.hpp"

namespace {

using tandrel::image::RgbaImage;

std::string g_temp_png;  // the generated image on disk, removed at exit

const tandrel::image::DecodeLimits kAny = [](uint32_t, uint32_t) { return tandrel::Status{}; };

std::vector<uint8_t> libpng_file(const RgbaImage& img) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), d, d + n);
      },
      nullptr);
  png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < img.height; ++y) png_write_row(png, img.row(y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

struct Source {
  std::vector<uint8_t> file;  // the PNG file's bytes
  std::string path;           // the same on disk
  std::vector<uint8_t> zlib;  // its IDAT contents joined
  size_t raw_bytes = 0;       // the inflated size: the rows with their filter bytes
};

const Source& source() {
  static const Source made = [] {
    Source s;
    if (const char* given = std::getenv("TANDREL_BENCH_PNG")) {
      std::ifstream in(given, std::ios::binary);
      s.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      s.path = given;
    } else {
      const RgbaImage img = tandrel::bench::photo_like_image(4096, 4096);
      s.file = libpng_file(img);
      s.path = g_temp_png =
          (std::filesystem::temp_directory_path() / ("tandrel-png-bench-" + std::to_string(::getpid()) + ".png"))
              .string();
      std::ofstream(s.path, std::ios::binary).write(reinterpret_cast<const char*>(s.file.data()), s.file.size());
      std::atexit([] { std::filesystem::remove(g_temp_png); });
    }
    uint32_t width = 0, height = 0, bpp = 4;
    for (size_t p = 8; p + 12 <= s.file.size();) {
      const uint8_t* c = s.file.data() + p;
      const uint32_t len = uint32_t{c[0]} << 24 | uint32_t{c[1]} << 16 | uint32_t{c[2]} << 8 | c[3];
      if (std::memcmp(c + 4, "IHDR", 4) == 0) {
        width = uint32_t{c[8]} << 24 | uint32_t{c[9]} << 16 | uint32_t{c[10]} << 8 | c[11];
        height = uint32_t{c[12]} << 24 | uint32_t{c[13]} << 16 | uint32_t{c[14]} << 8 | c[15];
        bpp = c[17] == 2 ? 3 : 4;
      }
      if (std::memcmp(c + 4, "IDAT", 4) == 0) s.zlib.insert(s.zlib.end(), c + 8, c + 8 + len);
      p += 12 + size_t{len};
    }
    s.raw_bytes = size_t{height} * (size_t{width} * bpp + 1);
    return s;
  }();
  return made;
}

void BM_InflateAlone(benchmark::State& state) {
  const Source& s = source();
  const tandrel::Isal* isal = tandrel::isal();
  if (isal == nullptr) {
    state.SkipWithError("ISA-L is not installed");
    return;
  }
  std::vector<uint8_t> out(s.raw_bytes);
  for (auto _ : state) {
    inflate_state z{};
    isal->inflate_init(&z);
    z.crc_flag = ISAL_ZLIB;
    z.next_in = const_cast<uint8_t*>(s.zlib.data());
    z.avail_in = static_cast<uint32_t>(s.zlib.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uint32_t>(out.size());
    if (isal->inflate(&z) < 0) state.SkipWithError("inflate failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.raw_bytes));
}
BENCHMARK(BM_InflateAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeFromMemory(benchmark::State& state) {
  const Source& s = source();
  for (auto _ : state) benchmark::DoNotOptimize(tandrel::image::decode_png(s.file, kAny).value());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source().raw_bytes));
}
BENCHMARK(BM_DecodeFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeFromFile(benchmark::State& state) {
  const Source& s = source();
  for (auto _ : state) benchmark::DoNotOptimize(tandrel::image::decode_png_file(s.path, kAny).value());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source().raw_bytes));
}
BENCHMARK(BM_DecodeFromFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Row by row into one buffer, as crop reads, then the end of the file.
void BM_RowsFromFile(benchmark::State& state) {
  const Source& s = source();
  for (auto _ : state) {
    auto reader = tandrel::image::PngRowReader::open(s.path, kAny).value();
    std::vector<uint8_t> row(size_t{reader->width()} * 4);
    for (uint32_t y = 0; y < reader->height(); ++y) {
      if (!reader->read_row(row.data()).ok()) state.SkipWithError("read failed");
    }
    if (!reader->finish().ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(row.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source().raw_bytes));
}
BENCHMARK(BM_RowsFromFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
