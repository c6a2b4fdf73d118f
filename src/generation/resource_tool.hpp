// The server resource tool run that the image tools share: a tool runs on one image the user
// already owns; the run waits until that resource is usable, writes the canvas receipt before
// anything is paid, sends the one request that creates the tool's task, and carries that task to
// its downloaded and delivered result. Beside it, the one image an animation starts a key frame
// from, named by a file or by a resource.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "args/option_groups.hpp"
#include "common/result.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/task_lifecycle.hpp"
#include "output/command_output.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

// The background-removal tool: `image remove-background`, the post-process chain of image
// generation and the frames of an animation all run it.
inline constexpr std::string_view kRemoveBackgroundTool = "image.remove_background_corvane";
inline constexpr std::string_view kRemoveBackgroundPath = "/api/v1/tools/image.remove_background_corvane/run";

// The checks a resource tool run makes before any request: a resource ID that is not blank
// ("--resource-id is required"), and no existing output without --overwrite.
Status check_resource_tool_options(const args::ResourceToolArgs& options);

// How an image tool's task is observed: the tool's wait, timing and output options, default names
// "image-...", and a download whenever --download or --output is given.
delivery::ObserveOptions image_observe_options(const args::ResourceToolArgs& options, std::string_view label);
// The canvas report waits for the attachment whenever the task was waited for.
delivery::WaitRule image_canvas_wait(const args::ResourceToolArgs& options);

// Runs the tool at `tool_path` on `options.resource_id`. `body` is the tool's request, with its
// `idempotencyKey` when it has one; `label` names the tool in the request's messages and in the
// output ("Remove-background"); `target` is the canvas to deliver into (none with --no-attach).
// The request is sent once; from then on every failure leaves the task ID on standard error.
Result<CommandOutput> run_resource_tool(const args::ResourceToolArgs& options, std::string_view tool_path,
                                        nlohmann::json body, std::string_view label,
                                        const std::optional<delivery::CanvasTarget>& target);

// The same with the API context the caller already holds (the checks run first here too).
Result<CommandOutput> run_resource_tool(const platform::ApiContext& context, const args::ResourceToolArgs& options,
                                        std::string_view tool_path, nlohmann::json body, std::string_view label,
                                        const std::optional<delivery::CanvasTarget>& target);

// The URL an animation request carries for one key frame, named by a local file (uploaded, or an
// identical earlier upload reused) or by a resource (read until usable); exactly one of the two.
Result<std::string> resolve_frame_reference(const platform::ApiClient& client,
                                            const std::optional<std::filesystem::path>& file,
                                            const std::optional<std::string>& resource,
                                            std::chrono::milliseconds poll_interval, std::chrono::milliseconds timeout);

}  // namespace tandrel::generation
