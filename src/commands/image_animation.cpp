/*
 * Forwards the parsed animation records unchanged to the generation layer and returns its result
 * as is; the generation:: prefix matters, since an unqualified run_image_animation would call
 * itself without end.
 */
#include "commands/image_animation.hpp"

#include "generation/animation_resume.hpp"
#include "generation/image_animation.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_image_animation(const args::image::SequenceAnimationArgs& options,
                                          const std::vector<delivery::ReferenceInput>& references) {
  return generation::run_image_animation(options, references);
}

Result<CommandOutput> run_animation_resume(const args::image::AnimationResumeArgs& options) {
  return generation::run_animation_resume(options);
}

}  // namespace tandrel::commands
