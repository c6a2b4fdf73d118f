// libidn2 is opened on first use instead of at program start: linked directly, it and the
// Unicode library under it are loaded and relocated in every run, while only an API URL with an
// international host name needs them. These definitions stand in for the two functions the URL
// parser calls and forward to the real ones, resolved once from "libidn2.so.0".
#include <idn2.h>

#include "common/dynamic_library.hpp"

namespace {

struct Idn2Library {
  decltype(&::idn2_to_ascii_8z) to_ascii_8z = nullptr;
  decltype(&::idn2_free) free = nullptr;
};

const Idn2Library& idn2() {
  return tandrel::load_library<Idn2Library>("libidn2.so.0", [](tandrel::LibraryFunctions& lib, Idn2Library& f) {
    lib.bind("idn2_to_ascii_8z", f.to_ascii_8z).bind("idn2_free", f.free);
  });
}

}  // namespace

extern "C" {

// Without the library no name converts: the caller reports the host as unusable.
int idn2_to_ascii_8z(const char* input, char** output, int flags) {
  if (idn2().to_ascii_8z == nullptr) {
    if (output != nullptr) *output = nullptr;
    return IDN2_MALLOC;
  }
  return idn2().to_ascii_8z(input, output, flags);
}

void idn2_free(void* ptr) {
  if (idn2().free != nullptr) idn2().free(ptr);
}

}  // extern "C"
