// The converter as the child process runs it: input checks, pass-through, FBX conversion rules,
// quotas and the child's resource limits.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/file_group_path.hpp"
#include "native_model/fbx_input.hpp"
#include "native_model/fbx_input_fixture.hpp"
#include "native_model/mod.hpp"
#include "native_model/scene.hpp"
#include "native_model/temp_dir.hpp"
#include "native_model/texture.hpp"

namespace tandrel::native_model {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The tests that use this path read sample files from an installed Assimp package, so they need
// that package's models on the machine.
const fs::path kTestModels = "/usr/share/assimp/models/FBX";

// An input directory with its file-group.json and an output path that does not exist yet.
struct Workspace {
  // `dir` must stay the first member: members are initialised in declaration order, and the
  // initialisers of `in` and `out` both read it.
  TempDir dir;
  fs::path in = dir / "in";
  fs::path out = dir / "out";

  // Creates the input directory but leaves `out` absent, because the converter makes that
  // directory itself and refuses one that already exists.
  Workspace() { fs::create_directories(in); }
  // Puts a file on disk without declaring it in file-group.json. A test can therefore have a file
  // that the group does not mention, or a group entry with no file behind it. `rel` may contain
  // directories, which are created first.
  void add(const std::string& rel, const std::string& bytes) {
    fs::create_directories((in / rel).parent_path());
    write_file(in / rel, bytes);
  }
  // Takes any JSON, so a case can leave out a key or give it the wrong type.
  void group(const json& g) { write_file(in / "file-group.json", g.dump()); }
  // entryPath plus one `files` entry per path.
  void group(const std::string& entry, const std::vector<std::string>& members) {
    // Starts as an array rather than the default null, so an empty member list is still written as
    // [].
    json files = json::array();
    for (const auto& m : members) files.push_back({{"path", m}, {"role", "model"}});
    group(json{{"entryPath", entry}, {"files", files}});
  }
  Result<fs::path> convert(const std::string& format) { return convert_native_model(in, format, out); }
};

// Gives one text for either outcome. A conversion that passes unexpectedly yields "success: " and
// its path, so the comparison fails with a readable message instead of asking a successful result
// for its error.
std::string failure(const Result<fs::path>& r) { return r ? "success: " + r->string() : r.error().full(); }

// Encodes a 2 by 2 image of one colour. The buffer is 2 * 2 * 4 = 16 bytes filled with 255, and
// the loop overwrites just red, green and blue, so alpha stays opaque. If encoding fails the
// result is an empty string.
std::string png_bytes(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbaImage img{2, 2, std::vector<std::uint8_t>(16, 255)};
  for (int i = 0; i < 4; ++i) {
    img.pixels[i * 4] = r;
    img.pixels[i * 4 + 1] = g;
    img.pixels[i * 4 + 2] = b;
  }
  auto png = encode_png_rgba(img);
  return png ? std::string(png->begin(), png->end()) : std::string();
}

// Two messages are told apart. An empty path, a backslash, a colon or a NUL makes the path
// "invalid"; dot components, empty components, a trailing dot or space, other reserved characters
// and device names make it "unsafe or nonportable". Device names are matched without regard to
// case and with the extension removed, but as a whole: COM9.txt is refused, while COM10.txt and
// console.png pass.
TEST(FileGroupPath, PortableRelativePathsOnly) {
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  } cases[] = {
      {"model.glb", ""},
      {"textures/wood.png", ""},
      {"a/b/c.d.e", ""},
      {"", "invalid file-group path "},
      {"tex\\wood.png", "invalid file-group path tex\\wood.png"},
      {"C:/wood.png", "invalid file-group path C:/wood.png"},
      {std::string("a\0b", 3), "invalid file-group path " + std::string("a\0b", 3)},
      {"../x.glb", "unsafe or nonportable file-group path ../x.glb"},
      {"a/./b", "unsafe or nonportable file-group path a/./b"},
      {"/abs.glb", "unsafe or nonportable file-group path /abs.glb"},
      {"a//b", "unsafe or nonportable file-group path a//b"},
      {"dir/", "unsafe or nonportable file-group path dir/"},
      {"name.", "unsafe or nonportable file-group path name."},
      {"name ", "unsafe or nonportable file-group path name "},
      {"a|b", "unsafe or nonportable file-group path a|b"},
      {"what?.png", "unsafe or nonportable file-group path what?.png"},
      {"tab\tname", "unsafe or nonportable file-group path tab\tname"},
      {"con.png", "unsafe or nonportable file-group path con.png"},
      {"x/Lpt0", "unsafe or nonportable file-group path x/Lpt0"},
      {"COM9.txt", "unsafe or nonportable file-group path COM9.txt"},
      {"COM10.txt", ""},
      {"console.png", ""},
  };
  // An accepted path must come back unchanged, not normalised.
  for (const auto& c : cases) {
    auto r = check_file_group_path(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.path;
      if (r) {
        EXPECT_EQ(*r, c.path);
      }
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which a successful
      // result does not have.
      ASSERT_FALSE(r.ok()) << c.path;
      // The expected text for the NUL case is built with an explicit length of 3, so the NUL and
      // the letter after it are part of what is compared.
      EXPECT_EQ(r.error().full(), c.error);
    }
  }
}

// Each case breaks one rule of the input group; the first failing check decides the message.
TEST(ConverterInput, EveryCheckHasItsMessage) {
  struct Case {
    const char* name;
    // Fills a fresh workspace; the conversion runs after it returns.
    std::function<void(Workspace&)> setup;
    std::string format;
    std::string expected;  // the whole chain, or its start when it ends in '*'
  };
  const Case cases[] = {
      {"no group file", [](Workspace&) {}, "obj", "read *"},
      {"group not JSON", [](Workspace& w) { write_file(w.in / "file-group.json", "{"); }, "obj",
       "parse file-group.json*"},
      {"no entry",
       [](Workspace& w) {
         w.group(json{{"files", json::array()}});
       },
       "obj", "missing model entry"},
      {"entry not text",
       [](Workspace& w) {
         // A value of the wrong type is reported exactly like a missing key.
         w.group(json{{"entryPath", 3}});
       },
       "obj", "missing model entry"},
      {"format in capitals",
       [](Workspace& w) {
         // The entry exists and is declared, so neither of those checks can answer first. Format
         // names are matched as written: "fbx" is accepted elsewhere, "FBX" is not.
         w.add("m.glb", "x");
         w.group("m.glb", {"m.glb"});
       },
       "FBX", "unsupported model output format"},
      {"entry with ..", [](Workspace& w) { w.group("../m.glb", {"../m.glb"}); }, "obj",
       "unsafe or nonportable file-group path ../m.glb"},
      {"entry missing on disk", [](Workspace& w) { w.group("m.glb", {"m.glb"}); }, "obj", "resolve *"},
      {"entry escapes through a link",
       [](Workspace& w) {
         // The file lies beside `in`, not in it. The entry's own name is harmless, so the path
         // check passes and the escape shows only once the link is resolved.
         write_file(w.dir / "outside.glb", "x");
         fs::create_symlink(w.dir / "outside.glb", w.in / "m.glb");
         w.group("m.glb", {"m.glb"});
       },
       "obj", "model escaped input directory"},
      {"sibling directory with a common prefix is outside",
       [](Workspace& w) {
         // "in2" begins with the same characters as "in". A plain string-prefix test on the
         // resolved paths would take this file for an inside one, so the comparison has to respect
         // component boundaries.
         fs::create_directories(w.dir / "in2");
         write_file(w.dir / "in2" / "m.glb", "x");
         // A relative link is resolved from the directory that holds it, so this one leads from
         // `in` up to its sibling `in2`.
         fs::create_symlink("../in2/m.glb", w.in / "m.glb");
         w.group("m.glb", {"m.glb"});
       },
       "obj", "model escaped input directory"},
      {"no files",
       [](Workspace& w) {
         w.add("m.glb", "x");
         // The entry is valid and on disk; the missing `files` key is what remains to be reported.
         w.group(json{{"entryPath", "m.glb"}});
       },
       "obj", "missing model files"},
      {"member without path",
       [](Workspace& w) {
         w.add("m.glb", "x");
         w.group(json{{"entryPath", "m.glb"}, {"files", json::array({json{{"role", "model"}}})}});
       },
       "obj", "missing model path"},
      {"member escapes through a link",
       [](Workspace& w) {
         w.add("m.glb", "x");
         write_file(w.dir / "secret.png", "x");
         // The same trick as for the entry, but on a later member, which has a message of its own.
         fs::create_symlink(w.dir / "secret.png", w.in / "t.png");
         w.group("m.glb", {"m.glb", "t.png"});
       },
       "obj", "invalid model dependency"},
      {"member is a directory",
       [](Workspace& w) {
         w.add("m.glb", "x");
         // The directory exists and lies inside the input, so existence and containment are not
         // enough for a member to be accepted.
         fs::create_directories(w.in / "textures");
         w.group("m.glb", {"m.glb", "textures"});
       },
       "obj", "invalid model dependency"},
      {"member path not portable",
       [](Workspace& w) {
         w.add("m.glb", "x");
         // No such file is created, and the message is still the one about the path: the name is
         // checked before the disk is consulted.
         w.group("m.glb", {"m.glb", "a\\b.png"});
       },
       "obj", "invalid file-group path a\\b.png"},
      {"undeclared entry",
       [](Workspace& w) {
         w.add("m.glb", "x");
         w.add("other.glb", "x");
         // Both files exist, but the entry must itself appear in `files`; being named by entryPath
         // does not declare it.
         w.group("m.glb", {"other.glb"});
       },
       "obj", "entry missing from file group"},
      {"entry neither GLB nor FBX",
       [](Workspace& w) {
         // This message comes after the group checks have passed, which lets other tests use an
         // .stl entry to show that those checks let an input through.
         w.add("m.stl", "x");
         w.group("m.stl", {"m.stl"});
       },
       "fbx", "conversion input must be GLB or FBX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new workspace per case keeps links and files of one case out of the next.
    Workspace w;
    c.setup(w);
    std::string got = failure(w.convert(c.format));
    // A trailing '*' means that only the start is compared: "read *" has 6 characters, so the
    // first 5, "read ", must match. `expected` must not be empty, as back() needs a last
    // character.
    if (c.expected.back() == '*') {
      EXPECT_EQ(got.substr(0, c.expected.size() - 1), c.expected.substr(0, c.expected.size() - 1)) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

// Creates a file of the given length without writing its contents. ftruncate only sets the size,
// so a file of almost 256 MiB takes next to no disk space or time. The function returns void
// because the ASSERT macros require it.
void make_sparse(const fs::path& p, std::uint64_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

TEST(ConverterInput, TotalSizeLimitIsInclusive) {
  // Runs once with the total exactly at the limit and once with a single byte more.
  for (std::uint64_t extra : {0u, 1u}) {
    Workspace w;
    w.add("m.stl", "solid");
    // "solid" is 5 bytes, so this file has the limit less 5 and the two members add up to the
    // limit when `extra` is 0. The size of file-group.json is not counted, or the first round
    // would already fail.
    make_sparse(w.in / "big.bin", ConverterLimits::input_bytes - 5 + extra);
    w.group("m.stl", {"m.stl", "big.bin"});
    // At the limit the checks pass and the entry's kind decides; one byte more is refused.
    EXPECT_EQ(failure(w.convert("obj")),
              extra == 0 ? "conversion input must be GLB or FBX" : "model input exceeds 256 MiB");
  }
}

// The .stl entry would be refused later for its kind. Getting the directory error instead shows
// that the output directory is created before the kind is looked at.
TEST(ConverterInput, ExistingOutputDirectoryIsRefused) {
  Workspace w;
  w.add("m.stl", "x");
  w.group("m.stl", {"m.stl"});
  fs::create_directories(w.out);
  std::string got = failure(w.convert("obj"));
  // Looks for the system's wording for an existing file and leaves the rest of the message open.
  EXPECT_NE(got.find("File exists"), std::string::npos) << got;
}

// A lone FBX entry is copied as a plain file, not zipped, and keeps its directory and the case of
// its name. The capital extension is recognised as FBX too.
TEST(ConverterPassThrough, SingleFbxIsCopiedAtItsEntryPath) {
  Workspace w;
  std::string fbx = testing::read_text(kTestModels / "box.fbx");
  // Stops when the sample gave no bytes, as comparing two empty texts at the end would prove
  // nothing.
  ASSERT_FALSE(fbx.empty());
  w.add("scene/Hero.FBX", fbx);
  w.group("scene/Hero.FBX", {"scene/Hero.FBX"});
  auto r = w.convert("fbx");
  ASSERT_TRUE(r.ok()) << failure(r);
  EXPECT_EQ(*r, w.out / "scene/Hero.FBX");
  EXPECT_EQ(testing::read_text(*r), fbx);
}

// Lists an archive's entries in the order they are stored, through the external unzip tool, which
// prints one name per line with -Z1. The path is put in single quotes for the shell, so it must
// not contain one itself.
std::vector<std::string> zip_names(const fs::path& zip) {
  auto r = testing::run_command("unzip -Z1 '" + zip.string() + "'");
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < r.output.size()) {
    std::size_t end = r.output.find('\n', start);
    // A last line without a newline runs to the end of the output; `start` then moves past the end
    // and the loop stops. For "a\nb\n" the names are cut at 0 and 2, and `start` ends at 4, the
    // size.
    if (end == std::string::npos) end = r.output.size();
    if (end > start) names.push_back(r.output.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

TEST(ConverterPassThrough, GroupsWithSeveralMembersArePackedWithTheirPaths) {
  Workspace w;
  w.add("scene/Hero.FBX", testing::read_text(kTestModels / "box.fbx"));
  w.add("textures/model.zip", "not a reserved name below the top");
  w.group("scene/Hero.FBX", {"scene/Hero.FBX", "textures/model.zip"});
  auto r = w.convert("fbx");
  ASSERT_TRUE(r.ok()) << failure(r);
  // With a second member the result is an archive at the top of the output directory, whatever
  // directory the entry is in.
  EXPECT_EQ(*r, w.out / "model.zip");
  // Comparing vectors checks the order of the entries as well as their names.
  EXPECT_EQ(zip_names(*r), (std::vector<std::string>{"scene/Hero.FBX", "textures/model.zip"}));

  // An OBJ entry asked for as OBJ is passed through without any model check, always zipped.
  Workspace obj;
  obj.add("m.obj", "not even parsed");
  obj.group("m.obj", {"m.obj"});
  auto zipped = obj.convert("obj");
  ASSERT_TRUE(zipped.ok()) << failure(zipped);
  EXPECT_EQ(*zipped, obj.out / "model.zip");
  EXPECT_EQ(zip_names(*zipped), (std::vector<std::string>{"m.obj"}));
}

TEST(ConverterPassThrough, ReservedNamesAtTheTopAreRefused) {
  // The names are matched without regard to case, while the message repeats the spelling of the
  // group.
  for (const char* name : {"Model.ZIP", "native-export.JSON", "third-party-notices.txt"}) {
    Workspace w;
    // An OBJ entry asked for as OBJ gets no model check, so its one-letter content cannot cause
    // the failure; the reserved name has to.
    w.add("m.obj", "o");
    w.add(name, "x");
    w.group("m.obj", {"m.obj", name});
    EXPECT_EQ(failure(w.convert("obj")), std::string("reserved model dependency name: ") + name);
  }
}

// Asking for FBX from FBX copies the file, but it is parsed first. Its textures must be declared
// members and it must have a mesh, unlike the OBJ pass-through, which looks at nothing inside the
// model.
TEST(ConverterPassThrough, FbxIsCheckedBeforeItIsCopied) {
  using fbx_fixture::AsciiFbx;
  struct Case {
    const char* name;
    AsciiFbx fbx;
    std::vector<std::pair<std::string, std::string>> extra;  // further members
    std::string expected;                                    // empty: success
  };
  // Each variant changes one field of the default fixture, so one rule is tested at a time.
  AsciiFbx textured;
  textured.texture_file = "textures/wood.png";
  AsciiFbx windows_path;
  // The pass-through refuses this path although a conversion accepts it and searches for the base
  // name, as ExternalTexturesAreFoundByTheirBaseName shows.
  windows_path.texture_file = "C:\\art\\wood.png";
  AsciiFbx no_mesh;
  no_mesh.with_geometry = false;
  const Case cases[] = {
      {"declared external texture", textured, {{"textures/wood.png", png_bytes(1, 2, 3)}}, ""},
      {"undeclared external texture", textured, {}, "FBX external texture is missing: textures/wood.png"},
      {"non-portable texture name",
       windows_path,
       {},
       "FBX external texture must use a declared relative path: invalid file-group path C:\\art\\wood.png"},
      {"no meshes", no_mesh, {}, "FBX contains no meshes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.add("m.fbx", c.fbx.render());
    std::vector<std::string> members = {"m.fbx"};
    // Extra members are both written and declared. A case without them therefore has the texture
    // neither on disk nor in the group.
    for (const auto& [path, bytes] : c.extra) {
      w.add(path, bytes);
      members.push_back(path);
    }
    w.group("m.fbx", members);
    auto r = w.convert("fbx");
    if (c.expected.empty()) {
      EXPECT_TRUE(r.ok()) << failure(r);
    } else {
      EXPECT_EQ(failure(r), c.expected);
    }
  }

  Workspace broken;
  broken.add("m.fbx", "Kaydara FBX Binary  \0garbage");
  broken.group("m.fbx", {"m.fbx"});
  std::string got = failure(broken.convert("fbx"));
  // rfind with position 0 can match only at the very start, so this tests for a prefix. What
  // follows it is the parser's own text.
  EXPECT_EQ(got.rfind("invalid FBX: ", 0), 0u) << got;
}

// ---- FBX conversion -------------------------------------------------------------------------------

Result<ModelScene> read_fixture(Workspace& w, const fbx_fixture::AsciiFbx& fbx,
                                const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  // Writes the fixture as m.fbx, with any extra members, and declares them all. The workspace
  // stays with the caller, so the files outlive the call.
  w.add("m.fbx", fbx.render());
  std::vector<std::string> members = {"m.fbx"};
  for (const auto& [path, bytes] : extra) {
    w.add(path, bytes);
    members.push_back(path);
  }
  w.group("m.fbx", members);
  json group = json::parse(testing::read_text(w.in / "file-group.json"));
  // Calls the reader directly, past the input checks, the output directory and the export of
  // convert(), so tests can inspect the ModelScene itself.
  return read_fbx_model(w.in / "m.fbx", w.in, group);
}

TEST(FbxConversion, MaterialDefaultsAndColours) {
  Workspace w;
  fbx_fixture::AsciiFbx fbx;  // a Lambert material: no shininess, so no roughness value
  auto scene = read_fixture(w, fbx);
  ASSERT_TRUE(scene.ok()) << scene.error().full();
  // The file has one material; the default material is appended after it.
  ASSERT_EQ(scene->materials.size(), 2u);
  const SceneMaterial& m = scene->materials[0];
  EXPECT_FLOAT_EQ(m.roughness, 0.5f);
  // Colour values in the file are taken as sRGB and stored as linear. Blue needs no conversion in
  // the expectation, as 1 maps to 1.
  EXPECT_FLOAT_EQ(m.base_color[0], srgb_to_linear(0.5f));
  EXPECT_FLOAT_EQ(m.base_color[1], srgb_to_linear(0.25f));
  EXPECT_FLOAT_EQ(m.base_color[2], 1.0f);
  EXPECT_FLOAT_EQ(m.base_color[3], 1.0f);
  // The appended default material keeps its own roughness of 1.
  EXPECT_FLOAT_EQ(scene->materials[1].roughness, 1.0f);
  ASSERT_EQ(scene->meshes.size(), 1u);
  EXPECT_EQ(scene->meshes[0].material, 0u);

  fbx_fixture::AsciiFbx plain;
  plain.with_material = false;
  Workspace w2;
  auto bare = read_fixture(w2, plain);
  ASSERT_TRUE(bare.ok()) << bare.error().full();
  ASSERT_EQ(bare->materials.size(), 1u);  // only the default material
  ASSERT_EQ(bare->meshes.size(), 1u);
  // Without a material in the file the default one moves to index 0, and the mesh falls back to
  // it.
  EXPECT_EQ(bare->meshes[0].material, 0u);
}

TEST(FbxConversion, InstancedMeshesAreBakedPerNodeInMetres) {
  fbx_fixture::AsciiFbx fbx;
  fbx.unit_scale_factor = 1;  // centimetres
  // One geometry is attached to both nodes, so the result must hold two meshes with their own
  // baked positions instead of one shared mesh.
  fbx.nodes = {{"first", {100, 0, 0}}, {"second", {0, 0, -200}}};
  Workspace w;
  auto scene = read_fixture(w, fbx);
  ASSERT_TRUE(scene.ok()) << scene.error().full();
  ASSERT_EQ(scene->nodes.size(), 2u);
  EXPECT_EQ(scene->nodes[0].name, "first");
  EXPECT_EQ(scene->nodes[1].name, "second");
  ASSERT_EQ(scene->meshes.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const SceneMesh& mesh = scene->meshes[i];
    EXPECT_EQ(mesh.node, i);
    EXPECT_FALSE(scene->nodes[i].parent.has_value());
    // A quad: two triangles, fully unindexed.
    ASSERT_EQ(mesh.positions.size(), 6u);
    // Every corner has its own vertex, so the indices simply count up. The quad's 4 corners become
    // 2 * 3 = 6 vertices.
    for (std::uint32_t k = 0; k < 6; ++k) EXPECT_EQ(mesh.indices[k], k);
    ASSERT_EQ(mesh.normals.size(), 6u);  // generated, as the file has none
    EXPECT_NEAR(mesh.normals[0][2], 1.0f, 1e-6);
  }
  // Vertex (1, 1, 0) cm under a node at (100, 0, 0) cm.
  auto has = [](const SceneMesh& m, Vec3 p) {
    // Searches all positions with a small tolerance, so the test does not depend on the order in
    // which the corners are emitted.
    for (const Vec3& q : m.positions) {
      if (std::abs(q[0] - p[0]) < 1e-6 && std::abs(q[1] - p[1]) < 1e-6 && std::abs(q[2] - p[2]) < 1e-6) return true;
    }
    return false;
  };
  // In metres the first mesh has (1 + 100) / 100 = 1.01 and 1 / 100 = 0.01. The second has z =
  // -200 / 100 = -2.
  EXPECT_TRUE(has(scene->meshes[0], {1.01f, 0.01f, 0}));
  EXPECT_TRUE(has(scene->meshes[1], {0.01f, 0.01f, -2.0f}));
}

TEST(FbxConversion, GeometricTransformsMoveOnlyTheirOwnNodesGeometry) {
  fbx_fixture::AsciiFbx fbx;
  // After the name come the node's translation, the offset of its geometry and, for the child, the
  // index of its parent. The numbers below come out unscaled, so the fixture's default unit is the
  // metre.
  fbx.nodes = {{"parent", {1, 0, 0}, {10, 0, 0}}, {"child", {0, 5, 0}, {0, 0, 0}, 0}};
  Workspace w;
  auto scene = read_fixture(w, fbx);
  ASSERT_TRUE(scene.ok()) << scene.error().full();
  ASSERT_EQ(scene->meshes.size(), 2u);
  ASSERT_EQ(scene->nodes.size(), 2u);
  EXPECT_EQ(scene->nodes[0].name, "parent");
  EXPECT_EQ(scene->nodes[1].name, "child");
  // The smallest coordinate along one axis. The quad starts at 0 on x and y, so this equals the
  // total offset applied to it. The mesh must have at least one position.
  auto lowest = [](const SceneMesh& m, int axis) {
    float v = m.positions[0][axis];
    for (const Vec3& p : m.positions) v = std::min(v, p[axis]);
    return v;
  };
  // The parent's geometry sits at 1 + 10; the child inherits only the parent's node transform.
  EXPECT_FLOAT_EQ(lowest(scene->meshes[0], 0), 11.0f);
  // x is 1 from the parent's node transform plus 0 of its own. Had the parent's geometric offset
  // been inherited, it would be 11.
  EXPECT_FLOAT_EQ(lowest(scene->meshes[1], 0), 1.0f);
  EXPECT_FLOAT_EQ(lowest(scene->meshes[1], 1), 5.0f);
}

TEST(FbxConversion, ExternalTexturesAreFoundByTheirBaseName) {
  fbx_fixture::AsciiFbx fbx;
  fbx.texture_file = "C:\\art\\wood.png";
  {
    Workspace w;
    // The Windows path names no member, but its last component, wood.png, matches exactly one.
    auto scene = read_fixture(w, fbx, {{"textures/wood.png", png_bytes(200, 100, 50)}});
    ASSERT_TRUE(scene.ok()) << scene.error().full();
    const SceneMaterial& m = scene->materials[0];
    ASSERT_EQ(m.textures.size(), 1u);
    EXPECT_EQ(m.textures[0].slot, TextureSlot::map_Kd);
    auto decoded = decode_texture_image(m.textures[0].png);
    ASSERT_TRUE(decoded.ok());
    // The first byte is the red of the first pixel, so the right image was attached and survived
    // re-encoding.
    EXPECT_EQ(decoded->pixels[0], 200);
  }
  {
    Workspace w;
    // Two members share the base name. The reader does not pick one; the result is the same error
    // as when none matches.
    auto scene = read_fixture(w, fbx, {{"a/wood.png", png_bytes(1, 1, 1)}, {"b/wood.png", png_bytes(2, 2, 2)}});
    ASSERT_FALSE(scene.ok());
    EXPECT_EQ(scene.error().full(), "FBX texture unavailable: wood.png");
  }
  {
    Workspace w;
    auto scene = read_fixture(w, fbx);
    ASSERT_FALSE(scene.ok());
    EXPECT_EQ(scene.error().full(), "FBX texture unavailable: wood.png");
  }
}

TEST(FbxConversion, FacesWithFewerThanThreeCornersGiveNoMesh) {
  fbx_fixture::AsciiFbx fbx;
  // Two faces of two corners each: the geometry exists but yields no triangle, so the conversion
  // has nothing to export.
  fbx.polygons = {{0, 1}, {2, 3}};
  Workspace w;
  w.add("m.fbx", fbx.render());
  w.group("m.fbx", {"m.fbx"});
  EXPECT_EQ(failure(w.convert("obj")), "model contains no triangle meshes");

  Workspace broken;
  // The brace is never closed. Converting reports a parse failure as "read FBX: ", while the
  // pass-through uses "invalid FBX: ".
  broken.add("m.fbx", "; FBX 7.4.0 project file\nObjects: {");
  broken.group("m.fbx", {"m.fbx"});
  std::string got = failure(broken.convert("obj"));
  EXPECT_EQ(got.rfind("read FBX: ", 0), 0u) << got;
}

TEST(FbxConversion, VertexQuotaCountsCornersPerNode) {
  // One part of 2,000,000 two-corner faces (counted, never triangulated) on `nodes` nodes.
  auto scene_with = [](std::size_t nodes, std::uint32_t extra_corners) {
    FbxInputScene fbx;
    FbxMeshPart part;
    // One position and all indices 0 suffice, since only the number of corners matters here.
    part.positions = {{0, 0, 0}};
    part.face_sizes.assign(2'000'000, 2);
    part.indices.assign(4'000'000, 0);
    fbx.parts.push_back(std::move(part));
    // Every node refers to part 0, so the large part is stored once however many nodes use it.
    for (std::size_t i = 0; i < nodes; ++i) fbx.nodes.push_back({"n", kIdentityMatrix, {0}});
    // Adds a second part with a single face of `extra_corners` corners on a node of its own, to go
    // past the quota by an exact amount.
    if (extra_corners > 0) {
      FbxMeshPart more;
      more.positions = {{0, 0, 0}};
      more.face_sizes = {extra_corners};
      more.indices.assign(extra_corners, 0);
      fbx.parts.push_back(std::move(more));
      fbx.nodes.push_back({"m", kIdentityMatrix, {1}});
    }
    // A scene without triangles is not refused at this level, so a failure can be put down to the
    // quota.
    return scene_from_fbx_input(fbx, {default_material()});
  };
  // Two corners per face, so 2,000,000 faces are 4,000,000 corners: exactly at the quota.
  EXPECT_TRUE(scene_with(1, 0).ok());
  // 4,000,000 + 1 corners, one too many.
  auto over = scene_with(1, 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().full(), "FBX exceeds vertex quota");
  // A mesh placed by two nodes counts twice.
  auto instanced = scene_with(2, 0);
  ASSERT_FALSE(instanced.ok());
  EXPECT_EQ(instanced.error().full(), "FBX exceeds vertex quota");
}

TEST(FbxConversion, ShippedSamplesConvertInMetres) {
  struct Case {
    const char* file;
    // The measured extent must lie between half this value and the value itself. Centimetres left
    // unscaled would be 100 times too large, and metres scaled by mistake 100 times too small, so
    // either slip leaves the band.
    float max_extent;  // the largest coordinate, in metres
  } cases[] = {
      {"box.fbx", 0.47f},            // binary, metres
      {"phong_cube.fbx", 0.006f},    // binary, centimetres
      {"cubes_nonames.fbx", 0.27f},  // ASCII, centimetres
      {"huesitos.fbx", 5.5f},        // binary, centimetres, skinned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Workspace w;
    w.add("m.fbx", testing::read_text(kTestModels / c.file));
    w.group("m.fbx", {"m.fbx"});
    json group = json::parse(testing::read_text(w.in / "file-group.json"));
    auto scene = read_fbx_model(w.in / "m.fbx", w.in, group);
    ASSERT_TRUE(scene.ok()) << scene.error().full();
    ASSERT_FALSE(scene->meshes.empty());
    float extent = 0;
    for (const auto& mesh : scene->meshes) {
      EXPECT_EQ(mesh.positions.size(), mesh.normals.size());
      EXPECT_EQ(mesh.indices.size(), mesh.positions.size());
      for (const auto& p : mesh.positions) {
        for (float v : p) extent = std::max(extent, std::abs(v));
      }
    }
    EXPECT_LE(extent, c.max_extent);
    EXPECT_GE(extent, c.max_extent * 0.5f);
  }
}

// Bytes that are not valid UTF-8 are written out as \xNN text and valid characters stay as they
// are. In the last case e6 a8 are the first two bytes of a three-byte character that is cut off,
// so each is escaped on its own.
TEST(ConverterChild, ErrorTextsStayUtf8) {
  EXPECT_EQ(escape_invalid_utf8("model \xff\xfe.fbx"), "model \\xff\\xfe.fbx");
  EXPECT_EQ(escape_invalid_utf8("模型.fbx"), "模型.fbx");
  EXPECT_EQ(escape_invalid_utf8("cut \xe6\xa8"), "cut \\xe6\\xa8");
}

// Runs in a forked child because a lowered hard limit cannot be raised again by an ordinary
// process and would bind the tests that follow. Each exit code names the check that failed.
TEST(ConverterChild, LimitsItsOwnAddressSpaceAndFileSize) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // _exit ends the child at once, without running the test program's exit handlers or flushing
    // its buffered output a second time.
    if (!limit_converter_process()) ::_exit(10);
    struct rlimit as {
    }, fsize{}, core{};
    ::getrlimit(RLIMIT_AS, &as);
    ::getrlimit(RLIMIT_FSIZE, &fsize);
    ::getrlimit(RLIMIT_CORE, &core);
    // A lower limit than the constant is accepted here, and the check is skipped where the
    // converter does not limit its address space. The hard limit must equal the soft one, or the
    // process could raise it again.
    if (kConverterLimitsAddressSpace && (as.rlim_cur > kConverterAddressSpaceLimit || as.rlim_max != as.rlim_cur))
      ::_exit(11);
    if (fsize.rlim_cur != kConverterFileSizeLimit || fsize.rlim_max != fsize.rlim_cur) ::_exit(12);
    if (core.rlim_cur != 0) ::_exit(15);
    // A write past the size limit fails instead of ending the process.
    char path[] = "/tmp/tandrel-limit-XXXXXX";
    // The name is unlinked straight after creation; the open descriptor keeps the file usable, and
    // nothing is left behind however the child ends.
    int fd = ::mkstemp(path);
    ::unlink(path);
    // Seeking past the end writes nothing and is allowed, so the one byte written next is the
    // first beyond the limit.
    if (fd < 0 || ::lseek(fd, static_cast<off_t>(kConverterFileSizeLimit), SEEK_SET) < 0) ::_exit(13);
    // By default such a write raises SIGXFSZ, which kills the process. EFBIG is seen only if
    // limit_converter_process has arranged for the signal not to do so.
    ssize_t n = ::write(fd, "x", 1);
    ::_exit(n < 0 && errno == EFBIG ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by a signal, such as SIGXFSZ, fails here and shows its number.
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A parent killed before its time-out can no longer kill its converter: the converter ends with it
// instead of running on with nobody to wait for it.
TEST(ConverterChild, EndsWhenItsParentIsKilled) {
  // Three generations are forked: a keeper, the parent to be killed and the converter. The keeper
  // shields the test process from the subreaper setting and from waiting for any child.
  pid_t keeper = ::fork();
  ASSERT_GE(keeper, 0);
  if (keeper == 0) {
    // The orphaned converter comes back to this process, which can then see how it ended.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(20);
    // The converter writes to this pipe once its limits are set. Killing the parent before that
    // could come too early for the converter to notice.
    int ready[2];
    if (::pipe(ready) != 0) ::_exit(21);
    pid_t parent = ::fork();
    if (parent == 0) {
      if (::fork() == 0) {
        ::alarm(20);  // left running, it ends by SIGALRM instead of hanging the test
        if (!limit_converter_process()) ::_exit(10);
        if (::write(ready[1], "x", 1) != 1) ::_exit(11);
        for (;;) ::pause();
      }
      ::close(ready[1]);
      // The parent only waits to be killed. It has closed its write end, so the pipe does not stay
      // open on its account.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    // With the other write ends closed, a converter that ends before writing makes the read return
    // 0 instead of blocking, which gives code 22.
    if (parent < 0 || ::read(ready[0], &c, 1) != 1) ::_exit(22);
    ::kill(parent, SIGKILL);
    int status = 0;
    ::waitpid(parent, &status, 0);
    // The parent must be reaped before this call. It too died by SIGKILL, so waiting for any child
    // could otherwise return it and pass without the converter having ended. A converter that
    // survives is ended by SIGALRM and gives 23.
    const pid_t converter = ::waitpid(-1, &status, 0);
    ::_exit(converter > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 23);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(keeper, &status, 0), keeper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "22: the converter could not start, 23: it outlived its parent";
}

}  // namespace
}  // namespace tandrel::native_model
