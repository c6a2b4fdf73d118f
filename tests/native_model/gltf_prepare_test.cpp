/*
 * Builds small GLB files in memory, breaks some of them on purpose, and checks what the
 * preparation functions return: splitting and rebuilding the container, parsing its JSON,
 * resolving resource URIs and rewriting quantized geometry as floats. Geometry inputs come from
 * GlbBuilder, whose doc and bin are edited before being packed; results are unpacked again with
 * glb_json and glb_bin, so the checks read the final bytes. Many refusals are compared by their
 * full message, so rewording an error in the library breaks these tests. The resource tests also
 * need a real directory, which their fixture creates and removes.
 */
#include "native_model/glb_prepare.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "native_model/gltf_builder.hpp"

namespace tandrel::native_model {
namespace {

using nlohmann::json;

using gltf_fixture::glb_bin;
using gltf_fixture::glb_json;
using gltf_fixture::GlbBuilder;
using gltf_fixture::make_glb;
namespace fs = std::filesystem;

// Success becomes "<ok>", so one EXPECT_EQ checks both the outcome and the message, and an
// unexpected success shows as a plain mismatch instead of reading an error that is not there.
std::string error_of(const auto& r) { return r.ok() ? std::string("<ok>") : r.error().full(); }

TEST(GlbContainer, SplitsChunksAndRefusesBrokenContainers) {
  json doc = {{"asset", {{"version", "2.0"}}}};
  std::string glb = make_glb(doc, std::string("abcd"));
  auto chunks = split_glb(glb);
  ASSERT_TRUE(chunks.ok()) << error_of(chunks);
  EXPECT_EQ(json::parse(chunks->json), doc);
  ASSERT_TRUE(chunks->bin.has_value());
  EXPECT_EQ(*chunks->bin, "abcd");

  auto no_bin = split_glb(make_glb(doc, std::nullopt));
  ASSERT_TRUE(no_bin.ok());
  EXPECT_FALSE(no_bin->bin.has_value());

  // A GLB header is three 32-bit words: magic at byte 0, version at byte 4, total length at byte
  // 8. The truncated copy is two bytes shorter than the length its header states, and the bare
  // "glTF" in the loop has the right magic but ends after 4 of the 12 header bytes.
  std::string bad_magic = glb;
  bad_magic[0] = 'x';
  std::string version3 = glb;
  version3[4] = 3;
  std::string truncated = glb.substr(0, glb.size() - 2);
  for (const auto& bad : {bad_magic, version3, truncated, std::string("glTF")}) {
    EXPECT_FALSE(split_glb(bad).ok());
  }
}

TEST(GlbContainer, RebuildPadsJsonWithSpacesAndAlwaysWritesBinaryChunk) {
  // {"a":12345} is 11 bytes; {"ab":"x"} is 10 bytes and gets two spaces.
  json doc = {{"ab", "x"}};
  auto glb = rebuild_glb(doc, "");
  ASSERT_TRUE(glb.ok());
  // 28 is the 12-byte file header plus two 8-byte chunk headers; 12 is the JSON after padding from
  // 10 bytes to a multiple of 4.
  ASSERT_EQ(glb->size(), 28u + 12u);
  EXPECT_EQ(gltf_fixture::get_u32(*glb, 0), 0x46546C67u);
  EXPECT_EQ(gltf_fixture::get_u32(*glb, 4), 2u);
  EXPECT_EQ(gltf_fixture::get_u32(*glb, 8), glb->size());
  EXPECT_EQ(gltf_fixture::get_u32(*glb, 12), 12u);
  EXPECT_EQ(glb->substr(20, 12), R"({"ab":"x"}  )");
  // The JSON starts at 20 and takes 12 bytes, so the second chunk has its length at 32 and its
  // type, "BIN" plus a zero byte, at 36.
  EXPECT_EQ(gltf_fixture::get_u32(*glb, 32), 0u);
  EXPECT_EQ(gltf_fixture::get_u32(*glb, 36), 0x004E4942u);

  auto with_bin = rebuild_glb(json{{"b", 1}, {"a", 2}}, "xyzzy");
  ASSERT_TRUE(with_bin.ok());
  // Five bytes are padded with zeros to eight. The explicit length is needed because a string
  // built from the literal alone would stop at its first zero.
  EXPECT_EQ(glb_bin(*with_bin), std::string("xyzzy\0\0\0", 8));
  EXPECT_EQ(with_bin->substr(20, 13), R"({"a":2,"b":1})");  // members in sorted order
}

TEST(GlbPrepare, TextureTransformFoundOnlyAsMember) {
  json nested = json::parse(R"({"materials":[{"pbrMetallicRoughness":{"baseColorTexture":
      {"index":0,"extensions":{"KHR_texture_transform":{"scale":[2,2]}}}}}]})");
  json listed_only = json::parse(R"({"extensionsUsed":["KHR_texture_transform"]})");
  EXPECT_TRUE(uses_texture_transform(nested));
  EXPECT_FALSE(uses_texture_transform(listed_only));
  // Arrays are searched in depth as well, and a null value still counts: the presence of the key
  // decides, not its content.
  EXPECT_TRUE(uses_texture_transform(json::parse(R"([[{"a":[{"KHR_texture_transform":null}]}]])")));
}

TEST(GlbPrepare, JsonReaderErrorsAndNestingLimit) {
  // Seven bytes of JSON, two spaces and two zero bytes make the 11 given here; without the length
  // the zeros would not reach the parser.
  EXPECT_TRUE(parse_model_json(std::string("{\"a\":1}  \0\0", 11)).ok());  // padding is ignored
  auto syntax = parse_model_json("{\"a\":}");
  ASSERT_FALSE(syntax.ok());
  EXPECT_TRUE(syntax.error().full().starts_with("parse error at line 1, column 6")) << syntax.error().full();
  // Deep nesting is refused before it can exhaust the stack of a recursive walk.
  std::string deep = std::string(600, '[') + std::string(600, ']');
  EXPECT_EQ(error_of(parse_model_json(deep)), "model JSON nesting is too deep");
  // The same 600 brackets inside a string are text, not nesting, so the depth limit has to take
  // quoting into account.
  std::string in_string = "{\"a\":\"" + std::string(600, '[') + "\"}";
  EXPECT_TRUE(parse_model_json(in_string).ok());
}

// Gives each test its own directory holding tex/a.bin. The process id and the test name are both
// in the path, so tests running in parallel do not delete each other's files.
class ResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("glb-resource-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "tex");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(dir_ / "tex/a.bin", std::ios::binary) << "hello";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ResourceTest, DataUrisAndDeclaredFiles) {
  json group = {{"files", json::array({{{"path", "tex/a.bin"}}})}};
  struct Case {
    std::string uri;
    std::string expected;  // bytes, or "error: " + message
  };
  // Offsets in base64 errors count from the first character after the comma: in "a%3D" the percent
  // sign is at 1, which also shows that percent escapes are not decoded. "aGVsbG8" has 7
  // characters, not a multiple of 4. File names are matched as written too, so "tex/a%2Ebin" does
  // not find the declared tex/a.bin. A path with ".." or a backslash is refused for its form, with
  // a message other than the one for undeclared files.
  const Case cases[] = {
      {"data:application/octet-stream;base64,aGVsbG8=", "hello"},
      {"data:;base64,", ""},
      {"data:application/octet-stream;base64,aGk=", "hi"},
      {"data:application/octet-stream,aGVsbG8=", "error: non-base64 model data URI"},
      {"data:application/octet-stream;base64", "error: invalid data URI"},
      {"data:", "error: invalid data URI"},
      {"data:a;base64,a%3D", "error: invalid base64 character at offset 1"},
      {"data:a;base64,aGVsbG8", "error: invalid base64 length"},
      {"data:a;base64,aGV$bG8=", "error: invalid base64 character at offset 3"},
      {"tex/a.bin", "hello"},
      {"tex/b.bin", "error: undeclared model dependency: tex/b.bin"},
      {"../a.bin", "error: unsafe or nonportable file-group path ../a.bin"},
      {"tex\\a.bin", "error: invalid file-group path tex\\a.bin"},
      {"tex/a%2Ebin", "error: undeclared model dependency: tex/a%2Ebin"},
  };
  for (const auto& c : cases) {
    auto r = resolve_model_resource(c.uri, dir_, group);
    std::string got = r.ok() ? *r : "error: " + r.error().full();
    EXPECT_EQ(got, c.expected) << c.uri;
  }
  EXPECT_EQ(error_of(resolve_model_resource("tex/a.bin", dir_, json::object())), "missing files");
}

// A GLB whose first primitive uses one quantized POSITION accessor.
std::string quantized_glb(const std::vector<std::int8_t>& bytes, int component_type, const char* type,
                          std::size_t count, bool normalized) {
  // The int8 vector is just a carrier for raw bytes; component_type decides how they are read.
  // Callers must therefore pass enough bytes for count elements of that type.
  GlbBuilder b;
  std::size_t acc = b.add_accessor(bytes, component_type, type, count, normalized);
  b.doc["meshes"] = json::array({{{"primitives", json::array({{{"attributes", {{"POSITION", acc}}}}})}}});
  b.doc["extensionsUsed"] = {"KHR_mesh_quantization"};
  b.doc["extensionsRequired"] = {"KHR_mesh_quantization", "KHR_materials_unlit"};
  return b.build();
}

// Reads an accessor's values straight from the binary chunk. It expects tightly packed floats and
// a view with a byteOffset, ignores an offset on the accessor itself, and takes a type other than
// VEC3 as four components.
std::vector<float> floats_of(const std::string& glb, std::size_t accessor) {
  json doc = glb_json(glb);
  std::string bin = glb_bin(glb);
  const json& acc = doc["accessors"][accessor];
  const json& view = doc["bufferViews"][acc["bufferView"].get<std::size_t>()];
  std::size_t n = acc["count"].get<std::size_t>() * (acc["type"] == "VEC3" ? 3 : 4);
  std::vector<float> out(n);
  std::memcpy(out.data(), bin.data() + view["byteOffset"].get<std::size_t>(), n * 4);
  return out;
}

TEST(GlbQuantization, ConvertsComponentsToFloats) {
  struct Case {
    std::vector<std::int8_t> bytes;
    int component_type;
    bool normalized;
    std::vector<float> expected;
  };
  // Repacks 16-bit values as bytes in memory order, so three values become the six bytes of one
  // VEC3.
  auto u16 = [](std::vector<std::uint16_t> v) {
    std::vector<std::int8_t> out(v.size() * 2);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  };
  auto i16 = [](std::vector<std::int16_t> v) {
    std::vector<std::int8_t> out(v.size() * 2);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  };
  // Normalized signed values are divided by the positive maximum and clamped: -128 / 127 is about
  // -1.008 and becomes -1. Normalized unsigned values are divided by 255 or 65535, so the byte -1,
  // read as 255, gives 1. Without the flag the number is kept, as in -128 to -128.0.
  const Case cases[] = {
      {{-128, 127, 0}, 5120, true, {-1.0f, 1.0f, 0.0f}},
      {{-128, 127, 5}, 5120, false, {-128.0f, 127.0f, 5.0f}},
      {{-1, 0, 127}, 5121, true, {1.0f, 0.0f, 127.0f / 255.0f}},
      {u16({0, 65535, 32768}), 5123, false, {0.0f, 65535.0f, 32768.0f}},
      {u16({0, 65535, 32768}), 5123, true, {0.0f, 1.0f, 32768.0f / 65535.0f}},
      {i16({-32768, 32767, -1}), 5122, true, {-1.0f, 1.0f, -1.0f / 32767.0f}},
  };
  for (const auto& c : cases) {
    auto out = normalize_quantized_geometry(quantized_glb(c.bytes, c.component_type, "VEC3", 1, c.normalized));
    ASSERT_TRUE(out.ok()) << error_of(out);
    EXPECT_EQ(floats_of(*out, 0), c.expected) << c.component_type;
    json acc = glb_json(*out)["accessors"][0];
    EXPECT_EQ(acc["componentType"], 5126);
    // The values are already scaled, so a flag left behind would describe them wrongly to the next
    // reader.
    EXPECT_FALSE(acc.contains("normalized"));
    EXPECT_EQ(acc["min"], json(c.expected));  // one element: min and max are the element
  }
}

TEST(GlbQuantization, MinMaxAlignmentExtensionsAndCompaction) {
  GlbBuilder b;
  b.bin = "xy";  // an odd-length binary: the new view starts at the next multiple of 4
  std::vector<std::uint16_t> pos = {0, 65535, 32768, 10, 20, 30};
  // The last argument of add_floats is the number of components per element, while add_accessor
  // takes the element count there. These three floats are one VEC3.
  std::size_t unused = b.add_floats({1, 2, 3}, "VEC3", 3);
  std::size_t acc = b.add_accessor(pos, 5123, "VEC3", 2);
  std::size_t idx = b.add_accessor(std::vector<std::uint16_t>{0, 1, 1}, 5123, "SCALAR", 3);
  b.doc["meshes"] =
      json::array({{{"primitives", json::array({{{"attributes", {{"POSITION", acc}}}, {"indices", idx}}})}}});
  b.doc["extensionsUsed"] = {"KHR_mesh_quantization", "KHR_draco_mesh_compression", "X_other"};
  b.doc["extensionsRequired"] = {"KHR_mesh_quantization", "KHR_materials_unlit"};
  ASSERT_EQ(unused, 0u);
  std::string input = b.build();
  auto out = normalize_quantized_geometry(input);
  ASSERT_TRUE(out.ok()) << error_of(out);
  json doc = glb_json(*out);
  ASSERT_EQ(doc["accessors"].size(), 2u);  // the unused float accessor is gone
  // Dropping accessor 0 shifts the others down: positions go from 1 to 0 and indices from 2 to 1.
  // References in the meshes must follow, or they would point at the wrong data.
  EXPECT_EQ(doc["meshes"][0]["primitives"][0]["attributes"]["POSITION"], 0);
  EXPECT_EQ(doc["meshes"][0]["primitives"][0]["indices"], 1);
  // Bounds are taken per component over (0, 65535, 32768) and (10, 20, 30), so the minimum mixes
  // both vertices.
  EXPECT_EQ(doc["accessors"][0]["min"], json({0, 20, 30}));
  EXPECT_EQ(doc["accessors"][0]["max"], json({10, 65535, 32768}));
  EXPECT_EQ(floats_of(*out, 0), (std::vector<float>{0, 65535, 32768, 10, 20, 30}));
  const json& view = doc["bufferViews"][doc["accessors"][0]["bufferView"].get<std::size_t>()];
  EXPECT_EQ(view["byteOffset"].get<std::size_t>() % 4, 0u);
  // Two vertices of three 4-byte floats.
  EXPECT_EQ(view["byteLength"], 24);
  EXPECT_EQ(doc["extensionsUsed"], json({"X_other"}));
  EXPECT_EQ(doc["extensionsRequired"], json({"KHR_materials_unlit"}));
  EXPECT_EQ(doc["buffers"][0]["byteLength"], glb_bin(*out).size());
  // The old view's bytes stay where they were.
  EXPECT_EQ(glb_bin(*out).substr(0, glb_bin(input).size()), glb_bin(input));
}

TEST(GlbQuantization, FloatOnlyDocumentIsStillCompactedAndCleaned) {
  GlbBuilder b;
  b.add_floats({9, 9, 9}, "VEC3", 3);
  std::size_t pos = b.add_floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3", 3);
  b.doc["meshes"] = json::array({{{"primitives", json::array({{{"attributes", {{"POSITION", pos}}}}})}}});
  b.doc["extensionsUsed"] = {"KHR_mesh_quantization"};
  auto out = normalize_quantized_geometry(b.build());
  ASSERT_TRUE(out.ok()) << error_of(out);
  json doc = glb_json(*out);
  EXPECT_EQ(doc["accessors"].size(), 1u);
  EXPECT_EQ(doc["accessors"][0]["count"], 3);
  // The emptied list stays in the document as an empty array.
  EXPECT_EQ(doc["extensionsUsed"], json::array());
}

TEST(GlbQuantization, RefusalsInCheckOrder) {
  // One vertex of three 16-bit values, 6 bytes in all. Each row below starts from a fresh copy, so
  // edits do not add up.
  auto base = [] {
    GlbBuilder b;
    std::size_t acc = b.add_accessor(std::vector<std::int16_t>{1, 2, 3}, 5122, "VEC3", 1);
    b.doc["meshes"] = json::array({{{"primitives", json::array({{{"attributes", {{"POSITION", acc}}}}})}}});
    return b;
  };
  struct Case {
    const char* name;
    std::function<void(GlbBuilder&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {"signed index", [](GlbBuilder& b) { b.doc["meshes"][0]["primitives"][0]["attributes"]["POSITION"] = -1; },
       "invalid attribute"},
      {"target index",
       [](GlbBuilder& b) {
         b.doc["meshes"][0]["primitives"][0]["targets"] = {{{"NORMAL", "0"}}};
       },
       "invalid attribute"},
      {"no accessor", [](GlbBuilder& b) { b.doc["meshes"][0]["primitives"][0]["attributes"]["POSITION"] = 7; },
       "invalid accessor"},
      {"component", [](GlbBuilder& b) { b.doc["accessors"][0]["componentType"] = "5122"; }, "invalid component"},
      {"sparse",
       [](GlbBuilder& b) {
         b.doc["accessors"][0]["sparse"] = {{"count", 1}};
       },
       "sparse quantized geometry is not supported"},
      {"shape", [](GlbBuilder& b) { b.doc["accessors"][0]["type"] = "VEC2"; }, "invalid geometry shape"},
      {"count", [](GlbBuilder& b) { b.doc["accessors"][0]["count"] = 1.5; }, "invalid count"},
      {"quota", [](GlbBuilder& b) { b.doc["accessors"][0]["count"] = 4000001; }, "quantized geometry exceeds quota"},
      {"u32", [](GlbBuilder& b) { b.doc["accessors"][0]["componentType"] = 5125; }, "unsupported quantized geometry"},
      {"view", [](GlbBuilder& b) { b.doc["accessors"][0].erase("bufferView"); }, "missing geometry view"},
      {"buffer 1", [](GlbBuilder& b) { b.doc["bufferViews"][0]["buffer"] = 1; },
       "quantized geometry outside primary buffer"},
      {"no view", [](GlbBuilder& b) { b.doc["accessors"][0]["bufferView"] = 3; },
       "quantized geometry outside primary buffer"},
      {"overflow",
       [](GlbBuilder& b) {
         // The largest 64-bit value plus 1 wraps to 0, which would look like a valid start; the
         // sum must be checked before it is compared with the buffer size.
         b.doc["bufferViews"][0]["byteOffset"] = 18446744073709551615ull;
         b.doc["accessors"][0]["byteOffset"] = 1;
       },
       "geometry overflow"},
      {"stride overflow",
       [](GlbBuilder& b) {
         // With a count of 1 the stride is multiplied by zero and does not matter. A second
         // element makes the huge stride part of the end position.
         b.doc["accessors"][0]["count"] = 2;
         b.doc["bufferViews"][0]["byteStride"] = 18446744073709551615ull;
       },
       "geometry overflow"},
      {"outside", [](GlbBuilder& b) { b.doc["accessors"][0]["byteOffset"] = 4; }, "quantized geometry outside buffer"},
      {"bad reference", [](GlbBuilder& b) { b.doc["meshes"][0]["primitives"][0]["indices"] = 5; },
       "invalid accessor reference"},
      {"no buffers", [](GlbBuilder& b) { b.doc["buffers"] = json::array(); }, "missing buffers"},
  };
  for (const auto& c : cases) {
    GlbBuilder b = base();
    b.build();
    c.edit(b);
    // Packing goes through make_glb directly, so the edited document reaches the function as the
    // row left it.
    auto out = normalize_quantized_geometry(make_glb(b.doc, b.bin));
    EXPECT_EQ(error_of(out), c.message) << c.name;
  }
  GlbBuilder b = base();
  EXPECT_EQ(error_of(normalize_quantized_geometry(b.build(false))), "missing GLB bin");
  // One empty buffer object and an empty binary chunk get past the earlier checks, leaving the
  // accessors as the first thing missing.
  json no_accessors = {{"buffers", json::array({json::object()})}};
  EXPECT_EQ(error_of(normalize_quantized_geometry(make_glb(no_accessors, std::string()))), "missing accessors");
}

}  // namespace
}  // namespace tandrel::native_model
