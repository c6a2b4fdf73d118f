/*
 * Takes a stopped background removal up again from its receipt and reports the result as text or
 * JSON. Both entry points reduce their options to session, canvas, timing and output form and end
 * in resume_receipt, which locks the receipt's directory, opens the API, reads the receipt and
 * opens delivery, in that order. A receipt still waiting for its workflow or video goes through
 * that step first; another goes straight to resume_animation. Both branches fill the same
 * ProcessedAnimation, so the printed result has one shape.
 */
#include "generation/animation_resume.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

#include "delivery/local_delivery.hpp"
#include "generation/animation_processing.hpp"
#include "generation/animation_receipt.hpp"
#include "generation/animation_video.hpp"
#include "generation/animation_workflow.hpp"
#include "output/notice.hpp"
#include "platform/file_lock.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

Result<CommandOutput> resume_receipt(const fs::path& receipt_path, const ResumeOptions& resume,
                                     const ProcessingTiming& timing, bool json_output_wanted) {
  // Taken before anything is sent: two resumes of one receipt would each pay for its open frames.
  fs::path dir = receipt_path.parent_path();
  // A bare file name has an empty parent path; "." gives the lock and the later steps a directory
  // they can open.
  if (dir.empty()) dir = ".";
  TRY_ASSIGN(const platform::LockGuard lock,
             platform::try_lock_directory(dir).context("lock processing receipt " + receipt_path.string()));
  // Failing to try the lock has already returned above; here the try worked but someone else holds
  // it. The guard lives to the end of the function, so the lock covers processing and delivery
  // too.
  if (!lock.held()) {
    return Error("processing receipt " + receipt_path.string() +
                 " is in use: another process is resuming it; wait for it to finish");
  }
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(resume.session));
  // Checked before the canvas is resolved: a receipt from another API names a project this one
  // does not know, and its own refusal says why.
  TRY_ASSIGN(json receipt, read_processing_receipt(context.client.base_url, receipt_path));
  TRY_ASSIGN(std::optional<delivery::LocalDeliveryContext> delivery,
             delivery::open_file_group_delivery(resume.session, resume.canvas, {"image"}));
  ProcessedAnimation done;
  if (awaits_workflow(receipt) || awaits_video(receipt)) {
    // Made before the workflow or the video was asked for: the run stopped before its frames were
    // known.
    const bool workflow = awaits_workflow(receipt);
    bool refused = false;
    Result<ProcessedAnimation> processed = [&]() -> Result<ProcessedAnimation> {
      if (workflow) {
        TRY_ASSIGN(WorkflowProcessing p,
                   process_after_workflow(context.client, delivery, dir, std::move(receipt), timing, resume, refused));
        return std::move(p.done);
      }
      TRY_ASSIGN(VideoProcessing p,
                 process_after_video(context.client, delivery, dir, std::move(receipt), timing, resume, refused));
      return std::move(p.done);
    }();
    if (!processed) {
      // On a refusal process_after_video prints no notice, because its other caller then deletes
      // the staging directory. A resume deletes nothing, so it says here where the files are.
      if (refused) announce_preserved_processing(dir);
      return std::move(processed).error();
    }
    done = std::move(*processed);
  } else {
    TRY_ASSIGN(done, resume_animation(context.client, delivery, receipt_path, std::move(receipt), timing));
  }
  if (json_output_wanted) {
    json document = {
        {"path", done.path.string()}, {"postProcess", done.post_process}, {"processingReceipt", done.receipt.string()}};
    if (done.canvas) document["canvas"] = std::move(*done.canvas);
    return json_output(std::move(document));
  }
  return text_output("Animation processing resumed and finished. Saved to: " + done.path.string() + "\n");
}

}  // namespace

Result<CommandOutput> run_animation_resume(const args::image::AnimationResumeArgs& o) {
  return resume_receipt(o.receipt, ResumeOptions{o.canvas, o.session},
                        ProcessingTiming{o.poll_interval.to_millis(), o.timeout.to_millis()}, o.json);
}

Result<CommandOutput> continue_animation_receipt(const args::image::SequenceAnimationArgs& o, const fs::path& receipt) {
  print_notice("Animation processing receipt " + receipt.string() +
               " was made by an earlier run with this idempotency key; going on from it\n");
  // Session, canvas, timing and output form come from the new command. Its prompt, crop, size and
  // fps are not passed on.
  return resume_receipt(receipt, ResumeOptions{o.canvas, o.session},
                        ProcessingTiming{o.poll_interval.to_millis(), o.timeout.to_millis()}, o.json);
}

}  // namespace tandrel::generation
