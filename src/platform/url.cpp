/*
 * Turns a user-supplied API base URL into one canonical form, or answers whether a URL points at
 * the local machine. Both entry points clean the text, split off scheme, authority and remainder,
 * then parse the host into a tagged value; the normalizer also checks the port, resolves the path
 * and forces a single version suffix. The splitter returns views into the cleaned text, so each
 * caller keeps that string alive while it uses them. Policy checks run only after parsing, so they
 * judge the decoded, resolved host rather than its spelling. There is no shared mutable state.
 */
#include "platform/url.hpp"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <vector>

#include "common/ascii_text.hpp"
#include "common/utf8.hpp"

namespace tandrel::platform {

namespace {

// The outer message of all parse failures; the specific reason travels as its cause.
const char* const kNotAbsolute = "API URL must be absolute HTTP(S)";
// Used for a scheme other than http or https, and for a parsed URL that carries credentials, a
// query or a fragment.
const char* const kNotPlain = "API URL must be HTTP(S), without credentials, query or fragment";

Error parse_failure(const char* cause) { return error_with_cause(kNotAbsolute, Error(cause)); }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Requires a character that passed is_ascii_hex; anything else yields a meaningless number.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// A "%" without two hex digits after it is kept literally, so this cannot fail. Decoding is a
// single pass: "%2541" becomes "%41", not "A".
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One IPv4 part: decimal, 0x-hexadecimal or 0-octal. Nothing on failure.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part is no number, but a bare "0x" is zero, because the second emptiness test comes
  // after the prefix is removed.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int d = -1;
    if (radix == 16 && is_ascii_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    if (d < 0) return std::nullopt;
    // Anything this large is refused later; saturate instead of wrapping.
    value = value > (1ull << 40) ? value : value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
  }
  return value;
}

// The result has at least one part, even for empty text, so callers may use back() unchecked. A
// trailing dot yields a final empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host must be read as IPv4. Only the last part counts, after one trailing dot
// is dropped, so "example.0x7f" is sent to the IPv4 parser and fails there instead of passing as a
// domain.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, the last of which fills all the bytes the others leave. "127.1" has
// parts 127 and 1, giving 127 * 2^24 + 1, which is 127.0.0.1.
Result<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return parse_failure("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return parse_failure("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k) {
    if (numbers[k] > 255) return parse_failure("invalid IPv4 address");
  }
  // With n parts the last one spans 5 - n bytes: one part may reach 2^32 - 1, while the last of
  // four must stay below 256. The 64-bit type is needed to hold the limit 2^32.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return parse_failure("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k) address += numbers[k] << (8 * (3 - k));
  return static_cast<std::uint32_t>(address);
}

std::string ipv4_text(std::uint32_t address) {
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Takes the text between the brackets and returns the canonical form with brackets. `piece` is the
// next 16-bit slot to fill, and `compress` is the slot just after the "::", or -1 while none has
// been seen.
Result<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Returns -1 at the end of input, which no byte can equal, so lookahead needs no separate bounds
  // check.
  auto c = [&]() -> int { return p < input.size() ? static_cast<unsigned char>(input[p]) : -1; };
  auto fail = [] { return parse_failure("invalid IPv6 address"); };
  if (c() == ':') {
    if (p + 1 >= input.size() || input[p + 1] != ':') return fail();
    p += 2;
    ++piece;
    compress = piece;
  }
  while (c() != -1) {
    if (piece == 8) return fail();
    if (c() == ':') {
      // A second "::" would leave the length of each zero run ambiguous, so it is refused.
      if (compress != -1) return fail();
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && c() != -1 && is_ascii_hex(static_cast<char>(c()))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(c())));
      ++p;
      ++length;
    }
    if (c() == '.') {
      if (length == 0) return fail();
      // The digits just read as hexadecimal are really the first decimal number of an embedded
      // IPv4 address, so step back and read them again.
      p -= static_cast<std::size_t>(length);
      // The embedded address fills two slots, so it may start at slot 6 at the latest.
      if (piece > 6) return fail();
      int numbers_seen = 0;
      while (c() != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4)
            ++p;
          else
            return fail();
        }
        if (c() == -1 || !is_ascii_digit(static_cast<char>(c()))) return fail();
        while (c() != -1 && is_ascii_digit(static_cast<char>(c()))) {
          int number = c() - '0';
          // -1 means no digit has been read yet. A digit after a leading zero is refused, so "01"
          // fails here although the plain IPv4 parser would read it as octal.
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return fail();
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return fail();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail();
      break;
    } else if (c() == ':') {
      ++p;
      // A single colon may not end the address. "1::" passes because its second colon is still
      // unread and is handled at the top of the loop.
      if (c() == -1) return fail();
    } else if (c() != -1) {
      return fail();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces written after "::" to the end, leaving zeros in the gap. For "1::2", slot 0
    // holds 1 and slot 2 holds 2, with compress 2 and piece 3; the one swap exchanges slots 7 and
    // 2.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces must be present.
    return fail();
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    if (address[k] != 0) {
      ++k;
      continue;
    }
    int run = k;
    while (run < 8 && address[run] == 0) ++run;
    // The strict comparison keeps the first of equally long runs, and the starting length of 1
    // keeps a lone zero piece written as "0".
    if (run - k > best_len) {
      best = k;
      best_len = run - k;
    }
    k = run;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int k = 0; k < 8; ++k) {
    if (ignore0 && address[k] == 0) continue;
    ignore0 = false;
    if (k == best) {
      // A piece before the run has already written its own colon, so one more completes "::"; at
      // slot 0 both are needed.
      out += (k == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string piece_text;
    unsigned v = address[k];
    do {
      piece_text.insert(piece_text.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v != 0);
    out += piece_text;
    if (k != 7) out += ":";
  }
  out += "]";
  return out;
}

// Applied to the host after decoding, so an escaped delimiter such as "%2F" is refused instead of
// ending up as a real "/" in the rebuilt URL.
bool is_forbidden_domain_code_point(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// A parsed host, serialised as the URL Standard does, and what kind of host it is.
struct Host {
  enum class Kind { domain, ipv4, ipv6 };
  Kind kind = Kind::domain;
  std::string text;
  // Set only for the ipv4 kind, with the first octet in the top eight bits.
  std::uint32_t ipv4 = 0;
};

// Brackets select IPv6. Other text is percent-decoded, lowered or converted to its ASCII form,
// checked for forbidden characters, and only then tested for being an IPv4 address. That order
// makes "%3127.1" come out as 127.0.0.1.
Result<Host> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here too, so the length minus two below cannot wrap around.
    if (input.back() != ']') return parse_failure("invalid IPv6 address");
    TRY_ASSIGN(std::string text, parse_ipv6(input.substr(1, input.size() - 2)));
    return Host{Host::Kind::ipv6, std::move(text)};
  }
  std::string domain = percent_decode(input);
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  std::string ascii_domain;
  if (ascii) {
    ascii_domain.reserve(domain.size());
    for (char c : domain) ascii_domain.push_back(ascii_lower(c));
  } else {
    if (!is_valid_utf8(domain)) return parse_failure("invalid international domain name");
    char* converted = nullptr;
    // The library allocates the result, which must be released with idn2_free on both the failing
    // and the successful route.
    int rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || converted == nullptr) {
      if (converted != nullptr) idn2_free(converted);
      return parse_failure("invalid international domain name");
    }
    ascii_domain = converted;
    idn2_free(converted);
    for (char& c : ascii_domain) c = ascii_lower(c);
  }
  if (ascii_domain.empty()) return parse_failure("empty host");
  for (unsigned char c : ascii_domain) {
    if (is_forbidden_domain_code_point(c)) return parse_failure("invalid domain character");
  }
  if (ends_in_a_number(ascii_domain)) {
    TRY_ASSIGN(std::uint32_t address, parse_ipv4(ascii_domain));
    return Host{Host::Kind::ipv4, ipv4_text(address), address};
  }
  return Host{Host::Kind::domain, std::move(ascii_domain)};
}

// "%" is deliberately absent: existing escapes pass through unchanged and are not encoded twice.
// Bytes above 0x7E are included, so UTF-8 text is escaped byte by byte.
bool in_path_encode_set(unsigned char c) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Escaped dots count as dots in either case, so "%2E%2e" climbs a level just as ".." does.
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  std::string lower;
  for (char c : s) lower.push_back(ascii_lower(c));
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path of a special URL as the URL Standard serialises it.
std::string parse_path(std::string_view input) {
  std::vector<std::string> segments;
  std::string buffer;
  for (std::size_t i = 0;; ++i) {
    bool at_end = i >= input.size();
    char c = at_end ? '\0' : input[i];
    if (at_end || c == '/' || c == '\\') {
      bool slash = !at_end;
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the very end still leaves an empty segment, so "a/b/.." becomes "/a/"
        // with its trailing slash.
        if (!slash) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (at_end) break;
      continue;
    }
    unsigned char u = static_cast<unsigned char>(c);
    if (in_path_encode_set(u)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      buffer.push_back('%');
      buffer.push_back(kHex[u >> 4]);
      buffer.push_back(kHex[u & 15]);
    } else {
      buffer.push_back(c);
    }
  }
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

// Decided on the parsed host, never on its text: "127.0.0.1.example" is a domain.
bool is_loopback(const Host& host) {
  switch (host.kind) {
    case Host::Kind::ipv4:
      return (host.ipv4 >> 24) == 127;
    case Host::Kind::ipv6:
      return host.text == "[::1]";
    case Host::Kind::domain:
      return host.text == "localhost";
  }
  return false;
}

// The pieces of an absolute URL up to its host, as the URL Standard's parser reads a special URL.
struct UrlStart {
  std::string scheme;  // lower case
  bool has_credentials = false;
  std::string_view host_text;
  std::optional<std::string_view> port_text;
  std::string_view after;  // path, query and fragment
};

// The URL Standard's own clean-up: C0 controls and spaces at both ends, tabs and newlines
// anywhere; Unicode white space at both ends first.
std::string clean_url_text(std::string_view text) {
  std::string_view trimmed = trim_unicode_space(text);
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) trimmed.remove_prefix(1);
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) trimmed.remove_suffix(1);
  std::string input;
  input.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  return input;
}

// `input` must outlive the result, whose views point into it.
Result<UrlStart> split_url_start(std::string_view input) {
  std::size_t colon = std::string::npos;
  if (!input.empty() && is_ascii_alpha(input[0])) {
    for (std::size_t i = 1; i < input.size(); ++i) {
      char c = input[i];
      if (c == ':') {
        colon = i;
        break;
      }
      if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) break;
    }
  }
  if (colon == std::string::npos) return parse_failure("relative URL without a base");
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) scheme.push_back(ascii_lower(input[i]));
  if (scheme != "http" && scheme != "https") return Error(kNotPlain);

  UrlStart start;
  start.scheme = std::move(scheme);
  std::string_view rest = input.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  start.after = after;
  std::string_view host_port = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    // An empty user name and password serialise to nothing and are no credentials.
    for (char c : userinfo) start.has_credentials = start.has_credentials || c != ':';
  }
  start.host_text = host_port;
  {
    // Colons inside brackets belong to an IPv6 address: "[::1]:8080" splits into "[::1]" and
    // "8080".
    bool in_brackets = false;
    for (std::size_t i = 0; i < host_port.size(); ++i) {
      char c = host_port[i];
      if (c == '[') in_brackets = true;
      if (c == ']') in_brackets = false;
      if (c == ':' && !in_brackets) {
        start.host_text = host_port.substr(0, i);
        start.port_text = host_port.substr(i + 1);
        break;
      }
    }
  }
  if (start.host_text.empty()) return parse_failure("empty host");
  return start;
}

}  // namespace

Result<std::string> normalize_api_url(std::string_view text) {
  const std::string input = clean_url_text(text);
  TRY_ASSIGN(UrlStart start, split_url_start(input));
  const std::string& scheme = start.scheme;
  const std::optional<std::string_view>& port_text = start.port_text;
  std::optional<unsigned> port;
  if (port_text && !port_text->empty()) {
    unsigned value = 0;
    for (char c : *port_text) {
      if (!is_ascii_digit(c)) return parse_failure("invalid port number");
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so a long run of digits is refused before the value can
      // overflow.
      if (value > 65535) return parse_failure("invalid port number");
    }
    // The scheme's default port is left out, so spelling it explicitly gives the same result.
    if (!((scheme == "http" && value == 80) || (scheme == "https" && value == 443))) port = value;
  }
  TRY_ASSIGN(Host host, parse_host(start.host_text));

  const std::string_view after = start.after;
  std::size_t path_end = after.find_first_of("?#");
  std::string_view path_text = after.substr(0, path_end);
  if (!path_text.empty()) path_text.remove_prefix(1);  // the slash that starts the path
  std::string path = parse_path(path_text);
  bool has_query_or_fragment = path_end != std::string_view::npos;

  // Even a bare "?" or "#" at the end is refused, since its presence counts and not the text after
  // it.
  if (start.has_credentials || has_query_or_fragment) return Error(kNotPlain);
  // Plain http is allowed only where the request stays on this machine.
  if (scheme == "http" && !is_loopback(host)) {
    return Error("API URL must use HTTPS unless it names a loopback host");
  }

  while (!path.empty() && path.back() == '/') path.pop_back();
  constexpr std::string_view kSuffix = "/api/v1";
  // Removing an existing suffix before adding it avoids doubling it. The match includes the
  // leading slash, so "/myapi/v1" does not count and becomes "/myapi/v1/api/v1".
  if (path.size() >= kSuffix.size() && path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    path.resize(path.size() - kSuffix.size());
  }
  path += kSuffix;

  std::string out = scheme + "://" + host.text;
  if (port) {
    // Appended in two steps: g++ 12 warns (-Wrestrict) about ":" + a temporary string here.
    out += ':';
    out += std::to_string(*port);
  }
  out += path;
  return out;
}

// Uses the same cleaning, splitting and host parsing as normalize_api_url, so both agree on what
// is loopback. Text that fails to parse gives false, but port, path, credentials and query are not
// checked, so true does not mean the URL would normalize.
bool names_loopback_host(std::string_view url) {
  const std::string input = clean_url_text(url);
  Result<UrlStart> start = split_url_start(input);
  if (!start) return false;
  Result<Host> host = parse_host(start->host_text);
  return host && is_loopback(*host);
}

}  // namespace tandrel::platform
