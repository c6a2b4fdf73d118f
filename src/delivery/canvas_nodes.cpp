/*
 * Turns a project answer from the API into one page of canvas nodes. The project is resolved
 * first, its node array is copied out of the snapshot, and only the nodes inside the requested
 * page are cut down to summaries. A project whose shape is not recognised ends in an error, not in
 * an empty page.
 */
#include "delivery/canvas_nodes.hpp"

#include <nlohmann/json.hpp>

#include "platform/profiles.hpp"
#include "platform/project_context.hpp"

namespace tandrel::delivery {
namespace {

using nlohmann::json;

// The result points into value, so it is usable only while that JSON lives and stays unchanged.
const json* at_pointer(const json& value, const char* pointer) {
  const json::json_pointer p(pointer);
  // contains() walks the pointer without throwing; a non-object step simply is not there.
  if (!value.contains(p)) return nullptr;
  return &value.at(p);
}

// A missing key, a string or the float 0.0 gives false; only an integer zero that is really
// present counts.
bool is_integer_zero(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() && *it == 0;
}

}  // namespace

Result<json> canvas_node_collection(const json& project) {
  if (project.is_object()) {
    if (const json* nodes = at_pointer(project, "/snapshot/metadata/workspaceCanvas/nodes");
        nodes != nullptr && nodes->is_array()) {
      return *nodes;
    }
    auto snapshot = project.find("snapshot");
    // An empty list needs all three counters at zero and an empty snapshot object. A project with
    // itemCount 4 and no node array falls through to the error, so its content is not mistaken for
    // a blank canvas.
    if (is_integer_zero(project, "revision") && is_integer_zero(project, "itemCount") &&
        is_integer_zero(project, "edgeCount") && snapshot != project.end() && snapshot->is_object() &&
        snapshot->empty()) {
      return json::array();
    }
  }
  return Error("project response has no supported canvas node collection");
}

json summarize_canvas_node(const json& node) {
  json summary = json::object();
  if (!node.is_object()) return summary;
  for (const char* key : {"id", "type", "position", "width", "height"}) {
    auto it = node.find(key);
    if (it != node.end()) summary[key] = *it;
  }
  if (const json* type = at_pointer(node, "/data/nodeType"); type != nullptr && type->is_string()) {
    summary["nodeType"] = *type;
  }
  // The first path holding a string wins, so /data/resource/id outranks the generator's output; a
  // value of another type is passed over and the search goes on.
  for (const char* pointer : {"/data/resource/id", "/data/resource/resourceId", "/resourceId", "/resourceRef/id",
                              "/data/generator/outputResource/id"}) {
    if (const json* id = at_pointer(node, pointer); id != nullptr && id->is_string()) {
      summary["resourceId"] = *id;
      break;
    }
  }
  return summary;
}

Result<json> canvas_nodes(const args::canvas::NodesArgs& options) {
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(options.session));
  TRY_ASSIGN(auto resolved, platform::resolve_project(context.client, options.project_id));
  auto& [project_id, project] = resolved;
  TRY_ASSIGN(json collection, canvas_node_collection(project));

  const std::uint64_t total = collection.size();
  json nodes = json::array();
  bool has_more = false;
  if (options.pages.page >= 1) {
    // 64-bit: page and page size are 32-bit, so the product cannot overflow.
    const std::uint64_t skip = std::uint64_t{options.pages.page_size} * (options.pages.page - 1);
    // With page size 20 and 45 nodes, page 3 skips 40 and takes indexes 40 to 44; 60 is not below
    // 45, so hasMore is false.
    for (std::uint64_t i = skip; i < total && i < skip + options.pages.page_size; ++i) {
      nodes.push_back(summarize_canvas_node(collection[static_cast<std::size_t>(i)]));
    }
    has_more = skip + options.pages.page_size < total;
  }

  TRY_ASSIGN(std::optional<std::string> project_url, platform::project_web_url(project_id));
  auto revision = project.is_object() ? project.find("revision") : project.end();
  json result = json::object();
  result["schemaVersion"] = 1;
  result["apiOrigin"] = context.client.base_url;
  result["projectId"] = project_id;
  result["revision"] = project.is_object() && revision != project.end() ? *revision : json(nullptr);
  result["projectUrl"] = project_url ? json(*project_url) : json(nullptr);
  result["nodes"] = std::move(nodes);
  result["page"] = {
      {"page", options.pages.page}, {"pageSize", options.pages.page_size}, {"total", total}, {"hasMore", has_more}};
  return result;
}

}  // namespace tandrel::delivery
