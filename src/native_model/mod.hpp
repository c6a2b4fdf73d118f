// The native model converter: reads the model named by file-group.json in an input directory and
// writes binary FBX 7.4 (model.fbx) or OBJ/MTL packed as model.zip into an output directory, or
// passes the group's files through when the model already has the requested format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "native_model/scene.hpp"

namespace tandrel::native_model {

// Runs once the input is checked and `output_dir` created, before any model byte is read: given
// the resolved input directory, the resolved entry and the output directory. Its failure ends the
// conversion.
using BeforeModelRead =
    std::function<Status(const std::filesystem::path& input_root, const std::filesystem::path& entry,
                         const std::filesystem::path& output_dir)>;

// Converts the model of `input_dir` to `format` ("obj" or "fbx") inside `output_dir`, which must
// not exist yet, and returns the path of the produced file (`output_dir` joined with a relative
// path).
Result<std::filesystem::path> convert_native_model(const std::filesystem::path& input_dir, const std::string& format,
                                                   const std::filesystem::path& output_dir,
                                                   const BeforeModelRead& before_model_read = {});

struct FbxInputScene;

// Reads the FBX at `entry` (inside the resolved input directory `input_root`) into the scene of an
// FBX conversion; external textures are members of `file_group` (the parsed file-group.json).
Result<ModelScene> read_fbx_model(const std::filesystem::path& entry, const std::filesystem::path& input_root,
                                  const nlohmann::json& file_group);

// The scene of an FBX conversion: one node per mesh-bearing FBX node (no parent, identity
// transforms), one unindexed triangle mesh per material part, already in world space. The last of
// `materials` is the default material. Fails with the vertex quota before a node that would pass
// it is converted.
Result<ModelScene> scene_from_fbx_input(const FbxInputScene& fbx, std::vector<SceneMaterial> materials);

// Resource limits of the converter child, which parses untrusted models with third-party readers:
// the address space stops a runaway allocation and the file size caps every written file at the
// largest legitimate output. A write past the size limit fails (EFBIG) instead of killing.
inline constexpr std::uint64_t kConverterAddressSpaceLimit = 4ull << 30;
inline constexpr std::uint64_t kConverterFileSizeLimit = 268'435'456;
// AddressSanitizer reserves terabytes of shadow address space and cannot start or allocate under
// the address-space limit, so a sanitizer build (TANDREL_SANITIZER_BUILD) keeps the other limits
// and not this one; the fuzz runs bound memory with the fuzzer's own limit instead.
#ifdef TANDREL_SANITIZER_BUILD
inline constexpr bool kConverterLimitsAddressSpace = false;
#else
inline constexpr bool kConverterLimitsAddressSpace = true;
#endif
// Lowers the limits of the calling process (never raises them); core dumps are turned off, since
// they would be written outside the output directory, and the process ends when its parent does.
Status limit_converter_process();

// Every byte sequence that is not UTF-8 written as "\xNN".
std::string escape_invalid_utf8(std::string_view text);

// The converter child's whole work: limits the process, confines it (confinement.hpp) once the
// input is checked and the output directory exists, then converts; error messages come back as
// valid UTF-8. `warn` receives the note of a kernel that lacks part of the confinement.
Result<std::filesystem::path> run_converter_child(const std::filesystem::path& input_dir, const std::string& format,
                                                  const std::filesystem::path& output_dir,
                                                  const std::function<void(const std::string&)>& warn);

}  // namespace tandrel::native_model
