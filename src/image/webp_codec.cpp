/*
 * Turns WebP data into RGBA pixels and RGBA pixels into lossless WebP through libwebp's C
 * interface. Decoding reads the stream's features first, then either takes the first composed
 * frame from the animation decoder or decodes a still image straight into the result. On both
 * paths the size passes the limits before the result's pixels are allocated. The animation
 * decoder, the picture and the memory writer are held with libwebp's own release functions, so an
 * early return frees them.
 */
#include "image/webp_codec.hpp"

#include <cstring>
#include <memory>
#include <string>

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include "image/image_libraries.hpp"

namespace tandrel::image {

Result<RgbaImage> decode_webp(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  TRY(webp_library());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
    return Error("WebP decoding failed: invalid header");
  }
  if (features.has_animation) {
    // Asked for here and not at the top, so a still image decodes without libwebpdemux.
    TRY(webp_demux_library());
    WebPData data{bytes.data(), bytes.size()};
    WebPAnimDecoderOptions opts;
    WebPAnimDecoderOptionsInit(&opts);
    opts.color_mode = MODE_RGBA;
    opts.use_threads = 0;
    // The canvas size is known from the container before the decoder allocates it.
    WebPDemuxer* demux = WebPDemux(&data);
    if (!demux) return Error("WebP decoding failed: invalid animation container");
    uint32_t cw = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH), ch = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
    WebPDemuxDelete(demux);
    TRY(limits.check(cw, ch));
    std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> dec(WebPAnimDecoderNew(&data, &opts),
                                                                     WebPAnimDecoderDelete);
    if (!dec) return Error("WebP decoding failed: invalid animation");
    uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp)) return Error("WebP decoding failed: no frames");
    RgbaImage out(cw, ch);
    // The frame belongs to the decoder, so it is copied before dec is destroyed. It is a full
    // canvas of cw x ch x 4 bytes, the size of out.pixels.
    std::memcpy(out.pixels.data(), frame, out.pixels.size());
    return out;
  }
  TRY(limits.check(static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height)));
  RgbaImage out(static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height));
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(),
                          static_cast<int>(out.width * 4))) {
    return Error("WebP decoding failed: invalid image data");
  }
  return out;
}

Result<std::vector<uint8_t>> encode_webp_lossless(const RgbaImage& image) {
  TRY(webp_library());
  WebPConfig config;
  if (!WebPConfigInit(&config)) return Error("WebP encoding failed: library version mismatch");
  config.lossless = 1;
  config.exact = 1;  // keep RGB under fully transparent pixels
  // With lossless set, quality governs the compression effort and not the fidelity.
  config.quality = 75;
  config.method = 4;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return Error("WebP encoding failed: library version mismatch");
  // Without this the import would convert the pixels to YUV and lose exact colours.
  picture.use_argb = 1;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  // Set up before the import, which allocates the picture's own pixel copy, so that copy is freed
  // on failure too.
  std::unique_ptr<WebPPicture, void (*)(WebPPicture*)> guard(&picture, WebPPictureFree);
  if (!WebPPictureImportRGBA(&picture, image.pixels.data(), static_cast<int>(image.width * 4))) {
    return Error("WebP encoding failed: out of memory");
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  std::unique_ptr<WebPMemoryWriter, void (*)(WebPMemoryWriter*)> wguard(&writer, WebPMemoryWriterClear);
  // WebPEncode hands its output to this callback piece by piece, and the callback finds the
  // growing buffer through custom_ptr.
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  if (!WebPEncode(&config, &picture)) {
    return Error("WebP encoding failed: error code " + std::to_string(static_cast<int>(picture.error_code)));
  }
  // The bytes are copied out before wguard releases the writer's buffer.
  return std::vector<uint8_t>(writer.mem, writer.mem + writer.size);
}

}  // namespace tandrel::image
