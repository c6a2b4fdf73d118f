// libzip is opened on first use instead of at program start: linked directly, it loads libcrypto,
// libbz2 and more into every run, which doubled the time `--version` took, while only staging a
// model for the canvas reads an archive. These definitions stand in for the libzip functions the
// program calls and forward to the real ones, resolved once from "libzip.so.4".
#include <zip.h>

#include <cstring>

#include "common/dynamic_library.hpp"

namespace {

// The real functions, resolved together; an unusable library leaves every pointer empty.
struct ZipLibrary {
  decltype(&::zip_open) open = nullptr;
  decltype(&::zip_discard) discard = nullptr;
  decltype(&::zip_get_error) get_error = nullptr;
  decltype(&::zip_get_num_entries) get_num_entries = nullptr;
  decltype(&::zip_get_name) get_name = nullptr;
  decltype(&::zip_stat_init) stat_init = nullptr;
  decltype(&::zip_stat_index) stat_index = nullptr;
  decltype(&::zip_file_get_external_attributes) file_get_external_attributes = nullptr;
  decltype(&::zip_fopen_index) fopen_index = nullptr;
  decltype(&::zip_fread) fread = nullptr;
  decltype(&::zip_fclose) fclose = nullptr;
  decltype(&::zip_file_strerror) file_strerror = nullptr;
  decltype(&::zip_error_init_with_code) error_init_with_code = nullptr;
  decltype(&::zip_error_strerror) error_strerror = nullptr;
  decltype(&::zip_error_fini) error_fini = nullptr;
};

const ZipLibrary& libzip() {
  return tandrel::load_library<ZipLibrary>("libzip.so.4", [](tandrel::LibraryFunctions& lib, ZipLibrary& f) {
    lib.bind("zip_open", f.open)
        .bind("zip_discard", f.discard)
        .bind("zip_get_error", f.get_error)
        .bind("zip_get_num_entries", f.get_num_entries)
        .bind("zip_get_name", f.get_name)
        .bind("zip_stat_init", f.stat_init)
        .bind("zip_stat_index", f.stat_index)
        .bind("zip_file_get_external_attributes", f.file_get_external_attributes)
        .bind("zip_fopen_index", f.fopen_index)
        .bind("zip_fread", f.fread)
        .bind("zip_fclose", f.fclose)
        .bind("zip_file_strerror", f.file_strerror)
        .bind("zip_error_init_with_code", f.error_init_with_code)
        .bind("zip_error_strerror", f.error_strerror)
        .bind("zip_error_fini", f.error_fini);
  });
}

}  // namespace

extern "C" {

// Without the library no archive opens; the error record of that failure reads as below. Every
// other function takes an archive or a file of one, so the library is there when they are called.
zip_t* zip_open(const char* path, int flags, int* error) {
  if (libzip().open != nullptr) return libzip().open(path, flags, error);
  if (error != nullptr) *error = ZIP_ER_INTERNAL;
  return nullptr;
}

void zip_error_init_with_code(zip_error_t* error, int code) {
  if (libzip().error_init_with_code != nullptr) return libzip().error_init_with_code(error, code);
  std::memset(error, 0, sizeof *error);
  error->zip_err = code;
}

const char* zip_error_strerror(zip_error_t* error) {
  if (libzip().error_strerror != nullptr) return libzip().error_strerror(error);
  return "cannot load the ZIP reader library";
}

void zip_error_fini(zip_error_t* error) {
  if (libzip().error_fini != nullptr) libzip().error_fini(error);
}

void zip_discard(zip_t* archive) { libzip().discard(archive); }
zip_error_t* zip_get_error(zip_t* archive) { return libzip().get_error(archive); }
zip_int64_t zip_get_num_entries(zip_t* archive, zip_flags_t flags) { return libzip().get_num_entries(archive, flags); }
const char* zip_get_name(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  return libzip().get_name(archive, index, flags);
}
void zip_stat_init(zip_stat_t* stat) {
  if (libzip().stat_init != nullptr) return libzip().stat_init(stat);
  std::memset(stat, 0, sizeof *stat);
}
int zip_stat_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* stat) {
  return libzip().stat_index(archive, index, flags, stat);
}
int zip_file_get_external_attributes(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_uint8_t* system,
                                     zip_uint32_t* attributes) {
  return libzip().file_get_external_attributes(archive, index, flags, system, attributes);
}
zip_file_t* zip_fopen_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  return libzip().fopen_index(archive, index, flags);
}
zip_int64_t zip_fread(zip_file_t* file, void* out, zip_uint64_t size) { return libzip().fread(file, out, size); }
int zip_fclose(zip_file_t* file) { return libzip().fclose(file); }
const char* zip_file_strerror(zip_file_t* file) { return libzip().file_strerror(file); }

}  // extern "C"
