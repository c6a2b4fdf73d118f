// The files and directories of a local `3d export` around the converter child
// (converter_run.hpp): the temporary export directory, the input directory made from a local
// file, the work directory beside the output, the licence notices written beside every converted
// model, and the final move of the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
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

inline constexpr std::uint64_t kLocalModelMaxBytes = 268'435'456;

// The path as JSON and message text: bytes that are not UTF-8 written as "\xNN".
std::string path_text(const std::filesystem::path& path);

// Makes `input_dir` (which must not exist) the file group of the user's local GLB or FBX `file`:
// the model copied as "model." + its lower-case extension, and its file-group.json. Refuses any
// other extension, anything but a regular file, and a size outside 1 byte..256 MiB.
Status stage_local_model(const std::filesystem::path& file, const std::filesystem::path& input_dir);

// The directory the work directory goes into, created with its ancestors: the one holding
// `output_dir`, whose trailing slashes name the same directory ("out/" lies in "."), so the final
// move stays a rename within that directory's file system. Absolute.
Result<std::filesystem::path> prepare_output_parent(const std::filesystem::path& output_dir);

// A converted model moved into place: its path relative to the output directory, and its size.
struct ConvertedModel {
  std::string file;
  std::uint64_t bytes = 0;
};

// Converts the file group of `input_dir` to `format` into `output_dir`: the child runs in a
// private work directory ".tandrel-convert-" + UUID beside `output_dir` (its log and its result),
// the result gets THIRD-PARTY-NOTICES.txt and is moved into place. The work directory goes, but
// for the result of a failed move, which the error names. `model` names the input in failures.
Result<ConvertedModel> convert_into_output(const std::filesystem::path& input_dir, const std::string& format,
                                           const std::filesystem::path& output_dir, std::chrono::nanoseconds timeout,
                                           const std::string& model);

// Moves the finished result directory to `output_dir` unless something is there by now, in which
// case (as after any failed move) the converted files stay where they are and the error names
// them.
Status install_export_result(const std::filesystem::path& result_dir, const std::filesystem::path& output_dir);

}  // namespace tandrel::native_model
