#include "common/isal_loader.hpp"

#include "common/dynamic_library.hpp"

namespace tandrel {

// Opened here rather than linked, so commands that compress nothing never load it.
const Isal* isal() {
  const Isal& isal = load_library<Isal>("libisal.so.2", [](LibraryFunctions& lib, Isal& f) {
    lib.bind("isal_inflate_init", f.inflate_init)
        .bind("isal_inflate", f.inflate)
        .bind("isal_deflate_init", f.deflate_init)
        .bind("isal_deflate_set_dict", f.deflate_set_dict)
        .bind("isal_deflate", f.deflate)
        .bind("crc32_gzip_refl", f.crc32);
  });
  return isal.inflate != nullptr ? &isal : nullptr;
}

}  // namespace tandrel
