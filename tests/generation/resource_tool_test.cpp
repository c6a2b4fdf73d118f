// The key frame an animation starts from, named by a file or by a resource, resolved to the URL
// its request carries.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "generation/resource_tool.hpp"
#include "support/fake_generation.hpp"
#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::generation {
namespace {

// The refusals run first, while the server's request log is still empty; the two successful
// lookups after them do reach the server. Moving a successful call ahead of the log check would
// make that check fail.
TEST(FrameReference, ExactlyOneSourceResolvedToItsUrl) {
  test::FakeServer server;
  test::FakeGeneration generation(server);
  generation.add_resource({{"id", "frame-1"}, {"status", "available"}, {"url", "https://cdn.example/f1.png"}});
  const platform::ApiClient client = platform::create_api_client(server.api_url(), std::string("tok")).value();
  // Both durations are kept to milliseconds so that the test stays quick.
  const auto resolve = [&](std::optional<std::filesystem::path> file, std::optional<std::string> resource) {
    return resolve_frame_reference(client, file, resource, std::chrono::milliseconds(10),
                                   std::chrono::milliseconds(100));
  };
  struct Refusal {
    std::optional<std::filesystem::path> file;
    std::optional<std::string> resource;
    std::string message;
  };
  const Refusal refusals[] = {
      {std::nullopt, std::nullopt, "each animation frame requires a file or resource"},
      {std::nullopt, std::string("  "), "animation frame resource ID cannot be empty"},
      {std::filesystem::path("a.png"), std::string("frame-1"),
       "animation frame file and resource are mutually exclusive"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(resolve(r.file, r.resource).error().full(), r.message);
  // Missing, blank and doubled sources are all turned down before anything is sent.
  EXPECT_TRUE(server.requests().empty());

  // The ID was registered without spaces, so finding it shows that the surrounding blanks are
  // trimmed.
  EXPECT_EQ(resolve(std::nullopt, std::string(" frame-1 ")).value(), "https://cdn.example/f1.png");
  test::TempDir dir;
  const std::filesystem::path png = dir.path() / "f.png";
  // A PNG signature followed by zero bytes is enough content here; no complete image is needed.
  test::write_file(png, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0'));
  // A local file has no URL of its own, so the expected one is the address the fake server gives
  // to the upload.
  EXPECT_EQ(resolve(png, std::nullopt).value(), server.base_url() + "/cdn/uploads/img-1");
}

}  // namespace
}  // namespace tandrel::generation
