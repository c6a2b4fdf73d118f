/*
 * Checks SHA-256 against known digests and against itself, one-call hashing versus piecewise
 * updates, then the form of random UUIDs and strict Base64. The self-comparison covers lengths
 * that have no published digest at hand.
 */
#include "common/hash.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tandrel {
namespace {

TEST(Hash, Sha256KnownValues) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 parts;
  parts.update("a");
  parts.update("");
  // An empty update between the pieces must leave the state unchanged.
  parts.update("bc");
  EXPECT_EQ(parts.finish_hex(), sha256_hex("abc"));
  // These 56 bytes leave no room for the padding in the first 64-byte block, so a second one is
  // needed.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Short texts and files are hashed by different code: both must agree at every padding boundary
// and on both sides of the size where the text hashing hands over.
TEST(Hash, TextAndIncrementalHashesAgree) {
  std::string text;
  // Padding takes at least nine bytes, so 55 fills one block exactly and 56 spills over; 119 and
  // 120 do the same for two blocks. The sizes must rise, since the text grows from one to the
  // next.
  for (std::size_t size : {55, 56, 63, 64, 65, 119, 120, 128, 1000, 65535, 65536, 65537, 200000}) {
    while (text.size() < size) text.push_back(static_cast<char>(text.size() * 7 + 3));
    text.resize(size);
    Sha256 file;
    file.update(text);
    EXPECT_EQ(sha256_hex(text), file.finish_hex()) << size << " bytes";
  }
  for (std::size_t size = 0; size < 200; ++size) {
    const std::string bytes(size, '\xA5');
    Sha256 file;
    file.update(bytes);
    EXPECT_EQ(sha256_hex(bytes), file.finish_hex()) << size << " bytes";
  }
}

TEST(Hash, UuidVersion4Form) {
  std::set<std::string> seen;
  for (int k = 0; k < 64; ++k) {
    std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[13], '-');
    EXPECT_EQ(u[14], '4');
    EXPECT_EQ(u[18], '-');
    // The variant bits are binary 10, which leaves 8, 9, a or b for this digit.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_EQ(u[23], '-');
    for (char c : u) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Hash, Base64RoundTripAndStrictness) {
  // The explicit length keeps the zero byte, which would otherwise end the literal.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff", 2), "AP8="}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), plain);
  }
  // In order: padding too short, a lone digit, unused bits not zero ("Zg==" is the valid form), a
  // foreign character, and data after padding.
  for (const char* bad : {"Zg=", "Z===", "Zh==", "Zm9v!AAA", "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tandrel
