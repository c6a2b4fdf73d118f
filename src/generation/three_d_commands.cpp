/*
 * Plans and runs 3D generation. plan_3d_generation works without the platform: it settles the
 * references and their views, picks a route from kRoutes, fills in the prompt and builds the model
 * inputs with the helper for that route's family. run_3d_generation calls it first, so a bad
 * option combination fails before any contact, then checks the output and references, opens the
 * context, resolves the canvas target, binding and references, and submits the request. The lists
 * of references and views are matched by index, so their order has to be kept from planning to
 * submission.
 */
#include "generation/three_d_commands.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "common/ascii_text.hpp"
#include "common/utf8.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/owned_delivery.hpp"
#include "delivery/task_lifecycle.hpp"
#include "generation/function_catalog.hpp"
#include "generation/model_catalog.hpp"
#include "generation/three_d_options.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

using json = nlohmann::json;
using args::three_d::ThreeDGenerateArgs;

namespace {

constexpr std::string_view kOperation = "3d.generate";
// Stands in for a blank prompt on routes that do not require one.
constexpr std::string_view kDefaultPrompt = "Create a 3D model from the supplied reference image.";
// The order is significant: a view's index here is its slot in take_named_views, unnamed
// references take their names from it by position, and front must stay first because it is the
// required one.
constexpr std::array<std::string_view, 4> kViews = {"front", "left", "back", "right"};

// A row gives the logical model, the full model ID, the input mode, the most references allowed
// and whether a prompt is required. The limits and some of the IDs are repeated in
// check_reference_count, so a changed row needs a matching change there.
constexpr std::array<ThreeDRoute, 6> kRoutes = {{
    {"tripo3d", "tripo3d_text_to_model", "text", 0, true},
    {"tripo3d", "tripo3d_image_to_model", "image", 1, false},
    {"tripo3d", "tripo3d_multiview_to_model", "multiview", 4, false},
    {"meshy", "meshy_text_to_3d", "text", 0, true},
    {"meshy", "meshy_image_to_3d", "image", 1, false},
    {"meshy", "meshy_multi_image_to_3d", "multiview", 6, false},
}};

// A full model ID is enough by itself, and an input mode typed with it must agree. A logical name
// needs the mode: "meshy" with "image" gives meshy_image_to_3d, while "meshy" alone falls through
// to the error. The model must already be trimmed and in lower case; the mode is compared as
// typed.
Result<ThreeDRoute> find_route(const std::string& model, const std::optional<std::string>& input_mode) {
  for (const ThreeDRoute& route : kRoutes) {
    if (model == route.model_id) {
      if (input_mode && *input_mode != route.input_mode)
        return Error("--input-mode conflicts with the legacy model ID");
      return route;
    }
    if (model == route.logical_model && input_mode && *input_mode == route.input_mode) return route;
  }
  return Error("use --model tripo3d|meshy with --input-mode text|image|multiview");
}

// The named views of Tripo3D multiview, rebuilt in their fixed order.
Status take_named_views(const ThreeDGenerateArgs& a, bool tripo_multiview, ThreeDGeneration& out) {
  if (!tripo_multiview) return Error("named views require Tripo multiview mode");
  if (!out.references.empty()) return Error("named views cannot be mixed with unnamed references");
  std::array<std::optional<delivery::ReferenceInput>, kViews.size()> by_view;
  // Used for resources and then files over the same slots, so a view given once as a resource and
  // once as a file is found to be a duplicate.
  auto take = [&by_view](const std::vector<std::string>& entries, delivery::ReferenceKind kind) -> Status {
    for (const std::string& entry : entries) {
      const std::size_t equals = entry.find('=');
      if (equals == std::string::npos) return Error("named views require VIEW=RESOURCE or VIEW=PATH");
      // Splits at the first equals sign, so "front=a=b.png" names the view front with the value
      // "a=b.png".
      const std::string name = entry.substr(0, equals);
      const std::string value = entry.substr(equals + 1);
      const auto view = std::find(kViews.begin(), kViews.end(), name);
      // View names are case-sensitive, so "Front" is refused. A blank value is refused too, but an
      // accepted value is stored untrimmed, since white space can be part of a path.
      if (view == kViews.end() || trim_unicode_space(value).empty()) return Error("invalid named view " + name);
      auto& slot = by_view[static_cast<std::size_t>(view - kViews.begin())];
      if (slot) return Error("duplicate view " + name);
      slot = delivery::ReferenceInput{kind, value};
    }
    return ok_status();
  };
  TRY(take(a.view_resource, delivery::ReferenceKind::Resource));
  TRY(take(a.view_file, delivery::ReferenceKind::File));
  if (!by_view[0]) return Error("Tripo multiview requires front");
  // Empty slots are skipped and both lists grow together. Given right and then front, the
  // references come out as front, right and the views as "front", "right".
  for (std::size_t i = 0; i < kViews.size(); ++i) {
    if (!by_view[i]) continue;
    out.references.push_back(std::move(*by_view[i]));
    out.views.emplace_back(kViews[i]);
  }
  return ok_status();
}

// n counts the references after named views have been merged in, so both ways of giving them meet
// the same limits.
Status check_reference_count(const ThreeDRoute& route, std::size_t n) {
  const std::string id(route.model_id);
  if (route.input_mode == "text" && n != 0) return Error(id + " does not accept reference images");
  if (route.input_mode == "image" && n != 1) return Error(id + " requires exactly one reference image");
  if (id == "tripo3d_multiview_to_model" && (n < 1 || n > 4)) {
    return Error("tripo3d_multiview_to_model requires one to four reference images in front, left, back, right order");
  }
  if (id == "meshy_multi_image_to_3d" && (n < 1 || n > 6)) {
    return Error("meshy_multi_image_to_3d requires one to six reference images");
  }
  return ok_status();
}

// Copies the options that the shared checks take: the Tripo branch passes them to be rejected and
// the Meshy branches to be validated.
ThreeDModelOptions family_options(const ThreeDGenerateArgs& a) {
  ThreeDModelOptions o;
  o.should_remesh = a.should_remesh;
  o.hd_texture = a.hd_texture;
  o.image_enhancement = a.image_enhancement;
  o.should_texture = a.should_texture;
  o.enable_pbr = a.enable_pbr;
  o.meshy_model_type = a.meshy_model_type;
  o.pose_mode = a.pose_mode;
  o.ai_model = a.ai_model;
  o.mode = a.mode;
  o.target_polycount = a.target_polycount;
  o.topology = a.topology;
  o.negative_prompt = a.negative_prompt;
  o.texture_prompt = a.texture_prompt;
  return o;
}

// Options only the Tripo3D routes read.
bool has_tripo_options(const ThreeDGenerateArgs& a) {
  // Tests whether an option was given, not its value, so an explicit false counts as well.
  return a.texture || a.model_version || a.texture_quality || a.geometry_quality || a.face_limit || a.quad ||
         a.smart_low_poly;
}

Status tripo_inputs(const ThreeDGenerateArgs& a, json& inputs) {
  // The default steers the checks below but is not sent: meshMode goes into the inputs only when
  // it was typed.
  const std::string mesh_mode = a.mesh_mode.value_or("high_fidelity");
  if (mesh_mode != "high_fidelity" && mesh_mode != "smart_mesh" && mesh_mode != "smart_mesh_p2") {
    return Error("invalid Tripo mesh mode");
  }
  if (a.mesh_mode) inputs["meshMode"] = *a.mesh_mode;
  const ThreeDModelOptions family = family_options(a);
  if (mesh_mode == "high_fidelity") {
    // Sent in this mode even when the option is absent, and then as false. The P2 branch below
    // leaves an absent texture out.
    inputs["texture"] = a.texture == true;
    put_trimmed_text(inputs, "modelVersion3d", a.model_version);
    put_trimmed_text(inputs, "textureQuality", a.texture_quality);
    put_trimmed_text(inputs, "geometryQuality", a.geometry_quality);
    put_optional_bool(inputs, "enablePbr", a.enable_pbr);
    put_optional_count(inputs, "faceLimit", a.face_limit);
    put_optional_bool(inputs, "quad", a.quad);
    put_optional_bool(inputs, "smartLowPoly", a.smart_low_poly);
    return reject_meshy_options_for_tripo(family);
  }
  // Comes before the P1 and P2 checks, so a Meshy option is reported ahead of a control these
  // modes refuse.
  TRY(reject_meshy_options_for_tripo(family));
  if (a.model_version || a.geometry_quality || a.smart_low_poly) {
    return Error("P1/P2 do not accept H-series version, geometry-quality or smart-low-poly controls");
  }
  if (mesh_mode == "smart_mesh") {
    // Presence is what counts here: turning texture or PBR off explicitly is refused just like
    // turning it on.
    if (a.texture || a.enable_pbr || a.texture_quality || a.quad) return Error("P1 only accepts face-limit");
    // Both bounds are accepted, and an absent limit passes and is not sent.
    if (a.face_limit && (*a.face_limit < 500 || *a.face_limit > 20000)) {
      return Error("P1 face-limit must be 500..20000");
    }
    put_optional_count(inputs, "faceLimit", a.face_limit);
    return ok_status();
  }
  // Quad halves the upper bound. A face limit of 30000 passes without it, but with it fails with
  // "P2 face-limit must be 48..25000".
  const std::uint32_t ceiling = a.quad == true ? 25000 : 50000;
  if (a.face_limit && (*a.face_limit < 48 || *a.face_limit > ceiling)) {
    return Error("P2 face-limit must be 48.." + std::to_string(ceiling));
  }
  // Compared as typed, so a value with white space around it is refused even though
  // put_trimmed_text is used later.
  if (a.texture_quality && *a.texture_quality != "standard" && *a.texture_quality != "detailed") {
    return Error("P2 texture-quality must be standard (2K) or detailed (4K)");
  }
  // Applies to an explicit false only. PBR with no texture option passes, and texture is then left
  // out of the inputs.
  if (a.texture == false && a.enable_pbr == true) return Error("PBR requires textures");
  put_optional_bool(inputs, "texture", a.texture);
  put_optional_bool(inputs, "enablePbr", a.enable_pbr);
  put_optional_bool(inputs, "quad", a.quad);
  put_trimmed_text(inputs, "textureQuality", a.texture_quality);
  put_optional_count(inputs, "faceLimit", a.face_limit);
  return ok_status();
}

Status meshy_text_inputs(const ThreeDGenerateArgs& a, json& inputs) {
  // An absent mode means preview, and the case of a typed one is ignored, so "Preview" is accepted
  // and sent as "preview".
  const std::string mode = a.mode ? ascii_lower(*a.mode) : std::string("preview");
  if (mode != "preview") {
    return Error("Meshy text generation only supports preview; refine requires a separate preview-task chain");
  }
  // Any of these being present is an error, even a switch set to false.
  if (a.enable_pbr || a.texture_prompt || a.meshy_model_type || a.hd_texture || a.image_enhancement || a.pose_mode) {
    return Error("Meshy text preview does not accept texture, PBR, image enhancement, model type or pose controls");
  }
  inputs["mode"] = mode;
  TRY(validate_meshy_options(inputs, family_options(a)));
  if (a.should_texture || has_tripo_options(a)) {
    return Error("Tripo3D-only options cannot be used with meshy_text_to_3d");
  }
  return ok_status();
}

Status meshy_image_inputs(const ThreeDGenerateArgs& a, const ThreeDRoute& route, json& inputs) {
  const bool multiview = route.input_mode == "multiview";
  // Only an explicit false disables texture. PBR and HD texture conflict with it when they are
  // true, a texture prompt whenever it is given.
  if (a.should_texture == false && (a.enable_pbr == true || a.texture_prompt || a.hd_texture == true)) {
    return Error("disabled texture cannot be combined with PBR, texture prompt or HD texture");
  }
  if (multiview && a.should_texture == false) return Error("Meshy multiview currently requires textures");
  if (a.negative_prompt) return Error("--negative-prompt is only supported for Meshy text generation");
  if (multiview && (a.meshy_model_type || a.hd_texture || a.image_enhancement || a.pose_mode)) {
    return Error("Meshy multiview does not accept single-image model type, HD texture, enhancement or pose controls");
  }
  // Textures are on unless turned off explicitly, and the member is sent either way. For multiview
  // it is true at this point, because false was refused above.
  inputs["shouldTexture"] = a.should_texture != false;
  TRY(validate_meshy_options(inputs, family_options(a)));
  if (a.mode || has_tripo_options(a)) {
    return Error("Tripo3D-only options cannot be used with " + std::string(route.model_id));
  }
  return ok_status();
}

}  // namespace

// Works on the arguments alone and sends nothing. A failing step returns its error and the partly
// filled plan is dropped, so the helpers may write inputs before they finish checking.
Result<ThreeDGeneration> plan_3d_generation(const ThreeDGenerateArgs& a,
                                            std::vector<delivery::ReferenceInput> references) {
  const std::string model = ascii_lower(trim_unicode_space(a.model));
  // Needed before the route is known, because the references must be settled first. A full
  // multiview ID with a conflicting input mode still counts here and is refused later by
  // find_route.
  const bool tripo_multiview =
      model == "tripo3d_multiview_to_model" || (model == "tripo3d" && a.input_mode && *a.input_mode == "multiview");
  ThreeDGeneration out;
  out.references = std::move(references);
  if (!a.view_resource.empty() || !a.view_file.empty()) {
    TRY(take_named_views(a, tripo_multiview, out));
  } else if (tripo_multiview) {
    // Unnamed references are named by position: three of them become front, left and back. A fifth
    // gets no view, and check_reference_count then refuses the whole set.
    for (std::size_t i = 0; i < std::min(out.references.size(), kViews.size()); ++i) out.views.emplace_back(kViews[i]);
  }
  TRY_ASSIGN(out.route, find_route(model, a.input_mode));
  const ThreeDRoute& route = out.route;

  out.prompt = std::string(trim_unicode_space(a.prompt.value_or("")));
  if (out.prompt.empty()) {
    if (route.prompt_required) return Error("--prompt is required for text-to-3D models");
    out.prompt = std::string(kDefaultPrompt);
  }
  const std::size_t n = out.references.size();
  TRY(check_reference_count(route, n));
  // The general count check lets a single multiview image through; P2 needs two or more.
  if (route.model_id == "tripo3d_multiview_to_model" && a.mesh_mode == "smart_mesh_p2" && n < 2) {
    return Error("P2 multiview requires front plus at least one additional view");
  }
  const bool tripo = route.logical_model == "tripo3d";
  if (!tripo && a.mesh_mode) return Error("--mesh-mode is only supported by Tripo");

  out.model_inputs = json::object();
  if (tripo) {
    TRY(tripo_inputs(a, out.model_inputs));
  } else if (route.input_mode == "text") {
    TRY(meshy_text_inputs(a, out.model_inputs));
  } else {
    TRY(meshy_image_inputs(a, route, out.model_inputs));
  }
  // Taken from the route, so it is set even when a full model ID was typed without --input-mode.
  out.model_inputs["inputMode"] = route.input_mode;
  return out;
}

Result<CommandOutput> run_3d_generation(const ThreeDGenerateArgs& a, std::vector<delivery::ReferenceInput> references) {
  TRY_ASSIGN(ThreeDGeneration plan, plan_3d_generation(a, std::move(references)));
  // Refused before the platform is contacted: what would only fail once the model is paid for.
  TRY(delivery::preflight_output(a.task_output.output, a.task_output.overwrite));
  // The JSON library throws by default when it writes a string that is not valid UTF-8, so such a
  // path is refused up front. Without --json it is allowed.
  if (a.task_output.json && a.task_output.output && !is_valid_utf8(a.task_output.output->native())) {
    return Error("output path is not valid UTF-8; choose another path");
  }
  TRY(delivery::check_reference_inputs(plan.references, plan.route.max_references));

  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(a.session));
  const platform::ApiClient& client = context.client;
  TRY_ASSIGN(std::optional<delivery::CanvasTarget> target,
             delivery::resolve_generation_target(a.canvas, context, kOperation, a.quote_only));
  // The binding is looked up by a name derived from the full model ID, whereas the request below
  // carries the logical model, for example "tripo3d".
  const std::string binding_model = binding_model_id(plan.route.model_id);
  TRY_ASSIGN(BindingChoice choice, choose_function_binding(client, kOperation, binding_model, a.function, a.binding));
  TRY_ASSIGN(std::vector<json> resolved,
             delivery::resolve_references(client, plan.route.max_references, false, plan.references,
                                          a.task_output.poll_interval.to_millis(), a.task_output.timeout.to_millis()));
  // Matches by index, so the resolved references must be in the planned order. On routes other
  // than Tripo multiview the list of views is empty and nothing is added.
  for (std::size_t i = 0; i < plan.views.size() && i < resolved.size(); ++i) resolved[i]["view"] = plan.views[i];

  // Persisted before the task is requested; the same operation then goes to the run and to the
  // final output step.
  TRY_ASSIGN(std::optional<delivery::PersistedOperation> operation,
             delivery::persist_task_operation(target, a.idempotency_key));
  delivery::GenerationRequest request;
  request.media_references = delivery::strip_reference_dimensions(std::move(resolved));
  request.composition = json{{"kind", "plain"}};
  request.model_inputs = std::move(plan.model_inputs);
  request.model_id = std::string(plan.route.logical_model);
  request.operation = std::string(kOperation);
  request.prompt = plan.prompt;
  request.binding = binding_stamp(choice);
  request.idempotency_key = a.idempotency_key;
  const delivery::ObserveOptions observe = delivery::observe_options(a.task_output, "model", "create 3D");
  TRY_ASSIGN(delivery::QuotedTask run,
             delivery::run_generation_task(client, std::move(request), "create 3D task",
                                           a.quote_only ? delivery::QuoteOnly::yes : delivery::QuoteOnly::no, operation,
                                           observe));
  // The run is passed on whole, quote included, and this call produces the command's output for a
  // 3D task.
  return delivery::delivered_generation_output(client, std::move(run), operation, a.task_output, "3D");
}

}  // namespace tandrel::generation
