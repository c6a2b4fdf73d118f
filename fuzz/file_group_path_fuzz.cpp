// The file-group path check. Beyond not crashing, an accepted path must come back unchanged and
// must stay below any directory it is joined to.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "common/file_group_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto checked = tandrel::check_file_group_path(text);
  if (!checked) return 0;
  if (*checked != text) std::abort();
  const std::filesystem::path base = "/base/dir";
  const std::filesystem::path joined = (base / *checked).lexically_normal();
  auto [b, j] = std::mismatch(base.begin(), base.end(), joined.begin(), joined.end());
  if (b != base.end() || j == joined.end()) std::abort();
  return 0;
}
