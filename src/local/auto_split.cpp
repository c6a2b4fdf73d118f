#include "local/auto_split.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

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

struct GridPoint {
  uint32_t x, y, label;
};

// Joins groups whose boundary pixels lie within a Euclidean gap of d pixels. Points are filed in
// cells of side d + 2; in raster order only the current and the previous row of cells can hold
// earlier points, so two rows of cells are kept and reused.
void merge_components(const std::vector<uint32_t>& labels, uint32_t w, uint32_t h, uint32_t d,
                      std::vector<uint32_t>& parent) {
  const uint32_t s = d + 2;
  const int64_t limit = int64_t{d} * d;
  const uint32_t ncx = (w + s - 1) / s;
  std::vector<std::vector<GridPoint>> rows[2] = {std::vector<std::vector<GridPoint>>(ncx),
                                                 std::vector<std::vector<GridPoint>>(ncx)};
  uint32_t current_cy = UINT32_MAX;
  for (uint32_t y = 0; y < h; ++y) {
    const uint32_t cy = y / s;
    if (cy != current_cy) {
      for (auto& cell : rows[cy % 2]) cell.clear();
      current_cy = cy;
    }
    const uint32_t* row = labels.data() + size_t{y} * w;
    const uint32_t* up = y > 0 ? row - w : nullptr;
    const uint32_t* down = y + 1 < h ? row + w : nullptr;
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t label = row[x];
      if (!label) continue;
      const bool boundary = x == 0 || y == 0 || x + 1 == w || y + 1 == h || row[x - 1] != label ||
                            row[x + 1] != label || up[x] != label || down[x] != label;
      if (!boundary) continue;
      const uint32_t cx = x / s;
      uint32_t root = find_component_root(parent, label);
      for (int dy = -1; dy <= 0; ++dy) {
        if (dy < 0 && cy == 0) continue;
        auto& cells = rows[(cy + 2 + static_cast<uint32_t>(dy)) % 2];
        for (int dx = -1; dx <= 1; ++dx) {
          if ((dx < 0 && cx == 0) || (dx > 0 && cx + 1 >= ncx)) continue;
          for (const GridPoint& p : cells[cx + static_cast<uint32_t>(dx)]) {
            const uint32_t other = find_component_root(parent, p.label);
            if (other == root) continue;
            const int64_t gx = std::max<int64_t>(std::llabs(int64_t{x} - p.x) - 1, 0);
            const int64_t gy = std::max<int64_t>(std::llabs(int64_t{y} - p.y) - 1, 0);
            if (gx * gx + gy * gy > limit) continue;
            const uint32_t lo = std::min(root, other), hi = std::max(root, other);
            parent[hi] = lo;
            root = lo;
          }
        }
      }
      rows[cy % 2][cx].push_back(GridPoint{x, y, label});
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

Result<std::string> run_auto_split(const AutoSplitOptions& o) {
  TRY(require_utf8_path(o.file, "--file"));
  if (path_exists(o.output_dir)) return Error("output directory already exists; choose a new directory");
  TRY_ASSIGN(RgbaImage image, load_static_image(o.file));
  TRY_ASSIGN(AutoSplitAnalysis analysis, analyze_auto_split(image, o.alpha_threshold, o.merge_distance, o.min_size));
  std::optional<LocalDeliveryContext> context;
  if (!analysis.boxes.empty()) {
    TRY_ASSIGN(auto opened, open_local_delivery(o.delivery));
    context = std::move(opened);
  }
  TRY(create_new_directory(o.output_dir));
  const std::string dir = o.output_dir.back() == '/' ? o.output_dir : o.output_dir + "/";
  const uint32_t W = image.width, H = image.height;
  nlohmann::json regions = nlohmann::json::array();
  std::vector<LocalArtifact> artifacts;
  size_t number = 0;
  for (const ComponentBox& b : analysis.boxes) {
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
    TRY(write_new_file(dir + name, png));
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
      {"source", o.file},
      {"width", W},
  };
  const std::string manifest_path = dir + "manifest.json";
  TRY(write_manifest_text(manifest_path, manifest.dump(2)));
  if (!artifacts.empty()) {
    TRY_ASSIGN(auto canvas, deliver_local_files(context, artifacts));
    if (canvas) {
      manifest["canvas"] = nlohmann::json::parse(*canvas, nullptr, false);
      TRY(write_manifest_text(manifest_path, manifest.dump(2)));
    }
  }
  if (o.json) return manifest.dump(2) + "\n";
  return "Saved " + std::to_string(number) + " regions to " + o.output_dir + "\n";
}

}  // namespace tandrel::local
