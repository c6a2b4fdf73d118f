#include "local/gif_animation.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include <gif_lib.h>

namespace tandrel::local {

namespace {

struct MemoryInput {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
};

int gif_memory_read(GifFileType* gif, GifByteType* out, int n) {
  auto* in = static_cast<MemoryInput*>(gif->UserData);
  size_t take = std::min(static_cast<size_t>(n), in->bytes.size() - in->pos);
  std::memcpy(out, in->bytes.data() + in->pos, take);
  in->pos += take;
  return static_cast<int>(take);
}

Error gif_error(int code) {
  const char* text = GifErrorString(code);
  return Error(std::string("GIF decoding failed: ") + (text ? text : "unknown error"));
}

struct GifReader {
  GifFileType* gif = nullptr;
  MemoryInput input;
  ~GifReader() {
    int err = 0;
    if (gif) DGifCloseFile(gif, &err);
  }
};

Status open_reader(GifReader& r, std::span<const uint8_t> bytes) {
  r.input.bytes = bytes;
  int err = 0;
  r.gif = DGifOpen(&r.input, gif_memory_read, &err);
  if (!r.gif) return gif_error(err);
  return {};
}

// Reads one extension's sub-blocks; returns the first block (with its length byte) and, for
// NETSCAPE2.0/ANIMEXTS1.0 application blocks, the loop setting.
Status read_extension(GifFileType* gif, int& code, std::vector<uint8_t>& first, GifRepeat* repeat) {
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return gif_error(gif->Error);
  first.clear();
  if (block) first.assign(block, block + block[0] + 1);
  bool looping = code == APPLICATION_EXT_FUNC_CODE && block && block[0] == 11 &&
                 (std::memcmp(block + 1, "NETSCAPE2.0", 11) == 0 || std::memcmp(block + 1, "ANIMEXTS1.0", 11) == 0);
  while (block) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return gif_error(gif->Error);
    if (looping && repeat && block && block[0] >= 3 && block[1] == 1) {
      uint16_t n = static_cast<uint16_t>(block[2] | (block[3] << 8));
      *repeat = n == 0 ? GifRepeat::infinite() : GifRepeat::finite(n);
    }
  }
  return {};
}

Status check_frame_dimensions(uint32_t w, uint32_t h) {
  if (w > 32768 || h > 32768 || uint64_t{w} * h > 100'000'000ull) {
    return Error("dimensions must be positive, at most 32768 per side and 100 million pixels");
  }
  return {};
}

}  // namespace

Result<GifScreen> read_gif_screen(std::span<const uint8_t> bytes) {
  GifReader r;
  TRY(open_reader(r, bytes));
  GifScreen screen;
  screen.width = static_cast<uint32_t>(r.gif->SWidth);
  screen.height = static_cast<uint32_t>(r.gif->SHeight);
  std::vector<uint8_t> first;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(r.gif, &type) == GIF_ERROR) return gif_error(r.gif->Error);
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      TRY(read_extension(r.gif, code, first, &screen.repeat));
      continue;
    }
    break;  // the loop block precedes the first image
  }
  return screen;
}

Status decode_gif_frames(std::span<const uint8_t> bytes, const GifFrameSink& sink) {
  GifReader r;
  TRY(open_reader(r, bytes));
  GifFileType* gif = r.gif;
  const uint32_t sw = static_cast<uint32_t>(gif->SWidth), sh = static_cast<uint32_t>(gif->SHeight);
  if (sink.check_screen) TRY(sink.check_screen(sw, sh));
  RgbaImage canvas(sw, sh);
  RgbaImage previous;  // canvas before a frame that restores to previous
  std::vector<uint8_t> line;
  std::vector<uint8_t> ext;

  GraphicsControlBlock gcb{};
  bool have_gcb = false;
  size_t index = 0;
  // Disposal of the last drawn frame, applied before the next one is drawn.
  int pending_disposal = DISPOSAL_UNSPECIFIED;
  uint32_t px = 0, py = 0, pw = 0, ph = 0;

  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return gif_error(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      TRY(read_extension(gif, code, ext, nullptr));
      if (code == GRAPHICS_EXT_FUNC_CODE && ext.size() >= 5) {
        DGifExtensionToGCB(ext[0], ext.data() + 1, &gcb);
        have_gcb = true;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return gif_error(gif->Error);
    if (sink.before_frame) TRY(sink.before_frame(index));

    // Dispose of the previous frame.
    if (pending_disposal == DISPOSE_BACKGROUND) {
      for (uint32_t y = py; y < py + ph; ++y) std::memset(canvas.at(px, y), 0, size_t{pw} * 4);
    } else if (pending_disposal == DISPOSE_PREVIOUS && !previous.pixels.empty()) {
      canvas.pixels = previous.pixels;
    }

    const GifImageDesc& d = gif->Image;
    const int disposal = have_gcb ? gcb.DisposalMode : DISPOSAL_UNSPECIFIED;
    const int transparent = have_gcb ? gcb.TransparentColor : NO_TRANSPARENT_COLOR;
    const uint32_t delay = have_gcb ? static_cast<uint32_t>(std::max(gcb.DelayTime, 0)) : 0;
    if (disposal == DISPOSE_PREVIOUS)
      previous.pixels = canvas.pixels;
    else
      previous.pixels.clear();

    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    const uint32_t fw = static_cast<uint32_t>(std::max(d.Width, 0)), fh = static_cast<uint32_t>(std::max(d.Height, 0));
    const uint32_t fx = static_cast<uint32_t>(std::max(d.Left, 0)), fy = static_cast<uint32_t>(std::max(d.Top, 0));
    // A frame may not claim more pixels than any image may have: its data is decoded even where
    // it falls outside the screen.
    if (fw != 0 && fh != 0) TRY(check_frame_dimensions(fw, fh));
    line.assign(fw, 0);
    static const int offsets[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
    const int passes = d.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const uint32_t start = d.Interlace ? static_cast<uint32_t>(offsets[pass]) : 0;
      const uint32_t step = d.Interlace ? static_cast<uint32_t>(steps[pass]) : 1;
      for (uint32_t row = start; row < fh; row += step) {
        if (DGifGetLine(gif, line.data(), static_cast<int>(fw)) == GIF_ERROR) return gif_error(gif->Error);
        const uint32_t y = fy + row;
        if (y >= sh) continue;
        uint8_t* dst = canvas.row(y);
        for (uint32_t col = 0; col < fw; ++col) {
          const uint32_t x = fx + col;
          if (x >= sw) break;
          const int ci = line[col];
          if (ci == transparent || !map || ci >= map->ColorCount) continue;
          const GifColorType& c = map->Colors[ci];
          uint8_t* p = dst + size_t{x} * 4;
          p[0] = c.Red;
          p[1] = c.Green;
          p[2] = c.Blue;
          p[3] = 255;
        }
      }
    }
    TRY(sink.on_frame(canvas, delay));
    ++index;
    pending_disposal = disposal;
    px = std::min(fx, sw);
    py = std::min(fy, sh);
    pw = std::min(fw, sw - px);
    ph = std::min(fh, sh - py);
    have_gcb = false;
  }
  return {};
}

Result<RgbaImage> decode_gif_first_frame(std::span<const uint8_t> bytes, const DimensionCheck& check) {
  RgbaImage first;
  bool got = false;
  GifFrameSink sink;
  sink.check_screen = check;
  sink.on_frame = [&](const RgbaImage& canvas, uint32_t) -> Status {
    first = canvas;
    got = true;
    return Error("");  // stop after the first frame
  };
  Status st = decode_gif_frames(bytes, sink);
  if (got) return first;
  if (!st) return std::move(st).error();
  return Error("GIF contains no frames");
}

// ---------------------------------------------------------------------------------------------
// Quantisation.

namespace {

struct Box {
  uint32_t lo[3], hi[3];  // inclusive bounds in 5-bit space
  uint64_t count = 0;
};

constexpr uint32_t bin_of(const uint8_t* p) {
  return (uint32_t{p[0]} >> 3) << 10 | (uint32_t{p[1]} >> 3) << 5 | (uint32_t{p[2]} >> 3);
}

}  // namespace

QuantizedFrame quantize_frame(const RgbaImage& frame) {
  QuantizedFrame q;
  const size_t n = size_t{frame.width} * frame.height;
  q.indices.resize(n);
  const uint8_t* px = frame.pixels.data();

  bool any_transparent = false;
  for (size_t i = 0; i < n; ++i) {
    if (px[i * 4 + 3] < 128) {
      any_transparent = true;
      break;
    }
  }
  const size_t max_colors = any_transparent ? 255 : 256;

  // Exact palette when the frame has few colours (pixel art, flat sprites).
  {
    std::array<uint32_t, 1024> keys;
    std::array<int16_t, 1024> slots;
    slots.fill(-1);
    std::vector<uint32_t> colors;
    bool exact = true;
    for (size_t i = 0; i < n && exact; ++i) {
      const uint8_t* p = px + i * 4;
      if (p[3] < 128) continue;
      uint32_t key = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
      uint32_t h = (key * 2654435761u) >> 22;
      while (slots[h] >= 0 && keys[h] != key) h = (h + 1) & 1023;
      if (slots[h] >= 0) continue;
      if (colors.size() == max_colors) {
        exact = false;
        break;
      }
      keys[h] = key;
      slots[h] = static_cast<int16_t>(colors.size());
      colors.push_back(key);
    }
    if (exact) {
      for (uint32_t c : colors) {
        q.palette.push_back(static_cast<uint8_t>(c >> 16));
        q.palette.push_back(static_cast<uint8_t>(c >> 8));
        q.palette.push_back(static_cast<uint8_t>(c));
      }
      if (any_transparent) q.transparent_index = static_cast<int>(colors.size());
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = px + i * 4;
        if (p[3] < 128) {
          q.indices[i] = static_cast<uint8_t>(q.transparent_index);
          continue;
        }
        uint32_t key = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
        uint32_t h = (key * 2654435761u) >> 22;
        while (keys[h] != key) h = (h + 1) & 1023;
        q.indices[i] = static_cast<uint8_t>(slots[h]);
      }
      if (q.palette.empty()) q.palette = {0, 0, 0};
      return q;
    }
  }

  // Median cut over a 5-bit-per-channel histogram of the opaque pixels.
  std::vector<uint32_t> hist(32768, 0);
  std::vector<std::array<uint64_t, 3>> sums(32768, {0, 0, 0});
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = px + i * 4;
    if (p[3] < 128) continue;
    uint32_t b = bin_of(p);
    ++hist[b];
    sums[b][0] += p[0];
    sums[b][1] += p[1];
    sums[b][2] += p[2];
  }
  auto bin_index = [](uint32_t r, uint32_t g, uint32_t b) { return r << 10 | g << 5 | b; };
  auto shrink = [&](Box& box) {
    uint32_t lo[3] = {31, 31, 31}, hi[3] = {0, 0, 0};
    box.count = 0;
    for (uint32_t r = box.lo[0]; r <= box.hi[0]; ++r)
      for (uint32_t g = box.lo[1]; g <= box.hi[1]; ++g)
        for (uint32_t b = box.lo[2]; b <= box.hi[2]; ++b) {
          uint32_t c = hist[bin_index(r, g, b)];
          if (!c) continue;
          box.count += c;
          lo[0] = std::min(lo[0], r);
          hi[0] = std::max(hi[0], r);
          lo[1] = std::min(lo[1], g);
          hi[1] = std::max(hi[1], g);
          lo[2] = std::min(lo[2], b);
          hi[2] = std::max(hi[2], b);
        }
    if (box.count) {
      std::copy(lo, lo + 3, box.lo);
      std::copy(hi, hi + 3, box.hi);
    }
  };
  std::vector<Box> boxes;
  boxes.push_back(Box{{0, 0, 0}, {31, 31, 31}, 0});
  shrink(boxes[0]);
  while (boxes.size() < max_colors) {
    // Split the box with the most pixels that still spans more than one bin.
    int best = -1;
    uint64_t best_score = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
      const Box& b = boxes[i];
      uint32_t span = std::max({b.hi[0] - b.lo[0], b.hi[1] - b.lo[1], b.hi[2] - b.lo[2]});
      if (span == 0 || b.count == 0) continue;
      uint64_t score = b.count * (span + 1);
      if (score > best_score) {
        best_score = score;
        best = static_cast<int>(i);
      }
    }
    if (best < 0) break;
    Box box = boxes[static_cast<size_t>(best)];
    int axis = 0;
    uint32_t widest = 0;
    for (int a = 0; a < 3; ++a) {
      if (box.hi[a] - box.lo[a] > widest) {
        widest = box.hi[a] - box.lo[a];
        axis = a;
      }
    }
    std::vector<uint64_t> plane(32, 0);
    for (uint32_t r = box.lo[0]; r <= box.hi[0]; ++r)
      for (uint32_t g = box.lo[1]; g <= box.hi[1]; ++g)
        for (uint32_t b = box.lo[2]; b <= box.hi[2]; ++b) {
          uint32_t v[3] = {r, g, b};
          plane[v[axis]] += hist[bin_index(r, g, b)];
        }
    uint64_t half = box.count / 2, acc = 0;
    uint32_t cut = box.lo[axis];
    for (uint32_t v = box.lo[axis]; v < box.hi[axis]; ++v) {
      acc += plane[v];
      cut = v;
      if (acc >= half) break;
    }
    Box a = box, b = box;
    a.hi[axis] = cut;
    b.lo[axis] = cut + 1;
    shrink(a);
    shrink(b);
    boxes[static_cast<size_t>(best)] = a;
    if (b.count) boxes.push_back(b);
  }

  std::vector<int> bin_to_index(32768, -1);
  for (size_t i = 0; i < boxes.size(); ++i) {
    const Box& box = boxes[i];
    uint64_t s[3] = {0, 0, 0}, count = 0;
    for (uint32_t r = box.lo[0]; r <= box.hi[0]; ++r)
      for (uint32_t g = box.lo[1]; g <= box.hi[1]; ++g)
        for (uint32_t b = box.lo[2]; b <= box.hi[2]; ++b) {
          uint32_t k = bin_index(r, g, b);
          if (!hist[k]) continue;
          count += hist[k];
          for (int c = 0; c < 3; ++c) s[c] += sums[k][c];
          bin_to_index[k] = static_cast<int>(i);
        }
    for (int c = 0; c < 3; ++c) q.palette.push_back(static_cast<uint8_t>(count ? (s[c] + count / 2) / count : 0));
  }
  if (q.palette.empty()) q.palette = {0, 0, 0};
  const size_t colors = q.palette.size() / 3;
  if (any_transparent) q.transparent_index = static_cast<int>(colors);

  // Each pixel takes the palette colour nearest to it among its box; the box average is close,
  // but the nearest entry overall avoids visible steps at box borders. Cached per 5-bit bin.
  std::vector<int> nearest(32768, -1);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = px + i * 4;
    if (p[3] < 128) {
      q.indices[i] = static_cast<uint8_t>(q.transparent_index);
      continue;
    }
    uint32_t k = bin_of(p);
    int& idx = nearest[k];
    if (idx < 0) {
      const int r = static_cast<int>((k >> 10) << 3 | 4), g = static_cast<int>(((k >> 5) & 31) << 3 | 4),
                b = static_cast<int>((k & 31) << 3 | 4);
      int best = bin_to_index[k] >= 0 ? bin_to_index[k] : 0;
      int best_d = INT32_MAX;
      for (size_t c = 0; c < colors; ++c) {
        int dr = r - q.palette[c * 3], dg = g - q.palette[c * 3 + 1], db = b - q.palette[c * 3 + 2];
        int dist = dr * dr * 2 + dg * dg * 4 + db * db * 3;
        if (dist < best_d) {
          best_d = dist;
          best = static_cast<int>(c);
        }
      }
      idx = best;
    }
    q.indices[i] = static_cast<uint8_t>(idx);
  }
  return q;
}

// ---------------------------------------------------------------------------------------------
// Encoder.

namespace {

int gif_memory_write(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

Error gif_write_error(int code) {
  const char* text = GifErrorString(code);
  return Error(std::string("GIF encoding failed: ") + (text ? text : "unknown error"));
}

}  // namespace

GifEncoder::GifEncoder(uint32_t width, uint32_t height, GifRepeat repeat)
    : width_(width), height_(height), repeat_(repeat) {}

GifEncoder::~GifEncoder() {
  if (gif_) {
    int err = 0;
    EGifCloseFile(static_cast<GifFileType*>(gif_), &err);
  }
}

Status GifEncoder::start() {
  int err = 0;
  GifFileType* gif = EGifOpen(&out_, gif_memory_write, &err);
  if (!gif) return gif_write_error(err);
  gif_ = gif;
  EGifSetGifVersion(gif, true);
  if (EGifPutScreenDesc(gif, static_cast<int>(width_), static_cast<int>(height_), 8, 0, nullptr) == GIF_ERROR) {
    return gif_write_error(gif->Error);
  }
  if (repeat_.kind != GifRepeat::Kind::None) {
    const uint16_t n = repeat_.kind == GifRepeat::Kind::Infinite ? 0 : repeat_.count;
    const GifByteType loop[3] = {1, static_cast<GifByteType>(n & 0xFF), static_cast<GifByteType>(n >> 8)};
    if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") == GIF_ERROR ||
        EGifPutExtensionBlock(gif, 3, loop) == GIF_ERROR || EGifPutExtensionTrailer(gif) == GIF_ERROR) {
      return gif_write_error(gif->Error);
    }
  }
  return {};
}

Status GifEncoder::add_frame(const RgbaImage& frame, uint32_t delay_cs) {
  if (!gif_) TRY(start());
  auto* gif = static_cast<GifFileType*>(gif_);
  QuantizedFrame q = quantize_frame(frame);
  GraphicsControlBlock gcb{};
  gcb.DisposalMode = DISPOSE_BACKGROUND;
  gcb.UserInputFlag = false;
  gcb.DelayTime = static_cast<int>(std::min<uint32_t>(delay_cs, 65535));
  gcb.TransparentColor = q.transparent_index;
  GifByteType ext[4];
  size_t len = EGifGCBToExtension(&gcb, ext);
  if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext) == GIF_ERROR) {
    return gif_write_error(gif->Error);
  }
  size_t used = q.palette.size() / 3 + (q.transparent_index >= 0 ? 1 : 0);
  int size = 2;
  while (static_cast<size_t>(size) < used) size *= 2;
  std::vector<GifColorType> colors(static_cast<size_t>(size), GifColorType{0, 0, 0});
  for (size_t i = 0; i < q.palette.size() / 3; ++i) {
    colors[i] = GifColorType{q.palette[i * 3], q.palette[i * 3 + 1], q.palette[i * 3 + 2]};
  }
  ColorMapObject* map = GifMakeMapObject(size, colors.data());
  if (!map) return Error("GIF encoding failed: out of memory");
  int rc = EGifPutImageDesc(gif, 0, 0, static_cast<int>(width_), static_cast<int>(height_), false, map);
  GifFreeMapObject(map);
  if (rc == GIF_ERROR) return gif_write_error(gif->Error);
  for (uint32_t y = 0; y < height_; ++y) {
    if (EGifPutLine(gif, q.indices.data() + size_t{y} * width_, static_cast<int>(width_)) == GIF_ERROR) {
      return gif_write_error(gif->Error);
    }
  }
  return {};
}

Result<std::vector<uint8_t>> GifEncoder::finish() {
  if (!gif_) TRY(start());
  int err = 0;
  auto* gif = static_cast<GifFileType*>(gif_);
  gif_ = nullptr;
  if (EGifCloseFile(gif, &err) == GIF_ERROR) return gif_write_error(err);
  return std::move(out_);
}

}  // namespace tandrel::local
