/*
 * Trims trailing separators from the output path once, on a copy of the options, so both routes
 * see the same path; the typed references reach the local route only.
 */
#include "generation/image_animation.hpp"

#include "generation/animation_options.hpp"
#include "generation/animation_video.hpp"
#include "generation/animation_workflow.hpp"

namespace tandrel::generation {

Result<CommandOutput> run_image_animation(const args::image::SequenceAnimationArgs& options,
                                          const std::vector<delivery::ReferenceInput>& references) {
  args::image::SequenceAnimationArgs o = options;
  o.output = without_trailing_separators(o.output);
  return o.local ? run_local_animation(o, references) : run_server_animation(o);
}

}  // namespace tandrel::generation
