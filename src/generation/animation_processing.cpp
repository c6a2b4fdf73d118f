#include "generation/animation_processing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "common/ascii_text.hpp"
#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/json_member.hpp"
#include "common/json_reader.hpp"
#include "common/os_error.hpp"
#include "common/staged_file.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/owned_delivery.hpp"
#include "delivery/references.hpp"
#include "delivery/result_downloads.hpp"
#include "delivery/task_lifecycle.hpp"
#include "delivery/task_records.hpp"
#include "generation/resource_tool.hpp"
#include "local/animation.hpp"
#include "local/animation_frames.hpp"
#include "local/image_codec.hpp"
#include "local/local_image.hpp"
#include "output/notice.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_lock.hpp"

namespace tandrel::generation {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// A server file group's frames are cut out under the words of its own checks; the frames of a
// plain list and of a generated video under those of the tool run.
constexpr std::string_view kGroupToolLabel = "remove animation frame background";
constexpr std::string_view kToolLabel = "run remove-background tool";

// The extension a downloaded frame is kept under when its own format decides its name.
Result<std::string> frame_extension(local::ImageFormat format) {
  switch (format) {
    case local::ImageFormat::Png:
      return std::string("png");
    case local::ImageFormat::Jpeg:
      return std::string("jpg");
    case local::ImageFormat::Gif:
      return std::string("gif");
    case local::ImageFormat::WebP:
      return std::string("webp");
    case local::ImageFormat::Avif:
      return std::string("avif");
    default:
      return Error(std::string("unsupported animation frame format ") + local::image_format_name(format));
  }
}

// The mode a plain mkdir gives, for a directory that was private while it was filled.
void give_default_directory_mode(const fs::path& path) {
  const mode_t umask_bits = ::umask(0);
  ::umask(umask_bits);
  ::chmod(path.c_str(), 0777 & ~umask_bits);
}

// The answer of the cut-out tool, which nests the task it made.
struct ToolAnswer {
  std::optional<nlohmann::json> task;
};

Status read_value(const json_reader::Node& node, ToolAnswer& out) {
  return json_reader::read_lenient_record(node, "ToolAnswer", {json_reader::lenient("task", out.task)});
}

// A wait that ended because the task itself ended without success, not a lost poll or a time-out.
bool ended_unsuccessfully(const Error& error) { return error.kind() == ErrorKind::task_failed; }

// A processing run: the receipt in memory and on disk, rewritten after every change.
class Processing {
 public:
  Processing(const platform::ApiClient& client, fs::path directory, json receipt, ProcessingTiming timing)
      : client_(client), directory_(std::move(directory)), receipt_(std::move(receipt)), timing_(timing) {
    // A receipt whose frames are planned names its route and its format.
    const StoredReceipt stored = read_stored_receipt(receipt_);
    route_ = *route_of(*stored.route);
    format_ = *stored.format;
  }

  const fs::path& directory() const { return directory_; }
  fs::path receipt_path() const { return directory_ / kProcessingReceiptName; }
  json& receipt() { return receipt_; }

  Status save() { return save_processing_receipt(directory_, receipt_); }

  // Every frame to "downloaded", strictly one after another.
  Status process_frames() {
    json& frames = receipt_["frames"];
    for (std::size_t i = 0; i < frames.size(); ++i) TRY(process_frame(i));
    return ok_status();
  }

  // After a move of the directory (the receipt goes with it).
  void moved_to(fs::path directory) { directory_ = std::move(directory); }

 private:
  Status process_frame(std::size_t index) {
    json& entry = receipt_["frames"][index];
    const std::size_t n = index + 1;
    if (entry["status"] == "downloaded") {
      const fs::path file = directory_ / entry.value("file", "");
      if (!json_string_member(entry, "file") || !entry_exists(file)) {
        return Error("processed animation frame " + std::to_string(n) + " is missing: " + file.string());
      }
      return ok_status();
    }
    if (const std::string* sha = json_string_member(entry, "reusedFromSha256")) return reuse_frame(entry, n, *sha);

    if (entry["status"] == "failed") {
      // The earlier task ended without a frame; this frame gets a task of its own again.
      const std::string failed = entry.value("taskId", "");
      entry["failedTaskIds"].push_back(failed);
      entry.erase("taskId");
      entry["idempotencyKey"] = delivery::new_idempotency_key();
      entry["status"] = "planned";
      TRY(save());
      print_notice("Animation frame " + std::to_string(n) + ": task " + failed +
                   " ended unsuccessfully; submitting it again with idempotency key " +
                   entry["idempotencyKey"].get<std::string>() + "\n");
    }
    if (entry["status"] == "planned") {
      if (!entry.contains("sourceResourceId")) TRY(upload_source(entry, n));
      entry["status"] = "submitting";
      TRY(save());
    }
    if (entry["status"] == "submitting") TRY(submit(entry, n));
    return download(entry, n);
  }

  Status upload_source(json& entry, std::size_t n) {
    const std::string* file = json_string_member(entry, "sourceFile");
    if (file == nullptr) return Error("animation frame " + std::to_string(n) + " has no source");
    TRY_ASSIGN(json answer, delivery::upload_image_reusing(client_, *file));
    const delivery::ResultResource uploaded = delivery::read_result_resource(answer);
    const std::optional<std::string>& id = uploaded.id;
    if (!id || trim_ascii_space(*id).empty()) {
      return Error("uploaded frame " + std::to_string(n) + " did not return a resource ID");
    }
    if (uploaded.status && !ascii_iequals(*uploaded.status, "available")) {
      TRY(delivery::wait_for_resource(client_, *id, timing_.poll_interval, timing_.timeout));
    }
    entry["sourceResourceId"] = *id;
    return save();
  }

  Status submit(json& entry, std::size_t n) {
    const std::string source = entry["sourceResourceId"].get<std::string>();
    const std::string key = entry["idempotencyKey"].get<std::string>();
    // Sent once per run; a run that loses the answer leaves the frame "submitting", and the resume
    // asks again under the same key, which the platform answers with the task it already made.
    const bool group = route_ == ProcessingRoute::file_group;
    const delivery::PaidRequest paid{.path = std::string(kRemoveBackgroundPath),
                                     .label = std::string(group ? kGroupToolLabel : kToolLabel),
                                     .key = key,
                                     .announce_key = false,
                                     .lost = delivery::LostAnswer::unchanged};
    // The tool nests the task it made; a file group's frame takes the answer itself when it nests
    // none, a plain frame only ever the nested task.
    const delivery::TaskWords words{
        .notice = {"Animation frame " + std::to_string(n) + " task: ", ""},
        .missing = delivery::MissingId::before_receipt,
        .missing_message = group ? "animation cutout response has no task ID; inspect the recorded idempotency key"
                                 : "remove-background tool did not return task ID",
        .nested = true};
    print_notice("Animation frame " + std::to_string(n) + ": source " + source + "; idempotency key " + key + "\n");
    TRY_ASSIGN(json data,
               delivery::send_paid_request(client_, paid, json{{"idempotencyKey", key}, {"resourceId", source}}));
    if (!group && !json_reader::read_answer<ToolAnswer>(data).task) return Error(words.missing_message);
    TRY_ASSIGN(const json task, delivery::accept_created_task(std::move(data), std::nullopt, words));
    submitted_now_ = true;
    entry["taskId"] = *delivery::read_generation_task(task).id;
    entry["status"] = "accepted";
    return save();
  }

  Status download(json& entry, std::size_t n) {
    const std::string id = entry["taskId"].get<std::string>();
    if (!submitted_now_) print_notice("Animation frame " + std::to_string(n) + ": waiting again for task " + id + "\n");
    submitted_now_ = false;
    const std::string& format = format_;
    std::string file = frame_file(n, format);
    // A file group's downloads are renamed into place whole, so a file there is a finished
    // download whose receipt write was cut short.
    if (route_ != ProcessingRoute::file_group || !entry_exists(directory_ / file)) {
      auto waited = delivery::wait_for_generation_task(client_, id, timing_.poll_interval, timing_.timeout);
      if (!waited) {
        if (ended_unsuccessfully(waited.error())) {
          entry["status"] = "failed";
          TRY(save());
        }
        return std::move(waited).error();
      }
      const std::optional<std::string> url = delivery::first_result_url(*waited);
      if (route_ == ProcessingRoute::file_group) {
        const std::optional<std::vector<delivery::ResultResource>> results =
            delivery::read_generation_task(*waited).result_resources;
        if (!results || results->size() != 1) {
          return Error("animation cutout task " + id + " did not publish one final frame; recover by task ID");
        }
        TRY(delivery::deliver_task_results(
            client_, *waited,
            delivery::DownloadTarget{directory_ / file, false, delivery::DirectoryMode::no, "image"}));
      } else {
        if (!url) {
          return Error("remove-background result for animation frame " + std::to_string(n) +
                       " does not contain a downloadable URL");
        }
        TRY_ASSIGN(file, fetch_frame(*url, n, format));
        entry["task"] = *waited;
      }
      if (url) entry["url"] = *url;
    }
    entry["file"] = file;
    entry["status"] = "downloaded";
    return save();
  }

  // The cut-out at `url`, downloaded beside the frames and kept under its frame's name: a
  // generated video's frames in the set's format (re-encoded when the tool answered in another),
  // a server frame list's under the extension of what was downloaded.
  Result<std::string> fetch_frame(const std::string& url, std::size_t n, const std::string& format) {
    const std::string stem = frame_stem(n);
    const fs::path part = directory_ / ("." + stem + ".download");
    TRY(delivery::download_output(url, part, true, "animation frame " + std::to_string(n), ""));
    TRY_ASSIGN(std::vector<std::uint8_t> head, local::read_file_head(part, 64));
    const std::optional<local::ImageFormat> found = local::sniff_image_format(head);
    if (!found) return Error("detect animation frame format");
    std::string file;
    if (route_ == ProcessingRoute::frames) {
      TRY_ASSIGN(std::string extension, frame_extension(*found));
      file = stem + "." + extension;
    } else {
      file = frame_file(n, format);
      const local::ImageFormat wanted = format == "webp" ? local::ImageFormat::WebP : local::ImageFormat::Png;
      if (*found != wanted) {
        const fs::path target = directory_ / file;
        auto image = local::load_static_image(part.string());
        if (!image) return error_with_cause("decode animation frame " + part.string(), std::move(image).error());
        auto encoded = local::encode_image(wanted, *image);
        if (!encoded) return error_with_cause("encode animation frame " + target.string(), std::move(encoded).error());
        TRY_ASSIGN(StagedFile copy, StagedFile::create(target, "." + file + ".tmp"));
        TRY(copy.write(std::span<const std::uint8_t>(*encoded)));
        TRY(copy.commit(Commit::replace));
        if (::unlink(part.c_str()) != 0) {
          return error_with_cause("remove source animation frame " + part.string(), last_os_error());
        }
        return file;
      }
    }
    if (::rename(part.c_str(), (directory_ / file).c_str()) != 0) {
      return last_os_error().context("move animation frame to " + (directory_ / file).string());
    }
    return file;
  }

  // A frame identical to an earlier one takes that frame's result.
  Status reuse_frame(json& entry, std::size_t n, const std::string& sha) {
    const json& frames = receipt_["frames"];
    const json* first = nullptr;
    for (std::size_t i = 0; i + 1 < n && first == nullptr; ++i) {
      if (frames[i].value("sourceSha256", "") == sha && frames[i]["status"] == "downloaded") first = &frames[i];
    }
    if (first == nullptr) return Error("animation frame " + std::to_string(n) + " repeats no processed frame");
    const std::string file = frame_file(n, format_);
    const fs::path target = directory_ / file;
    if (!entry_exists(target)) {
      TRY_ASSIGN(std::string bytes, read_file(directory_ / (*first)["file"].get<std::string>()));
      TRY_ASSIGN(StagedFile copy, StagedFile::create(target, "." + file + ".tmp"));
      TRY(copy.write(bytes));
      TRY_ASSIGN(bool placed, copy.commit(Commit::create_new));
      if (!placed) return Error("processed animation frame appeared meanwhile: " + target.string());
    }
    if (first->contains("url")) entry["url"] = (*first)["url"];
    entry["file"] = file;
    entry["status"] = "downloaded";
    return save();
  }

  const platform::ApiClient& client_;
  fs::path directory_;
  json receipt_;
  ProcessingTiming timing_;
  ProcessingRoute route_ = ProcessingRoute::frames;
  std::string format_;          // the processed frames' files
  bool submitted_now_ = false;  // the frame's task was created in this run
};

bool same_directory(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

Status remove_manifest(const fs::path& directory) {
  std::error_code ec;
  fs::remove(directory / "animation.json", ec);
  if (ec) return os_error(ec.value()).context("remove " + (directory / "animation.json").string());
  return ok_status();
}

// The frames are all in place: the manifest, the move into the output directory, the delivery.
Result<ProcessedAnimation> complete(Processing& run, const std::optional<delivery::LocalDeliveryContext>& delivery,
                                    bool& installed) {
  json& receipt = run.receipt();
  const StoredReceipt stored = read_stored_receipt(receipt);
  const ProcessingRoute route = *route_of(*stored.route);
  const std::string& format = *stored.format;
  const fs::path output = *stored.output;
  std::optional<json> group;
  installed = same_directory(run.directory(), output);
  // A generated video's frames are processed inside its staging directory, which goes once they
  // are in place; nothing else a receipt names is ever removed.
  const std::optional<std::string>& staging = stored.staging;
  const bool remove_staging = route == ProcessingRoute::video && staging && !installed &&
                              run.directory().filename() == "processed" &&
                              same_directory(run.directory().parent_path(), *staging);
  if (route == ProcessingRoute::file_group) {
    const json& source = *stored.source_animation;
    TRY(remove_manifest(run.directory()));
    TRY_ASSIGN(group,
               local::write_animation_manifest(run.directory().string(), format, source, source.value("fps", 0.0F)));
  }
  if (!installed) {
    give_default_directory_mode(run.directory());
    TRY(local::install_staged_directory(run.directory(), output, stored.overwrite.value_or(false)));
    run.moved_to(output);
    installed = true;
  }
  ProcessedAnimation done{output, output / kProcessingReceiptName, post_process_records(receipt), std::nullopt};
  if (route == ProcessingRoute::file_group) {
    TRY_ASSIGN(done.canvas, delivery::validate_file_group(delivery, output, nlohmann::ordered_json(*group)));
  } else if (route == ProcessingRoute::video) {
    TRY(remove_manifest(output));
    TRY_ASSIGN(done.canvas,
               deliver_animation_directory(delivery, output, format, static_cast<float>(stored.fps.value_or(12.0))));
  }
  if (remove_staging) {
    std::error_code ec;
    fs::remove_all(*staging, ec);
  }
  return done;
}

// Processes and completes; on any failure says where the frames and the receipt are (the command
// that goes on from them was printed when the receipt was made).
Result<ProcessedAnimation> run_processing(Processing& run,
                                          const std::optional<delivery::LocalDeliveryContext>& delivery) {
  bool installed = false;
  Result<ProcessedAnimation> done = [&]() -> Result<ProcessedAnimation> {
    TRY(run.process_frames());
    return complete(run, delivery, installed);
  }();
  if (!done) announce_preserved_processing(run.directory());
  return done;
}

}  // namespace

Status save_processing_receipt(const fs::path& directory, const json& receipt) {
  return platform::write_json_atomic(directory / kProcessingReceiptName, receipt);
}

void announce_preserved_processing(const fs::path& directory) {
  print_notice("Animation files and processing receipt preserved at " + directory.string() +
               "; inspect accepted task IDs; do not restart paid processing to recover delivery\n");
}

Result<ReceiptDirectory> create_receipt_directory(const fs::path& dir, const json& receipt,
                                                  const ResumeOptions& resume) {
  std::error_code ec;
  if (!dir.parent_path().empty()) fs::create_directories(dir.parent_path(), ec);
  if (ec || ::mkdir(dir.c_str(), 0700) != 0) return last_os_error().context("create " + dir.string());
  TRY_ASSIGN(platform::LockGuard lock, platform::try_lock_directory(dir));
  ReceiptDirectory made{dir, std::move(lock)};
  TRY(save_processing_receipt(dir, receipt));
  print_notice("Animation processing receipt: " + made.receipt().string() +
               "; resume completed tasks by ID; do not repeat generation\n");
  // Usable from now on: a run stopped at any later moment, a kill included, goes on with it.
  print_notice("Resume with: " + resume_command(made.receipt(), resume) + "\n");
  return made;
}

Result<std::optional<json>> deliver_animation_directory(const std::optional<delivery::LocalDeliveryContext>& delivery,
                                                        const fs::path& directory, const std::string& format,
                                                        float fps) {
  if (!delivery) return std::optional<json>();
  TRY_ASSIGN(json group, local::write_animation_manifest(directory.string(), format, std::nullopt, fps));
  return delivery::validate_file_group(delivery, directory, nlohmann::ordered_json(group));
}

Result<ProcessedAnimation> process_animation(const platform::ApiClient& client,
                                             const std::optional<delivery::LocalDeliveryContext>& delivery,
                                             const ProcessingPlan& plan, const ProcessingTiming& timing,
                                             const ResumeOptions& resume, const std::optional<fs::path>& directory) {
  TRY_ASSIGN(json receipt, new_processing_receipt(client.base_url, plan));

  // Beside the output, so the final move stays on one file system.
  const fs::path dir =
      directory ? *directory : plan.output.parent_path() / ("tandrel-cli-animation-stage-" + uuid_v4());
  TRY_ASSIGN(const ReceiptDirectory made, create_receipt_directory(dir, receipt, resume));
  Processing run(client, dir, std::move(receipt), timing);
  return run_processing(run, delivery);
}

Result<ProcessedAnimation> process_planned_animation(const platform::ApiClient& client,
                                                     const std::optional<delivery::LocalDeliveryContext>& delivery,
                                                     const fs::path& directory, json receipt,
                                                     const ProcessingPlan& plan, const ProcessingTiming& timing) {
  TRY(plan_into_receipt(receipt, plan));
  if (Status saved = save_processing_receipt(directory, receipt); !saved) {
    announce_preserved_processing(directory);
    return std::move(saved).error();
  }
  Processing run(client, directory, std::move(receipt), timing);
  return run_processing(run, delivery);
}

Result<ProcessedAnimation> resume_animation(const platform::ApiClient& client,
                                            const std::optional<delivery::LocalDeliveryContext>& delivery,
                                            const fs::path& receipt_path, json state, const ProcessingTiming& timing) {
  fs::path dir = receipt_path.parent_path();
  if (dir.empty()) dir = ".";
  Processing run(client, dir, std::move(state), timing);
  return run_processing(run, delivery);
}

}  // namespace tandrel::generation
