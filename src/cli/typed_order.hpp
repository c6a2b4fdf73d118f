// The typed order of options across each other. A record keeps one list per repeatable option, so
// commands that take paired file and resource references (`--reference-file` beside
// `--reference-resource`, ...) read the order in which they were typed again from the raw argument
// vector, with separate (`--opt v`) and attached (`--opt=v`) values alike.
#pragma once

#include <optional>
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
// One typed option with the argument that named it: the option alone for a separate value
// ("--opt"), the whole argument for an attached one ("--opt=v"). No value when the option was the
// last argument. Comma pieces are not split here.
struct TypedArgument {
  std::string_view id;
  std::optional<std::string> value;
  std::string named_by;
  bool splits_commas = false;  // the option's value is a comma-separated list
};

// The arguments of the options `ids`, in the order typed, by the same reading as typed_order.
std::vector<TypedArgument> typed_arguments(const CommandSpec& root, std::span<const std::string> args,
                                           std::span<const std::string_view> ids);

std::vector<TypedValue> typed_order(const CommandSpec& root, std::span<const std::string> args,
                                    std::span<const std::string_view> ids);

}  // namespace tandrel::cli
