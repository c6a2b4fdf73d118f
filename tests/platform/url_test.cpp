/*
 * Runs tables of URLs through normalize_api_url and names_loopback_host and compares each row with
 * an exact outcome. One table expects success and feeds the result back in, one expects failure
 * and compares the complete message, and one expects a plain yes or no. The tests share no state,
 * so a row can be added or moved freely. Each check prints the row's input, which is what
 * identifies a failing row.
 */
#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tandrel::platform {
namespace {

TEST(NormalizeApiUrl, CanonicalForms) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Hosts are compared after parsing: %41pi decodes to Api and is then lower-cased, and 0x7f.1 is
  // a first byte of 127 with the last part filling the other three. A trailing dot stays on a
  // domain name but goes from an IPv4 address. Some literals are split in two because a hex escape
  // would otherwise take the following c or C as another digit.
  const Case cases[] = {
      {"https://API.Example.COM", "https://api.example.com/api/v1"},
      {"  https://api.example.com/api/v1/ \n", "https://api.example.com/api/v1"},
      {"https://api.example.com:443/x//", "https://api.example.com/x/api/v1"},
      {"http://127.0.0.1:8080/prefix/api/v1", "http://127.0.0.1:8080/prefix/api/v1"},
      {"https://api.example.com/api/v1/api/v1", "https://api.example.com/api/v1/api/v1"},
      {"https://api.example.com/API/V1", "https://api.example.com/API/V1/api/v1"},
      {"HTTPS://api.example.com:0443", "https://api.example.com/api/v1"},
      {"https://api.example.com:8443/", "https://api.example.com:8443/api/v1"},
      {"https://api.example.com/a/./b/../c", "https://api.example.com/a/c/api/v1"},
      {"https://api.example.com/a/%2E%2e/b", "https://api.example.com/b/api/v1"},
      {"https://api.example.com/sp ace/\xC3\xA9", "https://api.example.com/sp%20ace/%C3%A9/api/v1"},
      {"https:api.example.com", "https://api.example.com/api/v1"},
      {"https://@api.example.com", "https://api.example.com/api/v1"},
      {"https://api.example.com.", "https://api.example.com./api/v1"},
      {"https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/api/v1"},
      {"https://%41pi.example.com", "https://api.example.com/api/v1"},
      {"https://0x7f.1/", "https://127.0.0.1/api/v1"},
      {"https://[0:0:0:0:0:0:0:1]:443", "https://[::1]/api/v1"},
      {"https://[2001:DB8::1:0:0:1]/", "https://[2001:db8::1:0:0:1]/api/v1"},
      {"http://localhost:8787", "http://localhost:8787/api/v1"},
      {"http://[::1]:80/", "http://[::1]/api/v1"},
      {"http://127.9.8.7/", "http://127.9.8.7/api/v1"},
      {"\xE2\x80\x83https://api.example.com\xC2\xA0", "https://api.example.com/api/v1"},
      {"https://B\xC3\x9C"
       "CHER.example",
       "https://xn--bcher-kva.example/api/v1"},
      {"https://XN--BCHER-KVA.example", "https://xn--bcher-kva.example/api/v1"},
      {"http://127.0.0.1.:9", "http://127.0.0.1:9/api/v1"},
      {"http://LOCALHOST", "http://localhost/api/v1"},
  };
  for (const Case& c : cases) {
    auto r = normalize_api_url(c.input);
    // Stops here on failure, because the next check dereferences the result.
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().full();
    EXPECT_EQ(*r, c.expected) << c.input;
    // Normalising the canonical form changes nothing.
    auto again = normalize_api_url(*r);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *r);
  }
}

TEST(NormalizeApiUrl, Refusals) {
  // For URLs that parse but have another scheme or a part that is not allowed.
  const std::string plain = "API URL must be HTTP(S), without credentials, query or fragment";
  // Followed by the parser's own reason, for text that does not parse as a URL.
  const std::string absolute = "API URL must be absolute HTTP(S): ";
  struct Case {
    const char* input;
    std::string message;
  };
  const Case cases[] = {
      {"api.example.com", absolute + "relative URL without a base"},
      {"", absolute + "relative URL without a base"},
      {"https://", absolute + "empty host"},
      {"https://user@", absolute + "empty host"},
      {"https://api.example.com:99999", absolute + "invalid port number"},
      {"https://api.example.com:8a", absolute + "invalid port number"},
      {"https://1.2.3.256", absolute + "invalid IPv4 address"},
      {"https://[1::2::3]", absolute + "invalid IPv6 address"},
      {"https://[::1", absolute + "invalid IPv6 address"},
      {"https://a<b.example", absolute + "invalid domain character"},
      {"https://a%20b.example", absolute + "invalid domain character"},
      {"ftp://api.example.com/", plain},
      {"mailto:someone@example.com", plain},
      {"https://user@api.example.com", plain},
      {"https://:secret@api.example.com", plain},
      {"https://u:p@ss@api.example.com", plain},
      {"https://exa mple.com", absolute + "invalid domain character"},
      {"https://\xCC\x81x.example", absolute + "invalid international domain name"},
      {"https://api.example.com/?a=1", plain},
      {"https://api.example.com/?", plain},
      {"https://api.example.com/#top", plain},
      {"https://api.example.com#", plain},
      {"http://api.example.com/", "API URL must use HTTPS unless it names a loopback host"},
      {"http://10.0.0.1:8080/", "API URL must use HTTPS unless it names a loopback host"},
      {"http://localhost.example.com/", "API URL must use HTTPS unless it names a loopback host"},
      {"http://127.0.0.1.evil.example/", "API URL must use HTTPS unless it names a loopback host"},
      {"http://127.example/", "API URL must use HTTPS unless it names a loopback host"},
      {"http://128.0.0.1/", "API URL must use HTTPS unless it names a loopback host"},
      {"http://[::2]/", "API URL must use HTTPS unless it names a loopback host"},
      {"http://[::ffff:127.0.0.1]/", "API URL must use HTTPS unless it names a loopback host"},
  };
  for (const Case& c : cases) {
    auto r = normalize_api_url(c.input);
    ASSERT_FALSE(r.ok()) << c.input << " gave " << *r;
    // Compares the full chain, so context added around the message would fail the row.
    EXPECT_EQ(r.error().full(), c.message) << c.input;
  }
}

// Number forms of an address count as the address: 2130706433 is 127 * 16777216 + 1, which is
// 127.0.0.1.
TEST(NamesLoopbackHost, DecidesOnTheParsedHost) {
  struct Case {
    const char* url;
    bool loopback;
  };
  // Credentials do not change the answer here, although normalize_api_url refuses them. Text that
  // does not parse and schemes other than HTTP(S) give false, not an error.
  const Case cases[] = {
      {"http://127.0.0.1:8080/api/v1", true},
      {"https://127.255.0.9/x", true},
      {"http://0x7f.1/", true},
      {"http://2130706433/", true},
      {"http://127.0.0.1./", true},
      {"http://LOCALHOST:9/", true},
      {"http://[::1]:9/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://user:pw@127.0.0.1/", true},
      {"http://127.0.0.1.evil.example/api/v1", false},
      {"http://127.evil.example/", false},
      {"http://localhost.example/", false},
      {"http://126.0.0.1/", false},
      {"https://api.example.com/", false},
      {"http://[::2]/", false},
      {"not a url", false},
      {"ftp://127.0.0.1/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(names_loopback_host(c.url), c.loopback) << c.url;
}

}  // namespace
}  // namespace tandrel::platform
