// The option groups that many commands share, as plain records: a command's record holds the
// groups it embeds as members, in the order their options appear in help.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "args/duration.hpp"

namespace tandrel::args {

struct ApiArgs {
  std::optional<std::string> api_url;
  friend bool operator==(const ApiArgs&, const ApiArgs&) = default;
};

struct SessionArgs {
  ApiArgs api;
  std::optional<std::filesystem::path> session_file;
  friend bool operator==(const SessionArgs&, const SessionArgs&) = default;
};

struct JsonSessionArgs {
  SessionArgs session;
  bool json = false;
  friend bool operator==(const JsonSessionArgs&, const JsonSessionArgs&) = default;
};

// The decomposition and toolbox commands open with the same two options (only the help of --json
// differs), so their heads are the same record.
using DecomposeCommonArgs = JsonSessionArgs;
using ToolboxCommonArgs = JsonSessionArgs;

struct ModelsArgs {
  SessionArgs session;
  bool json = false;
  bool technical = false;
  bool builtin = false;
  friend bool operator==(const ModelsArgs&, const ModelsArgs&) = default;
};

// Whether a command waits for what it started, and how: --wait, --poll-interval and --timeout.
struct Observe {
  bool wait = false;
  Duration poll_interval;
  Duration timeout;
  friend bool operator==(const Observe&, const Observe&) = default;
};

// Numbered pages of a listing: --page and --page-size (whose default is the listing's own).
struct PageArgs {
  std::uint32_t page = 1;
  std::uint32_t page_size = 20;
  friend bool operator==(const PageArgs&, const PageArgs&) = default;
};

struct CanvasArgs {
  std::optional<std::string> project_id;
  bool no_attach = false;
  friend bool operator==(const CanvasArgs&, const CanvasArgs&) = default;
};

// What a task-creating command does once the task exists (wait for it, download its results and
// where to), how it prints, and how it waits.
struct TaskOutputArgs {
  bool wait = false;
  bool download = false;
  std::optional<std::filesystem::path> output;
  bool overwrite = false;
  bool json = false;
  Duration poll_interval;
  Duration timeout;
  friend bool operator==(const TaskOutputArgs&, const TaskOutputArgs&) = default;
};

// The settings of a generated video clip, taken alike by `video generate` and by
// `image animation --local`, and checked against the model's rules as they are.
struct VideoClipArgs {
  std::optional<std::uint32_t> duration_seconds;  // 5 when absent
  std::optional<std::string> ratio;               // "16:9" when absent
  std::optional<std::string> resolution;          // the model's default when absent
  std::optional<std::string> performance_tier;
  bool generate_audio = false;
  friend bool operator==(const VideoClipArgs&, const VideoClipArgs&) = default;
};

struct GenerationArgs {
  CanvasArgs canvas;
  bool quote_only = false;
  std::optional<std::string> function;
  std::optional<std::string> binding;
  SessionArgs session;
  std::string model;
  std::string prompt;
  TaskOutputArgs task_output;
  std::optional<std::string> idempotency_key;  // --idempotency-key: the same key finds the same task
  friend bool operator==(const GenerationArgs&, const GenerationArgs&) = default;
};

struct ImageTasksArgs {
  JsonSessionArgs json_session;
  std::uint16_t page = 1;
  std::uint16_t page_size = 20;
  std::optional<std::string> project_id;
  std::optional<std::string> status;
  friend bool operator==(const ImageTasksArgs&, const ImageTasksArgs&) = default;
};

struct ImageTaskGetArgs {
  JsonSessionArgs json_session;
  std::string task_id;
  friend bool operator==(const ImageTaskGetArgs&, const ImageTaskGetArgs&) = default;
};

struct JobArgs {
  JsonSessionArgs json_session;
  std::string job_id;
  friend bool operator==(const JobArgs&, const JobArgs&) = default;
};

struct ResourceToolArgs {
  SessionArgs session;
  std::string resource_id;
  TaskOutputArgs task_output;
  friend bool operator==(const ResourceToolArgs&, const ResourceToolArgs&) = default;
};

struct OperationArgs {
  SessionArgs session;
  std::optional<std::string> project_id;
  std::string operation_id;
  Observe observe;
  bool json = false;
  friend bool operator==(const OperationArgs&, const OperationArgs&) = default;
};

struct DecomposePlanArgs {
  DecomposeCommonArgs common;
  std::string analysis_id;
  std::filesystem::path plan;
  std::optional<std::filesystem::path> output;
  friend bool operator==(const DecomposePlanArgs&, const DecomposePlanArgs&) = default;
};

struct GetRunArgs {
  DecomposeCommonArgs common;
  std::string analysis_id;
  std::string run_id;
  std::optional<std::filesystem::path> output_dir;
  Observe observe;
  friend bool operator==(const GetRunArgs&, const GetRunArgs&) = default;
};

struct TemplateArgs {
  ToolboxCommonArgs common;
  std::string template_id;
  friend bool operator==(const TemplateArgs&, const TemplateArgs&) = default;
};

struct ProcessingArgs {
  SessionArgs session;
  std::string resource_id;
  CanvasArgs canvas;
  std::optional<std::string> binding;
  bool quote_only = false;
  std::optional<std::filesystem::path> output_dir;
  std::optional<std::string> idempotency_key;
  Observe observe;
  bool json = false;
  friend bool operator==(const ProcessingArgs&, const ProcessingArgs&) = default;
};

struct LocalArgs {
  SessionArgs session;
  CanvasArgs canvas;
  Observe observe;
  friend bool operator==(const LocalArgs&, const LocalArgs&) = default;
};

struct OutputArgs {
  LocalArgs local;
  std::filesystem::path file;
  std::filesystem::path output;
  bool overwrite = false;
  bool json = false;
  friend bool operator==(const OutputArgs&, const OutputArgs&) = default;
};

struct ResizeArgs {
  OutputArgs output;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string filter;
  friend bool operator==(const ResizeArgs&, const ResizeArgs&) = default;
};

}  // namespace tandrel::args
