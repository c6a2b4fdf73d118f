#include "image/isal_loader.hpp"

#include <dlfcn.h>

namespace tandrel::image {

namespace {

template <class F>
bool resolve(void* handle, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  return slot != nullptr;
}

}  // namespace

// Opened here rather than linked, so commands that decode no PNG never load it.
const IsalInflate* isal_inflate() {
  static const IsalInflate* lib = []() -> const IsalInflate* {
    static IsalInflate l;
    void* handle = ::dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    const bool ok = resolve(handle, "isal_inflate_init", l.inflate_init) &&
                    resolve(handle, "isal_inflate", l.inflate) && resolve(handle, "crc32_gzip_refl", l.crc32);
    return ok ? &l : nullptr;
  }();
  return lib;
}

}  // namespace tandrel::image
