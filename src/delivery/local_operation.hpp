// The resumable run of a local operation from its receipt: under the operation's work lock it
// checks the files still match the receipt, uploads, completes and attaches what is missing, and
// reports the attachment state of every file, waiting for it when asked.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "delivery/canvas_delivery.hpp"
#include "platform/project_context.hpp"

namespace tandrel::delivery {

// With `resume`, uploads, completes and attaches what is missing; always reports the attachment
// state of every file. Holds the operation's work lock for the whole call.
Result<nlohmann::json> upload_local_artifacts(const platform::ApiContext& api, const PersistedOperation& operation,
                                              bool resume, const WaitRule& rule, const WaitSeams& seams = {});

}  // namespace tandrel::delivery
