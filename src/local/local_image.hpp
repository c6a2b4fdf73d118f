// Shared steps of the local image commands: the canvas delivery they hand their files to, the
// dimension guard, the --filter names, loading one still image with the refusal of animations,
// the output pre-flight, and saving a result (never replacing a file without --overwrite, never
// leaving a half-written file).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "args/option_groups.hpp"
#include "common/file_io.hpp"
#include "common/result.hpp"
#include "common/staged_directory.hpp"
#include "common/staged_file.hpp"
#include "local/image_codec.hpp"
#include "local/resample.hpp"
#include "output/command_output.hpp"

namespace tandrel::local {

struct LocalArtifact {
  std::string path;
  std::string kind;  // "image"
};

// A canvas delivery of one local command, opened before its files are written. The delivery
// layer implements it; the local commands only open it and hand it their files.
class LocalDeliverySession {
 public:
  virtual ~LocalDeliverySession() = default;
  // Delivers the files as one operation; returns the delivery status, which the command reports
  // under `canvas`.
  virtual Result<nlohmann::json> deliver(const std::vector<LocalArtifact>& artifacts) = 0;
  // File groups (an output with its sidecar or frames): whether the canvas accepts them, checked
  // before anything is written; and the delivery of a group whose manifest (JSON text, the form
  // the producing command writes) describes files in `directory`. Sessions without group support
  // refuse both.
  virtual Status require_file_groups() { return Error("canvas delivery of local file groups is not available"); }
  virtual Result<nlohmann::json> deliver_file_group(const std::string& directory, const std::string& manifest_json);
};

// The canvas-delivery side of a local command's options: --no-attach, and how to open the
// delivery (resolving the session, canvas target and capabilities) when it is not given.
struct LocalDeliveryArgs {
  bool no_attach = false;
  std::function<Result<std::shared_ptr<LocalDeliverySession>>()> open;
};

// An opened delivery; empty with --no-attach.
using LocalDeliveryContext = std::shared_ptr<LocalDeliverySession>;

// With --no-attach no context; otherwise opens the delivery (its failures end the command before
// any output is written). Without a delivery layer to open, only --no-attach runs.
Result<std::optional<LocalDeliveryContext>> open_local_delivery(const LocalDeliveryArgs& args);

// Delivers the artifacts; returns the delivery status for the `canvas` member, or nothing without
// a context.
Result<std::optional<nlohmann::json>> deliver_local_files(const std::optional<LocalDeliveryContext>& context,
                                                          const std::vector<LocalArtifact>& artifacts);

// 1 <= side <= 32768 and width x height <= 100,000,000.
Status check_image_dimensions(uint32_t width, uint32_t height);

ResizeFilter parse_resize_filter(std::string_view text);

// Loads a still image as RGBA: content sniffed (extension as fallback), GIF, APNG and animated
// WebP refused, the guard applied to the reported size before decoding, the EXIF orientation
// applied.
Result<RgbaImage> load_static_image(const std::string& path);

// Loads any supported image (the first frame of an animation) with the guard; no refusals.
Result<RgbaImage> load_first_frame(const std::string& path);

// load_static_image followed by resize_image, without holding the whole source when the file
// can be read row by row (a non-interlaced PNG without orientation).
Result<RgbaImage> load_static_image_resized(const std::string& path, uint32_t width, uint32_t height,
                                            ResizeFilter filter);

// The output size for a source size, and how to reach it.
struct ResampleRequest {
  std::function<std::array<uint32_t, 2>(uint32_t width, uint32_t height)> size;
  bool area_average = false;
  ResizeFilter filter = ResizeFilter::Lanczos3;
};
// load_first_frame followed by the resampling, streamed where load_static_image_resized is.
Result<RgbaImage> load_first_frame_resampled(const std::string& path, const ResampleRequest& request);

// A still image handed over row by row as it is decoded (the refusals and the guard of
// load_static_image first; the size is known before any pixel is decoded). `finish` reads the
// rest of the file, so damage after the rows taken is still reported; after `discard_rest` no
// row is read, and the decoder may read the rest of the file on a thread of its own until
// `finish`. A row is decoded against the row before, which must stay as it was written until the
// next call returns (or be in the same buffer). Files that cannot be read row by row are decoded
// whole and handed over from memory (`image`).
struct StaticRows {
  uint32_t width = 0, height = 0;
  std::function<Status(uint8_t* rgba)> read_row;  // the next row, width x 4 bytes
  std::function<void()> discard_rest = [] {};
  std::function<Status()> finish;
  std::shared_ptr<void> source;            // the decoder, or the decoded image
  std::shared_ptr<const RgbaImage> image;  // the decoded image, when not read row by row
};
Result<StaticRows> open_static_rows(const std::string& path);

// The pre-flight of --output before any input is read.
Status check_image_output_path(const args::OutputArgs& args);

using SourceRect = std::array<uint32_t, 4>;  // x, y, width, height

// Encodes, writes --output (created new, or truncated with --overwrite), delivers and returns
// what the command prints on standard output.
Result<CommandOutput> save_local_image_result(RgbaImage image, const args::OutputArgs& out,
                                              const LocalDeliveryArgs& delivery, std::optional<SourceRect> source_rect);

// The same in two steps, for a command that encodes while it still checks its input: the
// encoding in --output's format (JPEG refuses transparency), then the rest.
struct EncodedImage {
  std::vector<uint8_t> bytes;
  uint32_t width = 0, height = 0;
};
Result<EncodedImage> encode_local_image(const RgbaImage& image, const args::OutputArgs& out);
Result<CommandOutput> save_encoded_local_image(EncodedImage encoded, const args::OutputArgs& out,
                                               const LocalDeliveryArgs& delivery,
                                               std::optional<SourceRect> source_rect);

enum class WriteMode { CreateNew, Truncate };

// Writes bytes to a path with mode 0666 (less the umask), creating missing parent directories.
// Create-new fails when the path exists, even when it appeared after a pre-flight check.
Status write_output_file(const std::string& path, std::span<const uint8_t> bytes, WriteMode mode);

// write_output_file in steps, for an output written as it is made: the hidden file beside the
// path (parent directories created), its bytes, then placing it under the path. A staged file
// dropped before it is placed is removed, so the path never holds a part.
Result<StagedFile> stage_output_file(const std::string& path);
Status write_staged_output(StagedFile& file, const std::string& path, std::span<const uint8_t> bytes);
Status place_output_file(StagedFile& file, const std::string& path, WriteMode mode);

// save_encoded_local_image for an image already written to a staged file: opens the delivery,
// places the file under --output, delivers and reports.
Result<CommandOutput> place_staged_local_image(StagedFile file, uint32_t width, uint32_t height,
                                               const args::OutputArgs& out, const LocalDeliveryArgs& delivery,
                                               std::optional<SourceRect> source_rect);

// Creates the parent directories of a path (when it has a non-empty parent); trailing slashes
// are not part of the name.
Status create_parent_directories(const std::string& path);

// Refuses a path that is not valid UTF-8 before it can reach a JSON document.
Status require_utf8_path(std::string_view path, std::string_view option);

// Copies a rectangle (inside the image) into a new image.
RgbaImage copy_rect(const RgbaImage& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

}  // namespace tandrel::local

namespace tandrel::local {

// Writes a JSON document given as pretty text into place atomically (temporary file, sync,
// rename).
Status write_manifest_text(const std::string& path, const std::string& text);

// Moves a complete new output directory into place; fails when the output appeared meanwhile.
Status place_output_directory(StagedDirectory& staged);

// The decimal digits of a value, zero-padded to at least `digits` ("007").
std::string number_with_min_digits(uint64_t value, int digits);

}  // namespace tandrel::local
