// What a command prints on standard output. Every command body returns it instead of printing, and
// the dispatcher alone prints it, once the body is done: a JSON document through its public view,
// or text as it is. A body that must show a partial result before it fails (a canvas status that
// names the operation to recover, a rejected report) puts that text on its error (Error::output).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace tandrel {

// The document is held by pointer so that the many command headers naming this record stay
// clear of the JSON library's full header; it is never changed once made.
struct CommandOutput {
  std::shared_ptr<const nlohmann::json> document;  // printed as print_json prints it
  std::string text;                                // printed as it is when there is no document
};

CommandOutput json_output(nlohmann::json document);
inline CommandOutput text_output(std::string text) { return CommandOutput{nullptr, std::move(text)}; }
// A body's JSON value as its output, or its failure.
Result<CommandOutput> json_result(Result<nlohmann::json> value);

// Prints what a command body returned: its output, or for a failure the output its error carries,
// and hands the failure back. A failed write of standard output wins over the body's own failure.
[[nodiscard]] Status print_command_result(const Result<CommandOutput>& result);

// `error` carrying `document` as print_json renders it, for a body that shows a partial result
// before failing; a document that cannot be rendered gives that failure instead.
Error with_json_output(Error error, const nlohmann::json& document);

}  // namespace tandrel
