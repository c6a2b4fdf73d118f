// The typed order of options across each other. A record keeps one list per repeatable option, so
// commands that take paired file and resource references (`--reference-file` beside
// `--reference-resource`, ...) read the order in which they were typed again from the raw argument
// vector, with separate (`--opt v`) and attached (`--opt=v`) values alike.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/engine.hpp"

namespace tandrel::cli {

// One typed value and the identifier of its option.
struct TypedValue {
  std::string_view id;
  std::string value;

  friend bool operator==(const TypedValue&, const TypedValue&) = default;
};

// The values of the options `ids` of the leaf command that `args` (program path first) selects in
// the tree `root`, in the order typed; a value of a comma-splitting option yields one entry per
// piece. `args` must be a command line that parsed successfully against `root`.
std::vector<TypedValue> typed_order(const CommandSpec& root, std::span<const std::string> args,
                                    std::span<const std::string_view> ids);

}  // namespace tandrel::cli
