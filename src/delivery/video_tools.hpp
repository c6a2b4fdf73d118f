// The media tool bodies of `video`: `extract-frames` (frames of a local file or of an owned video
// resource, delivered to the canvas as one local operation), and `trim` and `frame-sample`
// through the generic tool endpoint.
#pragma once

#include "args/video.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::delivery {

// The frames go to the canvas with the fixed waiting of the default local delivery; a
// --resource-id must name an available video resource of the account with an owned URL.
Result<CommandOutput> run_video_extract_frames(const args::video::VideoExtractFramesArgs& args);

Result<CommandOutput> run_video_trim(const args::video::TrimArgs& args);

// A sampled frame is a look at the source, never a canvas result: the tool runs without canvas
// options, and an --output must end in .jpg or .jpeg.
Result<CommandOutput> run_video_frame_sample(const args::video::FrameArgs& args);

}  // namespace tandrel::delivery
