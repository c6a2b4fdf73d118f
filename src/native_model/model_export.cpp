#include "native_model/model_export.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/hash.hpp"
#include "common/os_error.hpp"

namespace tandrel::native_model {

namespace fs = std::filesystem;

// Generated from third_party_notices.txt.in at configure time (src/CMakeLists.txt).
extern const char kThirdPartyNotices[];
extern const std::size_t kThirdPartyNoticesSize;

Result<TemporaryDirectory> create_export_temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  fs::path base = tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
  std::error_code ec;
  base = fs::absolute(base, ec);
  if (ec) return os_error(ec.value());
  return TemporaryDirectory::create(base, TempName::of_kind("tandrel-export-", ""), 0700);
}

std::string_view third_party_notices() { return {kThirdPartyNotices, kThirdPartyNoticesSize}; }

}  // namespace tandrel::native_model
