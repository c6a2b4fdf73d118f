// The raw result of one API exchange: kept apart from transport.hpp so that the widely
// included transport header needs only the JSON forward declarations.
#pragma once

#include "platform/transport.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace tandrel::platform {

struct ApiAnswer {
  std::uint16_t status = 0;
  nlohmann::json body;
};

}  // namespace tandrel::platform
