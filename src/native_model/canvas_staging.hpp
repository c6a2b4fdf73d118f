// Canvas staging of a converted model: the output of a local FBX export (a single FBX file, or
// model.zip packing an FBX with its textures) laid out as a model file group, with its manifest
// canvas-file-group.json, ready for local delivery. Archives are untrusted here like any input:
// member names, kinds, counts and sizes are checked before anything is extracted, and extraction
// stops one byte past a member's recorded size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace tandrel::native_model {

inline constexpr std::size_t kStagedArchiveMaxEntries = 4096;
inline constexpr std::uint64_t kStagedArchiveMaxBytes = 268'435'456;

struct StagedCanvasModel {
  std::filesystem::path root;  // the directory the manifest's member paths are relative to
  nlohmann::json manifest;     // as written to root/canvas-file-group.json
};

// Stages the export's output file: a single FBX stays where it is (its directory is the root);
// model.zip is extracted into "canvas-model" beside it, which must not exist. The exported files
// are never removed or changed.
Result<StagedCanvasModel> stage_canvas_model(const std::filesystem::path& output_file);

// True for the 23-byte binary FBX magic, or an ASCII FBX header comment ("; FBX 7.4.0 ...").
bool looks_like_fbx(std::string_view head);

}  // namespace tandrel::native_model
