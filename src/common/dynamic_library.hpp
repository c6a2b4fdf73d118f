// Libraries opened on first use instead of at program start. Linked directly, a library and
// everything under it is loaded and bound in every run, which costs start-up time even for
// commands that never call it; opened here, it costs only the runs that need it. The functions of
// one library are resolved together, so a caller finds either all of them or none.
//
//   const ExampleLibrary& example() {
//     return load_library<ExampleLibrary>("libexample.so.1", [](LibraryFunctions& lib, ExampleLibrary& f) {
//       lib.bind("ex_open", f.open).bind("ex_close", f.close);
//     });
//   }
#pragma once

#include <dlfcn.h>

namespace tandrel {

// Opens one library and resolves its functions by name.
class LibraryFunctions {
 public:
  // `mode` is RTLD_NOW or RTLD_LAZY; the library's symbols stay local to it.
  explicit LibraryFunctions(const char* soname, int mode = RTLD_NOW) : handle_(::dlopen(soname, mode | RTLD_LOCAL)) {}
  LibraryFunctions(const LibraryFunctions&) = delete;
  LibraryFunctions& operator=(const LibraryFunctions&) = delete;

  template <class F>
  LibraryFunctions& bind(const char* name, F& slot) {
    slot = handle_ != nullptr ? reinterpret_cast<F>(::dlsym(handle_, name)) : nullptr;
    complete_ = complete_ && slot != nullptr;
    return *this;
  }

  // True when the library opened and every bound name was found; it then stays open for the life
  // of the process. Otherwise it is closed again and the caller must drop what bind() filled in.
  bool complete() {
    if (complete_ && handle_ != nullptr) return true;
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = nullptr;
    return false;
  }

 private:
  void* handle_;
  bool complete_ = true;
};

// The functions of one library, a struct of function pointers that `bind` fills in, opened and
// resolved on the first call from its call site and kept; every pointer is empty when the library
// or one of its functions is missing. Each library has one function that calls this.
template <class Functions, class Bind>
const Functions& load_library(const char* soname, Bind bind, int mode = RTLD_NOW) {
  static const Functions functions = [&] {
    Functions found;
    LibraryFunctions lib(soname, mode);
    bind(lib, found);
    return lib.complete() ? found : Functions{};
  }();
  return functions;
}

}  // namespace tandrel
