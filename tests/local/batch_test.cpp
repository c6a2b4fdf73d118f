// Batch plans: the plan reader's refusals, the planning checks that stop a batch before anything
// exists, the exact child command lines, and the manifest of a run whose children fail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cli/root.hpp"
#include "common/os_error.hpp"
#include "local/batch.hpp"
#include "local/image_fixtures.hpp"

namespace tandrel::local {
namespace {

using testing::TempDir;

// Gives each test its own directory with three input images. A test writes plan.json, adjusts the
// record from options(), calls run() and then inspects the manifest or printed_.
class BatchPlans : public ::testing::Test {
 protected:
  void SetUp() override {
    // The size matters to the refusal table: a crop from x 30 with width 20 ends at 50, past the
    // 40 columns, and 31 grid rows cannot all be nonempty in 30 pixels.
    testing::write_bytes(dir_.file("a.png"), encode_png(testing::pattern_image(40, 30)).value());
    testing::write_bytes(dir_.file("b.png"), encode_png(testing::pattern_image(10, 10)).value());
    // Holds a PNG but has no extension, so a rename to a.jpg would change the source's extension.
    testing::write_bytes(dir_.file("photo"), encode_png(testing::pattern_image(8, 8)).value());
  }
  // Replaces the same file each time, so the path set by options() reads whatever plan was written
  // last.
  void plan(const std::string& text) {
    testing::write_bytes(dir_.file("plan.json"), std::vector<uint8_t>(text.begin(), text.end()));
  }
  // The record of the command and what the batch runs with.
  struct BatchOptions : args::image::BatchArgs {
    // Kept beside the command's arguments so that a test can change both through one object.
    BatchRuntime runtime;
  };
  BatchOptions options() {
    BatchOptions o;
    o.plan = dir_.file("plan.json");
    // Not created here, because a batch refuses an output directory that already exists.
    o.output_dir = dir_.file("out");
    // Attachment is switched off in both the command's arguments and the delivery settings, so by
    // default a test needs no canvas.
    o.canvas.no_attach = true;
    o.runtime.delivery.no_attach = true;
    return o;
  }
  // Runs the batch and keeps what it prints, also before a failure.
  Status run(const BatchOptions& o) {
    Result<CommandOutput> r = run_image_batch(o, o.runtime);
    printed_ = r ? r->text : r.error().output();
    if (!r) return r.error();
    return ok_status();
  }
  // Reads only the manifest under out; a test that uses another output directory parses its own. A
  // missing or broken manifest makes the parse throw, which fails the test.
  nlohmann::json manifest() { return nlohmann::json::parse(testing::read_bytes(dir_.file("out/manifest.json"))); }

  TempDir dir_;
  std::string printed_;
};

TEST_F(BatchPlans, RefusedPlansCreateNothing) {
  // 51 entries, one more than a batch accepts.
  std::string many = R"({"operation": {"type": "rename"}, "files": [)";
  for (int i = 0; i < 51; ++i) many += std::string(i ? "," : "") + R"({"file": "a.png"})";
  many += "]}";
  // Wraps an operation and its file entries into a whole plan. Passing an empty string for the
  // entries gives an empty files array, which tests the lower limit.
  auto files = [](const std::string& op, const std::string& entries = R"({"file": "a.png"})") {
    return R"({"operation": )" + op + R"(, "files": [)" + entries + "]}";
  };
  // message is a part of the expected error, since some errors go on with a path or further
  // detail.
  struct Case {
    std::string plan, message;
  };
  // Some refusals depend on the operation alone, others on the image: 101 grid rows break the
  // fixed limit, while 31 rows pass it and fail only on the 30-pixel height. Output names are
  // compared without regard to case, so A.png and a.png collide and Logs clashes with the batch's
  // own logs directory. Windows device names such as con, COM1 and lpt0 are refused in either case
  // and with an extension.
  const std::vector<Case> cases = {
      {many, "batch requires 1–50 image inputs"},
      {files(R"({"type": "rename"})", ""), "batch requires 1–50 image inputs"},
      {files(R"({"type": "scale", "width": 512})"), "scale requires width and height, or a positive factor"},
      {files(R"({"type": "scale", "factor": 0})"), "scale requires width and height, or a positive factor"},
      {files(R"({"type": "scale", "factor": -1.5})"), "scale requires width and height, or a positive factor"},
      {files(R"({"type": "scale", "width": 5, "height": 5, "factor": 2})"),
       "scale requires width and height, or a positive factor"},
      {files(R"({"type": "scale", "width": 40000, "height": 5})"), "dimensions must be positive"},
      {files(R"({"type": "crop", "x": 0, "y": 0, "width": 0, "height": 3})"), "crop dimensions must be positive"},
      {files(R"({"type": "crop", "x": 0, "y": 0, "width": 3})"), "missing field `height`"},
      {files(R"({"type": "grid-split", "rows": 101, "columns": 1})"), "grid requires 1–100 rows/columns"},
      {files(R"({"type": "grid-split", "rows": 31, "columns": 1})"), "grid requires 1–100 nonempty rows/columns"},
      {files(R"({"type": "crop", "x": 30, "y": 0, "width": 20, "height": 3})"), "crop exceeds input "},
      {files(R"({"type": "blur"})"), "unknown variant `blur`, expected one of `scale`, `crop`"},
      {files(R"({"width": 3})"), "missing field `type`"},
      {files(R"("scale")"), "internally tagged enum Operation"},
      {files(R"({"type": "scale", "factor": "2"})"), "expected f64"},
      {files(R"({"type": "auto-crop", "alpha_threshold": 300})"), "u8"},
      {files(R"({"type": "auto-crop", "alphaThreshold": 3})"), "unknown field `alphaThreshold`"},
      {files(R"({"type": "rename", "type": "crop"})"), "duplicate field `type`"},
      {R"({"operation": {"type": "rename"}, "files": [], "extra": 1})", "unknown field `extra`"},
      {files(R"({"type": "rename"})", R"({"file": "a.png", "name": "A.png"}, {"file": "b.png", "name": "a.png"})"),
       "duplicate output filename"},
      {files(R"({"type": "rename"})", R"({"file": "a.png", "name": "Logs"})"),
       "output name conflicts with batch bookkeeping"},
      {files(R"({"type": "rename"})", R"({"file": "a.png", "name": "con.png"})"), "reserved output filename"},
      {files(R"({"type": "crop", "x": 0, "y": 0, "width": 1, "height": 1})",
             R"({"file": "a.png", "name": "COM1.webp"})"),
       "reserved output filename"},
      {files(R"({"type": "rename"})", R"({"file": "a.png", "name": "lpt0.png"})"), "reserved output filename"},
      {files(R"({"type": "rename"})", R"({"file": "a.png", "name": "x.png."})"), "invalid output filename \"x.png.\""},
      {files(R"({"type": "rename"})", R"({"file": "a.png", "name": "a/b.png"})"), "invalid output filename"},
      {files(R"({"type": "remove-background"})", R"({"file": "a.png", "name": "a.PNG"})"),
       "remove-background output must use .png"},
      {files(R"({"type": "scale", "factor": 2})", R"({"file": "a.png", "name": "a.jpg"})"),
       "processed outputs must use PNG or WebP"},
      {files(R"({"type": "rename"})", R"({"file": "photo", "name": "a.jpg"})"),
       "rename must preserve the source extension"},
      {files(R"({"type": "rename"})", R"({"file": "missing.png"})"), "read input "},
  };
  for (const Case& c : cases) {
    plan(c.plan);
    Status s = run(options());
    ASSERT_FALSE(s) << c.message;
    EXPECT_NE(s.error().full().find(c.message), std::string::npos) << s.error().full();
    // The planning checks must finish before the directory is made. The next case also depends on
    // this, as it uses the same directory.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("out"))) << c.message;
  }
}

TEST_F(BatchPlans, PlanSizeLimitAndByteOrderMark) {
  // The byte order mark needs an ordinary literal, since escapes are not interpreted inside a raw
  // string. The plan reader must skip these three bytes.
  std::string text =
      "\xEF\xBB\xBF"
      R"({"operation": {"type": "rename"}, "files": [{"file": "a.png"}]})";
  plan(text);
  ASSERT_TRUE(run(options()));
  EXPECT_EQ(manifest()["status"], "completed");
  // An entry without a name becomes item-1 with the extension of its source, and a rename leaves
  // the bytes unchanged.
  EXPECT_EQ(testing::read_bytes(dir_.file("out/item-1.png")), testing::read_bytes(dir_.file("a.png")));

  // Spaces after the JSON are valid, so the plan can be padded to exactly 1,048,576 bytes, byte
  // order mark included. That size is accepted, and the single space added below goes over the
  // limit.
  text.resize(1'048'576, ' ');
  plan(text);
  BatchOptions o = options();
  // The first run created out, so each further attempt needs a directory that does not exist yet.
  o.output_dir = dir_.file("out2");
  EXPECT_TRUE(run(o));
  text.push_back(' ');
  plan(text);
  o.output_dir = dir_.file("out3");
  EXPECT_EQ(run(o).error().full(), "batch plan exceeds 1 MiB");

  // The plan on disk is still one byte too long, yet the error is about the directory: the
  // existing output is reported ahead of the plan's size.
  o.output_dir = dir_.file("out");
  EXPECT_EQ(run(o).error().full(), "batch output directory exists; inspect its manifest instead of resubmitting");
}

TEST_F(BatchPlans, ChildCommandLines) {
  BatchOptions o = options();
  ChildTarget t{"/in/a.png", "/out/item-1.png", std::nullopt};
  // The operation's own arguments come ready-made in the head. The Crop passed below is
  // default-constructed, so the numbers in the result come from here.
  const std::vector<std::string> head = {"image", "crop", "--x", "1", "--y", "2", "--width", "3", "--height", "4"};
  // The order is the head, the source, the attachment choice, the output and then --json.
  EXPECT_EQ(batch_child_args(batch_op::Crop{}, head, t, o),
            (std::vector<std::string>{"image", "crop", "--x", "1", "--y", "2", "--width", "3", "--height", "4",
                                      "--file", "/in/a.png", "--no-attach", "--output", "/out/item-1.png", "--json"}));
  // A grid split produces several files, so its target is a directory and the flag changes to
  // --output-dir.
  EXPECT_EQ(batch_child_args(batch_op::GridSplit{}, {"image", "grid-split"}, {"/in/a.png", "/out/item-1", {}}, o),
            (std::vector<std::string>{"image", "grid-split", "--file", "/in/a.png", "--no-attach", "--output-dir",
                                      "/out/item-1", "--json"}));
  o.session.api.api_url = "http://127.0.0.1:9/api/v1";
  o.session.session_file = "/s/session.json";
  // The options still say no_attach, but the target carries a project, so --project-id appears and
  // --no-attach does not. Values that come from outside are joined to their flag with an equals
  // sign.
  EXPECT_EQ(batch_child_args(batch_op::RemoveBackground{}, {"image", "remove-background"},
                             {"res_1", "/out/item-1.png", std::string("proj_9")}, o),
            (std::vector<std::string>{"image", "remove-background", "--resource-id=res_1", "--project-id=proj_9",
                                      "--api-url=http://127.0.0.1:9/api/v1", "--session-file=/s/session.json",
                                      "--output", "/out/item-1.png", "--json"}));
  // Unset session values leave their flags out altogether instead of passing them empty, and a
  // target without a project falls back to --no-attach.
  o.session.api.api_url.reset();
  o.session.session_file.reset();
  EXPECT_EQ(batch_child_args(batch_op::RemoveBackground{}, {"image", "remove-background"},
                             {"res_1", "/out/item-1.png", std::nullopt}, o),
            (std::vector<std::string>{"image", "remove-background", "--resource-id=res_1", "--no-attach", "--output",
                                      "/out/item-1.png", "--json"}));
}

// The child's command line must read back as the values the batch meant, even for IDs and an API
// URL that start with "-" (a detached value like that reads as an option and the child fails).
TEST_F(BatchPlans, ChildCommandLinesReadBackWhateverTheValuesStartWith) {
  BatchOptions o = options();
  o.session.api.api_url = "-http://127.0.0.1:9/api/v1";
  o.session.session_file = "/s/session.json";
  struct Case {
    std::string resource_id;
    std::optional<std::string> project_id;
  };
  // The last case is the sharpest: a project ID spelled like a real flag must come back as the ID
  // and must not switch attachment off.
  const Case cases[] = {{"-res", std::string("-proj")}, {"--res", std::nullopt}, {"res", std::string("--no-attach")}};
  for (const Case& c : cases) {
    // The parser expects the program name first, which batch_child_args does not supply.
    std::vector<std::string> argv = {"tandrel-cli"};
    for (auto& a : batch_child_args(batch_op::RemoveBackground{}, {"image", "remove-background"},
                                    {c.resource_id, "/out/item-1.png", c.project_id}, o)) {
      argv.push_back(a);
    }
    // The lookup answers null for every name, so the parsed values can come only from the command
    // line.
    cli::CliParse parsed = cli::parse_cli(argv, [](const char*) -> const char* { return nullptr; });
    // A report means the parser has something to print instead of a command to run, so parsed.cli
    // is read only after this check.
    ASSERT_FALSE(parsed.report) << c.resource_id << ": " << parsed.report->text;
    const auto& image = std::get<cli::Image>(parsed.cli->command);
    const auto& args = std::get<cli::image::RemoveBackground>(image.command).args;
    EXPECT_EQ(args.tool.resource_id, c.resource_id);
    EXPECT_EQ(args.canvas.project_id, c.project_id);
    // Exactly one of the two is in force: attachment is off when, and only when, no project was
    // given.
    EXPECT_EQ(args.canvas.no_attach, !c.project_id);
    EXPECT_EQ(args.tool.session.api.api_url, o.session.api.api_url);
  }
}

TEST_F(BatchPlans, AMissingPlanIsNamed) {
  BatchOptions o = options();
  o.plan = dir_.file("none.json");
  Status s = run(o);
  ASSERT_FALSE(s);
  // The text for the cause comes from the same helper as the error, so the test does not depend on
  // the system's wording.
  EXPECT_EQ(s.error().full(), "read " + o.plan.string() + ": " + os_error_text(ENOENT));
}

// A child killed by a signal has nothing useful in its log: the item names the signal instead.
TEST_F(BatchPlans, AChildKilledByASignalIsNamed) {
  plan(R"({"operation": {"type": "auto-crop"}, "files": [{"file": "a.png"}]})");
  const std::string killer = dir_.file("killed.sh");
  // $$ is the shell's own process ID, so the child kills itself before it prints anything.
  const std::string script = "#!/bin/sh\nkill -KILL $$\n";
  testing::write_bytes(killer, std::vector<uint8_t>(script.begin(), script.end()));
  // Without the execute bit the child could not start, and the item would record a different
  // failure.
  ASSERT_EQ(::chmod(killer.c_str(), 0755), 0);
  BatchOptions o = options();
  o.runtime.executable = killer;
  ASSERT_FALSE(run(o));
  EXPECT_EQ(manifest()["items"][0]["error"], "child command failed (signal: 9 (SIGKILL))");
}

TEST_F(BatchPlans, FailingChildrenAreRecordedAndStopTheRunUnlessContinuing) {
  // The unreadable file sits in the middle to show that the run goes on past it and that the items
  // keep their places.
  plan(R"({"operation": {"type": "auto-crop"}, "files": [{"file": "a.png"}, {"file": "missing.png"},
          {"file": "b.png"}]})");
  BatchOptions o = options();
  // Exits with a failure status and prints nothing, which is all this test needs from a child.
  o.runtime.executable = "/bin/false";
  o.continue_on_error = true;
  Status s = run(o);
  ASSERT_FALSE(s);
  // canonical needs an existing path, so this comes after the run. It resolves links, which
  // matters where the temporary directory is reached through one.
  const std::string manifest_path = std::filesystem::canonical(dir_.file("out")).string() + "/manifest.json";
  EXPECT_EQ(s.error().full(), "batch has failures; inspect " + manifest_path + "; no automatic retry");
  auto m = manifest();
  // The manifest is printed even though the command as a whole fails.
  EXPECT_EQ(nlohmann::json::parse(printed_), m);
  EXPECT_EQ(m["status"], "partial");
  const std::string logs = std::filesystem::canonical(dir_.file("out")).string() + "/logs/";
  EXPECT_EQ(m["items"][0]["status"], "failed");
  // Log files are numbered from 1 by the item's position in the plan, so items[0] points at
  // 1.stderr.txt and 1.json.
  EXPECT_EQ(m["items"][0]["error"], "child command failed; inspect " + logs + "1.stderr.txt");
  EXPECT_EQ(m["items"][0]["stdout"], logs + "1.json");
  EXPECT_EQ(m["items"][1]["status"], "failed");
  // This item fails while its input is read, so the error names the file, and there is no stdout
  // entry because no child output exists.
  EXPECT_NE(m["items"][1]["error"].get<std::string>().find("read input " + dir_.file("missing.png")),
            std::string::npos);
  EXPECT_FALSE(m["items"][1].contains("stdout"));
  // The output path is recorded whatever the result. The missing second file does not shift the
  // number: the third entry stays item-3.
  EXPECT_EQ(m["items"][2]["output"], std::filesystem::canonical(dir_.file("out")).string() + "/item-3.png");
  EXPECT_FALSE(m.contains("canvas"));
  EXPECT_FALSE(m.contains("canvasError"));

  // Without --continue-on-error the first failure stops the run; later items stay pending.
  plan(R"({"operation": {"type": "auto-crop"}, "files": [{"file": "a.png"}, {"file": "b.png"}]})");
  o.continue_on_error = false;
  // Nested in the first run's output directory, which is allowed because only the batch's own
  // directory has to be new.
  o.output_dir = dir_.file("out/second");
  ASSERT_FALSE(run(o));
  auto second = nlohmann::json::parse(testing::read_bytes(dir_.file("out/second/manifest.json")));
  EXPECT_EQ(second["status"], "partial");
  EXPECT_EQ(second["items"][0]["status"], "failed");
  // An item that was never started stays pending, which tells it apart from one that was tried and
  // failed.
  EXPECT_EQ(second["items"][1]["status"], "pending");
}

}  // namespace
}  // namespace tandrel::local

namespace tandrel::local {
namespace {

// A stand-in for the remove-background child: it records its arguments, writes a JPEG where
// --output points and prints the task and canvas members the batch copies.
TEST_F(BatchPlans, RemoveBackgroundUploadsInputsAndNormalisesResultsToPng) {
  // JPEG has no alpha channel, hence an opaque picture.
  RgbaImage opaque = testing::pattern_image(16, 12);
  testing::write_bytes(dir_.file("result.jpg"), encode_jpeg(opaque).value());
  const std::string script = dir_.file("fake-child");
  // Saves one argument per line, then walks the list. When $1 is --output, $2 is the path to fill,
  // so this works only while the batch passes that value as a separate argument.
  const std::string text = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir_.file("args.txt") +
                           "'\nwhile [ $# -gt 0 ]; do\n  if [ \"$1\" = --output ]; then cp '" +
                           dir_.file("result.jpg") +
                           "' \"$2\"; fi\n  shift\ndone\n"
                           "echo '{\"taskId\": \"task_7\", \"canvas\": {\"status\": \"delivered\"}, \"other\": 1}'\n";
  testing::write_bytes(script, std::vector<uint8_t>(text.begin(), text.end()));
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);

  plan(R"({"operation": {"type": "remove-background"}, "files": [{"file": "a.png", "name": "cut.png"}]})");
  BatchOptions o = options();
  o.runtime.executable = script;
  // options() switched attachment off. It is turned on again here so that the project from
  // resolve_tool_target reaches the child.
  o.canvas.no_attach = false;
  o.session.session_file = dir_.file("session.json");
  std::vector<std::string> uploaded;
  // These two callbacks take the place of the platform, so no network is used, and their fixed
  // answers can be traced into the child's arguments and the manifest.
  o.runtime.platform.resolve_tool_target = []() -> Result<std::optional<std::string>> {
    return std::optional<std::string>("proj_1");
  };
  o.runtime.platform.upload_image = [&](const std::string& path) -> Result<std::string> {
    uploaded.push_back(path);
    return std::string("res_42");
  };
  Status s = run(o);
  ASSERT_TRUE(s) << s.error().full();
  // One upload for one input, and the plan's relative a.png has been resolved against the
  // directory of the plan.
  EXPECT_EQ(uploaded, (std::vector<std::string>{dir_.file("a.png")}));
  auto item = manifest()["items"][0];
  EXPECT_EQ(item["status"], "completed");
  EXPECT_EQ(item["resourceId"], "res_42");
  EXPECT_EQ(item["taskId"], "task_7");
  EXPECT_EQ(item["canvas"]["status"], "delivered");
  // Members of the child's output that the batch does not know are not copied into the item.
  EXPECT_FALSE(item.contains("other"));

  const auto args_bytes = testing::read_bytes(dir_.file("args.txt"));
  const std::string root = std::filesystem::canonical(dir_.file("out")).string();
  // The uploaded ID replaces the local file name, and no --api-url appears because none was set.
  EXPECT_EQ(std::string(args_bytes.begin(), args_bytes.end()),
            "image\nremove-background\n--resource-id=res_42\n--project-id=proj_1\n--session-file=" +
                dir_.file("session.json") + "\n--output\n" + root + "/cut.png\n--json\n");
  // The child wrote JPEG bytes under a .png name. Looking at the content shows that the batch
  // converted the result afterwards.
  const auto head = testing::read_bytes(root + "/cut.png");
  EXPECT_EQ(sniff_image_format(head), ImageFormat::Png);
}

}  // namespace
}  // namespace tandrel::local
