// CDN downloads over TLS: redirects stay on https; a step down to http is refused before any
// byte reaches the plain-text server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "delivery/result_downloads.hpp"
#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::delivery {
namespace {

namespace fs = std::filesystem;

// A self-signed certificate for 127.0.0.1, written as PEM files.
void write_self_signed(const fs::path& cert_path, const fs::path& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* c = std::fopen(cert_path.c_str(), "w");
  FILE* k = std::fopen(key_path.c_str(), "w");
  ASSERT_TRUE(c && k);
  PEM_write_X509(c, cert);
  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(c);
  std::fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(DownloadTls, RedirectsNeverLeaveHttps) {
  test::TempDir dir;
  const auto cert = dir / "cert.pem";
  const auto key = dir / "key.pem";
  write_self_signed(cert, key);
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
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  const std::string base = "https://127.0.0.1:" + std::to_string(port);

  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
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
  EXPECT_TRUE(plain.requests().empty());

  // A plain download may move up to https.
  plain.reply("GET", "/up", test::Reply{302, "", "text/plain", {{"Location", base + "/file"}}});
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  auto up = download_output(plain.base_url() + "/up", dir / "up.bin", false, "result", "bin");
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(up.ok()) << up.error().full();
  EXPECT_EQ(test::read_file(dir / "up.bin"), "SECURE");

  server.stop();
  thread.join();
}

}  // namespace
}  // namespace tandrel::delivery
