// Canvas staging of a converted model: the single-FBX and model.zip branches, the model check,
// and a table of hostile archives built byte by byte (symlink attributes, duplicates, empty and
// too many entries, two models, sizes that lie).
#include "native_model/canvas_staging.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "native_model/temp_dir.hpp"

namespace tandrel::native_model {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::TempDir;
using testing::write_file;

// Builds ZIP archives in memory byte by byte, writes them or plain model files into a temporary
// directory, and checks what stage_canvas_model leaves on disk and returns. Each ZipEntry passes
// through build_zip, which writes a local header with its data and a matching central record;
// raw_deflate supplies the compressed bytes, and u16 and u32 lay out the numbers. Headers can thus
// disagree with the data they describe, which a normal ZIP writer would not allow. staging_error
// flattens a result to one string, so success and failure compare alike. Every test has its own
// TempDir, so no files are shared between tests.
const std::string kBinaryFbx =
    std::string("Kaydara FBX Binary  \0\x1a\0", 23) + std::string("\xe8\x1c\0\0", 4) + "rest";

// The case tables fill this struct by position, so a field that is moved or inserted shifts their
// values without necessarily failing to compile. New fields belong at the end, with a default.
struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = false;
  std::uint8_t made_on = 3;  // Unix
  // The upper 16 bits hold a Unix mode, here a regular file with permissions 0644. The u suffix
  // matters: 0100644 << 16 is 0x81A40000, which does not fit a signed 32-bit int.
  std::uint32_t external = 0100644u << 16;
  std::optional<std::uint32_t> declared_size;  // what the headers claim, when it differs
};

// ZIP numbers are little-endian, so the low byte goes first whatever the host's byte order. Bits
// above the sixteenth are dropped silently.
void u16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
// The low half goes first: 0x04034b50 comes out as the bytes 50 4b 03 04.
void u32(std::string& out, std::uint32_t v) {
  u16(out, v & 0xffff);
  u16(out, v >> 16);
}

std::string raw_deflate(const std::string& data) {
  z_stream z{};
  // The negative window size asks for a bare deflate stream without the zlib header and checksum,
  // which is the form ZIP method 8 stores.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case length, so the single Z_FINISH call below can complete
  // without a loop; the string is then cut to the bytes really written.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A ZIP archive with exactly these entries, headers and attributes.
std::string build_zip(const std::vector<ZipEntry>& entries) {
  // The central records are gathered apart while the members are written, because they must follow
  // the last member yet need each member's offset.
  std::string out, central;
  for (const ZipEntry& e : entries) {
    const std::string stored = e.deflate ? raw_deflate(e.data) : e.data;
    // The checksum covers the uncompressed bytes and stays true even when declared_size lies, so
    // such a case is wrong in its size alone.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const std::uint32_t size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    // A deflated member keeps its true compressed length, so its stream can still be found and
    // inflated and only the uncompressed size is false. A stored member puts the declared size in
    // both fields, as the two are equal for that method.
    const std::uint32_t compressed = e.deflate ? static_cast<std::uint32_t>(stored.size()) : size;
    // This must be read before the local header is appended, since the central record has to point
    // at the header's first byte. After a first stored member "a.png" holding "x", the next offset
    // is 30 + 5 + 1 = 36.
    const auto offset = static_cast<std::uint32_t>(out.size());
    // These 26 bytes are the same in both headers, so one lambda writes them and the two can't
    // drift apart. The flag 0x0800 marks names as UTF-8, and the date 0x21 is 1 January 1980, the
    // earliest the format can express.
    auto common = [&](std::string& h) {
      u16(h, 20);
      u16(h, 0x0800);
      u16(h, e.deflate ? 8 : 0);
      u16(h, 0);
      u16(h, 0x21);
      u32(h, crc);
      u32(h, compressed);
      u32(h, size);
      u16(h, static_cast<std::uint32_t>(e.name.size()));
      u16(h, 0);
    };
    u32(out, 0x04034b50);
    common(out);
    out += e.name;
    out += stored;
    u32(central, 0x02014b50);
    // The high byte names the system that made the entry and decides how the external attributes
    // are read. With the default 3 the field is 0x0314; the MS-DOS case passes 0.
    u16(central, (static_cast<std::uint32_t>(e.made_on) << 8) | 20);
    common(central);
    // Comment length, disk number and internal attributes stay zero. They can't be left out, as
    // the fields after them sit at fixed positions.
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, e.external);
    u32(central, offset);
    central += e.name;
  }
  // With no entries both parts are empty and only the 22-byte end record remains, which is still a
  // well-formed archive. The "no entries" case depends on that.
  const auto central_at = static_cast<std::uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  // The count is written twice, for this disk and for the whole archive. The field has 16 bits, so
  // 4097 still fits.
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, central_at);
  u16(out, 0);
  return out;
}

std::string staging_error(const Result<StagedCanvasModel>& r) { return r ? "staged" : r.error().full(); }

TEST(CanvasStaging, ArchiveMembersAreStagedWithTheirRoles) {
  TempDir dir;
  fs::create_directories(dir / "out");
  write_file(dir / "out" / "model.zip", build_zip({{"textures/", ""},
                                                   {"model.FBX", kBinaryFbx, true},
                                                   {"textures/wood.png", "PNGDATA", true},
                                                   {"readme.txt", "hello"}}));
  Result<StagedCanvasModel> staged = stage_canvas_model(dir / "out" / "model.zip");
  ASSERT_TRUE(staged) << staged.error().full();
  const fs::path root = dir / "out" / "canvas-model";
  EXPECT_EQ(staged->root, root);
  EXPECT_EQ(read_text(root / "model.FBX"), kBinaryFbx);
  EXPECT_EQ(read_text(root / "textures" / "wood.png"), "PNGDATA");
  EXPECT_EQ(read_text(root / "readme.txt"), "hello");
  // The "textures/" directory entry has no place in the file list. The model lists the other two
  // members as its dependencies, in archive order.
  const json expected = {{"entryPath", "model.FBX"},
                         {"files",
                          {{{"dependencies", {"textures/wood.png", "readme.txt"}},
                            {"mimeType", "application/vnd.autodesk.fbx"},
                            {"path", "model.FBX"},
                            {"role", "model"}},
                           {{"mimeType", "image/png"}, {"path", "textures/wood.png"}, {"role", "texture"}},
                           {{"mimeType", "text/plain"}, {"path", "readme.txt"}, {"role", "attachment"}}}},
                         {"kind", "model3d"},
                         {"schemaVersion", 1}};
  EXPECT_EQ(staged->manifest, expected);
  // The file is compared as text, so indentation counts and a trailing newline would fail. Key
  // order is stable because this json type sorts object keys.
  EXPECT_EQ(read_text(root / "canvas-file-group.json"), expected.dump(2));
  // Nothing else beside the archive: no leftover staging directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 2);

  // A second staging of the same export is refused, and leaves the first alone.
  EXPECT_EQ(staging_error(stage_canvas_model(dir / "out" / "model.zip")),
            "canvas-model directory already exists; exported archive is preserved");
  EXPECT_TRUE(fs::exists(root / "model.FBX"));
  EXPECT_TRUE(fs::exists(dir / "out" / "model.zip"));
}

TEST(CanvasStaging, HostileArchivesAreRefusedBeforeAnythingIsStaged) {
  std::vector<ZipEntry> too_many;
  for (int i = 0; i < 4096; ++i) {
    ZipEntry texture;
    texture.name = std::to_string(i);
    texture.name += ".png";
    // One byte is enough, but not none: an empty member is refused for its size, which would hide
    // the count rule.
    texture.data.push_back('x');
    too_many.push_back(texture);
  }
  // 4096 textures and the model make 4097 entries, one too many. The copy below drops the first
  // texture and keeps the model, leaving exactly 4096.
  too_many.push_back({"model.fbx", kBinaryFbx});
  std::vector<ZipEntry> at_limit(too_many.begin() + 1, too_many.end());
  // An expected error needs only to occur within the real one. The sizes sit on the edges of the
  // rules: kBinaryFbx has 31 bytes, so 10 claims too little and 4000 too much, while 134,217,728 +
  // 134,217,729 is one byte over 256 MiB although each member alone is below it.
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string error;  // empty: staged
  } cases[] = {
      {"symlink by mode",
       {{"model.fbx", kBinaryFbx}, {"link.png", "/etc/passwd", false, 3, 0120777u << 16}},
       "FBX archive contains a symbolic link"},
      {"link mode made on MS-DOS is no link",
       {{"model.fbx", kBinaryFbx}, {"a.png", "x", false, 0, 0120777u << 16}},
       ""},
      {"duplicate", {{"model.fbx", kBinaryFbx}, {"a.png", "x"}, {"a.png", "y"}}, "duplicate FBX archive path"},
      {"duplicate of a directory entry",
       {{"model.fbx", kBinaryFbx}, {"t/", ""}, {"t", "y"}},
       "duplicate FBX archive path"},
      {"empty member", {{"model.fbx", kBinaryFbx}, {"a.png", ""}}, "FBX archive exceeds supported size"},
      {"reserved name",
       {{"model.fbx", kBinaryFbx}, {"Canvas-File-Group.JSON", "{}"}},
       "FBX archive uses a reserved manifest path"},
      {"escaping name", {{"model.fbx", kBinaryFbx}, {"../evil.png", "x"}}, "file-group path ../evil.png"},
      {"two models", {{"a.fbx", kBinaryFbx}, {"b.FBX", kBinaryFbx}}, "FBX archive must contain one model entry"},
      {"no model", {{"a.png", "x"}}, "FBX archive must contain one model entry"},
      {"no entries", {}, "invalid FBX archive member count"},
      {"4097 entries", too_many, "invalid FBX archive member count"},
      {"4096 entries", at_limit, ""},
      {"size claims less than the data",
       {{"model.fbx", kBinaryFbx, true, 3, 0100644u << 16, 10}},
       "FBX archive member size mismatch"},
      {"size claims more than the data", {{"model.fbx", kBinaryFbx, true, 3, 0100644u << 16, 4000}}, "mismatch"},
      {"size over 256 MiB",
       {{"model.fbx", kBinaryFbx, true, 3, 0100644u << 16, 268'435'457}},
       "FBX archive exceeds supported size"},
      // Exactly at the limit the size rule passes; extraction then finds the data shorter.
      {"size of exactly 256 MiB",
       {{"model.fbx", kBinaryFbx, true, 3, 0100644u << 16, 268'435'456}},
       "FBX archive member size mismatch"},
      {"two members over 256 MiB together",
       {{"a.png", "x", true, 3, 0100644u << 16, 134'217'728},
        {"model.fbx", kBinaryFbx, true, 3, 0100644u << 16, 134'217'729}},
       "FBX archive exceeds supported size"},
      {"model that is not FBX", {{"model.fbx", "just text"}}, "export did not contain an FBX model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "model.zip", build_zip(c.entries));
    Result<StagedCanvasModel> staged = stage_canvas_model(dir / "model.zip");
    if (c.error.empty()) {
      EXPECT_TRUE(staged) << staging_error(staged);
      continue;
    }
    // A fatal check, because error() is read next and a staged result has none. It ends the whole
    // test, so later cases don't run.
    ASSERT_FALSE(staged);
    EXPECT_NE(staged.error().full().find(c.error), std::string::npos) << staged.error().full();
    // A refused archive leaves nothing beside it except what the model check saw staged.
    if (c.error != "export did not contain an FBX model") {
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
  }
}

TEST(CanvasStaging, SingleFbxIsItsOwnGroup) {
  TempDir dir;
  write_file(dir / "model.fbx", kBinaryFbx);
  Result<StagedCanvasModel> staged = stage_canvas_model(dir / "model.fbx");
  ASSERT_TRUE(staged) << staged.error().full();
  // Unlike an archive, a lone model isn't copied into a canvas-model directory; its own directory
  // becomes the root.
  EXPECT_EQ(staged->root, dir.path());
  EXPECT_EQ(staged->manifest["entryPath"], "model.fbx");
  // json::array is spelled out because an empty brace pair would become null, and nested braces
  // around one object are ambiguous.
  EXPECT_EQ(staged->manifest["files"], json::array({{{"dependencies", json::array()},
                                                     {"mimeType", "application/vnd.autodesk.fbx"},
                                                     {"path", "model.fbx"},
                                                     {"role", "model"}}}));
  EXPECT_TRUE(fs::exists(dir / "canvas-file-group.json"));

  // The content is no archive at all, yet the error asked for below is about the file type, so the
  // mixed-case ending isn't taken for a ZIP.
  write_file(dir / "MODEL.Zip", "not looked into");
  write_file(dir / "model.obj", "v 0 0 0");
  write_file(dir / "ascii.fbx", "\n ; FBX 7.4.0 project file\nFBXHeaderExtension: {\n}\n");
  write_file(dir / "text.fbx", "; a note about FBX\n");
  EXPECT_EQ(staging_error(stage_canvas_model(dir / "MODEL.Zip")), "canvas model export requires an FBX file");
  EXPECT_EQ(staging_error(stage_canvas_model(dir / "model.obj")), "canvas model export requires an FBX file");
  EXPECT_EQ(staging_error(stage_canvas_model("model.fbx")), "export has no output directory");
  // The manifest from the first staging already stands here, so a regular file under that name
  // doesn't block another single-FBX export. This model also shows that leading white space before
  // the ASCII header is accepted.
  EXPECT_EQ(staging_error(stage_canvas_model(dir / "ascii.fbx")), "staged");
  EXPECT_EQ(staging_error(stage_canvas_model(dir / "text.fbx")), "export did not contain an FBX model");
  // No such file was created, so the name is refused before a missing file is reported.
  EXPECT_EQ(staging_error(stage_canvas_model(dir / "bad\xff.fbx")), "export name is not UTF-8");
}

// The single-FBX manifest is written into the user's own directory: a link standing under its
// name is not followed, so the file it points at keeps its bytes.
TEST(CanvasStaging, SingleFbxManifestNeverWritesThroughALink) {
  TempDir dir;
  write_file(dir / "model.fbx", kBinaryFbx);
  write_file(dir / "notes.txt", "mine");
  fs::create_symlink(dir / "notes.txt", dir / "canvas-file-group.json");
  Result<StagedCanvasModel> staged = stage_canvas_model(dir / "model.fbx");
  // Staging fails as a whole; the checks below show that it neither wrote through the link nor
  // replaced it.
  EXPECT_FALSE(staged);
  EXPECT_EQ(read_text(dir / "notes.txt"), "mine");
  EXPECT_TRUE(fs::is_symlink(dir / "canvas-file-group.json"));
}

}  // namespace
}  // namespace tandrel::native_model
