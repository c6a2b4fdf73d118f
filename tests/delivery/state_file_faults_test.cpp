// Receipts and manifests under file-system faults: whichever call fails while a canvas receipt, an
// upload receipt, a results manifest or a file group's receipt is written, the file is absent or
// whole, nothing temporary stays, and the error names the recovery that fits what was already
// sent.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "common/hash.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/local_delivery.hpp"
#include "delivery/owned_delivery.hpp"
#include "delivery/resource_commands.hpp"
#include "local/image_codec.hpp"
#include "support/fake_accounts.hpp"
#include "support/fake_canvas.hpp"
#include "support/fake_server.hpp"
#include "support/fault_ops.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::delivery {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::FsCall;

// Runs one delivery operation per scene (a canvas delivery of a local file, a chunked upload or a
// download of task results) against in-process fakes, so that the shared fault driver can break
// it. The constructor puts inputs and server replies in place, run performs the operation chosen
// by op_, and state_files and state_dirs name what the driver has to inspect. check_error then
// judges the message by what the fake server saw and what is on disk. The parameterised test at
// the end hands the driver a factory, so no scene inherits files or requests from another.
class DeliveryScene : public test::FaultScene {
 public:
  enum class Operation { local_delivery, upload, results };

  // The config directory is set through the process environment, so two scenes alive at once would
  // share one setting; the destructor removes it again.
  explicit DeliveryScene(Operation op) : op_(op) {
    ::setenv("TANDREL_CONFIG_DIR", config_.path().c_str(), 1);
    accounts_.add_project({"proj-1", "Game"});
    accounts_.issue_tokens();
    // With 32-byte chunks the 70-byte a.bin takes three parts: 32, 32 and 6 bytes.
    canvas_.set_chunk_size(32);
    test::write_file(files_ / "a.bin", std::string(70, 'x'));
    // A 3 by 3 RGBA image needs 3 * 3 * 4 = 36 bytes, hence the vector length.
    const auto png = local::encode_png(local::RgbaImage(3, 3, std::vector<std::uint8_t>(36, 200))).value();
    test::write_file(files_ / "a.png", std::string(png.begin(), png.end()));
    server_.reply("GET", "/cdn/one", test::Reply{200, "ONE", "application/octet-stream"});
    server_.reply("GET", "/cdn/member", test::Reply{200, "M", "application/octet-stream"});
    // The digest is that of "M", the exact body served at /cdn/member; change one and the other
    // must follow, or the group's member no longer matches its manifest.
    json page = {{"manifest",
                  {{"schemaVersion", 1},
                   {"kind", "model3d"},
                   {"entryPath", "a.bin"},
                   {"files", {{{"path", "a.bin"}, {"resourceId", "r1"}, {"sha256", sha256_hex("M")}}}}}},
                 {"resources", {{{"id", "r1"}, {"cdnUrl", server_.base_url() + "/cdn/member"}}}}};
    server_.reply("GET", "/api/v1/resources/g1/file-group", test::Reply::ok(page.dump()));
  }
  ~DeliveryScene() override { ::unsetenv("TANDREL_CONFIG_DIR"); }

  // Only the upload writes to a path known beforehand. The canvas receipt is named after its
  // operation ID, so that operation is checked by directory instead.
  std::vector<test::StateFile> state_files() const override {
    if (op_ == Operation::upload) return {{receipt()}};
    return {};
  }
  std::vector<fs::path> state_dirs() const override {
    if (op_ == Operation::local_delivery) return {config_ / "deliveries"};
    if (op_ == Operation::results) return {results()};
    return {};
  }

  // Once something was sent the error names the recovery; before that, the error is that of the
  // file or directory that could not be made.
  void check_error(FsCall call, const std::string& text) const override {
    // Holds in every case, sent or not: the system's cause comes last, after whatever recovery
    // advice precedes it.
    EXPECT_TRUE(text.ends_with(test::fault_cause_text(call))) << text;
    // The results download sends only GETs, so its count stays 0 and would end the check here; it
    // is exempted to reach its own case below.
    if (creating_requests() == 0 && op_ != Operation::results) return;
    switch (op_) {
      case Operation::local_delivery:
        // Must stop the check on failure, because receipts()[0] is read next to obtain the
        // operation ID from the file's stem.
        ASSERT_EQ(receipts().size(), 1u);
        EXPECT_TRUE(
            text.starts_with("local files are preserved; resume upload/append with canvas operation retry "
                             "--operation-id " +
                             receipts()[0].stem().string() + "; do not rerun processing: "))
            << text;
        return;
      case Operation::upload:
        EXPECT_TRUE(text.starts_with("inspect upload receipt " + receipt().string() +
                                     " before retrying; no automatic resubmission: "))
            << text;
        return;
      case Operation::results:
        // Nothing here is paid: the downloads are reads, and once the directory exists a new one
        // is the way to try again.
        if (!fs::exists(results())) {
          // Without the directory there is nothing to recover, so the whole text is compared and
          // not just its start.
          EXPECT_EQ(text, "create output directory " + results().string() + ": " + test::fault_cause_text(call));
        } else if (text.find("partial delivery recorded in " + (results() / "manifest.json").string()) ==
                   std::string::npos) {
          // Reached only when the directory exists and the error does not point to a manifest
          // holding the partial delivery; then it has to name the task and ask for a new
          // directory.
          EXPECT_TRUE(
              text.starts_with("task t1; recover with tasks download --task-id t1 --output-dir NEW_DIRECTORY: "))
              << text;
        }
        return;
    }
  }

  Status run() override {
    platform::ApiClient client = platform::create_api_client(server_.api_url(), accounts_.access_token()).value();
    switch (op_) {
      case Operation::local_delivery: {
        platform::ApiContext api;
        api.client = std::move(client);
        // The target is resolved while api still owns the client; both are moved into the context
        // afterwards, so this order matters.
        TRY_ASSIGN(CanvasTarget target,
                   resolve_resource_type_target(args::CanvasArgs{std::string("proj-1"), false}, api, {"image"}));
        std::optional<LocalDeliveryContext> context =
            LocalDeliveryContext{std::move(api), std::move(target), WaitRule{}, WaitSeams{}};
        TRY(deliver_local_files(context, {LocalFile{(files_ / "a.png").string(), "image"}}));
        return ok_status();
      }
      case Operation::upload:
        TRY(upload_resource_chunked(client, files_ / "a.bin", "file", receipt(), std::nullopt));
        return ok_status();
      case Operation::results: {
        // One plain file and one file group, so a single run writes both the results manifest and
        // the group's own receipt.
        json task = {
            {"id", "t1"},
            {"status", "succeeded"},
            {"resultResources",
             {{{"id", "one"}, {"mimeType", "application/octet-stream"}, {"cdnUrl", server_.base_url() + "/cdn/one"}},
              {{"resourceId", "g1"}, {"metadata", {{"fileGroup", {{"kind", "model3d"}}}}}}}}};
        TRY(deliver_task_results(client, task, DownloadTarget{files_ / "out.bin", false, DirectoryMode::no, "result"}));
        return ok_status();
      }
    }
    return Error("unknown operation");
  }

 private:
  fs::path receipt() const { return files_ / "upload-receipt.json"; }
  // Uses the error_code overloads: a deliveries directory that was never made gives an empty list
  // instead of an exception, which check_error reports as a wrong count.
  std::vector<fs::path> receipts() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(config_ / "deliveries", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".json") out.push_back(it->path());
    }
    return out;
  }
  // Each request other than a GET adds 1; zero means that nothing was sent that a retry could
  // duplicate.
  std::size_t creating_requests() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.method != "GET";
    return n;
  }
  fs::path results() const { return files_ / "out.results"; }

  Operation op_;
  test::TempDir config_;
  test::TempDir files_;
  // Declared before accounts_ and canvas_, which are constructed from it and are destroyed before
  // it.
  test::FakeServer server_;
  test::FakeAccounts accounts_{server_};
  test::FakeCanvas canvas_{server_, "proj-1"};
};

// One row of the fault table per operation: every call it makes fails once in its own run.
const char* const kRowNames[] = {"LocalDeliveryReceipt", "UploadReceipt", "ResultsManifest"};
// The enum value is the index, so kRowNames must keep the order of Operation.
std::string row_name(const ::testing::TestParamInfo<DeliveryScene::Operation>& info) {
  return kRowNames[static_cast<int>(info.param)];
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace that
// encloses DeliveryScene.
void PrintTo(DeliveryScene::Operation op, std::ostream* out) { *out << kRowNames[static_cast<int>(op)]; }

class StateFileFaults : public ::testing::TestWithParam<DeliveryScene::Operation> {};

TEST_P(StateFileFaults, LeaveReceiptsAndManifestsWhole) {
  test::expect_faults_leave_state_whole([] { return std::make_unique<DeliveryScene>(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(Deliveries, StateFileFaults,
                         ::testing::Values(DeliveryScene::Operation::local_delivery, DeliveryScene::Operation::upload,
                                           DeliveryScene::Operation::results),
                         row_name);

}  // namespace
}  // namespace tandrel::delivery
