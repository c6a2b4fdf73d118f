// What the dispatcher prints of a command body's result: the document through the public view or
// the text as it is, and for a failure the partial result its error carries, kept through the
// contexts added on the way up.
#include "output/command_output.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "output/public_output.hpp"

namespace tandrel {
namespace {

using nlohmann::json;

std::string printed(const Result<CommandOutput>& result, Status& status) {
  testing::internal::CaptureStdout();
  status = print_command_result(result);
  Status flushed = flush_stdout();
  EXPECT_TRUE(flushed);
  return testing::internal::GetCapturedStdout();
}

TEST(CommandOutput, PrintsTheResultOrWhatTheFailureCarries) {
  Status status;
  // A published function's task is cut down to its public view.
  json task = {{"functionId", "image_relight"}, {"id", "t1"}, {"requestInputs", {{"prompt", "secret"}}}};
  EXPECT_EQ(printed(json_output(task), status), render_json(task).value() + "\n");
  EXPECT_EQ(printed(json_output(task), status).find("secret"), std::string::npos);
  EXPECT_TRUE(status);
  EXPECT_EQ(printed(text_output("a\tb\n"), status), "a\tb\n");

  Result<CommandOutput> failed =
      std::move(with_json_output(Error("canvas delivery is \"failed\""), json{{"canvas", {{"status", "failed"}}}}))
          .context("resize");
  EXPECT_EQ(printed(failed, status), "{\n  \"canvas\": {\n    \"status\": \"failed\"\n  }\n}\n");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().full(), "resize: canvas delivery is \"failed\"");

  // A document that cannot be rendered fails as print_json would, printing nothing.
  Result<CommandOutput> unrenderable = with_json_output(Error("x"), json{{"x", std::string("\xff")}});
  EXPECT_EQ(printed(unrenderable, status), "");
  EXPECT_EQ(status.error().full(), "serialize JSON output");
  EXPECT_EQ(printed(Error("plain"), status), "");
  EXPECT_EQ(status.error().full(), "plain");
}

}  // namespace
}  // namespace tandrel
