/*
 * Routes image subcommands to the local tools, the delivery layer or the generation layer.
 * run_image_command visits the outer variant; the tasks, task and decompose groups then visit a
 * variant of their own. Arms that accept image references also take the raw argument vector and
 * rebuild the typed order before calling their body, while the others receive the parsed arguments
 * alone.
 */
#include "commands/image.hpp"

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "commands/image_animation.hpp"
#include "commands/image_local.hpp"
#include "commands/reference_args.hpp"
#include "delivery/image_upload.hpp"
#include "delivery/pixel_art_jobs.hpp"
#include "delivery/task_commands.hpp"
#include "generation/decomposition.hpp"
#include "generation/image_generation.hpp"
#include "generation/layers.hpp"
#include "generation/postprocess.hpp"
#include "generation/relight.hpp"
#include "generation/relight_config.hpp"
#include "generation/remove_background.hpp"
#include "generation/repaint.hpp"
#include "generation/strong_cutout.hpp"
#include "generation/text_commands.hpp"

namespace tandrel::commands {

namespace {

namespace img = cli::image;

// The local image tools, in their own file.
using image_local::run;

Result<CommandOutput> run(const img::Upload& c) { return delivery::run_image_upload(c.args); }

Result<CommandOutput> run(const img::RemoveBackground& c) { return generation::run_remove_background(c.args); }
Result<CommandOutput> run(const img::PixelStandardize& c) { return delivery::run_pixel_standardize(c.args); }
Result<CommandOutput> run(const img::PixelTargetProject& c) { return delivery::run_pixel_target_project(c.args); }
Result<CommandOutput> run(const img::RelightConfig& c) { return generation::run_relight_config(c.args); }
Result<CommandOutput> run(const img::StrongCutout& c) { return generation::run_strong_cutout(c.args); }
Result<CommandOutput> run(const img::Relight& c) { return generation::run_image_relight(c.args); }

// `image tasks` and `image task` are the task queries of `tasks`.
Result<CommandOutput> run(const img::tasks::List& c) {
  // Listing and pending share one body; the enum value is what tells them apart.
  return delivery::list_image_tasks(c.args, delivery::TaskListing::list);
}
Result<CommandOutput> run(const img::tasks::Pending& c) {
  return delivery::list_image_tasks(c.args, delivery::TaskListing::pending);
}
Result<CommandOutput> run(const img::tasks::Quota& c) { return delivery::get_task_quota(c.args); }
Result<CommandOutput> run(const img::task::Get& c) { return delivery::get_image_task(c.args); }
// Second step of a nested choice: the outer visit selected the group, this one selects the
// subcommand inside it. Plain dispatch offers no raw vector, so an arm in this group cannot take
// one without changing this call.
Result<CommandOutput> run(const img::Tasks& c) {
  return dispatch(c.command, [](const auto& sub) -> decltype(run(sub)) { return run(sub); });
}
Result<CommandOutput> run(const img::Task& c) {
  return dispatch(c.command, [](const auto& sub) -> decltype(run(sub)) { return run(sub); });
}

// The model's rules and the platform decide the rest; the arms read the typed references.
Result<CommandOutput> run(const img::Generate& c, RawArgs raw) {
  // The parsed arguments hold files and resources in two separate lists, which loses how they were
  // interleaved. If file A, resource R and file B were typed, the lists hold A, B and R, and only
  // the raw vector shows that R came second. A parse error returns here, before generation starts.
  TRY_ASSIGN(auto references, parse_reference_args(raw, c.args.reference_files, c.args.reference_resources));
  return generation::run_image_generation(c.args, std::move(references));
}
// Uses the same reference parsing as Generate, so a change to how order is recovered affects both.
// The rebuilt list is moved into the body and must not be used afterwards.
Result<CommandOutput> run(const img::Turnaround& c, RawArgs raw) {
  TRY_ASSIGN(auto references, parse_reference_args(raw, c.args.reference_files, c.args.reference_resources));
  return generation::run_image_turnaround(c.args, std::move(references));
}

// `image decompose`: every subcommand prints one JSON document.
namespace dec = img::decompose;
Result<CommandOutput> run(const dec::Config& c) { return generation::decomposition_config(c.args); }
Result<CommandOutput> run(const dec::List& c) { return generation::decomposition_list(c.args); }
Result<CommandOutput> run(const dec::Analyze& c) { return generation::decomposition_analyze(c.args); }
Result<CommandOutput> run(const dec::Get& c) { return generation::decomposition_get(c.args); }
Result<CommandOutput> run(const dec::SavePlan& c) { return generation::decomposition_save_plan(c.args); }
Result<CommandOutput> run(const dec::Run& c) { return generation::decomposition_run(c.args); }
Result<CommandOutput> run(const dec::Runs& c) { return generation::decomposition_runs(c.args); }
Result<CommandOutput> run(const dec::GetRun& c) { return generation::decomposition_get_run(c.args); }
Result<CommandOutput> run(const dec::Retry& c) { return generation::decomposition_retry(c.args); }
// For dec::GetRun, the outer visit lands here and the inner one calls decomposition_get_run. The
// arms for this group sit above so that the lambda can find them; one declared below would fail
// the static_assert in dispatch.
Result<CommandOutput> run(const img::Decompose& c) {
  return dispatch(c.command, [](const auto& sub) -> decltype(run(sub)) { return run(sub); });
}

Result<CommandOutput> run(const img::LayerDecompose& c) { return generation::run_layer_decompose(c.args); }
Result<CommandOutput> run(const img::Repaint& c) { return generation::run_repaint(c.args); }
Result<CommandOutput> run(const img::Upscale& c) { return generation::run_upscale(c.args); }
Result<CommandOutput> run(const img::Outpaint& c) { return generation::run_outpaint(c.args); }

Result<CommandOutput> run(const img::ReversePrompt& c) { return generation::run_reverse_prompt(c.args); }

// The local route's image references keep the order in which they were typed.
Result<CommandOutput> run(const img::Animation& c, RawArgs raw) {
  // The references are rebuilt before the body runs, whichever route it then takes, so a parse
  // error ends the command first. Unlike the two generation arms, this one passes the list on
  // without moving it.
  TRY_ASSIGN(auto references, parse_reference_args(raw, c.args.reference_files, c.args.reference_resources));
  return run_image_animation(c.args, references);
}
Result<CommandOutput> run(const img::AnimationResume& c) { return run_animation_resume(c.args); }

}  // namespace

Result<CommandOutput> run_image_command(const cli::image::ImageCommand& command, RawArgs raw) {
  // Generate, Turnaround and Animation match the two-argument call and receive raw; an arm such as
  // Upload has no such overload, so the pack is empty and it gets only its parsed arguments.
  // Giving an arm a RawArgs parameter is enough to have the vector passed to it.
  return dispatch_with_raw(command, raw,
                           [](const auto& c, auto... typed) -> decltype(run(c, typed...)) { return run(c, typed...); });
}

}  // namespace tandrel::commands
