// A directory tree owned by a scope: removed (errors ignored) when its owner goes away, unless
// kept, so staging and work directories never outlive a failed run.
#pragma once

#include <filesystem>
#include <system_error>
#include <utility>

namespace tandrel {

class RemovedDirectory {
 public:
  explicit RemovedDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  RemovedDirectory(const RemovedDirectory&) = delete;
  RemovedDirectory& operator=(const RemovedDirectory&) = delete;
  ~RemovedDirectory() { remove_now(); }

  const std::filesystem::path& path() const { return path_; }
  // Leaves the directory in place from now on.
  void keep() { path_.clear(); }
  void remove_now() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    path_.clear();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tandrel
