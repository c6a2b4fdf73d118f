// Confinement of the converter child. The model readers it runs (assimp above all) corrupt memory
// on hostile input, so before the child reads a model it gives up everything but its job: files
// are read only below the input directory and written only below the output directory (Landlock),
// and no socket, new process, debugger attach or kernel-level facility is reachable (a seccomp
// filter), nor any privilege a child of root would inherit. Whatever a corrupted reader then
// does, it can only spoil the conversion itself.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace tandrel::native_model {

struct Confinement {
  int landlock_abi = 0;         // 0: the kernel has no Landlock, files were not fenced
  bool syscall_filter = false;  // the seccomp filter is in force
};

// Confines the calling process, and every thread and child it could have, for the rest of its
// life: reading below `read_root`, reading and writing below `write_root` (both existing
// directories), nothing else on the file system; no network, no new processes. A facility the
// kernel lacks, or that an outer sandbox forbids this process, is left out and shows in the
// result; every other failure (another thread already running among them) is an error, and the
// process must then not go on to read the model.
Result<Confinement> confine_converter_process(const std::filesystem::path& read_root,
                                              const std::filesystem::path& write_root);

// The warning for a confinement with a part missing ("" when complete).
std::string confinement_warning(const Confinement& confinement);

}  // namespace tandrel::native_model
