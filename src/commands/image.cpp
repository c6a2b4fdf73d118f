#include "commands/image.hpp"

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "commands/image_tools.hpp"
#include "delivery/local_delivery.hpp"
#include "delivery/references.hpp"
#include "delivery/task_commands.hpp"
#include "generation/strong_cutout.hpp"
#include "local/auto_split.hpp"
#include "local/batch.hpp"
#include "local/compose_sequence.hpp"
#include "local/grid_split.hpp"
#include "local/image_edits.hpp"
#include "local/palette_extract.hpp"
#include "local/portrait_alignment.hpp"
#include "platform/project_context.hpp"

namespace tandrel::commands {

namespace {

namespace img = cli::image;

// Local outputs go to the canvas through the delivery layer unless --no-attach is given.
local::LocalDeliveryArgs delivery_of(const args::LocalArgs& local) { return delivery::local_delivery_args(local); }

Result<CommandOutput> run(const img::Resize& c) {
  return local::run_image_resize(c.args, delivery_of(c.args.output.local));
}
Result<CommandOutput> run(const img::GifResize& c) {
  return local::run_gif_resize(c.args, delivery_of(c.args.output.local));
}
Result<CommandOutput> run(const img::NineSlice& c) {
  return local::run_nine_slice(c.args, delivery_of(c.args.resize.output.local));
}
Result<CommandOutput> run(const img::Crop& c) {
  return local::run_image_crop(c.args, delivery_of(c.args.output.local));
}
Result<CommandOutput> run(const img::TrimAlpha& c) {
  return local::run_trim_alpha(c.args, delivery_of(c.args.output.local));
}
Result<CommandOutput> run(const img::GridSplit& c) { return local::run_grid_split(c.args, delivery_of(c.args.local)); }
Result<CommandOutput> run(const img::AutoSplit& c) { return local::run_auto_split(c.args, delivery_of(c.args.local)); }
Result<CommandOutput> run(const img::ExtractPalette& c) { return local::run_extract_palette(c.args); }
Result<CommandOutput> run(const img::ComposeSequence& c) {
  return local::run_compose_sequence(c.args, delivery_of(c.args.local));
}
Result<CommandOutput> run(const img::AlignPortrait& c) {
  return local::run_align_portrait(c.args, delivery_of(c.args.local));
}

// The children of a batch run without a platform of their own; their outputs are delivered
// together, with the fixed waiting of the default local delivery.
Result<CommandOutput> run(const img::Batch& c) {
  local::BatchRuntime runtime;
  runtime.delivery = delivery::default_local_delivery_args(c.args.session, c.args.canvas, {"image"});
  return local::run_image_batch(c.args, runtime);
}

Result<CommandOutput> run(const img::Upload& c) {
  const img::ImageUploadArgs& args = c.args;
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.session));
  TRY_ASSIGN(nlohmann::json resource, delivery::upload_image_reusing(context.client, args.file));
  if (args.json) return json_output(std::move(resource));
  const auto id_it = resource.find("id");
  const std::string id = id_it != resource.end() && id_it->is_string() ? id_it->get<std::string>() : "";
  const auto reused = resource.find("reused");
  if (reused != resource.end() && *reused == true) {
    return text_output("Image already uploaded. Reusing resource ID: " + id + "\n");
  }
  return text_output("Image uploaded. Resource ID: " + id + "\n");
}

Result<CommandOutput> run(const img::RemoveBackground& c) { return run_remove_background(c.args); }
Result<CommandOutput> run(const img::PixelStandardize& c) { return run_pixel_standardize(c.args); }
Result<CommandOutput> run(const img::PixelTargetProject& c) { return run_pixel_target_project(c.args); }
Result<CommandOutput> run(const img::RelightConfig& c) { return run_relight_config(c.args); }
Result<CommandOutput> run(const img::StrongCutout& c) { return generation::run_strong_cutout(c.args); }

// `image tasks` and `image task` are the task queries of `tasks`.
Result<CommandOutput> run(const img::tasks::List& c) {
  return delivery::list_image_tasks(c.args, delivery::TaskListing::list);
}
Result<CommandOutput> run(const img::tasks::Pending& c) {
  return delivery::list_image_tasks(c.args, delivery::TaskListing::pending);
}
Result<CommandOutput> run(const img::tasks::Quota& c) { return delivery::get_task_quota(c.args); }
Result<CommandOutput> run(const img::task::Get& c) { return delivery::get_image_task(c.args); }
Result<CommandOutput> run(const img::Tasks& c) {
  return dispatch(c.command, [](const auto& sub) -> decltype(run(sub)) { return run(sub); });
}
Result<CommandOutput> run(const img::Task& c) {
  return dispatch(c.command, [](const auto& sub) -> decltype(run(sub)) { return run(sub); });
}

template <class T>
requires one_of<T, img::LayerDecompose, img::Decompose, img::Generate, img::Turnaround, img::Repaint,
                img::ReversePrompt, img::Relight, img::Upscale, img::Outpaint, img::Animation>
    Result<CommandOutput> run(const T&) {
  return not_built_yet("image");
}

}  // namespace

Result<CommandOutput> run_image_command(const cli::image::ImageCommand& command) {
  return dispatch(command, [](const auto& c) -> decltype(run(c)) { return run(c); });
}

}  // namespace tandrel::commands
