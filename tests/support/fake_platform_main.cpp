// Serves the fake platform of the end-to-end tests on 127.0.0.1 until interrupted, so the online
// commands can be tried without the real platform. The development package in build/package
// points at 127.0.0.1:8787, the default port. Prints the API address and the login code, then one
// line per request.
//
//   fake_platform [--port PORT]
#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "support/fake_platform.hpp"

namespace {

constexpr int kDefaultPort = 8787;

int usage(std::FILE* to) {
  std::fprintf(to, "usage: fake_platform [--port PORT]  (default %d; listens on 127.0.0.1 only)\n", kDefaultPort);
  return to == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = kDefaultPort;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage(stdout);
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 1 || value > 65535) return usage(stderr);
      port = static_cast<int>(value);
      continue;
    }
    return usage(stderr);
  }

  // The server's threads inherit the mask, so only sigwait below sees these.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    tandrel::test::FakePlatform platform(port);
    std::mutex log_mu;
    auto log = [&log_mu](const tandrel::test::RecordedRequest& r) {
      std::lock_guard lock(log_mu);
      std::printf("%s %s\n", r.method.c_str(), r.target.c_str());
      std::fflush(stdout);
    };
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
      platform.server.before(method, "/*", log);
    }
    std::printf("fake platform: API %s, login code %s, project %s (\"%s\"); Ctrl-C stops it\n",
                platform.server.api_url().c_str(), platform.login_code().c_str(),
                tandrel::test::FakePlatform::kProjectId, tandrel::test::FakePlatform::kProjectName);
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop, &received);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_platform: %s\n", e.what());
    return 1;
  }
  return 0;
}
