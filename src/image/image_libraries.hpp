// The image libraries, opened on first use instead of at program start (png_loader.cpp,
// jpeg_loader.cpp, webp_loader.cpp, gif_loader.cpp): their functions are called by their own names
// as if linked. Each of these opens its library on the first call and fails, naming the library,
// when it or one of the functions the program calls is missing; a codec calls it before anything
// else, so a missing library is reported when a command first needs it, not when the program
// starts.
#pragma once

#include "common/result.hpp"

namespace tandrel::image {

Status png_library();
Status jpeg_library();
Status webp_library();
Status webp_demux_library();  // animated WebP
Status gif_library();

}  // namespace tandrel::image
