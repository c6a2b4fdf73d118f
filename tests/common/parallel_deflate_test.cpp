#include "common/parallel_deflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace tandrel {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// The whole stream through zlib's inflate: the input back, or a note of what went wrong.
std::vector<uint8_t> inflate_raw(const std::vector<uint8_t>& stream, size_t expected_size, std::string& problem) {
  std::vector<uint8_t> out(expected_size + 1);
  z_stream z{};
  inflateInit2(&z, -MAX_WBITS);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  if (rc != Z_STREAM_END) problem = "inflate returned " + std::to_string(rc);
  if (z.avail_in != 0) problem += " with " + std::to_string(z.avail_in) + " bytes left over";
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

// A 2 KiB random block repeated: matches reach back across every piece and part boundary, so a
// wrong dictionary gives wrong bytes, and a part without one compresses no better than noise.
std::vector<uint8_t> repeated_block(size_t size) {
  std::mt19937 rng(3);
  std::vector<uint8_t> block(2 << 10);
  for (auto& b : block) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = block[i % block.size()];
  return out;
}

std::vector<uint8_t> noise(size_t size) {
  std::mt19937 rng(9);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Each row: the input and how it is cut into parts (the last part ends the stream); with both
// compressors the joined stream inflates to the input with the right CRC-32 and size.
TEST(ParallelDeflate, JoinedPiecesInflateToTheInputWithItsCrc) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    std::vector<size_t> parts;  // sizes of all parts but the last, which takes the rest
    size_t max_compressed;      // 0: not checked
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, 16},
      {"empty parts only", {}, {0, 0}, 16},
      {"a few bytes", {'a', 'b', 'c'}, {}, 0},
      {"exactly one piece", noise(kMiB), {}, 0},
      {"pieces and a tail", noise(3 * kMiB + 7), {}, 0},
      {"parts of every size", noise(5 * kMiB + 3), {1, 40000, 3 * kMiB + 5, 0, 20, kMiB}, 0},
      {"whole parts, empty last", noise(2 * kMiB), {kMiB, kMiB}, 0},
      {"repeats across pieces", repeated_block(6 * kMiB), {}, 400 << 10},
      {"repeats across parts", repeated_block(6 * kMiB), {kMiB + 10, 2 * kMiB, 5000}, 400 << 10},
      {"repeats across short parts", repeated_block(128 << 10), std::vector<size_t>(60, 2000), 40 << 10},
  };
  for (auto engine : {ParallelDeflater::Engine::automatic, ParallelDeflater::Engine::zlib}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (engine == ParallelDeflater::Engine::zlib ? " (zlib)" : ""));
      ParallelDeflater deflater(engine);
      std::vector<uint8_t> stream;
      auto sink = [&](std::span<const uint8_t> bytes) {
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        return Status{};
      };
      size_t at = 0;
      for (size_t n : c.parts) {
        ASSERT_TRUE(deflater.write(std::span(c.input).subspan(at, n), false, sink).ok());
        at += n;
      }
      ASSERT_TRUE(deflater.write(std::span(c.input).subspan(at), true, sink).ok());
      std::string problem;
      EXPECT_TRUE(inflate_raw(stream, c.input.size(), problem) == c.input);
      EXPECT_EQ(problem, "");
      EXPECT_EQ(deflater.crc32(), static_cast<uint32_t>(crc32_z(0, c.input.data(), c.input.size())));
      EXPECT_EQ(deflater.total_in(), c.input.size());
      if (c.max_compressed != 0) {
        EXPECT_LE(stream.size(), c.max_compressed);
      }

      // The stream has ended: nothing more is taken.
      EXPECT_FALSE(deflater.write(std::span(c.input), true, sink).ok());
    }
  }
}

TEST(ParallelDeflate, SinkFailureIsReturned) {
  ParallelDeflater deflater;
  const std::vector<uint8_t> input = noise(2 * kMiB);
  auto r = deflater.write(input, true, [](std::span<const uint8_t>) -> Status { return Error("disk full"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "disk full");
}

}  // namespace
}  // namespace tandrel
