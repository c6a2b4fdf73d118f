// What the `3d export` command takes from the converter's side besides the child itself: the
// temporary export directory and the licence notices written beside every converted model.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "common/temporary.hpp"

namespace tandrel::native_model {

// The first argument that makes the program a converter child.
inline constexpr std::string_view kConverterRouteArg = "__model-convert";

// A new directory "tandrel-export-" + UUID in $TMPDIR (else /tmp), mode 0700 since it holds the
// user's model; not created recursively. The path is absolute. It is a temporary: removed when
// dropped or at a signal, and one a killed run left there is removed by the next.
Result<TemporaryDirectory> create_export_temp_dir();

// THIRD-PARTY-NOTICES.txt: the preamble line and one "=== name version ===" section per library
// the conversion uses, with its licence text; lines end in CR LF. The versions are those this
// program was built against.
std::string_view third_party_notices();

}  // namespace tandrel::native_model
