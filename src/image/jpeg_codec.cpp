#include "image/jpeg_codec.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <jpeglib.h>

// After jpeglib.h, whose configuration decides which messages exist.
#include <jerror.h>

#include "image/file_source.hpp"
#include "image/image_libraries.hpp"

namespace tandrel::image {

namespace {

// libjpeg reports errors by long-jumping out of error_exit. Every function that calls into
// libjpeg sets the jump target first and keeps no object with a destructor between setjmp and its
// end; what must survive the jump lives in the caller.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

void jpeg_error_exit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

// libjpeg only warns about missing or damaged scan data and fills the gap itself (grey blocks,
// or a whole image from a header alone); such a file is refused like a truncated PNG. Other
// warnings (an unknown JFIF revision or Adobe transform, stray bytes between markers, a bad
// colour profile) leave the pixels intact and stay quiet.
bool damages_pixels(int code) {
  switch (code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
      return true;
    default:
      return false;
  }
}

void jpeg_emit_message(j_common_ptr cinfo, int level) {
  if (level < 0 && damages_pixels(cinfo->err->msg_code)) jpeg_error_exit(cinfo);
}

void use_error_handler(jpeg_error_mgr*& slot, JpegError& err) {
  slot = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.emit_message = jpeg_emit_message;
}

// A progressive file can hold any number of scans, each a pass over the whole image; the limit
// stops a small file from costing minutes.
struct JpegScanLimit {
  jpeg_progress_mgr mgr{};
  int max_scans = 0;
};

void jpeg_check_scans(j_common_ptr cinfo) {
  const auto* limit = reinterpret_cast<const JpegScanLimit*>(cinfo->progress);
  const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number <= limit->max_scans) return;
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  std::snprintf(e->message, sizeof e->message, "progressive JPEG image has more than %d scans", limit->max_scans);
  std::longjmp(e->jump, 1);
}

struct JpegDecompress {
  jpeg_decompress_struct cinfo{};
  bool created = false;
  ~JpegDecompress() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

Error decoding_failed(const JpegError& err) { return Error(std::string("JPEG decoding failed: ") + err.message); }

void cmyk_to_rgba(const uint8_t* src, uint8_t* dst, uint32_t width, bool inverted) {
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* p = src + size_t{x} * 4;
    uint32_t c = p[0], m = p[1], yy = p[2], k = p[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      yy = 255 - yy;
      k = 255 - k;
    }
    dst[x * 4 + 0] = static_cast<uint8_t>((c * k + 127) / 255);
    dst[x * 4 + 1] = static_cast<uint8_t>((m * k + 127) / 255);
    dst[x * 4 + 2] = static_cast<uint8_t>((yy * k + 127) / 255);
    dst[x * 4 + 3] = 255;
  }
}

}  // namespace

struct JpegRowReader::State {
  JpegDecompress d;
  JpegError err;
  JpegScanLimit scan_limit;
  FilePtr file;  // none when decoding bytes in memory
  bool cmyk = false;
  bool inverted = false;
  std::vector<uint8_t> cmyk_row;
};

namespace {

using JpegState = JpegRowReader::State;

bool jpeg_rows_begin(JpegState& s, std::span<const uint8_t> memory, const DecodeLimits& limits, Status& check_status) {
  if (setjmp(s.err.jump)) return false;
  jpeg_create_decompress(&s.d.cinfo);
  s.d.created = true;
  if (s.file)
    jpeg_stdio_src(&s.d.cinfo, s.file.get());
  else
    jpeg_mem_src(&s.d.cinfo, memory.data(), static_cast<unsigned long>(memory.size()));
  if (limits.jpeg_scans > 0) {
    s.scan_limit.max_scans = limits.jpeg_scans;
    s.scan_limit.mgr.progress_monitor = jpeg_check_scans;
    s.d.cinfo.progress = &s.scan_limit.mgr;
  }
  jpeg_read_header(&s.d.cinfo, TRUE);
  check_status = limits.check(s.d.cinfo.image_width, s.d.cinfo.image_height);
  if (!check_status) return false;
  s.cmyk = s.d.cinfo.jpeg_color_space == JCS_CMYK || s.d.cinfo.jpeg_color_space == JCS_YCCK;
  s.d.cinfo.out_color_space = s.cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&s.d.cinfo);
  // Adobe writes inverted CMYK; libjpeg reports the saved marker so the common case is right.
  s.inverted = s.d.cinfo.saw_Adobe_marker;
  if (s.cmyk) s.cmyk_row.resize(size_t{s.d.cinfo.output_width} * 4);
  return true;
}

bool jpeg_rows_read(JpegState& s, uint8_t* out) {
  if (setjmp(s.err.jump)) return false;
  JSAMPROW row = s.cmyk ? s.cmyk_row.data() : out;
  jpeg_read_scanlines(&s.d.cinfo, &row, 1);
  if (s.cmyk) cmyk_to_rgba(s.cmyk_row.data(), out, s.d.cinfo.output_width, s.inverted);
  return true;
}

bool jpeg_rows_end(JpegState& s, std::vector<uint8_t>& scratch) {
  if (setjmp(s.err.jump)) return false;
  scratch.resize(size_t{s.d.cinfo.output_width} * 4);
  while (s.d.cinfo.output_scanline < s.d.cinfo.output_height) {
    JSAMPROW row = scratch.data();
    jpeg_read_scanlines(&s.d.cinfo, &row, 1);
  }
  jpeg_finish_decompress(&s.d.cinfo);
  return true;
}

// Prepares `s` (its file already open, or `memory` as the source) up to the first scanline.
Status start_rows(JpegState& s, std::span<const uint8_t> memory, const DecodeLimits& limits) {
  TRY(jpeg_library());
  use_error_handler(s.d.cinfo.err, s.err);
  Status check_status;
  if (jpeg_rows_begin(s, memory, limits, check_status)) return {};
  if (!check_status) return std::move(check_status).error();
  return decoding_failed(s.err);
}

}  // namespace

Result<RgbaImage> decode_jpeg(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  auto state = std::make_unique<JpegState>();
  TRY(start_rows(*state, bytes, limits));
  RgbaImage out(state->d.cinfo.output_width, state->d.cinfo.output_height);
  for (uint32_t y = 0; y < out.height; ++y) {
    if (!jpeg_rows_read(*state, out.row(y))) return decoding_failed(state->err);
  }
  std::vector<uint8_t> scratch;
  if (!jpeg_rows_end(*state, scratch)) return decoding_failed(state->err);
  return out;
}

JpegRowReader::JpegRowReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
JpegRowReader::~JpegRowReader() = default;

Result<std::unique_ptr<JpegRowReader>> JpegRowReader::open(const std::filesystem::path& path,
                                                           const DecodeLimits& limits) {
  auto state = std::make_unique<State>();
  TRY_ASSIGN(state->file, open_image_file(path));
  TRY(start_rows(*state, {}, limits));
  return std::unique_ptr<JpegRowReader>(new JpegRowReader(std::move(state)));
}

uint32_t JpegRowReader::width() const { return state_->d.cinfo.output_width; }
uint32_t JpegRowReader::height() const { return state_->d.cinfo.output_height; }

Status JpegRowReader::read_row(uint8_t* out) {
  if (state_->d.cinfo.output_scanline >= state_->d.cinfo.output_height) {
    return Error("JPEG decoding failed: no more rows");
  }
  if (!jpeg_rows_read(*state_, out)) return decoding_failed(state_->err);
  return {};
}

Status JpegRowReader::finish() {
  std::vector<uint8_t> scratch;
  if (!jpeg_rows_end(*state_, scratch)) return decoding_failed(state_->err);
  return {};
}

namespace {

struct JpegCompress {
  jpeg_compress_struct cinfo{};
  bool created = false;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ~JpegCompress() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(buffer);
  }
};

bool jpeg_encode_into(JpegCompress& c, JpegError& err, const RgbaImage& image, int quality) {
  if (setjmp(err.jump)) return false;
  jpeg_create_compress(&c.cinfo);
  c.created = true;
  jpeg_mem_dest(&c.cinfo, &c.buffer, &c.size);
  c.cinfo.image_width = image.width;
  c.cinfo.image_height = image.height;
  c.cinfo.input_components = 4;
  c.cinfo.in_color_space = JCS_EXT_RGBX;  // the fourth byte is ignored: alpha is dropped
  jpeg_set_defaults(&c.cinfo);
  jpeg_set_quality(&c.cinfo, quality, TRUE);
  jpeg_start_compress(&c.cinfo, TRUE);
  while (c.cinfo.next_scanline < c.cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.row(c.cinfo.next_scanline));
    jpeg_write_scanlines(&c.cinfo, &row, 1);
  }
  jpeg_finish_compress(&c.cinfo);
  return true;
}

}  // namespace

Result<std::vector<uint8_t>> encode_jpeg(const RgbaImage& image, int quality) {
  TRY(jpeg_library());
  JpegCompress c;
  JpegError err;
  use_error_handler(c.cinfo.err, err);
  if (!jpeg_encode_into(c, err, image, quality)) {
    return Error(std::string("JPEG encoding failed: ") + err.message);
  }
  return std::vector<uint8_t>(c.buffer, c.buffer + c.size);
}

}  // namespace tandrel::image
