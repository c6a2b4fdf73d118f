// libwebp and libwebpdemux are opened on first use instead of at program start, so a run that
// reads and writes no WebP never loads them. These definitions stand in for the functions the
// program calls and forward to the real ones, resolved once from "libwebp.so.7" and
// "libwebpdemux.so.2". The *Internal functions receive the ABI version of the headers the program
// was built with and refuse a library that disagrees, as when linked directly.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include "common/dynamic_library.hpp"
#include "image/image_libraries.hpp"

namespace {

// The real functions of each library, resolved together; an unusable library leaves every pointer
// empty.
struct WebPLibrary {
  // Each pointer takes its type from the header's declaration, so the compiler checks the
  // arguments forwarded below against the real signature.
  decltype(&::WebPConfigInitInternal) ConfigInitInternal = nullptr;
  decltype(&::WebPDecodeRGBAInto) DecodeRGBAInto = nullptr;
  decltype(&::WebPEncode) Encode = nullptr;
  // The headers define WebPGetFeatures and the Init calls as inline wrappers that add the ABI
  // version, so it is the Internal symbols that have to be defined and resolved here.
  decltype(&::WebPGetFeaturesInternal) GetFeaturesInternal = nullptr;
  decltype(&::WebPMemoryWrite) MemoryWrite = nullptr;
  decltype(&::WebPMemoryWriterClear) MemoryWriterClear = nullptr;
  decltype(&::WebPMemoryWriterInit) MemoryWriterInit = nullptr;
  decltype(&::WebPPictureFree) PictureFree = nullptr;
  decltype(&::WebPPictureImportRGBA) PictureImportRGBA = nullptr;
  decltype(&::WebPPictureInitInternal) PictureInitInternal = nullptr;
};

// The forwarding functions come through here on each call instead of keeping a pointer, so
// whichever runs first opens the library.
const WebPLibrary& libwebp() {
  return tandrel::load_library<WebPLibrary>("libwebp.so.7", [](tandrel::LibraryFunctions& lib, WebPLibrary& f) {
    // The compiler cannot match the exported name in the string with the field beside it, so the
    // two must be kept in step by hand. A function added to the struct needs a line here as well
    // as a forwarding function below; without the line its pointer stays null.
    lib.bind("WebPConfigInitInternal", f.ConfigInitInternal)
        .bind("WebPDecodeRGBAInto", f.DecodeRGBAInto)
        .bind("WebPEncode", f.Encode)
        .bind("WebPGetFeaturesInternal", f.GetFeaturesInternal)
        .bind("WebPMemoryWrite", f.MemoryWrite)
        .bind("WebPMemoryWriterClear", f.MemoryWriterClear)
        .bind("WebPMemoryWriterInit", f.MemoryWriterInit)
        .bind("WebPPictureFree", f.PictureFree)
        .bind("WebPPictureImportRGBA", f.PictureImportRGBA)
        .bind("WebPPictureInitInternal", f.PictureInitInternal);
  });
}

// The animation reader.
struct WebPDemuxLibrary {
  // A table apart from WebPLibrary, so that libwebpdemux is opened for animations and a still
  // image does without it.
  decltype(&::WebPAnimDecoderDelete) AnimDecoderDelete = nullptr;
  decltype(&::WebPAnimDecoderGetNext) AnimDecoderGetNext = nullptr;
  decltype(&::WebPAnimDecoderNewInternal) AnimDecoderNewInternal = nullptr;
  decltype(&::WebPAnimDecoderOptionsInitInternal) AnimDecoderOptionsInitInternal = nullptr;
  decltype(&::WebPDemuxDelete) DemuxDelete = nullptr;
  decltype(&::WebPDemuxGetI) DemuxGetI = nullptr;
  decltype(&::WebPDemuxInternal) DemuxInternal = nullptr;
};

const WebPDemuxLibrary& libwebpdemux() {
  return tandrel::load_library<WebPDemuxLibrary>(
      "libwebpdemux.so.2", [](tandrel::LibraryFunctions& lib, WebPDemuxLibrary& f) {
        lib.bind("WebPAnimDecoderDelete", f.AnimDecoderDelete)
            .bind("WebPAnimDecoderGetNext", f.AnimDecoderGetNext)
            .bind("WebPAnimDecoderNewInternal", f.AnimDecoderNewInternal)
            .bind("WebPAnimDecoderOptionsInitInternal", f.AnimDecoderOptionsInitInternal)
            .bind("WebPDemuxDelete", f.DemuxDelete)
            .bind("WebPDemuxGetI", f.DemuxGetI)
            .bind("WebPDemuxInternal", f.DemuxInternal);
      });
}

}  // namespace

namespace tandrel::image {

Status webp_library() {
  // The functions are resolved together, so one pointer answers for the whole table. Once this
  // succeeds, the unchecked forwards to libwebp below have a function to call.
  if (libwebp().Encode == nullptr) return Error("cannot load the WebP library (libwebp.so.7)");
  return {};
}

Status webp_demux_library() {
  // As with Encode above, one pointer stands for the table. decode_webp asks this before its first
  // demux call.
  if (libwebpdemux().DemuxInternal == nullptr) {
    return Error("cannot load the WebP animation library (libwebpdemux.so.2)");
  }
  return {};
}

}  // namespace tandrel::image

extern "C" {

// The functions a reader or writer starts with fail without their library; the others take what
// those made.
int WebPConfigInitInternal(WebPConfig* config, WebPPreset preset, float quality, int version) {
  // 0 is the failure value that WebPConfigInit passes on to its caller. encode_webp_lossless asks
  // webp_library first, so this fallback serves a caller that has not.
  if (libwebp().ConfigInitInternal) return libwebp().ConfigInitInternal(config, preset, quality, version);
  return 0;
}
uint8_t* WebPDecodeRGBAInto(const uint8_t* data, size_t data_size, uint8_t* output_buffer, size_t output_buffer_size,
                            int output_stride) {
  // Null is libwebp's own sign of failure here, so callers need no separate test for an absent
  // library.
  if (libwebp().DecodeRGBAInto)
    return libwebp().DecodeRGBAInto(data, data_size, output_buffer, output_buffer_size, output_stride);
  return nullptr;
}
// The pointer is called without a test: the picture must come from a successful WebPPictureInit,
// which fails when the library is absent.
int WebPEncode(const WebPConfig* config, WebPPicture* picture) { return libwebp().Encode(config, picture); }
VP8StatusCode WebPGetFeaturesInternal(const uint8_t* data, size_t data_size, WebPBitstreamFeatures* features,
                                      int version) {
  if (libwebp().GetFeaturesInternal) return libwebp().GetFeaturesInternal(data, data_size, features, version);
  // Anything but VP8_STATUS_OK makes decode_webp stop before it reads the features, which are left
  // unfilled here.
  return VP8_STATUS_UNSUPPORTED_FEATURE;
}
// encode_webp_lossless stores the address of this function in picture.writer. During WebPEncode
// the library therefore calls back into the program, and the call is forwarded to the library's
// own writer.
int WebPMemoryWrite(const uint8_t* data, size_t data_size, const WebPPicture* picture) {
  return libwebp().MemoryWrite(data, data_size, picture);
}
void WebPMemoryWriterClear(WebPMemoryWriter* writer) { libwebp().MemoryWriterClear(writer); }
// Takes a raw writer and has no result to report failure with, so the library must be known to be
// loaded beforehand. In encode_webp_lossless the webp_library check at the start ensures that.
void WebPMemoryWriterInit(WebPMemoryWriter* writer) { libwebp().MemoryWriterInit(writer); }
void WebPPictureFree(WebPPicture* picture) { libwebp().PictureFree(picture); }
int WebPPictureImportRGBA(WebPPicture* picture, const uint8_t* rgba, int rgba_stride) {
  return libwebp().PictureImportRGBA(picture, rgba, rgba_stride);
}
int WebPPictureInitInternal(WebPPicture* picture, int version) {
  // The version comes from the headers by way of WebPPictureInit. A refusal by the library and an
  // absent library both give 0, which the encoder reports as a version mismatch.
  if (libwebp().PictureInitInternal) return libwebp().PictureInitInternal(picture, version);
  return 0;
}

// Needs no test of the pointer when dec came from WebPAnimDecoderNew. The unique_ptr in
// decode_webp does not call its deleter for a null decoder.
void WebPAnimDecoderDelete(WebPAnimDecoder* dec) { libwebpdemux().AnimDecoderDelete(dec); }
// buf receives a pointer into memory the decoder owns; nothing is copied on the way through.
int WebPAnimDecoderGetNext(WebPAnimDecoder* dec, uint8_t** buf, int* timestamp) {
  return libwebpdemux().AnimDecoderGetNext(dec, buf, timestamp);
}
WebPAnimDecoder* WebPAnimDecoderNewInternal(const WebPData* webp_data, const WebPAnimDecoderOptions* options,
                                            int version) {
  // Null is what decode_webp tests for, so an absent library ends as an invalid animation and no
  // decoder reaches the unchecked functions above.
  if (libwebpdemux().AnimDecoderNewInternal) return libwebpdemux().AnimDecoderNewInternal(webp_data, options, version);
  return nullptr;
}
int WebPAnimDecoderOptionsInitInternal(WebPAnimDecoderOptions* options, int version) {
  if (libwebpdemux().AnimDecoderOptionsInitInternal)
    return libwebpdemux().AnimDecoderOptionsInitInternal(options, version);
  return 0;
}
// Like WebPDemuxGetI below, it expects a demuxer that WebPDemuxInternal returned; decode_webp
// leaves on a null one before calling either.
void WebPDemuxDelete(WebPDemuxer* dmux) { libwebpdemux().DemuxDelete(dmux); }
uint32_t WebPDemuxGetI(const WebPDemuxer* dmux, WebPFormatFeature feature) {
  return libwebpdemux().DemuxGetI(dmux, feature);
}
WebPDemuxer* WebPDemuxInternal(const WebPData* data, int allow_partial, WebPDemuxState* state, int version) {
  // WebPDemux in the header arrives here with allow_partial 0, so an incomplete file gives null
  // just as an absent library does.
  if (libwebpdemux().DemuxInternal) return libwebpdemux().DemuxInternal(data, allow_partial, state, version);
  return nullptr;
}

}  // extern "C"
