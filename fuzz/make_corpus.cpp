// Writes the seed corpora of the fuzz targets: `fuzz_make_corpus DIR` fills DIR/<target>/ with a
// few small, valid inputs of each kind, made by the program's own encoders and writers and by the
// tests' fixture builders, so nothing large is kept in the repository. Each seed is valid so that
// mutations start from the deep paths; the fuzzer finds the shallow refusals by itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <jpeglib.h>
#include <meshoptimizer.h>
#include <png.h>
#include <webp/encode.h>
#include <nlohmann/json.hpp>

#include "cli/root.hpp"
#include "common/hash.hpp"
#include "delivery/canvas_delivery.hpp"
#include "generation/toolbox.hpp"
#include "local/gif_animation.hpp"
#include "local/image_codec.hpp"
#include "local/image_fixtures.hpp"
#include "native_model/fbx.hpp"
#include "native_model/fbx_input_fixture.hpp"
#include "native_model/fbx_record_builder.hpp"
#include "native_model/glb.hpp"
#include "native_model/gltf_builder.hpp"
#include "native_model/scene_fixtures.hpp"
#include "native_model/texture.hpp"
#include "platform/project_context.hpp"
#include "platform/session_store.hpp"
#include "support/tree_samples.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tandrel;
using native_model::gltf_fixture::bytes_of;
using native_model::gltf_fixture::GlbBuilder;
using native_model::gltf_fixture::read_file;
using nlohmann::json;

// Everything below turns fixed literals and small generated patterns into byte strings and hands
// them to `seed`, which writes one file per call into a subdirectory named after the fuzz target.
// `main` sets this root from its argument before it calls the `*_seeds` functions, and it is not
// changed after that. `seed` builds its output paths from it, `written_fbx` keeps a temporary
// directory inside it, and `fbx_seeds` passes it to the GLB reader.
fs::path g_root;

// Truncates on open, so a second run replaces a seed of the same name, and two seeds that share
// target and name leave only the later one. Files from earlier runs under other names stay in
// place.
void seed(const std::string& target, const std::string& name, std::string_view bytes) {
  fs::create_directories(g_root / target);
  std::ofstream out(g_root / target / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // One test after the write covers a failed open too, because the stream keeps its failure state
  // from the constructor. Ending the process here keeps an incomplete corpus from looking like a
  // finished one.
  if (!out) {
    std::fprintf(stderr, "cannot write seed %s/%s\n", target.c_str(), name.c_str());
    std::exit(1);
  }
}

// Views the vector's bytes as characters for the length of the call, so zero bytes are kept and
// nothing is copied.
void seed(const std::string& target, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  seed(target, name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// ---------------------------------------------------------------------------------------------
// Images: the program's encoders, and libpng / libjpeg / libwebp directly for the colour types,
// bit depths and layouts the program never writes but must read.

local::RgbaImage pattern(std::uint32_t w, std::uint32_t h) { return local::testing::pattern_image(w, h, 200); }

// libpng calls this for each piece of output in file order, so appending is enough to rebuild the
// file. The pointer it gets back is the `&out` that `png_variant` gave to `png_set_write_fn`, and
// that vector must outlive the write struct.
void png_append(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// A 5x4 PNG of the colour type and depth, interlaced or not, with a tRNS chunk for a palette.
std::vector<std::uint8_t> png_variant(int color_type, int depth, bool interlaced) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // With no error handler of its own, the write struct reports a fatal error by jumping back here,
  // where `setjmp` then returns non-zero. The first pass returns zero and goes on. Because the
  // branch aborts, it needs no cleanup of the libpng structs or of `out`.
  if (setjmp(png_jmpbuf(png))) std::abort();
  png_set_write_fn(png, &out, png_append, nullptr);
  const std::uint32_t w = 5, h = 4;
  png_set_IHDR(png, info, w, h, depth, color_type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // A palette image must have its PLTE chunk set before `png_write_info`. The tRNS array is
  // shorter than the palette on purpose of the format: entry 0 is fully transparent, entry 1 has
  // alpha 128, and the two entries without a value count as opaque.
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};
    png_set_PLTE(png, info, palette, 4);
    png_byte alpha[2] = {0, 128};
    png_set_tRNS(png, info, alpha, 2, nullptr);
  }
  png_write_info(png, info);
  // Returns 7 for Adam7 and 1 otherwise, and makes libpng pick the pixels of each pass by itself.
  // That is why the loop below hands over all full-width rows again in every pass.
  const int passes = png_set_interlace_handling(png);
  const int channels = png_get_channels(png, info);
  // Rounds the row up to whole bytes for depths under 8. Five 1-bit grey pixels take (5 + 7) / 8 =
  // 1 byte, five 4-bit indices take (20 + 7) / 8 = 3, and five 16-bit RGB pixels take 30.
  const std::size_t row_bytes = (std::size_t{w} * channels * depth + 7) / 8;
  std::vector<std::uint8_t> row(row_bytes);
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::size_t i = 0; i < row_bytes; ++i) row[i] = static_cast<std::uint8_t>((i * 37 + y * 11) & 0xFF);
      if (color_type == PNG_COLOR_TYPE_PALETTE) {
        for (auto& b : row) b &= depth == 8 ? 0x03 : 0x55;
      }
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A 6x5 JPEG in the colour space, progressive or baseline, with restart markers when asked.
std::vector<std::uint8_t> jpeg_variant(J_COLOR_SPACE space, bool progressive, int restart_rows) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The error manager must be in place before `jpeg_create_compress`, which can already report
  // errors. The standard one prints its message and exits the process on a fatal error, so no
  // `setjmp` is needed as in `png_variant`.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  // Starting from a null pointer and size 0 makes libjpeg allocate the buffer and grow it as
  // needed. `mem` and `size` hold the final values only after `jpeg_finish_compress`, so the copy
  // into `out` has to come after that call.
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = 6;
  c.image_height = 5;
  // The component count must agree with the colour space, and both must be set before
  // `jpeg_set_defaults`, which derives the colour space of the file from `in_color_space`.
  c.input_components = space == JCS_GRAYSCALE ? 1 : space == JCS_CMYK ? 4 : 3;
  c.in_color_space = space;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 80, TRUE);
  // Must follow `jpeg_set_defaults`, since the scan script is built from the components chosen
  // there, and must precede `jpeg_start_compress`.
  if (progressive) jpeg_simple_progression(&c);
  c.restart_in_rows = restart_rows;
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row(6 * static_cast<std::size_t>(c.input_components));
  // `jpeg_write_scanlines` advances `next_scanline`, which is what ends this loop and also what
  // changes the pattern from row to row.
  while (c.next_scanline < c.image_height) {
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 29 + c.next_scanline * 50);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<std::uint8_t> out(mem, mem + size);
  jpeg_destroy_compress(&c);
  // The memory destination leaves its buffer to the caller, and `jpeg_destroy_compress` does not
  // release it. It was allocated with `malloc`, hence `free`.
  std::free(mem);
  return out;
}

// Encodes at quality 75 from tightly packed rows, so the stride is width times 4. libwebp
// allocates the output, which is copied and then released with `WebPFree`, its matching
// deallocator.
std::vector<std::uint8_t> webp_lossy(const local::RgbaImage& image) {
  std::uint8_t* data = nullptr;
  std::size_t size = WebPEncodeRGBA(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                                    static_cast<int>(image.width * 4), 75, &data);
  std::vector<std::uint8_t> out(data, data + size);
  WebPFree(data);
  return out;
}

// The file extensions only help a reader of the corpus: the image target sees bare bytes and picks
// the decoder by sniffing them.
void image_seeds() {
  const std::string t = "image";
  local::RgbaImage image = pattern(7, 5);
  seed(t, "rgba.png", local::encode_png(image).value());
  // The eight payload bytes are two big-endian numbers, one frame and zero plays, where zero means
  // looping forever. The chunk is what marks a PNG as animated.
  seed(t, "apng.png",
       local::testing::png_with_chunk(local::encode_png(pattern(3, 3)).value(), "acTL", {0, 0, 0, 1, 0, 0, 0, 0}));
  struct PngKind {
    const char* name;
    int color_type, depth;
    bool interlaced;
  };
  // The entries mix depths below 8 bits, of 8 bits and of 16 bits with grey, palette and direct
  // colour, and three of them are interlaced. Each pair of colour type and depth must be one the
  // PNG format allows, or `png_variant` aborts.
  const PngKind kinds[] = {
      {"gray1", PNG_COLOR_TYPE_GRAY, 1, false},      {"gray16", PNG_COLOR_TYPE_GRAY, 16, false},
      {"gray-alpha", PNG_COLOR_TYPE_GA, 8, true},    {"palette4", PNG_COLOR_TYPE_PALETTE, 4, false},
      {"palette8", PNG_COLOR_TYPE_PALETTE, 8, true}, {"rgb16", PNG_COLOR_TYPE_RGB, 16, true},
      {"rgba16", PNG_COLOR_TYPE_RGBA, 16, false}};
  for (const auto& k : kinds) seed(t, std::string(k.name) + ".png", png_variant(k.color_type, k.depth, k.interlaced));

  seed(t, "rgb.jpg", local::encode_jpeg(image).value());
  seed(t, "exif-6.jpg", local::testing::jpeg_with_orientation(pattern(4, 3), 6));
  // With libjpeg's defaults grey input stays grey and CMYK stays CMYK, while RGB input is stored
  // as YCbCr, which gives the third of these files its name.
  seed(t, "gray-progressive.jpg", jpeg_variant(JCS_GRAYSCALE, true, 0));
  seed(t, "cmyk.jpg", jpeg_variant(JCS_CMYK, false, 1));
  seed(t, "ycc-restart.jpg", jpeg_variant(JCS_RGB, false, 1));

  seed(t, "lossless.webp", local::encode_webp_lossless(image).value());
  seed(t, "lossy.webp", webp_lossy(image));
  seed(t, "animated.webp", local::testing::webp_animation(pattern(4, 4), 2));

  seed(t, "still.gif", local::testing::gif_animation(6, 4, 1, local::GifRepeat::none()));
  seed(t, "animated.gif", local::testing::gif_animation(5, 5, 3, local::GifRepeat::infinite(), {5, 20}));
  local::GifEncoder transparent(4, 4, local::GifRepeat::finite(2));
  local::RgbaImage holes = pattern(4, 4);
  // Starts at the alpha byte of pixel 0 and steps over two pixels at a time, so 8 of the 16 pixels
  // lose their alpha. As the image is four wide, the holes form columns 0 and 2. The second frame
  // is the same pattern without holes.
  for (std::size_t i = 3; i < holes.pixels.size(); i += 8) holes.pixels[i] = 0;
  (void)transparent.add_frame(holes, 3);
  (void)transparent.add_frame(pattern(4, 4), 3);
  seed(t, "transparent.gif", transparent.finish().value());
}

// Textures: the formats the converter reads besides the local ones, BMP and TGA, written here
// byte by byte in their common layouts.

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Low byte first, as BMP and TGA store their numbers. The casts drop whatever lies above bit 15.
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Writes the low half first, so the whole value is little-endian: 0x00102030 becomes the bytes 30
// 20 10 00.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A 3x2 bitmap of 8 (palette), 24 or 32 bits, bottom-up or top-down, 32-bit with channel masks.
std::vector<std::uint8_t> bmp(std::uint16_t bits, bool top_down, bool masks) {
  // The larger header is the 40-byte one plus four 32-bit channel masks, 40 + 16 = 56. The mask
  // loop below must write exactly those 16 bytes, or `data_at` no longer points at the pixels.
  const std::uint32_t w = 3, h = 2, header = masks ? 56 : 40;
  const std::uint32_t palette = bits == 8 ? 4 : 0;
  // BMP rows are padded to a multiple of four bytes. For three pixels, 8 bits give (24 + 31) / 32
  // * 4 = 4 bytes, and both 24 and 32 bits give 12.
  const std::uint32_t stride = ((bits * w + 31) / 32) * 4;
  // The pixels follow the 14-byte file header, the info header and the palette at four bytes an
  // entry: 14 + 40 + 16 = 70 with a palette, 14 + 56 = 70 with masks, and 54 with neither.
  const std::uint32_t data_at = 14 + header + palette * 4;
  std::vector<std::uint8_t> out = {'B', 'M'};
  put32(out, data_at + stride * h);
  put32(out, 0);
  put32(out, data_at);
  put32(out, header);
  put32(out, w);
  // A negative height tells the reader that the rows run from the top down. It is stored as two's
  // complement, so -2 is written as 0xFFFFFFFE.
  put32(out, top_down ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(h)) : h);
  put16(out, 1);
  put16(out, bits);
  // 3 announces channel masks and 0 plain uncompressed pixels, so this must change together with
  // the header size and the mask loop.
  put32(out, masks ? 3 : 0);
  put32(out, stride * h);
  put32(out, 2835);
  put32(out, 2835);
  put32(out, palette);
  put32(out, 0);
  if (masks) {
    // Order is red, green, blue, alpha. In little-endian storage these masks describe pixels whose
    // bytes run blue, green, red, alpha.
    for (std::uint32_t m : {0x00ff0000u, 0x0000ff00u, 0x000000ffu, 0xff000000u}) put32(out, m);
  }
  // Multiplying scales the three channels at once. The last entry is 0x00102030 * 4 = 0x004080C0,
  // so no channel carries into the next one.
  for (std::uint32_t i = 0; i < palette; ++i) put32(out, 0x00102030u * (i + 1));
  // Runs over the full stride, so row padding is filled as well. With a palette the values stay
  // within 0 to 3, the four entries written above.
  for (std::uint32_t i = 0; i < stride * h; ++i) out.push_back(static_cast<std::uint8_t>(bits == 8 ? i % 4 : i * 41));
  return out;
}

// A 4x2 TGA of image type 1, 2, 3 (or 9, 10, 11 run-length), `depth` bits per pixel.
std::vector<std::uint8_t> tga(std::uint8_t type, std::uint8_t depth, std::uint8_t descriptor) {
  const bool mapped = type == 1 || type == 9;
  // The TGA header starts with the length of the image ID, here none, then a flag for a colour
  // map, then the image type. The flag has to agree with the type, and the map fields after it are
  // zero when there is no map.
  std::vector<std::uint8_t> out = {0, static_cast<std::uint8_t>(mapped ? 1 : 0), type};
  put16(out, 0);
  put16(out, mapped ? 3 : 0);
  out.push_back(mapped ? 24 : 0);
  put16(out, 0);
  put16(out, 0);
  put16(out, 4);
  put16(out, 2);
  out.push_back(depth);
  out.push_back(descriptor);
  if (mapped) {
    // Three map entries of three bytes, stored blue first: red, green, blue. Their number must
    // match the length of 3 in the header and the `i % 3` in `pixel`.
    for (std::uint8_t b : {0, 0, 255, 0, 255, 0, 255, 0, 0}) out.push_back(b);
  }
  // Rounds up to whole bytes, so 8 bits take one byte, 16 take two and 24 take three.
  const std::size_t px = (depth + 7u) / 8u;
  auto pixel = [&](std::size_t i) {
    for (std::size_t k = 0; k < px; ++k) out.push_back(static_cast<std::uint8_t>(mapped ? i % 3 : i * 53 + k * 17));
  };
  // In a run-length packet the top bit of the first byte marks a run and the low seven bits hold
  // the count less one, so 0x83 and 0x03 both cover four pixels. Each packet fills one row of the
  // 4x2 image, and together they give the eight pixels that the uncompressed branch writes one by
  // one.
  if (type >= 9) {
    out.push_back(0x83);  // a run of four of one pixel
    pixel(0);
    out.push_back(0x03);  // four literal pixels
    for (std::size_t i = 0; i < 4; ++i) pixel(i);
  } else {
    for (std::size_t i = 0; i < 8; ++i) pixel(i);
  }
  return out;
}

void texture_seeds() {
  const std::string t = "texture";
  local::RgbaImage image = pattern(5, 3);
  seed(t, "rgba.png", local::encode_png(image).value());
  seed(t, "palette.png", png_variant(PNG_COLOR_TYPE_PALETTE, 8, true));
  seed(t, "rgb.jpg", local::encode_jpeg(image).value());
  seed(t, "lossy.webp", webp_lossy(image));
  seed(t, "palette.bmp", bmp(8, false, false));
  seed(t, "rgb-top-down.bmp", bmp(24, true, false));
  seed(t, "rgba.bmp", bmp(32, false, false));
  seed(t, "rgba-masks.bmp", bmp(32, true, true));
  seed(t, "mapped.tga", tga(1, 8, 0));
  seed(t, "rgb16.tga", tga(2, 16, 0x20));
  // In the descriptor byte, 0x20 puts the first row at the top and the low four bits give the
  // number of alpha bits, so 0x28 is a top-down image with 8 bits of alpha. A descriptor of 0
  // means rows from the bottom up.
  seed(t, "rgba.tga", tga(2, 32, 0x28));
  seed(t, "grey-alpha.tga", tga(3, 16, 0x10));
  seed(t, "mapped-rle.tga", tga(9, 8, 0));
  seed(t, "rgb-rle.tga", tga(10, 24, 0x20));
  seed(t, "grey-rle.tga", tga(11, 8, 0));
}

// ---------------------------------------------------------------------------------------------
// GLB: the committed samples (Draco among them) and builders for what they do not show.

std::string meshopt_vertices(const void* data, std::size_t count, std::size_t stride) {
  // Allocates the encoder's worst case, then shrinks the string to the length the encoder returns.
  // The arguments are evaluated before the outer `resize` runs, so the encoder sees the full
  // buffer. `stride` must be a multiple of four, as meshoptimizer requires.
  std::string out(meshopt_encodeVertexBufferBound(count, stride), '\0');
  out.resize(meshopt_encodeVertexBuffer(reinterpret_cast<unsigned char*>(out.data()), out.size(), data, count, stride));
  return out;
}

// Takes a triangle list, so the number of indices must be a multiple of three. `vertex_count` only
// feeds the size bound and has to be greater than every index.
std::string meshopt_indices(const std::vector<std::uint32_t>& indices, std::size_t vertex_count) {
  std::string out(meshopt_encodeIndexBufferBound(indices.size(), vertex_count), '\0');
  out.resize(meshopt_encodeIndexBuffer(reinterpret_cast<unsigned char*>(out.data()), out.size(), indices.data(),
                                       indices.size()));
  return out;
}

// A textured, skinned, morphing quad with one animation: every part of the reader in one file.
std::string rich_glb() {
  // The builder calls return the indices under which the data was stored, and the JSON set further
  // down refers to them. New data therefore has to be added before the part of the document that
  // names it.
  GlbBuilder b;
  std::size_t pos = b.add_floats({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, "VEC3", 3);
  std::size_t nrm = b.add_floats({0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, "VEC3", 3);
  std::size_t uv =
      b.add_accessor(std::vector<std::uint16_t>{0, 65535, 65535, 65535, 65535, 0, 0, 0}, 5123, "VEC2", 4, true);
  std::size_t idx = b.add_accessor(std::vector<std::uint16_t>{0, 1, 2, 0, 2, 3}, 5123, "SCALAR", 6);
  // These values index the skin's `joints` list, not the node list: 0 stands for node 1 and 1 for
  // node 2. Each vertex has four slots, and its four weights below add up to 1, with weight 0 in
  // the unused slots.
  std::size_t joints =
      b.add_accessor(std::vector<std::uint8_t>{0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, 5121, "VEC4", 4);
  std::size_t weights = b.add_floats({0.5f, 0.5f, 0, 0, 0.75f, 0.25f, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "VEC4", 4);
  // One offset for each of the four positions, moving the quad by 1 along z. At the mesh's default
  // weight of 0.25 the shift is 0.25.
  std::size_t delta = b.add_floats({0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, "VEC3", 3);
  std::vector<float> ibm(32, 0.0f);
  // Sets elements 0, 5, 10 and 15 of each 16-float block, the diagonal, which makes two identity
  // matrices. There must be one matrix for each joint in the skin.
  for (int k = 0; k < 2; ++k) ibm[k * 16 + 0] = ibm[k * 16 + 5] = ibm[k * 16 + 10] = ibm[k * 16 + 15] = 1;
  std::size_t ibm_acc = b.add_floats(ibm, "MAT4", 16);
  std::size_t times = b.add_floats({0, 0.5f, 1}, "SCALAR", 1);
  // Quaternions in x, y, z, w order that turn about the y axis by 0, 45 and 90 degrees; 0.3826834
  // is the sine of half of 45 degrees. Both samplers use `times`, so this list and `morph_weights`
  // each need one value per key, three in all.
  std::size_t rotations =
      b.add_floats({0, 0, 0, 1, 0, 0.3826834f, 0, 0.9238795f, 0, 0.7071068f, 0, 0.7071068f}, "VEC4", 4);
  std::size_t morph_weights = b.add_floats({0, 0.5f, 1}, "SCALAR", 1);
  auto png = native_model::encode_png_rgba(native_model::RgbaImage{2, 1, {10, 200, 30, 40, 1, 2, 3, 4}}).value();
  // Images are referred to by buffer view and not by accessor, so the index comes from `add_view`.
  // Keeping the PNG in the binary chunk also avoids a `uri`.
  std::size_t image_view = b.add_view(std::string(png.begin(), png.end()));
  // `json::array` is spelled out because nlohmann/json reads a brace list made up of pairs that
  // begin with a string as an object.
  b.doc["images"] = json::array({{{"bufferView", image_view}, {"mimeType", "image/png"}}});
  b.doc["textures"] = json::array({{{"source", 0}}});
  b.doc["materials"] = json::array({{{"name", "Skin"},
                                     {"pbrMetallicRoughness",
                                      {{"baseColorTexture", {{"index", 0}}},
                                       {"baseColorFactor", {1, 0.5, 0.25, 1}},
                                       {"metallicFactor", 0.25},
                                       {"roughnessFactor", 0.75}}},
                                     {"emissiveFactor", {0.1, 0, 0}},
                                     {"alphaMode", "BLEND"},
                                     {"doubleSided", true}}});
  b.doc["meshes"] = json::array(
      {{{"primitives",
         json::array(
             {{{"attributes",
                {{"POSITION", pos}, {"NORMAL", nrm}, {"TEXCOORD_0", uv}, {"JOINTS_0", joints}, {"WEIGHTS_0", weights}}},
               {"indices", idx},
               {"material", 0},
               {"targets", json::array({{{"POSITION", delta}}})}}})},
        {"weights", {0.25}}}});
  // Other parts refer to these nodes by position: 0 is the mesh, 1 and 2 are the joints, and 3 is
  // the root that the scene lists. Reordering them means changing `children`, the skin's `joints`
  // and `skeleton`, the scene, and the animation targets, where node 2 is rotated and node 0 gets
  // the morph weights.
  b.doc["nodes"] = json::array({{{"name", "Body"}, {"mesh", 0}, {"skin", 0}},
                                {{"name", "Hip"}, {"children", {2}}},
                                {{"name", "Knee"}, {"translation", {0, 1, 0}}},
                                {{"name", "Root"}, {"children", {0, 1}}, {"scale", {2, 2, 2}}}});
  b.doc["skins"] = json::array({{{"joints", {1, 2}}, {"inverseBindMatrices", ibm_acc}, {"skeleton", 1}}});
  b.doc["scenes"] = json::array({{{"nodes", {3}}}});
  b.doc["scene"] = 0;
  b.doc["animations"] = json::array(
      {{{"name", "Bend"},
        {"samplers", json::array({{{"input", times}, {"output", rotations}, {"interpolation", "LINEAR"}},
                                  {{"input", times}, {"output", morph_weights}, {"interpolation", "STEP"}}})},
        {"channels", json::array({{{"sampler", 0}, {"target", {{"node", 2}, {"path", "rotation"}}}},
                                  {{"sampler", 1}, {"target", {{"node", 0}, {"path", "weights"}}}}})}}});
  return b.build();
}

// Quantized positions (normalized 16-bit) and indices, both inside meshopt streams.
std::string meshopt_glb() {
  // Each vertex is three coordinates and one zero of padding, because three 16-bit values take 6
  // bytes and the vertex codec needs a stride that is a multiple of four, here 8.
  std::vector<std::uint16_t> positions = {0, 0, 0, 0, 1000, 0, 0, 0, 1000, 1000, 0, 0, 0, 1000, 0, 0};
  std::vector<std::uint32_t> indices = {0, 1, 2, 0, 2, 3};
  std::string vertex_stream = meshopt_vertices(positions.data(), 4, 8);
  std::string index_stream = meshopt_indices(indices, 4);
  std::string bin = vertex_stream;
  while (bin.size() % 4) bin.push_back('\0');
  // Taken after the padding, so the index stream starts on a multiple of four. The vertex view
  // below still gives the unpadded length of its stream, which the decoder needs.
  const std::size_t index_offset = bin.size();
  bin += index_stream;
  // Each view describes its data twice: the outer fields give the decompressed size in buffer 1,
  // and the extension gives the place of the compressed stream in buffer 0, the binary chunk.
  // `out_length` must equal count times stride: 4 * 8 = 32 for the vertices and 6 * 4 = 24 for the
  // indices. Buffer 1 is only a fallback placeholder with no data of its own.
  auto view = [](std::size_t offset, std::size_t length, std::size_t stride, std::size_t count, std::size_t out_length,
                 const char* mode) {
    json v = {{"buffer", 1},
              {"byteLength", out_length},
              {"extensions",
               {{"EXT_meshopt_compression",
                 {{"buffer", 0},
                  {"byteOffset", offset},
                  {"byteLength", length},
                  {"byteStride", stride},
                  {"count", count},
                  {"mode", mode}}}}}};
    // glTF allows `byteStride` on the view itself only for vertex attributes, so the index view
    // goes without. Wrapping `mode` compares the text; a plain `==` would compare pointers.
    if (std::string_view(mode) == "ATTRIBUTES") v["byteStride"] = stride;
    return v;
  };
  json doc = {
      {"asset", {{"version", "2.0"}}},
      {"buffers",
       json::array({{{"byteLength", bin.size()}},
                    {{"byteLength", 64}, {"extensions", {{"EXT_meshopt_compression", {{"fallback", true}}}}}}})},
      {"bufferViews", json::array({view(0, vertex_stream.size(), 8, 4, 32, "ATTRIBUTES"),
                                   view(index_offset, index_stream.size(), 4, 6, 24, "TRIANGLES")})},
      {"accessors", json::array({{{"bufferView", 0},
                                  {"componentType", 5123},
                                  {"normalized", true},
                                  {"count", 4},
                                  {"type", "VEC3"},
                                  {"min", {0, 0, 0}},
                                  {"max", {1, 1, 0}}},
                                 {{"bufferView", 1}, {"componentType", 5125}, {"count", 6}, {"type", "SCALAR"}}})},
      {"meshes", json::array({{{"primitives", json::array({{{"attributes", {{"POSITION", 0}}}, {"indices", 1}}})}}})},
      {"nodes", json::array({{{"mesh", 0}, {"rotation", {0, 0, 0.7071068, 0.7071068}}}})},
      {"scenes", json::array({{{"nodes", {0}}}})},
      {"extensionsUsed", {"EXT_meshopt_compression", "KHR_mesh_quantization"}},
      {"extensionsRequired", {"EXT_meshopt_compression", "KHR_mesh_quantization"}}};
  return native_model::gltf_fixture::make_glb(doc, bin);
}

// The geometry in a data URI buffer and no binary chunk.
std::string data_uri_glb() {
  // Nine floats make 36 bytes, the number written out in both the buffer and the view, and three
  // VEC3 elements in the accessor. A change to the vertices has to be carried into all of these.
  const std::string triangle = bytes_of(std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0});
  json doc = {
      {"asset", {{"version", "2.0"}}},
      {"buffers",
       json::array({{{"byteLength", 36}, {"uri", "data:application/octet-stream;base64," + base64_encode(triangle)}}})},
      {"bufferViews", json::array({{{"buffer", 0}, {"byteLength", 36}}})},
      {"accessors", json::array({{{"bufferView", 0}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"}}})},
      {"meshes", json::array({{{"primitives", json::array({{{"attributes", {{"POSITION", 0}}}}})}}})},
      {"nodes", json::array({{{"mesh", 0}}})},
      {"scenes", json::array({{{"nodes", {0}}}})}};
  return native_model::gltf_fixture::make_glb(doc, std::nullopt);
}

void glb_seeds() {
  const std::string t = "glb";
  for (const char* name : {"cube.glb", "cube_draco.glb", "skinned_quad.glb", "skinned_quad_draco.glb"}) {
    // The sample directory is a string macro fixed at build time, so the generator needs that
    // directory to be present when it runs.
    seed(t, name, read_file(std::string(TANDREL_TEST_DATA_DIR "/glb/") + name));
  }
  GlbBuilder triangle;
  triangle.add_triangle_node();
  seed(t, "triangle.glb", triangle.build());
  seed(t, "rich.glb", rich_glb());
  seed(t, "meshopt.glb", meshopt_glb());
  seed(t, "data-uri.glb", data_uri_glb());
}

// ---------------------------------------------------------------------------------------------
// FBX: ASCII files from the input tests' builder, and binary FBX 7.4 from the program's writer.

std::string written_fbx(const native_model::ModelScene& scene) {
  // A temporary directory next to the target directories. It is cleared first in case an earlier
  // run stopped on the error path, which exits without removing it. The `ec` overload keeps a
  // missing directory from being an error.
  const fs::path dir = g_root / ".fbx-work";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  auto written = native_model::write_fbx_document(scene, dir);
  if (!written) {
    std::fprintf(stderr, "FBX seed: %s\n", written.error().full().c_str());
    std::exit(1);
  }
  // The file has to be in memory before its directory is removed on the next line.
  std::string bytes = read_file(written->string());
  fs::remove_all(dir, ec);
  return bytes;
}

// A record tree in the 32- or 64-bit layout, with raw and zlib arrays and an empty nested list.
std::vector<std::uint8_t> record_tree(std::uint32_t version) {
  using native_model::testing::RecordBuilder;
  using native_model::testing::RecordProp;
  RecordBuilder b(version);
  // `open` returns a handle that `close` takes back, and records are closed innermost first:
  // `geometry` before `objects`. The leaves written in between become children of `Geometry`.
  const std::size_t objects = b.open("Objects");
  const std::size_t geometry =
      b.open("Geometry", {RecordProp::int64(7), RecordProp::text("Cube"), RecordProp::text("Mesh")});
  b.leaf("Vertices", {RecordProp::doubles({0, 0, 0, 1, 0, 0, 0, 1, 0})});
  b.leaf("PolygonVertexIndex", {RecordProp::zlib_zeros(3)});
  b.close(geometry, true);
  b.close(objects, true);
  const std::size_t empty = b.open("Connections", {RecordProp::boolean(true)});
  b.close(empty, true);
  return b.finish();
}

void fbx_records_seeds() {
  const std::string t = "fbx_records";
  // From version 7500 on, binary FBX uses 64-bit fields in its record headers, so one tree is
  // written in each layout.
  seed(t, "tree-7400.fbx", record_tree(7400));
  seed(t, "tree-7500.fbx", record_tree(7500));
  seed(t, "triangle-binary.fbx", written_fbx(native_model::testing::minimal_scene()));
  seed(t, "skinned-binary.fbx", written_fbx(native_model::testing::skinned_scene()));
}

void fbx_seeds() {
  const std::string t = "fbx";
  using native_model::fbx_fixture::AsciiFbx;
  seed(t, "quad-ascii.fbx", AsciiFbx{}.render());
  AsciiFbx nested;
  nested.nodes = {{"parent", {1, 0, 0}}, {"child", {0, 2, 0}, {0, 0, 1}, 0}};
  nested.polygons = {{0, 1, 2}, {0, 2, 3}};
  nested.texture_file = "tex/skin.png";
  seed(t, "nested-ascii.fbx", nested.render());
  seed(t, "triangle-binary.fbx", written_fbx(native_model::testing::minimal_scene()));
  seed(t, "skinned-binary.fbx", written_fbx(native_model::testing::skinned_scene()));
  // The empty `files` list gives the reader no side files. If the sample cannot be read, this one
  // seed is left out and the run goes on, whereas a failure inside `written_fbx` ends it.
  auto cube = native_model::read_glb_scene_bytes(read_file(TANDREL_TEST_DATA_DIR "/glb/cube.glb"), g_root,
                                                 json{{"files", json::array()}});
  if (cube) seed(t, "cube-binary.fbx", written_fbx(*cube));
  seed(t, "tree-7500.fbx", record_tree(7500));
}

// ---------------------------------------------------------------------------------------------
// Records: the first byte picks the reader (see json_records_fuzz.cpp).

void record(char selector, const std::string& name, const std::string& text) {
  // `selector` is a raw byte value, not a digit character: the target takes its first byte modulo
  // 7. For 0 that byte is NUL, so the text must travel with its length. The numbers used in
  // `json_seeds` have to follow the `switch` in the target.
  seed("json_records", name, std::string(1, selector) + text);
}

void json_seeds() {
  platform::Session session;
  session.user.id = "user-1";
  session.api_url = "https://api.example.test/api/v1";
  session.phone = "+8613800000000";
  session.access_token = "access.token";
  session.refresh_token = "refresh-token";
  session.expires_in = 7200;
  session.access_token_expires_at_ms = 1700000000000;
  record(0, "session.json", platform::session_to_json(session).dump(2));

  platform::Binding binding;
  binding.api_origin = "https://api.example.test";
  binding.account_id = "user-1";
  binding.project_id = "project 7";
  record(1, "binding.json", platform::binding_to_json(binding).dump(2));

  delivery::Receipt receipt;
  receipt.api_origin = "https://api.example.test";
  receipt.account_id = "user-1";
  receipt.project_id = "p1";
  receipt.operation_id = "delivery-0123456789abcdef";
  receipt.kind = "local";
  receipt.task_id = "t1";
  delivery::Manifest manifest;
  delivery::Artifact artifact;
  artifact.path = "/tmp/out/a.png";
  artifact.kind = "image";
  artifact.mime = "image/png";
  artifact.operation_id = "local-" + std::string(48, 'b');
  artifact.sha256 = std::string(64, 'a');
  artifact.size = 1234;
  artifact.uploaded_parts = 1;
  artifact.resource_id = "r1";
  artifact.metadata = R"({"height":2,"width":3})";
  // The list copies `artifact`, so all its fields must be set before this line. The same holds for
  // `manifest` when it is assigned to the receipt.
  manifest.files = {artifact};
  manifest.file_group = R"({"entry":"a.png","files":[{"path":"a.png"}]})";
  receipt.local_artifacts = manifest;
  record(2, "receipt.json", delivery::encode_receipt(receipt).value());

  record(3, "batch-scale.json", R"({"operation": {"type": "scale", "width": 64, "height": 32},
    "files": [{"file": "a.png"}, {"file": "b.jpg", "name": "b-small.png"}]})");
  // The text opens with a UTF-8 byte order mark, placed right after the selector byte. It sits in
  // a literal of its own because escapes are not interpreted inside a raw string.
  record(3, "batch-crop.json",
         "\xEF\xBB\xBF"
         R"({"operation": {"type": "crop", "x": 1, "y": 2, "width": 3,
    "height": 4}, "files": [{"file": "a.png"}]})");
  record(3, "batch-auto-crop.json",
         R"({"operation": {"type": "auto-crop", "alpha_threshold": 9, "padding": 2}, "files": [{"file": "a.png"}]})");
  record(3, "batch-grid.json",
         R"({"operation": {"type": "grid-split", "rows": 2, "columns": 3}, "files": [{"file": "a.png"}]})");
  record(4, "compose.json", R"({"frames": [{"file": "a.png"}, {"file": "b.png", "durationMs": 95}],
    "columns": 2, "cellWidth": 21, "cellHeight": 10, "padding": 1, "repeats": 3})");
  json toolbox_template = json::parse(R"({
    "id": "t1", "name": "Hero", "outputType": "video", "contractFingerprint": "fp",
    "modelPolicy": {"defaultModelId": "model-a"}, "aspectRatioPolicy": {"defaultValue": "16:9"},
    "videoSettings": {"durationSeconds": 5, "generateAudio": false, "fps": 24},
    "referenceSlots": [{"key": "face", "kind": "image"}, {"key": "pose", "kind": "image", "required": false}]})");
  // If the builder refuses the template, no toolbox seed is written and the run continues without
  // a message.
  if (auto plan = generation::build_toolbox_plan(toolbox_template)) {
    record(5, "toolbox.json", generation::encode_toolbox_plan(*plan));
  }
  // Covers the edges of the number types, 2^64 - 1 and -2^63, next to fractions and a large
  // exponent, and the string escapes, including a surrogate pair. The raw literal passes the
  // escapes on undecoded, so the JSON reader has to handle them.
  record(6, "generic.json", R"({"a": [1, -2, 3.5e-3, 18446744073709551615, -9223372036854775808, 1e300],
    "b": {"t": true, "f": false, "n": null}, "s": "tab\t\u00e9\ud83d\ude00 \"q\" \\ \/"})");
}

// ---------------------------------------------------------------------------------------------
// Command lines: a minimal and a full sample of every leaf command, NUL separated.

std::string joined(const std::vector<std::string>& args) {
  // Puts a NUL between arguments and none at the end. An empty argument is kept: `{"", "login"}`
  // becomes a NUL followed by `login`. An argument must not contain a NUL itself, or it would read
  // as two.
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back('\0');
    out += args[i];
  }
  return out;
}

// `n` ties the two samples of a command together, so `minimal-3` and `full-3` belong to the same
// one. The numbers follow the order of the command tree and shift when a command is added in the
// middle.
void cli_seeds() {
  std::size_t n = 0;
  for (const auto& sample : test::sample_leaves(cli::kRootCommand)) {
    seed("cli", "minimal-" + std::to_string(n), joined(sample.minimal));
    seed("cli", "full-" + std::to_string(n), joined(sample.full));
    ++n;
  }
  seed("cli", "help", joined({"tandrel-cli", "image", "resize", "--help"}));
  seed("cli", "version", joined({"tandrel-cli", "--version"}));
  seed("cli", "env", joined({"", "login", "--json"}));
}

void file_group_path_seeds() {
  // Mixes plain relative paths with a parent step, an empty component, a device name, trailing dot
  // and space, a drive prefix and a backslash. A hex escape takes in every hex digit that follows
  // it, so the letter after `\xA8` or `\xA9` must not be one of a to f.
  const char* paths[] = {"model.glb",   "textures/albedo.png",
                         "a/b/c/d.bin", "mod\xC3\xA8le/t\xC3\xA9.png",
                         "../escape",   "a//b",
                         "COM1.txt",    "dir/name. ",
                         "C:/x",        "x\\y"};
  std::size_t n = 0;
  for (const char* p : paths) seed("file_group_path", "path-" + std::to_string(n++), std::string_view(p));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  // Has to come before the calls below, since `seed` builds its paths from it. Those calls do not
  // depend on each other's output, but the first failed write in one of them ends the run.
  g_root = argv[1];
  image_seeds();
  texture_seeds();
  glb_seeds();
  fbx_seeds();
  fbx_records_seeds();
  json_seeds();
  cli_seeds();
  file_group_path_seeds();
  return 0;
}
