#include "native_model/mod.hpp"

namespace tandrel::native_model {

Result<std::filesystem::path> convert_native_model(const std::filesystem::path&, const std::string&,
                                                   const std::filesystem::path&) {
  return Error("native model conversion is not built yet");
}

}  // namespace tandrel::native_model
