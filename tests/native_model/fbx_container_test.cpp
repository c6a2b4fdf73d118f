/*
 * Checks the binary FBX writer byte by byte: records and their end offsets, property encodings,
 * the footer, object names and the output cap. Most tests pass a body to write_file_with, which
 * runs it on a new file and returns the bytes, to be compared directly or parsed again by
 * FbxReader. A complete file is written as header, records and footer, in that order, with each
 * opened record closed before the footer. Single properties are written without any of these, as
 * their bytes do not depend on them.
 */
#include "native_model/fbx_container.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fbx_reader.hpp"
#include "temp_dir.hpp"

namespace tandrel::native_model {
namespace {

using P = FbxProperty;
using testing::FbxReader;
using testing::TempDir;

// Runs `body` on a writer for a new temporary file. The flush must come before the file is read
// back, and the bytes are returned by value because the directory goes away with this call. EXPECT
// is used because ASSERT cannot be used in a function that returns a value.
template <class Fn>
std::vector<std::uint8_t> write_file_with(Fn&& body) {
  TempDir dir;
  auto w = create_output_file(dir / "t.fbx");
  EXPECT_TRUE(w.ok());
  EXPECT_TRUE(body(*w).ok());
  EXPECT_TRUE(w->flush().ok());
  return testing::read_file(dir / "t.fbx");
}

TEST(FbxContainer, LeafAndNestedRecordsWithEndOffsets) {
  const auto bytes = write_file_with([](CappedFileWriter& w) -> Status {
    TRY(write_fbx_header(w));
    TRY_ASSIGN(auto outer, open_fbx_node(w, "Outer", {P::int32(7), P::string("x")}));
    TRY(write_fbx_node(w, "Leaf", {P::int64(-5), P::real64(2.5)}));
    TRY(close_fbx_node(w, outer));
    TRY_ASSIGN(auto empty, open_fbx_node(w, "Empty", {}));
    TRY(close_fbx_node(w, empty));
    TRY(write_fbx_node(w, "Bare"));
    return write_fbx_footer(w);
  });
  const auto file = FbxReader(bytes).parse();
  ASSERT_EQ(file.top.size(), 3u);
  const auto& outer = file.top[0];
  EXPECT_EQ(outer.name, "Outer");
  EXPECT_TRUE(outer.has_null_record);
  ASSERT_EQ(outer.children.size(), 1u);
  EXPECT_EQ(outer.props[0].i, 7);
  EXPECT_EQ(outer.props[1].s, "x");
  const auto& leaf = outer.children[0];
  EXPECT_FALSE(leaf.has_null_record);
  // With nothing nested, a record ends where its properties end.
  EXPECT_EQ(leaf.end, leaf.props_end);
  EXPECT_EQ(leaf.props[0].i, -5);
  EXPECT_EQ(leaf.props[1].d, 2.5);
  // 13 is the size of the null record that closes a list of children.
  EXPECT_EQ(outer.end, leaf.end + 13);
  // Opened and closed with nothing nested: no null record.
  const auto& empty = file.top[1];
  EXPECT_FALSE(empty.has_null_record);
  EXPECT_EQ(empty.end, empty.props_end);
  // A record head takes 13 bytes, three 4-byte fields and the name's length byte, followed by the
  // name: 5 letters here and 4 for "Bare" below.
  EXPECT_EQ(empty.end - empty.start, 13u + 5u);
  EXPECT_EQ(file.top[2].end - file.top[2].start, 13u + 4u);
}

TEST(FbxContainer, PropertyBytes) {
  struct Case {
    const char* what;
    FbxProperty prop;
    std::vector<std::uint8_t> bytes;
  };
  static const std::uint32_t kIdx[] = {0, 1, 2, 2, 1, 3};
  static const Vec2 kUv[] = {{0.25f, 0.25f}};
  // memcpy keeps the machine's byte order, so the expected bytes suit a little-endian machine.
  auto le32 = [](std::int32_t v) {
    std::vector<std::uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  auto cat = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto le64d = [](double v) {
    std::vector<std::uint8_t> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
  };
  // An array is its type letter, the count, 0 for uncompressed, the length in bytes and the
  // values; six 4-byte indices give 24. The last corner of a triangle is stored as -(i + 1), so 2
  // becomes -3 and 3 becomes -4. The second texture coordinate is flipped: 0.25 is written as 1 -
  // 0.25 = 0.75.
  const Case cases[] = {
      {"empty string", P::string(""), {'S', 0, 0, 0, 0}},
      {"empty array", P::float64_array({}), {'d', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"empty raw", P::raw({}), {'R', 0, 0, 0, 0}},
      {"int32", P::int32(-2), {'I', 0xfe, 0xff, 0xff, 0xff}},
      {"polygon indices", P::polygon_index_array(kIdx),
       cat({{'i'}, le32(6), le32(0), le32(24), le32(0), le32(1), le32(-3), le32(2), le32(1), le32(-4)})},
      {"uv", P::uv_array(kUv), cat({{'d'}, le32(2), le32(0), le32(16), le64d(0.25), le64d(0.75)})},
      {"sequence", P::int32_sequence(3), cat({{'i'}, le32(3), le32(0), le32(12), le32(0), le32(1), le32(2)})},
  };
  for (const auto& c : cases) {
    const auto bytes = write_file_with([&](CappedFileWriter& w) { return write_fbx_property(w, c.prop); });
    EXPECT_EQ(bytes, c.bytes) << c.what;
  }
}

TEST(FbxContainer, ColorsEncodedWithoutClamping) {
  static const Vec4 kColors[] = {{1.0f, 0.5f, -0.25f, 0.25f}};
  const auto bytes =
      write_file_with([&](CappedFileWriter& w) { return write_fbx_property(w, P::color_array(kColors)); });
  // 13 bytes of array head and four doubles.
  ASSERT_EQ(bytes.size(), 13u + 32u);
  double v[4];
  std::memcpy(v, bytes.data() + 13, 32);
  EXPECT_EQ(v[0], static_cast<double>(linear_to_srgb(1.0f)));
  EXPECT_NEAR(v[1], 0.7353569, 1e-6);
  // A negative value stays on the linear part of the sRGB curve and is not cut to 0. Alpha, below,
  // is not converted at all.
  EXPECT_EQ(v[2], static_cast<double>(12.92f * -0.25f));
  EXPECT_EQ(v[3], 0.25);
}

TEST(FbxContainer, FooterPaddingAlwaysOneToSixteen) {
  // Record names of different lengths move the footer through every residue modulo 16.
  bool saw_aligned = false;
  for (std::size_t len = 1; len <= 16; ++len) {
    const std::string name(len, 'N');
    const auto bytes = write_file_with([&](CappedFileWriter& w) -> Status {
      TRY(write_fbx_header(w));
      TRY(write_fbx_node(w, name));
      return write_fbx_footer(w);
    });
    const auto file = FbxReader(bytes).parse();
    // Null record, 16-byte id, 4 zero bytes, then padding.
    const std::uint64_t before_pad = file.footer_start + 16 + 4;
    // The file ends with 140 bytes that begin with the version number, so whatever lies between
    // the zero bytes and that tail is padding.
    const std::uint64_t pad = bytes.size() - 140 - before_pad;
    EXPECT_GE(pad, 1u);
    EXPECT_LE(pad, 16u);
    EXPECT_EQ((before_pad + pad) % 16, 0u);
    if (before_pad % 16 == 0) {
      saw_aligned = true;
      // An already aligned position gets a full 16 bytes, not 0.
      EXPECT_EQ(pad, 16u);
    }
    std::uint32_t version;
    std::memcpy(&version, bytes.data() + before_pad + pad, 4);
    EXPECT_EQ(version, 7400u);
    EXPECT_EQ(bytes[file.footer_start], 0xfa);
    EXPECT_EQ(bytes.back(), 0x0b);
  }
  // Makes sure that the loop really reached the aligned case.
  EXPECT_TRUE(saw_aligned);
}

TEST(FbxContainer, ObjectNamesAndMatrices) {
  // The name and class are joined by the bytes 0 and 1: 3 + 2 + 5 = 10 for "Hip". A NUL inside the
  // name is dropped, as it would look like the start of that separator.
  EXPECT_EQ(fbx_object_name("Hip", "Model"), std::string("Hip\0\x01Model", 10));
  EXPECT_EQ(fbx_object_name(std::string("a\0b", 3), "Video"), std::string("ab\0\x01Video", 9));
  EXPECT_EQ(fbx_object_name("", "Model"), std::string("\0\x01Model", 7));
  Mat4 m = kIdentityMatrix;
  m[12] = 0.1f;
  const auto d = matrix_to_f64(m);
  // The float is widened as it is, so the result is the double nearest to 0.1f, not 0.1.
  EXPECT_EQ(d[12], static_cast<double>(0.1f));
  EXPECT_EQ(d[15], 1.0);
}

TEST(FbxContainer, ArrayPastTheCapWritesNothing) {
  TempDir dir;
  auto w = create_output_file(dir / "t.fbx");
  ASSERT_TRUE(w.ok());
  // Leaves 20 bytes: enough for the 13-byte array head but not for the six numbers as well. The
  // whole property must be measured before its first byte is written, or the offset would have
  // moved.
  ASSERT_TRUE(w->seek(kOutputFileCap - 20).ok());
  std::vector<Vec3> v(2);
  Status s = write_fbx_property(*w, P::vec3_array(v));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "converted output exceeds 256 MiB");
  EXPECT_EQ(w->offset(), kOutputFileCap - 20);
}

}  // namespace
}  // namespace tandrel::native_model
