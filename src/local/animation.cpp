/*
 * Turns a directory of finished frame images into an animation description, stored as
 * animation.json and returned as a file group. Frames are listed and sorted first, because a
 * frame's position in that order pairs it with the source animation's entry of the same index.
 * Each frame is then measured while the file list and the timeline grow side by side. The manifest
 * is written last, after the checks on frames, durations and the loop flag, so rejected input
 * leaves the directory as it was.
 */
#include "local/animation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/os_error.hpp"
#include "local/image_codec.hpp"
#include "local/local_image.hpp"
#include "local/tool_files.hpp"

namespace tandrel::local {

namespace fs = std::filesystem;

namespace {

struct FrameSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The format comes from the bytes, not from the file extension, and decides how the header is
// parsed.
Result<FrameSize> frame_size(const std::string& path) {
  TRY_ASSIGN(auto bytes, read_file_bytes(path));
  const auto format = sniff_image_format(bytes);
  if (!format) return Error("image format could not be recognised from the content of " + path);
  TRY_ASSIGN(ImageHeader header, read_image_header(*format, bytes));
  return FrameSize{header.width, header.height};
}

}  // namespace

Result<nlohmann::json> write_animation_manifest(const std::string& directory, const std::string& extension,
                                                const std::optional<nlohmann::json>& source, float fps) {
  // 24 passes, while 23.976 fails because its floor is 23. This keeps the cast to int in the
  // manifest exact.
  if (!(std::isfinite(fps) && fps >= 1 && fps <= 60 && std::floor(fps) == fps)) {
    return Error("canvas animation requires whole-number FPS from 1 to 60");
  }

  std::vector<fs::path> frames;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return os_error(ec.value());
  const std::string wanted = "." + extension;
  for (auto entry = fs::begin(it); entry != fs::end(it); entry.increment(ec)) {
    if (ec) return os_error(ec.value());
    const bool regular = entry->is_regular_file(ec);  // symbolic links followed
    if (ec) return os_error(ec.value());
    if (regular && entry->path().extension().string() == wanted && entry->path().filename().string() != wanted) {
      frames.push_back(entry->path());
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if the
  // listing were complete. This check tells the two apart.
  if (ec) return os_error(ec.value());
  // Directory iteration has no defined order. The comparison is textual, so frame-10 sorts before
  // frame-2 unless the numbers are zero-padded.
  std::sort(frames.begin(), frames.end());
  if (frames.empty() || frames.size() > 4095) return Error("animation delivery requires 1..4095 final frames");

  // Points into the caller's source without copying; null selects the constant duration below.
  const nlohmann::json* source_frames = nullptr;
  if (source) {
    if (source->is_object() && source->contains("frames")) source_frames = &(*source)["frames"];
    if (!source_frames || !source_frames->is_array() || source_frames->size() != frames.size()) {
      return Error("processed frame count does not match source animation");
    }
  }

  TRY_ASSIGN(FrameSize first, frame_size(frames.front().string()));
  nlohmann::json files = nlohmann::json::array();
  nlohmann::json timeline = nlohmann::json::array();
  for (size_t i = 0; i < frames.size(); ++i) {
    TRY_ASSIGN(FrameSize size, i == 0 ? Result<FrameSize>(first) : frame_size(frames[i].string()));
    if (size.width != first.width || size.height != first.height) {
      return Error("animation final frame dimensions differ; local files are preserved");
    }
    const std::string name = frames[i].filename().string();
    if (!require_utf8_path(name, "frame")) return Error("animation frame name is not UTF-8");
    files.push_back({{"mimeType", "image/" + extension}, {"path", name}, {"role", "frame"}});
    // Without a source each frame lasts equally long and unrounded: 25 fps gives 40 ms, 60 fps
    // about 16.67 ms.
    double duration = 1000.0 / double(fps);
    if (source_frames) {
      const nlohmann::json& element = (*source_frames)[i];
      if (!element.is_object() || !element.contains("durationMs") || !element["durationMs"].is_number()) {
        return Error("invalid source frame duration");
      }
      duration = element["durationMs"].get<double>();
    }
    if (!(duration > 0) || !std::isfinite(duration)) return Error("invalid source frame duration");
    timeline.push_back({{"durationMs", duration}, {"path", name}});
  }

  bool loop = true;
  if (source) {
    // The source is known to be an object here, since the frame count check has passed. A missing
    // flag is an error, not a default.
    if (!source->contains("loop") || !(*source)["loop"].is_boolean()) return Error("invalid animation loop flag");
    loop = (*source)["loop"].get<bool>();
  }
  nlohmann::json animation = {{"fps", static_cast<int>(fps)},
                              {"frames", std::move(timeline)},
                              {"height", first.height},
                              {"loop", loop},
                              {"width", first.width}};

  const std::string manifest_path = (fs::path(directory) / "animation.json").string();
  if (path_exists(manifest_path)) return Error("animation.json already exists; local files are preserved");
  // The animation object is copied here because the return statement moves it into the result.
  const std::string text = dump_json_pretty({{"animation", animation}, {"schemaVersion", kAnimationSchema}});
  TRY(write_new_file(manifest_path, text, Sync::no, PathInError::yes));

  // Copied out before the return statement moves the list; the entry is the first frame in sorted
  // order, not the manifest.
  const std::string entry_path = files.front()["path"].get<std::string>();
  files.push_back({{"mimeType", "application/json"}, {"path", "animation.json"}, {"role", "manifest"}});
  return nlohmann::json{{"animation", std::move(animation)},
                        {"entryPath", entry_path},
                        {"files", std::move(files)},
                        {"kind", "animation"},
                        {"schemaVersion", 1}};
}

}  // namespace tandrel::local
