// `login` against the fake platform as a user runs it: in one run with the code typed on standard
// input, or in two runs with the pending challenge remembered in between.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include "common/hash.hpp"
#include "support/fake_accounts.hpp"
#include "support/fake_server.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;

// Drives `login` as a child process and checks its output, the requests the fake server logged and
// the files left under the sandbox's configuration directory. A run that sends a code writes a
// pending challenge, and a later run with a code reads that file and sends its challenge ID for
// verification. A saved session removes the pending file, while a failed verification leaves it
// for another attempt. The fixture derives the expected paths from the API URL, phone and account
// ID, so a test can inspect or plant those files itself.
const std::string kPhone = "+8613900000000";
// The prompt shows only the first three and last four digits of the national number. It ends
// without a newline, so the success line follows it directly in one-run output.
const std::string kPrompt = "Verification code sent to 139****0000. Enter code: ";

class LoginFlow : public ::testing::Test {
 protected:
  // Sessions and challenges are kept per API URL, so the directory depends on the address of this
  // test's fake server.
  std::filesystem::path env_dir() const { return environment_dir_for(sandbox_.config_dir(), server_.api_url()); }
  // The name hashes the trimmed phone, which is why a run given spaces around the number must
  // still produce exactly this file.
  std::filesystem::path pending() const { return env_dir() / ("login-" + sha256_hex(kPhone) + ".pending"); }
  std::filesystem::path account_session() const { return env_dir() / "accounts" / (sha256_hex("user-1") + ".json"); }
  std::string saved_line() const { return "Login succeeded. Session saved to " + account_session().string() + "\n"; }

  // Members are built in declaration order: the server must come first because the accounts hold
  // on to it and the sandbox needs its URL.
  FakeServer server_;
  FakeAccounts accounts_{server_};
  CliSandbox sandbox_{server_.api_url()};
};

TEST_F(LoginFlow, TwoRunsWithClosedStandardInputThenCode) {
  // No standard input is supplied, so the run sends the message and prompts, then fails for want
  // of a code. The challenge it saved is what lets the second run finish.
  ChildResult first = sandbox_.run({"login", "--phone", "  " + kPhone + " "});
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_EQ(first.out, kPrompt);
  EXPECT_EQ(first.err, "tandrel-cli: verification code is required\n");
  // This must stop the test on failure, because the next check reads the first logged request.
  ASSERT_EQ(server_.count("POST", "/api/v1/auth/phone/code/send"), 1u);
  EXPECT_EQ(json::parse(server_.requests()[0].body),
            json::parse(R"({"phone":")" + kPhone + R"(","purpose":"login_or_register"})"));

  // The pending challenge: private, pretty, trimmed phone.
  struct stat st {};
  ASSERT_EQ(::stat(pending().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json challenge = json::parse(read_file(pending()));
  EXPECT_EQ(challenge["apiUrl"], server_.api_url());
  EXPECT_EQ(challenge["phone"], kPhone);
  EXPECT_EQ(challenge["challengeId"], "challenge-1");
  EXPECT_GT(challenge["expiresAt"].get<std::uint64_t>(), 0u);

  ChildResult second = sandbox_.run({"login", "--phone", kPhone, "--code", "246810"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, saved_line());
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(server_.count("POST", "/api/v1/auth/phone/code/send"), 1u);  // no second message
  // Verification is the last request of a login, and it must carry the challenge ID that only the
  // pending file could have supplied to this second process.
  auto verify = server_.requests().back();
  EXPECT_EQ(json::parse(verify.body), json::parse(R"({"challengeId":"challenge-1","phone":")" + kPhone +
                                                  R"(","code":"246810","agreement":{"accepted":true}})"));
  EXPECT_FALSE(verify.header("Authorization").has_value());
  EXPECT_FALSE(std::filesystem::exists(pending()));
  json session = json::parse(read_file(account_session()));
  EXPECT_EQ(session["accessToken"], "access-1");
  EXPECT_EQ(session["phone"], kPhone);
  EXPECT_EQ(session["apiUrl"], server_.api_url());
  // The session file is named by a hash, so this small file records which account is active.
  EXPECT_EQ(json::parse(read_file(env_dir() / "active-account.json")), json::parse(R"({"accountId":"user-1"})"));
}

TEST_F(LoginFlow, OneRunReadsTheCodeLine) {
  ChildResult run = sandbox_.run({"login", "--phone", kPhone}, std::string(" 246810 \n"));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, kPrompt + saved_line());
  EXPECT_TRUE(std::filesystem::exists(account_session()));
}

TEST_F(LoginFlow, CodeStdinShowsNoPromptAndTakesTheFirstLine) {
  ASSERT_EQ(sandbox_.run({"login", "--phone", kPhone}).exit_code, 1);
  // The first line is padded and a second line follows; success means that the padding was dropped
  // and `next` was not taken as part of the code.
  ChildResult run = sandbox_.run({"login", "--phone", kPhone, "--code-stdin"}, std::string("\t246810  \nnext\n"));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, saved_line());
  EXPECT_EQ(server_.count("POST", "/api/v1/auth/phone/code/send"), 1u);
}

TEST_F(LoginFlow, PendingChallengeMustExistMatchAndBeCurrent) {
  // This case has to come first, while no run has yet written a pending file.
  ChildResult none = sandbox_.run({"login", "--phone", kPhone, "--code", "246810"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "tandrel-cli: no pending verification request; run login without --code or --code-stdin first (" +
                          pending().string() + "): No such file or directory (os error 2)\n");

  struct Case {
    std::string api_url;
    std::string phone;
  };
  // Each row breaks one field and keeps the other right. The file name still comes from the real
  // phone, so the file is found and only its contents can cause the refusal.
  for (const Case& c : {Case{"https://other.example/api/v1", kPhone}, Case{server_.api_url(), "+8613911111111"}}) {
    std::filesystem::create_directories(env_dir());
    write_file(pending(),
               json{{"apiUrl", c.api_url}, {"phone", c.phone}, {"challengeId", "c"}, {"expiresAt", 0}}.dump());
    ChildResult run = sandbox_.run({"login", "--phone", kPhone, "--code", "246810"});
    EXPECT_EQ(run.err, "tandrel-cli: pending verification request belongs to a different API URL or phone\n");
    // A mismatch leaves the file in place, whereas an expired challenge is deleted further down.
    EXPECT_TRUE(std::filesystem::exists(pending()));
  }

  // A send answer without expiresIn gives a challenge that is expired at once.
  accounts_.settings().code_expires_in.reset();
  // This run also replaces the mismatching file left by the loop; otherwise the next login would
  // report the mismatch instead of the expiry.
  ASSERT_EQ(sandbox_.run({"login", "--phone", kPhone}).exit_code, 1);
  ChildResult expired = sandbox_.run({"login", "--phone", kPhone, "--code", "246810"});
  EXPECT_EQ(expired.err,
            "tandrel-cli: pending verification request has expired; run login without --code or --code-stdin first\n");
  EXPECT_FALSE(std::filesystem::exists(pending()));
  // Missing, mismatching and expired challenges are all refused locally, before a verification
  // request is sent.
  EXPECT_EQ(server_.count("POST", "/api/v1/auth/phone/verify"), 0u);

  // expiresAt 0 never expires; the phone is compared after trimming.
  write_file(
      pending(),
      json{{"apiUrl", server_.api_url() + "/"}, {"phone", kPhone}, {"challengeId", "challenge-1"}, {"expiresAt", 0}}
          .dump());
  // The stored URL has an extra trailing slash and still matches, so the URLs are compared in a
  // normalized form.
  ChildResult lasting = sandbox_.run({"login", "--phone", " " + kPhone, "--code", "246810"});
  EXPECT_EQ(lasting.exit_code, 0) << lasting.err;
}

TEST_F(LoginFlow, FailedVerificationKeepsThePendingChallenge) {
  // One challenge serves the whole test: each failure below must leave it in place, or the next
  // attempt would stop at the missing file instead of reaching its own error.
  ASSERT_EQ(sandbox_.run({"login", "--phone", kPhone}).exit_code, 1);
  ChildResult wrong = sandbox_.run({"login", "--phone", kPhone, "--code", "000000"});
  EXPECT_EQ(wrong.err, "tandrel-cli: generation API failed (INVALID_CODE): verification code is invalid\n");
  EXPECT_TRUE(std::filesystem::exists(pending()));

  accounts_.settings().verify_sends_refresh_token = false;
  ChildResult incomplete = sandbox_.run({"login", "--phone", kPhone, "--code", "246810"});
  EXPECT_EQ(incomplete.err,
            "tandrel-cli: decode phone verification session: missing field `refreshToken` at line 1 column 66\n");
  EXPECT_TRUE(std::filesystem::exists(pending()));

  accounts_.settings().verify_sends_refresh_token = true;
  accounts_.settings().verify_refresh_token_text = "  ";
  ChildResult blank = sandbox_.run({"login", "--phone", kPhone, "--code", "246810"});
  EXPECT_EQ(blank.err, "tandrel-cli: phone verification response does not contain a complete session\n");
  EXPECT_TRUE(std::filesystem::exists(pending()));

  // A line break inside a token could add a header line when the token is sent, so the answer is
  // refused before a session is stored.
  accounts_.settings().verify_refresh_token_text = "r\r\nX-Injected: 1";
  ChildResult injected = sandbox_.run({"login", "--phone", kPhone, "--code", "246810"});
  EXPECT_EQ(injected.err,
            "tandrel-cli: decode phone verification session: refresh token contains a control character; run login "
            "again\n");
  EXPECT_TRUE(std::filesystem::exists(pending()));

  // A session without account ID cannot be stored for the environment: the challenge stays.
  accounts_.settings().verify_refresh_token_text.reset();
  // A blank ID counts as missing, and the session's file name is derived from that ID.
  accounts_.settings().user_id = " ";
  ChildResult no_account = sandbox_.run({"login", "--phone", kPhone, "--code", "246810"});
  EXPECT_EQ(no_account.err, "tandrel-cli: login returned no account ID; cannot save a profile session\n");
  EXPECT_TRUE(std::filesystem::exists(pending()));
  EXPECT_FALSE(std::filesystem::exists(env_dir() / "accounts"));
}

TEST_F(LoginFlow, NoSaveAndSessionFile) {
  // Without saving, the challenge is still used up, but no account directory appears.
  ChildResult no_save = sandbox_.run({"login", "--phone", kPhone, "--no-save"}, std::string("246810\n"));
  EXPECT_EQ(no_save.exit_code, 0) << no_save.err;
  EXPECT_EQ(no_save.out, kPrompt + "Login succeeded.\n");
  EXPECT_FALSE(std::filesystem::exists(pending()));
  EXPECT_FALSE(std::filesystem::exists(env_dir() / "accounts"));

  auto file = sandbox_.root() / "mine.json";
  ChildResult first = sandbox_.run({"login", "--phone", kPhone, "--session-file", file.string()});
  EXPECT_EQ(first.exit_code, 1);
  // With an explicit session file, the challenge lies beside that file instead of in the
  // environment directory.
  EXPECT_TRUE(std::filesystem::exists(file.string() + ".pending"));
  ChildResult second = sandbox_.run({"login", "--phone", kPhone, "--session-file", file.string(), "--code", "246810"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "Login succeeded. Session saved to " + file.string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".pending"));
  // The second token is expected because the unsaved login above already used up `access-1`.
  EXPECT_EQ(json::parse(read_file(file))["accessToken"], "access-2");
  // A session in a file of the user's choice does not become the environment's active account.
  EXPECT_FALSE(std::filesystem::exists(env_dir() / "active-account.json"));
}

}  // namespace
}  // namespace tandrel::test
