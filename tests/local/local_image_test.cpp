/*
 * Checks how still images are loaded and saved, mostly through real files. The loading tests build
 * image bytes with the fixtures, write them to disk, and compare the decoded pixels or the exact
 * error text. The saving tests run the other way: they call the path check, the save function or
 * the low-level writer, and then inspect what is on disk, including permissions and leftovers.
 * Tests that use files have their own temporary directory. Process-wide settings are either put
 * back, as with the umask, or changed only in a forked child, as with the file size limit.
 */
#include "local/local_image.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>
#include <png.h>
#include <nlohmann/json.hpp>

#include "common/os_error.hpp"
#include "image_fixtures.hpp"

namespace tandrel::local {
namespace {

using testing::TempDir;

// One text covers every breach of the limits: a zero side, a side that is too long and too many
// pixels.
const char* kGuard = "dimensions must be positive, at most 32768 per side and 100 million pixels";

TEST(ImageDimensions, GuardBoundaries) {
  struct Case {
    uint32_t w, h;
    bool ok;
  };
  // 32768 x 3051 is 99,975,168 pixels and passes, while one more row gives 100,007,936 and fails.
  // 10000 x 10000 is exactly 100 million, so that limit is inclusive. The cases with a side of
  // 32769 have few pixels and test the side limit alone.
  const Case cases[] = {
      {32768, 3051, true}, {32768, 3052, false}, {0, 10, false},       {10, 0, false},        {32769, 1, false},
      {1, 32769, false},   {1, 1, true},         {10000, 10000, true}, {10000, 10001, false},
  };
  for (const auto& c : cases) {
    Status st = check_image_dimensions(c.w, c.h);
    EXPECT_EQ(st.ok(), c.ok) << c.w << "x" << c.h;
    if (!st.ok()) {
      EXPECT_EQ(st.error().full(), kGuard);
    }
  }
}

TEST(ImageDimensions, GuardRunsBeforeDecoding) {
  // A PNG header that claims 40000 x 10 pixels is refused before any pixel is read.
  TempDir dir;
  auto png = encode_png(testing::solid_image(4, 4, 1, 2, 3, 255)).value();
  // The width is the big-endian number at bytes 16 to 19, after the 8-byte signature and the
  // length and type of IHDR. 0x9C40 is 40000.
  png[16] = 0;
  png[17] = 0;
  png[18] = 0x9C;
  png[19] = 0x40;  // width 40000 (CRC now wrong too)
  testing::write_bytes(dir.file("big.png"), png);
  auto r = load_static_image(dir.file("big.png"));
  ASSERT_FALSE(r.ok());
  // The data behind the header is for 4 x 4 pixels and the checksum no longer matches, so getting
  // this message shows that the size check answers before either problem is noticed.
  EXPECT_EQ(r.error().full(), kGuard);
}

TEST(ResizeFilterNames, ExactNamesElseLanczos) {
  EXPECT_EQ(parse_resize_filter("nearest"), ResizeFilter::Nearest);
  EXPECT_EQ(parse_resize_filter("triangle"), ResizeFilter::Triangle);
  EXPECT_EQ(parse_resize_filter("catmull-rom"), ResizeFilter::CatmullRom);
  EXPECT_EQ(parse_resize_filter("gaussian"), ResizeFilter::Gaussian);
  EXPECT_EQ(parse_resize_filter("lanczos3"), ResizeFilter::Lanczos3);
  // Names are case-sensitive, and an unknown one selects Lanczos3 without an error.
  EXPECT_EQ(parse_resize_filter("Nearest"), ResizeFilter::Lanczos3);
}

TEST(LoadStaticImage, ContentBeatsExtensionAndRoundTrips) {
  TempDir dir;
  // Alpha 200 makes the comparison cover partly transparent pixels, whose colours must come back
  // without any rounding.
  const RgbaImage img = testing::pattern_image(13, 7, 200);
  testing::write_png(dir.file("actually-png.jpg"), img);
  auto r = load_static_image(dir.file("actually-png.jpg"));
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->width, 13u);
  EXPECT_EQ(r->pixels, img.pixels);

  // The reverse mismatch: WebP data under a PNG name. Lossless coding allows an exact comparison.
  testing::write_bytes(dir.file("lossless.png"), encode_webp_lossless(img).value());
  auto w = load_static_image(dir.file("lossless.png"));
  ASSERT_TRUE(w.ok()) << w.error().full();
  EXPECT_EQ(w->pixels, img.pixels);
}

// Paths from plan files are JSON text and may hold a NUL byte; the operating system would read
// the name only up to it and open another file than the one named.
TEST(LoadStaticImage, RefusesANameWithANulByte) {
  TempDir dir;
  testing::write_png(dir.file("a.png"), testing::pattern_image(4, 4, 255));
  // The NUL is added as a one-character string because a C string literal would end at it. The
  // part before it names a real PNG, so a loader that stopped there would succeed and fail the
  // test.
  const std::string named = dir.file("a.png") + std::string(1, '\0') + "junk.png";
  // Both loaders have the same signature, so one loop over function pointers holds them to the
  // same rule.
  for (auto load : {&load_static_image, &load_first_frame}) {
    auto r = load(named);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "file name contained an unexpected NUL byte");
  }
}

TEST(LoadStaticImage, UnknownContentFallsBackToExtension) {
  TempDir dir;
  // These twelve bytes match no image signature, which leaves the extension to choose the decoder.
  testing::write_bytes(dir.file("noise.png"), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  auto r = load_static_image(dir.file("noise.png"));
  ASSERT_FALSE(r.ok());
  // Only the format name is looked for, which is enough to show that the PNG decoder was chosen
  // and refused the data.
  EXPECT_NE(r.error().full().find("PNG"), std::string::npos) << r.error().full();
  testing::write_bytes(dir.file("noise.xyz"), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  auto x = load_static_image(dir.file("noise.xyz"));
  ASSERT_FALSE(x.ok());
  EXPECT_EQ(x.error().full(), "the file extension .xyz was not recognized as an image format");
}

TEST(LoadStaticImage, RefusesAnimationsAndGif) {
  TempDir dir;
  // A still GIF is refused as much as an animated one.
  testing::write_bytes(dir.file("still.gif"), testing::gif_animation(4, 4, 1, GifRepeat::none()));
  auto g = load_static_image(dir.file("still.gif"));
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().full(),
            "this static-image command does not accept GIF; animated resize requires preserving all frames");

  // One-frame APNG: an acTL chunk before the image data.
  auto png = encode_png(testing::solid_image(4, 4, 9, 9, 9, 255)).value();
  // The eight data bytes are two big-endian numbers, a frame count of 1 and a play count of 0. The
  // rest is an ordinary still PNG, so the presence of acTL alone must cause the refusal.
  testing::write_bytes(dir.file("anim.png"), testing::png_with_chunk(png, "acTL", {0, 0, 0, 1, 0, 0, 0, 0}));
  auto a = load_static_image(dir.file("anim.png"));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().full(), "APNG requires an animation command");

  // Animated WebP from the libwebp animation encoder, named .png to show sniffing wins.
  const std::vector<uint8_t> animated = testing::webp_animation(testing::solid_image(4, 4, 10, 20, 30, 255), 2);
  // The fixture returns an empty vector when encoding fails. Stopping here keeps that from looking
  // like a loader error.
  ASSERT_FALSE(animated.empty());
  testing::write_bytes(dir.file("anim-webp.png"), animated);
  auto w = load_static_image(dir.file("anim-webp.png"));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().full(), "animated WebP requires an animation command");
  // The first frame is still readable where animations are allowed.
  auto first = load_first_frame(dir.file("anim-webp.png"));
  ASSERT_TRUE(first.ok()) << first.error().full();
  EXPECT_EQ(first->width, 4u);
}

TEST(LoadStaticImage, ExifOrientationsOneToEight) {
  // A 4 x 2 image with distinct quadrant colours; JPEG blurs a little, so compare coarsely.
  RgbaImage img(4, 2);
  const uint8_t colors[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 4; ++x) {
      // Each colour covers two columns of one row: x 3, y 1 gives index 2 + 1 = 3, yellow.
      const auto& c = colors[(y * 2) + (x / 2)];
      uint8_t* p = img.at(x, y);
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      p[3] = 255;
    }
  // Where the top-left source pixel (red) lands for each orientation, in output coordinates.
  struct Case {
    int orientation;
    uint32_t w, h, red_x, red_y;
  };
  // Orientations 5 to 8 swap the sides, so 4 x 2 becomes 2 x 4. Orientation 6 turns the image
  // clockwise and moves the top-left pixel to the top right, (1, 0); orientation 8 turns it the
  // other way, to the bottom left, (0, 3).
  const Case cases[] = {
      {1, 4, 2, 0, 0}, {2, 4, 2, 3, 0}, {3, 4, 2, 3, 1}, {4, 4, 2, 0, 1},
      {5, 2, 4, 0, 0}, {6, 2, 4, 1, 0}, {7, 2, 4, 1, 3}, {8, 2, 4, 0, 3},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The exact transform on raw pixels.
    RgbaImage t = apply_orientation(img, c.orientation);
    ASSERT_EQ(t.width, c.w) << c.orientation;
    ASSERT_EQ(t.height, c.h) << c.orientation;
    const uint8_t* p = t.at(c.red_x, c.red_y);
    EXPECT_EQ(p[0], 255) << c.orientation;
    EXPECT_EQ(p[1], 0) << c.orientation;
    EXPECT_EQ(p[2], 0) << c.orientation;
    // Through a JPEG file with an EXIF segment (size only: JPEG is lossy).
    const std::string path = dir.file(std::to_string(c.orientation) + ".jpg");
    testing::write_bytes(path, testing::jpeg_with_orientation(testing::pattern_image(40, 30), c.orientation));
    auto loaded = load_static_image(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().full();
    // The stored image is 40 x 30, so orientations 5 to 8 must load as 30 x 40. The unequal sides
    // make a missed turn visible.
    EXPECT_EQ(loaded->width, c.orientation >= 5 ? 30u : 40u) << c.orientation;
    EXPECT_EQ(loaded->height, c.orientation >= 5 ? 40u : 30u) << c.orientation;
  }
  // Orientation 6 on a 400 x 300 PNG through its eXIf chunk: exact pixels.
  RgbaImage wide = testing::pattern_image(400, 300);
  auto png = testing::png_with_chunk(encode_png(wide).value(), "eXIf", testing::exif_tiff(6));
  testing::write_bytes(dir.file("rot.png"), png);
  auto rot = load_static_image(dir.file("rot.png"));
  ASSERT_TRUE(rot.ok()) << rot.error().full();
  EXPECT_EQ(rot->width, 300u);
  EXPECT_EQ(rot->height, 400u);
  EXPECT_EQ(rot->pixels, apply_orientation(wide, 6).pixels);
}

TEST(LoadStaticImage, ConvertsGreyAlphaAndSixteenBitToRgba) {
  // Grey+alpha 16-bit and palette PNGs through libpng's own writer.
  TempDir dir;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 2;
  image.height = 1;
  image.format = PNG_FORMAT_GA;
  // Two pixels of grey and alpha: an opaque 10 and a half-transparent 200. Grey must be copied to
  // red, green and blue while alpha is kept.
  const uint8_t ga[] = {10, 255, 200, 128};
  // The zero after the pixel data is the row stride, which tells libpng that the rows are tightly
  // packed.
  ASSERT_TRUE(png_image_write_to_file(&image, dir.file("ga.png").c_str(), 0, ga, 0, nullptr));
  auto r = load_static_image(dir.file("ga.png"));
  ASSERT_TRUE(r.ok()) << r.error().full();
  const std::vector<uint8_t> expected = {10, 10, 10, 255, 200, 200, 200, 128};
  EXPECT_EQ(r->pixels, expected);

  // 16-bit RGB without alpha: scaled to 8 bits, opaque.
  png_image deep{};
  deep.version = PNG_IMAGE_VERSION;
  deep.width = 1;
  deep.height = 1;
  deep.format = PNG_FORMAT_LINEAR_RGB;
  // Dividing by 257 maps 16 bits to 8: 65535 becomes 255 and 32896 becomes 128. The format holds
  // linear light, so the expected 128 also shows that samples are scaled without a gamma
  // conversion.
  const uint16_t rgb16[] = {65535, 0, 32896};
  ASSERT_TRUE(png_image_write_to_file(&deep, dir.file("deep.png").c_str(), 0, rgb16, 0, nullptr));
  auto d = load_static_image(dir.file("deep.png"));
  ASSERT_TRUE(d.ok()) << d.error().full();
  EXPECT_EQ(d->pixels, (std::vector<uint8_t>{255, 0, 128, 255}));
}

TEST(OutputPath, FormatTableAndExistingOutput) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string error;
  };
  // An empty error means the name is accepted. Upper-case extensions count as their lower-case
  // forms. The refusals have three texts: a known image format that cannot be written, no
  // extension at all, and an unknown extension.
  const Case cases[] = {
      {"out.png", ""},
      {"out.PNG", ""},
      {"out.apng", ""},
      {"out.JPG", ""},
      {"out.jpeg", ""},
      {"out.jfif", ""},
      {"out.webp", ""},
      {"out.gif", "output must be PNG, WebP or JPEG"},
      {"out.tiff", "output must be PNG, WebP or JPEG"},
      {"out.bmp", "output must be PNG, WebP or JPEG"},
      {"out.qoi", "output must be PNG, WebP or JPEG"},
      {"out", "the image format could not be determined from the file extension"},
      {"out.txt", "the file extension .txt was not recognized as an image format"},
  };
  for (const auto& c : cases) {
    args::OutputArgs args;
    // None of these files exists, so only the extension can decide the result.
    args.output = dir.file(c.name);
    Status st = check_image_output_path(args);
    EXPECT_EQ(st.ok() ? std::string() : st.error().full(), c.error) << c.name;
  }
  // A valid extension leaves the existing file as the only reason to refuse, and the overwrite
  // flag then lifts it.
  testing::write_png(dir.file("taken.png"), testing::solid_image(1, 1, 0, 0, 0, 255));
  args::OutputArgs taken;
  taken.output = dir.file("taken.png");
  EXPECT_EQ(check_image_output_path(taken).error().full(),
            "output already exists; choose another path or explicitly use --overwrite");
  taken.overwrite = true;
  EXPECT_TRUE(check_image_output_path(taken).ok());
}

TEST(SaveResult, JpegRefusesAlphaAndWritesNothing) {
  TempDir dir;
  args::OutputArgs out;
  out.output = dir.file("a/b/out.jpg");
  LocalDeliveryArgs offline{true};
  RgbaImage img = testing::solid_image(8, 8, 50, 60, 70, 255);
  // Four bytes per pixel and offset 3 for alpha make this the alpha of pixel 5 in the top row. One
  // value of 254 in the whole image is enough for a refusal.
  img.pixels[3 + 4 * 5] = 254;
  auto r = save_local_image_result(img, out, offline, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "JPEG cannot preserve transparency; choose PNG or WebP");
  // The check is on the outermost missing directory, so the refusal has to come before any parent
  // directory is created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("a")));

  // With that one byte opaque again, the same call succeeds, which rules out any other cause for
  // the refusal.
  img.pixels[3 + 4 * 5] = 255;
  auto ok = save_local_image_result(img, out, offline, std::nullopt);
  ASSERT_TRUE(ok.ok()) << ok.error().full();
  EXPECT_EQ(ok->text, "Saved 8x8 image to " + out.output.string() + "\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(out.output));  // a and a/b were created
}

TEST(SaveResult, CreateNewNeverReplacesAFileThatAppearedAfterThePreflight) {
  TempDir dir;
  args::OutputArgs out;
  out.output = dir.file("race.png");
  // The path check passes while the file is absent, so the refusal below has to come from the save
  // itself. An early check alone cannot protect a file created in between.
  ASSERT_TRUE(check_image_output_path(out).ok());
  testing::write_bytes(out.output, {'k', 'e', 'e', 'p'});  // appears after the pre-flight
  auto r =
      save_local_image_result(testing::solid_image(2, 2, 1, 1, 1, 255), out, LocalDeliveryArgs{true}, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(testing::read_bytes(out.output), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  // No temporary file is left beside it.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // The one entry is the file that was already there.
  EXPECT_EQ(entries, 1u);
  // With --overwrite the file is replaced by the complete image.
  out.overwrite = true;
  ASSERT_TRUE(
      save_local_image_result(testing::solid_image(2, 2, 1, 1, 1, 255), out, LocalDeliveryArgs{true}, std::nullopt)
          .ok());
  auto back = load_static_image(out.output);
  ASSERT_TRUE(back.ok());
  // The old contents were four letters, so an image that loads with width 2 proves the
  // replacement.
  EXPECT_EQ(back->width, 2u);
}

TEST(SaveResult, JsonHasExactlyTheResultKeysAndModeFollowsUmask) {
  TempDir dir;
  args::OutputArgs out;
  out.output = dir.file("r.webp");
  out.json = true;
  // The umask belongs to the whole process, so it is set just for the save and put back before any
  // assertion can end the test. A new file's 0666 with 022 masked out gives 0644.
  const mode_t old = ::umask(022);
  auto r = save_local_image_result(testing::pattern_image(640, 480), out, LocalDeliveryArgs{true},
                                   SourceRect{1, 2, 640, 480});
  ::umask(old);
  ASSERT_TRUE(r.ok()) << r.error().full();
  auto j = nlohmann::json::parse(r->text);
  // Comparing whole objects ignores the order of keys but fails on a missing or an extra one. The
  // source rectangle is written as an array of x, y, width and height.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"height":480,"path":")" + out.output.string() +
                                     R"(","sourceRect":[1,2,640,480],"width":640})"));
  EXPECT_EQ(r->text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(out.output.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteOutputFile, OverwriteKeepsTheReplacedFilesPermissions) {
  TempDir dir;
  const std::vector<uint8_t> bytes = {'n', 'e', 'w'};
  // None of these modes is 0644, the usual result for a new file under umask 022, so losing the
  // old permissions would show.
  for (const mode_t mode : {0600, 0640, 0604}) {
    const std::string path = dir.file("out-" + std::to_string(mode) + ".png");
    testing::write_bytes(path, {'o', 'l', 'd'});
    // The mode is set with chmod because the umask does not affect it, unlike the mode of a newly
    // created file.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_TRUE(write_output_file(path, bytes, WriteMode::Truncate).ok());
    EXPECT_EQ(testing::read_bytes(path), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }
}

// A write that fails (here past a file size limit) names the output the user gave, never the
// hidden temporary file, and leaves nothing behind.
TEST(WriteOutputFile, FailedWriteNamesTheOutputPath) {
  TempDir dir;
  const std::string path = dir.file("big.png");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The size limit applies to a whole process, so the write runs in a child and the test process
  // keeps its own limits. The child sends its result text back through the pipe.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so the destructor of dir runs only in the parent and the
  // directory is still there for the last check.
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // By default this signal ends a process that exceeds the limit. With it ignored, the write
    // fails with EFBIG, which is the error path under test.
    std::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 16 bytes, below the 64 written. The limit applies to regular
    // files, so the pipe still carries the message.
    const struct rlimit limit { 16, 16 };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Status written = write_output_file(path, std::vector<uint8_t>(64, 'x'), WriteMode::CreateNew);
    const std::string text = written ? std::string("ok") : written.error().full();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  // Reads until end of file, which arrives only once every write end is closed. That is why the
  // parent closes its own copy before this loop.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  // Collects the child, so no finished process is left behind.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(text, "write " + path + ": " + os_error_text(EFBIG));
  // An empty directory rules out both a partial output and a leftover temporary file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The delivery arguments leave attaching switched on but supply no open function. The save must
// then fail as a whole, not quietly keep a local file only.
TEST(SaveResult, CanvasDeliveryIsRefusedBeforeWriting) {
  TempDir dir;
  args::OutputArgs out;
  out.output = dir.file("c.png");
  auto r =
      save_local_image_result(testing::solid_image(2, 2, 1, 1, 1, 255), out, LocalDeliveryArgs{false}, std::nullopt);
  ASSERT_FALSE(r.ok());
  // Only a fragment of the message is matched, so the rest of its wording may change.
  EXPECT_NE(r.error().full().find("not built yet"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(out.output));
}

}  // namespace
}  // namespace tandrel::local
