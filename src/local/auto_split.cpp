#include "local/auto_split.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/progress.hpp"
#include "common/staged_directory.hpp"

namespace tandrel::local {

uint32_t find_component_root(std::vector<uint32_t>& parent, uint32_t label) {
  while (parent[label] != label) {
    parent[label] = parent[parent[label]];
    label = parent[label];
  }
  return label;
}

namespace {

// 8-connected labelling with an explicit stack; labels count from 1 in raster order of each
// group's first pixel. Returns the number of labels.
uint32_t label_components(const RgbaImage& image, uint8_t threshold, std::vector<uint32_t>& labels) {
  const uint32_t w = image.width, h = image.height;
  const size_t n = size_t{w} * h;
  labels.assign(n, 0);
  const uint8_t* px = image.pixels.data();
  auto visible = [&](size_t i) { return px[i * 4 + 3] > threshold; };
  std::vector<uint32_t> stack;
  uint32_t next = 0;
  for (size_t start = 0; start < n; ++start) {
    if (labels[start] || !visible(start)) continue;
    const uint32_t label = ++next;
    labels[start] = label;
    stack.push_back(static_cast<uint32_t>(start));
    while (!stack.empty()) {
      const uint32_t p = stack.back();
      stack.pop_back();
      const uint32_t x = p % w, y = p / w;
      const uint32_t ylo = y > 0 ? y - 1 : 0, yhi = y + 1 < h ? y + 1 : y;
      const uint32_t xlo = x > 0 ? x - 1 : 0, xhi = x + 1 < w ? x + 1 : x;
      for (uint32_t ny = ylo; ny <= yhi; ++ny) {
        const size_t base = size_t{ny} * w;
        for (uint32_t nx = xlo; nx <= xhi; ++nx) {
          const size_t q = base + nx;
          if (labels[q] || !visible(q)) continue;
          labels[q] = label;
          stack.push_back(static_cast<uint32_t>(q));
        }
      }
    }
  }
  return next;
}

// Makes the larger root point to the smaller, so every root stays the smallest label of its group.
void unite_components(std::vector<uint32_t>& parent, uint32_t a, uint32_t b) {
  a = find_component_root(parent, a);
  b = find_component_root(parent, b);
  if (a != b) parent[std::max(a, b)] = std::min(a, b);
}

// The pixels of one square cell, summarised for gap tests against other cells: per row the
// leftmost and rightmost labelled x, per column the topmost and bottommost labelled y (absolute
// coordinates; kEmpty marks a row or column without pixels), and the cell's box.
constexpr int32_t kEmpty = INT32_MIN;

struct CellBand {
  uint32_t side = 0;                                        // pixels per cell side
  uint32_t y0 = 0;                                          // top pixel row of the band
  std::vector<uint32_t> label;                              // one label of each cell, 0 for an empty cell
  std::vector<int32_t> row_min, row_max, col_min, col_max;  // cells x side
  std::vector<int32_t> box;                                 // cells x 4: x0, y0, x1, y1 (inclusive)

  // Empties every cell; a cell's rows and columns are cleared when it receives its first pixel.
  void reset(uint32_t cells, uint32_t cell_side, uint32_t top) {
    side = cell_side;
    y0 = top;
    label.assign(cells, 0);
    for (auto* v : {&row_min, &row_max, &col_min, &col_max}) v->resize(size_t{cells} * side);
    box.resize(size_t{cells} * 4);
  }
  void open_cell(uint32_t c, uint32_t first_label, int32_t x, int32_t y) {
    label[c] = first_label;
    for (auto* v : {&row_min, &row_max, &col_min, &col_max})
      std::fill_n(v->begin() + static_cast<std::ptrdiff_t>(size_t{c} * side), side, kEmpty);
    int32_t* b = &box[size_t{c} * 4];
    b[0] = b[2] = x;
    b[1] = b[3] = y;
  }
};

int64_t gap_axis(int64_t d) { return std::max<int64_t>(std::llabs(d) - 1, 0); }

// Whether some pixel of cell a and some pixel of cell b (a different cell) lie within the gap.
// Across columns of cells the nearest pixel of a row facing the other cell is its extreme x;
// within one column of cells (one above the other) the same holds for columns and extreme y.
bool cells_within_gap(const CellBand& band_a, uint32_t a, const CellBand& band_b, uint32_t b, int di, int64_t limit) {
  const int32_t* ba = &band_a.box[size_t{a} * 4];
  const int32_t* bb = &band_b.box[size_t{b} * 4];
  const int64_t bgx = std::max<int64_t>({int64_t{bb[0]} - ba[2] - 1, int64_t{ba[0]} - bb[2] - 1, 0});
  const int64_t bgy = std::max<int64_t>({int64_t{bb[1]} - ba[3] - 1, int64_t{ba[1]} - bb[3] - 1, 0});
  if (bgx * bgx + bgy * bgy > limit) return false;
  const uint32_t side = band_a.side;
  if (di != 0) {
    // l is the left cell, r the right one: the gap along x is r's leftmost minus l's rightmost.
    const bool a_left = di > 0;
    const CellBand& bl = a_left ? band_a : band_b;
    const CellBand& br = a_left ? band_b : band_a;
    const size_t l = size_t{a_left ? a : b} * side, r = size_t{a_left ? b : a} * side;
    const int64_t r_x0 = (a_left ? bb : ba)[0];
    for (uint32_t i = 0; i < side; ++i) {
      const int32_t lx = bl.row_max[l + i];
      if (lx == kEmpty) continue;
      const int64_t least = r_x0 - lx - 1;
      if (least * least > limit) continue;
      const int64_t ly = int64_t{bl.y0} + i;
      for (uint32_t j = 0; j < side; ++j) {
        const int32_t rx = br.row_min[r + j];
        if (rx == kEmpty) continue;
        const int64_t gx = int64_t{rx} - lx - 1, gy = gap_axis(int64_t{br.y0} + j - ly);
        if (gx * gx + gy * gy <= limit) return true;
      }
    }
    return false;
  }
  // Same column of cells: band_a lies above band_b.
  const size_t t = size_t{a} * side, u = size_t{b} * side;
  const int64_t u_y0 = bb[1];
  for (uint32_t i = 0; i < side; ++i) {
    const int32_t ty = band_a.col_max[t + i];
    if (ty == kEmpty) continue;
    const int64_t least = u_y0 - ty - 1;
    if (least * least > limit) continue;
    for (uint32_t j = 0; j < side; ++j) {
      const int32_t uy = band_b.col_min[u + j];
      if (uy == kEmpty) continue;
      const int64_t gy = int64_t{uy} - ty - 1, gx = gap_axis(int64_t{j} - int64_t{i});
      if (gx * gx + gy * gy <= limit) return true;
    }
  }
  return false;
}

// Joins groups whose pixels lie within a Euclidean gap of d pixels (gap = pixels between two
// pixels along each axis). The closest pixels of two groups are always boundary pixels, so
// comparing all pixels joins exactly the groups that comparing boundary pixels joins. Pixels are
// summarised in square cells small enough that any two pixels of one cell are within the gap
// (side floor(d / sqrt 2) + 2), so the groups of one cell join outright and only pairs of cells
// are compared: work linear in the pixels, whatever d is. Bands of cells are processed top to
// bottom, keeping the bands that later cells can reach.
void merge_components(const std::vector<uint32_t>& labels, uint32_t w, uint32_t h, uint32_t d,
                      std::vector<uint32_t>& parent) {
  const int64_t limit = int64_t{d} * d;
  uint32_t side = static_cast<uint32_t>(std::floor(d / std::sqrt(2.0))) + 2;
  while (2 * int64_t{side - 2} * (side - 2) > limit) --side;  // guard the floating-point floor
  // Cell offsets whose nearest pixels can be within the gap, in the processed half-plane.
  const auto reach = [&](int o) { return int64_t{std::max(std::abs(o) - 1, 0)} * side; };
  std::vector<std::pair<int, int>> offsets;  // (dx, dy) of earlier cells: dy < 0, or dy == 0 and dx < 0
  int max_dy = 0;
  for (int dy = -3; dy <= 0; ++dy)
    for (int dx = -3; dx <= 3; ++dx) {
      if (dy == 0 && dx >= 0) continue;
      if (reach(dx) * reach(dx) + reach(dy) * reach(dy) > limit) continue;
      offsets.emplace_back(dx, dy);
      max_dy = std::max(max_dy, -dy);
    }
  const uint32_t ncx = (w + side - 1) / side, ncy = (h + side - 1) / side;
  std::vector<CellBand> bands(static_cast<size_t>(max_dy) + 1);
  for (uint32_t cy = 0; cy < ncy; ++cy) {
    CellBand& band = bands[cy % bands.size()];
    band.reset(ncx, side, cy * side);
    const uint32_t y_end = std::min(h, (cy + 1) * side);
    for (uint32_t y = cy * side; y < y_end; ++y) {
      const uint32_t* row = labels.data() + size_t{y} * w;
      const uint32_t r = y - cy * side;
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t l = row[x];
        if (!l) continue;
        const uint32_t c = x / side, i = x - c * side;
        const size_t ri = size_t{c} * side + r, ci = size_t{c} * side + i;
        int32_t* box = &band.box[size_t{c} * 4];
        const int32_t xs = static_cast<int32_t>(x), ys = static_cast<int32_t>(y);
        if (band.label[c] == 0) {
          band.open_cell(c, l, xs, ys);
        } else {
          if (band.label[c] != l) unite_components(parent, band.label[c], l);
          box[0] = std::min(box[0], xs);
          box[2] = std::max(box[2], xs);
          box[3] = ys;
        }
        if (band.row_min[ri] == kEmpty) band.row_min[ri] = xs;
        band.row_max[ri] = xs;
        if (band.col_min[ci] == kEmpty) band.col_min[ci] = ys;
        band.col_max[ci] = ys;
      }
    }
    for (uint32_t cx = 0; cx < ncx; ++cx) {
      const uint32_t label = band.label[cx];
      if (!label) continue;
      for (auto [dx, dy] : offsets) {
        if (int64_t{cy} + dy < 0 || int64_t{cx} + dx < 0 || int64_t{cx} + dx >= ncx) continue;
        const CellBand& other = bands[(cy + bands.size() + dy) % bands.size()];
        const uint32_t ox = cx + dx;
        const uint32_t other_label = other.label[ox];
        if (!other_label) continue;
        if (find_component_root(parent, label) == find_component_root(parent, other_label)) continue;
        // The earlier cell is the left one (dx < 0) or the upper one (dx == 0).
        if (cells_within_gap(other, ox, band, cx, -dx, limit)) unite_components(parent, label, other_label);
      }
    }
  }
}

}  // namespace

void region_reading_order(std::vector<ComponentBox>& boxes) {
  if (boxes.empty()) return;
  std::vector<uint32_t> heights;
  heights.reserve(boxes.size());
  for (const auto& b : boxes) heights.push_back(b.y1 - b.y0);
  std::sort(heights.begin(), heights.end());
  const double median = heights[heights.size() / 2];
  const double tolerance = std::max(0.6 * median, 10.0);
  auto band = [&](const ComponentBox& b) -> uint64_t {
    const double r = std::floor(b.y0 / tolerance);
    if (!(r > 0)) return 0;
    return r >= 4294967295.0 ? 4294967295u : static_cast<uint64_t>(r);
  };
  std::stable_sort(boxes.begin(), boxes.end(), [&](const ComponentBox& a, const ComponentBox& b) {
    const uint64_t ra = band(a), rb = band(b);
    if (ra != rb) return ra < rb;
    if (a.x0 != b.x0) return a.x0 < b.x0;
    return a.label < b.label;
  });
}

Result<AutoSplitAnalysis> analyze_auto_split(const RgbaImage& image, uint8_t alpha_threshold, uint32_t merge_distance,
                                             uint32_t min_size) {
  AutoSplitAnalysis a;
  const uint32_t w = image.width, h = image.height;
  const uint32_t count = label_components(image, alpha_threshold, a.labels);
  std::vector<uint32_t> parent(size_t{count} + 1);
  for (uint32_t i = 0; i <= count; ++i) parent[i] = i;
  if (merge_distance != 0 && count >= 2) merge_components(a.labels, w, h, merge_distance, parent);

  // Roots are the smallest labels of their groups, so resolving labels in ascending order sees
  // every root before its members.
  std::vector<uint32_t> box_of(size_t{count} + 1, UINT32_MAX);
  std::vector<ComponentBox> all;
  for (uint32_t l = 1; l <= count; ++l) {
    const uint32_t root = find_component_root(parent, l);
    parent[l] = root;
    if (root == l) {
      box_of[l] = static_cast<uint32_t>(all.size());
      all.push_back(ComponentBox{l, UINT32_MAX, UINT32_MAX, 0, 0, 0});
    }
  }
  for (uint32_t y = 0; y < h; ++y) {
    uint32_t* row = a.labels.data() + size_t{y} * w;
    for (uint32_t x = 0; x < w; ++x) {
      if (!row[x]) continue;
      const uint32_t root = parent[row[x]];
      row[x] = root;
      ComponentBox& b = all[box_of[root]];
      b.x0 = std::min(b.x0, x);
      b.y0 = std::min(b.y0, y);
      b.x1 = std::max(b.x1, x + 1);
      b.y1 = std::max(b.y1, y + 1);
      ++b.pixel_count;
    }
  }
  for (const auto& b : all) {
    if (b.x1 - b.x0 >= min_size && b.y1 - b.y0 >= min_size) a.boxes.push_back(b);
  }
  if (a.boxes.size() > 200) {
    return Error("auto split detected " + std::to_string(a.boxes.size()) +
                 " regions (limit 200); adjust threshold, merge distance or minimum size");
  }
  region_reading_order(a.boxes);
  return a;
}

Result<CommandOutput> run_auto_split(const args::image::AutoSplitArgs& o, const LocalDeliveryArgs& delivery) {
  const std::string file = o.file.string(), output_dir = o.output_dir.string();
  TRY(require_utf8_path(file, "--file"));
  if (path_exists(output_dir)) return Error("output directory already exists; choose a new directory");
  TRY_ASSIGN(RgbaImage image, load_static_image(file));
  TRY_ASSIGN(AutoSplitAnalysis analysis, analyze_auto_split(image, o.alpha_threshold, o.merge_distance, o.min_size));
  std::optional<LocalDeliveryContext> context;
  if (!analysis.boxes.empty()) {
    TRY_ASSIGN(auto opened, open_local_delivery(delivery));
    context = std::move(opened);
  }
  // The regions and the manifest are written beside the output and moved into place together.
  TRY(create_parent_directories(output_dir));
  TRY_ASSIGN(StagedDirectory staged, StagedDirectory::create(output_dir));
  const std::string dir = output_dir.back() == '/' ? output_dir : output_dir + "/";
  const uint32_t W = image.width, H = image.height;
  nlohmann::json regions = nlohmann::json::array();
  std::vector<LocalArtifact> artifacts;
  size_t number = 0;
  const Progress progress("auto split " + o.file.filename().string());
  for (const ComponentBox& b : analysis.boxes) {
    progress.items("regions written", number, analysis.boxes.size());
    ++number;
    const uint32_t left = b.x0 > o.padding ? b.x0 - o.padding : 0;
    const uint32_t top = b.y0 > o.padding ? b.y0 - o.padding : 0;
    const uint32_t right = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{b.x1} + o.padding, W));
    const uint32_t bottom = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{b.y1} + o.padding, H));
    RgbaImage cut(right - left, bottom - top);
    for (uint32_t y = top; y < bottom; ++y) {
      const uint32_t* lrow = analysis.labels.data() + size_t{y} * W;
      const uint32_t* src = reinterpret_cast<const uint32_t*>(image.row(y));
      uint32_t* dst = reinterpret_cast<uint32_t*>(cut.row(y - top));
      for (uint32_t x = b.x0; x < b.x1; ++x) {
        if (lrow[x] == b.label) dst[x - left] = src[x];
      }
    }
    const std::string name = "region-" + number_with_min_digits(number, 3) + ".png";
    TRY_ASSIGN(auto png, encode_png(cut, PngSpeed::Fast));
    TRY(staged.write_file(name, png));
    regions.push_back({{"file", name},
                       {"height", bottom - top},
                       {"pixelCount", b.pixel_count},
                       {"width", right - left},
                       {"x", left},
                       {"y", top}});
    artifacts.push_back(LocalArtifact{dir + name, "image"});
  }
  nlohmann::json manifest = {
      {"alphaThreshold", o.alpha_threshold},
      {"height", H},
      {"mergeDistance", o.merge_distance},
      {"minSize", o.min_size},
      {"padding", o.padding},
      {"regions", std::move(regions)},
      {"source", file},
      {"width", W},
  };
  TRY(staged.write_file("manifest.json", manifest.dump(2)));
  TRY(place_output_directory(staged));
  const std::string manifest_path = dir + "manifest.json";
  if (!artifacts.empty()) {
    TRY_ASSIGN(auto canvas, deliver_local_files(context, artifacts));
    if (canvas) {
      manifest["canvas"] = *canvas;
      TRY(write_manifest_text(manifest_path, manifest.dump(2)));
    }
  }
  if (o.json) return text_output(manifest.dump(2) + "\n");
  return text_output("Saved " + std::to_string(number) + " regions to " + output_dir + "\n");
}

}  // namespace tandrel::local
