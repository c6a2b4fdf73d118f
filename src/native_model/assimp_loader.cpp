// libassimp is opened on first use instead of at program start. Linked directly, it is loaded and
// relocated in every run, about a fifth of the CPU `--version` takes, while only the converter's
// FBX input uses it. These definitions stand in for the assimp C functions the FBX input calls and
// forward to the real ones; the process resolves them once, from "libassimp.so.5".
#include <assimp/cimport.h>
#include <assimp/material.h>

#include "common/dynamic_library.hpp"
#include "native_model/fbx_input.hpp"

namespace {

// The real functions, resolved together; an unusable library leaves every pointer empty, so the
// import fails with kUnavailable as its error text.
struct AssimpLibrary {
  // decltype only reads the type declared in the assimp header and never evaluates the name, so
  // these fields create no link-time reference to the library.
  decltype(&::aiCreatePropertyStore) create_property_store = nullptr;
  decltype(&::aiReleasePropertyStore) release_property_store = nullptr;
  decltype(&::aiSetImportPropertyInteger) set_import_property_integer = nullptr;
  decltype(&::aiImportFileExWithProperties) import_file = nullptr;
  decltype(&::aiReleaseImport) release_import = nullptr;
  decltype(&::aiGetErrorString) get_error_string = nullptr;
  decltype(&::aiGetMaterialFloatArray) get_material_float_array = nullptr;
  decltype(&::aiGetMaterialColor) get_material_color = nullptr;
  decltype(&::aiGetMaterialString) get_material_string = nullptr;
  decltype(&::aiGetMaterialTextureCount) get_material_texture_count = nullptr;
  decltype(&::aiGetMaterialTexture) get_material_texture = nullptr;
};

constexpr const char* kUnavailable = "cannot load the FBX reader library";

// The forwarders below call this twice, once to test a pointer and once to call through it, so
// both calls must reach the same resolved table.
const AssimpLibrary& assimp() {
  return tandrel::load_library<AssimpLibrary>("libassimp.so.5", [](tandrel::LibraryFunctions& lib, AssimpLibrary& f) {
    // The symbol names are plain strings, so the compiler cannot notice a name paired with the
    // wrong field. A new forwarder needs its field, its bind here and its definition below kept in
    // step.
    lib.bind("aiCreatePropertyStore", f.create_property_store)
        .bind("aiReleasePropertyStore", f.release_property_store)
        .bind("aiSetImportPropertyInteger", f.set_import_property_integer)
        .bind("aiImportFileExWithProperties", f.import_file)
        .bind("aiReleaseImport", f.release_import)
        .bind("aiGetErrorString", f.get_error_string)
        .bind("aiGetMaterialFloatArray", f.get_material_float_array)
        .bind("aiGetMaterialColor", f.get_material_color)
        .bind("aiGetMaterialString", f.get_material_string)
        .bind("aiGetMaterialTextureCount", f.get_material_texture_count)
        .bind("aiGetMaterialTexture", f.get_material_texture);
  });
}

}  // namespace

namespace tandrel::native_model {

// Testing one pointer is enough because the table is filled as a whole or left empty. The call
// itself triggers the load, so the answer is known before an import is tried.
bool open_fbx_reader_library() { return assimp().import_file != nullptr; }

}  // namespace tandrel::native_model

extern "C" {

// Without the library the store is null. The setter and the release function below then do
// nothing, so a caller can run its usual create, set, import, release sequence without a special
// case.
aiPropertyStore* aiCreatePropertyStore(void) {
  return assimp().create_property_store ? assimp().create_property_store() : nullptr;
}

void aiReleasePropertyStore(aiPropertyStore* p) {
  if (assimp().release_property_store) assimp().release_property_store(p);
}

void aiSetImportPropertyInteger(aiPropertyStore* store, const char* szName, int value) {
  if (assimp().set_import_property_integer) assimp().set_import_property_integer(store, szName, value);
}

// Null is also how assimp reports a failed import, so a missing library takes the caller's
// ordinary error path, where aiGetErrorString supplies the text.
const aiScene* aiImportFileExWithProperties(const char* pFile, unsigned int pFlags, aiFileIO* pFS,
                                            const aiPropertyStore* pProps) {
  return assimp().import_file ? assimp().import_file(pFile, pFlags, pFS, pProps) : nullptr;
}

void aiReleaseImport(const aiScene* pScene) {
  if (assimp().release_import) assimp().release_import(pScene);
}

// The fallback is a string literal, so the caller must not free the result.
const char* aiGetErrorString(void) { return assimp().get_error_string ? assimp().get_error_string() : kUnavailable; }

// On the fallback path pOut and pMax are left untouched, so callers must check the return value or
// set defaults first. The colour and string getters below behave the same way.
aiReturn aiGetMaterialFloatArray(const aiMaterial* pMat, const char* pKey, unsigned int type, unsigned int index,
                                 ai_real* pOut, unsigned int* pMax) {
  return assimp().get_material_float_array ? assimp().get_material_float_array(pMat, pKey, type, index, pOut, pMax)
                                           : aiReturn_FAILURE;
}

aiReturn aiGetMaterialColor(const aiMaterial* pMat, const char* pKey, unsigned int type, unsigned int index,
                            aiColor4D* pOut) {
  return assimp().get_material_color ? assimp().get_material_color(pMat, pKey, type, index, pOut) : aiReturn_FAILURE;
}

aiReturn aiGetMaterialString(const aiMaterial* pMat, const char* pKey, unsigned int type, unsigned int index,
                             aiString* pOut) {
  return assimp().get_material_string ? assimp().get_material_string(pMat, pKey, type, index, pOut) : aiReturn_FAILURE;
}

// Zero makes a loop over a material's textures run no times when the library is absent.
unsigned int aiGetMaterialTextureCount(const aiMaterial* pMat, aiTextureType type) {
  return assimp().get_material_texture_count ? assimp().get_material_texture_count(pMat, type) : 0;
}

// Pointers are forwarded as given, including null ones for outputs the caller does not want. When
// the library is absent, none of them is written.
aiReturn aiGetMaterialTexture(const aiMaterial* mat, aiTextureType type, unsigned int index, aiString* path,
                              aiTextureMapping* mapping, unsigned int* uvindex, ai_real* blend, aiTextureOp* op,
                              aiTextureMapMode* mapmode, unsigned int* flags) {
  return assimp().get_material_texture
             ? assimp().get_material_texture(mat, type, index, path, mapping, uvindex, blend, op, mapmode, flags)
             : aiReturn_FAILURE;
}

}  // extern "C"
