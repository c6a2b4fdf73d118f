// Reads of a project's persisted canvas through the API: the nodes of the canvas, page by page,
// each cut down to the members a caller needs to refer to it (ID, type, place, size, resource).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "args/canvas.hpp"
#include "common/result.hpp"

namespace tandrel::delivery {

// The node collection of a project: its saved workspace canvas nodes, or an empty list for a
// canvas that was never edited; otherwise "project response has no supported canvas node
// collection".
Result<nlohmann::json> canvas_node_collection(const nlohmann::json& project);

// The summary of one node: id, type, position, width, height as given, nodeType and resourceId
// when they are texts.
nlohmann::json summarize_canvas_node(const nlohmann::json& node);

// {schemaVersion, apiOrigin, projectId, revision, projectUrl, nodes, page} for one page of nodes
// (page 0 selects none); the project is --project-id, else the directory's binding.
Result<nlohmann::json> canvas_nodes(const args::canvas::NodesArgs& options);

}  // namespace tandrel::delivery
