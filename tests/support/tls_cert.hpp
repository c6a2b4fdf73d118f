// A self-signed certificate for 127.0.0.1, for tests that run TLS servers on loopback.
#pragma once

#include <filesystem>

namespace tandrel::test {

// Writes the certificate and its private key as PEM files; a failure is a test failure.
void write_self_signed(const std::filesystem::path& cert_path, const std::filesystem::path& key_path);

}  // namespace tandrel::test
