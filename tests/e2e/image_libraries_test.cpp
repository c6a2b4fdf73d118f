// The image libraries are opened when a command first needs them. A copy of the binary that names
// a library which is not installed still starts and prints its version; the command that needs
// the library fails with a message naming it and writes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "local/gif_animation.hpp"
#include "local/image_codec.hpp"
#include "local/image_fixtures.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;
using local::RgbaImage;

std::string bytes_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// An 8-bit grey PNG: a colour type only libpng reads.
std::string grey_png(uint32_t w, uint32_t h) {
  // Shifts run 24, 16, 8, 0, so the most significant byte goes first, the order PNG uses for its
  // integers. A width of 12 becomes 00 00 00 0c.
  auto be32 = [](std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
  };
  // The length field counts only `data`, while the CRC covers the four type letters and the data
  // together. A decoder rejects the chunk if either range is wrong.
  auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    be32(out, static_cast<uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  std::string ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  // The explicit length of 5 keeps the zero bytes, which a plain C string would cut off after the
  // first byte. They mean bit depth 8, colour type 0 (grey) and the standard compression, filter
  // and no-interlace settings.
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);
  std::string raw;
  // Each row starts with filter byte 0, followed by one grey byte per pixel. A 12 x 9 picture
  // gives 9 rows of 13 bytes, 117 in all.
  for (uint32_t y = 0; y < h; ++y) raw += '\0' + std::string(w, static_cast<char>(y * 9));
  // The buffer starts at zlib's worst-case size. `compress` then writes the real length into
  // `size`, and the resize drops the unused tail, which must not end up in the IDAT data.
  std::string packed(compressBound(raw.size()), '\0');
  uLongf size = packed.size();
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  packed.resize(size);
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return png;
}

// Replaces the binary by a copy that opens `missing` where it opens `soname` (same length).
void rename_library(const fs::path& binary, const std::string& soname, const std::string& missing) {
  std::string image = read_file(binary);
  // The terminating zero belongs to the search, so a longer name that merely begins with `soname`
  // does not match, nor does the name inside a message, where ")" follows it.
  const std::string needle = soname + '\0';
  const size_t at = image.find(needle);
  ASSERT_NE(at, std::string::npos) << soname;
  ASSERT_EQ(image.find(needle, at + 1), std::string::npos) << soname << " is named twice";
  // Equal lengths keep every later byte of the executable at its old offset. A longer or shorter
  // name would shift the code and data behind it.
  image.replace(at, soname.size(), missing);
  fs::remove(binary);  // the package holds a link to the built binary: write a new file
  write_file(binary, image);
  ::chmod(binary.c_str(), 0755);
}

TEST(ImageLibraries, AMissingLibraryIsReportedWhenACommandFirstNeedsIt) {
  const RgbaImage picture = local::testing::pattern_image(24, 16);
  struct Case {
    std::string soname, missing;
    std::string input, input_bytes;
    std::vector<std::string> args;
    std::string output, message;
  };
  const std::vector<Case> cases = {
      {"libgif.so.7",
       "libgif.so.0",
       "in.gif",
       bytes_of(local::testing::gif_animation(8, 8, 2, local::GifRepeat::infinite())),
       {"image", "gif-resize", "--file", "in.gif", "--width", "4", "--height", "4", "--output", "out.gif"},
       "out.gif",
       "cannot load the GIF library (libgif.so.7)"},
      {"libpng16.so.16",
       "libpng16.so.00",
       "in.png",
       grey_png(12, 9),
       {"image", "resize", "--file", "in.png", "--width", "4", "--height", "4", "--output", "out.png"},
       "out.png",
       "cannot load the PNG library (libpng16.so.16)"},
      {"libjpeg.so.62",
       "libjpeg.so.00",
       "in.jpg",
       bytes_of(local::encode_jpeg(picture, 90).value()),
       {"image", "resize", "--file", "in.jpg", "--width", "4", "--height", "4", "--output", "out.png"},
       "out.png",
       "cannot load the JPEG library (libjpeg.so.62)"},
      {"libwebp.so.7",
       "libwebp.so.0",
       "in.webp",
       bytes_of(local::encode_webp_lossless(picture).value()),
       {"image", "resize", "--file", "in.webp", "--width", "4", "--height", "4", "--output", "out.png"},
       "out.png",
       "cannot load the WebP library (libwebp.so.7)"},
      {"libwebpdemux.so.2",
       "libwebpdemux.so.0",
       "in.webp",
       bytes_of(local::testing::webp_animation(picture, 2)),
       {"image", "extract-palette", "--file", "in.webp"},
       "",
       "cannot load the WebP animation library (libwebpdemux.so.2)"},
  };
  for (const Case& c : cases) {
    // A new sandbox per case means each binary has just one renamed library, so a failure can only
    // come from the library under test.
    CliSandbox sandbox;
    fs::create_directories(sandbox.work_dir());
    write_file(sandbox.work_dir() / c.input, c.input_bytes);
    rename_library(sandbox.binary(), c.soname, c.missing);
    // This run uses the already altered binary, so it would fail here if the library were opened
    // at start-up.
    ChildResult r = sandbox.run(std::vector<std::string>{"--version"});
    EXPECT_EQ(r.exit_code, 0) << c.soname << ": " << r.err;
    std::vector<std::string> args = c.args;
    // Only the commands that write a file get this option. The palette case has an empty `output`
    // and runs with its arguments unchanged.
    if (!c.output.empty()) args.push_back("--no-attach");
    r = sandbox.run(args);
    EXPECT_EQ(r.exit_code, 1) << c.soname;
    // The message is expected to show the original name although the binary now opens `missing`,
    // because the rename changed only the zero-terminated copy.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.soname << ": " << r.err;
    if (!c.output.empty()) {
      EXPECT_FALSE(fs::exists(sandbox.work_dir() / c.output)) << c.soname;
    }
  }
}

}  // namespace
}  // namespace tandrel::test
