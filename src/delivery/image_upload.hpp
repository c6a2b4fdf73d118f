// `image upload`: one image file as an image resource of the account, or the resource of an
// identical earlier upload, reused instead of sending the file again.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "args/image_generation.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::delivery {

// The resource as JSON with --json, else one line naming its ID and whether it was reused.
Result<CommandOutput> run_image_upload(const args::image::ImageUploadArgs& args);

// The `id` of an uploaded resource, or "" when it has no text ID.
std::string uploaded_resource_id(const nlohmann::json& resource);

}  // namespace tandrel::delivery
