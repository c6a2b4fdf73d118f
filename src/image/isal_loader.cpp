#include "image/isal_loader.hpp"

#include "common/dynamic_library.hpp"

namespace tandrel::image {

// Opened here rather than linked, so commands that decode no PNG never load it.
const IsalInflate* isal_inflate() {
  const IsalInflate& isal = load_library<IsalInflate>("libisal.so.2", [](LibraryFunctions& lib, IsalInflate& f) {
    lib.bind("isal_inflate_init", f.inflate_init).bind("isal_inflate", f.inflate).bind("crc32_gzip_refl", f.crc32);
  });
  return isal.inflate != nullptr ? &isal : nullptr;
}

}  // namespace tandrel::image
