// CDN downloads over TLS: redirects stay on https; a step down to http is refused before any
// byte reaches the plain-text server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "delivery/result_downloads.hpp"
#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_cert.hpp"

namespace tandrel::delivery {
namespace {

namespace fs = std::filesystem;

// Follows three redirects between one https and one plain server: https to https, https to http,
// and http to https. Only the second is refused.
TEST(DownloadTls, RedirectsNeverLeaveHttps) {
  test::TempDir dir;
  const auto cert = dir / "cert.pem";
  const auto key = dir / "key.pem";
  // The same certificate serves the TLS server and, through SSL_CERT_FILE, acts as the trusted
  // root; without that the client would reject a self-signed one.
  test::write_self_signed(cert, key);
  test::FakeServer plain;
  plain.reply("GET", "/file", test::Reply{200, "PLAIN", "application/octet-stream"});

  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("SECURE", "application/octet-stream");
  });
  server.Get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file"); });
  const std::string down = plain.base_url() + "/file";
  server.Get("/down", [down](const httplib::Request&, httplib::Response& res) { res.set_redirect(down); });
  // Binding comes before the thread starts, so the port is known when the base URL is built.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  const std::string base = "https://127.0.0.1:" + std::to_string(port);

  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  // The variable is set only around the downloads and removed before the assertions, so an early
  // return cannot leave it behind for other tests.
  auto same = download_output(base + "/same", dir / "same.bin", false, "result", "bin");
  auto refused = download_output(base + "/down", dir / "down.bin", false, "result", "bin");
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(same.ok()) << same.error().full();
  EXPECT_EQ(test::read_file(dir / "same.bin"), "SECURE");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().outermost(), "download output");
  EXPECT_NE(refused.error().full().find("redirect away from https refused"), std::string::npos)
      << refused.error().full();
  EXPECT_FALSE(fs::exists(dir / "down.bin"));
  // Has to stand before the /up download, which does send a request to the plain server.
  EXPECT_TRUE(plain.requests().empty());

  // A plain download may move up to https.
  plain.reply("GET", "/up", test::Reply{302, "", "text/plain", {{"Location", base + "/file"}}});
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  auto up = download_output(plain.base_url() + "/up", dir / "up.bin", false, "result", "bin");
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(up.ok()) << up.error().full();
  EXPECT_EQ(test::read_file(dir / "up.bin"), "SECURE");

  // Stopping makes listen_after_bind return; joining first would wait forever.
  server.stop();
  thread.join();
}

}  // namespace
}  // namespace tandrel::delivery
