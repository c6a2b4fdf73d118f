// libmeshoptimizer is opened on first use instead of at program start. It is a C++ library, so
// linking it directly loads the shared C++ runtime into every process (the program carries its
// own), while only glTF inputs with meshopt-compressed views need it. These definitions stand in
// for the decoders the reader calls and forward to the real ones, resolved once from
// "libmeshoptimizer.so.2d".
#include <meshoptimizer.h>

#include "common/dynamic_library.hpp"
#include "native_model/glb_compression.hpp"

namespace {

using tandrel::LibraryFunctions;
using tandrel::load_library;

// The header overloads the index decoders with templates, so the types are spelled out.
using Decoder = int (*)(void*, size_t, size_t, const unsigned char*, size_t);
using Filter = void (*)(void*, size_t, size_t);

// The real functions, resolved together; an unusable library leaves every pointer empty.
struct MeshoptLibrary {
  Decoder decode_vertex_buffer = nullptr;
  Decoder decode_index_buffer = nullptr;
  Decoder decode_index_sequence = nullptr;
  Filter decode_filter_oct = nullptr;
  Filter decode_filter_quat = nullptr;
  Filter decode_filter_exp = nullptr;
};

const MeshoptLibrary& meshopt() {
  return load_library<MeshoptLibrary>("libmeshoptimizer.so.2d", [](LibraryFunctions& lib, MeshoptLibrary& f) {
    lib.bind("meshopt_decodeVertexBuffer", f.decode_vertex_buffer)
        .bind("meshopt_decodeIndexBuffer", f.decode_index_buffer)
        .bind("meshopt_decodeIndexSequence", f.decode_index_sequence)
        .bind("meshopt_decodeFilterOct", f.decode_filter_oct)
        .bind("meshopt_decodeFilterQuat", f.decode_filter_quat)
        .bind("meshopt_decodeFilterExp", f.decode_filter_exp);
  });
}

// What the decoders answer without their library: not one of the library's own codes (-1 to -3).
constexpr int kUnavailable = -100;

}  // namespace

namespace tandrel::native_model {

bool open_meshopt_library() { return meshopt().decode_vertex_buffer != nullptr; }

}  // namespace tandrel::native_model

extern "C" {

int meshopt_decodeVertexBuffer(void* destination, size_t vertex_count, size_t vertex_size, const unsigned char* buffer,
                               size_t buffer_size) {
  auto real = meshopt().decode_vertex_buffer;
  return real ? real(destination, vertex_count, vertex_size, buffer, buffer_size) : kUnavailable;
}

int meshopt_decodeIndexBuffer(void* destination, size_t index_count, size_t index_size, const unsigned char* buffer,
                              size_t buffer_size) {
  auto real = meshopt().decode_index_buffer;
  return real ? real(destination, index_count, index_size, buffer, buffer_size) : kUnavailable;
}

int meshopt_decodeIndexSequence(void* destination, size_t index_count, size_t index_size, const unsigned char* buffer,
                                size_t buffer_size) {
  auto real = meshopt().decode_index_sequence;
  return real ? real(destination, index_count, index_size, buffer, buffer_size) : kUnavailable;
}

// The filters run only on what a decoder above wrote, so the library is there when they are called.
void meshopt_decodeFilterOct(void* buffer, size_t count, size_t stride) {
  if (auto real = meshopt().decode_filter_oct) real(buffer, count, stride);
}

void meshopt_decodeFilterQuat(void* buffer, size_t count, size_t stride) {
  if (auto real = meshopt().decode_filter_quat) real(buffer, count, stride);
}

void meshopt_decodeFilterExp(void* buffer, size_t count, size_t stride) {
  if (auto real = meshopt().decode_filter_exp) real(buffer, count, stride);
}

}  // extern "C"
