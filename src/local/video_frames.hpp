// Frame extraction from a video (a local file, or an owned video downloaded into the staging
// directory first) with the external `ffmpeg` and `ffprobe` programs: the program
// builds their command lines (argument vectors, absolute file arguments, inputs marked as files),
// reads back the frame times from ffmpeg's diagnostics, and assembles the frames with their
// `manifest.json` in a private staging directory beside the output, moved into place with one
// rename; an existing output is kept aside until the new one is in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args/video.hpp"
#include "common/result.hpp"
#include "local/local_image.hpp"

namespace tandrel::local {

// The -vf text: selection by index or rate sampling, the time range, the optional fit into a
// fixed canvas, and showinfo for the frame times.
std::string build_frame_filter(const args::video::VideoExtractFramesArgs& options,
                               const std::vector<uint32_t>& indices);

// Presentation times (seconds) of the frames that showinfo reported, in order.
std::vector<double> showinfo_frame_times(std::string_view diagnostics);

// Counts the frames showinfo reports while ffmpeg still runs: each call is given the diagnostics
// so far and reads only the whole lines it has not read before.
class ShowinfoCounter {
 public:
  // Whether the count moved.
  bool add(std::string_view diagnostics);
  std::size_t frames() const { return frames_; }

 private:
  std::size_t scanned_ = 0;
  std::size_t frames_ = 0;
};

// "%" written "%%" so ffmpeg's output pattern keeps a directory name as it is.
std::string escape_output_pattern_directory(std::string_view directory);

// Fetches the owned video `resource_id` into the new file `target` (the platform side of the
// --resource-id route, held by the delivery layer).
using OwnedVideoDownload = std::function<Status(const std::string& resource_id, const std::string& target)>;

// Runs the extraction; returns what is printed on standard output. Without a download, only the
// --input route runs.
Result<CommandOutput> extract_video_frames(const args::video::VideoExtractFramesArgs& options,
                                           const LocalDeliveryArgs& delivery, const OwnedVideoDownload& download = {});

}  // namespace tandrel::local
