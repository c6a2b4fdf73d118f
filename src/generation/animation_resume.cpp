#include "generation/animation_resume.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

#include "delivery/local_delivery.hpp"
#include "generation/animation_processing.hpp"
#include "generation/animation_receipt.hpp"
#include "generation/animation_workflow.hpp"
#include "platform/file_lock.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

namespace fs = std::filesystem;
using json = nlohmann::json;

Result<CommandOutput> run_animation_resume(const args::image::AnimationResumeArgs& o) {
  // Taken before anything is sent: two resumes of one receipt would each pay for its open frames.
  fs::path dir = o.receipt.parent_path();
  if (dir.empty()) dir = ".";
  TRY_ASSIGN(const platform::LockGuard lock,
             platform::try_lock_directory(dir).context("lock processing receipt " + o.receipt.string()));
  if (!lock.held()) {
    return Error("processing receipt " + o.receipt.string() +
                 " is in use: another process is resuming it; wait for it to finish");
  }
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(o.session));
  // Checked before the canvas is resolved: a receipt from another API names a project this one
  // does not know, and its own refusal says why.
  TRY_ASSIGN(json receipt, read_processing_receipt(context.client.base_url, o.receipt));
  TRY_ASSIGN(std::optional<delivery::LocalDeliveryContext> delivery,
             delivery::open_file_group_delivery(o.session, o.canvas, {"image"}));
  const ProcessingTiming timing{o.poll_interval.to_millis(), o.timeout.to_millis()};
  ProcessedAnimation done;
  if (awaits_workflow(receipt)) {
    // Made before the workflow was asked for: the run stopped before its frames were known.
    bool refused = false;
    Result<WorkflowProcessing> processed = process_after_workflow(context.client, delivery, dir, std::move(receipt),
                                                                  timing, ResumeOptions{o.canvas, o.session}, refused);
    if (!processed) {
      if (refused) announce_preserved_processing(dir);
      return std::move(processed).error();
    }
    done = std::move(processed->done);
  } else {
    TRY_ASSIGN(done, resume_animation(context.client, delivery, o.receipt, std::move(receipt), timing));
  }
  if (o.json) {
    json document = {
        {"path", done.path.string()}, {"postProcess", done.post_process}, {"processingReceipt", done.receipt.string()}};
    if (done.canvas) document["canvas"] = std::move(*done.canvas);
    return json_output(std::move(document));
  }
  return text_output("Animation processing resumed and finished. Saved to: " + done.path.string() + "\n");
}

}  // namespace tandrel::generation
