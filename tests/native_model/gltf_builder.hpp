// Builds small GLB fixtures in memory: a JSON document plus a binary chunk, written with its own
// container code so the tests do not lean on the code under test.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tandrel::native_model::gltf_fixture {

using nlohmann::json;

// Copies the host's byte order, which matches the little-endian fields of GLB on a little-endian
// machine.
inline void put_u32(std::string& out, std::uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

// There is no bounds check: four bytes must exist at the offset, which need not be aligned.
inline std::uint32_t get_u32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// A GLB container of `doc` and, unless `bin` is nullopt, a binary chunk.
inline std::string make_glb(const json& doc, std::optional<std::string> bin) {
  // GLB chunks are 4-byte aligned and the padding counts in the chunk length. Spaces keep the text
  // parseable: 10 characters become 12.
  std::string text = doc.dump();
  while (text.size() % 4) text.push_back(' ');
  std::string body;
  put_u32(body, static_cast<std::uint32_t>(text.size()));
  put_u32(body, 0x4E4F534A);
  body += text;
  if (bin) {
    std::string b = *bin;
    while (b.size() % 4) b.push_back('\0');
    put_u32(body, static_cast<std::uint32_t>(b.size()));
    put_u32(body, 0x004E4942);
    body += b;
  }
  std::string out;
  put_u32(out, 0x46546C67);
  put_u32(out, 2);
  // The total includes the 12-byte header itself.
  put_u32(out, static_cast<std::uint32_t>(12 + body.size()));
  return out + body;
}

// The JSON and binary chunk of a GLB (assumes a well-formed container).
inline json glb_json(std::string_view glb) {
  // The JSON length sits right after the 12-byte header, and the text starts at 20, past the
  // 8-byte chunk header.
  std::uint32_t n = get_u32(glb, 12);
  return json::parse(glb.substr(20, n));
}
inline std::string glb_bin(std::string_view glb) {
  std::uint32_t n = get_u32(glb, 12);
  // Without room for a second chunk header the result is empty. With 40 bytes of JSON, the binary
  // length is read at 60 and the data starts at 68; any zero padding is returned too.
  if (20 + n + 8 > glb.size()) return {};
  std::uint32_t b = get_u32(glb, 20 + n);
  return std::string(glb.substr(28 + n, b));
}

template <class T>
std::string bytes_of(const std::vector<T>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// A file that cannot be opened yields an empty string, not an error.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class GlbBuilder {
 public:
  json doc = {{"asset", {{"version", "2.0"}}}, {"buffers", json::array({json::object()})}};
  std::string bin;

  std::size_t add_view(std::string_view bytes, std::optional<std::size_t> stride = std::nullopt) {
    while (bin.size() % 4) bin.push_back('\0');
    // The offset is taken after padding and before the bytes are appended, so 6 bytes already
    // present put the view at 8. Padding belongs to no view.
    json view = {{"buffer", 0}, {"byteOffset", bin.size()}, {"byteLength", bytes.size()}};
    if (stride) view["byteStride"] = *stride;
    bin.append(bytes);
    // A missing key starts as null, and push_back turns it into an array.
    doc["bufferViews"].push_back(view);
    return doc["bufferViews"].size() - 1;
  }

  template <class T>
  std::size_t add_accessor(const std::vector<T>& values, int component_type, const char* type, std::size_t count,
                           bool normalized = false) {
    std::size_t view = add_view(bytes_of(values));
    json acc = {{"bufferView", view}, {"componentType", component_type}, {"count", count}, {"type", type}};
    if (normalized) acc["normalized"] = true;
    doc["accessors"].push_back(acc);
    return doc["accessors"].size() - 1;
  }

  std::size_t add_floats(const std::vector<float>& values, const char* type, std::size_t components) {
    // The division drops a partial last element, and empty input gives count 0.
    return add_accessor(values, 5126, type, values.size() / components);
  }

  // One node with one triangle mesh (three vertices, no indices) in scene 0.
  std::size_t add_triangle_node() {
    std::size_t pos = add_floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3", 3);
    doc["meshes"].push_back({{"primitives", json::array({{{"attributes", {{"POSITION", pos}}}}})}});
    doc["nodes"].push_back({{"mesh", doc["meshes"].size() - 1}});
    std::size_t node = doc["nodes"].size() - 1;
    if (!doc.contains("scenes")) doc["scenes"] = json::array({{{"nodes", json::array()}}});
    // Only nodes added here join scene 0; nodes pushed straight into the document stay outside it.
    doc["scenes"][0]["nodes"].push_back(node);
    return node;
  }

  std::string build(bool with_bin = true) {
    // The length is filled in at the last moment, when all views are known. A buffer with a uri,
    // or a deliberately malformed one, is left as the test wrote it.
    auto buffers = doc.find("buffers");
    if (buffers != doc.end() && buffers->is_array() && !buffers->empty() && (*buffers)[0].is_object() &&
        !(*buffers)[0].contains("uri")) {
      (*buffers)[0]["byteLength"] = bin.size();
    }
    return make_glb(doc, with_bin ? std::optional<std::string>(bin) : std::nullopt);
  }
};

}  // namespace tandrel::native_model::gltf_fixture
