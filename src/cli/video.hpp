// The `video` command family: sequence export, trim and frame sampling as server media jobs, the
// video model listing, video generation and local frame extraction.
#pragma once

#include <variant>

#include "args/video.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::video {

// The records this family fills.
using namespace tandrel::args::video;

// The alternatives of VideoCommand.
using SequenceExport = Subcommand<struct VideoSequenceExportTag, ExportArgs>;
using Trim = Subcommand<struct VideoTrimTag, TrimArgs>;
using FrameSample = Subcommand<struct VideoFrameSampleTag, FrameArgs>;
using Models = Subcommand<struct VideoModelsTag, ModelsArgs>;
using Generate = Subcommand<struct VideoGenerateTag, VideoGenerateArgs>;
using ExtractFrames = Subcommand<struct VideoExtractFramesTag, VideoExtractFramesArgs>;

// One alternative per subcommand, in declaration order.
using VideoCommand = std::variant<SequenceExport, Trim, FrameSample, Models, Generate, ExtractFrames>;

// The `video` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `video`.
VideoCommand read_command(const Matches& m);

}  // namespace tandrel::cli::video
