#include "local/image_edits.hpp"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image_fixtures.hpp"
#include "local/gif_animation.hpp"

namespace tandrel::local {
namespace {

using testing::TempDir;

TEST(Crop, BoundsTable) {
  struct Case {
    uint32_t x, w;
    bool ok;
  };
  const Case cases[] = {{10, 90, true}, {10, 91, false}, {0, 100, true},
                        {99, 1, true},  {100, 1, false}, {UINT32_MAX, 2, false}};
  for (const auto& c : cases) {
    Status st = check_crop_bounds(100, 50, c.x, 0, c.w, 50);
    EXPECT_EQ(st.ok(), c.ok) << c.x << "+" << c.w;
    if (!st.ok()) {
      EXPECT_EQ(st.error().full(), "crop rectangle exceeds source bounds");
    }
  }
}

TEST(Crop, CommandChecksSizeBeforeReadingAndReportsTheRectangle) {
  TempDir dir;
  testing::write_png(dir.file("in.png"), testing::pattern_image(100, 40));
  args::image::CropArgs o;
  o.output = testing::output_args(dir.file("missing.png"), dir.file("out.png"), false, true);
  o.width = 0;
  o.height = 5;
  EXPECT_EQ(run_image_crop(o, testing::kNoAttach).error().full(),
            "dimensions must be positive, at most 32768 per side and 100 million pixels");
  o.output.file = dir.file("in.png");
  o.x = 10;
  o.y = 5;
  o.width = 90;
  o.height = 30;
  auto r = run_image_crop(o, testing::kNoAttach);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(nlohmann::json::parse(r->text)["sourceRect"], nlohmann::json::parse("[10,5,90,30]"));
  auto out = load_static_image(o.output.output).value();
  EXPECT_EQ(out.pixels, copy_rect(testing::pattern_image(100, 40), 10, 5, 90, 30).pixels);
}

TEST(TrimAlpha, BoxTable) {
  RgbaImage img = testing::solid_image(20, 10, 0, 0, 0, 0);
  testing::fill_rect(img, 3, 2, 4, 5, 9);  // alpha 9: visible at the default threshold 8
  img.at(15, 8)[3] = 8;                    // alpha 8: not visible
  struct Case {
    uint8_t threshold;
    uint32_t padding;
    SourceRect expected;
  };
  const Case cases[] = {
      {8, 0, {3, 2, 4, 5}},
      {8, 5, {0, 0, 12, 10}},           // clamped at the left, top and bottom
      {8, UINT32_MAX, {0, 0, 20, 10}},  // saturates instead of wrapping
      {7, 0, {3, 2, 13, 7}},            // the alpha-8 pixel now counts
      {9, 0, {0, 0, 20, 10}},           // nothing visible: the whole image
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_alpha_box(img, c.threshold, c.padding), c.expected)
        << static_cast<int>(c.threshold) << " " << c.padding;
  }
}

TEST(NineSlice, TargetEdgesTable) {
  struct Case {
    uint32_t size, a, b;
    std::array<uint32_t, 4> edges;
  };
  const Case cases[] = {
      {300, 10, 10, {0, 10, 290, 300}}, {20, 10, 10, {0, 10, 10, 20}},
      {20, 30, 10, {0, 15, 15, 20}},  // collapsed centre: 15 and 5
      {19, 16, 16, {0, 9, 9, 19}},      {5, 0, 0, {0, 0, 5, 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(nine_slice_target_edges(c.size, c.a, c.b), c.edges) << c.size;
}

TEST(NineSlice, CornersStayPixelExactAndInsetsMustLeaveACentre) {
  const RgbaImage src = testing::pattern_image(100, 100);
  auto out = nine_slice(src, 300, 50, 10, 10, 10, 10, ResizeFilter::Lanczos3);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(copy_rect(*out, 0, 0, 10, 10).pixels, copy_rect(src, 0, 0, 10, 10).pixels);
  EXPECT_EQ(copy_rect(*out, 290, 40, 10, 10).pixels, copy_rect(src, 90, 90, 10, 10).pixels);
  EXPECT_EQ(copy_rect(*out, 290, 0, 10, 10).pixels, copy_rect(src, 90, 0, 10, 10).pixels);
  // The top edge strip is the source strip stretched to 280 x 10.
  EXPECT_EQ(copy_rect(*out, 10, 0, 280, 10).pixels,
            resize_image(copy_rect(src, 10, 0, 80, 10), 280, 10, ResizeFilter::Lanczos3).pixels);

  // Collapsed: left 30 / right 10 to width 20 gives 15 + 5 columns and no centre.
  auto narrow = nine_slice(src, 20, 100, 30, 10, 10, 10, ResizeFilter::Nearest);
  ASSERT_TRUE(narrow.ok());
  EXPECT_EQ(copy_rect(*narrow, 15, 0, 5, 10).pixels,
            resize_image(copy_rect(src, 90, 0, 10, 10), 5, 10, ResizeFilter::Nearest).pixels);

  EXPECT_EQ(nine_slice(src, 50, 50, 50, 50, 1, 1, ResizeFilter::Lanczos3).error().full(),
            "nine-slice insets must leave at least one center pixel");
  EXPECT_EQ(nine_slice(src, 50, 50, 1, 1, 99, 1, ResizeFilter::Lanczos3).error().full(),
            "nine-slice insets must leave at least one center pixel");
  EXPECT_TRUE(nine_slice(src, 50, 50, 49, 50, 1, 1, ResizeFilter::Lanczos3).ok());
}

TEST(GifResize, FrameBudget) {
  const uint64_t mp = 1'000'000;
  EXPECT_TRUE(check_gif_frame_budget(124, mp, mp).ok());   // 125 frames of 1000x1000 to 1000x1000
  EXPECT_FALSE(check_gif_frame_budget(125, mp, mp).ok());  // the 126th
  EXPECT_TRUE(check_gif_frame_budget(1999, 1, 1).ok());
  EXPECT_EQ(check_gif_frame_budget(2000, 1, 1).error().full(),
            "GIF exceeds 2000 frames or 250 million total input/output frame pixels");
}

std::string gifsicle_info(const std::string& path) {
  const std::string cmd = "gifsicle --info '" + path + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST(GifResize, KeepsLoopSettingDelaysAndFrameCount) {
  TempDir dir;
  struct Case {
    GifRepeat repeat;
    const char* repeats_json;
    const char* gifsicle;
  };
  const Case cases[] = {
      {GifRepeat::finite(3), "3", "loop count 3"},
      {GifRepeat::infinite(), "\"infinite\"", "loop forever"},
      {GifRepeat::none(), "0", nullptr},
  };
  const bool have_gifsicle = std::system("gifsicle --version >/dev/null 2>&1") == 0;
  int n = 0;
  for (const auto& c : cases) {
    const std::string in = dir.file("in" + std::to_string(n) + ".gif");
    const std::string out = dir.file("out" + std::to_string(n++) + ".gif");
    testing::write_bytes(in, testing::gif_animation(20, 10, 3, c.repeat, {10, 3}));
    args::ResizeArgs o;
    o.output = testing::output_args(in, out, false, true);
    o.width = 8;
    o.height = 6;
    auto r = run_gif_resize(o, testing::kNoAttach);
    ASSERT_TRUE(r.ok()) << r.error().full();
    auto j = nlohmann::json::parse(r->text);
    EXPECT_EQ(j["repeats"], nlohmann::json::parse(c.repeats_json));
    EXPECT_EQ(j["frames"], 3);
    EXPECT_EQ(j["durationMs"], 100 + 30 + 100);
    EXPECT_EQ(j["width"], 8);
    auto screen = read_gif_screen(testing::read_bytes(out)).value();
    EXPECT_EQ(screen.repeat, c.repeat);
    EXPECT_EQ(screen.width, 8u);
    if (have_gifsicle) {
      const std::string info = gifsicle_info(out);
      EXPECT_NE(info.find("3 images"), std::string::npos) << info;
      EXPECT_NE(info.find("delay 0.03s"), std::string::npos) << info;
      if (c.gifsicle) {
        EXPECT_NE(info.find(c.gifsicle), std::string::npos) << info;
      } else {
        EXPECT_EQ(info.find("loop"), std::string::npos) << info;
      }
    }
  }
}

TEST(GifResize, RefusalsLeaveNoOutput) {
  TempDir dir;
  const std::string in = dir.file("in.gif");
  testing::write_bytes(in, testing::gif_animation(10, 10, 2, GifRepeat::infinite()));
  args::ResizeArgs o;
  o.output = testing::output_args(in, dir.file("out.png"), false, false);
  o.width = 5;
  o.height = 5;
  EXPECT_EQ(run_gif_resize(o, testing::kNoAttach).error().full(), "GIF resize output must end in .gif");
  o.output.output = dir.file("taken.gif");
  testing::write_bytes(o.output.output, {1});
  EXPECT_EQ(run_gif_resize(o, testing::kNoAttach).error().full(), "output already exists");
  // 2001 frames fail at the 2001st, before the output exists; 2000 pass.
  const std::string many = dir.file("many.gif");
  testing::write_bytes(many, testing::gif_animation(1, 1, 2001, GifRepeat::infinite()));
  args::ResizeArgs b = o;
  b.output = testing::output_args(many, dir.file("never.gif"), false, false);
  b.width = 2;
  b.height = 2;
  EXPECT_EQ(run_gif_resize(b, testing::kNoAttach).error().full(),
            "GIF exceeds 2000 frames or 250 million total input/output frame pixels");
  EXPECT_FALSE(std::filesystem::exists(b.output.output));
  testing::write_bytes(many, testing::gif_animation(1, 1, 2000, GifRepeat::infinite()));
  EXPECT_TRUE(run_gif_resize(b, testing::kNoAttach).ok());
  std::filesystem::remove(b.output.output);
  // Not a GIF at all.
  testing::write_png(dir.file("still.gif"), testing::solid_image(2, 2, 0, 0, 0, 255));
  b.output.file = dir.file("still.gif");
  b.width = 4;
  b.height = 4;
  EXPECT_FALSE(run_gif_resize(b, testing::kNoAttach).ok());
  EXPECT_FALSE(std::filesystem::exists(b.output.output));
}

TEST(GifDecode, ComposesFramesWithDisposalAndTransparency) {
  // Frame 1 opaque red; frame 2 transparent except one blue pixel. Our encoder disposes to the
  // background, so the second composed frame shows only the blue pixel.
  GifEncoder enc(4, 4, GifRepeat::infinite());
  ASSERT_TRUE(enc.add_frame(testing::solid_image(4, 4, 255, 0, 0, 255), 5).ok());
  RgbaImage second = testing::solid_image(4, 4, 0, 0, 0, 0);
  uint8_t* p = second.at(2, 1);
  p[2] = 255;
  p[3] = 255;
  ASSERT_TRUE(enc.add_frame(second, 7).ok());
  auto bytes = enc.finish().value();
  std::vector<RgbaImage> frames;
  std::vector<uint32_t> delays;
  GifFrameSink sink;
  sink.on_frame = [&](const RgbaImage& c, uint32_t d) -> Status {
    frames.push_back(c);
    delays.push_back(d);
    return {};
  };
  ASSERT_TRUE(decode_gif_frames(bytes, sink).ok());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(delays, (std::vector<uint32_t>{5, 7}));
  EXPECT_EQ(frames[0].at(0, 0)[0], 255);
  EXPECT_EQ(frames[1].at(0, 0)[3], 0);
  EXPECT_EQ(frames[1].at(2, 1)[2], 255);
  EXPECT_EQ(frames[1].at(2, 1)[3], 255);
}

TEST(GifQuantize, ManyColoursKeepATransparentSlot) {
  RgbaImage img = testing::pattern_image(64, 64);
  img.at(0, 0)[3] = 0;
  QuantizedFrame q = quantize_frame(img);
  ASSERT_GE(q.transparent_index, 0);
  EXPECT_LE(q.palette.size() / 3, 255u);
  EXPECT_EQ(q.indices[0], q.transparent_index);
  // Every opaque pixel maps to a colour close to its own.
  double error = 0;
  for (size_t i = 1; i < q.indices.size(); ++i) {
    ASSERT_NE(q.indices[i], q.transparent_index);
    for (int c = 0; c < 3; ++c) error += std::abs(int(q.palette[q.indices[i] * 3 + c]) - int(img.pixels[i * 4 + c]));
  }
  EXPECT_LT(error / (q.indices.size() * 3), 8.0);
}

// The quantiser's tables stay with their thread from one frame to the next: a frame quantises the
// same after frames of other colours, with and without transparency, as on a fresh thread.
TEST(GifQuantize, AFrameQuantisesAsOnAFreshThreadAfterOtherFrames) {
  RgbaImage frame = testing::pattern_image(97, 61);
  frame.at(5, 5)[3] = 0;
  RgbaImage other = testing::pattern_image(200, 150);
  for (size_t i = 0; i < other.pixels.size(); i += 4) other.pixels[i] = static_cast<uint8_t>(255 - other.pixels[i]);
  RgbaImage flat = testing::solid_image(30, 20, 10, 200, 30, 255);
  flat.at(0, 0)[3] = 0;
  QuantizedFrame fresh;
  std::thread([&] { fresh = quantize_frame(frame); }).join();
  for (const RgbaImage* before : {&other, &flat, &frame, &other}) {
    quantize_frame(*before);
    const QuantizedFrame again = quantize_frame(frame);
    EXPECT_EQ(again.palette, fresh.palette);
    EXPECT_EQ(again.indices, fresh.indices);
    EXPECT_EQ(again.transparent_index, fresh.transparent_index);
  }
}

}  // namespace
}  // namespace tandrel::local

namespace tandrel::local {
namespace {

// Trim reads a PNG twice, the first time for the box only; the result is the box of a whole load,
// for sources small and large (read on threads), fully transparent and fully opaque, and for a
// source decoded whole (JPEG).
TEST(TrimAlpha, StreamedTrimCutsTheBoxOfAWholeLoad) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    RgbaImage image;
    const char* file;
    SourceRect box;
  };
  RgbaImage sheet = testing::pattern_image(1100, 520, 0);
  testing::fill_rect(sheet, 301, 17, 640, 480, 200);
  sheet.at(1099, 519)[3] = 9;  // a lone pixel in the far corner, beside one at the threshold
  sheet.at(0, 519)[3] = 8;
  RgbaImage small = testing::pattern_image(40, 30, 0);
  testing::fill_rect(small, 3, 4, 1, 1, 255);
  std::vector<Case> cases;
  cases.push_back({"large sheet", sheet, "sheet.png", {301, 17, 799, 503}});
  cases.push_back({"one pixel", small, "small.png", {3, 4, 1, 1}});
  cases.push_back({"fully transparent", testing::pattern_image(50, 20, 0), "clear.png", {0, 0, 50, 20}});
  cases.push_back({"fully opaque", testing::pattern_image(1024, 600, 255), "opaque.png", {0, 0, 1024, 600}});
  for (const Case& c : cases) {
    testing::write_png(dir.file(c.file), c.image);
    args::image::TrimArgs o;
    o.output = testing::output_args(dir.file(c.file), dir.file(std::string("out-") + c.file), false, true);
    auto r = run_trim_alpha(o, testing::kNoAttach);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full();
    EXPECT_EQ(nlohmann::json::parse(r->text)["sourceRect"], nlohmann::json(c.box)) << c.name;
    EXPECT_EQ(trim_alpha_box(c.image, o.alpha_threshold, o.padding), c.box) << c.name;
    auto out = load_static_image(o.output.output).value();
    EXPECT_EQ(out.pixels, copy_rect(c.image, c.box[0], c.box[1], c.box[2], c.box[3]).pixels) << c.name;
  }
  // An opaque JPEG has nothing to trim.
  testing::write_bytes(dir.file("photo.jpg"), encode_image(ImageFormat::Jpeg, testing::pattern_image(64, 48)).value());
  args::image::TrimArgs o;
  o.output = testing::output_args(dir.file("photo.jpg"), dir.file("photo-out.png"), false, true);
  auto r = run_trim_alpha(o, testing::kNoAttach);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(nlohmann::json::parse(r->text)["sourceRect"], nlohmann::json::parse("[0,0,64,48]"));
}

// Runs `run(input, output)` on a PNG as written, cut short, and with a bit flipped inside its last
// image data chunk: the whole one gives `expected`, each damaged one fails with no output, and no
// staged file is left behind by any.
template <class Run>
void expect_damage_fails_without_output(const testing::TempDir& dir, const std::vector<uint8_t>& png,
                                        const std::string& prefix, const RgbaImage& expected, Run run) {
  testing::write_bytes(dir.file("whole.png"), png);
  std::vector<uint8_t> cut = png;
  cut.resize(cut.size() - cut.size() / 10);
  testing::write_bytes(dir.file("cut.png"), cut);
  std::vector<uint8_t> flipped = png;
  flipped[flipped.size() - 40] ^= 0x10;  // inside the last image data chunk
  testing::write_bytes(dir.file("flipped.png"), flipped);
  struct Case {
    const char* file;
    const char* message;  // nullptr: succeeds
  };
  const Case cases[] = {{"whole.png", nullptr},
                        {"cut.png", "PNG decoding failed: unexpected end of PNG data"},
                        {"flipped.png", "PNG decoding failed: IDAT: CRC error"}};
  for (const Case& c : cases) {
    const std::string output = dir.file(prefix + c.file);
    auto r = run(dir.file(c.file), output);
    if (c.message == nullptr) {
      ASSERT_TRUE(r.ok()) << c.file << ": " << r.error().full();
      EXPECT_EQ(load_static_image(output).value().pixels, expected.pixels);
    } else {
      ASSERT_FALSE(r.ok()) << c.file;
      EXPECT_EQ(r.error().full(), c.message) << c.file;
      EXPECT_FALSE(std::filesystem::exists(output)) << c.file;
    }
    // Nothing but the sources and the outputs is left in the directory.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_NE(entry.path().filename().string().rfind(".tandrel-", 0), 0u) << entry.path();
    }
  }
}

// Trim reads a source to its end once, for the box, so damage anywhere fails it with no output,
// even where the second read (down to the bottom of the box) does not reach.
TEST(TrimAlpha, DamageAfterTheBoxFailsWithoutOutput) {
  testing::TempDir dir;
  RgbaImage source = testing::pattern_image(1024, 700, 0);
  testing::fill_rect(source, 100, 20, 300, 200, 255);
  expect_damage_fails_without_output(dir, encode_png(source, PngSpeed::Fast).value(), "trim-",
                                     copy_rect(source, 100, 20, 300, 200),
                                     [](const std::string& input, const std::string& output) {
                                       args::image::TrimArgs o;
                                       o.output = testing::output_args(input, output, false, false);
                                       return run_trim_alpha(o, testing::kNoAttach);
                                     });
}

// Crop encodes its rectangle (and writes it to the staged output) while the rest of a large
// source (read on threads) is still read; a tail damaged after the rectangle still fails it, with
// no output and no staged file left, and a whole source crops as a whole load does.
TEST(Crop, LargeSourceDamagedAfterTheRectangleFailsWithoutOutput) {
  testing::TempDir dir;
  const RgbaImage source = testing::pattern_image(1024, 700);
  expect_damage_fails_without_output(dir, encode_png(source, PngSpeed::Fast).value(), "crop-",
                                     copy_rect(source, 100, 10, 300, 50),
                                     [](const std::string& input, const std::string& output) {
                                       args::image::CropArgs o;
                                       o.output = testing::output_args(input, output, false, false);
                                       o.x = 100;
                                       o.y = 10;
                                       o.width = 300;
                                       o.height = 50;
                                       return run_image_crop(o, testing::kNoAttach);
                                     });
}

}  // namespace
}  // namespace tandrel::local
