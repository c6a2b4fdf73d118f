// Preparation of a GLB before the glTF document model sees it: the container split and rebuild,
// the resources a `uri` names, the texture-transform refusal and the rewrite of quantized
// geometry into float accessors. All JSON here is the generic value of the file's JSON chunk.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace tandrel::native_model {

inline constexpr std::uint32_t kGlbMagic = 0x46546C67;      // "glTF"
inline constexpr std::uint32_t kGlbJsonChunk = 0x4E4F534A;  // "JSON"
inline constexpr std::uint32_t kGlbBinChunk = 0x004E4942;   // "BIN\0"

// Largest resource a data URI may decode to.
inline constexpr std::uint64_t kMaxModelResourceBytes = 268'435'456;

// The two chunks of a GLB container; both views point into the container's bytes.
struct GlbChunks {
  std::string_view json;
  std::optional<std::string_view> bin;
};

// The JSON library's message of `e` without its internal prefix.
std::string json_error_text(const std::exception& e);

// True (and the value in `out`) when `v` is a non-negative JSON integer.
bool json_uint(const nlohmann::json& v, std::uint64_t& out);

// The elements of the member `key` of `object` when `object` is an object and the member an
// array; none otherwise, so a walk passes over what is not shaped as glTF says.
std::span<const nlohmann::json> array_member(const nlohmann::json& object, const char* key);
std::span<nlohmann::json> array_member(nlohmann::json& object, const char* key);

// Drops `name` from the extension list `list` ("extensionsUsed" or "extensionsRequired") of the
// document `root`, keeping the order of the others.
void remove_extension_name(nlohmann::json& root, const char* list, std::string_view name);

// Splits a GLB version 2 container into its JSON chunk and optional binary chunk.
Result<GlbChunks> split_glb(std::string_view glb);

// Parses a glTF JSON text into a generic value; the JSON reader's error on a syntax error.
Result<nlohmann::json> parse_model_json(std::string_view text);

// True when any object at any depth has a member named "KHR_texture_transform".
bool uses_texture_transform(const nlohmann::json& root);

// Decodes a Base64 `data:` URI; the text must start with "data:".
Result<std::string> decode_data_uri(std::string_view uri);

// The bytes a buffer or image `uri` names: a Base64 data URI, or a file of the input directory
// that the file group declares.
Result<std::string> resolve_model_resource(std::string_view uri, const std::filesystem::path& input_dir,
                                           const nlohmann::json& file_group);

// A GLB version 2 container of the compact JSON text and the binary chunk.
Result<std::string> rebuild_glb(const nlohmann::json& root, std::string_view binary);

// Rewrites quantized POSITION, NORMAL and TANGENT accessors into 32-bit floats, drops accessors
// that nothing references and the quantization and Draco extension names.
Result<std::string> normalize_quantized_geometry(std::string_view glb);

// Reads a whole file; the error names the path and the system's reason.
Result<std::string> read_model_file(const std::filesystem::path& path);

}  // namespace tandrel::native_model
