// Links into tandrel-cli-zlib-deflate in place of common/isal_loader.cpp: ISA-L is opened for
// inflating and CRCs only, so the PNG writer deflates with zlib at level 2 (the deflater of
// libpng and libvips) while everything else runs as in tandrel-cli. compare_image_tools.py times it
// beside the program to tell how much of the lead comes from ISA-L's deflate.
#include "common/dynamic_library.hpp"
#include "common/isal_loader.hpp"

namespace tandrel {

const Isal* isal() {
  static const Isal inflate_only = [] {
    Isal f;
    LibraryFunctions lib("libisal.so.2");
    lib.bind("isal_inflate_init", f.inflate_init).bind("isal_inflate", f.inflate).bind("crc32_gzip_refl", f.crc32);
    return lib.complete() ? f : Isal{};
  }();
  return inflate_only.inflate != nullptr ? &inflate_only : nullptr;
}

}  // namespace tandrel
