// The reference options of generation commands as typed: a local file or a platform resource
// each, in the order the user gave them. Kept apart from the uploads and resource records so
// that the argument readers need not see the client types.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tandrel::delivery {

enum class ReferenceKind { File, Resource };

struct ReferenceInput {
  ReferenceKind kind = ReferenceKind::File;
  std::string value;  // the path or the resource ID, as typed
  friend bool operator==(const ReferenceInput&, const ReferenceInput&) = default;
};

// One reference option as it was typed: `named_by` is the argument that named the option, the
// option alone for "--opt value" and the whole "--opt=value" for the attached form. No value
// means the option was the last argument.
struct TypedReference {
  ReferenceKind kind = ReferenceKind::File;
  std::optional<std::string> value;
  std::string named_by;
};

// The references in typed order, each value checked; when nothing was typed (values that came
// by another route), the parsed resource values first, then the parsed file values.
Result<std::vector<ReferenceInput>> parse_paired_file_resource_args(std::span<const TypedReference> typed,
                                                                    std::span<const std::filesystem::path> files,
                                                                    std::span<const std::string> resources);

}  // namespace tandrel::delivery
