// Owned delivery and the CDN downloads under it: names, suffix rules, re-encoding, results
// directories, redirects, and that nothing partial is left under a final name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "delivery/media_commands.hpp"
#include "delivery/owned_delivery.hpp"
#include "delivery/result_downloads.hpp"
#include "local/image_codec.hpp"
#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::delivery {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using test::FakeServer;
using test::Reply;

// Checks how finished results become local files. The plain tests feed JSON and paths to the
// naming, URL-picking and result-checking functions. The OwnedDelivery tests serve bytes from a
// FakeServer, download them into a temporary working directory, then look at the file contents,
// the error texts and the names left on disk. Within a test, later steps rely on files and replies
// set up by earlier ones, for example to meet an output that already exists.
std::string encoded(local::ImageFormat format, std::uint8_t alpha) {
  local::RgbaImage image(2, 2);
  // Every fourth byte is alpha: in this 2x2 image, bytes 3, 7, 11 and 15 get the given value and
  // the other twelve get 100.
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = (i % 4 == 3) ? alpha : 100;
  auto bytes = local::encode_image(format, image);
  return std::string(bytes->begin(), bytes->end());
}

// Judges the format by content, so a file whose name and bytes disagree is noticed.
std::optional<local::ImageFormat> sniff(const fs::path& file) {
  std::string bytes = test::read_file(file);
  return local::sniff_image_format(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Runs each test inside its own temporary working directory (default names are relative).
class OwnedDelivery : public ::testing::Test {
 protected:
  // The working directory belongs to the whole process, so the old one is kept for TearDown to
  // restore.
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
    auto c = platform::create_api_client(server_.api_url(), std::string("tok"));
    ASSERT_TRUE(c.ok());
    client_ = std::move(c).value();
  }
  // Runs before the members are destroyed, so the process has left the temporary directory by the
  // time dir_ goes away.
  void TearDown() override { fs::current_path(previous_); }
  std::string cdn(const std::string& path) const { return server_.base_url() + path; }
  // The path doubles as the resource ID, and the declared MIME type is free to differ from what
  // the server sends.
  json entry(const std::string& path, const std::string& mime) const {
    return json{{"id", path}, {"mimeType", mime}, {"cdnUrl", cdn(path)}};
  }
  // Looks for names starting with .delivery- at any depth; an empty list means no temporary
  // download was left behind, after a success or a refusal.
  std::vector<fs::path> leftovers(const fs::path& dir) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(".delivery-")) out.push_back(e.path());
    }
    return out;
  }

  test::TempDir dir_;
  fs::path previous_;
  FakeServer server_;
  platform::ApiClient client_;
};

TEST(OwnedNames, ResultsDirMimeTableAndIds) {
  // A suffix is replaced by .results, while a name without one is used as the directory as it
  // stands.
  EXPECT_EQ(results_dir_for("out/cat.png"), fs::path("out/cat.results"));
  EXPECT_EQ(results_dir_for("out/cat"), fs::path("out/cat"));
  // Spaces and parameters around the type are ignored, but case is not: IMAGE/PNG falls through to
  // bin, as an empty type does.
  const std::pair<const char*, const char*> mimes[] = {
      {"image/png", "png"},         {" image/jpeg ; q=1", "jpg"}, {"audio/x-wav", "wav"},
      {"model/gltf-binary", "glb"}, {"IMAGE/PNG", "bin"},         {"", "bin"},
  };
  for (const auto& [mime, ext] : mimes) EXPECT_EQ(extension_for_mime(mime), ext) << mime;
  // An empty resourceId gives way to id, while a number is not accepted as an ID.
  EXPECT_EQ(result_resource_id(json::parse(R"({"resourceId":"","id":"b"})")), "b");
  EXPECT_EQ(result_resource_id(json::parse(R"({"resourceId":7})")), std::nullopt);

  // A resource with a usable URL wins over result.urls, so "u" is not returned; the empty cdnUrl
  // is skipped.
  json task = json::parse(R"({"resultResources":[{"cdnUrl":""},{"cdnUrl":"https://c/x"}],"result":{"urls":["u"]}})");
  EXPECT_EQ(result_urls(task), std::vector<std::string>{"https://c/x"});
  task["resultResources"] = json::array();
  task["result"]["urls"] =
      json::parse(R"(["https://c/a", {"url":"", "cdnUrl":"https://c/b"}, {"cdnUrl":"https://c/c"}])");
  EXPECT_EQ(result_urls(task), (std::vector<std::string>{"https://c/a", "https://c/c"}));
  // The entry without a URL is dropped, leaving two. A resourceId of spaces yields no ID and does
  // not fall back to "x", unlike the empty one above.
  auto pairs = list_result_downloads(
      json::parse(R"({"resultResources":[{"url":"u1","resourceId":"  ","id":"x"},{"url":"u2","id":"y"},{"id":"z"}]})"));
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].second, std::nullopt);
  EXPECT_EQ(pairs[1].second, "y");
}

TEST(MediaJobChecks, FrameSamplesAndTimeRanges) {
  // The requested time lies under payload.payload.params and the sampled one in the resource's
  // metadata. They differ by 0.0000005 here, which is accepted.
  json job = json::parse(R"({"type":"video.frame_sample","payload":{"payload":{"params":{"atSeconds":2}}},
      "resultResources":[{"id":"f1","metadata":{"lastFrameAtSeconds":2.0000005,"lastFrameUrl":"https://c/f"}}]})");
  auto checked = check_media_job_result(job);
  ASSERT_TRUE(checked.ok()) << checked.error().full();
  // A checked frame job has its resources rewritten: lastFrameUrl becomes the cdnUrl and the type
  // becomes image/jpeg, so later delivery can treat it as an ordinary result.
  EXPECT_EQ((*checked)["resultResources"],
            json::parse(R"([{"id":"f1","mimeType":"image/jpeg","cdnUrl":"https://c/f"}])"));
  // Now the difference is 0.00001, which is past the tolerance and counts as another frame.
  job["resultResources"][0]["metadata"]["lastFrameAtSeconds"] = 2.00001;
  EXPECT_NE(check_media_job_result(job).error().full().find("refusing to download a different frame"),
            std::string::npos);
  job["resultResources"][0]["metadata"].erase("lastFrameAtSeconds");
  EXPECT_EQ(check_media_job_result(job).error().full(), "frame resource lacks its sampled timestamp");
  EXPECT_EQ(check_media_job_result(json::parse(R"({"type":"video.frame_sample"})")).error().full(),
            "frame job lacks its requested timestamp");
  EXPECT_EQ(check_media_job_result(json::object()).error().full(), "media job has no type");
  // Other job types need no timestamps and pass without the frame checks.
  EXPECT_TRUE(check_media_job_result(json::parse(R"({"type":"audio.process"})")).ok());

  const double inf = std::numeric_limits<double>::infinity();
  // Negative zero compares equal to zero, so it satisfies 0 <= start.
  EXPECT_TRUE(check_time_range(-0.0, 1.0).ok());
  EXPECT_TRUE(check_time_range(0.5, std::nullopt).ok());
  // Covers an empty range, a negative start, an infinite end and a NaN start. Comparisons with NaN
  // are false, so a check written as a rejection of start < 0 alone would let it through.
  for (auto [start, end] : {std::pair<double, std::optional<double>>{2, 2}, {-1, 3}, {0, inf}, {std::nan(""), 1}}) {
    EXPECT_EQ(check_time_range(start, end).error().full(), "times must be finite and satisfy 0 <= start < end");
  }
}

TEST_F(OwnedDelivery, PreflightRefusesOutputsAndResultDirectories) {
  EXPECT_TRUE(preflight_output(std::nullopt, false).ok());
  test::write_file("cat.png", "x");
  EXPECT_EQ(preflight_output(fs::path("cat.png"), false).error().full(), "output already exists");
  EXPECT_TRUE(preflight_output(fs::path("cat.png"), true).ok());
  // cat.results is where several results for cat.png would go. It blocks the run even with
  // overwrite on, since that flag covers the file alone.
  fs::create_directory("cat.results");
  EXPECT_EQ(preflight_output(fs::path("cat.png"), true).error().full(),
            "multi-result output directory already exists: cat.results");
}

TEST_F(OwnedDelivery, SuffixRulesAndReencoding) {
  server_.reply("GET", "/png", Reply{200, encoded(local::ImageFormat::Png, 255), "image/png"});
  server_.reply("GET", "/clear", Reply{200, encoded(local::ImageFormat::Png, 10), "image/png"});
  // The header and the entry both say PNG while the bytes are WebP, so only a look at the content
  // can tell that re-encoding is needed.
  server_.reply("GET", "/webp", Reply{200, encoded(local::ImageFormat::WebP, 255), "image/png"});
  server_.reply("GET", "/jpeg", Reply{200, encoded(local::ImageFormat::Jpeg, 255), "image/jpeg"});

  // An opaque PNG becomes a JPEG; a transparent one is refused and leaves nothing behind.
  ASSERT_TRUE(download_owned_resource(entry("/png", "image/png"), "a/b/opaque.jpg", false).ok());
  // The directories a/b did not exist before; the download creates them.
  EXPECT_EQ(sniff("a/b/opaque.jpg"), local::ImageFormat::Jpeg);
  EXPECT_EQ(download_owned_resource(entry("/clear", "image/png"), "a/clear.jpg", false).error().full(),
            "JPEG cannot preserve result transparency; use PNG or WebP");
  EXPECT_FALSE(fs::exists("a/clear.jpg"));
  // Declared PNG, served WebP: re-encoded into the name's format.
  ASSERT_TRUE(download_owned_resource(entry("/webp", "image/png"), "w.png", false).ok());
  EXPECT_EQ(sniff("w.png"), local::ImageFormat::Png);
  // image/jpeg into .jpeg passes unchanged.
  ASSERT_TRUE(download_owned_resource(entry("/jpeg", "image/jpeg"), "p.jpeg", false).ok());
  // Comparing whole contents rules out a second JPEG encoding, which sniffing the format could not
  // show.
  EXPECT_EQ(test::read_file("p.jpeg"), encoded(local::ImageFormat::Jpeg, 255));

  // Emptied here so that the check for no requests below covers just the four refusals that
  // follow.
  server_.clear_log();
  EXPECT_EQ(download_owned_resource(entry("/v", "video/mp4"), "clip.mov", false).error().full(),
            "output suffix .mov does not match result MIME video/mp4; use .mp4 or tasks download");
  // A name without a suffix is refused too, and the message then shows a bare dot.
  EXPECT_EQ(download_owned_resource(entry("/v", "video/mp4"), "clip", false).error().full(),
            "output suffix . does not match result MIME video/mp4; use .mp4 or tasks download");
  // p.jpeg is left from the step above, and the existing file is noticed before anything is
  // fetched.
  EXPECT_EQ(download_owned_resource(entry("/png", "image/png"), "p.jpeg", false).error().full(),
            "output already exists");
  EXPECT_EQ(download_owned_resource(json{{"cdnUrl", ""}}, "n.bin", false).error().full(),
            "result resource has no owned CDN URL");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(leftovers(".").empty());
}

TEST_F(OwnedDelivery, ResultsDirectoryRecordsEveryEntry) {
  server_.reply("GET", "/a", Reply{200, "AAA", "audio/mpeg"});
  server_.reply("GET", "/c", Reply{200, "CCC", "audio/mpeg"});
  // No reply is registered for /missing, so the second of the three downloads gets a 404.
  json task = {
      {"id", "t1"},
      {"status", "COMPLETED"},
      {"resultResources", {entry("/a", "audio/mpeg"), entry("/missing", "audio/mpeg"), entry("/c", "audio/mpeg")}}};
  // Three results cannot share one file, so out/song.mp3 turns into the directory out/song.results
  // even with DirectoryMode::no.
  auto r =
      deliver_task_results(client_, task, DownloadTarget{fs::path("out/song.mp3"), false, DirectoryMode::no, "audio"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(),
            "task t1; partial delivery recorded in out/song.results/manifest.json: download result "
            "returned HTTP status 404 Not Found");
  json manifest = json::parse(test::read_file("out/song.results/manifest.json"));
  EXPECT_EQ(manifest["files"][0]["status"], "downloaded");
  EXPECT_EQ(manifest["files"][1]["status"], "failed");
  // Delivery stops at the first failure: the third entry stays pending although /c would have
  // answered. The first file is kept, so the manifest matches what is on disk.
  EXPECT_EQ(manifest["files"][2]["status"], "pending");
  EXPECT_EQ(test::read_file("out/song.results/result-1.mp3"), "AAA");
  EXPECT_TRUE(leftovers("out").empty());

  // A second run does not resume or merge into the partial directory; it asks for a new one.
  auto again =
      deliver_task_results(client_, task, DownloadTarget{fs::path("out/song.mp3"), false, DirectoryMode::no, "audio"});
  EXPECT_EQ(again.error().full(), "task t1: result directory already exists; choose a new directory");

  // One result with a default name; a single failure names the recovery command.
  json one = {{"id", "t2"}, {"status", "succeeded"}, {"resultResources", {entry("/a", "audio/mpeg")}}};
  // Without an output path the file goes to output/, with a name built from the "audio" prefix and
  // the suffix for audio/mpeg.
  auto single = deliver_task_results(client_, one, DownloadTarget{std::nullopt, false, DirectoryMode::no, "audio"});
  ASSERT_TRUE(single.ok()) << single.error().full();
  EXPECT_EQ(single->parent_path(), fs::path("output"));
  EXPECT_TRUE(single->filename().string().starts_with("audio-"));
  EXPECT_EQ(single->extension(), ".mp3");
  one["resultResources"][0]["cdnUrl"] = cdn("/missing");
  // Only the outermost context is compared; it names the command and task ID needed to fetch the
  // result again.
  EXPECT_EQ(deliver_task_results(client_, one, DownloadTarget{fs::path("x.mp3"), false, DirectoryMode::no, "a"})
                .error()
                .outermost(),
            "task t2; recover with tasks download --task-id t2 --output-dir NEW_DIRECTORY");
  json running = {{"id", "j1"}, {"status", "running"}};
  EXPECT_EQ(deliver_media_job_results(client_, running, std::nullopt, false, DirectoryMode::yes).error().full(),
            "media job j1 is not completed");
}

TEST_F(OwnedDelivery, DownloadOutputNamesRedirectsAndNoReplace) {
  server_.reply("GET", "/file", Reply{200, "BYTES", "application/octet-stream"});
  // Two downloads with default names, usually within the same second, must still get different
  // files.
  auto first = download_output(cdn("/file"), std::nullopt, false, "repaint", ".png");
  auto second = download_output(cdn("/file"), std::nullopt, false, "repaint", ".png");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), fs::path("output"));

  EXPECT_EQ(download_output(cdn("/file"), *first, false, "result", "png").error().full(),
            "output file already exists: " + first->string() + " (use --overwrite)");
  // --overwrite replaces the bytes and keeps who may read them.
  ASSERT_EQ(::chmod(first->c_str(), 0600), 0);
  server_.reply("GET", "/other", Reply{200, "NEW", "application/octet-stream"});
  ASSERT_TRUE(download_output(cdn("/other"), *first, true, "result", "png").ok());
  EXPECT_EQ(test::read_file(*first), "NEW");
  struct stat st {};
  // The new bytes must not bring back default permissions; the mask 0777 drops the file type bits
  // before comparing with the mode set above.
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Redirects are followed, at most ten of them, and never carry an API token.
  for (int i = 0; i < 12; ++i) {
    // Each hop points to the next by a relative Location, which has to be resolved against the
    // current host.
    server_.reply("GET", "/hop" + std::to_string(i),
                  Reply{302, "", "text/plain", {{"Location", "/hop" + std::to_string(i + 1)}}});
  }
  // Ends the chain at hop10, so starting from hop0 takes exactly ten redirects, the largest number
  // allowed.
  server_.reply("GET", "/hop10", Reply{200, "END", "text/plain"});
  auto ten = download_output(cdn("/hop0"), fs::path("ten.bin"), false, "result", "bin");
  ASSERT_TRUE(ten.ok()) << ten.error().full();
  EXPECT_EQ(test::read_file("ten.bin"), "END");
  // With hop10 redirecting again, an eleventh redirect would be needed, and the download fails
  // without creating its file.
  server_.reply("GET", "/hop10", Reply{302, "", "text/plain", {{"Location", "/hop11"}}});
  auto too_many = download_output(cdn("/hop0"), fs::path("many.bin"), false, "result", "bin");
  EXPECT_NE(too_many.error().full().find("more than 10 redirects"), std::string::npos) << too_many.error().full();
  EXPECT_FALSE(fs::exists("many.bin"));
  // The log holds the requests of the whole test, hops included.
  for (const auto& r : server_.requests()) EXPECT_FALSE(r.header("Authorization").has_value());
  EXPECT_TRUE(leftovers(".").empty());
}

TEST_F(OwnedDelivery, AnimationFramesReplaceOnlyWhenComplete) {
  // The declared type says nothing about the format, so the .png suffix of the first frame must
  // come from its bytes.
  server_.reply("GET", "/f1", Reply{200, encoded(local::ImageFormat::Png, 255), "application/octet-stream"});
  server_.reply("GET", "/f2", Reply{200, "GIF89a....", "image/gif"});
  // A 66-byte body that starts with the bitmap signature BM: recognisable, but not accepted as a
  // frame.
  server_.reply("GET", "/bmp", Reply{200, std::string(66, '\0').replace(0, 2, "BM"), "application/octet-stream"});
  auto dir = download_animation_frames({cdn("/f1"), cdn("/f2")}, fs::path("anim"), false);
  ASSERT_TRUE(dir.ok()) << dir.error().full();
  EXPECT_TRUE(fs::exists("anim/frame-0001.png"));
  EXPECT_TRUE(fs::exists("anim/frame-0002.gif"));
  EXPECT_EQ(download_animation_frames({cdn("/f1")}, fs::path("anim"), false).error().full(),
            "output directory already exists: anim (use --overwrite)");
  // The first frame downloads well and the second fails, so a version that wrote straight into
  // anim would already have changed it.
  auto bad = download_animation_frames({cdn("/f1"), cdn("/bmp")}, fs::path("anim"), true);
  EXPECT_NE(bad.error().full().find("unsupported animation frame format"), std::string::npos) << bad.error().full();
  EXPECT_TRUE(fs::exists("anim/frame-0002.gif"));  // the old set is untouched
  ASSERT_TRUE(download_animation_frames({cdn("/f1")}, fs::path("anim"), true).ok());
  // The new set has a single frame. The old second frame must be gone, because overwrite swaps the
  // whole directory and does not merge into it.
  EXPECT_FALSE(fs::exists("anim/frame-0002.gif"));
  // Counts dot names in the working directory, so a staging or set-aside copy left over from the
  // swaps would show up.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(".")) entries += e.path().filename().string().starts_with(".") ? 1 : 0;
  EXPECT_EQ(entries, 0u);
  EXPECT_EQ(download_animation_frames({}, std::nullopt, false).error().full(),
            "completed sequence animation task does not contain downloadable frames");

  // A default directory taken in the same second gets the next free suffix.
  const std::string stem = "output/animation-" + std::to_string(unix_time_secs());
  for (const std::string& taken : {stem, stem + "-1", stem + "-2", stem + "-3"}) fs::create_directories(taken);
  auto named = download_animation_frames({cdn("/f1")}, std::nullopt, false);
  ASSERT_TRUE(named.ok()) << named.error().full();
  EXPECT_EQ(named->parent_path(), fs::path("output"));
  EXPECT_TRUE(named->filename().string().starts_with("animation-")) << *named;
  EXPECT_TRUE(fs::exists(*named / "frame-0001.png"));
  // Exactly one directory holds a frame, which shows that none of the taken ones was written into.
  std::size_t sets = 0;
  for (const auto& e : fs::directory_iterator("output")) sets += fs::exists(e.path() / "frame-0001.png") ? 1 : 0;
  EXPECT_EQ(sets, 1u);
}

}  // namespace
}  // namespace tandrel::delivery
