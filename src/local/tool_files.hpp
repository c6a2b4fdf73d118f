// File and process helpers of the local tools (portrait alignment, compositions, batch plans and
// frame extraction): input checks, canonical paths, JSON documents that never abort on bad text,
// and child processes started from an argument vector (never a shell), killed and reaped unless
// waited for.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tandrel::local {

// The checks of an image file to read: it exists ("stat image file: " + path), is not a
// directory, and is at most 100 MiB.
Status check_image_file(const std::string& path);

// The canonical absolute path (symbolic links followed); the error is the system's text.
Result<std::string> canonical_path(const std::string& path);

bool ascii_iequals(std::string_view a, std::string_view b);

// Pretty JSON with two-space indentation; invalid UTF-8 is replaced rather than aborting.
std::string dump_json_pretty(const nlohmann::json& value);
// The same with one line end, as documents printed on standard output end.
std::string dump_json_document(const nlohmann::json& value);

// The shortest decimal text that reads back to the same double, without exponent and without a
// fractional part for whole numbers (0, 1.5, 12, 0.1).
std::string shortest_decimal(double value);
std::string shortest_decimal(float value);

// How a child ended.
struct ChildExit {
  int code = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;
  bool success() const { return code == 0; }
  // "exit status: N" or "signal: N".
  std::string describe() const;
};

struct CapturedRun {
  ChildExit exit;
  std::string out;
  std::string err;
};

// Runs `program` (an absolute path) with `args` (argv[1..]), standard input the null device,
// both output streams captured (read together, so a chatty child never blocks). A child that
// cannot be started gives the system's error.
Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args);

// The same with standard output and standard error going to the given open descriptors.
Result<ChildExit> run_to_descriptors(const std::string& program, const std::vector<std::string>& args, int out_fd,
                                     int err_fd);

// Looks a program name up in the absolute entries of PATH (empty and relative entries are
// skipped, so nothing runs from the working directory).
std::optional<std::string> find_on_path(std::string_view name);

// The path of the running executable.
Result<std::string> current_executable();

}  // namespace tandrel::local
