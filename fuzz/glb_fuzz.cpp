// The GLB scene reader on untrusted bytes: the container, the JSON chunk, Draco and meshopt
// decompression, quantized geometry, skins, morph targets, animations and embedded images. The
// file group is empty, so a `uri` that is not a data URI is refused without touching the disk.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "native_model/glb.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const nlohmann::json kNoFiles = nlohmann::json::object();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)tandrel::native_model::read_glb_scene_bytes(std::move(bytes), "/nonexistent", kNoFiles);
  return 0;
}
