// `video sequence-export`: a new GIF or sprite sheet rendered by the platform from an owned video
// and a plan of its frames. The plan is checked locally first; the one media-processing request is
// announced by its key and task on standard error and carries the canvas delivery; then the task
// is observed like every generation task.
#pragma once

#include "args/video.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::delivery {

Result<CommandOutput> run_sequence_export(const args::video::ExportArgs& options);

}  // namespace tandrel::delivery
