// File groups produced by local commands (a model with its textures, an animation with its
// frames): the producing command's manifest is checked against its output directory and
// completed before delivery, and a local receipt finds the group's entry among its artifacts.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/local_artifact.hpp"

namespace tandrel::delivery {

// Checks `group` against `output_dir` (version and kind, unique portable member paths inside the
// directory, roles, the entry, dependencies) and completes it in place: MIME types and SHA-256
// set, provenance and resource IDs removed. Returns the members to deliver, in manifest order.
Result<std::vector<LocalFile>> check_local_file_group(const std::filesystem::path& output_dir,
                                                      nlohmann::ordered_json& group);

// Nothing without a file group; else the index of the group's entry among the artifacts.
Result<std::optional<std::size_t>> find_group_receipt_entry(const Manifest& manifest);

}  // namespace tandrel::delivery
