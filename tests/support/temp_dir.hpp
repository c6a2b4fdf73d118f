// A private temporary directory, removed with everything in it when the owner goes away.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::test {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tandrel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for fixtures; they abort the test on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
// The names in a directory, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace tandrel::test
