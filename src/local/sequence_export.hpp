// The local half of a server sequence export: the frame plan (a JSON array of source frames,
// each held for a number of output frames) read and checked against the limits the platform
// enforces, and the media-processing request built from it. Nothing is sent or stored here, so
// every refusal comes before the first request.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "args/video.hpp"
#include "common/result.hpp"

namespace tandrel::local {

inline constexpr std::size_t kMaxFramePlanBytes = 102400;

struct ExportFrame {
  std::string id;
  std::uint32_t source_frame_index = 0;
  std::uint32_t time_ms = 0;
  std::uint32_t hold_frames = 0;
};

// The plan file as it stands: the array itself, no byte-order mark, every key required and no
// other key allowed.
Result<std::vector<ExportFrame>> read_frame_plan(const std::filesystem::path& path);

struct SequenceExportRequest {
  nlohmann::json body;  // without the canvas delivery members
  std::string idempotency_key;
  std::string output_kind;  // "gif" or "sprite_sheet"
};

// Every check of the options and the plan, then the request. `generated_key` is the key used
// when no --idempotency-key is given.
Result<SequenceExportRequest> prepare_sequence_export(const args::video::ExportArgs& options,
                                                      std::string generated_key);

}  // namespace tandrel::local
