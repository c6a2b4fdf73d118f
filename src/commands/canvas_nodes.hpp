// Reads of a project's persisted canvas through the API: the nodes of the canvas, page by page,
// each cut down to the members a caller needs to refer to it (ID, type, place, size, resource).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "platform/project_context.hpp"

namespace tandrel {

struct CanvasNodesOptions {
  platform::SessionOptions session;
  std::optional<std::string> project_id;  // none: the directory's binding
  std::uint32_t page = 1;                 // 0 selects no nodes
  std::uint32_t page_size = 50;
};

// The node collection of a project: its saved workspace canvas nodes, or an empty list for a
// canvas that was never edited; otherwise "project response has no supported canvas node
// collection".
Result<nlohmann::json> canvas_node_collection(const nlohmann::json& project);

// The summary of one node: id, type, position, width, height as given, nodeType and resourceId
// when they are texts.
nlohmann::json summarize_canvas_node(const nlohmann::json& node);

// {schemaVersion, apiOrigin, projectId, revision, projectUrl, nodes, page} for one page of nodes.
Result<nlohmann::json> canvas_nodes(const CanvasNodesOptions& options);

}  // namespace tandrel
