/*
 * Exercises two ways of unpacking compressed glTF geometry: decode_meshopt_views, which rewrites a
 * parsed document and appends to a byte string, and decode_draco_primitives, which takes a whole
 * GLB and returns another. Meshopt streams are encoded on the spot with meshoptimizer, and
 * MeshoptFixture wraps a stream in a minimal document that tests can edit before decoding. The
 * Draco tests start from sample files, taking them apart and reassembling them with the builder
 * helpers where the input must change. Refusals are compared by error text, which also pins the
 * order of the checks.
 */
#include "native_model/glb_compression.hpp"

#include <gtest/gtest.h>
#include <meshoptimizer.h>

#include <cmath>
#include <functional>

#include "native_model/glb_prepare.hpp"
#include "native_model/gltf_builder.hpp"

namespace tandrel::native_model {
namespace {

using nlohmann::json;

using gltf_fixture::glb_bin;
using gltf_fixture::glb_json;
using gltf_fixture::make_glb;
using gltf_fixture::read_file;

std::string error_of(const auto& r) { return r.ok() ? std::string("<ok>") : r.error().full(); }

// The bound is a worst case; the encoder returns the bytes really used and the string is cut to
// that. The exact size matters because it becomes the byteLength of the view and the base for the
// truncation case.
std::string encode_vertices(const void* data, std::size_t count, std::size_t stride) {
  std::string out(meshopt_encodeVertexBufferBound(count, stride), '\0');
  out.resize(meshopt_encodeVertexBuffer(reinterpret_cast<unsigned char*>(out.data()), out.size(), data, count, stride));
  return out;
}

// A document with one buffer (the compressed bytes) and one compressed view.
struct MeshoptFixture {
  json root;
  // Kept apart from the JSON, so a test can damage the stream without touching the description, or
  // the reverse.
  std::string compressed;

  MeshoptFixture(std::string bytes, std::size_t count, std::size_t stride, const char* mode,
                 std::optional<const char*> filter = std::nullopt)
      : compressed(std::move(bytes)) {
    // The length is read from the member, because the parameter has already been moved from at
    // this point.
    json ext = {{"buffer", 0},          {"byteOffset", 0}, {"byteLength", compressed.size()},
                {"byteStride", stride}, {"count", count},  {"mode", mode}};
    if (filter) ext["filter"] = *filter;
    // The outer view describes the decoded data, count times stride bytes, while the extension
    // describes the compressed bytes. A second extension is listed so that a test can see that
    // only the meshopt entry is removed.
    root = {{"buffers", json::array({{{"uri", "fallback.bin"}, {"byteLength", count * stride}}})},
            {"bufferViews", json::array({{{"buffer", 0},
                                          {"byteLength", count * stride},
                                          {"byteStride", stride},
                                          {"extensions", {{"EXT_meshopt_compression", ext}}}}})},
            {"extensionsUsed", {"EXT_meshopt_compression", "KHR_mesh_quantization"}},
            {"extensionsRequired", {"EXT_meshopt_compression", "KHR_mesh_quantization"}}};
  }
  // Refers into root, so assignments and erasures change the document that decode() will read.
  json& ext() { return root["bufferViews"][0]["extensions"]["EXT_meshopt_compression"]; }
  Result<bool> decode(std::string& working) {
    // The view of the stream is taken at call time, so earlier edits to it count. There is one
    // entry, for buffer 0, which makes buffer index 1 out of range.
    std::string_view data[] = {compressed};
    return decode_meshopt_views(root, working, data);
  }
};

TEST(GlbMeshopt, DecodesAttributesAtNextMultipleOfFourAndRewritesDocument) {
  std::vector<float> vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0.5f};
  MeshoptFixture f(encode_vertices(vertices.data(), 4, 12), 4, 12, "ATTRIBUTES");
  std::string working = "abcdef";  // 6 bytes: the view goes to offset 8
  auto changed = f.decode(working);
  ASSERT_TRUE(changed.ok()) << error_of(changed);
  EXPECT_TRUE(*changed);
  // Two padding bytes bring 6 up to 8, then four vertices of 12 bytes follow.
  ASSERT_EQ(working.size(), 8u + 48u);
  // The explicit length is needed because the literal contains zero bytes, which would otherwise
  // end the string after "abcdef".
  EXPECT_EQ(working.substr(0, 8), std::string("abcdef\0\0", 8));
  EXPECT_EQ(working.substr(8), gltf_fixture::bytes_of(vertices));
  const json& view = f.root["bufferViews"][0];
  EXPECT_EQ(view["buffer"], 0);
  EXPECT_EQ(view["byteOffset"], 8);
  EXPECT_EQ(view["byteLength"], 48);
  EXPECT_EQ(view["byteStride"], 12);
  EXPECT_FALSE(view["extensions"].contains("EXT_meshopt_compression"));
  EXPECT_EQ(f.root["extensionsRequired"], json({"KHR_mesh_quantization"}));
  EXPECT_EQ(f.root["extensionsUsed"], json({"KHR_mesh_quantization"}));
  // The decoded data now lives in the working bytes, so the fallback uri has to go and the length
  // becomes 56.
  EXPECT_FALSE(f.root["buffers"][0].contains("uri"));
  EXPECT_EQ(f.root["buffers"][0]["byteLength"], working.size());
}

TEST(GlbMeshopt, IndexModesFiltersAndDefaults) {
  // Nine indices over five vertices form three triangles; the 5 passed to the bound functions
  // below is that vertex count.
  std::vector<std::uint32_t> tris = {0, 1, 2, 2, 1, 3, 3, 1, 4};
  std::string tri_stream(meshopt_encodeIndexBufferBound(tris.size(), 5), '\0');
  tri_stream.resize(meshopt_encodeIndexBuffer(reinterpret_cast<unsigned char*>(tri_stream.data()), tri_stream.size(),
                                              tris.data(), tris.size()));
  // The sequence codec preserves the order of the indices, so this mode can be compared exactly,
  // unlike the triangle codec.
  std::string seq_stream(meshopt_encodeIndexSequenceBound(tris.size(), 5), '\0');
  seq_stream.resize(meshopt_encodeIndexSequence(reinterpret_cast<unsigned char*>(seq_stream.data()), seq_stream.size(),
                                                tris.data(), tris.size()));
  for (const char* mode : {"TRIANGLES", "INDICES"}) {
    MeshoptFixture f(std::string(mode) == "TRIANGLES" ? tri_stream : seq_stream, tris.size(), 4, mode);
    f.ext()["byteOffset"] = "0";  // not an integer: decodes from offset 0
    std::string working;
    auto changed = f.decode(working);
    ASSERT_TRUE(changed.ok()) << mode << ": " << error_of(changed);
    std::vector<std::uint32_t> back(tris.size());
    std::memcpy(back.data(), working.data(), working.size());
    if (std::string(mode) == "INDICES") {
      EXPECT_EQ(back, tris);
    } else {
      // Triangle decoding may rotate the corners of a triangle but keeps its winding.
      ASSERT_EQ(back.size(), tris.size());
      for (std::size_t t = 0; t < tris.size(); t += 3) {
        std::vector<std::uint32_t> a(tris.begin() + t, tris.begin() + t + 3), b(back.begin() + t, back.begin() + t + 3);
        // Turning the decoded triangle until it starts with the original first corner hides a
        // rotation but not a flip: for 2,1,3 a decoded 1,3,2 becomes 2,1,3 and matches, while
        // 2,3,1 does not.
        std::rotate(b.begin(), std::find(b.begin(), b.end(), a[0]), b.end());
        EXPECT_EQ(a, b);
      }
    }
  }

  // Octahedral normals, quaternions and exponential floats decode back close to their inputs.
  std::vector<float> normals = {0, 0, 1, 0, 0.6f, 0.8f, 1, 0, 0, 0, -1, 0};
  // The octahedral encoder reads four floats per vector, so each normal gets a zero as its fourth.
  std::vector<float> normals4;
  for (std::size_t i = 0; i < normals.size(); i += 3)
    normals4.insert(normals4.end(), {normals[i], normals[i + 1], normals[i + 2], 0});
  std::vector<std::int8_t> oct(16);
  meshopt_encodeFilterOct(oct.data(), 4, 4, 8, normals4.data());
  std::vector<float> quats = {0, 0, 0, 1, 0, 0.7071068f, 0, 0.7071068f};
  std::vector<std::int16_t> quat(8);
  meshopt_encodeFilterQuat(quat.data(), 2, 8, 12, quats.data());
  std::vector<float> exps = {1.5f, -2.25f, 3.0f, 0.75f};
  std::vector<std::uint32_t> exp(4);
  // One element of 16 bytes carries all four floats, with 15 bits of mantissa each.
  meshopt_encodeFilterExp(exp.data(), 1, 16, 15, exps.data());
  struct FilterCase {
    const char* filter;
    std::string raw;
    std::size_t count, stride;
  };
  // In each row count times stride is 16, the size of the raw bytes. The filtered values are then
  // compressed as ordinary vertices, so decoding has to undo the vertex codec first and the filter
  // second.
  const FilterCase filters[] = {{"OCTAHEDRAL", gltf_fixture::bytes_of(oct), 4, 4},
                                {"QUATERNION", gltf_fixture::bytes_of(quat), 2, 8},
                                {"EXPONENTIAL", gltf_fixture::bytes_of(exp), 1, 16}};
  for (const auto& c : filters) {
    MeshoptFixture f(encode_vertices(c.raw.data(), c.count, c.stride), c.count, c.stride, "ATTRIBUTES", c.filter);
    std::string working;
    auto changed = f.decode(working);
    ASSERT_TRUE(changed.ok()) << c.filter << ": " << error_of(changed);
    ASSERT_EQ(working.size(), c.count * c.stride);
    if (std::string(c.filter) == "OCTAHEDRAL") {
      for (std::size_t v = 0; v < 4; ++v) {
        for (std::size_t k = 0; k < 3; ++k) {
          // Components are signed bytes scaled by 127, so one step is about 0.008 and the
          // tolerance allows for a couple of steps. The fourth byte is not compared.
          EXPECT_NEAR(static_cast<std::int8_t>(working[v * 4 + k]) / 127.0f, normals[v * 3 + k], 0.02f);
        }
      }
    } else if (std::string(c.filter) == "QUATERNION") {
      std::vector<std::int16_t> q(8);
      std::memcpy(q.data(), working.data(), 16);
      // The result is 16-bit although only 12 bits were encoded, hence a tolerance much wider than
      // one 16-bit step.
      for (std::size_t k = 0; k < 8; ++k) EXPECT_NEAR(q[k] / 32767.0f, quats[k], 0.002f) << k;
    } else {
      std::vector<float> e(4);
      std::memcpy(e.data(), working.data(), 16);
      for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(e[k], exps[k], 1e-3f);
    }
  }
}

TEST(GlbMeshopt, ColorFilterExpandsYCoCgAndAlphaScale) {
  // y 200, co +10, cg -5 with an alpha byte whose top bit marks 8-bit precision.
  std::vector<std::uint8_t> px = {200, 10, static_cast<std::uint8_t>(-5), 0xFF, 100, 0, 0, 0x80};
  std::string out(8, '\0');
  // Calls the stream decoder directly, without a document; the output span must hold count times
  // stride, here 2 times 4 bytes.
  auto st = decode_meshopt_stream({reinterpret_cast<unsigned char*>(out.data()), 8}, 2, 4,
                                  encode_vertices(px.data(), 2, 4), "ATTRIBUTES", "COLOR");
  ASSERT_TRUE(st.ok()) << error_of(st);
  std::vector<int> got(out.begin(), out.end());
  // Where char is signed, 215 arrives as -41; the mask brings it back to 0..255.
  for (auto& g : got) g &= 0xFF;
  // Red is y - cg + co = 200 + 5 + 10 = 215, green is y + cg = 195 and blue is y - cg - co = 195.
  // In the second pixel co and cg are zero, so all three equal y, and an alpha with just the
  // marker bit set decodes to 0.
  EXPECT_EQ(got, (std::vector<int>{215, 195, 195, 255, 100, 100, 100, 0}));

  // 16-bit colours: the same rule with a 16-bit scale in the alpha.
  std::vector<std::uint16_t> wide = {1000, 0, 0, 0xFFFF};
  std::vector<std::uint16_t> back(4);
  st = decode_meshopt_stream({reinterpret_cast<unsigned char*>(back.data()), 8}, 1, 8,
                             encode_vertices(wide.data(), 1, 8), "ATTRIBUTES", "COLOR");
  ASSERT_TRUE(st.ok()) << error_of(st);
  // With co and cg zero the three colours equal y, and a full alpha stays full.
  EXPECT_EQ(back, (std::vector<std::uint16_t>{1000, 1000, 1000, 0xFFFF}));
}

TEST(GlbMeshopt, QuotaIsCheckedBeforeAnyAllocation) {
  // count × stride exactly 256 MiB passes the quota and reaches the range check; one byte more
  // fails on the quota.
  MeshoptFixture at_limit("xx", 268435456 / 4, 4, "ATTRIBUTES");
  // The stream has two bytes, so claiming three fails the range check. That shows the quota was
  // passed without decoding 256 MiB.
  at_limit.ext()["byteLength"] = 3;
  std::string working;
  EXPECT_EQ(error_of(at_limit.decode(working)), "meshopt range");
  // A stride of 1 is not valid for attributes either, so the quota message also shows that this
  // check runs before the one on stride.
  MeshoptFixture over("xx", 268435457, 1, "ATTRIBUTES");
  EXPECT_EQ(error_of(over.decode(working)), "meshopt decoded view exceeds quota");
  EXPECT_TRUE(working.empty());
  // The product is 2 to the 80th, which wraps to 0 in 64 bits. A plain multiplication would slip
  // under the quota, so the refusal proves that overflow is caught.
  MeshoptFixture overflow("xx", 1ull << 40, 1ull << 40, "ATTRIBUTES");
  EXPECT_EQ(error_of(overflow.decode(working)), "meshopt decoded view exceeds quota");
}

TEST(GlbMeshopt, RefusalsInCheckOrder) {
  std::vector<float> v = {1, 2, 3, 4};
  std::string stream = encode_vertices(v.data(), 1, 16);
  struct Case {
    const char* name;
    std::function<void(MeshoptFixture&)> edit;
    std::string message;
  };
  // The starting fixture is valid: one 16-byte element without a filter. Some edits break more
  // than one rule, and the message then tells which check comes first: switching to TRIANGLES
  // leaves stride 16 and count 1, both wrong for that mode, and the stride is reported. An offset
  // of 1 with the full length ends one byte past the stream, while the largest 64-bit offset
  // overflows when the length is added.
  const Case cases[] = {
      {"count", [](auto& f) { f.ext().erase("count"); }, "meshopt count"},
      {"negative count", [](auto& f) { f.ext()["count"] = -1; }, "meshopt count"},
      {"stride", [](auto& f) { f.ext()["byteStride"] = 4.5; }, "meshopt stride"},
      {"buffer", [](auto& f) { f.ext().erase("buffer"); }, "meshopt buffer"},
      {"buffer index", [](auto& f) { f.ext()["buffer"] = 1; }, "meshopt buffer index"},
      {"length", [](auto& f) { f.ext()["byteLength"] = "4"; }, "meshopt length"},
      {"overflow", [](auto& f) { f.ext()["byteOffset"] = 18446744073709551615ull; }, "meshopt overflow"},
      {"range", [](auto& f) { f.ext()["byteOffset"] = 1; }, "meshopt range"},
      {"mode", [](auto& f) { f.ext()["mode"] = 1; }, "meshopt mode"},
      {"unknown mode", [](auto& f) { f.ext()["mode"] = "POINTS"; }, "unknown meshopt mode POINTS"},
      {"unknown filter", [](auto& f) { f.ext()["filter"] = "KHR"; }, "unknown meshopt filter KHR"},
      {"stride 6",
       [](auto& f) {
         f.ext()["byteStride"] = 6;
         f.ext()["count"] = 1;
       },
       "meshopt ATTRIBUTES stride must be a multiple of 4 up to 256"},
      {"index stride", [](auto& f) { f.ext()["mode"] = "TRIANGLES"; }, "meshopt index stride must be 2 or 4"},
      {"triangle count",
       [](auto& f) {
         f.ext()["mode"] = "TRIANGLES";
         // The stride is made legal first, otherwise the index stride would be reported instead of
         // the count.
         f.ext()["byteStride"] = 4;
         f.ext()["count"] = 4;
       },
       "meshopt TRIANGLES count must be a multiple of 3"},
      {"filter on indices",
       [](auto& f) {
         f.ext()["mode"] = "INDICES";
         // Stride 4 is valid for indices, so the filter is what gets refused.
         f.ext()["byteStride"] = 4;
         f.ext()["filter"] = "OCTAHEDRAL";
       },
       "meshopt filter requires mode ATTRIBUTES"},
      {"quaternion stride", [](auto& f) { f.ext()["filter"] = "QUATERNION"; },
       "meshopt QUATERNION filter requires stride 8"},
      {"truncated", [](auto& f) { f.ext()["byteLength"] = f.compressed.size() - 3; },
       "malformed meshopt stream (error -3)"},
      {"bad header", [](auto& f) { f.compressed[0] = 0x7F; }, "malformed meshopt stream (error -1)"},
  };
  // A new fixture per case keeps one edit from leaking into the next.
  for (const auto& c : cases) {
    MeshoptFixture f(stream, 1, 16, "ATTRIBUTES");
    c.edit(f);
    std::string working;
    EXPECT_EQ(error_of(f.decode(working)), c.message) << c.name;
  }
  // Views without the extension, or with it set to null, are left alone.
  MeshoptFixture untouched(stream, 1, 16, "ATTRIBUTES");
  untouched.root["bufferViews"][0]["extensions"]["EXT_meshopt_compression"] = nullptr;
  json before = untouched.root;
  std::string working;
  auto changed = untouched.decode(working);
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(*changed);
  // Comparing the whole document also covers the fallback uri and both extension lists, which must
  // stay when nothing was decoded.
  EXPECT_EQ(untouched.root, before);
}

std::string draco_cube() { return read_file(TANDREL_TEST_DATA_DIR "/glb/cube_draco.glb"); }

// Suits only tightly packed float accessors that start at their view, since neither a stride nor
// the accessor's own offset is consulted. Types other than VEC3 and VEC2 are read as one
// component.
std::vector<float> accessor_floats(const std::string& glb, std::size_t accessor) {
  json doc = glb_json(glb);
  std::string bin = glb_bin(glb);
  const json& acc = doc["accessors"][accessor];
  const json& view = doc["bufferViews"][acc["bufferView"].get<std::size_t>()];
  std::size_t comps = acc["type"] == "VEC3" ? 3 : acc["type"] == "VEC2" ? 2 : 1;
  std::vector<float> out(acc["count"].get<std::size_t>() * comps);
  std::memcpy(out.data(), bin.data() + view["byteOffset"].get<std::size_t>(), out.size() * 4);
  return out;
}

TEST(GlbDraco, DecodesTranscoderOutputIntoPlainAccessors) {
  auto out = decode_draco_primitives(draco_cube());
  ASSERT_TRUE(out.ok()) << error_of(out);
  json doc = glb_json(*out);
  const json& prim = doc["meshes"][0]["primitives"][0];
  EXPECT_FALSE(prim.contains("extensions"));
  // The lists are expected to remain as empty arrays rather than disappear.
  EXPECT_EQ(doc["extensionsRequired"], json::array());
  EXPECT_EQ(doc["extensionsUsed"], json::array());
  ASSERT_EQ(doc["buffers"].size(), 1u);
  EXPECT_FALSE(doc["buffers"][0].contains("uri"));

  std::vector<float> pos = accessor_floats(*out, prim["attributes"]["POSITION"].get<std::size_t>());
  const json& idx = doc["accessors"][prim["indices"].get<std::size_t>()];
  EXPECT_EQ(idx["componentType"], 5125);
  // Six faces of two triangles make 36 indices.
  EXPECT_EQ(idx["count"], 36);
  ASSERT_EQ(pos.size() % 3, 0u);
  // A unit cube centred on the origin has each coordinate at plus or minus 0.5; the tolerance
  // absorbs quantization. The number of points is deliberately left open, as only its consistency
  // with the texture coordinates and indices is checked.
  for (float p : pos) EXPECT_NEAR(std::fabs(p), 0.5f, 1e-3f);
  std::vector<float> uv = accessor_floats(*out, prim["attributes"]["TEXCOORD_0"].get<std::size_t>());
  EXPECT_EQ(uv.size() / 2, pos.size() / 3);

  // Every index refers to a decoded point, and the result passes the quantization step.
  const json& iview = doc["bufferViews"][idx["bufferView"].get<std::size_t>()];
  std::vector<std::uint32_t> indices(36);
  // 36 indices of 4 bytes are 144. The temporary chunk string lives until the end of this
  // statement, so the copy has to happen within it.
  std::memcpy(indices.data(), glb_bin(*out).data() + iview["byteOffset"].get<std::size_t>(), 144);
  for (auto i : indices) EXPECT_LT(i, pos.size() / 3);
  EXPECT_TRUE(normalize_quantized_geometry(*out).ok());
}

TEST(GlbDraco, ExternalBufferIsDeniedButDataUriDecodes) {
  std::string glb = draco_cube();
  json doc = glb_json(glb);
  std::string bin = glb_bin(glb);
  doc["buffers"][0]["uri"] = "cube.bin";
  // No binary chunk is written, so the uri is the only possible source of the data.
  EXPECT_EQ(error_of(decode_draco_primitives(make_glb(doc, std::nullopt))),
            "decode compressed GLB: External resource denied: cube.bin");

  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i < bin.size(); i += 3) {
    // The cast to an unsigned byte prevents sign extension, which would spill ones into the higher
    // bits.
    std::uint32_t n = static_cast<std::uint8_t>(bin[i]) << 16;
    if (i + 1 < bin.size()) n |= static_cast<std::uint8_t>(bin[i + 1]) << 8;
    if (i + 2 < bin.size()) n |= static_cast<std::uint8_t>(bin[i + 2]);
    b64 += kAlphabet[(n >> 18) & 63];
    b64 += kAlphabet[(n >> 12) & 63];
    // Missing bytes count as zero bits and their characters become '='. A single last byte 0x4D
    // gives "TQ==".
    b64 += i + 1 < bin.size() ? kAlphabet[(n >> 6) & 63] : '=';
    b64 += i + 2 < bin.size() ? kAlphabet[n & 63] : '=';
  }
  doc["buffers"][0]["uri"] = "data:application/octet-stream;base64," + b64;
  auto out = decode_draco_primitives(make_glb(doc, std::nullopt));
  ASSERT_TRUE(out.ok()) << error_of(out);
  EXPECT_FALSE(glb_json(*out)["meshes"][0]["primitives"][0].contains("extensions"));
}

TEST(GlbDraco, BrokenStreamsAndMappings) {
  std::string glb = draco_cube();
  json doc = glb_json(glb);
  std::string bin = glb_bin(glb);
  std::string garbage = bin;
  // The garbage keeps the original length, so offsets and lengths in the JSON remain valid and the
  // failure comes from the stream content.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 7);
  auto r = decode_draco_primitives(make_glb(doc, garbage));
  ASSERT_FALSE(r.ok());
  // Only the outer context is compared, leaving the inner decoder message free to vary.
  EXPECT_EQ(r.error().outermost(), "decode compressed GLB");

  json missing_attr = doc;
  missing_attr["meshes"][0]["primitives"][0]["extensions"]["KHR_draco_mesh_compression"]["attributes"]["COLOR_0"] = 9;
  // The primitive lists the attribute too, so both maps in the JSON agree and only the compressed
  // geometry lacks it.
  missing_attr["meshes"][0]["primitives"][0]["attributes"]["COLOR_0"] = 1;
  EXPECT_EQ(error_of(decode_draco_primitives(make_glb(missing_attr, bin))),
            "materialize Draco geometry: Draco attribute COLOR_0 not found in the geometry");
}

// A third-party Draco sample: the glTF text with its external buffer embedded as the binary chunk.
TEST(GlbDraco, DecodesThirdPartySample) {
  const std::string dir = "/usr/share/assimp/models/glTF2/draco/";
  std::string gltf = read_file(dir + "2CylinderEngine.gltf");
  // An empty string means that the sample could not be read, so the test is skipped instead of
  // failing on machines without the package.
  if (gltf.empty()) GTEST_SKIP() << "assimp-testmodels is not installed";
  json doc = json::parse(gltf);
  std::string bin = read_file(dir + doc["buffers"][0]["uri"].get<std::string>());
  // External buffers are refused, so the uri is removed and the bytes travel in the binary chunk.
  doc["buffers"][0].erase("uri");
  auto out = decode_draco_primitives(make_glb(doc, bin));
  ASSERT_TRUE(out.ok()) << error_of(out);
  json plain = glb_json(*out);
  std::size_t primitives = 0;
  for (const auto& mesh : plain["meshes"]) {
    for (const auto& prim : mesh["primitives"]) {
      ++primitives;
      EXPECT_FALSE(prim.contains("extensions"));
      EXPECT_TRUE(prim.contains("indices"));
    }
  }
  // The exact count keeps the loop from passing on an empty mesh list.
  EXPECT_EQ(primitives, 34u);
}

}  // namespace
}  // namespace tandrel::native_model
