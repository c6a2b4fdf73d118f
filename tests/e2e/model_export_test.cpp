// `3d export` run by the packaged binary: its route rules, local conversion through the converter
// child (offline), the child's failures, time-out and the output that appears meanwhile, the
// original/GLB download of an owned model, and an owned FBX delivered to the fake canvas as one
// canvas-model file group.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/hash.hpp"
#include "native_model/gltf_builder.hpp"
#include "signal_moments.hpp"
#include "support/fake_accounts.hpp"
#include "support/fake_canvas.hpp"
#include "support/fake_server.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;
using native_model::gltf_fixture::GlbBuilder;
using nlohmann::json;

const fs::path kSamples = fs::path(TANDREL_SOURCE_DIR) / "samples";
const fs::path kCrashes = fs::path(TANDREL_TEST_DATA_DIR) / "fbx-crash";

// A wavy grid of n x n vertices: big enough that converting it takes a good part of a second.
std::string grid_glb(int n) {
  std::vector<float> pos;
  // One factor is widened before multiplying, so the product is computed in std::size_t and not in
  // int.
  pos.reserve(static_cast<std::size_t>(n) * n * 3);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Dividing by n - 1 spreads the vertices from 0 to 1 inclusive, so n must be at least 2.
      const float fx = static_cast<float>(x) / (n - 1), fy = static_cast<float>(y) / (n - 1);
      pos.insert(pos.end(), {fx, fy, 0.05f * std::sin(fx * 20.0f) * std::cos(fy * 17.0f)});
    }
  }
  std::vector<std::uint32_t> idx;
  idx.reserve(static_cast<std::size_t>(n - 1) * (n - 1) * 6);
  for (int y = 0; y + 1 < n; ++y) {
    for (int x = 0; x + 1 < n; ++x) {
      // The cell's corners are a and b in one row, c and d in the next. For n = 3, x = 1, y = 0
      // they are 1, 2, 4 and 5, giving the triangles 1-2-5 and 1-5-4. The loops stop one short of
      // the edge, since the last row and column start no cell.
      const std::uint32_t a = y * n + x, b = a + 1, c = a + n, d = c + 1;
      idx.insert(idx.end(), {a, b, d, a, d, c});
    }
  }
  GlbBuilder b;
  const std::size_t p = b.add_floats(pos, "VEC3", 3);
  b.doc["accessors"][p]["min"] = {0, 0, -0.05};
  b.doc["accessors"][p]["max"] = {1, 1, 0.05};
  // The indices are 32-bit, code 5125 in glTF, because the tests' grid of 700 x 700 has 490,000
  // vertices, more than 16 bits can number. It makes 977,202 triangles.
  const std::size_t i = b.add_accessor(idx, 5125, "SCALAR", idx.size());
  b.doc["meshes"] = json::array({{{"primitives", json::array({{{"attributes", {{"POSITION", p}}}, {"indices", i}}})}}});
  b.doc["nodes"] = json::array({{{"mesh", 0}, {"name", "Terrain"}}});
  b.doc["scenes"] = json::array({{{"nodes", {0}}}});
  return b.build();
}

// The commands run in a sandbox against one fake server, which also plays the accounts, the CDN
// and the canvas. Tests prepare files or resources, run an export, check what was delivered and
// then usually call expect_nothing_left() on the directory the output went into.
class ModelExport : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sandbox_.work_dir());
    fs::create_directories(tmp_);
    // Temporary files are steered into a directory of this fixture. That lets the tests see
    // leftovers, and it marks the converter processes, whose arguments contain the path.
    sandbox_.extra_env().push_back("TMPDIR=" + tmp_.string());
    accounts_.add_project({"proj-1", "Game"});
  }

  // Signs in through the real command and then clears the log, so that a test sees only the
  // requests of its exports. Tests of purely local conversions leave it out.
  void login() {
    ChildResult r = sandbox_.run({"login", "--phone", "+8613900000000"}, std::string("246810\n"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    server_.clear_log();
  }

  fs::path work(const std::string& rel) const { return sandbox_.work_dir() / rel; }

  std::vector<std::string> export_args(std::vector<std::string> args) const {
    args.insert(args.begin(), {"3d", "export"});
    return args;
  }

  // Nothing is left of a run: no temporary export directory, no work directory beside the output
  // and no converter process whose arguments name this sandbox.
  void expect_nothing_left(const fs::path& output_parent) const {
    EXPECT_TRUE(fs::is_empty(tmp_)) << "temporary export directory left";
    // The converter's work directory is made beside the output, not in the temporary directory, so
    // the output's parent has to be searched as well.
    for (const auto& e : fs::directory_iterator(output_parent)) {
      EXPECT_NE(e.path().filename().string().rfind(".tandrel-convert-", 0), 0u) << e.path();
    }
    // A converter whose parent was killed ends by its death signal, which the kernel delivers a
    // moment later, so give it a few seconds before calling it left over.
    std::vector<std::string> running = converters_naming_sandbox();
    // Up to 250 rounds of 20 ms, five seconds in all, and the loop ends as soon as no process is
    // found.
    for (int i = 0; i < 250 && !running.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      running = converters_naming_sandbox();
    }
    for (const auto& name : running) ADD_FAILURE() << "process " << name << " still runs";
  }

  // Finds processes by their arguments, as the converter is a grandchild whose process ID the test
  // never learns. The returned names are process IDs.
  std::vector<std::string> converters_naming_sandbox() const {
    std::vector<std::string> found;
    for (const auto& proc : fs::directory_iterator("/proc")) {
      const std::string name = proc.path().filename().string();
      // Entries of /proc made up of digits are processes; the rest are skipped.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      // A process can end between being listed and being read. The check and the catch below pass
      // over it, since one that has gone is not left over.
      if (!fs::exists(proc.path() / "cmdline", ec)) continue;
      std::string cmdline;
      try {
        cmdline = read_file(proc.path() / "cmdline");
      } catch (...) {
        continue;
      }
      // The arguments are separated by zero bytes, which std::string searches past like any other.
      if (cmdline.find(tmp_.string()) != std::string::npos) found.push_back(name);
    }
    return found;
  }

  // An owned model resource with its file group, each member served from the fake CDN.
  void serve_model(const std::string& id, const std::string& type, const std::string& mime, const std::string& entry,
                   const std::vector<std::pair<std::string, std::string>>& members) {
    json files = json::array();
    json resources = json::array();
    for (std::size_t k = 0; k < members.size(); ++k) {
      const auto& [path, bytes] = members[k];
      // The member IDs are predictable: the first member of m-1 is m-1-m0. The signal tests rely
      // on this to replace that member's reply with one that pauses.
      const std::string rid = id + "-m" + std::to_string(k);
      files.push_back({{"path", path},
                       {"resourceId", rid},
                       {"sha256", sha256_hex(bytes)},
                       {"role", path == entry ? "model" : "texture"}});
      resources.push_back({{"id", rid}, {"cdnUrl", server_.base_url() + "/cdn/" + rid}});
      server_.reply("GET", "/cdn/" + rid, Reply{200, bytes, "application/octet-stream"});
    }
    // The group is a single page without a cursor. The digests are computed from the bytes served,
    // so downloads pass the checksum unless a test changes a reply.
    json group = {{"manifestVersion", 3},
                  {"manifest", {{"schemaVersion", 1}, {"kind", "model3d"}, {"entryPath", entry}, {"files", files}}},
                  {"resources", resources}};
    server_.reply("GET", "/api/v1/resources/" + id,
                  Reply::ok(json{{"id", id}, {"type", type}, {"mimeType", mime}}.dump()));
    server_.reply("GET", "/api/v1/resources/" + id + "/file-group", Reply::ok(group.dump()));
  }

  // The order matters: accounts, canvas and sandbox take the server, and tmp_ is derived from the
  // sandbox's root, so it must come last.
  FakeServer server_;
  FakeAccounts accounts_{server_};
  FakeCanvas canvas_{server_, "proj-1"};
  CliSandbox sandbox_{server_.api_url()};
  fs::path tmp_ = sandbox_.root() / "tmp";
};

TEST_F(ModelExport, RouteRulesRefuseBeforeAnyRequestOrFile) {
  // With a valid session in place a refusal can't be put down to a missing login, and the cleared
  // log makes the check for no requests meaningful.
  login();
  fs::create_directories(work("exists"));
  write_file(work("cube.glb"), read_file(kSamples / "crate.glb"));
  write_file(work("robot.gltf"), "{}");
  write_file(work("model"), "glTF");
  write_file(work("empty.glb"), "");
  // Named as models, none of them a regular file: a device, a FIFO (which would block a reader)
  // and a directory.
  fs::create_symlink("/dev/zero", work("zero.glb"));
  // A FIFO without a writer would hang a plain open for reading, so the file type has to be
  // checked before the file is opened that way.
  ASSERT_EQ(::mkfifo(work("pipe.fbx").c_str(), 0600), 0);
  fs::create_directories(work("folder.glb"));
  // The cases that get past the first check name output directories below out, so its absence at
  // the end covers them together. The file called model shows that the extension decides: it
  // starts with glTF and is refused all the same.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--file", "cube.glb", "--format", "fbx", "--no-attach", "--output-dir", "exists"},
       "output directory exists; choose a new directory"},
      {{"--file", "cube.glb", "--format", "obj", "--output-dir", "out/a"},
       "OBJ canvas preview is not supported; use --no-attach for local OBJ export, or --format fbx for a canvas model"},
      {{"--resource-id", "m-1", "--format", "original", "--project-id", "proj-1", "--output-dir", "out/b"},
       "original/GLB export only downloads an existing asset; use canvas attach to add the owned resource to a "
       "project"},
      {{"--file", "cube.glb", "--format", "glb", "--output-dir", "out/c"},
       "--file is for local OBJ/FBX conversion; original/GLB download requires --resource-id"},
      {{"--file", "robot.gltf", "--format", "obj", "--no-attach", "--output-dir", "out/d"},
       "local input must be a self-contained GLB or FBX; use an owned resource file group for external textures"},
      {{"--file", "model", "--format", "fbx", "--no-attach", "--output-dir", "out/e"},
       "local input must be a self-contained GLB or FBX; use an owned resource file group for external textures"},
      {{"--file", "empty.glb", "--format", "obj", "--no-attach", "--output-dir", "out/f"},
       "local model must be between 1 byte and 256 MiB"},
      {{"--file", "zero.glb", "--format", "obj", "--no-attach", "--output-dir", "out/i"},
       "zero.glb is not a regular file"},
      {{"--file", "pipe.fbx", "--format", "obj", "--no-attach", "--output-dir", "out/j"},
       "pipe.fbx is not a regular file"},
      {{"--file", "folder.glb", "--format", "obj", "--no-attach", "--output-dir", "out/k"},
       "folder.glb is not a regular file"},
      {{"--resource-id", "m/1", "--format", "original", "--output-dir", "out/g"}, "invalid resource ID"},
      {{"--resource-id", "", "--format", "obj", "--no-attach", "--output-dir", "out/h"}, "invalid resource ID"},
  };
  for (const Case& c : cases) {
    ChildResult r = sandbox_.run(export_args(c.args));
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(r.err, "tandrel-cli: " + c.error + "\n");
    EXPECT_EQ(r.out, "");
  }
  // The streamed message is evaluated only on failure, when there is a first request to name; an
  // empty list is not indexed.
  EXPECT_TRUE(server_.requests().empty()) << server_.requests()[0].target;
  EXPECT_FALSE(fs::exists(work("out")));
  expect_nothing_left(sandbox_.work_dir());
}

TEST_F(ModelExport, LocalModelSizeLimitIncludes256MiB) {
  // 256 x 1024 x 1024 bytes. The loop runs the limit itself and one byte more, so a comparison
  // that is off by one fails on one side.
  const std::uint64_t limit = 268'435'456;
  for (std::uint64_t size : {limit, limit + 1}) {
    const fs::path big = work("big.glb");
    fs::remove(big);
    write_file(big, "");
    // Extending an empty file fills it with zeros without writing them out, which on most file
    // systems takes hardly any disk space.
    fs::resize_file(big, size);
    ChildResult r = sandbox_.run(export_args(
        {"--file", "big.glb", "--format", "obj", "--no-attach", "--output-dir", "out-" + std::to_string(size)}));
    EXPECT_EQ(r.exit_code, 1);
    // Both runs exit with 1, so the message tells them apart: at the limit the failure comes from
    // the converter, one byte above it from the size check.
    if (size == limit) {
      // Taken and handed to the converter, which finds no GLB in the zeros.
      EXPECT_EQ(r.err.rfind("tandrel-cli: native model conversion failed (exit status: 1): tandrel-cli: ", 0), 0u)
          << r.err;
    } else {
      EXPECT_EQ(r.err, "tandrel-cli: local model must be between 1 byte and 256 MiB\n");
    }
  }
  expect_nothing_left(sandbox_.work_dir());
}

TEST_F(ModelExport, LocalGlbToObjAndFbxOffline) {
  if (!fs::exists("/usr/bin/assimp")) GTEST_SKIP() << "assimp-utils is not installed";
  // Any case of the extension; the copy is model.glb.
  write_file(work("Crate.GLB"), read_file(kSamples / "crate.glb"));
  // The parent directory crate doesn't exist yet, so the export has to make it. No login precedes
  // this test, and the empty request log at the end proves the conversion works offline.
  ChildResult obj =
      sandbox_.run(export_args({"--file", "Crate.GLB", "--format", "obj", "--no-attach", "--output-dir", "crate/obj"}));
  ASSERT_EQ(obj.exit_code, 0) << obj.err;
  EXPECT_EQ(obj.out, "Local obj export saved to crate/obj/model.zip\n");
  EXPECT_EQ(obj.err, "");
  for (const char* name :
       {"model.zip", "model.obj", "materials.mtl", "native-export.json", "THIRD-PARTY-NOTICES.txt"}) {
    EXPECT_TRUE(fs::exists(work("crate/obj") / name)) << name;
  }
  ChildSpec info;
  info.program = "/usr/bin/assimp";
  info.args = {"info", (work("crate/obj") / "model.obj").string()};
  info.env = {"PATH=/usr/bin:/bin"};
  ChildResult read_back = run_child(info);
  EXPECT_EQ(read_back.exit_code, 0) << read_back.out;
  // The sample is a box, two triangles on each of six sides. The text includes the padding of
  // assimp's report, so it matches that layout only.
  EXPECT_NE(read_back.out.find("Faces:              12"), std::string::npos) << read_back.out;

  const std::string notices = read_file(work("crate/obj") / "THIRD-PARTY-NOTICES.txt");
  EXPECT_EQ(notices.rfind("Native model conversion dependencies. License texts are included in the CLI binary and "
                          "copied beside local conversion output.\r\n",
                          0),
            0u);
  for (const char* library : {"\r\n=== assimp ", "\r\n=== Draco ", "\r\n=== meshoptimizer ", "\r\n=== zlib ",
                              "\r\n=== ISA-L ", "\r\n=== libpng "}) {
    EXPECT_NE(notices.find(library), std::string::npos) << library;
  }
  // Counts the line feeds and those preceded by a carriage return. Equal numbers mean that the
  // line endings are CRLF throughout; the lower bound of 100 keeps an empty text from passing as 0
  // = 0.
  std::size_t line_ends = 0, crlf = 0;
  for (std::size_t at = 0; at < notices.size(); ++at) {
    if (notices[at] != '\n') continue;
    ++line_ends;
    if (at > 0 && notices[at - 1] == '\r') ++crlf;
  }
  EXPECT_GT(line_ends, 100u);
  EXPECT_EQ(crlf, line_ends);

  ChildResult fbx = sandbox_.run(
      export_args({"--file", "Crate.GLB", "--format", "fbx", "--no-attach", "--output-dir", "crate/fbx", "--json"}));
  ASSERT_EQ(fbx.exit_code, 0) << fbx.err;
  json printed = json::parse(fbx.out);
  // The object is compared as a whole, so a new or missing field fails. The size must be that of
  // the file on disk, and a local conversion charges no credits.
  EXPECT_EQ(printed, json({{"bytes", fs::file_size(work("crate/fbx/model.fbx"))},
                           {"creditsCharged", 0},
                           {"engine", "native"},
                           {"file", "crate/fbx/model.fbx"},
                           {"format", "fbx"},
                           {"operation", "3d.export.local"}}));
  info.args = {"info", (work("crate/fbx") / "model.fbx").string()};
  read_back = run_child(info);
  EXPECT_EQ(read_back.exit_code, 0) << read_back.out;
  // The crate's animation has to survive the way into FBX.
  EXPECT_NE(read_back.out.find("Animations:         1"), std::string::npos) << read_back.out;
  EXPECT_TRUE(server_.requests().empty());
  expect_nothing_left(work("crate"));
}

// "out/" names the directory out, beside which the work directory goes: the conversion neither
// creates out itself nor takes it for an output that appeared meanwhile.
TEST_F(ModelExport, OutputDirWithTrailingSlashIsTheDirectoryItNames) {
  write_file(work("crate.glb"), read_file(kSamples / "crate.glb"));
  ChildResult r = sandbox_.run(
      export_args({"--file", "crate.glb", "--format", "fbx", "--no-attach", "--output-dir", "nested/out/"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Local fbx export saved to nested/out/model.fbx\n");
  EXPECT_TRUE(fs::is_regular_file(work("nested/out/model.fbx")));
  // Both places are searched, since a path taken literally with its slash would put the work
  // directory inside out instead of beside it.
  expect_nothing_left(work("nested"));
  expect_nothing_left(work("nested/out"));
}

TEST_F(ModelExport, FailingAndCrashingChildrenAreReportedWithTheirStatus) {
  write_file(work("broken.glb"), "glTF but not really a model");
  ChildResult broken =
      sandbox_.run(export_args({"--file", "broken.glb", "--format", "fbx", "--no-attach", "--output-dir", "broken"}));
  EXPECT_EQ(broken.exit_code, 1);
  // The parent wraps the child's own line, so the program's name appears twice: once for the
  // parent, once in the quoted message.
  EXPECT_EQ(broken.err.rfind("tandrel-cli: native model conversion failed (exit status: 1): tandrel-cli: ", 0), 0u)
      << broken.err;
  EXPECT_EQ(broken.err.find('\n'), broken.err.size() - 1) << broken.err;

  // The FBX reader corrupts memory on these; the confined child dies and the parent names why.
  // Under AddressSanitizer the double free of the first is stopped, by SIGABRT, before it
  // becomes a segmentation fault.
#ifdef TANDREL_SANITIZER_BUILD
  const char* const double_free_status = "(signal: 6 (SIGABRT)): ";
#else
  // In an ordinary build the same damage is met as an invalid memory access.
  const char* const double_free_status = "(signal: 11 (SIGSEGV)): ";
#endif
  struct Case {
    const char* file;
    const char* status;
  } crashes[] = {{"crash-3.fbx", double_free_status}, {"crash-110.fbx", "(signal: 6 (SIGABRT)): "}};
  for (const Case& c : crashes) {
    SCOPED_TRACE(c.file);
    write_file(work(c.file), read_file(kCrashes / c.file));
    ChildResult r =
        sandbox_.run(export_args({"--file", c.file, "--format", "obj", "--no-attach", "--output-dir", "crashed"}));
    // A child ended by a signal is still an ordinary failure of the command: the parent exits with
    // 1 and puts the signal into its message.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind(std::string("tandrel-cli: native model conversion failed ") + c.status, 0), 0u) << r.err;
    // Both cases use the same output name, which works because a failed conversion never creates
    // it.
    EXPECT_FALSE(fs::exists(work("crashed")));
  }
  expect_nothing_left(sandbox_.work_dir());
}

// A model the reader cannot take is named in the failure, which says the file is at fault. One
// whose arrays declare more than the file can hold (here the sample model's polygon index array,
// made a zlib array of 3.16 GB in five bytes, which the reader would allocate before inflating)
// is refused by the record walk before the reader sees it.
TEST_F(ModelExport, DamagedFbxFailuresNameTheFile) {
  for (const char* crash : {"crash-3.fbx", "crash-110.fbx"}) {
    SCOPED_TRACE(crash);
    write_file(work(crash), read_file(kCrashes / crash));
    ChildResult r =
        sandbox_.run(export_args({"--file", crash, "--format", "obj", "--no-attach", "--output-dir", "crashed"}));
    EXPECT_EQ(r.exit_code, 1);
    // The closing bracket ties this text to the end of the status checked in the previous test;
    // here the file's name and the advice matter.
    EXPECT_NE(
        r.err.find(std::string("): the converter crashed reading ") + crash + "; the file is damaged or not supported"),
        std::string::npos)
        << r.err;
  }

  write_file(work("crate.glb"), read_file(kSamples / "crate.glb"));
  ChildResult exported =
      sandbox_.run(export_args({"--file", "crate.glb", "--format", "fbx", "--no-attach", "--output-dir", "crate"}));
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  std::string fbx = read_file(work("crate/model.fbx"));
  // A binary FBX record stores the length of its name before the name. 0x12 is 18, the length of
  // PolygonVertexIndex, and the letter i after it is the type code for an array of 32-bit
  // integers.
  const std::size_t array = fbx.find(std::string("\x12PolygonVertexIndex") + 'i');
  ASSERT_NE(array, std::string::npos);
  const std::size_t at = array + 19;  // the array's type code; count, encoding and stored length follow
  std::uint32_t stored = 0;
  // After the type code come three 4-byte fields: the count at +1, the encoding at +5 and the
  // stored length at +9. They are copied with memcpy because they may lie at any address.
  std::memcpy(&stored, fbx.data() + at + 9, 4);
  // At 4 bytes an element this declares 3,160,000,000 bytes, the number in the expected message.
  // Zlib reaches 1032 to 1 at best, so an honest array of that size would need 3,062,016 stored
  // bytes.
  const std::uint32_t count = 790'000'000;
  std::memcpy(fbx.data() + at + 1, &count, 4);
  // Encoding 1 means zlib. The stored length stays as it was, so the count no longer fits the data
  // while the rest of the file remains well formed.
  fbx[at + 5] = 1;
  write_file(work("hungry.fbx"), fbx);
  const std::string walk_error = "FBX array at byte " + std::to_string(at) + " declares 3160000000 bytes from " +
                                 std::to_string(stored) + " bytes of zlib data, more than zlib can expand (1032 to 1)";
  // Reading for OBJ and passing through as FBX run the same walk over the records but start their
  // messages differently, hence the two texts.
  const struct {
    const char* format;
    std::string err;
  } cases[] = {
      {"obj",
       "tandrel-cli: native model conversion failed (exit status: 1): tandrel-cli: read FBX: the file is "
       "damaged: " +
           walk_error + " (model file: hungry.fbx)\n"},
      // FBX to FBX checks the file and passes it through.
      {"fbx",
       "tandrel-cli: native model conversion failed (exit status: 1): tandrel-cli: invalid FBX: the file is "
       "damaged: " +
           walk_error + " (model file: hungry.fbx)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    ChildResult r = sandbox_.run(
        export_args({"--file", "hungry.fbx", "--format", c.format, "--no-attach", "--output-dir", "hungry"}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(work("hungry")));
  }
  expect_nothing_left(sandbox_.work_dir());
}

TEST_F(ModelExport, TimeOutKillsTheChildAndLeavesNothing) {
  // A grid of 700 x 700 takes far longer than the 1 ms allowed, so the time-out strikes while
  // there is still work to do.
  write_file(work("terrain.glb"), grid_glb(700));
  ChildResult r = sandbox_.run(export_args(
      {"--file", "terrain.glb", "--format", "obj", "--no-attach", "--output-dir", "terrain", "--timeout", "1ms"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "tandrel-cli: local conversion timed out; no output delivered\n");
  EXPECT_FALSE(fs::exists(work("terrain")));
  // Includes the search for processes, which is what shows that the converter was ended and not
  // merely abandoned.
  expect_nothing_left(sandbox_.work_dir());
}

TEST_F(ModelExport, OutputAppearingDuringConversionIsLeftAlone) {
  write_file(work("terrain.glb"), grid_glb(700));
  // Another process takes the output directory once the conversion has started.
  std::atomic<bool> done{false};
  // The work directory beside the output is the sign that the conversion has started, after the
  // first check for an existing output. The intruder then takes the name, so only a second check
  // at delivery can notice it.
  std::thread intruder([&] {
    while (!done) {
      for (const auto& e : fs::directory_iterator(sandbox_.work_dir())) {
        if (e.path().filename().string().rfind(".tandrel-convert-", 0) == 0) {
          fs::create_directories(work("terrain"));
          write_file(work("terrain") / "theirs.txt", "mine");
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ChildResult r =
      sandbox_.run(export_args({"--file", "terrain.glb", "--format", "obj", "--no-attach", "--output-dir", "terrain"}));
  // Ends the thread's loop if the work directory was never seen; otherwise the join would wait for
  // good.
  done = true;
  intruder.join();
  EXPECT_EQ(r.exit_code, 1);
  const std::string prefix =
      "tandrel-cli: output appeared during conversion; original files preserved; converted files kept at ";
  ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  // What follows the prefix is the path and a line break, which the - 1 removes. The assertion on
  // the prefix has to come first, or this would cut out some other text.
  const fs::path kept = r.err.substr(prefix.size(), r.err.size() - prefix.size() - 1);
  EXPECT_TRUE(fs::exists(kept / "model.zip")) << kept;
  EXPECT_TRUE(fs::exists(kept / "THIRD-PARTY-NOTICES.txt")) << kept;
  EXPECT_EQ(read_file(work("terrain") / "theirs.txt"), "mine");
  // The intruder's file must be alone in there: no converted file may be mixed in.
  EXPECT_EQ(std::distance(fs::directory_iterator(work("terrain")), fs::directory_iterator()), 1);
  // The output's parent is not searched this time, because the converted files are kept on purpose
  // and the user is told where.
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(ModelExport, OwnedModelDownloadsAsItsFileGroup) {
  login();
  const std::string glb = read_file(kSamples / "crate.glb");
  // An image-typed resource counts as a model when it is a GLB.
  serve_model("m-1", "image", "model/gltf-binary", "crate.glb", {{"crate.glb", glb}});
  ChildResult r = sandbox_.run(export_args(
      {"--resource-id", "m-1", "--format", "original", "--output-dir", "dl", "--browser-path", "/opt/chrome"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The option is accepted with a notice and changes nothing else: the exit code stays 0 and
  // standard output is still pure JSON.
  EXPECT_EQ(r.err, "--browser-path is ignored: conversion uses the native CLI\n");
  json printed = json::parse(r.out);
  EXPECT_EQ(printed["operation"], "3d.download-original");
  EXPECT_EQ(printed["resourceId"], "m-1");
  EXPECT_EQ(printed["delivery"]["resourceId"], "m-1");
  EXPECT_EQ(read_file(work("dl/crate.glb")), glb);
  EXPECT_TRUE(fs::exists(work("dl/file-group.json")));

  // A single letter is enough as content, because both resources are refused by their type and are
  // never downloaded.
  serve_model("m-2", "model3d", "application/vnd.autodesk.fbx", "m.fbx", {{"m.fbx", "x"}});
  serve_model("m-3", "texture", "image/png", "t.png", {{"t.png", "x"}});
  EXPECT_EQ(sandbox_.run(export_args({"--resource-id", "m-2", "--format", "glb", "--output-dir", "dl2"})).err,
            "tandrel-cli: source is not GLB; use --format original to download its existing format\n");
  EXPECT_EQ(sandbox_.run(export_args({"--resource-id", "m-3", "--format", "original", "--output-dir", "dl3"})).err,
            "tandrel-cli: export requires a model3d resource\n");
  // The resource's own record already says it is no GLB, so its file group is not asked for.
  EXPECT_EQ(server_.count("GET", "/api/v1/resources/m-2/file-group"), 0u);
  EXPECT_FALSE(fs::exists(work("dl2")));
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(ModelExport, OwnedFbxIsDeliveredToTheCanvasAsOneCanvasModelGroup) {
  login();
  const std::string fbx = read_file(kCrashes / "seed.fbx");
  const std::string texture = read_file(kSamples / "sprites.png");
  // The texture makes this a group of two files, so the FBX can't be delivered as a lone file: the
  // result is an archive, unpacked into canvas-model for the upload.
  serve_model("m-4", "model3d", "application/vnd.autodesk.fbx", "model.fbx",
              {{"model.fbx", fbx}, {"textures/extra.png", texture}});
  ChildResult r = sandbox_.run(export_args(
      {"--resource-id", "m-4", "--format", "fbx", "--project-id", "proj-1", "--output-dir", "exported", "--json"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json printed = json::parse(r.out);
  EXPECT_EQ(printed["file"], "exported/model.zip");
  EXPECT_EQ(printed["canvas"]["delivery"]["status"], "delivered") << r.out;

  // The archive was staged as canvas-model beside it and delivered from there.
  const fs::path staged = work("exported/canvas-model");
  EXPECT_EQ(read_file(staged / "model.fbx"), fbx);
  EXPECT_EQ(read_file(staged / "textures/extra.png"), texture);
  // Uploads carry the bare file name, so the texture is found under extra.png although its path in
  // the group is textures/extra.png.
  std::map<std::string, std::string> resources;  // file name -> resource ID
  for (const auto& [id, up] : canvas_.uploads()) {
    // Checked before it is dereferenced: an upload that was begun but not completed has no
    // resource ID.
    ASSERT_TRUE(up.resource_id) << id;
    resources[up.init["fileName"].get<std::string>()] = *up.resource_id;
    EXPECT_EQ(canvas_.resource_bytes(*up.resource_id), up.init["fileName"] == "model.fbx" ? fbx : texture);
  }
  ASSERT_EQ(resources.size(), 2u);
  std::vector<json> accepts;
  for (const auto& [op, a] : canvas_.attachments()) accepts.insert(accepts.end(), a.accepts.begin(), a.accepts.end());
  // One accepted item for two uploads: the texture must travel as part of the model's group and
  // not become an item of its own.
  ASSERT_EQ(accepts.size(), 1u);
  EXPECT_EQ(accepts[0]["resourceId"], resources["model.fbx"]);
  // The IDs are those the fake canvas gave to the uploads, not the source's m-4-m0 and m-4-m1. Key
  // order doesn't matter in this comparison, but the order of the files does.
  EXPECT_EQ(accepts[0]["fileGroup"], json({{"schemaVersion", 1},
                                           {"kind", "model3d"},
                                           {"entryPath", "model.fbx"},
                                           {"files",
                                            {{{"dependencies", {"textures/extra.png"}},
                                              {"mimeType", "application/vnd.autodesk.fbx"},
                                              {"path", "model.fbx"},
                                              {"role", "model"},
                                              {"resourceId", resources["model.fbx"]},
                                              {"sha256", sha256_hex(fbx)}},
                                             {{"mimeType", "image/png"},
                                              {"path", "textures/extra.png"},
                                              {"role", "texture"},
                                              {"resourceId", resources["extra.png"]},
                                              {"sha256", sha256_hex(texture)}}}}}));
  expect_nothing_left(sandbox_.work_dir());
}

// The temporaries of a run are gone whenever a signal ends it, and the signal still ends it.
TEST_F(ModelExport, SIGINTOrSIGTERMAtAnyMomentLeaveNoTemporaryAnywhere) {
  login();
  write_file(work("terrain.glb"), grid_glb(700));
  const std::string glb = read_file(kSamples / "crate.glb");
  serve_model("m-1", "model3d", "model/gltf-binary", "crate.glb", {{"crate.glb", glb}});
  Reply paused{200, glb, "application/octet-stream"};
  // Half of the body is sent before the pause, so the signal arrives while a partly written
  // download exists.
  paused.pause_after = glb.size() / 2;
  // The rest of the body waits until the run has ended.
  auto signal_now = std::make_shared<std::atomic<int>>(0);
  // Runs on the server's side. With the value 0 it lets the body through at once; otherwise it
  // signals the child and holds the rest until the test resets the value, for about 60 seconds at
  // the least before it gives up. The flag is shared because the handler belongs to the server,
  // which outlives the test's local variables.
  paused.on_pause = [signal_now] {
    if (*signal_now == 0) return;
    signal_running_child(*signal_now);
    for (int i = 0; i < 60'000 && *signal_now != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  server_.reply("GET", "/cdn/m-1-m0", paused);

  const fs::path tmp = tmp_;
  const fs::path parent = sandbox_.work_dir();
  struct Moment {
    const char* what;
    bool owned;                     // the resource route, signalled halfway through the download
    std::function<bool()> reached;  // else signalled once this holds
  };
  // The first two moments are recognised by a file or directory that appears, in the order an
  // export makes them. The last has no condition, since the paused reply sends the signal itself.
  const Moment moments[] = {
      {"model copied into the temporary directory", false, [tmp] { return appears_below(tmp, "model.glb"); }},
      {"converter running", false, [parent] { return appears_below(parent, ".tandrel-convert-"); }},
      {"owned model half downloaded", true, nullptr},
  };
  int n = 0;
  // Two signals at three moments make six runs, and the counter gives them the output names out-1
  // to out-6, so none meets the directory of another.
  for (const int signal : {SIGINT, SIGTERM}) {
    for (const Moment& m : moments) {
      SCOPED_TRACE(std::string(m.what) + ", signal " + std::to_string(signal));
      const std::string out = "out-" + std::to_string(++n);
      ChildResult r;
      if (m.owned) {
        *signal_now = signal;
        r = sandbox_.run(export_args({"--resource-id", "m-1", "--format", "obj", "--no-attach", "--output-dir", out}));
        *signal_now = 0;
      } else {
        // The watcher has to exist before the run, because run() returns only when the child has
        // ended.
        SignalWhen when(signal, m.reached);
        r = sandbox_.run(export_args({"--file", "terrain.glb", "--format", "obj", "--no-attach", "--output-dir", out}));
        EXPECT_TRUE(when.stop());
      }
      // The process must die of the signal itself, not exit with a code after cleaning up, so that
      // a shell or script above it can tell it was interrupted.
      EXPECT_EQ(r.term_signal, signal) << r.err;
      EXPECT_FALSE(fs::exists(work(out)));
      // Comparing with an empty list, instead of asking whether it is empty, prints the names of
      // the leftovers on failure.
      EXPECT_EQ(temporaries_below(tmp_), std::vector<std::string>{});
      EXPECT_EQ(temporaries_below(parent), std::vector<std::string>{});
      expect_nothing_left(parent);
    }
  }
}

// A run killed outright cannot clean up; the next export in the same places removes what it left,
// but never the temporaries of an export still going.
TEST_F(ModelExport, AKilledRunsTemporariesGoWithTheNextRunButALiveRunsStay) {
  login();
  write_file(work("terrain.glb"), grid_glb(700));
  write_file(work("crate.glb"), read_file(kSamples / "crate.glb"));
  const fs::path parent = sandbox_.work_dir();
  {
    // SIGKILL can't be caught, so nothing is cleaned up. Waiting for the work directory ensures
    // that both kinds of leftovers exist by then.
    SignalWhen when(SIGKILL, [parent] { return appears_below(parent, ".tandrel-convert-"); });
    ChildResult killed =
        sandbox_.run(export_args({"--file", "terrain.glb", "--format", "obj", "--no-attach", "--output-dir", "t"}));
    EXPECT_TRUE(when.stop());
    EXPECT_EQ(killed.term_signal, SIGKILL);
  }
  // These two checks guard the premise: without leftovers from the killed run, the later checks
  // that they are gone would prove nothing.
  ASSERT_FALSE(fs::is_empty(tmp_)) << "the kill left the copied model";
  ASSERT_TRUE(appears_below(parent, ".tandrel-convert-"));

  // A second export stands still halfway through its download while a third one runs.
  const std::string glb = read_file(kSamples / "crate.glb");
  serve_model("m-1", "model3d", "model/gltf-binary", "crate.glb", {{"crate.glb", glb}});
  Reply paused{200, glb, "application/octet-stream"};
  paused.pause_after = glb.size() / 2;
  auto halfway = std::make_shared<Flag>();
  auto go_on = std::make_shared<Flag>();
  // Reports that half of the body is out, then blocks. The live run thus stands still with its
  // temporary directory in use for as long as the test needs.
  paused.on_pause = [halfway, go_on] {
    halfway->set();
    go_on->wait();
  };
  server_.reply("GET", "/cdn/m-1-m0", paused);
  // Written by the thread that runs the second export, so it must be declared before it and read
  // only after the join.
  ChildResult live;
  RunBeside second(*go_on, [&] {
    live =
        sandbox_.run(export_args({"--resource-id", "m-1", "--format", "obj", "--no-attach", "--output-dir", "live"}));
  });
  // Without this wait the listing below might be taken before the live run has made its directory.
  halfway->wait();
  auto listing = [this] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(tmp_)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // The live run made its directory, and removed the killed run's while it did.
  ASSERT_EQ(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()), 1);
  // The comparison is by path and sorted, as the iteration order may differ between two walks over
  // the same tree.
  const std::vector<std::string> live_files = listing();
  // Uses the same temporary directory and the same output parent as the other two, so it meets the
  // live run's files in one and the killed run's work directory in the other.
  ChildResult third =
      sandbox_.run(export_args({"--file", "crate.glb", "--format", "obj", "--no-attach", "--output-dir", "c"}));
  EXPECT_EQ(third.exit_code, 0) << third.err;
  EXPECT_EQ(listing(), live_files) << "the live run's temporaries are untouched";
  // The live run is still downloading and has not reached its conversion, so a work directory
  // found here could only be the killed run's or the third run's own.
  EXPECT_FALSE(appears_below(parent, ".tandrel-convert-")) << "the killed run's work directory is gone";
  second.join();
  // The strongest sign that the clean-up spared the live run: it still completes its download and
  // conversion.
  EXPECT_EQ(live.exit_code, 0) << live.err;
  EXPECT_TRUE(fs::exists(work("live")));
  expect_nothing_left(parent);
}

}  // namespace
}  // namespace tandrel::test
