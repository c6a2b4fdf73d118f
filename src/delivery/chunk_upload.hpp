// The chunked upload of one local artifact: a chunk-upload session opened for the file, its parts
// sent in order from the first one not yet recorded, a check that the file did not change, and
// the completion that turns the upload into a resource. Every step is recorded through the
// caller before the next one starts, so a broken run resumes where it stopped.
#pragma once

#include <functional>

#include "common/result.hpp"
#include "delivery/canvas_delivery.hpp"
#include "platform/transport.hpp"

namespace tandrel::delivery {

// Uploads `artifact` and sets its resource ID; `record` saves the receipt with the artifact's
// progress.
Status upload_local_artifact(const platform::ApiClient& client, Artifact& artifact,
                             const std::function<Status()>& record);

}  // namespace tandrel::delivery
