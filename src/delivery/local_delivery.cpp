/*
 * Carries finished local files from a command to a project's canvas. An open function resolves the
 * API context, target and waiting rule into a LocalDeliveryContext, or an empty one under
 * --no-attach, which the delivery functions treat as nothing to do. deliver_local_artifacts then
 * records the files in a manifest, saves it as a receipt, uploads and checks the status; plain
 * files and file groups both end there. The session class and the argument builders give the local
 * image commands the same path, opened when they ask for it.
 */
#include "delivery/local_delivery.hpp"

#include <nlohmann/json.hpp>

#include "args/option_groups.hpp"
#include "common/hash.hpp"
#include "delivery/local_file_group.hpp"
#include "delivery/local_operation.hpp"
#include "local/local_image.hpp"
#include "output/command_output.hpp"
#include "output/notice.hpp"

namespace tandrel::delivery {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Contexts

Result<std::optional<LocalDeliveryContext>> open_local_delivery(const args::LocalArgs& args) {
  // An empty optional means success with delivery turned off; returning here skips opening the API
  // context.
  if (args.canvas.no_attach) return std::optional<LocalDeliveryContext>{};
  TRY_ASSIGN(platform::ApiContext api, platform::open_api_context(args.session));
  TRY_ASSIGN(CanvasTarget target, resolve_resource_type_target(args.canvas, api, {"image"}));
  WaitRule rule{args.observe.wait, args.observe.poll_interval.to_millis(), args.observe.timeout.to_millis()};
  return std::optional<LocalDeliveryContext>(
      LocalDeliveryContext{std::move(api), std::move(target), rule, WaitSeams{}});
}

Result<std::optional<LocalDeliveryContext>> open_default_local_delivery(const args::SessionArgs& session,
                                                                        const args::CanvasArgs& canvas,
                                                                        const std::vector<std::string>& types) {
  if (canvas.no_attach) return std::optional<LocalDeliveryContext>{};
  TRY_ASSIGN(platform::ApiContext api, platform::open_api_context(session));
  TRY_ASSIGN(CanvasTarget target, resolve_resource_type_target(canvas, api, types));
  // wait is off, yet the 2-second interval and 120-second time-out still matter:
  // attach_local_artifact waits for resources by them without looking at the flag.
  WaitRule rule{false, std::chrono::seconds(2), std::chrono::seconds(120)};
  return std::optional<LocalDeliveryContext>(
      LocalDeliveryContext{std::move(api), std::move(target), rule, WaitSeams{}});
}

Result<std::optional<LocalDeliveryContext>> open_file_group_delivery(const args::SessionArgs& session,
                                                                     const args::CanvasArgs& canvas,
                                                                     const std::vector<std::string>& types) {
  TRY_ASSIGN(std::optional<LocalDeliveryContext> context, open_default_local_delivery(session, canvas, types));
  // Refuses an unsuitable target as soon as the context opens; deliver_local_artifacts repeats the
  // check for contexts opened another way.
  if (context) TRY(require_file_group_delivery(context->target.local_file_groups));
  return context;
}

// ---------------------------------------------------------------------------------------------
// Delivery

Result<std::optional<json>> deliver_local_files(const std::optional<LocalDeliveryContext>& context,
                                                const std::vector<LocalFile>& files) {
  return deliver_local_artifacts(context, files, std::nullopt);
}

Result<std::optional<json>> deliver_local_artifacts(const std::optional<LocalDeliveryContext>& context,
                                                    const std::vector<LocalFile>& files,
                                                    const std::optional<ordered_json>& file_group) {
  if (!context) return std::optional<json>{};
  std::size_t limit = 2000;
  if (file_group) {
    TRY(require_file_group_delivery(context->target.local_file_groups));
    limit = 4096;
  }
  // Checked before a file is read: 2001 plain files are refused, while a file group may hold up to
  // 4096.
  if (files.empty() || files.size() > limit) {
    return Error("canvas delivery requires 1 to " + std::to_string(limit) +
                 " local artifacts; local files are preserved");
  }
  const std::string operation_id = random_operation_id();
  Manifest manifest;
  if (file_group) manifest.file_group = file_group->dump();
  const ordered_json* group_files = nullptr;
  // group_files points into the caller's file_group, which outlives the loop. A group without a
  // files array leaves it null, and the guessed MIME types stand.
  if (file_group && file_group->is_object()) {
    auto it = file_group->find("files");
    if (it != file_group->end() && it->is_array()) group_files = &*it;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Paths, hashes and metadata are settled for the full list before the receipt is saved, so one
    // missing or empty file ends the call with nothing uploaded or recorded.
    TRY_ASSIGN(fs::path path, canonical_artifact_path(files[i].path));
    TRY_ASSIGN(auto hashed, hash_local_artifact(path));
    Artifact a;
    a.path = path.string();
    a.kind = files[i].kind;
    a.size = hashed.first;
    a.sha256 = hashed.second;
    // Hashing the operation ID together with the index gives each file its own ID, which can be
    // derived again from the same two values. The result has 54 characters: 6 for the prefix and
    // 48 of the 64 hex digits.
    a.operation_id = "local-" + sha256_hex(operation_id + ":" + std::to_string(i)).substr(0, 48);
    if (a.kind == "image") {
      // An image whose header cannot be read fails the delivery; other kinds carry no metadata.
      TRY_ASSIGN(ordered_json meta, local_image_metadata(path));
      a.metadata = meta.dump();
    }
    a.mime = guess_mime_type(path);
    if (group_files && i < group_files->size()) {
      const ordered_json& m = (*group_files)[i];
      // A text mimeType in the group entry at the same index replaces the guess made from the
      // path.
      if (m.is_object() && m.contains("mimeType") && m["mimeType"].is_string()) {
        a.mime = m["mimeType"].get<std::string>();
      }
    }
    manifest.files.push_back(std::move(a));
  }
  // The receipt comes before the upload so that an interrupted transfer can be resumed under the
  // operation ID named in the messages below.
  TRY_ASSIGN(PersistedOperation operation,
             save_delivery_receipt(context->target, std::nullopt, operation_id, "local", manifest));
  Result<json> result = upload_local_artifacts(context->api, operation, true, context->rule, context->seams);
  if (!result) {
    return std::move(result).error().context(
        "local files are preserved; resume upload/append with canvas operation retry --operation-id " + operation_id +
        "; do not rerun processing");
  }
  Status checked = check_delivery_status(*result, context->rule.wait);
  // The canvas JSON travels with the error, so the caller can still output the state of the items.
  if (!checked) return with_json_output(std::move(checked).error(), json{{"canvas", *result}});
  // dump() keeps the JSON quotes, so the notice shows a status such as "pending" with them.
  print_notice("Local artifacts canvas delivery " + operation.project_id + ": " +
               (*result)["delivery"]["status"].dump() + "; recover with canvas operation get --operation-id " +
               operation_id + "\n");
  return std::optional<json>(std::move(*result));
}

// ---------------------------------------------------------------------------------------------
// File groups

Result<std::optional<json>> validate_file_group(const std::optional<LocalDeliveryContext>& context,
                                                const fs::path& output_dir, ordered_json group) {
  if (!context) return std::optional<json>{};
  TRY_ASSIGN(std::vector<LocalFile> members, check_local_file_group(output_dir, group));
  // deliver_local_artifacts matches members to the group's files by index, so members has to
  // follow the order of that list.
  return deliver_local_artifacts(context, members, group);
}

// ---------------------------------------------------------------------------------------------
// The session handed to the local image commands

namespace {

// Adapts the delivery functions to the interface used by the local image commands. It owns its
// context, so it can serve several deliveries after the opener has returned.
class CanvasLocalSession : public local::LocalDeliverySession {
 public:
  explicit CanvasLocalSession(LocalDeliveryContext context) : context_(std::move(context)) {}
  Result<json> deliver(const std::vector<local::LocalArtifact>& artifacts) override {
    std::vector<LocalFile> files;
    files.reserve(artifacts.size());
    for (const local::LocalArtifact& a : artifacts) files.push_back(LocalFile{a.path, a.kind});
    TRY_ASSIGN(std::optional<json> result, deliver_local_files(context_, files));
    // The interface has no optional here, so an empty result is passed on as JSON null.
    return result ? std::move(*result) : json(nullptr);
  }
  Status require_file_groups() override {
    return require_file_group_delivery(context_ && context_->target.local_file_groups);
  }
  Result<json> deliver_file_group(const std::string& directory, const std::string& manifest_json) override {
    // Parsing without exceptions marks bad text as discarded, which becomes an ordinary error
    // below. ordered_json keeps the members in the order they were written.
    ordered_json manifest = ordered_json::parse(manifest_json, nullptr, false);
    if (manifest.is_discarded()) return Error("invalid file group");
    TRY_ASSIGN(std::optional<json> result, validate_file_group(context_, directory, std::move(manifest)));
    return result ? std::move(*result) : json(nullptr);
  }

 private:
  std::optional<LocalDeliveryContext> context_;
};

}  // namespace

Result<std::shared_ptr<local::LocalDeliverySession>> local_delivery_session(
    std::optional<LocalDeliveryContext> context) {
  // An empty context is an error here, unlike in deliver_local_files, because a session needs a
  // context to hold.
  if (!context) return Error("canvas delivery is disabled by --no-attach");
  return std::shared_ptr<local::LocalDeliverySession>(std::make_shared<CanvasLocalSession>(std::move(*context)));
}

local::LocalDeliveryArgs local_delivery_args(const args::LocalArgs& args) {
  local::LocalDeliveryArgs out;
  out.no_attach = args.canvas.no_attach;
  // Captures args by value because the callback can run after the caller's object is gone. No API
  // context is opened until that call.
  out.open = [args]() -> Result<std::shared_ptr<local::LocalDeliverySession>> {
    TRY_ASSIGN(std::optional<LocalDeliveryContext> context, open_local_delivery(args));
    return local_delivery_session(std::move(context));
  };
  return out;
}

local::LocalDeliveryArgs default_local_delivery_args(const args::SessionArgs& session, const args::CanvasArgs& canvas,
                                                     std::vector<std::string> types) {
  local::LocalDeliveryArgs out;
  out.no_attach = canvas.no_attach;
  // types is a parameter of this function and ends with it, so the callback keeps a copy for the
  // target lookup.
  out.open = [session, canvas, types]() -> Result<std::shared_ptr<local::LocalDeliverySession>> {
    TRY_ASSIGN(std::optional<LocalDeliveryContext> context, open_default_local_delivery(session, canvas, types));
    return local_delivery_session(std::move(context));
  };
  return out;
}

}  // namespace tandrel::delivery
