// The layer decomposition service: an analysis splits an owned image into semantic parts and
// returns an editable, versioned plan; the user saves an edited plan as a new revision and starts a
// paid run that renders the parts of one revision; failed parts can be retried, and the completed
// parts of a run are downloaded into a directory whose manifest says which part files are there.
// Every document printed or written passes through one public projection, so quote tokens and
// members the client does not know never leave the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "args/image_decompose.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"
#include "platform/transport.hpp"

namespace tandrel::generation {

// 900 KB, not KiB: the service's own limit for a plan snapshot.
inline constexpr std::uintmax_t kMaxPlanSnapshotBytes = 900000;
inline constexpr std::string_view kDecompositionKeyPrefix = "cli-decomposition-";

// 1 to 128 bytes of ASCII letters, digits, '_' and '-', else "invalid decomposition identifier".
Status check_decomposition_id(std::string_view id);

// "/api/v1/image-decompositions/{analysisId}" for a checked analysis ID.
Result<std::string> decomposition_path(std::string_view analysis_id);
// "{analysis path}/runs/{runId}" for checked IDs.
Result<std::string> decomposition_run_path(std::string_view analysis_id, std::string_view run_id);

// The given key as typed (not blank, at most 128 bytes), else "cli-decomposition-" and a new UUID.
Result<std::string> decomposition_idempotency_key(const std::optional<std::string>& key);

// The canvas operation keys of paid run and retry requests, namespaced by what they create so one
// caller key never names two different operations.
std::string run_operation_key(std::string_view analysis_id, std::string_view key);
std::string retry_operation_key(std::string_view analysis_id, std::string_view run_id, std::string_view key);

// The public projection: arrays element by element; anything else becomes an object with only the
// known members (`items` projected again, the rest copied whole). A quote loses its token.
nlohmann::json project_decomposition_output(const nlohmann::json& value);

// The projected value as a new pretty JSON file at `path` (parents created), or, without a path,
// as the command's output.
Result<CommandOutput> emit_decomposition_output(const nlohmann::json& value,
                                                const std::optional<std::filesystem::path>& path);

// The edited analysis a run or plan save starts from.
struct PlanSnapshot {
  std::uint64_t revision = 0;
  nlohmann::json plan;
};

// Refuses an existing --output, then reads and checks the --plan file.
Result<PlanSnapshot> read_plan_snapshot(const args::DecomposePlanArgs& args);

enum class ObservedKind { analysis, run };

// Polls `path` until the value's status leaves the kind's in-progress set, or returns `at_hand`
// when there is nothing to wait for. Failures name the GET that resumes the wait.
Result<nlohmann::json> observe_decomposition(const platform::ApiClient& client, std::string_view path,
                                             nlohmann::json at_hand, const args::Observe& observe, bool wait,
                                             ObservedKind kind, const WaitSeams& seams = {});

// Where the completed parts of a run go. A new directory is created for them; an existing one
// that already holds this run's manifest is resumed: parts recorded as downloaded whose files
// are there are kept, and only the others are fetched.
enum class PartsDirectory { create, resume };

struct PartDownloadOptions {
  std::chrono::milliseconds resource_poll{2000};
  std::chrono::milliseconds resource_timeout{60000};
  WaitSeams seams;
};

// "part-001.png": the 1-based position in the run's parts and the extension of the MIME type;
// nothing for a type other than PNG, WebP and JPEG.
std::optional<std::string> part_file_name(std::size_t position, std::string_view mime);

Status download_run_parts(const platform::ApiClient& client, const nlohmann::json& run,
                          const std::filesystem::path& dir, PartsDirectory mode,
                          const PartDownloadOptions& options = {});

// How an existing --output-dir of get-run is taken: resumed when it is a directory holding the
// manifest of this analysis and run, refused otherwise. Nothing when the path does not exist.
Result<std::optional<PartsDirectory>> existing_parts_directory(const std::filesystem::path& dir,
                                                               std::string_view analysis_id, std::string_view run_id);

// The nine subcommands; each returns the one JSON document it prints (empty when it went to a file).
Result<CommandOutput> decomposition_config(const args::DecomposeCommonArgs& args);
Result<CommandOutput> decomposition_list(const args::image::ListArgs& args);
Result<CommandOutput> decomposition_analyze(const args::image::AnalyzeArgs& args);
Result<CommandOutput> decomposition_get(const args::image::GetArgs& args);
Result<CommandOutput> decomposition_save_plan(const args::DecomposePlanArgs& args);
Result<CommandOutput> decomposition_run(const args::image::RunArgs& args);
Result<CommandOutput> decomposition_runs(const args::image::RunsArgs& args);
Result<CommandOutput> decomposition_get_run(const args::GetRunArgs& args);
Result<CommandOutput> decomposition_retry(const args::image::RetryArgs& args);

}  // namespace tandrel::generation
