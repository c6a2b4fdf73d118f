#include "commands/local_model_export.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ascii_text.hpp"
#include "common/child_process.hpp"
#include "common/file_group_path.hpp"
#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/json_member.hpp"
#include "common/os_error.hpp"
#include "common/progress.hpp"
#include "common/temporary.hpp"
#include "common/text_table.hpp"
#include "common/utf8.hpp"
#include "delivery/file_group.hpp"
#include "delivery/local_delivery.hpp"
#include "native_model/canvas_staging.hpp"
#include "native_model/mod.hpp"
#include "native_model/model_export.hpp"
#include "output/notice.hpp"
#include "platform/project_context.hpp"
#include "platform/transport.hpp"

namespace tandrel::commands {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kOutputExists = "output directory exists; choose a new directory";
constexpr std::string_view kOutputAppeared = "output appeared during conversion; original files preserved";
// How much of the child's log a failure quotes: its first lines are the ones that explain it.
constexpr std::size_t kLogQuoteLines = 20;
constexpr std::size_t kLogQuoteBytes = 4096;

// The path as JSON and message text: bytes that are not UTF-8 written as "\xNN".
std::string path_text(const fs::path& path) { return native_model::escape_invalid_utf8(path.native()); }

// ---- input preparation --------------------------------------------------------------------------

Error not_regular_file(const fs::path& path) { return Error(path_text(path) + " is not a regular file"); }

// Copies the user's file into a new file, refusing anything but a regular file (a FIFO would
// block) and stopping once it grows past the size limit.
Status copy_local_model(const fs::path& from, const fs::path& to) {
  TRY_ASSIGN(UniqueFd in, open_file(from, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return not_regular_file(from);
  TRY_ASSIGN(UniqueFd out, open_file(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  std::vector<char> buffer(1 << 20);
  std::uint64_t copied = 0;
  while (true) {
    TRY_ASSIGN(std::size_t n, read_some(in.get(), buffer.data(), buffer.size()));
    if (n == 0) break;
    copied += n;
    if (copied > kLocalModelMaxBytes) return Error("local model must be between 1 byte and 256 MiB");
    TRY(write_all(out.get(), buffer.data(), n));
  }
  if (copied == 0) return Error("local model must be between 1 byte and 256 MiB");
  return out.close();
}

Status stage_local_file(const fs::path& file, const fs::path& input_dir) {
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  ext = is_valid_utf8(ext) ? ascii_lower(ext) : std::string();
  if (ext != "glb" && ext != "fbx") {
    return Error(
        "local input must be a self-contained GLB or FBX; use an owned resource file group for external textures");
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return last_os_error();
  // A device or FIFO reports no size of its own; the size rule would misname it.
  if (!S_ISREG(st.st_mode)) return not_regular_file(file);
  if (st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > kLocalModelMaxBytes) {
    return Error("local model must be between 1 byte and 256 MiB");
  }
  if (::mkdir(input_dir.c_str(), 0777) != 0) return last_os_error();
  const std::string name = "model." + ext;
  TRY(copy_local_model(file, input_dir / name));
  const char* mime = ext == "glb" ? "model/gltf-binary" : "application/vnd.autodesk.fbx";
  const json group = {{"entryPath", name}, {"files", json::array({{{"mimeType", mime}, {"path", name}}})}};
  return write_new_file(input_dir / "file-group.json", group.dump(), Sync::no);
}

bool member_equals(const json& object, std::string_view key, std::string_view text) {
  const std::string* value = json_string_member(object, key);
  return value != nullptr && *value == text;
}

Status check_model_resource(const json& resource, bool glb_only) {
  const bool glb = member_equals(resource, "mimeType", "model/gltf-binary");
  if (!member_equals(resource, "type", "model3d") && !glb) return Error("export requires a model3d resource");
  if (glb_only && !glb) {
    return Error("source is not GLB; use --format original to download its existing format");
  }
  return {};
}

// The directory the work directory goes into, created with its ancestors: the one holding
// --output-dir, whose trailing slashes name the same directory ("out/" lies in "."), so the final
// move stays a rename within that directory's file system.
Result<fs::path> prepare_output_parent(const fs::path& output_dir) {
  std::string trimmed = output_dir.native();
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const fs::path parent = fs::path(trimmed).parent_path();
  std::error_code ec;
  if (parent.empty()) {
    fs::path here = fs::current_path(ec);
    if (ec) return os_error(ec.value());
    return here;
  }
  fs::create_directories(parent, ec);
  if (ec) return os_error(ec.value());
  fs::path absolute = fs::absolute(parent, ec);
  if (ec) return os_error(ec.value());
  return absolute;
}

// ---- the converter child ------------------------------------------------------------------------

// The first lines of the child's log, without its last line end; bytes that are not UTF-8 are
// escaped so the message stays readable.
std::string quote_log(const std::string& log) {
  std::size_t end = 0;
  std::size_t lines = 0;
  while (end < log.size() && end < kLogQuoteBytes && lines < kLogQuoteLines) {
    const std::size_t nl = log.find('\n', end);
    end = nl == std::string::npos ? log.size() : nl + 1;
    ++lines;
  }
  end = std::min(end, kLogQuoteBytes);
  std::string text = native_model::escape_invalid_utf8(std::string_view(log).substr(0, end));
  const bool cut = end < log.size();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The log quotes names from the model: control bytes are escaped line by line, so none can
  // reach the user's terminal as an escape sequence.
  std::string quoted;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    quoted += escape_table_cell(std::string_view(text).substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) break;
    quoted += '\n';
    start = nl + 1;
  }
  if (cut) quoted += "\n...";
  return quoted;
}

// Signals by which the child ends itself when a reader breaks on its input (a crash, an abort on
// corrupted memory, a refused system call); any other signal came from outside.
bool reader_broke(int signal) {
  for (int s : {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE, SIGSYS, SIGTRAP}) {
    if (signal == s) return true;
  }
  return false;
}

// The failure of a child that ended badly: the child's own message, or for a crash what it
// means for the user's file, with the file named.
std::string converter_failure(const ChildExit& exit, const std::string& log, const std::string& model) {
  std::string text = "native model conversion failed (" + exit.describe() + "): ";
  const std::string quoted = quote_log(log);
  if (exit.code < 0 && reader_broke(exit.signal)) {
    text += "the converter crashed reading " + (model.empty() ? std::string("the model") : model) +
            "; the file is damaged or not supported";
    if (!quoted.empty()) text += ": " + quoted;
    return text;
  }
  text += quoted;
  if (!model.empty()) text += (quoted.empty() ? "(model file: " : " (model file: ") + model + ")";
  return text;
}

Result<std::string> read_child_file(const fs::path& path, std::size_t limit) {
  TRY_ASSIGN(UniqueFd fd, open_file(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
  std::string text;
  TRY(read_to_end(fd.get(), text, limit));
  return text;
}

// The output file named by native-export.json, checked to lie inside the result directory.
Result<std::string> reported_output(const fs::path& result_dir) {
  TRY_ASSIGN(std::string text, read_child_file(result_dir / "native-export.json", 1 << 20));
  json report = json::parse(text, nullptr, false);
  if (report.is_discarded()) return Error("invalid native-export.json");
  const json* file = report.is_object() && report.contains("file") ? &report["file"] : nullptr;
  if (file == nullptr || !file->is_string()) return Error("converter omitted output");
  TRY_ASSIGN(std::string rel, check_file_group_path(file->get<std::string>()));
  const fs::path output = result_dir / rel;
  struct stat st {};
  if (::stat(output.c_str(), &st) != 0) return last_os_error();
  // Following links must not lead out of the result: the shared path check holds for the target.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(output.c_str(), nullptr), &std::free);
  std::unique_ptr<char, decltype(&std::free)> root(::realpath(result_dir.c_str(), nullptr), &std::free);
  if (!real || !root) return last_os_error();
  const std::string inside = std::string(root.get()) + "/";
  if (!std::string_view(real.get()).starts_with(inside))
    return Error("converted file lies outside the output directory");
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return Error("empty model output");
  return rel;
}

}  // namespace

Result<std::string> run_converter(const std::string& program, const fs::path& input_dir, const std::string& format,
                                  const fs::path& result_dir, const fs::path& log, std::chrono::nanoseconds timeout,
                                  const std::string& model) {
  TRY_ASSIGN(UniqueFd log_fd, open_file(log, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
  TRY_ASSIGN(UniqueFd null_fd, open_file("/dev/null", O_RDWR));
  Result<RunningChild> started = RunningChild::start(
      program, {std::string(native_model::kConverterRouteArg), input_dir.string(), format, result_dir.string()},
      null_fd.get(), null_fd.get(), log_fd.get());
  if (!started) return error_with_cause("start native model converter", std::move(started).error());
  RunningChild& child = *started;
  // The child reports nothing while it converts; the line shows how long it has been at it.
  const Progress progress("convert model to " + format);
  const auto start = std::chrono::steady_clock::now();
  std::optional<ChildExit> exit;
  while (true) {
    TRY_ASSIGN(exit, child.try_wait());
    if (exit) break;
    if (std::chrono::steady_clock::now() - start >= timeout) {
      return Error("local conversion timed out; no output delivered");
    }
    child.wait_for_end(kConverterPollInterval);
  }
  if (!exit->success()) {
    TRY_ASSIGN(std::string text, read_child_file(log, 1 << 20));
    return Error(converter_failure(*exit, text, model));
  }
  return reported_output(result_dir);
}

Status install_export_result(const fs::path& result_dir, const fs::path& output_dir) {
  const std::string kept = "; converted files kept at " + path_text(result_dir);
  if (path_exists(output_dir)) return Error(std::string(kOutputAppeared) + kept);
  // RENAME_NOREPLACE: a directory created meanwhile (even an empty one, which a plain rename
  // would replace) is left alone.
  if (::renameat2(AT_FDCWD, result_dir.c_str(), AT_FDCWD, output_dir.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int e = errno;
  if (e == EEXIST || e == ENOTEMPTY) return Error(std::string(kOutputAppeared) + kept);
  return Error(os_error_text(e) + kept);
}

Result<CommandOutput> run_model_export(const args::three_d::ExportArgs& args) {
  const std::string& format = args.format;
  const bool download_route = format == "original" || format == "glb";
  if (path_exists(args.output_dir)) return Error(std::string(kOutputExists));
  if (format == "obj" && !args.canvas.no_attach) {
    return Error(
        "OBJ canvas preview is not supported; use --no-attach for local OBJ export, or --format fbx for a canvas "
        "model");
  }
  if (download_route && args.canvas.project_id) {
    return Error(
        "original/GLB export only downloads an existing asset; use canvas attach to add the owned resource to a "
        "project");
  }
  if (args.browser_path) print_notice("--browser-path is ignored: conversion uses the native CLI\n");
  if (download_route && args.file) {
    return Error("--file is for local OBJ/FBX conversion; original/GLB download requires --resource-id");
  }
  std::optional<delivery::LocalDeliveryContext> canvas;
  if (!download_route) {
    TRY_ASSIGN(canvas, delivery::open_file_group_delivery(args.session, args.canvas, {"model3d"}));
  }

  TRY_ASSIGN(TemporaryDirectory export_temp, native_model::create_export_temp_dir());
  const fs::path export_dir = export_temp.path();
  const fs::path input_dir = export_dir / "input";
  if (args.file) {
    TRY(stage_local_file(*args.file, input_dir));
  } else {
    const std::string id = args.resource_id.value_or("");
    if (!is_ascii_id(id)) return Error("invalid resource ID");
    std::optional<platform::ApiContext> opened;
    if (!canvas) {
      TRY_ASSIGN(opened, platform::open_api_context(args.session));
    }
    const platform::ApiClient& client = canvas ? canvas->api.client : opened->client;
    TRY_ASSIGN(json resource, platform::request_api_data(client, platform::HttpMethod::Get, "/api/v1/resources/" + id,
                                                         "get original model"));
    TRY(check_model_resource(resource, format == "glb"));
    TRY_ASSIGN(json downloaded,
               delivery::download_file_group(client, id, download_route ? args.output_dir : input_dir));
    if (download_route) {
      return json_output(json{{"delivery", downloaded}, {"operation", "3d.download-original"}, {"resourceId", id}});
    }
  }

  if (path_exists(args.output_dir)) return Error(std::string(kOutputExists));
  if (args.timeout.to_chrono() <= std::chrono::nanoseconds::zero()) {
    return Error("conversion timeout must be positive");
  }
  TRY_ASSIGN(const fs::path parent, prepare_output_parent(args.output_dir));
  // Private: the result holds the user's model until it is moved into place.
  TRY_ASSIGN(TemporaryDirectory remove_work_dir,
             TemporaryDirectory::create(parent, TempName::of_kind(".tandrel-convert-", ""), 0700));
  const fs::path work_dir = remove_work_dir.path();
  const fs::path result_dir = work_dir / "result";

  TRY_ASSIGN(std::string program, current_executable());
  const std::string model = args.file ? path_text(*args.file) : "resource " + args.resource_id.value_or("");
  TRY_ASSIGN(std::string rel, run_converter(program, input_dir, format, result_dir, work_dir / "error.log",
                                            args.timeout.to_chrono(), model));
  TRY_ASSIGN(UniqueFd notices,
             open_file(result_dir / "THIRD-PARTY-NOTICES.txt", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
  TRY(write_all(notices.get(), native_model::third_party_notices()));
  TRY(notices.close());
  const fs::path produced = result_dir / rel;
  struct stat st {};
  if (::stat(produced.c_str(), &st) != 0) return last_os_error();
  if (Status installed = install_export_result(result_dir, args.output_dir); !installed) {
    remove_work_dir.keep();
    std::error_code ignored;
    fs::remove(work_dir / "error.log", ignored);
    return installed.error();
  }
  remove_work_dir.remove_now();
  const fs::path output_file = args.output_dir / rel;
  json result = {{"bytes", static_cast<std::uint64_t>(st.st_size)},
                 {"creditsCharged", 0},
                 {"engine", "native"},
                 {"file", path_text(output_file)},
                 {"format", format},
                 {"operation", "3d.export.local"}};

  if (canvas) {
    Result<native_model::StagedCanvasModel> staged = native_model::stage_canvas_model(output_file);
    if (!staged) {
      return Error("converted files remain at " + path_text(args.output_dir) + ": " + staged.error().full());
    }
    TRY_ASSIGN(std::optional<json> status,
               delivery::validate_file_group(canvas, staged->root, nlohmann::ordered_json(staged->manifest)));
    result["canvas"] = status ? *status : json(nullptr);
  }
  if (args.json) return json_output(result);
  return text_output("Local " + format + " export saved to " + result["file"].get<std::string>() + "\n");
}

}  // namespace tandrel::commands
