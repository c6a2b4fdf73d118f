// The rules of the server post-processing tools that decide before anything is paid: which long
// sides the call pricing offers an upscale for, the expanded outpaint size, and how the outpaint
// source's size is found (record, metadata, or the header of the downloaded image).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "generation/postprocess.hpp"
#include "support/fake_server.hpp"

namespace tandrel::generation {
namespace {

using json = nlohmann::json;
using test::Reply;

// The catalogue's owners with one upscale entry holding `variant`.
json owners_with(json variant, std::string endpoint = "default") {
  // json::array is spelled out for both lists so that a list of one object stays a list. With bare
  // braces the JSON library has to guess between an object and an array, and the pricing check
  // needs an array of entries, each with an array of variants.
  return json::array({{{"kind", "model"},
                       {"modelId", "topazlabs_enhance"},
                       {"endpointKey", std::move(endpoint)},
                       {"variants", json::array({std::move(variant)})}}});
}

// The charge mode is free, so the constraints alone settle whether the side is offered. A false
// result in a row built here cannot come from a missing price.
json priced(json constraints) {
  return {{"key", "upscale"}, {"requestConstraints", std::move(constraints)}, {"chargeMode", "free"}};
}

// Each row puts one variant into a fresh catalogue and asks about one long side. The constraint
// rows come first, then the rule rows, where the first rule that admits the side settles the
// answer and later rules are not consulted.
TEST(UpscalePricing, ConstraintsAndTheFirstAdmittingRuleDecide) {
  // An empty match admits whatever side is asked for. Placed last in a rule list, this entry shows
  // whether the search went on: it must not rescue a side that an earlier rule has already
  // admitted at 0 credits.
  const json credits_5 = {{"match", json::object()}, {"credits", 5}};
  struct Case {
    // Printed when a row fails, because the variants look too much alike to be told apart by their
    // values.
    const char* what;
    json variant;
    std::uint32_t side;
    bool offered;
  };
  // With gte 2048 and lt 6144, 2048 is inside and 6144 outside; with gt 2048 and lte 4096, 2048 is
  // outside and 4096 inside. The boolean row asks for side 1 so that true read as the number 1
  // would show up as a wrong match. In the credits 0 row, side 4096 passes over the 2048 rule,
  // meets the 4096 rule priced at 0 and is refused, although the last rule would charge 5.
  const std::vector<Case> cases = {
      {"free without rules", {{"key", "upscale"}, {"chargeMode", "free"}}, 6144, true},
      {"comma text", priced({{"long_side", "2048, 4096"}}), 4096, true},
      {"comma text, other side", priced({{"long_side", "2048, 4096"}}), 6144, false},
      {"unparsable pieces skipped", priced({{"long_side", "abc,4096"}}), 4096, true},
      {"bounds", priced({{"long_side", {{"gte", 2048}, {"lt", 6144}}}}), 2048, true},
      {"bounds, upper", priced({{"long_side", {{"gte", 2048}, {"lt", 6144}}}}), 6144, false},
      {"bounds as texts", priced({{"long_side", {{"gte", "2048"}, {"lt", "6144"}}}}), 4096, true},
      {"bounds as texts, upper", priced({{"long_side", {{"gte", "2048"}, {"lt", "6144"}}}}), 6144, false},
      {"bounds gt and lte", priced({{"long_side", {{"gt", 2048}, {"lte", 4096}}}}), 2048, false},
      {"bounds gt and lte, upper", priced({{"long_side", {{"gt", 2048}, {"lte", 4096}}}}), 4096, true},
      {"unknown bound", priced({{"long_side", {{"eq", 4096}}}}), 4096, false},
      {"empty bounds", priced({{"long_side", json::object()}}), 4096, false},
      {"other constraint member", priced({{"long_side", 4096}, {"mode", "x"}}), 4096, false},
      {"empty constraints", priced(json::object()), 4096, true},
      {"null constraints", priced(nullptr), 4096, true},
      {"constraints of another type", priced("4096"), 4096, false},
      {"integer", priced({{"long_side", 2048}}), 2048, true},
      {"2048.0 is not an integer", priced({{"long_side", 2048.0}}), 2048, false},
      {"negative", priced({{"long_side", -2048}}), 2048, false},
      {"nested arrays", priced({{"long_side", {2048, {"x", {4096}}}}}), 4096, true},
      {"empty array", priced({{"long_side", json::array()}}), 4096, false},
      {"boolean", priced({{"long_side", true}}), 1, false},
      {"first admitting rule has credits 0",
       {{"key", "upscale"},
        {"rules",
         {{{"match", {{"long_side", 2048}}}, {"credits", 5}},
          {{"match", {{"long_side", 4096}}}, {"credits", 0}},
          credits_5}}},
       4096,
       false},
      {"first admitting rule priced",
       {{"key", "upscale"}, {"rules", {{{"match", {{"long_side", 2048}}}, {"credits", 0}}, credits_5}}},
       4096,
       true},
      {"rule without match admits nothing", {{"key", "upscale"}, {"rules", {{{"credits", 5}}}}}, 4096, false},
      {"free rule",
       {{"key", "upscale"}, {"rules", {{{"match", json::object()}, {"billingMode", "free"}}}}},
       4096,
       true},
      {"credits as text",
       {{"key", "upscale"}, {"rules", {{{"match", json::object()}, {"credits", "5"}}}}},
       4096,
       false},
      {"negative credits",
       {{"key", "upscale"}, {"rules", {{{"match", json::object()}, {"credits", -1}}}}},
       4096,
       false},
      {"no rules", {{"key", "upscale"}}, 4096, false},
      {"disabled", {{"key", "upscale"}, {"enabled", false}, {"chargeMode", "free"}}, 4096, false},
      {"enabled null", {{"key", "upscale"}, {"enabled", nullptr}, {"chargeMode", "free"}}, 4096, true},
      {"other key", {{"key", "upscale_hd"}, {"chargeMode", "free"}}, 4096, false},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(check_upscale_pricing(owners_with(c.variant), c.side), c.offered) << c.what;
  }
  const json free = {{"key", "upscale"}, {"chargeMode", "free"}};
  // The variant is the same free one that the table accepts, so the refusal comes from the
  // endpoint key alone.
  EXPECT_FALSE(check_upscale_pricing(owners_with(free, "hd"), 4096));
  // An object where the list of entries belongs counts as no offer; it must not throw.
  EXPECT_FALSE(check_upscale_pricing(json::object(), 4096));
  // A later variant or entry can still offer what an earlier one does not.
  json owners = owners_with({{"key", "upscale"}, {"enabled", false}, {"chargeMode", "free"}});
  // The disabled variant stays first in the list, so the search has to go past it to reach the
  // free one.
  owners[0]["variants"].push_back(free);
  EXPECT_TRUE(check_upscale_pricing(owners, 4096));
}

// Margins are added to the source sides and the sum is held against the limits. Most rows use zero
// margins, so the source is itself the expanded size and its numbers sit directly on a limit or
// just past it.
TEST(OutpaintSize, ExpandedSizeTable) {
  args::image::OutpaintArgs margins;  // 256 on every side
  args::image::OutpaintArgs none;
  none.left = none.top = none.right = none.bottom = 0;
  args::image::OutpaintArgs huge = none;
  // The expanded width would be 16 + 2 * 4294967295 = 8589934606, which does not fit in 32 bits.
  // The row expects the ordinary refusal for it.
  huge.left = huge.right = 0xFFFFFFFFu;
  const std::string refused =
      "expanded size must be 16-aligned, at most 3840 per side, 655360..8294400 pixels and ratio 1:3..3:1";
  struct Case {
    ImageSize source;
    // Points at one of the three margin sets above, which therefore have to outlive the table.
    const args::image::OutpaintArgs* margins;
    std::optional<ImageSize> grown;  // none: refused with `message`
    std::string message;
  };
  // 1024 + 256 + 256 = 1536 is a multiple of 16, while 1000 + 512 = 1512 is not. 3840 x 2160 is
  // exactly 8294400 pixels and 1024 x 640 exactly 655360, so both limits are inclusive. 1280 x
  // 3840 is exactly 1:3, and 1264 x 3840 is narrower than that. The last two rows expect the
  // source message, which shows that the source is checked before its expanded size.
  const std::vector<Case> cases = {
      {{1024, 1024}, &margins, ImageSize{1536, 1536}, ""},
      {{1000, 1000}, &margins, std::nullopt, refused},
      {{3840, 2160}, &none, ImageSize{3840, 2160}, ""},
      {{3840, 2176}, &none, std::nullopt, refused},
      {{640, 512}, &none, std::nullopt, refused},
      {{1024, 640}, &none, ImageSize{1024, 640}, ""},
      {{1032, 1024}, &none, std::nullopt, refused},
      {{1024, 1032}, &none, std::nullopt, refused},
      {{1264, 3840}, &none, std::nullopt, refused},
      {{1280, 3840}, &none, ImageSize{1280, 3840}, ""},
      {{3584, 3584}, &margins, std::nullopt, refused},
      {{16, 16}, &huge, std::nullopt, refused},
      {{0, 100}, &none, std::nullopt, "invalid outpaint source dimensions"},
      {{3841, 1024}, &none, std::nullopt, "invalid outpaint source dimensions"},
  };
  for (const Case& c : cases) {
    auto grown = expanded_outpaint_size(c.source, *c.margins);
    if (c.grown) {
      // ASSERT leaves the test here on a refusal, before the next line dereferences a result that
      // holds no size.
      ASSERT_TRUE(grown) << c.source.width << "x" << c.source.height << ": " << grown.error().full();
      EXPECT_EQ(*grown, *c.grown);
    } else {
      ASSERT_FALSE(grown) << c.source.width << "x" << c.source.height;
      EXPECT_EQ(grown.error().full(), c.message);
    }
  }
}

// A JPEG header (no scan data) of width x height whose EXIF block gives `orientation`.
std::string jpeg_header(std::uint16_t width, std::uint16_t height, std::uint16_t orientation) {
  // The lengths are passed explicitly because the literals contain zero bytes, at which a plain
  // string literal would be cut off. Numbers are big-endian, as the leading MM announces, and the
  // 16-bit orientation fills the first half of its four-byte value field.
  std::string tiff = std::string("MM\0\x2A\0\0\0\x08", 8) + std::string("\0\x01", 2) +
                     std::string("\x01\x12\0\x03\0\0\0\x01", 8) +
                     std::string{static_cast<char>(orientation >> 8), static_cast<char>(orientation & 0xFF), 0, 0} +
                     std::string(4, '\0');
  const std::string exif = std::string("Exif\0\0", 6) + tiff;
  // High byte first, as JPEG segment lengths and sides are stored.
  auto be16 = [](std::size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; };
  // A segment length counts its own two bytes, hence exif.size() + 2. The frame header's 17 is 2
  // for the length, 1 for the precision, 4 for the sides, 1 for the component count and 9 for
  // three components. Height is written before width.
  return std::string("\xFF\xD8\xFF\xE1") + be16(exif.size() + 2) + exif + "\xFF\xC0" + be16(17) + "\x08" +
         be16(height) + be16(width) + "\x03" + std::string(9, '\x01') + "\xFF\xDA";
}

// A PNG signature and header chunk of width x height, padded to `size` bytes.
std::string png_header(std::uint32_t width, std::uint32_t height, std::size_t size = 0) {
  // PNG stores its integers high byte first.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The header chunk's 13 bytes are two four-byte sides and five bytes of format fields. The
  // checksums are written as zero, so these images suit a reader that takes the size without
  // verifying them.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height) +
                    std::string("\x08\x06\0\0\0", 5) + be32(0) + be32(0) + "IEND" + be32(0);
  // Padding goes after the end chunk and leaves the header bytes as they are. A size below the
  // natural length, such as the default 0, changes nothing.
  if (png.size() < size) png.resize(size, '\0');
  return png;
}

TEST(OutpaintSource, RecordThenMetadataThenTheDownloadedHeader) {
  test::FakeServer cdn;
  // 7 x 9 appears in none of the records below, so getting it back proves that the size came from
  // the download.
  cdn.reply("GET", "/small.png", Reply{200, png_header(7, 9), "image/png"});
  cdn.reply("GET", "/turned.jpg", Reply{200, jpeg_header(4000, 3000, 6), "image/jpeg"});
  cdn.reply("GET", "/upside.jpg", Reply{200, jpeg_header(4000, 3000, 3), "image/jpeg"});
  cdn.reply("GET", "/text.bin", Reply{200, "not an image at all", "application/octet-stream"});
  cdn.reply("GET", "/missing.png", Reply{404, "", "text/plain"});
  const std::string base = cdn.base_url();
  struct Case {
    const char* what;
    json record;
    std::optional<ImageSize> size;
    std::string message;
  };
  // Text sides are not numbers, so 30 x 40 comes from the metadata. A top-level height of 0 still
  // hides the metadata's 480, which leaves no usable size and leads to the download. Orientation 6
  // turns the stored 4000 x 3000 into 3000 x 4000, while 3 keeps it. A lone width of 5 is not
  // enough without a URL.
  const std::vector<Case> cases = {
      {"record", {{"width", 10}, {"height", 20}, {"cdnUrl", base + "/small.png"}}, ImageSize{10, 20}, ""},
      {"texts fall back to metadata",
       {{"width", "10"}, {"height", "20"}, {"metadata", {{"width", 30}, {"height", 40}}}},
       ImageSize{30, 40},
       ""},
      {"a top-level 0 is kept, so the image is probed",
       {{"width", 640}, {"height", 0}, {"metadata", {{"height", 480}}}, {"cdnUrl", base + "/small.png"}},
       ImageSize{7, 9},
       ""},
      {"empty cdnUrl, then url", {{"cdnUrl", ""}, {"url", base + "/small.png"}}, ImageSize{7, 9}, ""},
      {"quarter turn", {{"cdnUrl", base + "/turned.jpg"}}, ImageSize{3000, 4000}, ""},
      {"half turn", {{"url", base + "/upside.jpg"}}, ImageSize{4000, 3000}, ""},
      {"no URL",
       {{"width", 5}, {"cdnUrl", ""}},
       std::nullopt,
       "source has neither dimensions nor an original image URL"},
      {"unknown format", {{"cdnUrl", base + "/text.bin"}}, std::nullopt, "The image format could not be determined"},
      {"HTTP failure",
       {{"cdnUrl", base + "/missing.png"}},
       std::nullopt,
       "HTTP status client error (404 Not Found) for url (" + base + "/missing.png)"},
  };
  for (const Case& c : cases) {
    auto size = inspect_outpaint_source(c.record);
    if (c.size) {
      ASSERT_TRUE(size) << c.what << ": " << size.error().full();
      EXPECT_EQ(*size, *c.size) << c.what;
    } else {
      ASSERT_FALSE(size) << c.what;
      EXPECT_EQ(size.error().full(), c.message) << c.what;
    }
  }
  // The record alone answers: nothing was downloaded for the first two cases.
  EXPECT_EQ(cdn.count("GET", "/small.png"), 2u);
}

// EXIF orientations 5 to 8 turn the image a quarter, so its stored sides swap; 1 to 4 keep them.
TEST(OutpaintSource, OrientationsFiveToEightSwapTheStoredSides) {
  // The sides differ so that a swap can be seen; a square image would pass either way.
  const ImageSize stored{4000, 3000};
  const ImageSize turned{3000, 4000};
  struct Case {
    std::uint16_t orientation;
    ImageSize size;
  };
  const std::vector<Case> cases = {{1, stored}, {2, stored}, {3, stored}, {4, stored},
                                   {5, turned}, {6, turned}, {7, turned}, {8, turned}};
  test::FakeServer cdn;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    // Each orientation has its own path, so no reply replaces another on the shared server.
    const std::string path = "/o" + std::to_string(c.orientation) + ".jpg";
    cdn.reply("GET", path, Reply{200, jpeg_header(4000, 3000, c.orientation), "image/jpeg"});
    auto size = inspect_outpaint_source({{"cdnUrl", cdn.base_url() + path}});
    ASSERT_TRUE(size) << size.error().full();
    EXPECT_EQ(*size, c.size) << size->width << "x" << size->height;
  }
}

TEST(OutpaintSource, AtMost100MiBAreInspected) {
  test::FakeServer cdn;
  // The body is exactly as long as the limit and must still be read. The next one is a single byte
  // longer with the same valid header, so its refusal can only come from its length.
  cdn.reply("GET", "/edge.png", Reply{200, png_header(64, 32, kMaxOutpaintProbeBytes), "image/png"});
  cdn.reply("GET", "/over.png", Reply{200, png_header(64, 32, kMaxOutpaintProbeBytes + 1), "image/png"});
  auto edge = inspect_outpaint_source({{"cdnUrl", cdn.base_url() + "/edge.png"}});
  ASSERT_TRUE(edge) << edge.error().full();
  // The parentheses keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(*edge, (ImageSize{64, 32}));
  auto over = inspect_outpaint_source({{"cdnUrl", cdn.base_url() + "/over.png"}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().full(), "outpaint source exceeds the 100 MiB inspection limit");
}

}  // namespace
}  // namespace tandrel::generation
