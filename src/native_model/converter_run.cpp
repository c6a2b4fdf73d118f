#include "native_model/converter_run.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/child_process.hpp"
#include "common/file_group_path.hpp"
#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/progress.hpp"
#include "common/text_table.hpp"
#include "native_model/mod.hpp"
#include "native_model/model_export.hpp"

namespace tandrel::native_model {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// How much of the child's log a failure quotes: its first lines are the ones that explain it.
constexpr std::size_t kLogQuoteLines = 20;
constexpr std::size_t kLogQuoteBytes = 4096;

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
  std::string text = escape_invalid_utf8(std::string_view(log).substr(0, end));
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
  Result<RunningChild> started =
      RunningChild::start(program, {std::string(kConverterRouteArg), input_dir.string(), format, result_dir.string()},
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

}  // namespace tandrel::native_model
