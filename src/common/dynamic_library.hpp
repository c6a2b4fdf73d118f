// Libraries opened on first use instead of at program start. Linked directly, a library and
// everything under it is loaded and bound in every run, which costs start-up time even for
// commands that never call it; opened here, it costs only the runs that need it. The functions of
// one library are resolved together, so a caller finds either all of them or none.
//
//   Functions lib;
//   LibraryFunctions("libexample.so.1").bind("ex_open", lib.open).bind("ex_close", lib.close).complete()
#pragma once

#include <dlfcn.h>

namespace tandrel {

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

}  // namespace tandrel
