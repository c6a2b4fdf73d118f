// The manifest of a finished local animation: the frames of a directory listed and checked (one
// size, one extension, 1 to 4095 of them), `animation.json` written beside them, and the
// animation file group that a canvas delivery takes. Timing and looping of a source animation can
// be carried over.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace tandrel::local {

inline constexpr const char* kAnimationSchema = "tandrel.animation_frames.v1";

// `extension` is the frame extension without the point ("png" or "webp"), matched exactly;
// `source_animation` is the `animation` object of a source animation whose frame durations and
// loop flag are kept. Writes `animation.json` into `directory` and nothing else; returns the
// animation file group.
Result<nlohmann::json> write_animation_manifest(const std::string& directory, const std::string& extension,
                                                const std::optional<nlohmann::json>& source_animation, float fps);

}  // namespace tandrel::local
