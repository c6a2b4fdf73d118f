/*
 * Runs `3d export` along one of two routes. Formats original and glb download an owned resource's
 * file group straight into the output directory and stop there; obj and fbx first gather their
 * input, a local file or that same download, in a temporary directory and convert it from there.
 * run_model_export drives both: check_route refuses bad option combinations first, the canvas
 * delivery is opened next, and only a finished conversion is handed to it. When a canvas delivery
 * is open, its client also serves the resource request.
 */
#include "generation/local_model_export.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/ascii_text.hpp"
#include "common/file_io.hpp"
#include "common/json_member.hpp"
#include "common/temporary.hpp"
#include "delivery/file_group.hpp"
#include "delivery/local_delivery.hpp"
#include "native_model/canvas_staging.hpp"
#include "native_model/model_export.hpp"
#include "output/notice.hpp"
#include "platform/project_context.hpp"
#include "platform/transport.hpp"

namespace tandrel::generation {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kOutputExists = "output directory exists; choose a new directory";

bool member_equals(const json& object, std::string_view key, std::string_view text) {
  const std::string* value = json_string_member(object, key);
  return value != nullptr && *value == text;
}

// Accepts a resource by its type or by the GLB MIME type alone, so a GLB stored under another type
// still passes. With glb_only the MIME type decides: a model3d resource holding FBX passes for
// --format original and fails for glb.
Status check_model_resource(const json& resource, bool glb_only) {
  const bool glb = member_equals(resource, "mimeType", "model/gltf-binary");
  if (!member_equals(resource, "type", "model3d") && !glb) return Error("export requires a model3d resource");
  if (glb_only && !glb) {
    return Error("source is not GLB; use --format original to download its existing format");
  }
  return {};
}

bool is_download_route(const std::string& format) { return format == "original" || format == "glb"; }

// The rules that need no file and no request, in the order they are told.
Status check_route(const args::three_d::ExportArgs& args) {
  const std::string& format = args.format;
  if (path_exists(args.output_dir)) return Error(std::string(kOutputExists));
  // Only FBX goes on to the canvas, so OBJ has to opt out of attaching here, before anything is
  // downloaded or converted.
  if (format == "obj" && !args.canvas.no_attach) {
    return Error(
        "OBJ canvas preview is not supported; use --no-attach for local OBJ export, or --format fbx for a canvas "
        "model");
  }
  if (is_download_route(format) && args.canvas.project_id) {
    return Error(
        "original/GLB export only downloads an existing asset; use canvas attach to add the owned resource to a "
        "project");
  }
  if (args.browser_path) print_notice("--browser-path is ignored: conversion uses the native CLI\n");
  if (is_download_route(format) && args.file) {
    return Error("--file is for local OBJ/FBX conversion; original/GLB download requires --resource-id");
  }
  return {};
}

// Reads the owned resource and downloads its file group into `into`; the client is the canvas
// delivery's when there is one.
Result<json> download_owned_model(const args::three_d::ExportArgs& args,
                                  const std::optional<delivery::LocalDeliveryContext>& canvas, const std::string& id,
                                  const fs::path& into) {
  // Declared outside the block because client may refer into it until the download ends.
  std::optional<platform::ApiContext> opened;
  if (!canvas) {
    TRY_ASSIGN(opened, platform::open_api_context(args.session));
  }
  const platform::ApiClient& client = canvas ? canvas->api.client : opened->client;
  TRY_ASSIGN(json resource, platform::request_api_data(client, platform::HttpMethod::Get, "/api/v1/resources/" + id,
                                                       "get original model"));
  // Checked before the download, so a resource of the wrong kind is refused without fetching its
  // files.
  TRY(check_model_resource(resource, args.format == "glb"));
  return delivery::download_file_group(client, id, into);
}

// Stages the converted FBX for the canvas and delivers it; the files stay in --output-dir either way.
Result<json> deliver_to_canvas(const std::optional<delivery::LocalDeliveryContext>& canvas, const fs::path& output_dir,
                               const fs::path& output_file) {
  // Conversion has already succeeded at this point, so a staging failure names the directory where
  // the files remain instead of only passing the error on.
  Result<native_model::StagedCanvasModel> staged = native_model::stage_canvas_model(output_file);
  if (!staged) {
    return Error("converted files remain at " + native_model::path_text(output_dir) + ": " + staged.error().full());
  }
  TRY_ASSIGN(std::optional<json> status,
             delivery::validate_file_group(canvas, staged->root, nlohmann::ordered_json(staged->manifest)));
  return status ? *status : json(nullptr);
}

}  // namespace

Result<CommandOutput> run_model_export(const args::three_d::ExportArgs& args) {
  const std::string& format = args.format;
  const bool download_route = is_download_route(format);
  TRY(check_route(args));
  std::optional<delivery::LocalDeliveryContext> canvas;
  // Opened ahead of staging and conversion, so a canvas that cannot be used fails before the slow
  // work.
  if (!download_route) {
    TRY_ASSIGN(canvas, delivery::open_file_group_delivery(args.session, args.canvas, {"model3d"}));
  }

  TRY_ASSIGN(TemporaryDirectory export_temp, native_model::create_export_temp_dir());
  const fs::path input_dir = export_temp.path() / "input";
  if (args.file) {
    TRY(native_model::stage_local_model(*args.file, input_dir));
  } else {
    const std::string id = args.resource_id.value_or("");
    // The ID is appended to a request path, so it is checked first; a missing one arrives here as
    // empty text.
    if (!is_ascii_id(id)) return Error("invalid resource ID");
    // A plain download lands in its final place; a model meant for conversion goes to the
    // temporary input.
    TRY_ASSIGN(json downloaded, download_owned_model(args, canvas, id, download_route ? args.output_dir : input_dir));
    if (download_route) {
      return json_output(json{{"delivery", downloaded}, {"operation", "3d.download-original"}, {"resourceId", id}});
    }
  }

  // Looked at again because staging or downloading took time and the directory may have appeared
  // since check_route.
  if (path_exists(args.output_dir)) return Error(std::string(kOutputExists));
  if (args.timeout.to_chrono() <= std::chrono::nanoseconds::zero()) {
    return Error("conversion timeout must be positive");
  }
  const std::string model =
      args.file ? native_model::path_text(*args.file) : "resource " + args.resource_id.value_or("");
  TRY_ASSIGN(native_model::ConvertedModel converted,
             native_model::convert_into_output(input_dir, format, args.output_dir, args.timeout.to_chrono(), model));
  const fs::path output_file = args.output_dir / converted.file;
  json result = {{"bytes", converted.bytes}, {"creditsCharged", 0},
                 {"engine", "native"},       {"file", native_model::path_text(output_file)},
                 {"format", format},         {"operation", "3d.export.local"}};
  if (canvas) {
    // A failed delivery fails the command, though the converted files are already in place.
    TRY_ASSIGN(result["canvas"], deliver_to_canvas(canvas, args.output_dir, output_file));
  }
  if (args.json) return json_output(result);
  return text_output("Local " + format + " export saved to " + result["file"].get<std::string>() + "\n");
}

}  // namespace tandrel::generation
