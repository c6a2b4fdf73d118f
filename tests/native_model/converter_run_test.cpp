// The parent side of a local model export against stand-in converter children (small shell
// scripts), so every way a child can end is tested without a model: success, a failing exit, a
// signal, a child that outlives the time-out, and reports that lie.
#include "native_model/converter_run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace tandrel::native_model {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// A converter stand-in: the script gets the route's arguments ($1 is "__model-convert", $4 the
// result directory).
struct FakeConverter {
  // Must stay the first member: the paths below are initialized from it in declaration order. Its
  // directory also holds everything the child writes.
  TempDir dir{"tandrel-export-test"};
  fs::path program = dir / "converter.sh";
  fs::path input = dir / "input";
  // The constructor creates the input directory but not this one. Scripts that need it make it
  // themselves through "$out", so a test can tell whether anything was produced.
  fs::path result = dir / "result";
  // What the script writes to standard error comes back in the failure text by way of this log.
  fs::path log = dir / "error.log";
  std::string model;  // the user's name for the input, as the command passes it

  // The body runs under /bin/sh after "$4" has been saved as out, so scripts can use "$out"
  // directly. The body is pasted in unescaped and must be valid shell.
  explicit FakeConverter(const std::string& body) {
    write_file(program, "#!/bin/sh\nout=\"$4\"\n" + body + "\n");
    // A newly written file has no execute permission, and without it the script could not be
    // started as a program.
    fs::permissions(program, fs::perms::owner_all);
    fs::create_directories(input);
  }
  // The default is far longer than these scripts need, so a slow machine doesn't turn another
  // ending into a time-out. The model name is read at the call and may be set after construction.
  Result<std::string> run(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return run_converter(program.string(), input, "obj", result, log, timeout, model);
  }
};

// The prefix keeps a produced path from being mistaken for an error text, so one string comparison
// covers both outcomes.
std::string failure(const Result<std::string>& r) { return r ? "produced " + *r : r.error().full(); }

TEST(LocalModelExport, ChildEndingsAndReports) {
  // In the scripts $$ is the shell itself, so the signal ends the converter process and not some
  // child of it. The two log cases send raw bytes: printf turns \377 into the byte 0xff, which
  // must come back as the four visible characters \xff. An inner line break is kept, while tab,
  // escape and bell are spelled out and the final line break is dropped.
  struct Case {
    const char* what;
    std::string script;
    std::string expected;  // "produced REL" or the error text
  } cases[] = {
      {"success",
       R"(mkdir "$out" && printf obj > "$out/model.zip" && printf '{"file":"model.zip"}' > "$out/native-export.json")",
       "produced model.zip"},
      {"nested output",
       R"(mkdir -p "$out/sub" && printf x > "$out/sub/m.fbx" && printf '{"file":"sub/m.fbx"}' > "$out/native-export.json")",
       "produced sub/m.fbx"},
      {"failing child quotes its log", R"(echo "tandrel-cli: read FBX: broken" >&2; exit 1)",
       "native model conversion failed (exit status: 1): tandrel-cli: read FBX: broken"},
      {"child killed by a signal", R"(echo "free(): double free detected" >&2; kill -SEGV $$)",
       "native model conversion failed (signal: 11 (SIGSEGV)): the converter crashed reading the model; the file is "
       "damaged or not supported: free(): double free detected"},
      {"log that is not UTF-8 stays readable", "printf 'bad \\377 byte\\n' >&2; exit 2",
       "native model conversion failed (exit status: 2): bad \\xff byte"},
      {"control bytes of a model's names reach no terminal",
       "printf 'texture \\033]0;owned\\007 missing\\nnext\\tline\\n' >&2; exit 2",
       "native model conversion failed (exit status: 2): texture \\x1B]0;owned\\x07 missing\nnext\\tline"},
      {"no report", R"(mkdir "$out")", "No such file or directory (os error 2)"},
      {"report without a file", R"(mkdir "$out" && echo '{"path":"x"}' > "$out/native-export.json")",
       "converter omitted output"},
      {"report escaping the result", R"(mkdir "$out" && echo '{"file":"../x"}' > "$out/native-export.json")",
       "unsafe or nonportable file-group path ../x"},
      {"link out of the result",
       R"(mkdir "$out" && ln -s /etc/passwd "$out/m.fbx" && echo '{"file":"m.fbx"}' > "$out/native-export.json")",
       "converted file lies outside the output directory"},
      {"empty output", R"(mkdir "$out" && : > "$out/m.fbx" && echo '{"file":"m.fbx"}' > "$out/native-export.json")",
       "empty model output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new converter for each case means a new log and result directory, so no report or message
    // left by one script can satisfy the next.
    FakeConverter converter(c.script);
    EXPECT_EQ(failure(converter.run()), c.expected);
  }
}

// A failure names the user's model; a crash says what it means for the file, while a signal
// from outside claims nothing about it.
TEST(LocalModelExport, FailuresNameTheModel) {
  // The wording depends on how the child ended. SEGV, ABRT and SYS count as crashes and put the
  // model's name inside the sentence; TERM and a plain failing exit add it in brackets at the end.
  struct Case {
    const char* what;
    std::string script;
    std::string expected;
  } cases[] = {
      {"crash without a log", "kill -SEGV $$",
       "native model conversion failed (signal: 11 (SIGSEGV)): the converter crashed reading models/bad.fbx; the file "
       "is damaged or not supported"},
      {"abort with a log", R"(echo "free(): double free detected" >&2; kill -ABRT $$)",
       "native model conversion failed (signal: 6 (SIGABRT)): the converter crashed reading models/bad.fbx; the file "
       "is damaged or not supported: free(): double free detected"},
      {"refused system call", "kill -SYS $$",
       "native model conversion failed (signal: 31 (SIGSYS)): the converter crashed reading models/bad.fbx; the file "
       "is damaged or not supported"},
      {"ended from outside", "kill -TERM $$",
       "native model conversion failed (signal: 15 (SIGTERM)): (model file: models/bad.fbx)"},
      {"the child's own message", R"(echo "tandrel-cli: read FBX: the file is damaged: x" >&2; exit 1)",
       "native model conversion failed (exit status: 1): tandrel-cli: read FBX: the file is damaged: x (model file: "
       "models/bad.fbx)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeConverter converter(c.script);
    // This name is used only in messages. No such file exists, and the converter still gets the
    // input directory.
    converter.model = "models/bad.fbx";
    EXPECT_EQ(failure(converter.run()), c.expected);
  }
}

TEST(LocalModelExport, LongLogsAreQuotedByTheirFirstLines) {
  FakeConverter converter(R"(i=0; while [ $i -lt 100 ]; do echo "line $i" >&2; i=$((i+1)); done; exit 1)");
  const std::string error = failure(converter.run());
  EXPECT_NE(error.find("(exit status: 1): line 0\nline 1\n"), std::string::npos) << error;
  EXPECT_NE(error.find("line 19\n..."), std::string::npos) << error;
  EXPECT_EQ(error.find("line 20"), std::string::npos) << error;
}

TEST(LocalModelExport, ChildPastTheTimeOutIsKilledAndReaped) {
  FakeConverter converter("sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(converter.run(std::chrono::milliseconds(1))), "local conversion timed out; no output delivered");
  // The bound lies well between the 1 ms limit and the script's 30 seconds: waiting for the sleep
  // to finish would break it, while a busy machine still has room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Nothing is left to reap: the child was killed and waited for before the call returned.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // The script never creates this directory, so finding it would mean that the parent had made it.
  EXPECT_FALSE(fs::exists(converter.result));
}

TEST(LocalModelExport, StartFailureNamesTheConverter) {
  // Only the directories of this fixture are used; its script never runs, because the call below
  // names a program that doesn't exist.
  FakeConverter converter("exit 0");
  Result<std::string> r = run_converter((converter.dir / "missing").string(), converter.input, "obj", converter.result,
                                        converter.log, std::chrono::seconds(1));
  // A program that can't be started gives the system's own reason, not an exit status, so it can't
  // be confused with a converter that ran and failed.
  EXPECT_EQ(failure(r), "start native model converter: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tandrel::native_model
