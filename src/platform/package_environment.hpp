// The installed package fixes the API environment: environment.json in the package root (the
// parent of the directory that holds the resolved executable) names the channel and its API.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace tandrel::platform {

struct PackageEnvironment {
  std::uint32_t schema_version = 0;  // "schemaVersion"
  std::string channel;               // "dev" or "release"
  std::string api_url;               // "apiUrl", canonical once read
};

// Reads and checks environment.json of the running executable's package. Never reports "no
// package": a missing file is an error.
Result<PackageEnvironment> read_package_environment();

// The same for an executable at `executable` (a resolved path).
Result<PackageEnvironment> read_package_environment_for(const std::filesystem::path& executable);

}  // namespace tandrel::platform
