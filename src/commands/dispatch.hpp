// How the dispatcher reaches the arm of a subcommand. Each family file gives every alternative of
// its parsed command an arm, an overload `run(const Alternative&)` that calls the subcommand's body
// and returns what the command prints, and visits the parsed command with `dispatch`. A subcommand
// without an arm fails to build; one that is not built yet has an arm that says so
// (`not_built_yet`). An arm that re-reads the typed order of the command line (paired reference
// options) takes the raw argument vector as a second parameter, and only its family is handed it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

// The unchanged process argument vector, program path first.
using RawArgs = std::span<const std::string>;

template <class Arm, class Variant>
inline constexpr bool takes_every_alternative = false;
template <class Arm, class... Alternative>
inline constexpr bool takes_every_alternative<Arm, std::variant<Alternative...>> =
    (std::is_invocable_r_v<Result<CommandOutput>, Arm, const Alternative&> && ...);

// Runs the arm of the alternative `command` holds. `arm` is a generic lambda whose return type
// names the call (`-> decltype(run(c))`), so a missing overload is caught here.
template <class Variant, class Arm>
Result<CommandOutput> dispatch(const Variant& command, Arm&& arm) {
  static_assert(takes_every_alternative<Arm, Variant>,
                "every subcommand needs an arm; one that is not built yet answers not_built_yet");
  return std::visit(std::forward<Arm>(arm), command);
}

template <class Arm, class Variant>
inline constexpr bool takes_every_alternative_with_raw = false;
template <class Arm, class... Alternative>
inline constexpr bool takes_every_alternative_with_raw<Arm, std::variant<Alternative...>> =
    ((std::is_invocable_r_v<Result<CommandOutput>, Arm, const Alternative&> ||
      std::is_invocable_r_v<Result<CommandOutput>, Arm, const Alternative&, RawArgs>)&&...);

// As dispatch, for a family some of whose arms re-read the typed order of the command line:
// `arm` is a generic lambda `(const auto& c, auto... raw) -> decltype(run(c, raw...))`, and the
// alternatives whose arm takes the raw argument vector are handed it.
template <class Variant, class Arm>
Result<CommandOutput> dispatch_with_raw(const Variant& command, RawArgs raw, Arm&& arm) {
  static_assert(takes_every_alternative_with_raw<Arm, Variant>,
                "every subcommand needs an arm; one that is not built yet answers not_built_yet");
  return std::visit(
      [&arm, raw](const auto& c) -> Result<CommandOutput> {
        if constexpr (std::is_invocable_v<Arm&, decltype(c), RawArgs>) {
          return arm(c, raw);
        } else {
          return arm(c);
        }
      },
      command);
}

// For the arms of the subcommands a family has not built yet: `requires one_of<T, ...>`.
template <class T, class... U>
concept one_of = (std::is_same_v<T, U> || ...);

// "<command> is not built yet".
inline Error not_built_yet(std::string_view command) { return Error(std::string(command) + " is not built yet"); }

}  // namespace tandrel::commands
