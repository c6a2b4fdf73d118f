// URLs parsed by the URL Standard's rules for http(s): normalize_api_url gives the one text form
// used for comparing and hashing API URLs, and loopback hosts are told apart from the rest.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tandrel::platform {

// Canonical API URL: absolute http(s), host lower-cased and IDNA-converted, default port dropped,
// dot segments resolved, no credentials, query or fragment, path ending in "/api/v1" without a
// trailing slash. Plain http is accepted only for loopback hosts (127.0.0.0/8, ::1, localhost),
// so tokens never cross the network in clear.
Result<std::string> normalize_api_url(std::string_view text);

// Whether an absolute http(s) URL names a loopback host, decided on the host as the URL Standard
// parses it: an IPv4 address in 127.0.0.0/8 (in any of its spellings), ::1 or "localhost". False
// for anything else, a URL that does not parse included.
bool names_loopback_host(std::string_view url);

}  // namespace tandrel::platform
