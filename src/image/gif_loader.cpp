// giflib is opened on first use instead of at program start, so a run that reads and writes no
// GIF never loads it. These definitions stand in for the giflib functions the program calls and
// forward to the real ones, resolved once from "libgif.so.7".
#include <gif_lib.h>

#include "common/dynamic_library.hpp"
#include "image/image_libraries.hpp"

namespace {

// The real functions, resolved together; an unusable library leaves every pointer empty.
struct GifLibrary {
  // decltype takes each pointer's type from gif_lib.h, so a forwarder whose arguments stop
  // matching the header fails to compile. The leading :: is needed because the field has the same
  // name as the function.
  decltype(&::DGifCloseFile) DGifCloseFile = nullptr;
  decltype(&::DGifExtensionToGCB) DGifExtensionToGCB = nullptr;
  decltype(&::DGifGetExtension) DGifGetExtension = nullptr;
  decltype(&::DGifGetExtensionNext) DGifGetExtensionNext = nullptr;
  decltype(&::DGifGetImageDesc) DGifGetImageDesc = nullptr;
  decltype(&::DGifGetLine) DGifGetLine = nullptr;
  decltype(&::DGifGetRecordType) DGifGetRecordType = nullptr;
  decltype(&::DGifOpen) DGifOpen = nullptr;
  decltype(&::EGifCloseFile) EGifCloseFile = nullptr;
  decltype(&::EGifGCBToExtension) EGifGCBToExtension = nullptr;
  decltype(&::EGifOpen) EGifOpen = nullptr;
  decltype(&::EGifPutExtension) EGifPutExtension = nullptr;
  decltype(&::EGifPutExtensionBlock) EGifPutExtensionBlock = nullptr;
  decltype(&::EGifPutExtensionLeader) EGifPutExtensionLeader = nullptr;
  decltype(&::EGifPutExtensionTrailer) EGifPutExtensionTrailer = nullptr;
  decltype(&::EGifPutImageDesc) EGifPutImageDesc = nullptr;
  decltype(&::EGifPutLine) EGifPutLine = nullptr;
  decltype(&::EGifPutScreenDesc) EGifPutScreenDesc = nullptr;
  decltype(&::EGifSetGifVersion) EGifSetGifVersion = nullptr;
  decltype(&::GifErrorString) GifErrorString = nullptr;
  decltype(&::GifFreeMapObject) GifFreeMapObject = nullptr;
  decltype(&::GifMakeMapObject) GifMakeMapObject = nullptr;
};

// Each bind pairs an exported symbol name with the field that receives its address. A further
// giflib function needs a field, a bind here and a forwarder below; a field left out of this list
// would stay null even though gif_library() reports success.
const GifLibrary& libgif() {
  return tandrel::load_library<GifLibrary>("libgif.so.7", [](tandrel::LibraryFunctions& lib, GifLibrary& f) {
    lib.bind("DGifCloseFile", f.DGifCloseFile)
        .bind("DGifExtensionToGCB", f.DGifExtensionToGCB)
        .bind("DGifGetExtension", f.DGifGetExtension)
        .bind("DGifGetExtensionNext", f.DGifGetExtensionNext)
        .bind("DGifGetImageDesc", f.DGifGetImageDesc)
        .bind("DGifGetLine", f.DGifGetLine)
        .bind("DGifGetRecordType", f.DGifGetRecordType)
        .bind("DGifOpen", f.DGifOpen)
        .bind("EGifCloseFile", f.EGifCloseFile)
        .bind("EGifGCBToExtension", f.EGifGCBToExtension)
        .bind("EGifOpen", f.EGifOpen)
        .bind("EGifPutExtension", f.EGifPutExtension)
        .bind("EGifPutExtensionBlock", f.EGifPutExtensionBlock)
        .bind("EGifPutExtensionLeader", f.EGifPutExtensionLeader)
        .bind("EGifPutExtensionTrailer", f.EGifPutExtensionTrailer)
        .bind("EGifPutImageDesc", f.EGifPutImageDesc)
        .bind("EGifPutLine", f.EGifPutLine)
        .bind("EGifPutScreenDesc", f.EGifPutScreenDesc)
        .bind("EGifSetGifVersion", f.EGifSetGifVersion)
        .bind("GifErrorString", f.GifErrorString)
        .bind("GifFreeMapObject", f.GifFreeMapObject)
        .bind("GifMakeMapObject", f.GifMakeMapObject);
  });
}

}  // namespace

namespace tandrel::image {

// Tests a single pointer on behalf of the whole table, which works because the functions are
// resolved together. The first call triggers the load.
Status gif_library() {
  if (libgif().DGifOpen == nullptr) return Error("cannot load the GIF library (libgif.so.7)");
  return {};
}

}  // namespace tandrel::image

extern "C" {

// Without the library no file opens for reading or writing; every other function takes one.
int DGifCloseFile(GifFileType* GifFile, int* ErrorCode) { return libgif().DGifCloseFile(GifFile, ErrorCode); }
// Works on a block already in memory and takes no GifFileType, so the arguments don't show that
// the library loaded; the pointer is called untested.
int DGifExtensionToGCB(const size_t GifExtensionLength, const GifByteType* GifExtension, GraphicsControlBlock* GCB) {
  return libgif().DGifExtensionToGCB(GifExtensionLength, GifExtension, GCB);
}
int DGifGetExtension(GifFileType* GifFile, int* GifExtCode, GifByteType** GifExtension) {
  return libgif().DGifGetExtension(GifFile, GifExtCode, GifExtension);
}
// Continues the extension begun by DGifGetExtension. Callers loop until giflib sets the pointer to
// null at the block terminator, and only then ask for the next record.
int DGifGetExtensionNext(GifFileType* GifFile, GifByteType** GifExtension) {
  return libgif().DGifGetExtensionNext(GifFile, GifExtension);
}
int DGifGetImageDesc(GifFileType* GifFile) { return libgif().DGifGetImageDesc(GifFile); }
int DGifGetLine(GifFileType* GifFile, GifPixelType* GifLine, int GifLineLen) {
  return libgif().DGifGetLine(GifFile, GifLine, GifLineLen);
}
int DGifGetRecordType(GifFileType* GifFile, GifRecordType* GifType) {
  return libgif().DGifGetRecordType(GifFile, GifType);
}
// With no library this fails the way giflib itself does, with a null file and an error code, so a
// caller's ordinary open check covers it. Error may be null. The test reads the table's field, not
// this function, so there is no recursion.
GifFileType* DGifOpen(void* userPtr, InputFunc readFunc, int* Error) {
  if (libgif().DGifOpen) return libgif().DGifOpen(userPtr, readFunc, Error);
  if (Error != nullptr) *Error = D_GIF_ERR_OPEN_FAILED;
  return nullptr;
}
// Closing writes the GIF's final trailer byte through the output function, so an encode is
// complete only once this succeeds. The failure goes to ErrorCode because the file object is freed
// here.
int EGifCloseFile(GifFileType* GifFile, int* ErrorCode) { return libgif().EGifCloseFile(GifFile, ErrorCode); }
size_t EGifGCBToExtension(const GraphicsControlBlock* GCB, GifByteType* GifExtension) {
  return libgif().EGifGCBToExtension(GCB, GifExtension);
}
// Mirrors DGifOpen, but reports the encoder's own error code, since giflib numbers its read and
// write errors separately.
GifFileType* EGifOpen(void* userPtr, OutputFunc writeFunc, int* Error) {
  if (libgif().EGifOpen) return libgif().EGifOpen(userPtr, writeFunc, Error);
  if (Error != nullptr) *Error = E_GIF_ERR_OPEN_FAILED;
  return nullptr;
}
int EGifPutExtension(GifFileType* GifFile, const int GifExtCode, const int GifExtLen, const void* GifExtension) {
  return libgif().EGifPutExtension(GifFile, GifExtCode, GifExtLen, GifExtension);
}
int EGifPutExtensionBlock(GifFileType* GifFile, const int GifExtLen, const void* GifExtension) {
  return libgif().EGifPutExtensionBlock(GifFile, GifExtLen, GifExtension);
}
// Leader, blocks and trailer together write one extension made of several sub-blocks, in that
// order; EGifPutExtension writes a complete one with a single block.
int EGifPutExtensionLeader(GifFileType* GifFile, const int GifExtCode) {
  return libgif().EGifPutExtensionLeader(GifFile, GifExtCode);
}
int EGifPutExtensionTrailer(GifFileType* GifFile) { return libgif().EGifPutExtensionTrailer(GifFile); }
int EGifPutImageDesc(GifFileType* GifFile, const int GifLeft, const int GifTop, const int GifWidth, const int GifHeight,
                     const bool GifInterlace, const ColorMapObject* GifColorMap) {
  return libgif().EGifPutImageDesc(GifFile, GifLeft, GifTop, GifWidth, GifHeight, GifInterlace, GifColorMap);
}
// GifLine is not const because giflib masks the pixels to the colour depth in place, so the
// caller's buffer may change.
int EGifPutLine(GifFileType* GifFile, GifPixelType* GifLine, int GifLineLen) {
  return libgif().EGifPutLine(GifFile, GifLine, GifLineLen);
}
int EGifPutScreenDesc(GifFileType* GifFile, const int GifWidth, const int GifHeight, const int GifColorRes,
                      const int GifBackGround, const ColorMapObject* GifColorMap) {
  return libgif().EGifPutScreenDesc(GifFile, GifWidth, GifHeight, GifColorRes, GifBackGround, GifColorMap);
}
// giflib writes the version stamp along with the screen descriptor, so this must be called before
// EGifPutScreenDesc to have an effect.
void EGifSetGifVersion(GifFileType* GifFile, const bool gif89) { libgif().EGifSetGifVersion(GifFile, gif89); }
// Tests its pointer because it is called to explain a failure, and that failure may be a missing
// library. The fallback text then serves for whatever code is passed; it is a literal and must not
// be freed.
const char* GifErrorString(int ErrorCode) {
  if (libgif().GifErrorString) return libgif().GifErrorString(ErrorCode);
  return "cannot load the GIF library";
}
void GifFreeMapObject(ColorMapObject* Object) { libgif().GifFreeMapObject(Object); }
// Colour maps can be built before a file is opened, so a successful gif_library() call has to come
// first: the pointer is not tested here.
ColorMapObject* GifMakeMapObject(int ColorCount, const GifColorType* ColorMap) {
  return libgif().GifMakeMapObject(ColorCount, ColorMap);
}

}  // extern "C"
