// A paid command killed (SIGKILL) at the moment the fake platform has taken its paying request and
// before it answers, and the key notice the killed run left on standard error: the recovery a user
// can follow from what was printed.
#pragma once

#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/fake_server.hpp"
#include "support/package.hpp"

namespace tandrel::test {

// Runs `args`, killing the program while it waits for the answer to its `nth` request to
// `method` `path` (routes' matching). Other requests there are answered as usual.
inline ChildResult run_killed_at_paid_request(FakeServer& server, const CliSandbox& sandbox, const std::string& method,
                                              const std::string& path, const std::vector<std::string>& args,
                                              int nth = 1) {
  auto seen = std::make_shared<std::atomic<int>>(0);
  server.before(method, path, [seen, nth](const RecordedRequest&) {
    if (++*seen == nth) kill_running_child();
  });
  ChildResult r = sandbox.run(args);
  EXPECT_EQ(r.term_signal, SIGKILL) << r.err;
  server.settle();  // the request the run was killed at has done its work in the fakes
  return r;
}

// The key of the key notice ("Idempotency key: KEY; if this run is interrupted, ..."), empty
// when there is none.
inline std::string printed_idempotency_key(const std::string& err) {
  const std::string tag = "Idempotency key: ";
  const auto at = err.find(tag);
  if (at == std::string::npos) return {};
  const auto end =
      err.find("; if this run is interrupted, finish it by running the same command with --idempotency-key ", at);
  if (end == std::string::npos) return {};
  return err.substr(at + tag.size(), end - at - tag.size());
}

// The same command again, with the key the killed run printed.
inline std::vector<std::string> with_printed_key(std::vector<std::string> args, const std::string& err) {
  args.insert(args.end(), {"--idempotency-key", printed_idempotency_key(err)});
  return args;
}

}  // namespace tandrel::test
