// Batch plans: one image operation applied to 1 to 50 files listed in a JSON plan. Every file is
// processed by the program itself, run once more as a child with the matching `image` subcommand
// (one child at a time, argument vector, never a shell), or copied for `rename`; a manifest in the
// new output directory says at every moment which items are pending, running, completed or
// failed, and each child's output streams are kept as log files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "args/image_decompose.hpp"
#include "common/json_reader.hpp"
#include "common/result.hpp"
#include "local/local_image.hpp"

namespace tandrel::local {

namespace batch_op {
struct Scale {
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<double> factor;
};
struct Crop {
  uint32_t x = 0, y = 0, width = 0, height = 0;
};
struct RemoveBackground {};
struct GridSplit {
  uint32_t rows = 0, columns = 0;
};
struct AutoCrop {
  uint8_t alpha_threshold = 8;
  uint32_t padding = 0;
};
struct Rename {};
}  // namespace batch_op

using BatchOperation = std::variant<batch_op::Scale, batch_op::Crop, batch_op::RemoveBackground, batch_op::GridSplit,
                                    batch_op::AutoCrop, batch_op::Rename>;

struct BatchEntry {
  std::string file;
  std::optional<std::string> name;
};

struct BatchPlan {
  BatchOperation operation;
  std::vector<BatchEntry> files;
};

// Reads a plan document (one leading byte-order mark stripped; unknown and duplicated members
// refused; the operation tagged by its `type`).
Result<BatchPlan> parse_batch_plan(std::string_view text);

// What a remove-background batch needs of the platform: reaching it and resolving the canvas
// target, returning the target's project (none with --no-attach), before anything is created;
// then the upload of each input image, returning its resource ID ("" when the answer has none).
struct BatchPlatform {
  std::function<Result<std::optional<std::string>>()> resolve_tool_target;
  std::function<Result<std::string>(const std::string& path)> upload_image;
};

// What a batch needs besides its options: the delivery of its outputs, the platform for the
// remove-background items, and the program run for every item (the running executable when
// empty).
struct BatchRuntime {
  LocalDeliveryArgs delivery;
  BatchPlatform platform;
  std::string executable;
};

// The child's arguments after the program path.
struct ChildTarget {
  std::string input;                      // absolute input path (or the resource ID for remove-background)
  std::string output;                     // the item's output path
  std::optional<std::string> project_id;  // remove-background with a canvas target
};
std::vector<std::string> batch_child_args(const BatchOperation& operation, const std::vector<std::string>& head,
                                          const ChildTarget& target, const args::image::BatchArgs& options);

// Runs the batch; prints its manifest, also when items failed (the failure carries it).
Result<CommandOutput> run_image_batch(const args::image::BatchArgs& options, const BatchRuntime& runtime);

}  // namespace tandrel::local
