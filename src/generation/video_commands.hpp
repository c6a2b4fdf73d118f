// Video generation: a video made by a published video model from a prompt, guided by image
// references, a first and a last frame, and video and audio references. Every option and every
// local file is checked before the first request; local media are uploaded in chunks under an
// upload receipt; then the quote, and the task created once from it and followed as far as the
// caller asks. `video generate` waits and downloads when asked and reports the canvas delivery;
// `image animation --local` waits for the clip itself, or records its task first.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "args/video.hpp"
#include "common/result.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/references.hpp"
#include "delivery/task_lifecycle.hpp"
#include "output/command_output.hpp"
#include "platform/transport.hpp"

namespace tandrel::generation {

// The video ("video") or audio ("audio") references in the order they were typed, file and
// resource options interleaved. Asked for only once the checks before them have passed, so the
// refusals of those checks come first.
using TypedMediaReferences = std::function<Result<std::vector<delivery::ReferenceInput>>(std::string_view kind)>;

struct VideoGenerationOutcome {
  platform::ApiClient client;
  delivery::QuotedTask run;  // the public quote, and the task as `observe` followed it (none when only quoted)
  std::optional<delivery::PersistedOperation> operation;
};

// Checks, uploads, quotes and, unless --quote-only, creates the video task and follows it as
// `observe` asks. `references` are the ordinary image references in typed order. `before_paid`,
// when given, runs once every check and upload has passed and before anything is paid for; its
// error ends the generation there.
Result<VideoGenerationOutcome> run_video_generation(const args::video::VideoGenerateArgs& options,
                                                    const std::vector<delivery::ReferenceInput>& references,
                                                    const TypedMediaReferences& media,
                                                    const delivery::ObserveOptions& observe,
                                                    const std::function<Status()>& before_paid = {});

// `video generate`: run_video_generation with the wait and the download asked for, then the canvas
// report and the output.
Result<CommandOutput> run_video_generate(const args::video::VideoGenerateArgs& options,
                                         const std::vector<delivery::ReferenceInput>& references,
                                         const TypedMediaReferences& media);

}  // namespace tandrel::generation
