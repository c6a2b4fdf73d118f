// Notices reach standard error with the message's own lines and columns, and nothing a terminal
// would act on.
#include "output/notice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel {
namespace {

std::string printed(const std::string& text) {
  testing::internal::CaptureStderr();
  print_notice(text);
  return testing::internal::GetCapturedStderr();
}

TEST(Notice, ShowsControlCharactersEscapedAndKeepsLinesAndTabs) {
  struct Case {
    std::string text, shown;
  };
  const std::vector<Case> cases = {
      {"Task: t-1\nRecovery receipt: /tmp/r.json\n", "Task: t-1\nRecovery receipt: /tmp/r.json\n"},
      {"a\tb\n", "a\tb\n"},
      {"Task: t\x1b]0;owned\x07\x1b[2J\r\n", "Task: t\\x1B]0;owned\\x07\\x1B[2J\\r\n"},
      {"tandrel-cli: name \xc2\x9b"
       "31m \x9b"
       "1m \x7f\n",
       "tandrel-cli: name \\u{9B}31m \\x9B1m \\x7F\n"},
      {"Saved to: ünï 🐉\n", "Saved to: ünï 🐉\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(printed(c.text), c.shown);
  }
}

}  // namespace
}  // namespace tandrel
