#include "program.hpp"

#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/root.hpp"
#include "cli/value_parsers.hpp"
#include "commands.hpp"
#include "common/file_io.hpp"
#include "common/outside_text.hpp"
#include "native_model/mod.hpp"
#include "output/notice.hpp"
#include "output/public_output.hpp"
#include "output/terminal_progress.hpp"

namespace tandrel {
namespace {

// Path components as the path's own reading gives them: separators collapsed, "." dropped except
// at the start of a relative path, the root kept as "/".
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (p.starts_with('/')) out.emplace_back("/");
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    std::string_view c = p.substr(start, i - start);
    if (c.empty()) continue;
    if (c == "." && !(out.empty() && start == 0)) continue;
    out.push_back(c);
  }
  return out;
}

// Creates the file or replaces its content.
Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  TRY_ASSIGN(UniqueFd fd, open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  TRY(write_all(fd.get(), bytes));
  return fd.close();
}

int finish(const Status& status) {
  Status flushed = flush_stdout();
  if (!status) {
    print_notice(error_line(status.error()));
    return exit_code_for(status.error());
  }
  if (!flushed) {
    print_notice(error_line(flushed.error()));
    return 1;
  }
  return 0;
}

}  // namespace

Result<std::string> relative_export_name(const std::filesystem::path& output_dir,
                                         const std::filesystem::path& produced) {
  auto base = components(output_dir.native());
  auto full = components(produced.native());
  if (full.size() < base.size()) return Error("prefix not found");
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (base[i] != full[i]) return Error("prefix not found");
  }
  std::string rel;
  for (std::size_t i = base.size(); i < full.size(); ++i) {
    // The parent process opens this name inside the output directory, so it must stay there.
    if (full[i] == "..") return Error("converted file lies outside the output directory");
    if (!rel.empty()) rel += '/';
    rel += full[i];
  }
  if (!cli::is_valid_utf8(rel)) return Error("invalid output name");
  return rel;
}

Status run_converter_route(std::span<const std::string> args, const NativeConverter& convert) {
  if (args.size() != 5) return Error("invalid internal conversion arguments");
  std::filesystem::path input_dir(args[2]);
  std::string format = cli::is_valid_utf8(args[3]) ? args[3] : std::string();
  std::filesystem::path output_dir(args[4]);
  TRY_ASSIGN(std::filesystem::path produced, convert(input_dir, format, output_dir));
  std::filesystem::path export_file = output_dir / "native-export.json";
  TRY_ASSIGN(std::string rel, relative_export_name(output_dir, produced));
  std::string bytes = nlohmann::json{{"file", rel}}.dump();
  return write_file(export_file, bytes);
}

std::string error_line(const Error& error) {
  // Where a message quotes outside text it cuts it already; this holds for one that did not, and
  // keeps the end of each part, where advice on what to do next goes.
  std::string line = "tandrel-cli: ";
  bool first = true;
  for (const std::string& part : error.chain()) {
    if (!first) line += ": ";
    line += shorten_middle(part, kErrorPartLimit);
    first = false;
  }
  line += '\n';
  return line;
}

int exit_code_for(const Error& error) { return error.kind() == ErrorKind::portrait_geometry ? 2 : 1; }

int run_program(std::span<const std::string> args) {
  if (args.size() >= 2 && args[1] == kConverterRouteArg) {
    // The child's standard error is the log its parent reads.
    auto warn = [](const std::string& note) { print_notice("tandrel-cli: warning: " + note + "\n"); };
    auto convert = [&](const std::filesystem::path& in, const std::string& format, const std::filesystem::path& out) {
      return native_model::run_converter_child(in, format, out, warn);
    };
    return finish(run_converter_route(args, convert));
  }
  cli::CliParse parsed = cli::parse_cli(args);
  if (parsed.report) {
    const cli::ParseReport& report = *parsed.report;
    if (!report.to_stdout) {
      print_notice(report.text);
      return report.exit_code;
    }
    Status written = write_stdout(report.text);
    int code = finish(written);
    return code == 0 ? report.exit_code : code;
  }
  // Shown only to someone watching on a terminal; everything else sees the same bytes as without it.
  TerminalProgress progress(parsed.cli->json);
  return finish(run_command(std::move(*parsed.cli), args));
}

}  // namespace tandrel
