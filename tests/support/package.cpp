/*
 * Lays out a throwaway installed package and runs the packaged binary in it. The constructor makes
 * the directories first, since the binary and environment.json go into them. Both run() forms end
 * in the ChildSpec one, which fills the gaps and calls run_child.
 */
#include "support/package.hpp"

#include <stdexcept>
#include <system_error>

namespace tandrel::test {

std::string environment_json(const std::string& channel, const std::string& api_url) {
  // The arguments go in verbatim, so they must already be valid inside a JSON string.
  return "{\n  \"schemaVersion\": 1,\n  \"channel\": \"" + channel + "\",\n  \"apiUrl\": \"" + api_url + "\"\n}\n";
}

CliSandbox::CliSandbox(std::string api_url) : dir_("tandrel-e2e") {
  namespace fs = std::filesystem;
  fs::create_directories(package_dir() / "bin");
  fs::create_directories(config_dir());
  fs::create_directories(home_dir());
  fs::create_directories(work_dir());
  // The binary finds its package through its resolved path, so it must not be a symlink.
  std::error_code ec;
  // A hard link fails when the temporary directory is on another file system; the copy then takes
  // its place.
  fs::create_hard_link(TANDREL_CLI_BIN, binary(), ec);
  if (ec) fs::copy_file(TANDREL_CLI_BIN, binary(), fs::copy_options::overwrite_existing);
  set_environment(environment_json("dev", api_url));
}

void CliSandbox::set_environment(const std::optional<std::string>& content) {
  auto path = package_dir() / "environment.json";
  if (!content) {
    std::filesystem::remove(path);
    return;
  }
  write_file(path, *content);
}

std::vector<std::string> CliSandbox::base_env() const {
  std::vector<std::string> env = {
      "PATH=/usr/local/bin:/usr/bin:/bin",           "NO_PROXY=127.0.0.1,localhost", "no_proxy=127.0.0.1,localhost",
      "TANDREL_CONFIG_DIR=" + config_dir().string(), "HOME=" + home_dir().string(),  "LANG=C.UTF-8",
  };
  env.insert(env.end(), extra_env_.begin(), extra_env_.end());
  return env;
}

ChildResult CliSandbox::run(const std::vector<std::string>& args, std::optional<std::string> stdin_data) const {
  ChildSpec spec;
  spec.args = args;
  spec.stdin_data = std::move(stdin_data);
  return run(std::move(spec));
}

ChildResult CliSandbox::run(ChildSpec spec) const {
  if (spec.program.empty()) spec.program = binary();
  // An empty env means the default one, and a non-empty env replaces it whole: a caller who adds a
  // variable here has to start from base_env().
  if (spec.env.empty()) spec.env = base_env();
  if (!spec.cwd) spec.cwd = work_dir();
  return run_child(spec);
}

}  // namespace tandrel::test
