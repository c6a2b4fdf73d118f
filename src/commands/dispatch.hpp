// How the dispatcher reaches the body of a command. Each family file gives every alternative of
// its parsed command an overload `run(const Alternative&)` that returns what the command prints,
// and visits the parsed command with `dispatch`. A subcommand without a body fails to build; one
// that is not built yet has a body that says so (`not_built_yet`). A body that re-reads the typed
// order of the command line (paired reference options) takes the raw argument vector as a second
// parameter, and only its family is handed it.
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

template <class Body, class Variant>
inline constexpr bool takes_every_alternative = false;
template <class Body, class... Alternative>
inline constexpr bool takes_every_alternative<Body, std::variant<Alternative...>> =
    (std::is_invocable_r_v<Result<CommandOutput>, Body, const Alternative&> && ...);

// Runs the body of the alternative `command` holds. `body` is a generic lambda whose return type
// names the call (`-> decltype(run(c))`), so a missing overload is caught here.
template <class Variant, class Body>
Result<CommandOutput> dispatch(const Variant& command, Body&& body) {
  static_assert(takes_every_alternative<Body, Variant>,
                "every subcommand needs a body; one that is not built yet answers not_built_yet");
  return std::visit(std::forward<Body>(body), command);
}

template <class Body, class Variant>
inline constexpr bool takes_every_alternative_with_raw = false;
template <class Body, class... Alternative>
inline constexpr bool takes_every_alternative_with_raw<Body, std::variant<Alternative...>> =
    ((std::is_invocable_r_v<Result<CommandOutput>, Body, const Alternative&> ||
      std::is_invocable_r_v<Result<CommandOutput>, Body, const Alternative&, RawArgs>)&&...);

// As dispatch, for a family some of whose bodies re-read the typed order of the command line:
// `body` is a generic lambda `(const auto& c, auto... raw) -> decltype(run(c, raw...))`, and the
// alternatives whose body takes the raw argument vector are handed it.
template <class Variant, class Body>
Result<CommandOutput> dispatch_with_raw(const Variant& command, RawArgs raw, Body&& body) {
  static_assert(takes_every_alternative_with_raw<Body, Variant>,
                "every subcommand needs a body; one that is not built yet answers not_built_yet");
  return std::visit(
      [&body, raw](const auto& c) -> Result<CommandOutput> {
        if constexpr (std::is_invocable_v<Body&, decltype(c), RawArgs>) {
          return body(c, raw);
        } else {
          return body(c);
        }
      },
      command);
}

// For the bodies of the subcommands a family has not built yet: `requires one_of<T, ...>`.
template <class T, class... U>
concept one_of = (std::is_same_v<T, U> || ...);

// "<command> is not built yet".
inline Error not_built_yet(std::string_view command) { return Error(std::string(command) + " is not built yet"); }

}  // namespace tandrel::commands
