// The `video` command family: sequence export, trim and frame sampling as server media jobs, the
// video model listing, video generation and local frame extraction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "args/video.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::video {

// The records this family fills.
using namespace tandrel::args::video;

// The alternatives of VideoCommand.
struct SequenceExport {
  ExportArgs args;
};
struct Trim {
  TrimArgs args;
};
struct FrameSample {
  FrameArgs args;
};
struct Models {
  ModelsArgs args;
};
struct Generate {
  VideoGenerateArgs args;
};
struct ExtractFrames {
  VideoExtractFramesArgs args;
};

// One alternative per subcommand, in declaration order.
using VideoCommand = std::variant<SequenceExport, Trim, FrameSample, Models, Generate, ExtractFrames>;

// The `video` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `video`.
VideoCommand read_command(const Matches& m);

}  // namespace tandrel::cli::video
