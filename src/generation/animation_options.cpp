/*
 * Prepares the output path and the run options for animation processing.
 */
#include "generation/animation_options.hpp"

#include <string>

#include "local/local_image.hpp"

namespace tandrel::generation {

namespace fs = std::filesystem;

std::optional<fs::path> without_trailing_separators(const std::optional<fs::path>& output) {
  if (!output) return output;
  // "out/frames//" becomes "out/frames", but a lone "/" is kept, since the loop stops at one
  // character.
  std::string text = output->string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

Status check_animation_output_name(const fs::path& output) {
  // A path ending in a separator has an empty filename and is refused, so trailing separators must
  // be stripped before this check.
  const std::string name = output.filename().string();
  if (name.empty() || name == "." || name == "..") return Error("output must name a directory: " + output.string());
  return local::require_utf8_path(output.string(), "--output");
}

ProcessingTiming processing_timing(const args::image::SequenceAnimationArgs& o) {
  return ProcessingTiming{o.poll_interval.to_millis(), o.timeout.to_millis()};
}

ResumeOptions resume_options(const args::image::SequenceAnimationArgs& o) { return ResumeOptions{o.canvas, o.session}; }

}  // namespace tandrel::generation
