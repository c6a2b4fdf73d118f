/*
 * Builds a JSON request body from parsed arguments and hands it, with an endpoint, the .png suffix
 * and the canvas options, to run_media_job, whose result is returned unchanged. The two jobs
 * differ in endpoint, body shape and the JobMember passed along; no state is kept between calls.
 */
#include "delivery/pixel_art_jobs.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "common/ascii_text.hpp"
#include "delivery/media_commands.hpp"

namespace tandrel::delivery {

using json = nlohmann::json;

namespace {

constexpr std::string_view kPixelStandardize = "image.pixel_standardize";
constexpr std::string_view kPixelTargetProject = "image.pixel_target_project";

}  // namespace

Result<CommandOutput> run_pixel_standardize(const args::image::PixelStandardizeArgs& args) {
  // The job name travels in the URL here, so the body needs just the trimmed resource ID.
  json body = {{"resourceId", ascii_trimmed(args.tool.resource_id)}};
  return run_media_job(args.tool, kPixelStandardize, std::move(body), ".png",
                       "/api/v1/tools/" + std::string(kPixelStandardize) + "/run", JobMember::job, &args.canvas);
}

Result<CommandOutput> run_pixel_target_project(const args::image::PixelTargetArgs& args) {
  const std::string task_id = ascii_trimmed(args.generation_task_id);
  // An absent project ID passes; one that is present but blank, such as two spaces, is refused.
  if (task_id.empty() || (args.canvas.project_id && ascii_trimmed(*args.canvas.project_id).empty())) {
    return Error("generation-task-id and optional project-id must not be blank");
  }
  if (args.tool.task_output.output) {
    const std::string extension = args.tool.task_output.output->extension().string();
    // Lowercased first, so cat.PNG passes while cat.webp or a name without extension is refused.
    if (ascii_lower(extension) != ".png")
      return Error("pixel target projection returns PNG; --output must end in .png");
  }
  json body = {{"type", kPixelTargetProject},
               {"resourceId", ascii_trimmed(args.tool.resource_id)},
               {"params", {{"generationTaskId", task_id}}}};
  if (args.canvas.project_id) body["projectId"] = *args.canvas.project_id;
  return run_media_job(args.tool, kPixelTargetProject, std::move(body), ".png", "/api/v1/media-jobs", JobMember::data,
                       &args.canvas);
}

}  // namespace tandrel::delivery
