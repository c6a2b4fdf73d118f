// Compressed glTF geometry: meshopt-compressed buffer views (EXT_meshopt_compression) are decoded
// into the working binary of the GLB being prepared, and Draco-compressed primitives
// (KHR_draco_mesh_compression) are decoded into plain accessors. Afterwards the rest of the reader
// only sees ordinary accessors over ordinary buffer views.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace tandrel::native_model {

// Decodes one meshopt stream of `mode` ("ATTRIBUTES", "TRIANGLES", "INDICES") and `filter`
// ("NONE", "OCTAHEDRAL", "QUATERNION", "EXPONENTIAL", "COLOR") into `out`, which holds exactly
// count × stride bytes.
Status decode_meshopt_stream(std::span<unsigned char> out, std::size_t count, std::size_t stride,
                             std::string_view compressed, std::string_view mode, std::string_view filter);

// Opens the meshopt decoder library now instead of at the first decode, for a process about to
// lose access to the files it lives in; false when it cannot be opened.
bool open_meshopt_library();

// Decodes every meshopt-compressed buffer view of `root` into `working_binary` (the future binary
// chunk) and points the view there. `buffer_data` holds the bytes of each glTF buffer in document
// order. Returns whether anything changed.
Result<bool> decode_meshopt_views(nlohmann::json& root, std::string& working_binary,
                                  std::span<const std::string_view> buffer_data);

// Decodes the Draco-compressed primitives of a GLB into a plain GLB version 2 with one binary
// chunk. Only `data:` URIs are read; any other buffer `uri` is refused.
Result<std::string> decode_draco_primitives(std::string_view glb);

}  // namespace tandrel::native_model
