// The `text` command family: generate text, or turn a rough draft into a generation prompt.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/option_groups.hpp"

namespace tandrel::cli::text {

// Each list keeps its own typed order; the order across both kinds is read again from the raw
// argument vector when the references are resolved.
struct TextArgs {
  GenerationArgs generation;
  std::vector<std::filesystem::path> reference_files;
  std::vector<std::string> reference_resources;
  friend bool operator==(const TextArgs&, const TextArgs&) = default;
};

struct BeautifyArgs {
  CanvasArgs canvas;
  SessionArgs session;
  std::string input;
  std::string generation_type;  // image, music or sound_effect
  bool quote_only = false;
  std::optional<std::string> idempotency_key;
  bool wait = false;
  std::optional<std::filesystem::path> output;
  bool overwrite = false;
  bool json = false;
  Duration poll_interval;
  Duration timeout;
  friend bool operator==(const BeautifyArgs&, const BeautifyArgs&) = default;
};

struct Generate {
  TextArgs args;
  friend bool operator==(const Generate&, const Generate&) = default;
};
struct Beautify {
  BeautifyArgs args;
  friend bool operator==(const Beautify&, const Beautify&) = default;
};

// One alternative per subcommand, in declaration order.
using TextCommand = std::variant<Generate, Beautify>;

// The `text` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `text`.
TextCommand read_command(const Matches& m);

}  // namespace tandrel::cli::text
