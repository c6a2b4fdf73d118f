// The hidden converter route of the packaged binary: `tandrel-cli __model-convert IN FORMAT OUT`
// on test-made GLB models and on real FBX files from Debian's assimp test models, with every
// output read back by an independent reader (`assimp info`).
#include <gtest/gtest.h>
#include <meshoptimizer.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "image/png_codec.hpp"
#include "native_model/gltf_builder.hpp"
#include "native_model/texture.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;
using native_model::gltf_fixture::GlbBuilder;
using nlohmann::json;

const fs::path kTestModels = "/usr/share/assimp/models/FBX";

// Tests that read results back through assimp call this first and skip when it is absent, since a
// missing reader says nothing about the converter.
bool have_assimp() { return fs::exists("/usr/bin/assimp"); }

// Runs the route directly, without the export command around it, so the tests see the converter's
// own exit code and message. No working directory is set here; the crash test builds its own spec
// because it needs one.
ChildResult run_converter(const std::vector<std::string>& args) {
  ChildSpec spec;
  spec.program = TANDREL_CLI_BIN;
  spec.args = args;
  spec.env = {"PATH=/usr/bin:/bin"};
  return run_child(spec);
}

// `assimp info` of a file: its exit status and report.
ChildResult assimp_info(const fs::path& file) {
  ChildSpec spec;
  spec.program = "/usr/bin/assimp";
  spec.args = {"info", file.string()};
  spec.env = {"PATH=/usr/bin:/bin"};
  return run_child(spec);
}

// The number after "LABEL:" in an `assimp info` report, or -1.
long info_count(const std::string& report, const std::string& label) {
  // With the label Meshes and the text "Meshes:   1", the number is parsed from the character
  // after the colon, and strtol skips the padding. The -1 for an absent label keeps it apart from
  // a reported count of 0, which several cases expect.
  auto at = report.find(label + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(report.c_str() + at + label.size() + 1, nullptr, 10);
}

// Four opaque pixels in red, green, blue and white: the smallest picture in which a swapped
// channel or a flipped row would show.
std::string png_bytes() {
  native_model::RgbaImage img{2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255}};
  auto png = native_model::encode_png_rgba(img);
  return std::string(png->begin(), png->end());
}

// A model directory as `3d export` prepares it: the members and file-group.json.
struct ModelDir {
  // The directory must be declared before the input path, which is built from it. Everything a
  // test makes lies below this one temporary directory, outputs included.
  TempDir dir{"tandrel-convert"};
  fs::path in = dir / "in";
  std::vector<std::string> members;

  ModelDir() { fs::create_directories(in); }
  // The path may have subdirectories, which are made on the way. It is also remembered, because
  // finish() lists exactly the members added until then.
  void add(const std::string& rel, const std::string& bytes) {
    fs::create_directories((in / rel).parent_path());
    write_file(in / rel, bytes);
    members.push_back(rel);
  }
  // Call this after the last add() and before convert(), since the converter gets only the
  // directory and learns of the members from this file. The entry is matched to a member letter
  // for letter; a spelling that differs would give that member the role texture.
  void finish(const std::string& entry) {
    json files = json::array();
    for (const auto& m : members) files.push_back({{"path", m}, {"role", m == entry ? "model" : "texture"}});
    write_file(in / "file-group.json", json{{"entryPath", entry}, {"files", files}}.dump());
  }
  // Runs the route into OUT_<format> and returns the produced file (empty on failure).
  fs::path convert(const std::string& format, ChildResult* result = nullptr) {
    // The directory is named after the format, so one model can be converted to FBX and to OBJ
    // without the second run meeting the first one's output.
    fs::path out = dir / ("out_" + format);
    ChildResult r = run_converter({"__model-convert", in.string(), format, out.string()});
    if (result != nullptr) *result = r;
    // The check is not fatal, so the failure is recorded here and the caller gets an empty path.
    // Callers assert on the file name or on emptiness before they open anything.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (r.exit_code != 0) return {};
    // The converter names its product in native-export.json relative to the output directory, so
    // the name is joined to it here.
    json exported = json::parse(read_file(out / "native-export.json"));
    return out / exported.at("file").get<std::string>();
  }
};

// Unpacks model.zip next to it and returns the directory.
fs::path unpack(const fs::path& zip) {
  // The files go into a directory of their own, because the converter also leaves loose copies
  // beside the archive and the two sets are compared later.
  fs::path dir = zip.parent_path() / "unpacked";
  ChildSpec spec;
  spec.program = "/usr/bin/unzip";
  spec.args = {"-q", zip.string(), "-d", dir.string()};
  spec.env = {"PATH=/usr/bin:/bin"};
  ChildResult r = run_child(spec);
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
  return dir;
}

// ---- GLB fixtures -------------------------------------------------------------------------------

std::size_t add_quad_mesh(GlbBuilder& b, bool uv) {
  // The four corners lie in the plane z = 0 with normals along +Z. In add_floats the last argument
  // is the number of components in an element, in add_accessor the number of elements.
  std::size_t pos = b.add_floats({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, "VEC3", 3);
  std::size_t nrm = b.add_floats({0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, "VEC3", 3);
  // Two triangles, 0-1-2 and 0-2-3, share the diagonal, which is why the OBJ checks expect 2
  // faces. 5123 is glTF's code for unsigned 16-bit values.
  std::size_t idx = b.add_accessor(std::vector<std::uint16_t>{0, 1, 2, 0, 2, 3}, 5123, "SCALAR", 6);
  // glTF requires min and max on a POSITION accessor, so they must be kept in step with the
  // corners above.
  b.doc["accessors"][pos]["min"] = {0, 0, 0};
  b.doc["accessors"][pos]["max"] = {1, 1, 0};
  json attributes = {{"POSITION", pos}, {"NORMAL", nrm}};
  // V runs downwards in glTF: the corner (0,0) gets (0,1) and the corner (0,1) gets (0,0), which
  // puts the picture upright on the quad.
  if (uv) attributes["TEXCOORD_0"] = b.add_floats({0, 1, 1, 1, 1, 0, 0, 0}, "VEC2", 2);
  b.doc["meshes"].push_back({{"primitives", json::array({{{"attributes", attributes}, {"indices", idx}}})}});
  return b.doc["meshes"].size() - 1;
}

std::string static_glb() {
  GlbBuilder b;
  add_quad_mesh(b, false);
  // json::array is spelled out because a bare brace list whose items all look like key and value
  // pairs would turn into an object. The translation gives the converter a node transform that is
  // not the identity.
  b.doc["nodes"] = json::array({{{"mesh", 0}, {"name", "Quad"}, {"translation", {1, 2, 3}}}});
  b.doc["scenes"] = json::array({{{"nodes", {0}}}});
  return b.build();
}

// The static quad with its positions meshopt-compressed: the decoder library is opened on first
// use, so the confined converter child must have it before its files are fenced.
std::string meshopt_glb() {
  GlbBuilder b;
  add_quad_mesh(b, false);
  b.doc["scenes"] = json::array({{{"nodes", {0}}}});
  b.doc["nodes"] = json::array({{{"mesh", 0}}});
  // These must be the same corners as in add_quad_mesh, whose normals, indices and bounds stay in
  // use. A vertex takes 12 bytes, three floats of four, so four of them make the 48 used below.
  const std::vector<float> positions = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  // The encoder needs room for the worst case first; the string is then cut to the length it
  // returns.
  std::string stream(meshopt_encodeVertexBufferBound(4, 12), '\0');
  stream.resize(meshopt_encodeVertexBuffer(reinterpret_cast<unsigned char*>(stream.data()), stream.size(),
                                           positions.data(), 4, 12));
  while (b.bin.size() % 4) b.bin.push_back('\0');
  // The offset is the size of the binary chunk before the stream is appended, so this object has
  // to be built first, and after the padding to a multiple of four.
  json ext = {{"buffer", 0}, {"byteOffset", b.bin.size()}, {"byteLength", stream.size()}, {"byteStride", 12},
              {"count", 4},  {"mode", "ATTRIBUTES"}};
  b.bin += stream;
  // The second buffer declares 48 bytes and gets no data. It stands for the decoded positions, so
  // a reader that ignores the extension finds nothing there.
  b.doc["buffers"].push_back({{"byteLength", 48}});
  // View 0 holds the positions, as add_quad_mesh adds them first. Adding anything before them
  // would make this replace the wrong view.
  b.doc["bufferViews"][0] = {
      {"buffer", 1}, {"byteLength", 48}, {"byteStride", 12}, {"extensions", {{"EXT_meshopt_compression", ext}}}};
  b.doc["extensionsUsed"] = {"EXT_meshopt_compression"};
  // Listing the extension as required obliges a reader to decode the stream or refuse the file.
  b.doc["extensionsRequired"] = {"EXT_meshopt_compression"};
  return b.build();
}

// The chain runs from the primitive to material 0, texture 0, image 0 and the buffer view holding
// the PNG. The quad is built with UVs because the texture needs them. Callers may pass a larger
// PNG, as the pixel test does.
std::string textured_glb(const std::string& png = png_bytes()) {
  GlbBuilder b;
  add_quad_mesh(b, true);
  std::size_t view = b.add_view(png);
  b.doc["images"] = json::array({{{"bufferView", view}, {"mimeType", "image/png"}}});
  b.doc["textures"] = json::array({{{"source", 0}}});
  b.doc["materials"] =
      json::array({{{"name", "Painted"},
                    {"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}, {"roughnessFactor", 0.4}}}}});
  b.doc["meshes"][0]["primitives"][0]["material"] = 0;
  b.doc["nodes"] = json::array({{{"mesh", 0}, {"name", "Painted quad"}}});
  b.doc["scenes"] = json::array({{{"nodes", {0}}}});
  return b.build();
}

std::string skinned_glb() {
  GlbBuilder b;
  add_quad_mesh(b, false);
  auto& prim = b.doc["meshes"][0]["primitives"][0];
  // JOINTS_0 counts within the skin's joints list, not among the nodes: 0 means node 1 and 1 means
  // node 2. Vertex 0 follows the first joint, vertex 1 both by half, and vertices 2 and 3 the
  // second. Each vertex's weights add up to 1.
  prim["attributes"]["JOINTS_0"] =
      b.add_accessor(std::vector<std::uint8_t>{0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, 5121, "VEC4", 4);
  prim["attributes"]["WEIGHTS_0"] = b.add_floats({1, 0, 0, 0, 0.5f, 0.5f, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "VEC4", 4);
  std::vector<float> ibm(32, 0.0f);
  // Elements 0, 5, 10 and 15 are the diagonal, so both matrices start as the identity. They are
  // stored by column, which puts the x translation at element 12, index 28 for the second matrix.
  for (int k = 0; k < 2; ++k) ibm[k * 16 + 0] = ibm[k * 16 + 5] = ibm[k * 16 + 10] = ibm[k * 16 + 15] = 1;
  ibm[16 + 12] = -1;  // the second joint sits at x = 1
  std::size_t ibm_acc = b.add_floats(ibm, "MAT4", 16);
  // Tip is turned by 45 degrees about Z, as sin and cos of 22.5 degrees are 0.3826834 and
  // 0.9238795. Its inverse bind matrix undoes only the translation, so the pose in the file
  // differs from the bind pose.
  b.doc["nodes"] =
      json::array({{{"mesh", 0}, {"skin", 0}, {"name", "Body"}},
                   {{"name", "Root"}, {"children", {2}}},
                   {{"name", "Tip"}, {"translation", {1, 0, 0}}, {"rotation", {0, 0, 0.3826834, 0.9238795}}}});
  b.doc["skins"] = json::array({{{"joints", {1, 2}}, {"inverseBindMatrices", ibm_acc}, {"skeleton", 1}}});
  b.doc["scenes"] = json::array({{{"nodes", {0, 1}}}});
  return b.build();
}

std::string morphed_glb() {
  GlbBuilder b;
  add_quad_mesh(b, false);
  // The target lifts the first two vertices by 1 along z. With the weight of 0.5 they stand at z =
  // 0.5 in the file's default state.
  std::size_t delta = b.add_floats({0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0}, "VEC3", 3);
  b.doc["meshes"][0]["primitives"][0]["targets"] = json::array({{{"POSITION", delta}}});
  b.doc["meshes"][0]["weights"] = {0.5};
  b.doc["nodes"] = json::array({{{"mesh", 0}, {"name", "Face"}}});
  b.doc["scenes"] = json::array({{{"nodes", {0}}}});
  return b.build();
}

std::string animated_glb() {
  GlbBuilder b;
  add_quad_mesh(b, false);
  // Both samplers share these three key times. glTF demands min and max on an animation's input,
  // hence the two lines below.
  std::size_t times = b.add_floats({0, 0.5f, 1}, "SCALAR", 1);
  b.doc["accessors"][times]["min"] = {0};
  b.doc["accessors"][times]["max"] = {1};
  std::size_t moves = b.add_floats({0, 0, 0, 0, 1, 0, 0, 0, 0}, "VEC3", 3);
  // Quaternions in x, y, z, w order: no turn, 90 degrees about Y, then 180 degrees about Y.
  std::size_t turns = b.add_floats({0, 0, 0, 1, 0, 0.7071068f, 0, 0.7071068f, 0, 1, 0, 0}, "VEC4", 4);
  b.doc["nodes"] = json::array({{{"mesh", 0}, {"name", "Hopper"}}});
  b.doc["scenes"] = json::array({{{"nodes", {0}}}});
  // The sampler numbers in the channels count within this animation. Two channels still make one
  // animation, the count the test expects.
  b.doc["animations"] = json::array(
      {{{"name", "Hop"},
        {"samplers", json::array({{{"input", times}, {"output", moves}}, {{"input", times}, {"output", turns}}})},
        {"channels", json::array({{{"sampler", 0}, {"target", {{"node", 0}, {"path", "translation"}}}},
                                  {{"sampler", 1}, {"target", {{"node", 0}, {"path", "rotation"}}}}})}}});
  return b.build();
}

TEST(ModelConvertRoute, GlbModelsBecomeFbxAndObjThatAnotherReaderReads) {
  if (!have_assimp()) GTEST_SKIP() << "assimp-utils is not installed";
  struct Case {
    const char* name;
    std::string glb;
    bool textured;
    long animations;
  };
  const Case cases[] = {
      {"static", static_glb(), false, 0},     {"textured", textured_glb(), true, 0},
      {"skinned", skinned_glb(), false, 0},   {"morphed", morphed_glb(), false, 0},
      {"animated", animated_glb(), false, 1}, {"meshopt", meshopt_glb(), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelDir model;
    model.add("scene/Model.GLB", c.glb);  // the extension is compared without case
    model.finish("scene/Model.GLB");

    fs::path fbx = model.convert("fbx");
    // Also stops the test when the conversion failed, since the empty path has no file name. The
    // trace then names the model.
    ASSERT_EQ(fbx.filename(), "model.fbx");
    EXPECT_EQ(read_file(fbx.parent_path() / "native-export.json"), "{\"file\":\"model.fbx\"}");
    ChildResult info = assimp_info(fbx);
    ASSERT_EQ(info.exit_code, 0) << info.out << info.err;
    EXPECT_EQ(info_count(info.out, "Meshes"), 1) << info.out;
    EXPECT_EQ(info_count(info.out, "Animations"), c.animations) << info.out;
    if (c.textured) {
      EXPECT_EQ(info_count(info.out, "Textures (embed.)"), 1) << info.out;
    }

    fs::path zip = model.convert("obj");
    ASSERT_EQ(zip.filename(), "model.zip");
    EXPECT_EQ(read_file(zip.parent_path() / "native-export.json"), "{\"file\":\"model.zip\"}");
    fs::path files = unpack(zip);
    ChildResult obj_info = assimp_info(files / "model.obj");
    ASSERT_EQ(obj_info.exit_code, 0) << obj_info.out << obj_info.err;
    EXPECT_EQ(info_count(obj_info.out, "Faces"), 2) << obj_info.out;
    EXPECT_TRUE(fs::exists(files / "materials.mtl"));
    // Compared in both directions: a texture file must be there for the textured quad and must not
    // appear for the others.
    EXPECT_EQ(fs::exists(files / "texture_0_0.png"), c.textured);
  }
}

// The converter child encodes textures on several threads and deflates model.zip in pieces: a
// texture of noise beside flat rows, larger than one piece of either, must come out as the same
// pixels in the FBX and in model.zip, and every packed file as the bytes left beside the archive.
TEST(ModelConvertRoute, TexturesKeepEveryPixelAndTheArchiveEveryByte) {
  // 700 x 900 pixels of four bytes are 2,520,000 bytes. In the first 840,000 the value changes
  // once in 4096 bytes and reaches at most 205, so it compresses well; the rest is noise that
  // hardly does. The noise covers alpha too, so a lost or premultiplied alpha channel would show.
  // The fixed seed repeats the same picture in every run.
  native_model::RgbaImage img(700, 900);
  std::mt19937 rng(17);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    img.pixels[i] = i < img.pixels.size() / 3 ? static_cast<std::uint8_t>(i / 4096) : static_cast<std::uint8_t>(rng());
  }
  auto png = image::encode_png(img, image::PngSpeed::Fast);
  ASSERT_TRUE(png.ok());
  ModelDir model;
  model.add("model.glb", textured_glb(std::string(png->begin(), png->end())));
  model.finish("model.glb");
  // An ASSERT inside the lambda leaves only the lambda, so the test goes on with its next check
  // after a failed decode.
  auto expect_pixels = [&](std::span<const std::uint8_t> bytes) {
    auto decoded = native_model::decode_texture_image(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().full();
    EXPECT_EQ(decoded->width, img.width);
    EXPECT_EQ(decoded->height, img.height);
    EXPECT_TRUE(decoded->pixels == img.pixels);
  };

  // Embedded in the FBX: the PNG file inside the Content property.
  fs::path fbx = model.convert("fbx");
  ASSERT_FALSE(fbx.empty());
  const std::string fbx_bytes = read_file(fbx);
  const std::size_t start = fbx_bytes.find("\x89PNG\r\n\x1a\n");
  // One check of the end covers both searches: if the signature is missing, start is npos and the
  // search from there finds nothing.
  const std::size_t end = fbx_bytes.find("IEND", start);
  ASSERT_NE(end, std::string::npos);
  // The IEND tag has 4 bytes and its checksum 4 more, so the PNG ends 8 bytes after the place
  // where the tag was found.
  expect_pixels({reinterpret_cast<const std::uint8_t*>(fbx_bytes.data()) + start, end + 8 - start});

  fs::path zip = model.convert("obj");
  ASSERT_FALSE(zip.empty());
  fs::path files = unpack(zip);
  for (const char* name : {"model.obj", "materials.mtl", "texture_0_0.png"}) {
    // Comparing inside EXPECT_TRUE prints the file name on a mismatch instead of two large binary
    // strings.
    EXPECT_TRUE(read_file(files / name) == read_file(zip.parent_path() / name)) << name;
  }
  const std::string texture = read_file(files / "texture_0_0.png");
  // Guards the premise of the test: had the texture shrunk to 1 MiB or less, the work might not be
  // split at all.
  EXPECT_GT(texture.size(), std::size_t{1} << 20);
  expect_pixels({reinterpret_cast<const std::uint8_t*>(texture.data()), texture.size()});
}

TEST(ModelConvertRoute, FbxFilesConvertToObjAndPassThroughAsFbx) {
  if (!have_assimp()) GTEST_SKIP() << "assimp-utils is not installed";
  // The kind only labels the trace. The counts are triangles, so a box of six sides gives 12.
  struct Case {
    const char* file;
    const char* kind;
    long faces;  // triangles in the OBJ
    bool texture;
  } cases[] = {
      {"box.fbx", "binary, metres", 12, false},
      {"phong_cube.fbx", "binary, centimetres", 12, false},
      {"huesitos.fbx", "binary, centimetres, skinned", 120, false},
      {"cubes_nonames.fbx", "ASCII, centimetres, four nodes", 420, false},
      {"embedded_ascii/box.FBX", "ASCII, inches, embedded texture", 12, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " (" + c.kind + ")");
    ModelDir model;
    std::string bytes = read_file(kTestModels / c.file);
    // The sample is stored as model.fbx whatever its own name, so the cases differ in content
    // alone.
    model.add("model.fbx", bytes);
    model.finish("model.fbx");

    fs::path zip = model.convert("obj");
    ASSERT_EQ(zip.filename(), "model.zip");
    fs::path files = unpack(zip);
    ChildResult info = assimp_info(files / "model.obj");
    ASSERT_EQ(info.exit_code, 0) << info.out << info.err;
    EXPECT_EQ(info_count(info.out, "Faces"), c.faces) << info.out;
    EXPECT_EQ(fs::exists(files / "texture_0_0.png"), c.texture);

    // Asked for as FBX, a one-file FBX group is copied unchanged.
    fs::path copy = model.convert("fbx");
    ASSERT_EQ(copy.filename(), "model.fbx");
    // Byte equality shows that the file is passed through, not read and written anew.
    EXPECT_EQ(read_file(copy), bytes);
    EXPECT_EQ(assimp_info(copy).exit_code, 0);
  }
}

TEST(ModelConvertRoute, OwnBinaryFbxWithEmbeddedTextureConvertsBack) {
  if (!have_assimp()) GTEST_SKIP() << "assimp-utils is not installed";
  ModelDir first;
  first.add("model.glb", textured_glb());
  first.finish("model.glb");
  fs::path fbx = first.convert("fbx");
  ASSERT_FALSE(fbx.empty());

  // The second directory gets the FBX alone, so the texture found at the end can only have come
  // from inside it.
  ModelDir second;
  second.add("model.fbx", read_file(fbx));
  second.finish("model.fbx");
  fs::path zip = second.convert("obj");
  ASSERT_FALSE(zip.empty());
  fs::path files = unpack(zip);
  ChildResult info = assimp_info(files / "model.obj");
  ASSERT_EQ(info.exit_code, 0) << info.out << info.err;
  EXPECT_EQ(info_count(info.out, "Faces"), 2) << info.out;
  std::string mtl = read_file(files / "materials.mtl");
  // The file being present is not enough: the material must also refer to it, by the name it has
  // in the archive.
  EXPECT_NE(mtl.find("map_Kd texture_0_0.png"), std::string::npos) << mtl;
  EXPECT_TRUE(fs::exists(files / "texture_0_0.png"));
}

TEST(ModelConvertRoute, FailuresAreOneLineAndWriteNoResultFile) {
  ModelDir broken;
  // The length is given because the text contains zero bytes, at which a plain literal would end.
  // It is 20 characters of magic, the three bytes 00 1A 00 and the six letters of "broken", 29 in
  // all, so the file is taken for binary FBX and fails after the header.
  broken.add("model.fbx", std::string("Kaydara FBX Binary  \0\x1a\0broken", 29));
  broken.finish("model.fbx");
  fs::path out = broken.dir / "out";
  ChildResult r = run_converter({"__model-convert", broken.in.string(), "obj", out.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("tandrel-cli: read FBX: ", 0), 0u) << r.err;
  // The first line break must be the last character, which makes the message exactly one line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_FALSE(fs::exists(out / "native-export.json"));

  ModelDir bad_glb;
  bad_glb.add("model.glb", "glTF but not really");
  bad_glb.finish("model.glb");
  ChildResult g = run_converter({"__model-convert", bad_glb.in.string(), "fbx", (bad_glb.dir / "out").string()});
  EXPECT_EQ(g.exit_code, 1);
  EXPECT_EQ(g.err.rfind("tandrel-cli: ", 0), 0u) << g.err;

  // A directory name that is not UTF-8 is escaped in the message, which stays UTF-8.
  fs::path odd = broken.dir / "in\xff";
  fs::create_directories(odd);
  ChildResult escaped = run_converter({"__model-convert", odd.string(), "obj", (broken.dir / "o2").string()});
  EXPECT_EQ(escaped.exit_code, 1);
  EXPECT_NE(escaped.err.find("in\\xff/file-group.json"), std::string::npos) << escaped.err;
  EXPECT_EQ(escaped.err.find('\xff'), std::string::npos);

  // The output directory is left out, giving two arguments after the route's name where three are
  // needed.
  ChildResult args = run_converter({"__model-convert", broken.in.string(), "obj"});
  EXPECT_EQ(args.exit_code, 1);
  EXPECT_EQ(args.err, "tandrel-cli: invalid internal conversion arguments\n");
}

// Every path below `root` with its size, except those below `skip`.
std::vector<std::string> tree_listing(const fs::path& root, const fs::path& skip) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // The skipped directory is neither listed nor entered; without the call the iterator would
    // still descend into it after the continue.
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    // The error codes keep a failed status or size query from throwing. Directories are listed
    // with size 0.
    std::error_code ec;
    auto size = it->is_regular_file(ec) ? it->file_size(ec) : 0;
    out.push_back(it->path().string() + " " + std::to_string(size));
  }
  // Directory iteration has no fixed order, so two listings compare equal only once sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// Mutated FBX files (tests/data/fbx-crash, made by its script) on which assimp corrupts memory: the
// child dies by the signal, confined, and nothing appears outside its output directory, in its
// working directory (a core file) or anywhere else in the tree.
TEST(ModelConvertRoute, CrashingFbxReaderDiesWithoutWritingOutside) {
  const fs::path crashes = fs::path(TANDREL_TEST_DATA_DIR) / "fbx-crash";
  for (const char* name : {"crash-3.fbx", "crash-72.fbx", "crash-110.fbx"}) {
    SCOPED_TRACE(name);
    ModelDir model;
    model.add("model.fbx", read_file(crashes / name));
    model.finish("model.fbx");
    // The child gets a working directory inside the listed tree, so a core file dropped there
    // would show up as a difference.
    fs::path cwd = model.dir / "cwd";
    fs::create_directories(cwd);
    fs::path out = model.dir / "out";
    // Taken after the last file was set up and before the child starts, or the test's own files
    // would count as changes.
    std::vector<std::string> before = tree_listing(model.dir.path(), out);

    ChildSpec spec;
    spec.program = TANDREL_CLI_BIN;
    spec.args = {"__model-convert", model.in.string(), "obj", out.string()};
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.cwd = cwd;
    ChildResult r = run_child(spec);
    // Which of the two signals ends the child depends on whether the damaged memory is hit by an
    // access or noticed by a check, so both are accepted.
    EXPECT_TRUE(r.term_signal == SIGSEGV || r.term_signal == SIGABRT) << r.exit_code << " " << r.err;
    EXPECT_EQ(tree_listing(model.dir.path(), out), before);
    EXPECT_FALSE(fs::exists(out / "native-export.json"));
  }
}

}  // namespace
}  // namespace tandrel::test
