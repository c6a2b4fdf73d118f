// The process entry: the converter route with a converter double, the error line and exit codes.
#include <gtest/gtest.h>

#include "common/os_error.hpp"
#include "program.hpp"
#include "support/temp_dir.hpp"

namespace tandrel {
namespace {

using test::read_file;
using test::TempDir;

// What the double was called with. The fields are copies, so they stay readable after the route
// has returned.
struct ConverterCall {
  std::filesystem::path input;
  std::string format;
  std::filesystem::path output;
};

// A converter double that records its call and returns `result` (relative to the output directory
// when `inside` is set).
NativeConverter converter_returning(std::string result, ConverterCall* call, bool inside = true) {
  // The closure copies the result text and the flag but keeps only a pointer to the call record,
  // so that record must outlive every use of the converter.
  return [=](const std::filesystem::path& in, const std::string& format,
             const std::filesystem::path& out) -> Result<std::filesystem::path> {
    *call = {in, format, out};
    if (inside) return out / result;
    return std::filesystem::path(result);
  };
}

// The route takes five arguments: program name, route word, input, format and output directory. It
// hands the last three to the converter and writes the returned path, made relative to the output
// directory, into native-export.json there.
TEST(ConverterRoute, WritesCompactExportFile) {
  TempDir dir;
  struct Case {
    std::string produced;
    std::string bytes;
  };
  const Case cases[] = {
      {"model.fbx", R"({"file":"model.fbx"})"},
      {"model.obj", R"({"file":"model.obj"})"},
      {"sub/model.zip", R"({"file":"sub/model.zip"})"},
      {"模型 \"a\".fbx", "{\"file\":\"模型 \\\"a\\\".fbx\"}"},
  };
  for (const auto& c : cases) {
    // A new record for each row, so the checks below cannot pass on values left by the row before.
    ConverterCall call;
    std::vector<std::string> args = {"/pkg/bin/tandrel-cli", "__model-convert", "in dir", "fbx", dir.path().string()};
    Status s = run_converter_route(args, converter_returning(c.produced, &call));
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_EQ(call.input, "in dir");
    EXPECT_EQ(call.format, "fbx");
    EXPECT_EQ(call.output, dir.path());
    EXPECT_EQ(read_file(dir / "native-export.json"), c.bytes);
  }
}

TEST(ConverterRoute, ChecksArgumentsAndResultPath) {
  TempDir dir;
  std::string out = dir.path().string();
  ConverterCall call;
  auto run = [&](std::vector<std::string> args, NativeConverter conv) { return run_converter_route(args, conv); };

  // Five is the only accepted count, so these are the counts on both sides of it, cut from a list
  // of six.
  for (std::size_t n : {2u, 3u, 4u, 6u}) {
    std::vector<std::string> args = {"p", "__model-convert", "in", "obj", out, "extra"};
    args.resize(n);
    Status s = run(args, converter_returning("m.obj", &call));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full(), "invalid internal conversion arguments");
  }

  // A format that is not UTF-8 reaches the converter as empty text.
  ASSERT_TRUE(run({"p", "__model-convert", "in",
                   "\xff"
                   "bx",
                   out},
                  converter_returning("m.fbx", &call)));
  // The run above still succeeds: unreadable format text is left for the converter to judge and is
  // not an argument error.
  EXPECT_EQ(call.format, "");

  struct Bad {
    std::string produced;
    std::string message;
  };
  // The second row shares the directory's characters but not its last component, as /tmp/ax does
  // with /tmp/a. The third has the right prefix but climbs out through .., and the fourth lies
  // inside but has a name that is not UTF-8.
  const Bad bad[] = {
      {"/elsewhere/model.fbx", "prefix not found"},
      {out + "x/model.fbx", "prefix not found"},
      {out + "/../escape.fbx", "converted file lies outside the output directory"},
      {out + "/\xff.fbx", "invalid output name"},
  };
  for (const auto& b : bad) {
    // The successful run above wrote this file, so without the removal the absence check below
    // would fail for the wrong reason.
    std::filesystem::remove(dir / "native-export.json");
    // With false the double returns its path as given, which lets a row point outside the output
    // directory.
    Status s = run({"p", "__model-convert", "in", "fbx", out}, converter_returning(b.produced, &call, false));
    ASSERT_FALSE(s) << b.produced;
    EXPECT_EQ(s.error().full(), b.message);
    EXPECT_FALSE(std::filesystem::exists(dir / "native-export.json"));
  }

  // The converter's own failure passes through unchanged.
  Status failed = run({"p", "__model-convert", "in", "fbx", out},
                      [](const auto&, const auto&, const auto&) -> Result<std::filesystem::path> {
                        return Error("read model").context("convert model");
                      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "convert model: read model");

  // A failed write reports the operating system's text alone.
  Status unwritable = run({"p", "__model-convert", "in", "fbx", out + "/missing"}, converter_returning("m.fbx", &call));
  ASSERT_FALSE(unwritable);
  // The double creates nothing, so the directory is still absent when the route tries to write the
  // export file, and that gives ENOENT.
  EXPECT_EQ(unwritable.error().full(), os_error_text(ENOENT));
}

// The prefix is matched by component, not by character, so out does not match outer. Doubled
// slashes and a . after the prefix vanish, but a leading ./ is a component of its own and breaks
// the match. Equal paths give an empty name, not a failure.
TEST(RelativeExportName, StripsWholeComponents) {
  EXPECT_EQ(*relative_export_name("out", "out/model.obj"), "model.obj");
  EXPECT_EQ(*relative_export_name("out/", "out//sub/./model.obj"), "sub/model.obj");
  EXPECT_EQ(*relative_export_name("/tmp/w/out", "/tmp/w/out/model.fbx"), "model.fbx");
  EXPECT_EQ(*relative_export_name("out", "out"), "");
  EXPECT_FALSE(relative_export_name("out", "outer/model.obj"));
  EXPECT_FALSE(relative_export_name("out", "./out/model.obj"));
}

// Each context call wraps what is there, so the last one added is printed first and the root cause
// last.
TEST(ErrorLine, JoinsTheChainAndPicksTheExitCode) {
  Error one("cause");
  EXPECT_EQ(error_line(one), "tandrel-cli: cause\n");
  Error two = Error("cause").context("context");
  EXPECT_EQ(error_line(two), "tandrel-cli: context: cause\n");
  Error three = Error("root").context("middle").context("top");
  EXPECT_EQ(error_line(three), "tandrel-cli: top: middle: root\n");
  EXPECT_EQ(exit_code_for(three), 1);

  // The kind decides, never the text.
  const std::string portrait = "portrait geometry check failed; original image was not overwritten";
  // The kind survives added context, so the code is 2 wherever the kind was set in the chain; the
  // same words without the kind give 1.
  EXPECT_EQ(exit_code_for(Error(portrait, ErrorKind::portrait_geometry)), 2);
  EXPECT_EQ(exit_code_for(Error("height off by 3 px", ErrorKind::portrait_geometry).context(portrait)), 2);
  EXPECT_EQ(exit_code_for(Error(portrait, ErrorKind::portrait_geometry).context("align portrait")), 2);
  EXPECT_EQ(exit_code_for(Error(portrait)), 1);
  EXPECT_EQ(exit_code_for(Error("lost", ErrorKind::answer_lost)), 1);
}

// Each part of the chain is shortened on its own, in the middle, so both its beginning and the
// recovery advice at its end remain.
TEST(ErrorLine, AnOverlongPartKeepsItsStartAndItsAdvice) {
  const std::string huge(10 << 20, 'a');
  const std::string advice = "; recover with tasks download --task-id T --output-dir NEW_DIRECTORY";
  const std::string line =
      error_line(Error("server said " + huge).context("wait for T" + advice).context("download " + huge + advice));
  // Two of the three parts carry 10485760 bytes each, so this bound holds only if both are cut.
  EXPECT_LT(line.size(), 3 * kErrorPartLimit);
  EXPECT_TRUE(line.starts_with("tandrel-cli: download aaaa")) << line.substr(0, 100);
  EXPECT_NE(line.find("aaaa" + advice + ": wait for T" + advice + ": server said aaaa"), std::string::npos);
  EXPECT_TRUE(line.ends_with("aaaa\n")) << line.substr(line.size() - 100);
  EXPECT_NE(line.find("bytes cut]…"), std::string::npos);
}

}  // namespace
}  // namespace tandrel
