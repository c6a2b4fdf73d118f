/*
 * Reads toolbox templates from the platform and turns one into an editable plan file, which it can
 * also read back and check. Listing and fetching go through summarize_template, which cuts a
 * template down to a fixed set of members, and the same summary is stored in a plan as its
 * contract. toolbox_plan fetches a template, builds the plan JSON and writes it to a new file. In
 * the other direction, read_toolbox_plan decodes such a file strictly into a ToolboxPlan through
 * the read_value overloads.
 */
#include "generation/toolbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <system_error>

#include "common/file_io.hpp"
#include "common/json_member.hpp"
#include "common/json_reader.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "platform/transport.hpp"

namespace tandrel::generation {
namespace {

using nlohmann::json;
namespace jr = json_reader;

// An empty text counts as blank too, since nothing is found in it. Only these six ASCII characters
// are treated as space.
bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// Accepts a null pointer, so a json_member result can be passed straight in. It does not trim: a
// single space counts as text.
bool is_nonempty_text(const json* value) {
  return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

Status read_value(const jr::Node& node, Slot& out) {
  // Unknown members are rejected, so a misspelt name in a hand-edited plan gives an error instead
  // of being silently ignored.
  return jr::read_record(node, "Slot", jr::UnknownFields::reject,
                         {jr::optional("resourceId", out.resource_id), jr::optional("file", out.file),
                          jr::optional("required", out.required)});
}

Status read_value(const jr::Node& node, Controls& out) {
  return jr::read_record(
      node, "Controls", jr::UnknownFields::reject,
      {jr::optional("mode", out.mode), jr::optional("aspectRatio", out.aspect_ratio),
       jr::optional("resolution", out.resolution), jr::optional("size", out.size), jr::optional("quality", out.quality),
       jr::optional("background", out.background), jr::optional("durationSeconds", out.duration_seconds),
       jr::optional("generateAudio", out.generate_audio), jr::optional("performanceTier", out.performance_tier)});
}

// The keys are slot names chosen by the template, so they cannot be checked against a fixed list.
// The slots are collected in a local vector, and out stays unchanged if one of them fails.
Status read_references(const jr::Node& node, std::vector<std::pair<std::string, Slot>>& out) {
  if (!node.is_object()) return jr::invalid_type(node, "a map");
  std::vector<std::pair<std::string, Slot>> slots;
  for (const jr::Member& m : node.members()) {
    Slot slot;
    TRY(read_value(m.value, slot));
    slots.emplace_back(m.key, std::move(slot));
  }
  out = std::move(slots);
  return ok_status();
}

// The member names must match those build_toolbox_plan writes. Since unknown members are rejected
// and these are required, a member added or removed on one side alone makes freshly written plans
// unreadable.
Status read_value(const jr::Node& node, ToolboxPlan& out) {
  return jr::read_record(
      node, "ToolboxPlan", jr::UnknownFields::reject,
      {jr::required("schemaVersion", out.schema_version), jr::required("templateId", out.template_id),
       jr::required("contractFingerprint", out.contract_fingerprint), jr::required("outputType", out.output_type),
       jr::required("modelId", out.model_id), jr::required("prompt", out.prompt),
       jr::required("styleItemIds", out.style_item_ids),
       jr::required_with("references", [&out](const jr::Node& n) { return read_references(n, out.references); }),
       jr::required_with("controls", [&out](const jr::Node& n) { return read_value(n, out.controls); }),
       jr::required("contract", out.contract)});
}

}  // namespace

// A blank ID is refused because it would leave the path without a usable last segment. The
// encoding keeps the ID within one segment.
Result<std::string> build_template_path(std::string_view template_id) {
  if (is_blank(template_id)) return Error("template ID must not be empty");
  TRY_ASSIGN(std::string segment, platform::encode_api_path_segment(template_id));
  return "/api/v1/toolbox/templates/" + segment;
}

json summarize_template(const json& template_value) {
  static constexpr const char* kKeys[] = {"id",
                                          "name",
                                          "description",
                                          "outputType",
                                          "tagIds",
                                          "tags",
                                          "published",
                                          "contractFingerprint",
                                          "referenceSlots",
                                          "modelPolicy",
                                          "aspectRatioPolicy",
                                          "resolutionPolicy",
                                          "videoSettings",
                                          "promptPolicy",
                                          "styleLibraryPolicy",
                                          "contractLocked",
                                          "updatedAt",
                                          "favorited",
                                          "useCount"};
  json view = json::object();
  for (const char* key : kKeys) {
    // Members the template lacks are left out rather than set to null.
    if (const json* value = json_member(template_value, key)) view[key] = *value;
  }
  const json* presets = json_member(template_value, "presetReferences");
  // The preset list itself is replaced by its length: three presets give 3, and a missing or
  // non-array member gives 0.
  view["presetReferenceCount"] = presets != nullptr && presets->is_array() ? presets->size() : 0;
  return view;
}

Result<ToolboxPlan> decode_toolbox_plan(std::string_view text) {
  ToolboxPlan plan;
  // A leading byte order mark, which some editors add on saving, is stripped so that it does not
  // break the parse.
  TRY(jr::decode_document(
      text, [&plan](const jr::Node& node) { return read_value(node, plan); }, jr::ParseOptions{jr::Bom::strip}));
  // Checked after decoding, so a plan with a different set of members fails on those first.
  if (plan.schema_version != kToolboxPlanSchema) return Error("unsupported toolbox plan schema");
  return plan;
}

Result<ToolboxPlan> read_toolbox_plan(const std::filesystem::path& path) {
  // The size limit applies while reading, before any JSON is parsed.
  TRY_ASSIGN(std::string text, read_input_file(path, kMaxToolboxPlanBytes, "toolbox plan exceeds 1 MiB"));
  return decode_toolbox_plan(text);
}

// The flags appear only when set, never as false. Page 2 with size 20 and favorite set gives
// "page=2&pageSize=20&favorite=true". Free text is encoded so that an & in a search cannot start a
// new parameter.
std::string template_list_query(const args::toolbox::ListArgs& query) {
  std::string out = "page=" + std::to_string(query.pages.page) + "&pageSize=" + std::to_string(query.pages.page_size);
  if (query.query) out += "&q=" + platform::form_urlencode(*query.query);
  if (query.tag_id) out += "&tagId=" + platform::form_urlencode(*query.tag_id);
  if (query.favorite) out += "&favorite=true";
  if (query.recent) out += "&recent=true";
  return out;
}

Result<json> toolbox_list(const args::toolbox::ListArgs& query) {
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(query.common.session));
  TRY_ASSIGN(json data, platform::request_api_data(context.client, platform::HttpMethod::Get,
                                                   "/api/v1/toolbox/templates?" + template_list_query(query),
                                                   "toolbox templates"));
  const json* items = json_member(data, "items");
  // A missing item list is an error rather than an empty result, whereas a missing page member
  // just becomes null.
  if (items == nullptr || !items->is_array()) return Error("invalid template list");
  json views = json::array();
  for (const json& item : *items) views.push_back(summarize_template(item));
  const json* page = json_member(data, "page");
  return json{{"items", std::move(views)}, {"page", page != nullptr ? *page : json(nullptr)}};
}

Result<json> toolbox_get(const args::SessionArgs& session, std::string_view template_id) {
  // Built before the session is opened, so a blank ID fails without contacting the platform.
  TRY_ASSIGN(std::string path, build_template_path(template_id));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(session));
  TRY_ASSIGN(json data,
             platform::request_api_data(context.client, platform::HttpMethod::Get, path, "toolbox template"));
  return summarize_template(data);
}

Result<json> toolbox_tags(const args::SessionArgs& session) {
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(session));
  return platform::request_api_data(context.client, platform::HttpMethod::Get, "/api/v1/toolbox/tags", "toolbox tags");
}

// Checks that the template can be used and fills a plan with its defaults. The prompt and style
// items start empty, and the template's summary is kept as the contract.
Result<json> build_toolbox_plan(const json& template_value) {
  const json* fingerprint = json_member(template_value, "contractFingerprint");
  if (fingerprint == nullptr || !fingerprint->is_string() || is_blank(fingerprint->get_ref<const std::string&>())) {
    return Error("template has no contract fingerprint");
  }
  const json* published = json_member(template_value, "published");
  // Only an explicit false refuses the template; a missing or non-boolean member lets it through.
  if (published != nullptr && published->is_boolean() && !published->get<bool>()) {
    return Error("template is not published");
  }
  const json* output_member = json_member(template_value, "outputType");
  // A missing or non-string output type counts as image, while any other text than the two
  // supported ones is an error.
  const std::string output_type =
      output_member != nullptr && output_member->is_string() ? output_member->get<std::string>() : "image";
  if (output_type != "image" && output_type != "video") {
    return Error("unsupported template output type: " + output_type);
  }
  const json* model_policy = json_member(template_value, "modelPolicy");
  const json* default_model = model_policy != nullptr ? json_member(*model_policy, "defaultModelId") : nullptr;
  if (!is_nonempty_text(default_model)) return Error("template has no default model");

  json references = json::object();
  const json* slots = json_member(template_value, "referenceSlots");
  // A template without a slot list is valid and gives an empty references object.
  if (slots != nullptr && slots->is_array()) {
    for (const json& slot : *slots) {
      const json* key = json_member(slot, "key");
      if (!is_nonempty_text(key)) return Error("template slot has no key");
      const json* kind = json_member(slot, "kind");
      if (kind == nullptr || *kind != "image") return Error("unsupported template slot kind");
      const std::string& name = key->get_ref<const std::string&>();
      // Without this check the assignment below would overwrite the first slot of that name, and
      // the plan would silently lose it.
      if (references.contains(name)) return Error("duplicate template slot key");
      const json* required = json_member(slot, "required");
      // A slot that does not say whether it is required is treated as required.
      references[name] = {
          {"resourceId", nullptr}, {"file", nullptr}, {"required", required != nullptr ? *required : json(true)}};
    }
  }

  // Only names that the Controls reader knows may be put here, because it rejects all others when
  // the plan is read back.
  json controls = json::object();
  for (const auto& [policy, target] :
       {std::pair{"aspectRatioPolicy", "aspectRatio"}, std::pair{"resolutionPolicy", "resolution"}}) {
    const json* object = json_member(template_value, policy);
    const json* value = object != nullptr ? json_member(*object, "defaultValue") : nullptr;
    // A policy without a usable default adds no member, so the control stays unset in the plan.
    if (is_nonempty_text(value)) controls[target] = *value;
  }
  // For an image template any video settings are ignored.
  if (output_type == "video") {
    if (const json* settings = json_member(template_value, "videoSettings")) {
      for (const char* key : {"durationSeconds", "generateAudio"}) {
        if (const json* value = json_member(*settings, key)) controls[key] = *value;
      }
    }
  }

  const json* id = json_member(template_value, "id");
  return json{{"schemaVersion", kToolboxPlanSchema}, {"templateId", id != nullptr ? *id : json(nullptr)},
              {"contractFingerprint", *fingerprint}, {"outputType", output_type},
              {"modelId", *default_model},           {"prompt", ""},
              {"styleItemIds", json::array()},       {"references", std::move(references)},
              {"controls", std::move(controls)},     {"contract", summarize_template(template_value)}};
}

// Indents by two spaces for editing by hand. Invalid UTF-8 in a template text is replaced, where
// the library's default handler would throw.
std::string encode_toolbox_plan(const json& plan) { return plan.dump(2, ' ', false, json::error_handler_t::replace); }

Result<json> toolbox_plan(const args::SessionArgs& session, std::string_view template_id,
                          const std::filesystem::path& output) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symbolic link also counts as
  // existing. A status that cannot be read is refused in the same way.
  if (std::filesystem::symlink_status(output, ec).type() != std::filesystem::file_type::not_found) {
    return Error("output already exists; choose a new plan path");
  }
  // The path is printed in the JSON result, which holds only valid UTF-8.
  if (!is_valid_utf8(output.native())) return Error("plan path is not valid UTF-8; choose another path");
  TRY_ASSIGN(std::string path, build_template_path(template_id));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(session));
  TRY_ASSIGN(json template_value,
             platform::request_api_data(context.client, platform::HttpMethod::Get, path, "toolbox template"));
  TRY_ASSIGN(json plan, build_toolbox_plan(template_value));
  // A bare file name has no parent, and creating an empty path would fail. Directories are made
  // only after the plan has been built, so a refused template leaves none behind.
  if (output.has_parent_path()) {
    std::filesystem::create_directories(output.parent_path(), ec);
    if (ec) return os_error(ec.value());
  }
  TRY(write_new_file(output, encode_toolbox_plan(plan), Sync::yes));
  return json{{"path", output.native()}, {"plan", std::move(plan)}};
}

}  // namespace tandrel::generation
