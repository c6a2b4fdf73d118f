// Sprite sheets and GIF animations composed from a plan of still frames: a PNG or lossless WebP
// sheet of equal cells, or an animated GIF of cell-sized frames with their own durations, plus a
// JSON sidecar that says where every frame lies and how long it lasts. Everything is checked and
// decoded before anything is written.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "args/image_local.hpp"
#include "common/json_reader.hpp"
#include "common/result.hpp"
#include "local/local_image.hpp"

namespace tandrel::local {

struct ComposeFrame {
  std::string file;
  std::optional<std::array<uint32_t, 4>> source_rect;  // x, y, width, height
  uint32_t duration_ms = 100;
};

struct ComposePlan {
  std::vector<ComposeFrame> frames;
  std::optional<uint32_t> columns;
  std::optional<uint32_t> cell_width;
  std::optional<uint32_t> cell_height;
  uint32_t padding = 0;
  std::optional<uint16_t> repeats;
};

// The frame record of the plan reader.
Status read_value(const json_reader::Node& node, ComposeFrame& out);

// Reads a plan document (no byte-order mark is accepted; unknown and duplicated members are
// refused).
Result<ComposePlan> parse_compose_plan(std::string_view text);

// The output path with its extension replaced by "json".
std::string compose_sidecar_path(const std::string& output);

// Runs the command; returns what it prints on standard output.
Result<CommandOutput> run_compose_sequence(const args::image::ComposeArgs& args, const LocalDeliveryArgs& delivery);

}  // namespace tandrel::local
