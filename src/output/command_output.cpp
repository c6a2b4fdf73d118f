/*
 * Wraps JSON values and failures as command outputs and prints a finished result, sending
 * documents through print_json and plain text straight to write_stdout.
 */
#include "output/command_output.hpp"

#include <nlohmann/json.hpp>

#include "output/public_output.hpp"

namespace tandrel {

CommandOutput json_output(nlohmann::json document) {
  return CommandOutput{std::make_shared<const nlohmann::json>(std::move(document)), {}};
}

Result<CommandOutput> json_result(Result<nlohmann::json> value) {
  if (!value) return std::move(value).error();
  return json_output(std::move(value).value());
}

Status print_command_result(const Result<CommandOutput>& result) {
  if (!result) {
    TRY(write_stdout(result.error().output()));
    return result.error();
  }
  if (result->document) return print_json(*result->document);
  return write_stdout(result->text);
}

Error with_json_output(Error error, const nlohmann::json& document) {
  Result<std::string> text = render_json(document);
  if (!text) return std::move(text).error();
  // print_json ends its document with a newline too, so a partial result shown with a failure
  // reads the same as a successful one.
  return std::move(error).with_output(*text + "\n");
}

}  // namespace tandrel
