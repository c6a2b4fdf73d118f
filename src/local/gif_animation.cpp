#include "local/gif_animation.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include <gif_lib.h>

#include "common/parallel.hpp"
#include "image/image_libraries.hpp"

namespace tandrel::local {

namespace {

// What giflib reads: `head`, then `bytes`. The reader of the whole file has no head; a frame
// decoded on its own reads the file's header as its head and then its own image record.
struct MemoryInput {
  std::span<const uint8_t> head;
  std::span<const uint8_t> bytes;
  size_t pos = 0;  // through head, then through bytes
};

int gif_memory_read(GifFileType* gif, GifByteType* out, int n) {
  auto* in = static_cast<MemoryInput*>(gif->UserData);
  const size_t want = static_cast<size_t>(std::max(n, 0));
  size_t done = 0;
  if (in->pos < in->head.size()) {
    done = std::min(want, in->head.size() - in->pos);
    std::memcpy(out, in->head.data() + in->pos, done);
    in->pos += done;
  }
  if (done < want) {
    const size_t at = in->pos - in->head.size();
    const size_t take = std::min(want - done, in->bytes.size() - at);
    if (take > 0) std::memcpy(out + done, in->bytes.data() + at, take);
    in->pos += take;
    done += take;
  }
  return static_cast<int>(done);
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

Status open_reader(GifReader& r, std::span<const uint8_t> head, std::span<const uint8_t> bytes) {
  TRY(image::gif_library());
  r.input.head = head;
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

// The rows of a frame in the order its data holds them: four passes when interlaced.
template <class Row>
Status for_each_stored_row(bool interlaced, uint32_t height, Row&& row) {
  static const uint32_t offsets[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
  const int passes = interlaced ? 4 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const uint32_t start = interlaced ? offsets[pass] : 0;
    const uint32_t step = interlaced ? steps[pass] : 1;
    for (uint32_t y = start; y < height; y += step) TRY(row(y));
  }
  return {};
}

// One image of the file as the scan found it: where its record lies, where it draws, with which
// colours, and how it is disposed of.
struct FrameRecord {
  size_t record_start = 0, record_end = 0;  // from its ',' to past the block ending its data
  uint32_t x = 0, y = 0, width = 0, height = 0;
  uint32_t visible_width = 0, visible_height = 0;  // the part on the logical screen
  bool interlaced = false;
  bool without_pixels = false;  // zero width or height: read by the scan, nothing to draw
  int disposal = DISPOSAL_UNSPECIFIED;
  uint32_t delay = 0;
  // RGBA per colour index; alpha 0 where the index draws nothing (transparent or unmapped).
  std::array<std::array<uint8_t, 4>, 256> colours{};
};

// Reads the records of the file in order with giflib, up to the next image, and skips that
// image's compressed data without decoding it (the data is a chain of sub-blocks ending in an
// empty one; giflib reads exactly that chain, so what follows is read as it would be).
class GifScan {
 public:
  explicit GifScan(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  Status open() {
    TRY(open_reader(r_, {}, bytes_));
    header_end_ = r_.input.pos;
    return {};
  }
  GifFileType* gif() const { return r_.gif; }
  // The header, screen descriptor and global colour table: what a frame decoded alone reads first.
  std::span<const uint8_t> header() const { return bytes_.first(header_end_); }

  // The next image, or no value at the end of the file.
  Result<bool> next(FrameRecord& f, const std::function<Status(size_t)>& before_frame) {
    if (truncated_) return gif_error(D_GIF_ERR_READ_FAILED);
    GifFileType* gif = r_.gif;
    for (;;) {
      GifRecordType type;
      if (DGifGetRecordType(gif, &type) == GIF_ERROR) return gif_error(gif->Error);
      if (type == TERMINATE_RECORD_TYPE) return false;
      if (type == EXTENSION_RECORD_TYPE) {
        int code = 0;
        TRY(read_extension(gif, code, ext_, nullptr));
        if (code == GRAPHICS_EXT_FUNC_CODE && ext_.size() >= 5) {
          DGifExtensionToGCB(ext_[0], ext_.data() + 1, &gcb_);
          have_gcb_ = true;
        }
        continue;
      }
      if (type == IMAGE_DESC_RECORD_TYPE) break;
    }
    f.record_start = r_.input.pos - 1;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return gif_error(gif->Error);
    if (before_frame) TRY(before_frame(index_));

    const GifImageDesc& d = gif->Image;
    f.disposal = have_gcb_ ? gcb_.DisposalMode : DISPOSAL_UNSPECIFIED;
    const int transparent = have_gcb_ ? gcb_.TransparentColor : NO_TRANSPARENT_COLOR;
    f.delay = have_gcb_ ? static_cast<uint32_t>(std::max(gcb_.DelayTime, 0)) : 0;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    f.colours = {};
    if (map) {
      for (int i = 0; i < std::min(map->ColorCount, 256); ++i) {
        if (i == transparent) continue;
        const GifColorType& c = map->Colors[i];
        f.colours[static_cast<size_t>(i)] = {c.Red, c.Green, c.Blue, 255};
      }
    }
    f.width = static_cast<uint32_t>(std::max(d.Width, 0));
    f.height = static_cast<uint32_t>(std::max(d.Height, 0));
    f.x = static_cast<uint32_t>(std::max(d.Left, 0));
    f.y = static_cast<uint32_t>(std::max(d.Top, 0));
    f.interlaced = d.Interlace;
    const uint32_t sw = static_cast<uint32_t>(gif->SWidth), sh = static_cast<uint32_t>(gif->SHeight);
    f.visible_width = f.x < sw ? std::min(f.width, sw - f.x) : 0;
    f.visible_height = f.y < sh ? std::min(f.height, sh - f.y) : 0;
    // A frame may not claim more pixels than any image may have: its data is decoded even where
    // it falls outside the screen.
    f.without_pixels = f.width == 0 || f.height == 0;
    if (!f.without_pixels) TRY(check_frame_dimensions(f.width, f.height));

    if (f.without_pixels) {
      // giflib reads such a frame's data (or leaves it) by its own rules; let it.
      line_.assign(f.width, 0);
      TRY(for_each_stored_row(f.interlaced, f.height, [&](uint32_t) -> Status {
        if (DGifGetLine(gif, line_.data(), static_cast<int>(f.width)) == GIF_ERROR) return gif_error(gif->Error);
        return {};
      }));
    } else {
      size_t pos = r_.input.pos;
      for (;;) {
        if (pos >= bytes_.size()) {
          // Cut short: decoding the frame reports how, as it would have read up to the end.
          truncated_ = true;
          break;
        }
        const size_t length = bytes_[pos];
        pos += 1 + length;
        if (length == 0) break;
      }
      r_.input.pos = std::min(pos, bytes_.size());
    }
    f.record_end = r_.input.pos;
    ++index_;
    have_gcb_ = false;
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
  GifReader r_;
  size_t header_end_ = 0;
  GraphicsControlBlock gcb_{};
  bool have_gcb_ = false;
  bool truncated_ = false;
  size_t index_ = 0;
  std::vector<uint8_t> ext_, line_;
};

// Decodes one frame's data on its own, keeping the indices of the part on the screen.
Status decode_frame_indices(std::span<const uint8_t> header, std::span<const uint8_t> bytes, const FrameRecord& f,
                            std::vector<uint8_t>& visible) {
  GifReader r;
  TRY(open_reader(r, header, bytes.subspan(f.record_start, f.record_end - f.record_start)));
  GifFileType* gif = r.gif;
  GifRecordType type;
  if (DGifGetRecordType(gif, &type) == GIF_ERROR) return gif_error(gif->Error);
  if (DGifGetImageDesc(gif) == GIF_ERROR) return gif_error(gif->Error);
  visible.resize(size_t{f.visible_width} * f.visible_height);
  std::vector<uint8_t> line(f.width);
  return for_each_stored_row(f.interlaced, f.height, [&](uint32_t y) -> Status {
    if (DGifGetLine(gif, line.data(), static_cast<int>(f.width)) == GIF_ERROR) return gif_error(gif->Error);
    if (y < f.visible_height && f.visible_width > 0) {
      std::memcpy(visible.data() + size_t{y} * f.visible_width, line.data(), f.visible_width);
    }
    return {};
  });
}

// What happens to the screen before a frame is drawn: the previous frame's disposal.
struct FramePlan {
  bool clear = false;                            // its rectangle goes back to transparent
  bool restore = false;                          // the screen goes back to what it was before it
  bool save = false;                             // this frame restores to previous, so the screen before it is kept
  uint32_t x = 0, y = 0, width = 0, height = 0;  // the rectangle to clear
};

// The logical screen as frames are drawn onto it, carried from one batch to the next.
struct GifScreenState {
  RgbaImage canvas;
  RgbaImage previous;
  int pending_disposal = DISPOSAL_UNSPECIFIED;
  uint32_t x = 0, y = 0, width = 0, height = 0;  // the last frame's rectangle on the screen

  FramePlan plan(const FrameRecord& f) {
    FramePlan p;
    p.clear = pending_disposal == DISPOSE_BACKGROUND;
    // A frame that restores to previous kept the screen from before it, so there is one.
    p.restore = pending_disposal == DISPOSE_PREVIOUS;
    p.save = f.disposal == DISPOSE_PREVIOUS;
    p.x = x;
    p.y = y;
    p.width = width;
    p.height = height;
    if (p.save && previous.pixels.size() != canvas.pixels.size()) previous = RgbaImage(canvas.width, canvas.height);
    pending_disposal = f.disposal;
    x = std::min(f.x, canvas.width);
    y = std::min(f.y, canvas.height);
    width = std::min(f.width, canvas.width - x);
    height = std::min(f.height, canvas.height - y);
    return p;
  }
};

// Draws the frames of a batch onto the screen in order, rows [y0, y1) only, and copies the
// screen after each frame but the last into `out` (the last is the screen itself). Rows do not
// depend on each other, so bands of rows are drawn in parallel.
void compose_rows(GifScreenState& screen, std::span<const FrameRecord> frames, std::span<const FramePlan> plans,
                  const std::vector<std::vector<uint8_t>>& indices, std::vector<RgbaImage>& out, uint32_t y0,
                  uint32_t y1) {
  RgbaImage& canvas = screen.canvas;
  const size_t row_bytes = size_t{canvas.width} * 4;
  for (size_t i = 0; i < frames.size(); ++i) {
    const FramePlan& p = plans[i];
    const FrameRecord& f = frames[i];
    if (p.clear) {
      for (uint32_t y = std::max(y0, p.y); y < std::min(y1, p.y + p.height); ++y) {
        std::memset(canvas.at(p.x, y), 0, size_t{p.width} * 4);
      }
    } else if (p.restore && y1 > y0) {
      std::memcpy(canvas.row(y0), screen.previous.row(y0), (y1 - y0) * row_bytes);
    }
    if (p.save && y1 > y0) std::memcpy(screen.previous.row(y0), canvas.row(y0), (y1 - y0) * row_bytes);
    const uint32_t top = std::max(y0, f.y), bottom = std::min<uint64_t>(y1, uint64_t{f.y} + f.visible_height);
    for (uint32_t y = top; y < bottom; ++y) {
      const uint8_t* index = indices[i].data() + size_t{y - f.y} * f.visible_width;
      uint8_t* dst = canvas.at(f.x, y);
      for (uint32_t col = 0; col < f.visible_width; ++col) {
        const auto& c = f.colours[index[col]];
        if (c[3] != 0) std::memcpy(dst + size_t{col} * 4, c.data(), 4);
      }
    }
    if (i + 1 < frames.size() && y1 > y0) std::memcpy(out[i].row(y0), canvas.row(y0), (y1 - y0) * row_bytes);
  }
}

// The frames of one batch as the scan found them and their decoded data.
struct FrameBatch {
  explicit FrameBatch(size_t size) : indices(size), decoded(size) { frames.reserve(size); }
  std::vector<FrameRecord> frames;
  std::vector<std::vector<uint8_t>> indices;  // per frame, of the part on the screen
  std::vector<Status> decoded;
  Status failed;     // what ended the batch early
  bool end = false;  // the file's last frame is in it
};

}  // namespace

Result<GifScreen> read_gif_screen(std::span<const uint8_t> bytes) {
  GifReader r;
  TRY(open_reader(r, {}, bytes));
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

Status decode_gif_frame_batches(std::span<const uint8_t> bytes, const GifFrameBatchSink& sink) {
  GifScan scan(bytes);
  TRY(scan.open());
  const uint32_t sw = static_cast<uint32_t>(scan.gif()->SWidth), sh = static_cast<uint32_t>(scan.gif()->SHeight);
  if (sink.check_screen) TRY(sink.check_screen(sw, sh));
  GifScreenState screen;
  screen.canvas = RgbaImage(sw, sh);
  const size_t batch = std::max<size_t>(sink.frames_per_batch, 1);
  // With a sink that takes side work, the next batch is read and its data decoded while the sink
  // handles the current one; so there are two, each with its own decoded indices.
  const bool beside = static_cast<bool>(sink.on_batch_beside);
  FrameBatch current(batch), upcoming(beside ? batch : 0);
  FrameBatch* next = beside ? &upcoming : &current;
  std::vector<FramePlan> plans;
  std::vector<RgbaImage> copies;
  std::vector<GifComposedFrame> composed;
  // The records of a batch in order; a failure ends it. Then their data decoded side by side.
  auto read_batch = [&](FrameBatch& b) {
    b.frames.clear();
    b.failed = {};
    b.end = false;
    while (b.frames.size() < batch) {
      FrameRecord f;
      Result<bool> more = scan.next(f, sink.before_frame);
      if (!more) {
        b.failed = std::move(more).error();
        return;
      }
      if (!*more) {
        b.end = true;
        return;
      }
      b.frames.push_back(f);
    }
  };
  auto decode_frame = [&](FrameBatch& b, size_t i) {
    b.decoded[i] =
        b.frames[i].without_pixels ? Status{} : decode_frame_indices(scan.header(), bytes, b.frames[i], b.indices[i]);
  };
  read_batch(current);
  parallel_for(current.frames.size(), [&](size_t i) { decode_frame(current, i); });
  for (;;) {
    FrameBatch& b = current;
    // The first failure in file order ends the batch, and is reported once the frames before it
    // are handed on.
    for (size_t i = 0; i < b.frames.size(); ++i) {
      if (b.decoded[i]) continue;
      b.failed = std::move(b.decoded[i]);
      b.frames.resize(i);
      break;
    }
    const bool more = b.failed.ok() && !b.end;
    if (!b.frames.empty()) {
      plans.clear();
      for (const FrameRecord& f : b.frames) plans.push_back(screen.plan(f));
      if (copies.size() < b.frames.size() - 1) {
        const size_t had = copies.size();
        copies.resize(b.frames.size() - 1);
        parallel_for(copies.size() - had, [&](size_t i) { copies[had + i] = RgbaImage(sw, sh); });
      }
      const uint32_t bands = static_cast<uint32_t>(std::clamp<size_t>(sh / 16, 1, parallel_threads()));
      parallel_for(bands, [&](size_t band) {
        const uint32_t y0 = static_cast<uint32_t>(uint64_t{sh} * band / bands);
        const uint32_t y1 = static_cast<uint32_t>(uint64_t{sh} * (band + 1) / bands);
        compose_rows(screen, b.frames, plans, b.indices, copies, y0, y1);
      });
      composed.clear();
      for (size_t i = 0; i < b.frames.size(); ++i) {
        composed.push_back({i + 1 < b.frames.size() ? &copies[i] : &screen.canvas, b.frames[i].delay});
      }
      if (beside) {
        if (more) read_batch(*next);
        GifSideWork side;
        side.count = more ? next->frames.size() : 0;
        side.run = [&](size_t i) { decode_frame(*next, i); };
        TRY(sink.on_batch_beside(composed, side));
      } else {
        TRY(sink.on_batch(composed));
      }
    }
    TRY(std::move(b.failed));
    if (!more) return {};
    if (beside) {
      std::swap(current, upcoming);
    } else {
      read_batch(current);
      parallel_for(current.frames.size(), [&](size_t i) { decode_frame(current, i); });
    }
  }
}

Status decode_gif_frames(std::span<const uint8_t> bytes, const GifFrameSink& sink) {
  GifFrameBatchSink batches;
  batches.check_screen = sink.check_screen;
  batches.before_frame = sink.before_frame;
  batches.frames_per_batch = 1;
  batches.on_batch = [&](std::span<const GifComposedFrame> frames) -> Status {
    for (const GifComposedFrame& f : frames) TRY(sink.on_frame(*f.canvas, f.delay_cs));
    return {};
  };
  return decode_gif_frame_batches(bytes, batches);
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
  // Its non-empty bins: bins[first, last) of the list every box shares. Boxes split by a plane,
  // so each keeps its bins together and the loops below visit only bins with pixels.
  size_t first = 0, last = 0;
};

// A histogram over 5-bit bins and what each bin maps to, all cleared between frames.
struct QuantizeTables {
  std::vector<uint32_t> hist = std::vector<uint32_t>(32768, 0);
  std::vector<int16_t> box_of = std::vector<int16_t>(32768, -1);
  std::vector<int16_t> nearest = std::vector<int16_t>(32768, -1);
  std::vector<uint16_t> bins;  // the bins in use
};
thread_local QuantizeTables quantize_tables;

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

  // Median cut over a 5-bit-per-channel histogram of the opaque pixels. The tables are the
  // thread's own and are left cleared (only the bins this frame used are reset), so frame after
  // frame touches no fresh memory.
  QuantizeTables& t = quantize_tables;
  std::vector<uint32_t>& hist = t.hist;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = px + i * 4;
    if (p[3] < 128) continue;
    ++hist[bin_of(p)];
  }
  std::vector<uint16_t>& bins = t.bins;
  bins.clear();
  for (uint32_t k = 0; k < 32768; ++k) {
    if (hist[k]) bins.push_back(static_cast<uint16_t>(k));
  }
  const struct Reset {
    QuantizeTables& t;
    ~Reset() {
      for (uint16_t k : t.bins) {
        t.hist[k] = 0;
        t.box_of[k] = -1;
        t.nearest[k] = -1;
      }
    }
  } reset{t};
  auto component = [](uint32_t k, int axis) { return (k >> (10 - 5 * axis)) & 31; };
  // The pixel count and the tight bounds of the box's bins (bounds kept when it has none).
  auto shrink = [&](Box& box) {
    uint32_t lo[3] = {31, 31, 31}, hi[3] = {0, 0, 0};
    box.count = 0;
    for (size_t i = box.first; i < box.last; ++i) {
      const uint32_t k = bins[i];
      box.count += hist[k];
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], component(k, a));
        hi[a] = std::max(hi[a], component(k, a));
      }
    }
    if (box.count) {
      std::copy(lo, lo + 3, box.lo);
      std::copy(hi, hi + 3, box.hi);
    }
  };
  std::vector<Box> boxes;
  boxes.push_back(Box{{0, 0, 0}, {31, 31, 31}, 0, 0, bins.size()});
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
    std::array<uint64_t, 32> plane{};
    for (size_t i = box.first; i < box.last; ++i) plane[component(bins[i], axis)] += hist[bins[i]];
    uint64_t half = box.count / 2, acc = 0;
    uint32_t cut = box.lo[axis];
    for (uint32_t v = box.lo[axis]; v < box.hi[axis]; ++v) {
      acc += plane[v];
      cut = v;
      if (acc >= half) break;
    }
    const auto middle = std::partition(bins.begin() + static_cast<std::ptrdiff_t>(box.first),
                                       bins.begin() + static_cast<std::ptrdiff_t>(box.last),
                                       [&](uint16_t k) { return component(k, axis) <= cut; });
    Box a = box, b = box;
    a.hi[axis] = cut;
    b.lo[axis] = cut + 1;
    a.last = b.first = static_cast<size_t>(middle - bins.begin());
    shrink(a);
    shrink(b);
    boxes[static_cast<size_t>(best)] = a;
    if (b.count) boxes.push_back(b);
  }

  // Each palette colour is the mean of its box's pixels.
  std::vector<int16_t>& box_of = t.box_of;
  for (size_t i = 0; i < boxes.size(); ++i) {
    for (size_t j = boxes[i].first; j < boxes[i].last; ++j) box_of[bins[j]] = static_cast<int16_t>(i);
  }
  std::vector<std::array<uint64_t, 4>> sums(boxes.size(), {0, 0, 0, 0});
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = px + i * 4;
    if (p[3] < 128) continue;
    std::array<uint64_t, 4>& s = sums[static_cast<size_t>(box_of[bin_of(p)])];
    s[0] += p[0];
    s[1] += p[1];
    s[2] += p[2];
    ++s[3];
  }
  for (const std::array<uint64_t, 4>& s : sums) {
    const uint64_t count = s[3];
    for (int c = 0; c < 3; ++c) q.palette.push_back(static_cast<uint8_t>(count ? (s[c] + count / 2) / count : 0));
  }
  if (q.palette.empty()) q.palette = {0, 0, 0};
  const size_t colors = q.palette.size() / 3;
  if (any_transparent) q.transparent_index = static_cast<int>(colors);

  // Each pixel takes the palette colour nearest to it among its box; the box average is close,
  // but the nearest entry overall avoids visible steps at box borders. Cached per 5-bit bin.
  // The distances to all colours are computed in one pass the compiler vectorises; the first
  // colour at the least distance wins.
  std::array<int32_t, 256> pal_r{}, pal_g{}, pal_b{}, dist{};
  for (size_t c = 0; c < colors; ++c) {
    pal_r[c] = q.palette[c * 3];
    pal_g[c] = q.palette[c * 3 + 1];
    pal_b[c] = q.palette[c * 3 + 2];
  }
  std::vector<int16_t>& nearest = t.nearest;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = px + i * 4;
    if (p[3] < 128) {
      q.indices[i] = static_cast<uint8_t>(q.transparent_index);
      continue;
    }
    uint32_t k = bin_of(p);
    int16_t& idx = nearest[k];
    if (idx < 0) {
      const int r = static_cast<int>((k >> 10) << 3 | 4), g = static_cast<int>(((k >> 5) & 31) << 3 | 4),
                b = static_cast<int>((k & 31) << 3 | 4);
      int32_t least = INT32_MAX;
      for (size_t c = 0; c < colors; ++c) {
        const int32_t dr = r - pal_r[c], dg = g - pal_g[c], db = b - pal_b[c];
        dist[c] = dr * dr * 2 + dg * dg * 4 + db * db * 3;
        least = std::min(least, dist[c]);
      }
      size_t best = 0;
      while (best < colors && dist[best] != least) ++best;
      idx = static_cast<int16_t>(best < colors ? static_cast<int>(best) : (box_of[k] >= 0 ? box_of[k] : 0));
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
  TRY(image::gif_library());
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

namespace {

// One frame written on its own: giflib keeps no state from one image to the next but the output,
// so the bytes are those it writes for the frame inside the whole file.
struct FrameWriter {
  GifFileType* gif = nullptr;
  std::vector<uint8_t> out;
  ~FrameWriter() {
    int err = 0;
    if (gif) EGifCloseFile(gif, &err);
  }
};

}  // namespace

Result<std::vector<uint8_t>> GifEncoder::encode_frame(const RgbaImage& frame, uint32_t delay_cs) const {
  TRY(image::gif_library());
  QuantizedFrame q = quantize_frame(frame);
  FrameWriter w;
  // Most frames compress to well under a byte a pixel; growing from nothing would copy it often.
  w.out.reserve(q.indices.size() / 2 + 1024);
  int err = 0;
  w.gif = EGifOpen(&w.out, gif_memory_write, &err);
  if (!w.gif) return gif_write_error(err);
  GifFileType* gif = w.gif;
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
  w.gif = nullptr;
  if (EGifCloseFile(gif, &err) == GIF_ERROR) return gif_write_error(err);
  // Closing wrote the file's trailer, which belongs after the last frame only.
  if (w.out.empty() || w.out.back() != ';') return Error("GIF encoding failed: unexpected frame end");
  w.out.pop_back();
  return std::move(w.out);
}

Status GifEncoder::add_encoded_frame(std::span<const uint8_t> frame) {
  if (!gif_) TRY(start());
  // giflib writes straight through gif_memory_write and holds nothing back between calls.
  out_.insert(out_.end(), frame.begin(), frame.end());
  return {};
}

Status GifEncoder::add_frame(const RgbaImage& frame, uint32_t delay_cs) {
  TRY_ASSIGN(std::vector<uint8_t> bytes, encode_frame(frame, delay_cs));
  return add_encoded_frame(bytes);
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
