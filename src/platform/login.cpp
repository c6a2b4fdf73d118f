/*
 * Turns a phone number and a verification code into a stored session. run_login settles the API
 * URL and the pending file's path, then obtains a challenge ID and a code: from that file when a
 * code option is given, otherwise by asking the server to send one and reading the answer. Both
 * ways meet at the verify request, whose reply becomes the session. The pending file is the only
 * state carried between runs; it is written before the prompt and dropped only after the server's
 * reply has passed the checks. An early return in between leaves it for the next run, except that
 * an expired one is deleted.
 */
#include "platform/login.hpp"

#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/json_reader.hpp"
#include "common/utf8.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_lock.hpp"
#include "platform/profiles.hpp"
#include "platform/session_store.hpp"
#include "platform/url.hpp"

#include <nlohmann/json.hpp>

#include <istream>
#include <limits>
#include <ostream>
#include <system_error>

namespace tandrel::platform {

namespace jr = json_reader;
using json = nlohmann::json;

namespace {

struct PendingPhoneChallenge {
  std::string api_url;
  std::string phone;
  std::string challenge_id;
  std::uint64_t expires_at = 0;  // Unix ms; 0 = never expires
};

// Unknown fields are ignored, so a file with extra keys still decodes, but all four named ones
// must be present. The keys must stay in step with challenge_to_json, which writes them.
Status read_value(const jr::Node& node, PendingPhoneChallenge& out) {
  return jr::read_record(node, "PendingPhoneChallenge", jr::UnknownFields::ignore,
                         {
                             jr::required("apiUrl", out.api_url),
                             jr::required("phone", out.phone),
                             jr::required("challengeId", out.challenge_id),
                             jr::required("expiresAt", out.expires_at),
                         });
}

nlohmann::ordered_json challenge_to_json(const PendingPhoneChallenge& c) {
  nlohmann::ordered_json out;
  out["apiUrl"] = c.api_url;
  out["phone"] = c.phone;
  out["challengeId"] = c.challenge_id;
  out["expiresAt"] = c.expires_at;
  return out;
}

// Strips every slash at the end, so "/api/v1//" becomes "/api/v1"; a text of slashes alone becomes
// empty. The result is what the pending file and the session store as their API URL.
std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Turns a lifetime in seconds into an absolute Unix time in milliseconds: now 1,000,000 with 300
// seconds gives 1,300,000. Both the multiplication and the addition are checked beforehand and
// stop at the largest value, since unsigned overflow would wrap round to a time long past.
std::uint64_t saturating_expiry(std::uint64_t now_ms, std::uint64_t seconds) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  if (seconds > max / 1000) return max;
  std::uint64_t add = seconds * 1000;
  return now_ms > max - add ? max : now_ms + add;
}

// The error_code overload keeps a failed or needless removal from throwing; the result is dropped
// because a leftover file must not turn the login into a failure.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// The pending challenge is private (phone, challenge ID) and must never be half-written: the
// atomic state-file rule under its own lock.
Status save_pending_challenge(const std::filesystem::path& path, const PendingPhoneChallenge& challenge) {
  auto dir = path.parent_path();
  // The directory has to exist before the lock is taken and the file is replaced; a bare file name
  // has no parent and skips this step.
  if (!dir.empty()) {
    Status made = create_state_dirs(dir);
    if (!made) return std::move(made).error().context("create session directory: " + dir.string());
  }
  std::string text;
  // The JSON library reports trouble by exception, for instance on text that is not UTF-8, so it
  // is caught here and turned into an Error like the other failures.
  try {
    text = encode_state_json(challenge_to_json(challenge));
  } catch (const std::exception& e) {
    return Error(e.what()).context("encode pending challenge");
  }
  // Held until the function returns, so the replacement below happens under the lock. The text is
  // encoded beforehand, which keeps the locked stretch short.
  auto lock = lock_file_for_update(path);
  if (!lock) return std::move(lock).error();
  Status written = replace_file_atomic(path, text);
  if (!written) return std::move(written).error().context("save pending challenge: " + path.string());
  return ok_status();
}

Result<std::string> read_code_line(std::istream& in) {
  std::string line;
  std::getline(in, line);
  // Only a real read error sets bad(). End of input without a line just leaves the text empty,
  // which run_login then rejects as a missing code.
  if (in.bad()) return Error("input error").context("read verification code");
  if (!is_valid_utf8(line)) {
    return Error("stream did not contain valid UTF-8").context("read verification code");
  }
  return std::string(trim_ascii_space(line));
}

}  // namespace

Result<std::filesystem::path> pending_challenge_path(const args::login::LoginArgs& options, std::string_view api_url) {
  if (options.session.session_file) {
    std::filesystem::path path = *options.session.session_file;
    // Appends to the file name itself, where "/" would add a path component: "s.json" becomes
    // "s.json.pending".
    path += ".pending";
    return path;
  }
  TRY_ASSIGN(std::filesystem::path dir, environment_dir(api_url));
  // The phone is trimmed before hashing, just as run_login trims it, so surrounding spaces do not
  // lead to another file. The number itself does not show in the name.
  return dir / ("login-" + sha256_hex(trim_ascii_space(options.phone)) + ".pending");
}

Result<CommandOutput> run_login(const args::login::LoginArgs& options, std::istream& in, std::ostream& prompt,
                                std::shared_ptr<const TransportSeams> seams) {
  TRY_ASSIGN(std::string api_url, resolve_api_url(options.session.api.api_url));
  // No access token is passed, as there is no session yet. The seams are moved into the client, so
  // the clock must be reached through the client from here on.
  TRY_ASSIGN(ApiClient client, create_api_client(api_url, std::nullopt, std::move(seams)));
  const TransportSeams& clock = *client.seams;
  const std::string phone(trim_ascii_space(options.phone));
  const std::string stored_url = without_trailing_slashes(api_url);
  TRY_ASSIGN(std::filesystem::path pending_path, pending_challenge_path(options, api_url));

  std::string challenge_id;
  std::string code;
  if (options.code || options.code_stdin) {
    auto text = read_state_file(pending_path);
    // Bad UTF-8 is folded into the read error, so both give the same advice to start a new login.
    if (text && !is_valid_utf8(*text)) text = Error("stream did not contain valid UTF-8");
    if (!text) {
      return std::move(text).error().context(
          "no pending verification request; run login without --code or --code-stdin first (" + pending_path.string() +
          ")");
    }
    PendingPhoneChallenge pending;
    Status decoded = jr::decode_document(*text, [&](const jr::Node& n) { return read_value(n, pending); });
    if (!decoded) return std::move(decoded).error().context("decode pending challenge");
    TRY_ASSIGN(std::string pending_url, normalize_api_url(pending.api_url));
    TRY_ASSIGN(std::string current_url, normalize_api_url(api_url));
    // A session-file path does not depend on phone or URL, so its pending file may come from
    // another login. Both URLs are normalised first because the stored one has lost its trailing
    // slashes.
    if (pending_url != current_url || pending.phone != phone) {
      return Error("pending verification request belongs to a different API URL or phone");
    }
    // A challenge whose time equals the current one already counts as expired. The dead file is
    // removed so that it is not found again.
    if (pending.expires_at != 0 && pending.expires_at <= clock.unix_ms()) {
      remove_quietly(pending_path);
      return Error("pending verification request has expired; run login without --code or --code-stdin first");
    }
    challenge_id = pending.challenge_id;
    // A code given as an option wins over standard input when both are set.
    if (options.code) {
      code = *options.code;
    } else {
      TRY_ASSIGN(code, read_code_line(in));
    }
  } else {
    TRY_ASSIGN(json sent,
               request_api_data(client, HttpMethod::Post, "/api/v1/auth/phone/code/send",
                                json{{"phone", phone}, {"purpose", "login_or_register"}}, "send verification code"));
    // The object test comes first and the end test precedes the dereference, so a reply of another
    // shape ends in the error below and not in an exception.
    auto id = sent.is_object() ? sent.find("challengeId") : sent.end();
    if (!sent.is_object() || id == sent.end() || !id->is_string()) {
      return Error("send verification code did not return challengeId");
    }
    challenge_id = id->get<std::string>();
    std::uint64_t expires_in = 0;
    if (auto e = sent.find("expiresIn"); e != sent.end() && e->is_number_unsigned()) {
      expires_in = e->get<std::uint64_t>();
    }
    PendingPhoneChallenge pending{stored_url, phone, challenge_id, saturating_expiry(clock.unix_ms(), expires_in)};
    // Saved before the prompt: if the user breaks off or enters nothing, a second run with the
    // code can still finish this challenge.
    TRY(save_pending_challenge(pending_path, pending));
    std::string masked = "the supplied phone number";
    if (auto m = sent.find("phoneMasked"); m != sent.end() && m->is_string()) masked = m->get<std::string>();
    prompt << "Verification code sent to " << masked << ". Enter code: ";
    // The prompt ends without a newline, so it must be flushed to be visible before the read
    // blocks. The stream is tested afterwards, which also catches a failed write.
    prompt.flush();
    if (!prompt) return Error("output error").context("flush verification prompt");
    TRY_ASSIGN(code, read_code_line(in));
  }
  if (code.empty()) return Error("verification code is required");

  TRY_ASSIGN(
      json verified,
      request_api_data(
          client, HttpMethod::Post, "/api/v1/auth/phone/verify",
          json{{"challengeId", challenge_id}, {"phone", phone}, {"code", code}, {"agreement", {{"accepted", true}}}},
          "verify phone code"));
  auto decoded = session_from_json(verified);
  if (!decoded) return std::move(decoded).error().context("decode phone verification session");
  Session session = std::move(decoded).value();
  // Blank tokens count as missing. This return comes before the pending file is removed.
  if (trim_ascii_space(session.access_token).empty() || trim_ascii_space(session.refresh_token).empty()) {
    return Error("phone verification response does not contain a complete session");
  }
  // These fields are filled in here from the local run. The expiry counts from the moment the
  // reply is handled: 3600 seconds add 3,600,000 ms.
  session.api_url = stored_url;
  session.phone = phone;
  session.access_token_expires_at_ms = saturating_expiry(clock.unix_ms(), session.expires_in);

  const bool save_to_environment = !options.no_save && !options.session.session_file;
  // Checked before the challenge is dropped, so a session that cannot be stored leaves the
  // pending challenge for another try instead of losing the spent code silently.
  if (save_to_environment && trim_ascii_space(session.user.id).empty()) {
    return Error("login returned no account ID; cannot save a profile session");
  }
  remove_quietly(pending_path);

  if (options.no_save) return text_output("Login succeeded.\n");
  std::filesystem::path session_path;
  if (options.session.session_file) {
    session_path = *options.session.session_file;
    TRY(save_session_locked(session_path, session));
  } else {
    TRY_ASSIGN(std::filesystem::path env_dir, environment_dir(api_url));
    session_path = account_session_path(env_dir, session.user.id);
    TRY(save_session_locked(session_path, session));
    // Written last, so the active account is not switched to one whose session failed to save.
    TRY(save_active_account_locked(active_account_path(env_dir), ActiveAccount{session.user.id}));
  }
  return text_output("Login succeeded. Session saved to " + session_path.string() + "\n");
}

}  // namespace tandrel::platform
