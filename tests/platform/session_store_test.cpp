/*
 * Tests the session store from the text of a session up to choosing the file to use. Decoding is
 * checked with exact messages, then writing and reading back, with file mode, leftovers and error
 * contexts. Path resolution joins these parts: the CLI environment selects a directory, the active
 * account file in it names an account, and that account selects the session file. Tests that touch
 * files work in their own scratch directory, and the one that sets the process-wide environment
 * resets it before and after.
 */
#include "platform/session_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/hash.hpp"
#include "platform/file_lock.hpp"
#include "platform/profiles.hpp"
#include "scratch.hpp"

namespace tandrel::platform {
namespace {

using test::names_in;
using test::ScopedEnv;
using test::ScratchDir;
using test::slurp;
using test::spit;

TEST(SessionStore, DecodeMessages) {
  struct Case {
    const char* text;
    const char* message;  // "" = decodes
  };
  // Columns count from 1 and point at the character where the decoder noticed the problem. A
  // missing field shows only at the closing brace: {"refreshToken":"r"} is 20 characters long,
  // hence column 20. A duplicate shows at the end of the second key: 19 characters up to the comma
  // plus 13 for the quoted name make 32. Trailing text shows at its first character, 39, after an
  // object of 38.
  const Case cases[] = {
      {R"({"accessToken":"a","refreshToken":"r"})", ""},
      {R"({"accessToken":"a","refreshToken":"r","extra":[1,2],"user":{"id":"u","name":"n"}})", ""},
      {R"({"refreshToken":"r"})", "missing field `accessToken` at line 1 column 20"},
      {R"({})", "missing field `accessToken` at line 1 column 2"},
      {R"({"accessToken":"a"})", "missing field `refreshToken` at line 1 column 19"},
      {R"({"accessToken":"a","accessToken":"b","refreshToken":"r"})",
       "duplicate field `accessToken` at line 1 column 32"},
      {R"({"accessToken":"a","refreshToken":"r","expiresIn":-5})",
       "invalid value: integer `-5`, expected u64 at line 1 column 52"},
      {R"({"accessToken":"a","refreshToken":"r","expiresIn":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 53"},
      {R"({"accessToken":"a","refreshToken":"r","phone":null})",
       "invalid type: null, expected a string at line 1 column 50"},
      {R"({"accessToken":"a","refreshToken":"r","user":null})",
       "invalid type: null, expected struct SessionUser at line 1 column 49"},
      {R"("token")", "invalid type: string \"token\", expected struct Session at line 1 column 7"},
      {R"([{"id":"u"},"https://x","p"])",
       "invalid length 3, expected struct Session with 7 elements at line 1 column 28"},
      {R"({"accessToken":"a","refreshToken":"r"}{})", "trailing characters at line 1 column 39"},
      // Tokens become header text: no byte may end the header or start another.
      {R"({"accessToken":"a\r\nX-Injected: 1","refreshToken":"r"})",
       "access token contains a control character; run login again"},
      {R"({"accessToken":"a\u0000b","refreshToken":"r"})",
       "access token contains a control character; run login again"},
      {R"({"accessToken":"a\tb","refreshToken":"r"})", "access token contains a control character; run login again"},
      {R"({"accessToken":"a\u007f","refreshToken":"r"})", "access token contains a control character; run login again"},
      {R"({"accessToken":"a","refreshToken":"r\n"})", "refresh token contains a control character; run login again"},
      {R"({"accessToken":"a b\u00e9","refreshToken":"r"})", ""},
  };
  for (const Case& c : cases) {
    auto r = decode_session(c.text);
    // Success becomes an empty string, so rows that decode and rows that fail share one
    // comparison.
    std::string got = r ? std::string() : r.error().full();
    EXPECT_EQ(got, c.message) << c.text;
  }
}

// Only the two tokens are required; other members fall back to empty strings and zero.
TEST(SessionStore, MinimalSessionHasDefaults) {
  auto r = decode_session(R"({"accessToken":"a","refreshToken":"r"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->user.id, "");
  EXPECT_EQ(r->api_url, "");
  EXPECT_EQ(r->phone, "");
  EXPECT_EQ(r->expires_in, 0u);
  EXPECT_EQ(r->access_token_expires_at_ms, 0u);
}

TEST(SessionStore, WriteReadRoundTripDropsUnknownMembers) {
  ScratchDir dir;
  const auto path = dir / "env/accounts/x.json";
  // The unknown member legacy is accepted on reading but not kept in the Session, so the next save
  // loses it.
  spit(path, R"({"accessToken":"a","refreshToken":"r","user":{"id":"u1"},"apiUrl":"https://h/api/v1","legacy":true})");
  auto read = read_session(path);
  ASSERT_TRUE(read.ok());
  read->expires_in = 3600;
  // This value needs more than 32 bits and must survive the round trip unshortened.
  read->access_token_expires_at_ms = 1700000000123;
  ASSERT_TRUE(save_session_locked(path, *read).ok());
  // The whole text is fixed, including member order and the missing final newline. The empty phone
  // is written out too, not skipped.
  EXPECT_EQ(slurp(path),
            "{\n  \"user\": {\n    \"id\": \"u1\"\n  },\n  \"apiUrl\": \"https://h/api/v1\",\n  \"phone\": \"\",\n"
            "  \"accessToken\": \"a\",\n  \"refreshToken\": \"r\",\n  \"expiresIn\": 3600,\n"
            "  \"accessTokenExpiresAtMs\": 1700000000123\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds tokens, so only its owner may read or write it. The mask drops the file type
  // bits that stat also reports.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The lock file stays beside the session after the save, while a temporary file would show up
  // here as a third name.
  EXPECT_EQ(names_in(path.parent_path()), (std::vector<std::string>{"x.json", "x.json.lock"}));
}

// The two stages have their own contexts: a read failure names the path and the system's reason, a
// decode failure gives the position in the text. In the bad file the value 1 follows 15
// characters, so it is reported at column 16.
TEST(SessionStore, ReadFailures) {
  ScratchDir dir;
  auto missing = read_session(dir / "none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(),
            "read session: " + (dir / "none.json").string() + ": No such file or directory (os error 2)");
  spit(dir / "bad.json", "{\"accessToken\":1}");
  auto bad = read_session(dir / "bad.json");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().full(), "decode session: invalid type: integer `1`, expected a string at line 1 column 16");
}

TEST(SessionStore, WriteFailureContexts) {
  ScratchDir dir;
  // A regular file stands where the session's parent directory should be, so the write fails
  // before any session file is made.
  spit(dir / "file", "x");
  Session s;
  Status blocked = write_session(dir / "file/session.json", s);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().full(),
            "create session directory: " + (dir / "file").string() + ": Not a directory (os error 20)");
  // A directory in the way of the rename: the error names the session file, nothing is left.
  std::filesystem::create_directories(dir / "d/session.json/inner");
  Status renamed = write_session(dir / "d/session.json", s);
  ASSERT_FALSE(renamed.ok());
  // Only the outermost context is compared, which leaves the system's own wording for the failed
  // rename open.
  EXPECT_EQ(renamed.error().outermost(), "save session: " + (dir / "d/session.json").string());
  EXPECT_EQ(names_in(dir / "d"), std::vector<std::string>{"session.json"});
}

TEST(SessionStore, ResolveSessionPathFromTheActiveAccount) {
  ScratchDir dir;
  // Declared after dir, so it is destroyed first and the variable is restored before the directory
  // it points to is removed.
  ScopedEnv config("TANDREL_CONFIG_DIR", dir.path().string());
  testing::reset_cli_environment();
  ASSERT_TRUE(set_cli_environment({"dev", "http://127.0.0.1:9/api/v1"}).ok());
  // The directory name is the hash of the normalized URL. The address below, without /api/v1, must
  // therefore lead to the same directory, or one environment would have two sets of accounts.
  const auto env_dir = dir / ("environments/" + sha256_hex("http://127.0.0.1:9/api/v1"));
  auto through = environment_dir("http://127.0.0.1:9/");
  ASSERT_TRUE(through.ok());
  EXPECT_EQ(*through, env_dir);

  // --session-file is taken as given.
  EXPECT_EQ(*resolve_session_path(std::filesystem::path("rel/s.json")), "rel/s.json");

  // No account has been made active yet, so the missing file is reported as advice to log in, with
  // the system's reason kept at the end.
  auto none = resolve_session_path(std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().full(),
            "profile has no active account; run login with this --profile: No such file or directory (os error 2)");

  const auto active = active_account_path(env_dir);
  struct Case {
    std::string file;
    std::string expected;  // path or "!" + message
  };
  // The account ID is hashed exactly as stored: "acct-1" and "acct-1 " give different session
  // files. Trimming serves only to detect an ID that is blank. The session files need not exist,
  // since only the path is worked out.
  const Case cases[] = {
      {R"({"accountId":"acct-1"})", (env_dir / ("accounts/" + sha256_hex("acct-1") + ".json")).string()},
      {R"({"accountId":"acct-1 "})", (env_dir / ("accounts/" + sha256_hex("acct-1 ") + ".json")).string()},
      {R"({"accountId":"  "})", "!profile account is empty; run login"},
      {R"({"account":"x"})", "!decode active account: missing field `accountId` at line 1 column 15"},
  };
  for (const Case& c : cases) {
    // Overwrites the previous row's file, so each row is resolved from its own active account.
    spit(active, c.file);
    auto r = resolve_session_path(std::nullopt);
    std::string got = "!";
    if (r)
      got = r->string();
    else
      got += r.error().full();
    EXPECT_EQ(got, c.expected) << c.file;
  }

  // Writes through the store instead of the helper, to check that the saved form can be read back
  // by read_active_account.
  ASSERT_TRUE(save_active_account_locked(active, {"acct-2"}).ok());
  EXPECT_EQ(slurp(active), "{\n  \"accountId\": \"acct-2\"\n}");
  EXPECT_EQ(read_active_account(active)->account_id, "acct-2");
  testing::reset_cli_environment();
}

// Both URLs are normalized before the comparison, so host case, a trailing slash or a left-out
// /api/v1 do not separate them. A blank session URL is sorted out before parsing and gets the
// legacy message, while other unparsable text such as nonsense gets the URL error.
TEST(SessionStore, EnvironmentCheck) {
  const std::string legacy =
      "legacy session has no verified API identity; log in to the intended environment before reuse";
  const std::string other =
      "session belongs to a different API environment; use the matching --profile or --session-file (no "
      "credentials sent)";
  struct Case {
    const char* session_url;
    const char* api_url;
    std::string expected;
  };
  const Case cases[] = {
      {"https://api.example.com/api/v1/", "https://API.example.com/api/v1", ""},
      {"https://api.example.com", "https://api.example.com/api/v1", ""},
      {"  ", "https://api.example.com/api/v1", legacy},
      {"", "https://api.example.com/api/v1", legacy},
      {"https://other.example.com", "https://api.example.com/api/v1", other},
      {"nonsense", "https://api.example.com/api/v1", "API URL must be absolute HTTP(S): relative URL without a base"},
  };
  for (const Case& c : cases) {
    Status s = check_session_environment(c.session_url, c.api_url);
    EXPECT_EQ(s.ok() ? std::string() : s.error().full(), c.expected) << c.session_url;
  }
}

TEST(SessionStore, SessionFromApiData) {
  // Builds a session from JSON that is already parsed, going through the same required fields as
  // the text decoder.
  auto r = session_from_json(nlohmann::json{{"accessToken", "a"}, {"refreshToken", "r"}, {"user", {{"id", "u"}}}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->user.id, "u");
  auto bad = session_from_json(nlohmann::json{{"accessToken", "a"}});
  ASSERT_FALSE(bad.ok());
  // Only the start of the message is compared, so whatever follows the field name is left open.
  EXPECT_EQ(bad.error().full().rfind("missing field `refreshToken`", 0), 0u);
  // Guards the unit: the bound is a millisecond count from 2020, and a clock value in seconds
  // would be about a thousand times too small to pass.
  EXPECT_GT(now_unix_ms(), 1600000000000u);
}

}  // namespace
}  // namespace tandrel::platform
