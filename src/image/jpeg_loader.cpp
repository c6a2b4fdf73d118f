// libjpeg is opened on first use instead of at program start, so a run that reads and writes no
// JPEG never loads it. These definitions stand in for the libjpeg functions the program calls and
// forward to the real ones, resolved once from "libjpeg.so.62". The structures the program hands
// over are those of the headers it was built with; jpeg_CreateCompress and jpeg_CreateDecompress
// receive their version and size and refuse a library that disagrees, as when linked directly.
// Errors long-jump from the program's own error handler out through these forwarders, which hold
// nothing that needs cleaning up.
#include <cstdio>

#include <jpeglib.h>

#include "common/dynamic_library.hpp"
#include "image/image_libraries.hpp"

namespace {

// The real functions, resolved together; an unusable library leaves every pointer empty.
struct JpegLibrary {
  decltype(&::jpeg_CreateCompress) CreateCompress = nullptr;
  decltype(&::jpeg_CreateDecompress) CreateDecompress = nullptr;
  decltype(&::jpeg_destroy_compress) destroy_compress = nullptr;
  decltype(&::jpeg_destroy_decompress) destroy_decompress = nullptr;
  decltype(&::jpeg_finish_compress) finish_compress = nullptr;
  decltype(&::jpeg_finish_decompress) finish_decompress = nullptr;
  decltype(&::jpeg_mem_dest) mem_dest = nullptr;
  decltype(&::jpeg_mem_src) mem_src = nullptr;
  decltype(&::jpeg_read_header) read_header = nullptr;
  decltype(&::jpeg_read_scanlines) read_scanlines = nullptr;
  decltype(&::jpeg_set_defaults) set_defaults = nullptr;
  decltype(&::jpeg_set_quality) set_quality = nullptr;
  decltype(&::jpeg_start_compress) start_compress = nullptr;
  decltype(&::jpeg_start_decompress) start_decompress = nullptr;
  decltype(&::jpeg_std_error) std_error = nullptr;
  decltype(&::jpeg_stdio_src) stdio_src = nullptr;
  decltype(&::jpeg_write_scanlines) write_scanlines = nullptr;
};

const JpegLibrary& libjpeg() {
  return tandrel::load_library<JpegLibrary>("libjpeg.so.62", [](tandrel::LibraryFunctions& lib, JpegLibrary& f) {
    lib.bind("jpeg_CreateCompress", f.CreateCompress)
        .bind("jpeg_CreateDecompress", f.CreateDecompress)
        .bind("jpeg_destroy_compress", f.destroy_compress)
        .bind("jpeg_destroy_decompress", f.destroy_decompress)
        .bind("jpeg_finish_compress", f.finish_compress)
        .bind("jpeg_finish_decompress", f.finish_decompress)
        .bind("jpeg_mem_dest", f.mem_dest)
        .bind("jpeg_mem_src", f.mem_src)
        .bind("jpeg_read_header", f.read_header)
        .bind("jpeg_read_scanlines", f.read_scanlines)
        .bind("jpeg_set_defaults", f.set_defaults)
        .bind("jpeg_set_quality", f.set_quality)
        .bind("jpeg_start_compress", f.start_compress)
        .bind("jpeg_start_decompress", f.start_decompress)
        .bind("jpeg_std_error", f.std_error)
        .bind("jpeg_stdio_src", f.stdio_src)
        .bind("jpeg_write_scanlines", f.write_scanlines);
  });
}

}  // namespace

namespace tandrel::image {

Status jpeg_library() {
  if (libjpeg().std_error == nullptr) return Error("cannot load the JPEG library (libjpeg.so.62)");
  return {};
}

}  // namespace tandrel::image

extern "C" {

// Every caller has checked jpeg_library() first.
void jpeg_CreateCompress(j_compress_ptr cinfo, int version, size_t structsize) {
  libjpeg().CreateCompress(cinfo, version, structsize);
}
void jpeg_CreateDecompress(j_decompress_ptr cinfo, int version, size_t structsize) {
  libjpeg().CreateDecompress(cinfo, version, structsize);
}
void jpeg_destroy_compress(j_compress_ptr cinfo) { libjpeg().destroy_compress(cinfo); }
void jpeg_destroy_decompress(j_decompress_ptr cinfo) { libjpeg().destroy_decompress(cinfo); }
void jpeg_finish_compress(j_compress_ptr cinfo) { libjpeg().finish_compress(cinfo); }
boolean jpeg_finish_decompress(j_decompress_ptr cinfo) { return libjpeg().finish_decompress(cinfo); }
void jpeg_mem_dest(j_compress_ptr cinfo, unsigned char** outbuffer, unsigned long* outsize) {
  libjpeg().mem_dest(cinfo, outbuffer, outsize);
}
void jpeg_mem_src(j_decompress_ptr cinfo, const unsigned char* inbuffer, unsigned long insize) {
  libjpeg().mem_src(cinfo, inbuffer, insize);
}
int jpeg_read_header(j_decompress_ptr cinfo, boolean require_image) {
  return libjpeg().read_header(cinfo, require_image);
}
JDIMENSION jpeg_read_scanlines(j_decompress_ptr cinfo, JSAMPARRAY scanlines, JDIMENSION max_lines) {
  return libjpeg().read_scanlines(cinfo, scanlines, max_lines);
}
void jpeg_set_defaults(j_compress_ptr cinfo) { libjpeg().set_defaults(cinfo); }
void jpeg_set_quality(j_compress_ptr cinfo, int quality, boolean force_baseline) {
  libjpeg().set_quality(cinfo, quality, force_baseline);
}
void jpeg_start_compress(j_compress_ptr cinfo, boolean write_all_tables) {
  libjpeg().start_compress(cinfo, write_all_tables);
}
boolean jpeg_start_decompress(j_decompress_ptr cinfo) { return libjpeg().start_decompress(cinfo); }
jpeg_error_mgr* jpeg_std_error(jpeg_error_mgr* err) { return libjpeg().std_error(err); }
void jpeg_stdio_src(j_decompress_ptr cinfo, FILE* infile) { libjpeg().stdio_src(cinfo, infile); }
JDIMENSION jpeg_write_scanlines(j_compress_ptr cinfo, JSAMPARRAY scanlines, JDIMENSION num_lines) {
  return libjpeg().write_scanlines(cinfo, scanlines, num_lines);
}

}  // extern "C"
