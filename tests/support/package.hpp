// End-to-end sandbox: a temporary installed package (PKG/bin/tandrel-cli, a hard link or copy of
// the built binary, never a symlink, and PKG/environment.json), a temporary configuration
// directory and HOME, and a runner that starts the packaged binary with a clean environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::test {

// PKG/environment.json content with schemaVersion 1.
std::string environment_json(const std::string& channel, const std::string& api_url);

class CliSandbox {
 public:
  // `api_url` is written into environment.json (channel "dev"); pass the fake server's api_url().
  explicit CliSandbox(std::string api_url = "http://127.0.0.1:9/api/v1");

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path package_dir() const { return dir_ / "pkg"; }
  std::filesystem::path binary() const { return package_dir() / "bin" / "tandrel-cli"; }
  std::filesystem::path config_dir() const { return dir_ / "config"; }
  std::filesystem::path home_dir() const { return dir_ / "home"; }
  std::filesystem::path work_dir() const { return dir_ / "work"; }  // the child's working directory

  // Rewrites PKG/environment.json (or removes it with std::nullopt).
  void set_environment(const std::optional<std::string>& content);

  // Extra "NAME=value" entries for every run (TANDREL_PHONE=..., TANDREL_PROFILE=...).
  std::vector<std::string>& extra_env() { return extra_env_; }

  // The environment every run starts from: PATH, NO_PROXY for loopback, the temporary
  // TANDREL_CONFIG_DIR and HOME, then extra_env().
  std::vector<std::string> base_env() const;

  ChildResult run(const std::vector<std::string>& args, std::optional<std::string> stdin_data = std::nullopt) const;
  // Full control: `spec.program`, `spec.env` and `spec.cwd` are filled in when empty.
  ChildResult run(ChildSpec spec) const;

 private:
  TempDir dir_;
  std::vector<std::string> extra_env_;
};

}  // namespace tandrel::test
