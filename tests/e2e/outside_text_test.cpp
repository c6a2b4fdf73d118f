// Text from outside the program on standard error, run by the packaged binary: escape sequences
// in plan keys, in a server's error envelope and in a result URL are shown escaped, never sent to
// the terminal; a huge server message or plan string is quoted cut, the rest of its message whole.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "local/image_codec.hpp"
#include "logged_in_platform.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// A title change, a bell, a screen clear, CR LF, a C1 CSI (U+009B) and DEL.
const std::string kHostile =
    "\x1b]0;PWNED\x07\x1b[2J\r\n\xc2\x9b"
    "31m\x7f";
// The same as every message shows it.
const std::string kHostileShown = "\\x1B]0;PWNED\\x07\\x1B[2J\\r\\n\\u{9B}31m\\x7F";
// Bound on the whole of standard error in the huge-text tests: roomy for a cut quote with its
// advice, yet far below the 8 and 10 MiB strings fed in, so a message that quoted one whole would
// fail.
constexpr std::size_t kFewKiB = 4096;

// Where standard error holds a byte a terminal would act on: C0 but newline and tab, DEL, C1.
std::string raw_controls(const std::string& err) {
  // Collects one entry for each control found, so an empty result means none, and a failed
  // comparison prints the value and offset of each one.
  std::string found;
  for (std::size_t i = 0; i < err.size(); ++i) {
    // Plain char may be signed; without the cast a UTF-8 byte such as 0xE2 would be negative and
    // pass for a C0 control in the `< 0x20` test.
    const auto byte = static_cast<unsigned char>(err[i]);
    // In UTF-8 a C1 control is the pair C2 80 to C2 9F, so U+009B is C2 9B. A lone byte in 80..9F
    // is not counted, since it also occurs inside ordinary characters: the "…" of a cut quote is
    // E2 80 A6. The length test keeps a final C2 from reading past the end.
    const bool c1 = byte == 0xC2 && i + 1 < err.size() && static_cast<unsigned char>(err[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(err[i + 1]) <= 0x9F;
    // CR counts as raw but LF does not, because messages end in a newline. A hostile LF let
    // through would therefore not show here; the tests catch it by searching for kHostileShown,
    // which has it as the two characters \n.
    if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F || c1) {
      found += "byte " + std::to_string(byte) + " at " + std::to_string(i) + "; ";
    }
  }
  return found;
}

std::string png_bytes() {
  // 4 x 4 pixels of 4 channels take 64 bytes, which is the length the pixel vector must have.
  auto png = local::encode_png(local::RgbaImage(4, 4, std::vector<uint8_t>(64, 200))).value();
  return std::string(png.begin(), png.end());
}

// Googletest builds a new fixture for each test, so replies, files and the login in p_ do not
// carry over from one test to the next. Inside a test they do, and the loops below reuse one
// plan.json.
class OutsideText : public ::testing::Test {
 protected:
  // Plans below name a.png, so it has to exist and be a real image; otherwise a run could fail
  // over the file and not over the hostile text.
  void SetUp() override { write_file(p_.work("a.png"), png_bytes()); }

  ChildResult run(const std::vector<std::string>& args) const { return p_.sandbox.run(args); }

  LoggedInPlatform p_;
};

TEST_F(OutsideText, PlanKeysAreShownEscaped) {
  // dump() adds the quotes itself, so the key is spliced into the plans without any. It escapes
  // the bytes below 0x20 and leaves DEL and U+009B raw, which JSON allows; the plan thus carries
  // both forms.
  const std::string key = json(kHostile).dump();  // as a JSON file writes it: "\u001b]0;…"
  struct Case {
    std::string name;
    std::string plan;
    std::vector<std::string> args;
    std::string shown;
  };
  // The hostile text stands as an unknown key in four plans and as the value of `type` in one,
  // since an unknown field and an unknown variant are reported with different wording.
  const std::vector<Case> cases = {
      {"toolbox run", "{" + key + ": 1}", {"toolbox", "run", "--plan", "plan.json"}, "unknown field `" + kHostileShown},
      {"image batch field",
       R"({"operation": {"type": "rename"}, "files": [{"file": "a.png"}], )" + key + ": 1}",
       {"image", "batch", "--plan", "plan.json", "--output-dir", "runs", "--no-attach"},
       "unknown field `" + kHostileShown},
      {"image batch variant",
       R"({"operation": {"type": )" + key + R"(}, "files": [{"file": "a.png"}]})",
       {"image", "batch", "--plan", "plan.json", "--output-dir", "runs", "--no-attach"},
       "unknown variant `" + kHostileShown},
      {"video sequence-export",
       "[{" + key + ": 1}]",
       {"video", "sequence-export", "--resource-id", "vid-1", "--frames", "plan.json", "--source-duration-ms", "1000",
        "--source-fps", "24", "--width", "64", "--height", "48", "--format", "gif", "--no-attach"},
       "unknown field `" + kHostileShown},
      {"image compose-sequence",
       R"({"frames": [], )" + key + ": 1}",
       {"image", "compose-sequence", "--plan", "plan.json", "--output", "out.png", "--no-attach"},
       "unknown field `" + kHostileShown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case. The video command reads the same file through --frames.
    write_file(p_.work("plan.json"), c.plan);
    ChildResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(raw_controls(r.err), "") << r.err;
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    // The newline inside the key is shown escaped, so this last one is the message's own.
    EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
  }
}

TEST_F(OutsideText, AServerErrorEnvelopeIsShownEscaped) {
  const json envelope = {{"success", false},
                         {"requestId", "req" + kHostile},
                         {"error", {{"code", "BAD" + kHostile}, {"message", "no" + kHostile}}}};
  p_.server.reply("GET", "/api/v1/generation/tasks/t1", Reply::json(400, envelope.dump()));
  // The same envelope under HTTP 200: `success` being false must be enough to make the command
  // fail, with the same text as for the 400.
  p_.server.reply("GET", "/api/v1/generation/tasks/t2", Reply::json(200, envelope.dump()));
  for (const std::string id : {"t1", "t2"}) {
    SCOPED_TRACE(id);
    ChildResult r = run({"tasks", "get", "--task-id", id});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(raw_controls(r.err), "") << r.err;
    // Code, request ID and message each carry the hostile text, so each has to be escaped
    // separately. The raw newline at the end of the pattern shows that nothing follows the
    // message.
    EXPECT_NE(r.err.find("(BAD" + kHostileShown + ", request req" + kHostileShown + "): no" + kHostileShown + "\n"),
              std::string::npos)
        << r.err;
  }
}

TEST_F(OutsideText, AResultUrlIsShownEscaped) {
  // The hostile bytes follow a plain path, which lets the check below find the URL by "/cdn/a.png"
  // whatever port the server got.
  const std::string url = p_.server.base_url() + "/cdn/a.png" + kHostile;
  // The task itself has succeeded, so the failure comes from the download step, whose error quotes
  // cdnUrl.
  p_.server.reply("GET", "/api/v1/generation/tasks/t1",
                  Reply::ok(json{{"id", "t1"},
                                 {"status", "succeeded"},
                                 {"resultResources", {{{"id", "r1"}, {"mimeType", "image/png"}, {"cdnUrl", url}}}}}
                                .dump()));
  ChildResult r = run({"tasks", "download", "--task-id", "t1", "--output-dir", "out"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(raw_controls(r.err), "") << r.err;
  EXPECT_NE(r.err.find("/cdn/a.png" + kHostileShown), std::string::npos) << r.err;
}

TEST_F(OutsideText, AHugeServerMessageIsQuotedCutAndTheAdviceKept) {
  // 10 << 20 is 10485760 bytes, the length the cut marker has to report below.
  const std::string huge(10 << 20, 'a');
  p_.server.reply("GET", "/api/v1/generation/tasks/t1", Reply::fail(500, "BOOM", huge));
  // A failed task whose billing status is huge: the advice comes after it.
  p_.server.reply("GET", "/api/v1/generation/tasks/t2",
                  Reply::ok(json{{"id", "t2"}, {"status", "failed"}, {"billing", {{"status", huge}}}}.dump()));
  struct Case {
    std::vector<std::string> args;
    std::string starts, ends;
  };
  // For t1 the server's message comes last, so the output ends with the cut marker. For t2 the
  // huge status sits in the middle, and the refund note and the advice must survive after it.
  const std::vector<Case> cases = {
      {{"tasks", "get", "--task-id", "t1"}, "tandrel-cli: generation API failed (BOOM", "bytes]\n"},
      {{"tasks", "wait", "--task-id", "t2", "--poll-interval", "5ms"},
       "tandrel-cli: task t2; query or wait using this ID to resume: generation task t2 ended with status failed; "
       "billing: aaaa",
       ", refund status unknown; inspect tasks get --task-id TASK --json for details\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    ChildResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_LT(r.err.size(), kFewKiB);
    // Failure output is limited too; otherwise a broken cut would print all 10 MiB into the test
    // log.
    EXPECT_TRUE(r.err.starts_with(c.starts)) << r.err.substr(0, kFewKiB);
    EXPECT_TRUE(r.err.ends_with(c.ends)) << r.err.substr(0, kFewKiB);
    EXPECT_NE(r.err.find("cut from 10485760 bytes"), std::string::npos) << r.err.substr(0, kFewKiB);
  }
}

TEST_F(OutsideText, AHugePlanStringIsQuotedCutAndTheAdviceKept) {
  const std::string huge(8 << 20, 'a');
  // The string is 8388544 bytes long. With 12 bytes before it and 2 after, the plan is 8388558
  // bytes, just under 8 MiB; the plan built around the key stays under it as well.
  const std::string huge_value = R"({"frames": ")" + huge.substr(0, huge.size() - 64) + "\"}";
  const std::string huge_key = R"({")" + huge.substr(0, huge.size() - 64) + R"(": 1})";
  struct Case {
    std::string name, plan, ends;
  };
  // The column is that of the string's closing quote, counted from 1. For the value it is 12 +
  // 8388544 + 1 = 8388557, the plan's size less 1; for the key it is 2 + 8388544 + 1 = 8388547,
  // the size less 4. Cutting the quote must not shift the position reported.
  const std::vector<Case> cases = {
      {"value", huge_value, "\", expected a sequence at line 1 column " + std::to_string(huge_value.size() - 1) + "\n"},
      {"key", huge_key,
       "`, expected one of `frames`, `columns`, `cellWidth`, `cellHeight`, `padding`, `repeats` at line 1 column " +
           std::to_string(huge_key.size() - 4) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(p_.work("plan.json"), c.plan);
    ChildResult r = run({"image", "compose-sequence", "--plan", "plan.json", "--output", "out.png", "--no-attach"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_LT(r.err.size(), kFewKiB);
    EXPECT_TRUE(r.err.ends_with(c.ends)) << r.err.substr(0, kFewKiB);
    // The marker gives the length of the quoted string, not of the plan file.
    EXPECT_NE(r.err.find("aaaa…[cut from " + std::to_string(huge.size() - 64) + " bytes]"), std::string::npos)
        << r.err.substr(0, kFewKiB);
  }
}

}  // namespace
}  // namespace tandrel::test
