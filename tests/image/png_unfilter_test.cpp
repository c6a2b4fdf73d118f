#include "image/png_unfilter.hpp"

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "png_fixtures.hpp"

namespace tandrel::image {
namespace {

// The filters undone byte by byte as the format defines them; the row above is RGBA (zeros
// without one), the result RGBA with alpha 255 for RGB.
std::vector<uint8_t> reference(uint8_t filter, int bpp, const std::vector<uint8_t>& raw, const uint8_t* prev,
                               uint32_t width) {
  std::vector<uint8_t> out(size_t{width} * 4, 255);
  for (uint32_t p = 0; p < width; ++p) {
    for (int k = 0; k < bpp; ++k) {
      const int a = p > 0 ? out[size_t{p - 1} * 4 + k] : 0;
      const int b = prev ? prev[size_t{p} * 4 + k] : 0;
      const int c = prev && p > 0 ? prev[size_t{p - 1} * 4 + k] : 0;
      const int pred = filter == 0   ? 0
                       : filter == 1 ? a
                       : filter == 2 ? b
                       : filter == 3 ? (a + b) / 2
                                     : testing_png::paeth(a, b, c);
      out[size_t{p} * 4 + k] = static_cast<uint8_t>(raw[size_t{p} * bpp + k] + pred);
    }
  }
  return out;
}

// Every filter, for RGB and RGBA, at widths around the four-pixel steps of the vector code, with
// and without a row above, into a separate row and in place over the row above. Rows mix runs of
// equal bytes (ties between the Paeth candidates) with noise (every branch).
TEST(PngUnfilter, EveryFilterMatchesTheDefinition) {
  struct Case {
    uint32_t width;
    bool has_prev;
    bool in_place;
  };
  const Case cases[] = {{1, false, false}, {1, true, false},   {1, true, true},   {3, true, false},
                        {4, false, false}, {4, true, true},    {5, true, false},  {7, false, false},
                        {8, true, false},  {9, true, true},    {16, true, false}, {17, false, false},
                        {33, true, true},  {301, true, false}, {301, true, true}};
  std::mt19937 rng(5);
  for (int bpp : {3, 4}) {
    for (uint8_t filter = 0; filter <= 4; ++filter) {
      for (const Case& c : cases) {
        const std::string what = "bpp " + std::to_string(bpp) + " filter " + std::to_string(filter) + " width " +
                                 std::to_string(c.width) + (c.has_prev ? " with a row above" : " first row") +
                                 (c.in_place ? " in place" : "");
        std::vector<uint8_t> raw(size_t{c.width} * bpp + kUnfilterSlack), prev(size_t{c.width} * 4);
        for (size_t i = 0; i < raw.size(); ++i) raw[i] = (i / 5) % 2 ? static_cast<uint8_t>(rng()) : 0;
        for (size_t i = 0; i < prev.size(); ++i) {
          prev[i] = (i / 7) % 2 ? static_cast<uint8_t>(rng()) : 200;
          if (bpp == 3 && i % 4 == 3) prev[i] = 255;  // rows of RGB files come out opaque
        }
        const std::vector<uint8_t> raw_row(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(c.width) * bpp);
        const std::vector<uint8_t> expected =
            reference(filter, bpp, raw_row, c.has_prev ? prev.data() : nullptr, c.width);
        std::vector<uint8_t> out(size_t{c.width} * 4, 0x5A);
        uint8_t* target = c.in_place ? prev.data() : out.data();
        unfilter_row(filter, bpp, raw.data(), c.has_prev ? prev.data() : nullptr, target, c.width);
        EXPECT_EQ(std::vector<uint8_t>(target, target + size_t{c.width} * 4), expected) << what;
      }
    }
  }
}

}  // namespace
}  // namespace tandrel::image
