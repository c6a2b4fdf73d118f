// Media jobs found again: `media-jobs get`, `wait` and `download`, never submitting a job twice;
// the check that a finished job has a downloadable output, and the time-range rule of the trim
// tools.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "args/media_jobs.hpp"
#include "common/result.hpp"
#include "delivery/task_commands.hpp"
#include "platform/project_context.hpp"

namespace tandrel::delivery {

enum class JobMember { data, job };  // the job is `data` itself, or `data.job`

// The flow of every media tool: resource ID and output checks, the canvas target and receipt,
// one POST of `body` to `path` (never repeated), then waiting and owned delivery as asked, and
// the printed result. `extension` is the output extension with its dot (".png").
Result<CommandOutput> run_media_job(const args::ResourceToolArgs& options, std::string_view label, nlohmann::json body,
                                    std::string_view extension, std::string_view path, JobMember job_member,
                                    const args::CanvasArgs* canvas);

// The same with an API context the caller already holds (the resource ID and output checks run
// first here too).
Result<CommandOutput> run_media_job(const platform::ApiContext& context, const args::ResourceToolArgs& options,
                                    std::string_view label, nlohmann::json body, std::string_view extension,
                                    std::string_view path, JobMember job_member, const args::CanvasArgs* canvas);

// run_media_job through the generic tool endpoint "/api/v1/tools/{tool}/run", with `resourceId`
// set in the parameters.
Result<CommandOutput> run_media_tool(const args::ResourceToolArgs& options, std::string_view tool,
                                     nlohmann::json params, std::string_view extension, const args::CanvasArgs* canvas);

// The five job types with a downloadable output; a frame sample is re-checked against the time
// it was asked for and becomes one JPEG result of its frame URL.
Result<nlohmann::json> check_media_job_result(const nlohmann::json& job);

// 0 <= start < end, all finite ("times must be finite and satisfy 0 <= start < end").
Status check_time_range(double start, std::optional<double> end);

Result<CommandOutput> get_media_job(const args::JobArgs& args);
Result<CommandOutput> wait_media_job(const args::media_jobs::JobWaitArgs& args);
Result<CommandOutput> download_media_job(const args::media_jobs::JobDownloadArgs& args);

}  // namespace tandrel::delivery
