// The FBX input adapter on untrusted bytes: the record walk of binary files, assimp's FBX reader
// (binary and ASCII) and everything this program builds from its scene (polygon splitting,
// skinning, units, materials, embedded textures). The reader takes a path, so each input goes
// through a scratch file named input.fbx. An input the walk refuses never reaches the reader in
// the program, so it is not handed to the probe below either.
//
// assimp itself aborts or corrupts memory on about one mutated input in a few hundred; in the
// program that only ends the confined converter child. So that the fuzzer keeps looking for faults
// in this program's own code, each input is first imported by assimp alone in a helper process
// (assimp is not instrumented, so no coverage is lost there), and an input that kills the helper,
// or keeps it from answering for 5 s, is skipped as a library fault. The helper is forked once and
// serves many inputs, because a fork per input of a sanitized process costs more than the import;
// it is replaced when it dies and every 1000 inputs, so what earlier inputs did to its memory does
// not linger.
#include <assimp/cimport.h>
#include <assimp/config.h>
#include <assimp/scene.h>
#include <fcntl.h>
#include <poll.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "native_model/fbx_records.hpp"
#include "native_model/mod.hpp"
#include "scratch_file.hpp"

namespace {

// The import the adapter makes (the same properties, no post-processing), and nothing else.
void import_alone(const char* path) {
  aiPropertyStore* props = aiCreatePropertyStore();
  aiSetImportPropertyInteger(props, AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, 1);
  aiSetImportPropertyInteger(props, AI_CONFIG_IMPORT_FBX_READ_ANIMATIONS, 0);
  aiSetImportPropertyInteger(props, AI_CONFIG_IMPORT_FBX_READ_CAMERAS, 0);
  aiSetImportPropertyInteger(props, AI_CONFIG_IMPORT_FBX_READ_LIGHTS, 0);
  aiSetImportPropertyInteger(props, AI_CONFIG_IMPORT_FBX_EMBEDDED_TEXTURES_LEGACY_NAMING, 0);
  aiReleaseImport(aiImportFileExWithProperties(path, 0, nullptr, props));
  aiReleasePropertyStore(props);
}

class AssimpProbe {
 public:
  static constexpr int kAnswerWaitMs = 5000;

  explicit AssimpProbe(std::string path) : path_(std::move(path)) { std::signal(SIGPIPE, SIG_IGN); }
  ~AssimpProbe() {
    if (pid_ > 0) stop();
    std::fprintf(stderr, "fuzz_fbx: assimp died or hung on %llu of %llu inputs\n", deaths_, inputs_);
  }

  // Whether assimp reads the file at the path without dying or hanging (the program's parent ends
  // a hanging converter child by its time-out).
  bool survives() {
    if (pid_ > 0 && served_ >= 1000) stop();
    if (pid_ <= 0) start();
    ++served_;
    ++inputs_;
    char c = 'r';
    pollfd answer{answer_, POLLIN, 0};
    if (::write(request_, &c, 1) == 1 && ::poll(&answer, 1, kAnswerWaitMs) == 1 && ::read(answer_, &c, 1) == 1) {
      return true;
    }
    ::kill(pid_, SIGKILL);
    stop();
    ++deaths_;
    return false;
  }

 private:
  void start() {
    int request[2], answer[2];
    // Close-on-exec: a fuzzing job started from this process must not hold the helper's pipes open.
    if (::pipe2(request, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      // A death here is the expected outcome of a bad input: no report, no crash artifact.
      __sanitizer_set_death_callback([] { ::_exit(99); });
      for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE, SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) {
        std::signal(sig, SIG_DFL);
      }
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::close(request[1]);
      ::close(answer[0]);
      char c = 0;
      while (::read(request[0], &c, 1) == 1) {
        import_alone(path_.c_str());
        if (::write(answer[1], &c, 1) != 1) break;
      }
      ::_exit(0);
    }
    ::close(request[0]);
    ::close(answer[1]);
    request_ = request[1];
    answer_ = answer[0];
    served_ = 0;
  }

  void stop() {
    ::close(request_);
    ::close(answer_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {}
    pid_ = -1;
  }

  std::string path_;
  pid_t pid_ = -1;
  int request_ = -1;
  int answer_ = -1;
  unsigned served_ = 0;
  unsigned long long inputs_ = 0;
  unsigned long long deaths_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tandrel::fuzz::ScratchFile file("input.fbx");
  static const nlohmann::json kNoFiles = nlohmann::json::object();
  static AssimpProbe probe(file.dir() / "input.fbx");
  const auto& path = file.write(data, size);
  if (!tandrel::native_model::check_fbx_records({data, size}).ok()) return 0;
  if (!probe.survives()) return 0;
  (void)tandrel::native_model::read_fbx_model(path, file.dir(), kNoFiles);
  return 0;
}
