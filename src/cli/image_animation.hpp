// `image animation`: a short animation of a prompted subject, turned into a set of frames of a
// given count, size and rate; with --local the platform renders a video and the frames are
// extracted on this machine.
#pragma once

#include "args/image_animation.hpp"
#include "cli/engine.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::image {

// The records this family fills.
using namespace tandrel::args::image;

extern const CommandSpec kAnimationSpec;
// Goes on with a background removal that stopped, from its processing receipt. Hidden from the
// listing of `image`: the line a stopped run prints names it whole.
extern const CommandSpec kAnimationResumeSpec;

SequenceAnimationArgs read_sequence_animation_args(const Matches& m);
AnimationResumeArgs read_animation_resume_args(const Matches& m);

}  // namespace tandrel::cli::image
