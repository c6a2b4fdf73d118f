/*
 * Starts a canvas attachment for an existing resource, or picks up an earlier operation by its ID.
 * Both paths end in an attachment JSON that is checked and turned into the command's output. The
 * receipt file links them: attaching persists it before the creating request, and a later get or
 * retry finds it again from the API origin, the account and the operation ID.
 */
#include "delivery/canvas_operation.hpp"

#include <nlohmann/json.hpp>

#include "delivery/canvas_delivery.hpp"
#include "delivery/local_operation.hpp"
#include "platform/profiles.hpp"
#include "platform/transport.hpp"
#include "platform/url.hpp"

namespace tandrel::delivery {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A file that is not there gives false; an error means the lookup itself failed, for example on a
// directory that may not be searched.
Result<bool> receipt_exists(const fs::path& path) {
  std::error_code ec;
  bool exists = fs::exists(path, ec);
  if (ec) return Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return exists;
}

// The attachment as the command prints it, and the failure of a delivery that failed (or did not
// finish while the command waited), which names the operation to query or retry.
Result<CommandOutput> attachment_output(const json& attachment, bool require_delivered) {
  Status checked = check_delivery_status(attachment, require_delivered);
  if (!checked) return with_json_output(std::move(checked).error(), attachment);
  return json_output(attachment);
}

}  // namespace

Result<CommandOutput> run_canvas_attach(const args::canvas::AttachArgs& args) {
  TRY_ASSIGN(platform::ApiContext api, platform::open_api_context(args.session));
  TRY_ASSIGN(CanvasTarget target, fetch_canvas_target(api, args.project_id, std::nullopt));
  TRY_ASSIGN(std::string canvas, canvas_api_path(target.project_id));
  // Persisted before the POST, so an operation whose request or answer is lost can still be
  // queried or retried by its ID.
  TRY_ASSIGN(PersistedOperation operation, persist_operation(target, args.resource_id, args.operation_id));
  json body{{"operationId", operation.operation_id}, {"resourceId", args.resource_id}};
  TRY_ASSIGN(json attachment, platform::request_api_data(api.client, platform::HttpMethod::Post,
                                                         canvas + "/attachments", body, "accept canvas delivery"));
  // Confirms that the answer is about this project and operation, and fills in apiOrigin and
  // projectUrl before the attachment is printed.
  TRY(check_attachment_identity(api.client.base_url, operation.project_id, operation.operation_id, attachment));
  // Without waiting, delivery is not required yet; after polling with wait set, it is.
  if (!args.observe.wait) return attachment_output(attachment, false);
  WaitRule rule{true, args.observe.poll_interval.to_millis(), args.observe.timeout.to_millis()};
  TRY_ASSIGN(json last, poll_canvas_attachment(api.client, operation, rule));
  return attachment_output(last, true);
}

Result<CommandOutput> run_canvas_operation(const args::OperationArgs& args, OperationAction action) {
  // Checked first because the ID becomes the receipt's file name and a segment of the retry URL.
  TRY(validate_operation_id(args.operation_id));
  TRY_ASSIGN(platform::ApiContext api, platform::open_api_context(args.session));
  TRY_ASSIGN(std::string account_id, platform::current_account_id(api.client));
  // The origin is normalized because it selects the receipt's directory and is compared with the
  // text stored in the receipt.
  TRY_ASSIGN(std::string api_origin, platform::normalize_api_url(api.client.base_url));
  TRY_ASSIGN(fs::path receipt_path, delivery_receipt_path(api_origin, account_id, args.operation_id));

  std::string project_id;
  if (args.project_id) {
    TRY_ASSIGN(auto project, platform::resolve_project(api.client, args.project_id));
    project_id = project.first;
  } else {
    TRY_ASSIGN(bool exists, receipt_exists(receipt_path));
    std::optional<std::string> from_receipt;
    if (exists) {
      TRY_ASSIGN(Receipt receipt, load_receipt(receipt_path));
      // The project is not compared here, since it is what the receipt is being asked for. The
      // other fields must match before its project ID is used.
      if (receipt.schema_version != 1 || receipt.api_origin != api_origin || receipt.account_id != account_id ||
          receipt.operation_id != args.operation_id) {
        return Error("canvas receipt environment/account mismatch");
      }
      from_receipt = receipt.project_id;
    }
    // Without a receipt the ID is absent, and resolve_project has to find the project by its own
    // fallback.
    TRY_ASSIGN(auto project, platform::resolve_project(api.client, from_receipt));
    project_id = project.first;
  }
  const PersistedOperation operation{project_id, args.operation_id, receipt_path};
  const WaitRule rule{args.observe.wait, args.observe.poll_interval.to_millis(), args.observe.timeout.to_millis()};

  // Read again: the receipt decides between a local resume and a plain attachment query.
  TRY_ASSIGN(bool exists, receipt_exists(receipt_path));
  if (exists) {
    TRY_ASSIGN(Receipt receipt, load_receipt(receipt_path));
    // Now the project counts too: a --project-id that differs from the one in the receipt stops
    // here, before anything is uploaded or retried.
    if (receipt.schema_version != 1 || receipt.api_origin != api_origin || receipt.account_id != account_id ||
        receipt.project_id != project_id || receipt.operation_id != args.operation_id) {
      return Error("canvas receipt environment/account/project mismatch");
    }
    // Local operations go to the upload engine for get as well as retry; the flag tells it which
    // one was asked for.
    if (receipt.kind == "local") {
      TRY_ASSIGN(json result, upload_local_artifacts(api, operation, action == OperationAction::Retry, rule));
      return attachment_output(result, args.observe.wait);
    }
  }
  if (action == OperationAction::Retry) {
    TRY_ASSIGN(std::string canvas, canvas_api_path(project_id));
    TRY_ASSIGN(std::string operation_segment, platform::encode_api_path_segment(args.operation_id));
    // The answer to the retry is only checked for failure; the status shown to the user comes from
    // the poll below, which a plain get reaches directly.
    TRY(platform::request_api_data(api.client, platform::HttpMethod::Post,
                                   canvas + "/attachments/" + operation_segment + "/retry", json::object(),
                                   "retry only canvas delivery"));
  }
  TRY_ASSIGN(json attachment, poll_canvas_attachment(api.client, operation, rule));
  return attachment_output(attachment, args.observe.wait);
}

}  // namespace tandrel::delivery
