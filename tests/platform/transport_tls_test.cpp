// The transport verifies TLS peers against the certificate store, and SSL_CERT_FILE names another
// store (a corporate or test authority) the way it does for other OpenSSL programs.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/transport.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_cert.hpp"

namespace tandrel::platform {
namespace {

TEST(TransportTls, VerifiesThePeerAndHonoursSslCertFile) {
  test::TempDir dir;
  const auto cert = dir / "cert.pem";
  const auto key = dir / "key.pem";
  test::write_self_signed(cert, key);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/api/v1/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"success":true,"data":"pong"})", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/v1";

  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  auto client = create_api_client(url, std::nullopt);
  ASSERT_TRUE(client.ok());
  auto refused = request_api_data(*client, HttpMethod::Get, "/api/v1/ping", "ping");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().outermost(), "call Tandrel API");
  EXPECT_NE(refused.error().full().find("certificate"), std::string::npos) << refused.error().full();

  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  auto trusted = request_api_data(*client, HttpMethod::Get, "/api/v1/ping", "ping");
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(trusted.ok()) << trusted.error().full();
  EXPECT_EQ(*trusted, "pong");
  client = Error("closed");  // closes the kept-alive connection, so the server stops at once

  server.stop();
  thread.join();
}

}  // namespace
}  // namespace tandrel::platform
