/*
 * Splits a GLB container into its JSON and binary chunks, rewrites quantized vertex data as plain
 * floats, and writes the container back out. In the main path, normalize_quantized_geometry runs
 * split_glb and parse_model_json, converts the quantized accessors, drops unreferenced accessors,
 * and ends in rebuild_glb. Converted data is appended to a working binary under new buffer views,
 * so existing view offsets stay valid throughout. The JSON lookup helpers return empty results for
 * absent or wrongly typed members, which lets the walks run over malformed documents without
 * separate checks. Alongside this, model resources are resolved either from base64 data URIs or
 * from files declared in a file group. Failures are returned as Result or Status errors, and JSON
 * library exceptions from parsing and dumping are turned into such errors.
 */
#include "native_model/glb_prepare.hpp"

#include "common/file_group_path.hpp"
#include "common/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "native_model/scene.hpp"

namespace tandrel::native_model {

using nlohmann::json;

namespace {

// Deeper nesting than any real glTF has; the limit keeps recursive walks and the writer's
// recursion off the end of the stack.
constexpr std::size_t kMaxJsonDepth = 512;

// Does no bounds check: the caller must have made sure that offset + 4 lies inside `bytes`. The
// copy through memcpy also works when the offset is not aligned for a 32-bit load.
std::uint32_t read_u32(std::string_view bytes, std::size_t offset) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;  // GLB is little-endian, as is every platform the program runs on
}

void append_u32(std::string& out, std::uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

// Scans the raw text before any JSON value is built. It counts open brackets only and does not
// validate: mismatched or stray closers are left for the parser to report. The 513th
// simultaneously open bracket makes it return false.
bool nesting_within_limit(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string. Without this, brackets
        // inside the rest of the string would be counted as nesting.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// Maps each byte to its 6-bit base64 value, for example 'A' to 0 and '/' to 63. Every byte outside
// the alphabet, '=' included, maps to -1.
constexpr std::array<std::int8_t, 256> make_base64_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kBase64 = make_base64_table();

// Strict decoder: whitespace and characters outside the standard alphabet are errors, and the
// length must be a multiple of four. Empty input gives an empty string. For example, "TWE=" has
// one pad, so out_len is 1 * 3 - 1 = 2 and the result is "Ma".
Result<std::string> decode_base64(std::string_view in) {
  if (in.size() % 4 != 0) return Error("invalid base64 length");
  std::size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad = (in.size() >= 2 && in[in.size() - 2] == '=') ? 2 : 1;
  std::size_t out_len = in.size() / 4 * 3 - pad;
  // Tested before the output is allocated, so an oversized input costs no memory here.
  if (out_len > kMaxModelResourceBytes) return Error("model resource too large");
  std::string out(out_len, '\0');
  std::size_t o = 0;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    std::uint32_t v = 0;
    int valid = 4;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(in[i + k]);
      int d = kBase64[c];
      if (d < 0) {
        // '=' is accepted only in the final group and only within the counted padding. "A==="
        // counts two pads, so the '=' at k = 1 is refused.
        if (c == '=' && last && k >= 4 - static_cast<int>(pad)) {
          d = 0;
          // Keeps the position of the first pad, which equals the number of real characters in the
          // group. Two give one byte, three give two and four give three, so the writes below fill
          // exactly out_len bytes.
          valid = std::min(valid, k);
        } else {
          return Error("invalid base64 character at offset " + std::to_string(i + k));
        }
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out[o++] = static_cast<char>(v >> 16);
    if (valid > 2) out[o++] = static_cast<char>(v >> 8);
    if (valid > 3) out[o++] = static_cast<char>(v);
  }
  return out;
}

bool is_uint(const json& v) {
  std::uint64_t ignored = 0;
  return json_uint(v, ignored);
}

// Returns 0 when the value is not a non-negative integer, which looks the same as a real 0.
// Callers therefore test with is_uint or has_uint first.
std::uint64_t as_uint(const json& v) {
  std::uint64_t out = 0;
  json_uint(v, out);
  return out;
}

bool has_uint(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && is_uint(*it);
}

// A member of the wrong type, such as a string or a negative number, yields the fallback just as a
// missing one does; it is not reported.
std::uint64_t uint_or(const json& obj, const char* key, std::uint64_t fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || !is_uint(*it)) return fallback;
  return as_uint(*it);
}

// References that are not non-negative integers are passed over here, and remap_accessor_reference
// leaves the same ones unchanged, so the two passes agree on what counts as a reference.
void collect_accessor_reference(std::set<std::uint64_t>& refs, const json& v) {
  if (is_uint(v)) refs.insert(as_uint(v));
}

void remap_accessor_reference(const std::map<std::uint64_t, std::uint64_t>& map, json& v) {
  if (!is_uint(v)) return;
  auto it = map.find(as_uint(v));
  if (it != map.end()) v = it->second;
}

// Visits every accessor reference of the document in the order the compaction names them.
template <class F>
void for_each_accessor_reference(json& root, F&& visit) {
  // The visitor receives the JSON value itself by reference, so one walk serves both collecting
  // and rewriting. Using the same walk for both guarantees that each index rewritten was also
  // collected. Values come unchecked; the visitor has to test their type.
  for (json& mesh : array_member(root, "meshes")) {
    for (json& prim : array_member(mesh, "primitives")) {
      if (!prim.is_object()) continue;
      if (auto a = prim.find("attributes"); a != prim.end() && a->is_object()) {
        for (auto& [name, value] : a->items()) visit(value);
      }
      if (auto i = prim.find("indices"); i != prim.end()) visit(*i);
      for (json& target : array_member(prim, "targets")) {
        if (!target.is_object()) continue;
        for (auto& [name, value] : target.items()) visit(value);
      }
    }
  }
  for (json& skin : array_member(root, "skins")) {
    if (!skin.is_object()) continue;
    if (auto i = skin.find("inverseBindMatrices"); i != skin.end()) visit(*i);
  }
  for (json& anim : array_member(root, "animations")) {
    for (json& sampler : array_member(anim, "samplers")) {
      if (!sampler.is_object()) continue;
      if (auto i = sampler.find("input"); i != sampler.end()) visit(*i);
      if (auto o = sampler.find("output"); o != sampler.end()) visit(*o);
    }
  }
}

// Component c of element e starts at base + e * stride + c * component_size, in bytes from the
// start of the binary. With base 4, stride 8 and 2-byte components, component 1 of element 2
// starts at 4 + 16 + 2 = 22.
struct QuantizedLayout {
  std::uint64_t count;
  std::uint64_t stride;
  std::uint64_t base;
  unsigned components;
  unsigned component_size;
};

// The offset of every component in element order must be computable without overflow and lie
// inside the binary; the first element that fails decides the message.
Status check_quantized_range(const QuantizedLayout& q, std::size_t binary_size) {
  // No element is read when the count is zero, so the base offset may then lie anywhere.
  if (q.count == 0) return ok_status();
  // End of the last element, computed in 128 bits so that hostile-sized strides or offsets cannot
  // wrap. For count 3, stride 8, base 4 and three 2-byte components it is 2 * 8 + 4 + 6 = 26. As
  // offsets only grow with the element index, this one test covers all elements.
  unsigned __int128 last = static_cast<unsigned __int128>(q.count - 1) * q.stride + q.base +
                           static_cast<unsigned __int128>(q.components) * q.component_size;
  if (last <= binary_size) return ok_status();
  // Reached only when the last element does not fit, so the loop ends in an error at that element
  // at the latest. It exists to choose between the overflow and the out-of-range message.
  for (std::uint64_t e = 0; e < q.count; ++e) {
    std::uint64_t off = 0;
    if (__builtin_mul_overflow(e, q.stride, &off) || __builtin_add_overflow(off, q.base, &off)) {
      return Error("geometry overflow");
    }
    for (unsigned c = 0; c < q.components; ++c) {
      std::uint64_t at = 0;
      std::uint64_t end = 0;
      if (__builtin_add_overflow(off, static_cast<std::uint64_t>(c) * q.component_size, &at) ||
          __builtin_add_overflow(at, q.component_size, &end)) {
        return Error("geometry overflow");
      }
      if (end > binary_size) return Error("quantized geometry outside buffer");
    }
  }
  return ok_status();
}

// Reads the components as T and writes them tightly packed, whatever the source stride. The range
// must already have passed check_quantized_range, `out` must hold count * components floats, and
// mn and mx must be preset to +infinity and -infinity for the running bounds to be right.
template <class T>
void convert_quantized(const QuantizedLayout& q, const char* data, bool normalized, float scale, bool is_signed,
                       std::vector<float>& out, float* mn, float* mx) {
  std::size_t n = 0;
  for (std::uint64_t e = 0; e < q.count; ++e) {
    const char* p = data + e * q.stride + q.base;
    for (unsigned c = 0; c < q.components; ++c) {
      T raw;
      std::memcpy(&raw, p + c * sizeof(T), sizeof(T));
      float v = static_cast<float>(raw);
      if (normalized) {
        v = v / scale;
        // Signed types have one more negative value than positive ones: -128 / 127 is about
        // -1.008, which is raised to -1 so that normalized values stay within [-1, 1].
        if (is_signed) v = std::max(v, -1.0f);
      }
      out[n++] = v;
      mn[c] = std::min(mn[c], v);
      mx[c] = std::max(mx[c], v);
    }
  }
}

}  // namespace

std::string json_error_text(const std::exception& e) {
  // nlohmann prefixes its messages with "[json.exception.<kind>.<id>] "; the text after it is
  // the reader's own message.
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Leaves `out` untouched when it returns false. Floating-point numbers are refused even when they
// are whole, such as 2.0, and so are booleans.
bool json_uint(const json& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return true;
  }
  // Values built in code (rather than parsed) hold non-negative numbers as signed integers.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v.get<std::int64_t>());
    return true;
  }
  return false;
}

// Gives an empty span when `object` is not an object, or when the member is missing or not an
// array, so callers can loop over the result directly. The span points into the array's own
// storage, so the array must not grow or shrink while the span is in use.
std::span<const json> array_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return {};
  return it->get_ref<const json::array_t&>();
}

std::span<json> array_member(json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return {};
  return it->get_ref<json::array_t&>();
}

// Removes every occurrence of the name and keeps the order of the rest, including entries that are
// not strings. `root` must be an object; a missing or non-array list is left as it is.
void remove_extension_name(json& root, const char* list, std::string_view name) {
  auto it = root.find(list);
  if (it == root.end() || !it->is_array()) return;
  json kept = json::array();
  for (auto& e : *it) {
    if (!(e.is_string() && e.get_ref<const std::string&>() == name)) kept.push_back(std::move(e));
  }
  *it = std::move(kept);
}

// The returned chunks are views into `glb`, so the caller must keep those bytes alive while using
// them. `bin` stays unset when there is no second chunk or when it has another type; later chunks
// are not searched.
Result<GlbChunks> split_glb(std::string_view glb) {
  if (glb.size() < 12) return Error("GLB header is truncated");
  if (read_u32(glb, 0) != kGlbMagic) return Error("invalid GLB magic");
  std::uint32_t version = read_u32(glb, 4);
  if (version != 2) return Error("unsupported GLB version " + std::to_string(version));
  // Held in 64 bits, like the chunk lengths below, so that sums such as 20 + json_len cannot wrap
  // around for a length near the 32-bit maximum.
  std::uint64_t length = read_u32(glb, 8);
  if (length > glb.size()) return Error("GLB length exceeds the file size");
  // 20 bytes are the 12-byte file header plus the 8-byte header of the first chunk; the reads at
  // offsets 12 and 16 depend on this check.
  if (length < 20) return Error("GLB has no JSON chunk");
  // The declared length bounds everything from here on; bytes after it in the input are ignored.
  std::string_view body = glb.substr(0, length);
  std::uint64_t json_len = read_u32(body, 12);
  if (read_u32(body, 16) != kGlbJsonChunk) return Error("first GLB chunk is not JSON");
  if (20 + json_len > length) return Error("GLB JSON chunk is truncated");
  GlbChunks chunks;
  chunks.json = body.substr(20, json_len);
  std::uint64_t pos = 20 + json_len;
  // Padding after the JSON chunk is tolerated; a second chunk must be complete.
  if (pos + 8 <= length) {
    std::uint64_t bin_len = read_u32(body, pos);
    std::uint32_t type = read_u32(body, pos + 4);
    if (type == kGlbBinChunk) {
      if (pos + 8 + bin_len > length) return Error("GLB binary chunk is truncated");
      chunks.bin = body.substr(pos + 8, bin_len);
    }
  }
  return chunks;
}

Result<json> parse_model_json(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
  // Has to come before the parse, so that no value deeper than the limit is ever built and later
  // walked or dumped.
  if (!nesting_within_limit(text)) return Error("model JSON nesting is too deep");
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return Error(json_error_text(e));
  }
}

// Looks for the name as an object key at any depth. A mention as a string, as in an extensionsUsed
// list, does not count.
bool uses_texture_transform(const json& root) {
  // Iterative walk: the depth of the value is bounded by the parser, but no recursion is needed.
  std::vector<const json*> stack{&root};
  while (!stack.empty()) {
    const json* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (it.key() == "KHR_texture_transform") return true;
        if (it->is_structured()) stack.push_back(&*it);
      }
    } else if (v->is_array()) {
      for (const auto& e : *v) {
        if (e.is_structured()) stack.push_back(&e);
      }
    }
  }
  return false;
}

// The URI must already be known to start with "data:", whose 5 characters are cut off here without
// a test. The header runs to the first comma and must end in ";base64", so
// "data:application/octet-stream;base64,TWE=" hands "TWE=" to the decoder.
Result<std::string> decode_data_uri(std::string_view uri) {
  std::string_view rest = uri.substr(5);
  auto comma = rest.find(',');
  if (comma == std::string_view::npos) return Error("invalid data URI");
  std::string_view header = rest.substr(0, comma);
  constexpr std::string_view kBase64Suffix = ";base64";
  if (header.size() < kBase64Suffix.size() || header.substr(header.size() - kBase64Suffix.size()) != kBase64Suffix) {
    return Error("non-base64 model data URI");
  }
  return decode_base64(rest.substr(comma + 1));
}

Result<std::string> read_model_file(const std::filesystem::path& path) {
  return read_file(path).context("read " + path.string());
}

// Data URIs are decoded in place and need no declaration. Any other URI must pass
// check_file_group_path, and the path that check returns must equal the "path" of an entry in the
// group's "files"; only then is it read, relative to `input_dir`.
Result<std::string> resolve_model_resource(std::string_view uri, const std::filesystem::path& input_dir,
                                           const json& file_group) {
  if (uri.starts_with("data:")) return decode_data_uri(uri);
  TRY_ASSIGN(std::string path, check_file_group_path(uri));
  auto files = file_group.is_object() ? file_group.find("files") : file_group.end();
  if (!file_group.is_object() || files == file_group.end() || !files->is_array()) {
    return Error("missing files");
  }
  bool declared = false;
  for (const auto& f : *files) {
    // Malformed entries are skipped rather than reported, so they simply declare nothing.
    if (!f.is_object()) continue;
    auto p = f.find("path");
    if (p != f.end() && p->is_string() && p->get_ref<const std::string&>() == path) {
      declared = true;
      break;
    }
  }
  if (!declared) return Error("undeclared model dependency: " + std::string(uri));
  return read_model_file(input_dir / path);
}

// Writes a version 2 container with one JSON and one binary chunk; the binary chunk is present
// even when `binary` is empty. The JSON is padded with spaces, which are legal whitespace after
// the value, and the binary with zero bytes.
Result<std::string> rebuild_glb(const json& root, std::string_view binary) {
  std::string text;
  try {
    // dump throws when a string holds invalid UTF-8, which becomes an ordinary error here.
    text = root.dump();
  } catch (const json::exception& e) {
    return Error(json_error_text(e));
  }
  while (text.size() % 4 != 0) text.push_back(' ');
  std::uint64_t bin_len = (binary.size() + 3) / 4 * 4;
  // 28 is the 12-byte file header plus two 8-byte chunk headers. JSON of 13 bytes padded to 16 and
  // a binary of 5 bytes padded to 8 give 28 + 16 + 8 = 52.
  std::uint64_t total = 28 + text.size() + bin_len;
  if (total > ConverterLimits::rebuilt_glb_bytes) {
    return Error(std::string(ConverterLimits::rebuilt_glb_bytes_message));
  }
  std::string out;
  out.reserve(total);
  append_u32(out, kGlbMagic);
  append_u32(out, 2);
  append_u32(out, static_cast<std::uint32_t>(total));
  append_u32(out, static_cast<std::uint32_t>(text.size()));
  append_u32(out, kGlbJsonChunk);
  out += text;
  append_u32(out, static_cast<std::uint32_t>(bin_len));
  append_u32(out, kGlbBinChunk);
  out.append(binary);
  out.append(bin_len - binary.size(), '\0');
  return out;
}

// Float accessors are kept as they are, yet the document is still compacted and rebuilt when
// nothing was quantized. Source bytes of converted accessors stay in the binary, because other
// accessors may share their views.
Result<std::string> normalize_quantized_geometry(std::string_view glb) {
  TRY_ASSIGN(GlbChunks chunks, split_glb(glb));
  TRY_ASSIGN(json root, parse_model_json(chunks.json));
  if (!chunks.bin) return Error("missing GLB bin");
  // The binary chunk is copied only once a quantized accessor has to be appended to it.
  std::string owned;
  bool copied = false;
  std::string_view binary = *chunks.bin;
  if (!root.is_object()) return Error("missing accessors");

  // A set, so an accessor shared by several primitives or morph targets is converted once, and the
  // accessors are handled in ascending index order.
  std::set<std::uint64_t> candidates;
  for (const json& mesh : array_member(root, "meshes")) {
    for (const json& prim : array_member(mesh, "primitives")) {
      if (!prim.is_object()) continue;
      auto take = [&](const json& attrs) -> Status {
        for (const char* name : {"POSITION", "NORMAL", "TANGENT"}) {
          auto it = attrs.find(name);
          if (it == attrs.end()) continue;
          if (!is_uint(*it)) return Error("invalid attribute");
          candidates.insert(as_uint(*it));
        }
        return ok_status();
      };
      if (auto a = prim.find("attributes"); a != prim.end() && a->is_object()) TRY(take(*a));
      for (const json& target : array_member(prim, "targets")) {
        if (target.is_object()) TRY(take(target));
      }
    }
  }

  for (std::uint64_t index : candidates) {
    auto acc_it = root.find("accessors");
    if (acc_it == root.end() || !acc_it->is_array() || index >= acc_it->size()) {
      return Error("invalid accessor");
    }
    json& accessor = (*acc_it)[index];
    if (!accessor.is_object() || !has_uint(accessor, "componentType")) return Error("invalid component");
    std::uint64_t component_type = as_uint(accessor["componentType"]);
    // 5126 is the glTF code for 32-bit floats: nothing to convert, and none of the restrictions
    // below apply to such an accessor.
    if (component_type == 5126) continue;
    if (auto s = accessor.find("sparse"); s != accessor.end() && !s->is_null()) {
      return Error("sparse quantized geometry is not supported");
    }
    auto type = accessor.find("type");
    unsigned components = 0;
    if (type != accessor.end() && *type == "VEC3") components = 3;
    if (type != accessor.end() && *type == "VEC4") components = 4;
    if (components == 0) return Error("invalid geometry shape");
    if (!has_uint(accessor, "count")) return Error("invalid count");
    std::uint64_t count = as_uint(accessor["count"]);
    // Bounds the count before it sizes the float vector and drives the conversion loops.
    if (count > ConverterLimits::quantized_elements) {
      return Error(std::string(ConverterLimits::quantized_elements_message));
    }
    if (component_type < 5120 || component_type > 5123) return Error("unsupported quantized geometry");
    if (!has_uint(accessor, "bufferView")) return Error("missing geometry view");
    std::uint64_t view_index = as_uint(accessor["bufferView"]);
    auto views = root.find("bufferViews");
    const json* view = nullptr;
    if (views != root.end() && views->is_array() && view_index < views->size() && (*views)[view_index].is_object()) {
      view = &(*views)[view_index];
    }
    bool primary = false;
    if (view != nullptr) {
      auto b = view->find("buffer");
      primary = b != view->end() && b->is_number() && *b == 0;
    }
    // Only buffer 0 is backed by the binary chunk that the conversion reads from.
    if (!primary) return Error("quantized geometry outside primary buffer");

    unsigned component_size = component_type <= 5121 ? 1 : 2;
    // Without a byteStride the elements are tightly packed: a VEC3 of 2-byte components falls back
    // to a stride of 2 * 3 = 6. The base is filled in below, once the sum of the two offsets is
    // known not to overflow.
    QuantizedLayout q{count, uint_or(*view, "byteStride", component_size * components), 0, components, component_size};
    std::uint64_t view_offset = uint_or(*view, "byteOffset", 0);
    std::uint64_t acc_offset = uint_or(accessor, "byteOffset", 0);
    if (__builtin_add_overflow(view_offset, acc_offset, &q.base)) return Error("geometry overflow");
    // Must pass before convert_quantized, which reads the binary without any bounds checks.
    TRY(check_quantized_range(q, binary.size()));
    auto norm_it = accessor.find("normalized");
    bool normalized = norm_it != accessor.end() && norm_it->is_boolean() && norm_it->get<bool>();

    std::vector<float> floats(count * components);
    float mn[4];
    float mx[4];
    for (unsigned c = 0; c < 4; ++c) {
      mn[c] = std::numeric_limits<float>::infinity();
      mx[c] = -std::numeric_limits<float>::infinity();
    }
    switch (component_type) {
      case 5120:
        convert_quantized<std::int8_t>(q, binary.data(), normalized, 127.0f, true, floats, mn, mx);
        break;
      case 5121:
        convert_quantized<std::uint8_t>(q, binary.data(), normalized, 255.0f, false, floats, mn, mx);
        break;
      case 5122:
        convert_quantized<std::int16_t>(q, binary.data(), normalized, 32767.0f, true, floats, mn, mx);
        break;
      default:
        convert_quantized<std::uint16_t>(q, binary.data(), normalized, 65535.0f, false, floats, mn, mx);
        break;
    }

    // Rounds up to a multiple of four so that the appended floats start on a 4-byte boundary; a
    // binary of 10 bytes puts them at offset 12.
    std::size_t aligned = (binary.size() + 3) / 4 * 4;
    std::uint64_t float_bytes = floats.size() * 4;
    // The working binary is held to the rebuilt container's quota after every accessor, so many
    // accessors over one view cannot grow it without bound before the rebuild checks it.
    if (aligned + float_bytes > ConverterLimits::rebuilt_glb_bytes) {
      return Error(std::string(ConverterLimits::rebuilt_glb_bytes_message));
    }
    if (!copied) {
      owned.assign(binary);
      copied = true;
    }
    owned.resize(aligned, '\0');
    if (views == root.end() || !views->is_array()) return Error("missing views");
    std::uint64_t new_view = views->size();
    // Adding to the array may move its elements, so `view` must not be used after this; its last
    // reads are above. `accessor` lives in another array and stays valid.
    views->push_back(json{{"buffer", 0}, {"byteLength", float_bytes}, {"byteOffset", aligned}});
    owned.append(reinterpret_cast<const char*>(floats.data()), float_bytes);
    // The append may have reallocated `owned`, so the view is taken again. The next accessor then
    // sees the current bytes and size.
    binary = owned;

    json replacement = json::object();
    replacement["bufferView"] = new_view;
    replacement["componentType"] = 5126;
    replacement["count"] = count;
    replacement["type"] = components == 3 ? "VEC3" : "VEC4";
    replacement["min"] = std::vector<float>(mn, mn + components);
    replacement["max"] = std::vector<float>(mx, mx + components);
    // Replaces the whole accessor at its old index, so existing references still hold. Its
    // byteOffset and normalized flag vanish with it, as they described the old data.
    accessor = std::move(replacement);
  }

  // Compaction keeps only accessors that are still referenced, in their old relative order. With
  // references to 0, 2 and 5, the map becomes 0 to 0, 2 to 1 and 5 to 2.
  std::set<std::uint64_t> referenced;
  for_each_accessor_reference(root, [&](json& v) { collect_accessor_reference(referenced, v); });
  auto acc_it = root.find("accessors");
  if (acc_it == root.end() || !acc_it->is_array()) return Error("missing accessors");
  std::map<std::uint64_t, std::uint64_t> remap;
  json compacted = json::array();
  for (std::uint64_t old_index : referenced) {
    if (old_index >= acc_it->size()) return Error("invalid accessor reference");
    remap[old_index] = compacted.size();
    // Moving out is fine because the set names each index once and the old array is replaced
    // below.
    compacted.push_back(std::move((*acc_it)[old_index]));
  }
  // Must run over the whole document in one pass: a value already rewritten would be mapped a
  // second time if visited again.
  for_each_accessor_reference(root, [&](json& v) { remap_accessor_reference(remap, v); });
  root["accessors"] = std::move(compacted);

  // Both names go from the lists, since the geometry accessors handled above now hold plain
  // floats; other extension names stay.
  for (const char* list : {"extensionsRequired", "extensionsUsed"}) {
    remove_extension_name(root, list, "KHR_mesh_quantization");
    remove_extension_name(root, list, "KHR_draco_mesh_compression");
  }

  // byteLength below records the working size without the chunk's final padding, which rebuild_glb
  // adds: 10 bytes are declared as 10 inside a chunk of 12.
  auto buffers = root.find("buffers");
  if (buffers == root.end() || !buffers->is_array() || buffers->empty() || !(*buffers)[0].is_object()) {
    return Error("missing buffers");
  }
  (*buffers)[0]["byteLength"] = binary.size();
  return rebuild_glb(root, binary);
}

}  // namespace tandrel::native_model
