// `image generate`, `image turnaround`, `image upload` and the image task queries
// (`image tasks list|pending|quota`, `image task get`).
#pragma once

#include <variant>

#include "args/image_generation.hpp"
#include "cli/engine.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::image {

// The records this family fills.
using namespace tandrel::args::image;

// The alternatives of `image tasks` and `image task`, in declaration order.
namespace tasks {
using List = Subcommand<struct ImageTasksListTag, ImageTasksArgs>;
using Pending = Subcommand<struct ImageTasksPendingTag, ImageTasksArgs>;
using Quota = Subcommand<struct ImageTasksQuotaTag, JsonSessionArgs>;
}  // namespace tasks
using ImageTasksCommand = std::variant<tasks::List, tasks::Pending, tasks::Quota>;

namespace task {
using Get = Subcommand<struct ImageTaskGetTag, ImageTaskGetArgs>;
}  // namespace task
using ImageTaskCommand = std::variant<task::Get>;

// The prompt `image turnaround` sends when none is given.
inline constexpr std::string_view kTurnaroundPrompt =
    "Generate a clean multi-angle turnaround sheet for the referenced subject. Preserve the subject identity, "
    "design, outfit, colors, proportions, and details. Show consistent front, side, and back views on a clean "
    "background. No text labels, no extra subjects.";

extern const CommandSpec kGenerateSpec;
extern const CommandSpec kTurnaroundSpec;
extern const CommandSpec kUploadSpec;
extern const CommandSpec kTasksSpec;
extern const CommandSpec kTaskSpec;

ImageGenerateArgs read_generate_args(const Matches& m);
TurnaroundArgs read_turnaround_args(const Matches& m);
ImageUploadArgs read_upload_args(const Matches& m);
ImageTasksCommand read_tasks_command(const Matches& m);
ImageTaskCommand read_task_command(const Matches& m);

}  // namespace tandrel::cli::image
