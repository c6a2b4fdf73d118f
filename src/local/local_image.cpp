/*
 * Loads images for the local commands and writes their results. Loading finds the format, checks
 * the size before decoding, and then either decodes the whole image or hands out its rows one by
 * one; both routes meet in open_image. Output goes through a staged file that is filled first and
 * placed under its final name last, and the delivery context is opened before that placement so
 * that a refused delivery leaves no new output. The command's report is built after delivery,
 * since it may include the delivery status.
 */
#include "local/local_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/progress.hpp"
#include "common/utf8.hpp"
#include "image/file_source.hpp"
#include "local/gif_animation.hpp"

namespace tandrel::local {

namespace fs = std::filesystem;

// Fails whatever it is given; the casts only mark the parameters as unused.
Result<nlohmann::json> LocalDeliverySession::deliver_file_group(const std::string& directory,
                                                                const std::string& manifest_json) {
  (void)directory;
  (void)manifest_json;
  return Error("canvas delivery of local file groups is not available");
}

// An empty optional means that the output stays local, which is a success. A missing open function
// is an error unless no_attach is set, so callers run this before they place an output.
Result<std::optional<LocalDeliveryContext>> open_local_delivery(const LocalDeliveryArgs& args) {
  if (args.no_attach) return std::optional<LocalDeliveryContext>{};
  if (!args.open) {
    return Error("canvas delivery of local outputs is not built yet; use --no-attach to keep the output local");
  }
  TRY_ASSIGN(LocalDeliveryContext context, args.open());
  return std::optional<LocalDeliveryContext>(std::move(context));
}

Result<std::optional<nlohmann::json>> deliver_local_files(const std::optional<LocalDeliveryContext>& context,
                                                          const std::vector<LocalArtifact>& artifacts) {
  // Both an absent context and one that holds no session count as nothing to deliver; the result
  // is then empty and the report leaves out its canvas entry.
  if (!context || !*context) return std::optional<nlohmann::json>{};
  TRY_ASSIGN(nlohmann::json status, (*context)->deliver(artifacts));
  return std::optional<nlohmann::json>(std::move(status));
}

// Both limits apply together: 32768x3051 has 99,975,168 pixels and passes, while 32768x3052 has
// 100,007,936 and fails although each side is allowed. The product is taken in 64 bits so it
// cannot wrap.
Status check_image_dimensions(uint32_t width, uint32_t height) {
  if (width < 1 || height < 1 || width > 32768 || height > 32768 ||
      uint64_t{width} * uint64_t{height} > 100'000'000ull) {
    return Error("dimensions must be positive, at most 32768 per side and 100 million pixels");
  }
  return {};
}

// An unknown name gives Lanczos3 rather than an error, so a caller that wants to reject bad names
// must do it before this call.
ResizeFilter parse_resize_filter(std::string_view text) {
  if (text == "nearest") return ResizeFilter::Nearest;
  if (text == "triangle") return ResizeFilter::Triangle;
  if (text == "catmull-rom") return ResizeFilter::CatmullRom;
  if (text == "gaussian") return ResizeFilter::Gaussian;
  return ResizeFilter::Lanczos3;
}

Status require_utf8_path(std::string_view path, std::string_view option) {
  if (!is_valid_utf8(path)) return Error(std::string(option) + " path is not valid UTF-8");
  return {};
}

// ---------------------------------------------------------------------------------------------
// Loading.

namespace {

// Reads the PNG chunk headers before the image data straight from the file: the size, the
// animation control chunk of APNG and an eXIf orientation.
Result<ImageHeader> probe_png_file(const std::string& path) {
  TRY_ASSIGN(image::FilePtr f, image::open_image_file(path));
  ImageHeader header;
  uint8_t sig[8];
  if (std::fread(sig, 1, 8, f.get()) != 8 || std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8) != 0) {
    return Error("PNG decoding failed: invalid PNG signature");
  }
  bool sized = false;
  for (;;) {
    uint8_t head[8];
    // A file that ends here stops the scan without an error; what counts afterwards is whether
    // IHDR was seen.
    if (std::fread(head, 1, 8, f.get()) != 8) break;
    // PNG stores its numbers with the high byte first. The length covers the chunk's data only,
    // not the type or the checksum.
    const uint32_t len = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    // An APNG has its acTL chunk before the first IDAT, so stopping here cannot miss the animation
    // mark.
    if (type == "IDAT" || type == "IEND") break;
    if (type == "IHDR" && len >= 8) {
      uint8_t d[8];
      if (std::fread(d, 1, 8, f.get()) != 8) break;
      header.width = uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | d[3];
      header.height = uint32_t{d[4]} << 24 | uint32_t{d[5]} << 16 | uint32_t{d[6]} << 8 | d[7];
      sized = true;
      // Eight data bytes are already read, so this skips the rest of the data and the 4-byte
      // checksum: for the usual length of 13 that is 13 - 8 + 4 = 9 bytes.
      if (std::fseek(f.get(), static_cast<long>(len) - 8 + 4, SEEK_CUR) != 0) break;
      continue;
    }
    // The mark alone is enough; the chunk's data is passed over by the general skip at the end of
    // the loop.
    if (type == "acTL") header.animated = true;
    // The length comes from the file, so the buffer is capped at 1 MiB. A larger chunk is skipped
    // like an unknown one and leaves the orientation as it was.
    if (type == "eXIf" && len <= (1u << 20)) {
      std::vector<uint8_t> exif(len);
      if (std::fread(exif.data(), 1, len, f.get()) != len) break;
      header.orientation = exif_orientation_from_tiff(exif);
      if (std::fseek(f.get(), 4, SEEK_CUR) != 0) break;
      continue;
    }
    if (std::fseek(f.get(), static_cast<long>(len) + 4, SEEK_CUR) != 0) break;
  }
  // A file cut off after IHDR still gives a header here; only one without a readable size fails.
  if (!sized) return Error("PNG decoding failed: missing image header");
  return header;
}

// The content wins over the name: JPEG data in a file called photo.png is treated as JPEG. The
// extension is used only when the first 32 bytes are not recognized.
Result<ImageFormat> detect_format(const std::string& path) {
  TRY_ASSIGN(auto head, read_file_head(path, 32));
  if (auto sniffed = sniff_image_format(head)) return *sniffed;
  return image_format_from_extension(path);
}

// The target size is worked out from the image as passed in, which load_image has already turned
// upright, so a request sees the width and height after orientation.
Result<RgbaImage> resample(RgbaImage image, const ResampleRequest& request) {
  const auto [w, h] = request.size(image.width, image.height);
  if (request.area_average) return area_average(image, w, h);
  return resize_image(image, w, h, request.filter);
}

// Rows straight from a PNG (not interlaced) or JPEG reader, with no orientation to apply.
template <class Reader>
StaticRows row_stream(std::unique_ptr<Reader> reader) {
  StaticRows s;
  s.width = reader->width();
  s.height = reader->height();
  // The callbacks hold this plain pointer, while ownership goes to s.source below. Moving the
  // StaticRows does not move the reader, but a callback copied out must not outlive the last owner
  // of source.
  Reader* r = reader.get();
  s.read_row = [r](uint8_t* out) { return r->read_row(out); };
  // Set only for a reader type that has this method; for others the member keeps the value
  // StaticRows gives it.
  if constexpr (requires { r->discard_rest(); }) s.discard_rest = [r] { r->discard_rest(); };
  s.finish = [r] { return r->finish(); };
  s.source = std::shared_ptr<Reader>(std::move(reader));
  return s;
}

// How an image is loaded: decoded whole, or (when `streamable` and the file allows it) read row
// by row by `stream`.
struct Loaded {
  std::optional<RgbaImage> image;
  std::optional<StaticRows> stream;
};

// On success exactly one member of the result is set: stream when the rows can be read as they
// stand, otherwise image, already turned upright. With streamable false it is image in each case.
// Animations are refused before any pixels are decoded.
Result<Loaded> open_image(const std::string& path, bool refuse_animation, bool streamable) {
  // Plan files can name a path with a NUL byte; the system would open the name cut short there.
  if (path.find('\0') != std::string::npos) return Error("file name contained an unexpected NUL byte");
  TRY_ASSIGN(ImageFormat format, detect_format(path));
  // The decoders get the same size check again, so the size they report themselves is tested too
  // and not just the one probed from the header.
  const DimensionCheck guard = [](uint32_t w, uint32_t h) { return check_image_dimensions(w, h); };
  Loaded loaded;
  if (format == ImageFormat::Gif) {
    if (refuse_animation) {
      return Error("this static-image command does not accept GIF; animated resize requires preserving all frames");
    }
    TRY_ASSIGN(auto bytes, read_file_bytes(path));
    TRY_ASSIGN(RgbaImage image, decode_gif_first_frame(bytes, guard));
    loaded.image = std::move(image);
  } else if (format == ImageFormat::Png) {
    TRY_ASSIGN(ImageHeader header, probe_png_file(path));
    if (refuse_animation && header.animated) return Error("APNG requires an animation command");
    TRY(check_image_dimensions(header.width, header.height));
    // Orientation 1 means the rows are stored upright. Any other value may need pixels from
    // distant rows, so such a file is decoded whole.
    if (streamable && header.orientation == 1) {
      TRY_ASSIGN(auto reader, PngRowReader::open(path, guard));
      // An interlaced PNG spreads each part of the picture over several passes and has no finished
      // rows to hand out in order; it falls through to the full decode.
      if (!reader->interlaced()) {
        loaded.stream = row_stream(std::move(reader));
        return loaded;
      }
    }
    TRY_ASSIGN(RgbaImage image, decode_png_file(path, guard));
    loaded.image = apply_orientation(std::move(image), header.orientation);
  } else {
    if (streamable && format == ImageFormat::Jpeg) {
      // Scanline by scanline when the frame header and any orientation sit in the file's head.
      TRY_ASSIGN(auto head, read_file_head(path, 256 * 1024));
      auto header = read_image_header(format, head);
      // A header that cannot be read from the first 256 KiB is not an error here, since large
      // metadata may push it further back. The whole file is then read and its header parsed
      // again.
      if (header.ok() && header->orientation == 1) {
        TRY(check_image_dimensions(header->width, header->height));
        TRY_ASSIGN(auto reader, JpegRowReader::open(path, guard));
        loaded.stream = row_stream(std::move(reader));
        return loaded;
      }
    }
    TRY_ASSIGN(auto bytes, read_file_bytes(path));
    TRY_ASSIGN(ImageHeader header, read_image_header(format, bytes));
    if (refuse_animation && format == ImageFormat::WebP && header.animated) {
      return Error("animated WebP requires an animation command");
    }
    // The limits treat both sides alike, so checking before the orientation is applied gives the
    // same answer as checking after it.
    TRY(check_image_dimensions(header.width, header.height));
    TRY_ASSIGN(RgbaImage image, decode_image(format, bytes, guard));
    loaded.image = apply_orientation(std::move(image), header.orientation);
  }
  return loaded;
}

// A null request means the image is wanted at its own size, and open_image is then told not to
// stream. A stream therefore implies a request, which is why the branch below uses the pointer
// without a test.
Result<RgbaImage> load_image(const std::string& path, bool refuse_animation, const ResampleRequest* request) {
  const Progress progress("read " + fs::path(path).filename().string());
  TRY_ASSIGN(Loaded loaded, open_image(path, refuse_animation, request != nullptr));
  if (loaded.stream) {
    // Resampled straight from the rows: only the rows that one batch of output rows needs are held.
    StaticRows& s = *loaded.stream;
    const auto [w, h] = request->size(s.width, s.height);
    RowSource rows = s.read_row;
    if (progress.watched()) {
      // Wraps the reader to report progress. The count lives inside the lambda and rises only
      // after a row was read, so a failed row is not shown as done.
      rows = [&s, &progress, read = std::uint64_t{0}](uint8_t* out) mutable -> Status {
        TRY(s.read_row(out));
        progress.items("rows", ++read, s.height);
        return {};
      };
    }
    TRY_ASSIGN(RgbaImage out, request->area_average ? area_average_streamed(s.width, s.height, rows, w, h)
                                                    : resize_streamed(s.width, s.height, rows, w, h, request->filter));
    // The output is complete at this point, but an error found while finishing the source still
    // discards it.
    TRY(s.finish());
    return out;
  }
  if (request) return resample(std::move(*loaded.image), *request);
  return std::move(*loaded.image);
}

}  // namespace

Result<RgbaImage> load_static_image(const std::string& path) { return load_image(path, true, nullptr); }

Result<RgbaImage> load_first_frame(const std::string& path) { return load_image(path, false, nullptr); }

// The size callback ignores the source dimensions, so the result has exactly the requested size
// and the proportions may change.
Result<RgbaImage> load_static_image_resized(const std::string& path, uint32_t width, uint32_t height,
                                            ResizeFilter filter) {
  ResampleRequest request;
  request.size = [=](uint32_t, uint32_t) { return std::array<uint32_t, 2>{width, height}; };
  request.filter = filter;
  return load_image(path, true, &request);
}

// Unlike load_static_image_resized, this accepts animations and takes their first frame, and the
// size may depend on the source through request.size.
Result<RgbaImage> load_first_frame_resampled(const std::string& path, const ResampleRequest& request) {
  return load_image(path, false, &request);
}

// Callers read rows the same way whether the file is streamed or had to be decoded whole. In the
// second case the image member is also set, which lets run_trim_alpha cut from memory instead of
// reading the file twice.
Result<StaticRows> open_static_rows(const std::string& path) {
  TRY_ASSIGN(Loaded loaded, open_image(path, true, true));
  if (loaded.stream) return std::move(*loaded.stream);
  auto image = std::make_shared<RgbaImage>(std::move(*loaded.image));
  // The position is shared on the heap, so copies of the callback advance together instead of each
  // starting again at row 0.
  auto next = std::make_shared<uint32_t>(0);
  StaticRows s;
  s.width = image->width;
  s.height = image->height;
  s.read_row = [image, next](uint8_t* out) -> Status {
    if (*next >= image->height) return Error("no more rows");
    std::memcpy(out, image->row((*next)++), size_t{image->width} * 4);
    return {};
  };
  // The whole file was decoded before the first row was handed out, so nothing is left to check.
  s.finish = [] { return Status{}; };
  s.source = image;
  s.image = image;
  return s;
}

// ---------------------------------------------------------------------------------------------
// Output.

Status check_image_output_path(const args::OutputArgs& args) {
  // An early refusal that saves decoding and encoding. A file can still appear later, so
  // place_output_file decides again when the output is placed.
  if (path_exists(args.output.string()) && !args.overwrite) {
    return Error("output already exists; choose another path or explicitly use --overwrite");
  }
  TRY_ASSIGN(ImageFormat format, image_format_from_extension(args.output.string()));
  if (format != ImageFormat::Png && format != ImageFormat::Jpeg && format != ImageFormat::WebP) {
    return Error("output must be PNG, WebP or JPEG");
  }
  return {};
}

Status create_parent_directories(const std::string& path) {
  // "out/" names the directory out, whose parent is ".", not out itself.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // A bare name such as a.png has an empty parent and needs no directory, while out/tiles/ is
  // trimmed to out/tiles and creates out. A lone slash is kept by the size test above.
  const fs::path parent = fs::path(trimmed).parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Error("create directory " + parent.string() + ": " + os_error_text(ec.value()));
  return {};
}

Result<StagedFile> stage_output_file(const std::string& path) {
  // The staged file is created beside the output, so the directory has to exist first.
  TRY(create_parent_directories(path));
  // The bytes go to a hidden file beside the output first, so the output never holds a partial
  // image; then they are moved in under the final name (which fails when a file appeared there
  // since the pre-flight) or, with --overwrite, renamed over it.
  // Messages name the output the user gave: the hidden name means nothing to them.
  Result<StagedFile> file = StagedFile::create(path, TempName::of_kind(".tandrel-", ".tmp"));
  if (!file) return Error("create " + path + ": " + file.error().full());
  return file;
}

Status write_staged_output(StagedFile& file, const std::string& path, std::span<const uint8_t> bytes) {
  if (Status written = file.write(bytes); !written) return Error("write " + path + ": " + written.error().full());
  return {};
}

// Two failures are told apart: an error from the commit itself, and a commit that ran but found
// the name taken, which comes back as false.
Status place_output_file(StagedFile& file, const std::string& path, WriteMode mode) {
  const bool replace = mode == WriteMode::Truncate;
  Result<bool> placed = file.commit(replace ? Commit::overwrite : Commit::create_new);
  if (!placed) return Error((replace ? "write " : "create ") + path + ": " + placed.error().full());
  if (!*placed) return Error("output already exists; choose another path or explicitly use --overwrite");
  return {};
}

// The order matters: the final path is touched only by the last step, so an error while staging or
// writing leaves an existing output as it was.
Status write_output_file(const std::string& path, std::span<const uint8_t> bytes, WriteMode mode) {
  TRY_ASSIGN(StagedFile file, stage_output_file(path));
  TRY(write_staged_output(file, path, bytes));
  return place_output_file(file, path, mode);
}

namespace {

// encode_jpeg would drop the alpha channel silently, so this runs before encoding. A single pixel
// with alpha 254 is enough to refuse; a fully opaque image is scanned to its end.
Status refuse_transparent_jpeg(const RgbaImage& image, ImageFormat format) {
  if (format != ImageFormat::Jpeg) return {};
  const uint8_t* p = image.pixels.data();
  const size_t n = size_t{image.width} * image.height;
  for (size_t i = 0; i < n; ++i) {
    if (p[i * 4 + 3] != 255) return Error("JPEG cannot preserve transparency; choose PNG or WebP");
  }
  return {};
}

// Delivers the written output and returns what the command prints.
Result<CommandOutput> deliver_and_report(const std::optional<LocalDeliveryContext>& context, uint32_t width,
                                         uint32_t height, const args::OutputArgs& out,
                                         std::optional<SourceRect> source_rect) {
  const std::string output = out.output.string();
  TRY_ASSIGN(auto canvas, deliver_local_files(context, {LocalArtifact{output, "image"}}));
  if (!out.json) {
    return text_output("Saved " + std::to_string(width) + "x" + std::to_string(height) + " image to " + output + "\n");
  }
  nlohmann::json result = nlohmann::json::object();
  // The canvas key appears only after a delivery, whereas sourceRect is always written and is null
  // for edits that have no rectangle.
  if (canvas) result["canvas"] = std::move(*canvas);
  result["height"] = height;
  result["path"] = output;
  result["sourceRect"] = source_rect ? nlohmann::json(*source_rect) : nlohmann::json(nullptr);
  result["width"] = width;
  // Paths may hold bytes that are not UTF-8, on which the strict default of dump would throw;
  // replace puts a substitution character there instead.
  return text_output(result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace

Result<CommandOutput> save_local_image_result(RgbaImage image, const args::OutputArgs& out,
                                              const LocalDeliveryArgs& delivery,
                                              std::optional<SourceRect> source_rect) {
  const std::string output = out.output.string();
  TRY_ASSIGN(ImageFormat format, image_format_from_extension(output));
  TRY(refuse_transparent_jpeg(image, format));
  // Opened after the image has been accepted but before encoding and writing, so a delivery that
  // cannot start costs no encoding and leaves no file.
  TRY_ASSIGN(auto context, open_local_delivery(delivery));
  {
    // The block destroys the progress object before delivery begins.
    const Progress progress("write " + fs::path(output).filename().string());
    TRY_ASSIGN(auto encoded, encode_image(format, image));
    TRY(write_output_file(output, encoded, out.overwrite ? WriteMode::Truncate : WriteMode::CreateNew));
  }
  return deliver_and_report(context, image.width, image.height, out, source_rect);
}

// The first half of save_local_image_result, split off so that run_image_crop can encode its
// rectangle and then still reject the command if the rest of the source turns out damaged. Nothing
// is written to disk here.
Result<EncodedImage> encode_local_image(const RgbaImage& image, const args::OutputArgs& out) {
  const std::string output = out.output.string();
  TRY_ASSIGN(ImageFormat format, image_format_from_extension(output));
  TRY(refuse_transparent_jpeg(image, format));
  const Progress progress("write " + fs::path(output).filename().string());
  EncodedImage encoded;
  TRY_ASSIGN(encoded.bytes, encode_image(format, image));
  encoded.width = image.width;
  encoded.height = image.height;
  return encoded;
}

// The second half, for bytes that are already encoded. The dimensions travel with them because the
// report needs them and the image may be gone by now.
Result<CommandOutput> save_encoded_local_image(EncodedImage encoded, const args::OutputArgs& out,
                                               const LocalDeliveryArgs& delivery,
                                               std::optional<SourceRect> source_rect) {
  TRY_ASSIGN(auto context, open_local_delivery(delivery));
  const std::string output = out.output.string();
  {
    const Progress progress("write " + fs::path(output).filename().string());
    TRY(write_output_file(output, encoded.bytes, out.overwrite ? WriteMode::Truncate : WriteMode::CreateNew));
  }
  return deliver_and_report(context, encoded.width, encoded.height, out, source_rect);
}

// Takes a staged file whose bytes are already complete, so only placing and delivery remain. It
// makes no transparency check; the crop and trim commands come here with PNG output only.
Result<CommandOutput> place_staged_local_image(StagedFile file, uint32_t width, uint32_t height,
                                               const args::OutputArgs& out, const LocalDeliveryArgs& delivery,
                                               std::optional<SourceRect> source_rect) {
  TRY_ASSIGN(auto context, open_local_delivery(delivery));
  TRY(place_output_file(file, out.output.string(), out.overwrite ? WriteMode::Truncate : WriteMode::CreateNew));
  return deliver_and_report(context, width, height, out, source_rect);
}

// There is no bounds check: x + width and y + height must not exceed the image, or the copy reads
// past its rows. Callers make sure of this first, as nine_slice does with its inset test.
RgbaImage copy_rect(const RgbaImage& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  RgbaImage out(width, height);
  for (uint32_t row = 0; row < height; ++row) {
    std::memcpy(out.row(row), image.at(x, y + row), size_t{width} * 4);
  }
  return out;
}

}  // namespace tandrel::local

namespace tandrel::local {

// Truncate mode replaces an existing manifest without asking, and the text is written byte for
// byte with no newline added.
Status write_manifest_text(const std::string& path, const std::string& text) {
  return write_output_file(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                           WriteMode::Truncate);
}

// A false result means that the name was already taken; unlike for single files, there is no
// overwrite mode to choose.
Status place_output_directory(StagedDirectory& staged) {
  TRY_ASSIGN(bool placed, staged.commit());
  if (!placed) return Error("output directory already exists; choose a new directory");
  return {};
}

// Pads with zeros but never shortens: 7 with 3 digits gives 007, while 1234 with 3 digits stays
// 1234. Names therefore sort in numeric order only while the values fit the width.
std::string number_with_min_digits(uint64_t value, int digits) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) < digits) s.insert(0, static_cast<size_t>(digits) - s.size(), '0');
  return s;
}

}  // namespace tandrel::local
