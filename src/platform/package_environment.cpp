/*
 * Finds the package root from the executable's path, decodes its environment.json and accepts it
 * only if version, channel and API address fit together. The entry without arguments resolves the
 * running program and hands its path to the other, which does all the checking.
 */
#include "platform/package_environment.hpp"

#include "common/file_io.hpp"
#include "common/json_reader.hpp"
#include "common/os_error.hpp"
#include "platform/profiles.hpp"
#include "platform/session_store.hpp"
#include "platform/url.hpp"

namespace tandrel::platform {

namespace {

// Every field is required and an unknown one is an error, so a new key in the file needs a
// matching entry here.
Status read_value(const json_reader::Node& node, PackageEnvironment& out) {
  return json_reader::read_record(
      node, "PackageEnvironment", json_reader::UnknownFields::reject,
      {json_reader::required("schemaVersion", out.schema_version), json_reader::required("channel", out.channel),
       json_reader::required("apiUrl", out.api_url)});
}

}  // namespace

Result<PackageEnvironment> read_package_environment() {
  std::error_code ec;
  // The link gives the program's real path, so starting it through a symlink still leads to the
  // package's own directory.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return error_with_cause("locate packaged executable", os_error(ec.value()));
  return read_package_environment_for(exe);
}

Result<PackageEnvironment> read_package_environment_for(const std::filesystem::path& executable) {
  std::filesystem::path bin = executable.parent_path();
  std::filesystem::path root = bin.parent_path();
  // "/opt/t/bin/x" gives the root "/opt/t". A bare "x" has no directory, "bin/x" has no root, and
  // "/x" has "/" for both; all three are refused.
  if (bin.empty() || root.empty() || bin == root) return Error("invalid package layout");

  // environment.json is a few lines; a huge file is not one.
  auto text = read_file(root / "environment.json", std::size_t{1} << 20);
  if (!text) {
    return error_with_cause("package environment.json is missing; reinstall the complete Skill package",
                            std::move(text).error());
  }
  PackageEnvironment env;
  Status decoded =
      json_reader::decode_document(*text, [&](const json_reader::Node& node) { return read_value(node, env); });
  if (!decoded.ok()) {
    return error_with_cause("invalid package environment.json; reinstall the complete Skill package",
                            std::move(decoded).error());
  }
  TRY_ASSIGN(env.api_url, normalize_api_url(env.api_url));
  TRY_ASSIGN(std::string default_url, normalize_api_url(default_api_url()));
  if (env.schema_version != 1 || (env.channel != "dev" && env.channel != "release")) {
    return Error("unsupported package environment configuration");
  }
  // Compares two yes-or-no answers: release must use the built-in address and dev must not. Both
  // addresses are normalised above, so spelling alone does not decide.
  if ((env.channel == "release") != (env.api_url == default_url)) {
    return Error("package channel and API address do not match");
  }
  return env;
}

}  // namespace tandrel::platform
