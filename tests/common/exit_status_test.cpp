#include "common/exit_status.hpp"

#include "common/child_process.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace tandrel {
namespace {

// Wait statuses built the way the kernel encodes them: code << 8, or the signal plus 0x80 for a core.
TEST(ExitStatus, DescribesCodesAndSignals) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {0, "exit status: 0"},
      {1 << 8, "exit status: 1"},
      {255 << 8, "exit status: 255"},
      {SIGSEGV, "signal: 11 (SIGSEGV)"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"},
  };
  for (const Case& c : cases) EXPECT_EQ(child_exit_from_status(c.status).describe(), c.text) << c.status;
}

TEST(ExitStatus, NamesRealTimeAndUnknownSignals) {
  EXPECT_EQ(signal_name(SIGRTMIN + 2), "SIGRTMIN+2");
  EXPECT_EQ(signal_name(0), "unknown signal");
  EXPECT_EQ(describe_signal(SIGXFSZ), "25 (SIGXFSZ)");
}

}  // namespace
}  // namespace tandrel
