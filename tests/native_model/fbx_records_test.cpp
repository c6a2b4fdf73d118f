// The record walk run before the FBX reader: small record trees, sound and damaged in one place
// each, in both offset widths; then real files it must let through.
#include "native_model/fbx_records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "native_model/fbx.hpp"
#include "native_model/fbx_record_builder.hpp"
#include "native_model/scene_fixtures.hpp"
#include "native_model/temp_dir.hpp"

namespace tandrel::native_model {
namespace {

namespace fs = std::filesystem;
using testing::FbxBytes;
using testing::put_le;
using testing::RecordBuilder;
using testing::RecordProp;

// Builds small binary FBX trees, damages one field at a time and compares what check_fbx_records
// reports with the expected text. tree() makes a sound file and records where its parts lie, so
// that a case can patch a field by offset without parsing. The cases run in the 32-bit and the
// 64-bit layout from the same offset arithmetic, with word and header carrying the difference.
// Later tests cover the nesting limit, files written by write_fbx_document and installed sample
// files that must be accepted.
constexpr std::uint32_t kZeroInts = 1000;

// Objects { Geometry: 7, "Cube", true { Vertices: 6 raw doubles; Index: zlib zeros } } and a
// record whose nested list is only its null record, then the end of the top level.
struct Tree {
  FbxBytes bytes;
  std::size_t word = 0, header = 0;
  // Absolute offsets into bytes. Each start is where a record header begins, and each end is the
  // first byte after that record, including its null record if it has one.
  std::size_t geometry = 0, geometry_end = 0, vertices = 0, vertices_end = 0, index = 0, empty = 0, top_end = 0;
  // Offsets of the array's type code; its count follows at +1, its encoding at +5 and its stored
  // length at +9, each 4 bytes wide.
  std::size_t vertices_array = 0, index_array = 0;
  std::size_t index_stored = 0;  // the zlib bytes of Index

  void set(std::size_t at, std::uint64_t value, std::size_t width) { put_le(bytes, at, value, width); }
  // Patches a record header field, whose width depends on the version: the end offset at +0, the
  // property count at +word and the property list length at +2 * word.
  void set_word(std::size_t at, std::uint64_t value) { put_le(bytes, at, value, word); }
};

Tree tree(std::uint32_t version) {
  RecordBuilder b(version);
  Tree t;
  const std::size_t objects = b.open("Objects");
  t.geometry = b.open("Geometry", {RecordProp::int64(7), RecordProp::text("Cube"), RecordProp::boolean(true)});
  // Six doubles store 48 bytes, the number that the raw array errors below quote.
  t.vertices = b.leaf("Vertices", {RecordProp::doubles({0, 1, 2, 3, 4, 5})});
  t.vertices_end = b.size();
  const RecordProp zeros = RecordProp::zlib_zeros(kZeroInts);
  // The 13 bytes taken off are the type code and three 4-byte fields, which leaves the compressed
  // data.
  t.index_stored = zeros.bytes.size() - 13;
  t.index = b.leaf("Index", {zeros});
  // Inner records close before outer ones, because close() stores the current size as the end
  // offset.
  b.close(t.geometry, true);
  t.geometry_end = b.size();
  b.close(objects, true);
  t.empty = b.open("Empty");
  b.close(t.empty, true);
  t.top_end = b.size();
  t.bytes = b.finish();
  t.word = b.word();
  t.header = b.header();
  // The header is followed by the name, so 8 skips "Vertices" and 5 below skips "Index".
  t.vertices_array = t.vertices + t.header + 8;
  t.index_array = t.index + t.header + 5;
  return t;
}

std::string outcome(const Status& s) { return s ? "accepted" : s.error().full(); }

TEST(FbxRecords, SizesThatCannotBeTrueAreRefused) {
  struct Case {
    const char* what;
    // Offsets are built from field sizes. In Geometry, header + 8 skips the name to the Int64
    // property, 9 more skip that property's code and value, and 1 more skips the string's type
    // code to reach its length. The property count there is really 3, so 4 and 2 are wrong in
    // either direction.
    std::function<void(Tree&)> change;
    // Sizes in the messages are count times element size: 0x10000000 doubles are 2147483648 bytes,
    // and 0xffffffff doubles are 34359738360, which needs more than 32 bits. For the zlib limit,
    // the division by 4 rounds down to the largest count of Int32s that fits, so one more must be
    // refused.
    std::string expected;  // "accepted", or a part of the error
    // Only the two cases on the total set this. The tree declares 48 bytes of doubles and 4 * 1000
    // of integers, 4048 in all: a limit of 4047 refuses it and 4048 accepts it.
    std::uint64_t array_limit = kFbxArrayBytesLimit;
  } cases[] = {
      {"sound tree", [](Tree&) {}, "accepted"},
      {"raw array longer than its record", [](Tree& t) { t.set(t.vertices_array + 1, 0x10000000, 4); },
       "declares 2147483648 bytes, more than the 48 bytes left in its record"},
      {"raw array of the largest count", [](Tree& t) { t.set(t.vertices_array + 1, 0xffffffff, 4); },
       "declares 34359738360 bytes, more than the 48 bytes left in its record"},
      {"zlib array at zlib's largest ratio",
       [](Tree& t) { t.set(t.index_array + 1, (t.index_stored * kZlibMaxRatio + kZlibRatioSlack) / 4, 4); },
       "accepted"},
      {"zlib array past zlib's largest ratio",
       [](Tree& t) { t.set(t.index_array + 1, (t.index_stored * kZlibMaxRatio + kZlibRatioSlack) / 4 + 1, 4); },
       "of zlib data, more than zlib can expand (1032 to 1)"},
      {"zlib array declaring gigabytes", [](Tree& t) { t.set(t.index_array + 1, 0x18000000, 4); },
       "declares 1610612736 bytes from "},
      {"zlib data past its record", [](Tree& t) { t.set(t.index_array + 9, 0x7fffffff, 4); },
       "stores 2147483647 bytes, more than the "},
      {"unknown array encoding", [](Tree& t) { t.set(t.index_array + 5, 2, 4); }, "unknown FBX array encoding 2"},
      {"arrays over the total", [](Tree&) {}, "FBX arrays declare more than 4047 bytes in all", 48 + 4 * kZeroInts - 1},
      {"arrays at the total", [](Tree&) {}, "accepted", 48 + 4 * kZeroInts},
      {"record ending past the file", [](Tree& t) { t.set_word(t.empty, t.bytes.size() + 1); }, ", outside the file"},
      {"record ending past its parent", [](Tree& t) { t.set_word(t.vertices, t.geometry_end); },
       ", outside the record ending at byte"},
      {"record ending before its name", [](Tree& t) { t.set_word(t.vertices, t.vertices + 1); },
       ", outside the record ending at byte"},
      {"property list past its record",
       [](Tree& t) { t.set_word(t.vertices + 2 * t.word, t.vertices_end - t.vertices_array + 1); },
       "of properties, more than its"},
      {"more properties than the list holds", [](Tree& t) { t.set_word(t.geometry + t.word, 4); },
       "run past their declared length"},
      {"fewer properties than the list holds", [](Tree& t) { t.set_word(t.geometry + t.word, 2); },
       "short of their declared length"},
      {"unknown property type", [](Tree& t) { t.bytes[t.geometry + t.header + 8] = 'X'; },
       "unknown FBX property type 0x58"},
      {"string past its record", [](Tree& t) { t.set(t.geometry + t.header + 8 + 9 + 1, 0xffffff, 4); },
       "runs past its record"},
      {"nested list without its null record", [](Tree& t) { t.bytes[t.geometry_end - t.header] = 1; },
       "does not end with a null record"},
      {"null record inside a list", [](Tree& t) { t.set_word(t.vertices, 0); }, "before the end of its list"},
      {"nested list without room for its null record", [](Tree& t) { t.set_word(t.vertices, t.vertices_end + 1); },
       "has no room for the null record"},
      {"file ending inside its header", [](Tree& t) { t.bytes.resize(26); }, "FBX file ends inside its header"},
      {"file ending inside a record header",
       [](Tree& t) {
         // Drops the top-level null record and the footer, so the bytes added next stand where
         // another record would begin.
         t.bytes.resize(t.top_end);
         // Five bytes are fewer than a record header in either layout, 13 or 25 bytes.
         t.bytes.insert(t.bytes.end(), 5, 1);
       },
       "is cut off by the file"},
      {"file ending after its last record", [](Tree& t) { t.bytes.resize(t.top_end); }, "accepted"},
      {"text that is not binary FBX", [](Tree& t) { t.bytes.assign(t.bytes.size(), ';'); }, "accepted"},
  };
  for (std::uint32_t version : {7400u, 7500u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " in " + std::to_string(version));
      // A fresh tree for each case keeps one case's damage out of the next.
      Tree t = tree(version);
      c.change(t);
      const std::string got = outcome(check_fbx_records(t.bytes, c.array_limit));
      if (c.expected == "accepted") {
        EXPECT_EQ(got, "accepted");
      } else {
        // A part of the message is enough, since byte positions in it differ between the two
        // layouts.
        EXPECT_NE(got.find(c.expected), std::string::npos) << got;
      }
    }
  }
}

// Each level a record whose nested list holds the next one; the innermost one's list is empty.
FbxBytes nested(std::uint32_t version, std::size_t levels) {
  RecordBuilder b(version);
  std::vector<std::size_t> starts;
  // Each open() without a close() in between nests the record in the previous one.
  for (std::size_t i = 0; i < levels; ++i) starts.push_back(b.open("N", {RecordProp::int32(static_cast<int>(i))}));
  // Runs from the innermost record outwards, so that each end offset covers the null records
  // already added inside it. The decrement within the condition lets the unsigned index stop after
  // 0.
  for (std::size_t i = levels; i-- > 0;) b.close(starts[i], true);
  return b.finish();
}

TEST(FbxRecords, NestingIsBounded) {
  for (std::uint32_t version : {7400u, 7500u}) {
    SCOPED_TRACE(version);
    // The limit itself is still allowed: 64 levels pass and 65 are refused.
    EXPECT_EQ(outcome(check_fbx_records(nested(version, kFbxRecordDepthLimit))), "accepted");
    const std::string deeper = outcome(check_fbx_records(nested(version, kFbxRecordDepthLimit + 1)));
    EXPECT_NE(deeper.find("FBX records nested deeper than 64 levels at byte"), std::string::npos) << deeper;
  }
}

FbxBytes read_bytes(const fs::path& path) {
  // Binary mode keeps the bytes as stored on platforms that translate line ends. A file that
  // cannot be opened yields an empty vector.
  std::ifstream in(path, std::ios::binary);
  return FbxBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the program writes, and binary files of other exporters that the reader takes (zlib arrays
// among them), pass.
TEST(FbxRecords, RealFilesPass) {
  for (const ModelScene& scene : {testing::minimal_scene(), testing::skinned_scene()}) {
    testing::TempDir out;
    auto written = write_fbx_document(scene, out.path());
    ASSERT_TRUE(written.ok()) << written.error().full();
    const FbxBytes bytes = read_bytes(*written);
    // The walk accepts text that is not binary FBX, so without this check the acceptance below
    // would prove nothing.
    ASSERT_TRUE(is_binary_fbx(bytes));
    EXPECT_EQ(outcome(check_fbx_records(bytes)), "accepted");
  }
  const fs::path samples = "/usr/share/assimp/models/FBX";
  // Placed after the loop above, so the program's own output is checked even where the samples are
  // missing.
  if (!fs::exists(samples)) GTEST_SKIP() << "assimp-testmodels is not installed";
  for (const char* name :
       {"box.fbx", "boxWithCompressedCTypeArray.FBX", "boxWithUncompressedCTypeArray.FBX",
        "animation_with_skeleton.fbx", "huesitos.fbx", "phong_cube.fbx", "spider.fbx", "global_settings.fbx"}) {
    SCOPED_TRACE(name);
    const FbxBytes bytes = read_bytes(samples / name);
    ASSERT_TRUE(is_binary_fbx(bytes));
    EXPECT_EQ(outcome(check_fbx_records(bytes)), "accepted");
  }
}

}  // namespace
}  // namespace tandrel::native_model
