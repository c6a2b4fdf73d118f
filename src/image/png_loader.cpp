// libpng is opened on first use instead of at program start: most PNGs are read and written
// without it (png_rows, png_write), and a run that touches no image needs none of it. These
// definitions stand in for the libpng functions the program calls and forward to the real ones,
// resolved once from "libpng16.so.16". The program checks the version libpng was built with as
// libpng itself does, through the version string it passes to png_create_*_struct.
#include <png.h>

#include <cstdlib>

#include "common/dynamic_library.hpp"
#include "image/image_libraries.hpp"

namespace {

// The real functions, resolved together; an unusable library leaves every pointer empty.
struct PngLibrary {
  // Each field takes its type from the declaration in png.h, so a forwarder whose arguments do not
  // fit the real function fails to compile. The operand of decltype is not evaluated: it names the
  // function only for its type, and the address comes from the binding below. This first field
  // also serves png_library() as the sign that the whole set was resolved.
  decltype(&::png_error) error = nullptr;
  decltype(&::png_create_read_struct) create_read_struct = nullptr;
  decltype(&::png_create_write_struct) create_write_struct = nullptr;
  decltype(&::png_create_info_struct) create_info_struct = nullptr;
  decltype(&::png_destroy_read_struct) destroy_read_struct = nullptr;
  decltype(&::png_destroy_write_struct) destroy_write_struct = nullptr;
  decltype(&::png_get_bit_depth) get_bit_depth = nullptr;
  decltype(&::png_get_color_type) get_color_type = nullptr;
  decltype(&::png_get_error_ptr) get_error_ptr = nullptr;
  decltype(&::png_get_image_height) get_image_height = nullptr;
  decltype(&::png_get_image_width) get_image_width = nullptr;
  decltype(&::png_get_interlace_type) get_interlace_type = nullptr;
  decltype(&::png_get_io_ptr) get_io_ptr = nullptr;
  decltype(&::png_get_rowbytes) get_rowbytes = nullptr;
  decltype(&::png_get_valid) get_valid = nullptr;
  decltype(&::png_init_io) init_io = nullptr;
  decltype(&::png_read_end) read_end = nullptr;
  decltype(&::png_read_image) read_image = nullptr;
  decltype(&::png_read_info) read_info = nullptr;
  decltype(&::png_read_row) read_row = nullptr;
  decltype(&::png_read_update_info) read_update_info = nullptr;
  decltype(&::png_set_IHDR) set_IHDR = nullptr;
  decltype(&::png_set_add_alpha) set_add_alpha = nullptr;
  decltype(&::png_set_chunk_malloc_max) set_chunk_malloc_max = nullptr;
  decltype(&::png_set_compression_level) set_compression_level = nullptr;
  decltype(&::png_set_expand_gray_1_2_4_to_8) set_expand_gray_1_2_4_to_8 = nullptr;
  decltype(&::png_set_gray_to_rgb) set_gray_to_rgb = nullptr;
  decltype(&::png_set_interlace_handling) set_interlace_handling = nullptr;
  decltype(&::png_set_keep_unknown_chunks) set_keep_unknown_chunks = nullptr;
  decltype(&::png_set_palette_to_rgb) set_palette_to_rgb = nullptr;
  decltype(&::png_set_read_fn) set_read_fn = nullptr;
  decltype(&::png_set_sRGB) set_sRGB = nullptr;
  decltype(&::png_set_scale_16) set_scale_16 = nullptr;
  decltype(&::png_set_tRNS_to_alpha) set_tRNS_to_alpha = nullptr;
  decltype(&::png_set_user_limits) set_user_limits = nullptr;
  decltype(&::png_set_write_fn) set_write_fn = nullptr;
  decltype(&::png_write_end) write_end = nullptr;
  decltype(&::png_write_image) write_image = nullptr;
  decltype(&::png_write_info) write_info = nullptr;
};

// Every forwarder gets its pointer through this function, so whichever call comes first triggers
// the loading. A further libpng function needs a field above, a binding here and a forwarder
// below.
const PngLibrary& libpng() {
  return tandrel::load_library<PngLibrary>("libpng16.so.16", [](tandrel::LibraryFunctions& lib, PngLibrary& f) {
    // The compiler cannot check a name against its field. Width and height, for example, have the
    // same function type, so crossing those two bindings would still build and would swap the
    // image's dimensions.
    lib.bind("png_error", f.error)
        .bind("png_create_read_struct", f.create_read_struct)
        .bind("png_create_write_struct", f.create_write_struct)
        .bind("png_create_info_struct", f.create_info_struct)
        .bind("png_destroy_read_struct", f.destroy_read_struct)
        .bind("png_destroy_write_struct", f.destroy_write_struct)
        .bind("png_get_bit_depth", f.get_bit_depth)
        .bind("png_get_color_type", f.get_color_type)
        .bind("png_get_error_ptr", f.get_error_ptr)
        .bind("png_get_image_height", f.get_image_height)
        .bind("png_get_image_width", f.get_image_width)
        .bind("png_get_interlace_type", f.get_interlace_type)
        .bind("png_get_io_ptr", f.get_io_ptr)
        .bind("png_get_rowbytes", f.get_rowbytes)
        .bind("png_get_valid", f.get_valid)
        .bind("png_init_io", f.init_io)
        .bind("png_read_end", f.read_end)
        .bind("png_read_image", f.read_image)
        .bind("png_read_info", f.read_info)
        .bind("png_read_row", f.read_row)
        .bind("png_read_update_info", f.read_update_info)
        .bind("png_set_IHDR", f.set_IHDR)
        .bind("png_set_add_alpha", f.set_add_alpha)
        .bind("png_set_chunk_malloc_max", f.set_chunk_malloc_max)
        .bind("png_set_compression_level", f.set_compression_level)
        .bind("png_set_expand_gray_1_2_4_to_8", f.set_expand_gray_1_2_4_to_8)
        .bind("png_set_gray_to_rgb", f.set_gray_to_rgb)
        .bind("png_set_interlace_handling", f.set_interlace_handling)
        .bind("png_set_keep_unknown_chunks", f.set_keep_unknown_chunks)
        .bind("png_set_palette_to_rgb", f.set_palette_to_rgb)
        .bind("png_set_read_fn", f.set_read_fn)
        .bind("png_set_sRGB", f.set_sRGB)
        .bind("png_set_scale_16", f.set_scale_16)
        .bind("png_set_tRNS_to_alpha", f.set_tRNS_to_alpha)
        .bind("png_set_user_limits", f.set_user_limits)
        .bind("png_set_write_fn", f.set_write_fn)
        .bind("png_write_end", f.write_end)
        .bind("png_write_image", f.write_image)
        .bind("png_write_info", f.write_info);
  });
}

}  // namespace

namespace tandrel::image {

// Callers run this before creating a libpng structure. Otherwise a library that failed to load
// would show up only as a null structure, which the codec reports as "out of memory".
Status png_library() {
  // One pointer is enough to test because the functions are resolved as a set.
  if (libpng().error == nullptr) return Error("cannot load the PNG library (libpng16.so.16)");
  return {};
}

}  // namespace tandrel::image

extern "C" {

// Without the library no read or write structure is made; every other function takes one.
png_structp png_create_read_struct(png_const_charp user_png_ver, png_voidp error_ptr, png_error_ptr error_fn,
                                   png_error_ptr warn_fn) {
  // A null result is also how libpng reports its own failure here, so callers need only one check.
  // The codec's handle then keeps a null png and its destructor skips the destroy call, which has
  // no check of its own.
  if (libpng().create_read_struct) return libpng().create_read_struct(user_png_ver, error_ptr, error_fn, warn_fn);
  return nullptr;
}
png_structp png_create_write_struct(png_const_charp user_png_ver, png_voidp error_ptr, png_error_ptr error_fn,
                                    png_error_ptr warn_fn) {
  if (libpng().create_write_struct) return libpng().create_write_struct(user_png_ver, error_ptr, error_fn, warn_fn);
  return nullptr;
}
// No check for an empty pointer is needed from here on: a non-null png_ptr can only have come from
// a create function above, which proves that the library was loaded.
png_infop png_create_info_struct(png_const_structrp png_ptr) { return libpng().create_info_struct(png_ptr); }
// Takes the addresses of the caller's pointers because libpng clears them as it frees the
// structures. The info address may be null, which is what the codec passes when creating the info
// structure failed.
void png_destroy_read_struct(png_structpp png_ptr_ptr, png_infopp info_ptr_ptr, png_infopp end_info_ptr_ptr) {
  libpng().destroy_read_struct(png_ptr_ptr, info_ptr_ptr, end_info_ptr_ptr);
}
void png_destroy_write_struct(png_structpp png_ptr_ptr, png_infopp info_ptr_ptr) {
  libpng().destroy_write_struct(png_ptr_ptr, info_ptr_ptr);
}
png_byte png_get_bit_depth(png_const_structrp png_ptr, png_const_inforp info_ptr) {
  return libpng().get_bit_depth(png_ptr, info_ptr);
}
png_byte png_get_color_type(png_const_structrp png_ptr, png_const_inforp info_ptr) {
  return libpng().get_color_type(png_ptr, info_ptr);
}
// Gives back the error_ptr passed at creation. The codec's error callback uses it to find the
// message buffer and the jump target.
png_voidp png_get_error_ptr(png_const_structrp png_ptr) { return libpng().get_error_ptr(png_ptr); }
png_uint_32 png_get_image_height(png_const_structrp png_ptr, png_const_inforp info_ptr) {
  return libpng().get_image_height(png_ptr, info_ptr);
}
png_uint_32 png_get_image_width(png_const_structrp png_ptr, png_const_inforp info_ptr) {
  return libpng().get_image_width(png_ptr, info_ptr);
}
png_byte png_get_interlace_type(png_const_structrp png_ptr, png_const_inforp info_ptr) {
  return libpng().get_interlace_type(png_ptr, info_ptr);
}
// Gives back the io_ptr set with the read or write callback, which is how the codec's memory
// callbacks reach their reader or output vector.
png_voidp png_get_io_ptr(png_const_structrp png_ptr) { return libpng().get_io_ptr(png_ptr); }
// The result follows the requested transformations only after png_read_update_info. For a
// 100-pixel-wide RGB file with alpha added it is then 400, which the codec compares with width x
// 4.
size_t png_get_rowbytes(png_const_structrp png_ptr, png_const_inforp info_ptr) {
  return libpng().get_rowbytes(png_ptr, info_ptr);
}
// Returns the flag's own bit or 0, not 1 or 0, so the result should be used as a truth value.
png_uint_32 png_get_valid(png_const_structrp png_ptr, png_const_inforp info_ptr, png_uint_32 flag) {
  return libpng().get_valid(png_ptr, info_ptr, flag);
}
// Reading starts at the stream's current position, so the codec seeks back to the start after the
// fast reader has declined a file. The stream stays owned by the caller.
void png_init_io(png_structrp png_ptr, png_FILE_p fp) { libpng().init_io(png_ptr, fp); }
// On an error the codec's callback jumps straight past this frame to its setjmp. The forwarders
// therefore must not hold objects with destructors across the call.
void png_read_end(png_structrp png_ptr, png_inforp info_ptr) { libpng().read_end(png_ptr, info_ptr); }
void png_read_image(png_structrp png_ptr, png_bytepp image) { libpng().read_image(png_ptr, image); }
void png_read_info(png_structrp png_ptr, png_inforp info_ptr) { libpng().read_info(png_ptr, info_ptr); }
void png_read_row(png_structrp png_ptr, png_bytep row, png_bytep display_row) {
  libpng().read_row(png_ptr, row, display_row);
}
void png_read_update_info(png_structrp png_ptr, png_inforp info_ptr) { libpng().read_update_info(png_ptr, info_ptr); }
// The last five parameters are all int, so exchanging two of them would compile unnoticed; keep
// them in the order of png.h.
void png_set_IHDR(png_const_structrp png_ptr, png_inforp info_ptr, png_uint_32 width, png_uint_32 height, int bit_depth,
                  int color_type, int interlace_method, int compression_method, int filter_method) {
  libpng().set_IHDR(png_ptr, info_ptr, width, height, bit_depth, color_type, interlace_method, compression_method,
                    filter_method);
}
// With filler 0xFF placed after the colour, an RGB pixel 10, 20, 30 comes out as 10, 20, 30, 255.
void png_set_add_alpha(png_structrp png_ptr, png_uint_32 filler, int flags) {
  libpng().set_add_alpha(png_ptr, filler, flags);
}
// Despite the parameter's name, the value limits the memory for a single chunk, not the number of
// chunks kept. It has to be set before png_read_info, which already reads chunks.
void png_set_chunk_malloc_max(png_structrp png_ptr, png_alloc_size_t user_chunk_cache_max) {
  libpng().set_chunk_malloc_max(png_ptr, user_chunk_cache_max);
}
void png_set_compression_level(png_structrp png_ptr, int level) { libpng().set_compression_level(png_ptr, level); }
// Scales samples to the full 8-bit range instead of just widening them: a 4-bit 5 becomes 85 (5 x
// 17) and a 1-bit 1 becomes 255.
void png_set_expand_gray_1_2_4_to_8(png_structrp png_ptr) { libpng().set_expand_gray_1_2_4_to_8(png_ptr); }
void png_set_gray_to_rgb(png_structrp png_ptr) { libpng().set_gray_to_rgb(png_ptr); }
// Returns the number of passes, 7 for an interlaced image and 1 otherwise. The codec can ignore it
// because png_read_image runs all passes itself.
int png_set_interlace_handling(png_structrp png_ptr) { return libpng().set_interlace_handling(png_ptr); }
// chunk_list holds five bytes per name, four letters and a zero, and num_chunks counts names, not
// bytes: the codec's 35-byte list is passed as 7.
void png_set_keep_unknown_chunks(png_structrp png_ptr, int keep, png_const_bytep chunk_list, int num_chunks) {
  libpng().set_keep_unknown_chunks(png_ptr, keep, chunk_list, num_chunks);
}
void png_set_palette_to_rgb(png_structrp png_ptr) { libpng().set_palette_to_rgb(png_ptr); }
// read_data_fn must deliver exactly the number of bytes asked for or end in png_error; it has no
// return value to report a short read.
void png_set_read_fn(png_structrp png_ptr, png_voidp io_ptr, png_rw_ptr read_data_fn) {
  libpng().set_read_fn(png_ptr, io_ptr, read_data_fn);
}
void png_set_sRGB(png_const_structrp png_ptr, png_inforp info_ptr, int srgb_intent) {
  libpng().set_sRGB(png_ptr, info_ptr, srgb_intent);
}
// Rounds to the nearest 8-bit value rather than dropping the low byte: 0x00FF becomes 1, not 0.
void png_set_scale_16(png_structrp png_ptr) { libpng().set_scale_16(png_ptr); }
void png_set_tRNS_to_alpha(png_structrp png_ptr) { libpng().set_tRNS_to_alpha(png_ptr); }
// libpng applies default limits on width and height unless told otherwise. The codec raises both
// to 0x7fffffff so that its own DecodeLimits check decides.
void png_set_user_limits(png_structrp png_ptr, png_uint_32 user_width_max, png_uint_32 user_height_max) {
  libpng().set_user_limits(png_ptr, user_width_max, user_height_max);
}
// With a null output_flush_fn libpng would use its default flush, which treats io_ptr as a stdio
// stream. The codec's io_ptr is a vector, so it passes an empty function instead.
void png_set_write_fn(png_structrp png_ptr, png_voidp io_ptr, png_rw_ptr write_data_fn, png_flush_ptr output_flush_fn) {
  libpng().set_write_fn(png_ptr, io_ptr, write_data_fn, output_flush_fn);
}
void png_write_end(png_structrp png_ptr, png_inforp info_ptr) { libpng().write_end(png_ptr, info_ptr); }
void png_write_image(png_structrp png_ptr, png_bytepp image) { libpng().write_image(png_ptr, image); }
// Writes the header and the chunks that precede the image data, so the settings in info_ptr, such
// as the sRGB mark, must be made before this call.
void png_write_info(png_structrp png_ptr, png_const_inforp info_ptr) { libpng().write_info(png_ptr, info_ptr); }

// libpng's errors end in the caller's error function, which never returns to libpng.
void png_error(png_const_structrp png_ptr, png_const_charp error_message) {
  libpng().error(png_ptr, error_message);
  // png.h declares png_error as not returning, and the code after its calls relies on that:
  // png_memory_read would go on to copy past the end of its data. The abort keeps that promise
  // whatever the call through the pointer does.
  std::abort();
}

}  // extern "C"
