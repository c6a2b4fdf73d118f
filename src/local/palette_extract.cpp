/*
 * Turns an image into a short list of hex colours with their shares of the visible weight. Pixels
 * are summed into coarse bins, the bins are grouped around centroids that move until they settle,
 * and groups that look alike are joined before the shares are worked out. Distances are measured
 * in OKLab, while averages are taken on the 0..255 sRGB values, so means are converted again after
 * each change. The command loads a thumbnail straight from the file; a caller holding a decoded
 * image goes through extract_palette, and both end in extract_thumbnail_palette.
 */
#include "local/palette_extract.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/os_error.hpp"
#include "local/local_image.hpp"
#include "local/resample.hpp"

namespace tandrel::local {

void accumulate_weighted_color(ColorAccumulator& acc, const Color3& color, double weight) {
  acc.red += color[0] * weight;
  acc.green += color[1] * weight;
  acc.blue += color[2] * weight;
  acc.weight += weight;
}

// Needs a weight above zero, since an empty accumulator would divide by zero. Pixel bins meet
// this: each holds at least one pixel of alpha 32 or more, so weighs at least 32/255.
Color3 mean_bin_color(const ColorAccumulator& acc) {
  return {acc.red / acc.weight, acc.green / acc.weight, acc.blue / acc.weight};
}

// Takes channels on the 0..255 scale, undoes the sRGB curve, then mixes to cone responses and
// takes cube roots. White gives a lightness of about 1 with the other two values near 0.
OkLab srgb_to_oklab(const Color3& color) {
  auto linear = [](double c) {
    c /= 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  const double r = linear(color[0]), g = linear(color[1]), b = linear(color[2]);
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
          1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
          0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

// Left squared to spare a root, so limits compared with it must be squared too.
double oklab_distance_squared(const OkLab& a, const OkLab& b) {
  const double d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
  return d0 * d0 + d1 * d1 + d2 * d2;
}

namespace {

// Returns one accumulator per centroid, in centroid order. A centroid that attracts no bin keeps
// weight 0, which callers must test before taking its mean. The three bin vectors run in parallel,
// and centroids must not be empty when there are bins. On equal distance the lower index wins.
std::vector<ColorAccumulator> assign_with_labs(const std::vector<ColorAccumulator>& bins,
                                               const std::vector<OkLab>& bin_labs, const std::vector<Color3>& bin_means,
                                               const std::vector<OkLab>& centroids) {
  std::vector<ColorAccumulator> clusters(centroids.size());
  for (size_t i = 0; i < bins.size(); ++i) {
    size_t best = 0;
    double best_d = oklab_distance_squared(bin_labs[i], centroids[0]);
    for (size_t c = 1; c < centroids.size(); ++c) {
      const double d = oklab_distance_squared(bin_labs[i], centroids[c]);
      if (d < best_d) {
        best_d = d;
        best = c;
      }
    }
    accumulate_weighted_color(clusters[best], bin_means[i], bins[i].weight);
  }
  return clusters;
}

// Stable, so equal weights keep their earlier order and the result is repeatable.
void sort_heaviest_first(std::vector<ColorAccumulator>& v) {
  std::stable_sort(v.begin(), v.end(), [](const ColorAccumulator& a, const ColorAccumulator& b) {
    return a.weight > b.weight;  // weights are finite and positive here
  });
}

// Rounds each channel and clamps it so that both digit lookups stay in range: 127.5 becomes 128,
// written "80".
std::string hex_color(const Color3& c) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out = "#";
  for (double v : c) {
    const double r = std::clamp(std::round(v), 0.0, 255.0);
    const int n = static_cast<int>(r);
    out += digits[n >> 4];
    out += digits[n & 15];
  }
  return out;
}

}  // namespace

std::vector<ColorAccumulator> assign_palette_bins(const std::vector<ColorAccumulator>& bins,
                                                  const std::vector<OkLab>& centroids) {
  std::vector<Color3> means;
  std::vector<OkLab> labs;
  for (const auto& b : bins) {
    means.push_back(mean_bin_color(b));
    labs.push_back(srgb_to_oklab(means.back()));
  }
  return assign_with_labs(bins, labs, means, centroids);
}

// 4000 x 3000 has scale 0.04 and gives 160 x 120; 1000 x 2 has scale 0.16, and its short side,
// rounded to 0, is raised to 1.
std::array<uint32_t, 2> palette_thumbnail_size(uint32_t width, uint32_t height) {
  const double scale = std::min(160.0 / std::max(width, height), 1.0);
  const auto side = [&](uint32_t v) { return std::max<uint32_t>(static_cast<uint32_t>(std::round(v * scale)), 1); };
  return {side(width), side(height)};
}

Result<std::vector<PaletteEntry>> extract_palette(const RgbaImage& image, uint8_t max_colors) {
  const auto [tw, th] = palette_thumbnail_size(image.width, image.height);
  return extract_thumbnail_palette(area_average(image, tw, th), max_colors);
}

Result<std::vector<PaletteEntry>> extract_thumbnail_palette(const RgbaImage& thumb, uint8_t max_colors) {
  const uint32_t tw = thumb.width, th = thumb.height;

  std::vector<ColorAccumulator> bins;
  std::unordered_map<uint32_t, size_t> index;
  for (size_t i = 0; i < size_t{tw} * th; ++i) {
    const uint8_t* p = thumb.pixels.data() + i * 4;
    if (p[3] < 32) continue;
    // Keeps the top five bits of each channel: 255, 128, 7 become 31, 16, 0 and the key 32256. The
    // key only groups pixels; the bin still sums their full values.
    const uint32_t key = (uint32_t{p[0]} >> 3) << 10 | (uint32_t{p[1]} >> 3) << 5 | (uint32_t{p[2]} >> 3);
    auto [it, inserted] = index.emplace(key, bins.size());
    if (inserted) bins.emplace_back();
    accumulate_weighted_color(bins[it->second], {double(p[0]), double(p[1]), double(p[2])}, p[3] / 255.0);
  }
  if (bins.empty()) return Error("image has no pixels with alpha >= 32");
  // From here the positions stored in index no longer match, and the means and labs below must be
  // built in this new order.
  sort_heaviest_first(bins);

  std::vector<Color3> means;
  std::vector<OkLab> labs;
  for (const auto& b : bins) {
    means.push_back(mean_bin_color(b));
    labs.push_back(srgb_to_oklab(means.back()));
  }

  // Weighted farthest-point seeding.
  const size_t k = std::min<size_t>(std::max<size_t>(max_colors, 1), bins.size());
  std::vector<OkLab> centroids{labs[0]};
  std::vector<bool> chosen(bins.size(), false);
  chosen[0] = true;
  // The heaviest bin, taken as at least 1, so the weight ratio below never exceeds 1.
  const double w0 = std::max(bins[0].weight, 1.0);
  while (centroids.size() < k) {
    double best_score = -1.0;
    size_t best = SIZE_MAX;
    for (size_t i = 0; i < bins.size(); ++i) {
      if (chosen[i]) continue;
      double dmin = INFINITY;
      for (const auto& c : centroids) dmin = std::min(dmin, oklab_distance_squared(labs[i], c));
      // Distance counts most, and weight scales it between 0.35 and 1: a bin a quarter as heavy as
      // w0 gets 0.5 * 0.65 + 0.35 = 0.675. Small but distinct colours can thus still become seeds.
      const double score = dmin * (std::sqrt(bins[i].weight / w0) * 0.65 + 0.35);
      if (score > best_score) {
        best_score = score;
        best = i;
      }
    }
    if (best == SIZE_MAX) break;
    chosen[best] = true;
    centroids.push_back(labs[best]);
  }

  // Stops early once no centroid moves more than 0.001 in OKLab, the root of 1e-6.
  for (int round = 0; round < 10; ++round) {
    const auto clusters = assign_with_labs(bins, labs, means, centroids);
    bool changed = false;
    for (size_t c = 0; c < centroids.size(); ++c) {
      // An empty cluster has no mean, so its centroid stays where it is.
      if (!(clusters[c].weight > 0)) continue;
      const OkLab next = srgb_to_oklab(mean_bin_color(clusters[c]));
      if (oklab_distance_squared(next, centroids[c]) > 1e-6) changed = true;
      centroids[c] = next;
    }
    if (!changed) break;
  }

  std::vector<ColorAccumulator> clusters;
  // Assigned once more because the last round moved the centroids after its own assignment.
  for (const auto& c : assign_with_labs(bins, labs, means, centroids)) {
    if (c.weight > 0) clusters.push_back(c);
  }
  sort_heaviest_first(clusters);

  const double threshold = 0.035 * 0.035;
  std::vector<ColorAccumulator> kept;
  for (const auto& c : clusters) {
    const Color3 mean = mean_bin_color(c);
    const OkLab lab = srgb_to_oklab(mean);
    bool merged = false;
    // Joins the first kept colour within reach, not the nearest. Each merge shifts that colour's
    // mean, so it is computed afresh for every comparison.
    for (auto& k2 : kept) {
      if (oklab_distance_squared(srgb_to_oklab(mean_bin_color(k2)), lab) <= threshold) {
        accumulate_weighted_color(k2, mean, c.weight);
        merged = true;
        break;
      }
    }
    if (!merged) kept.push_back(c);
  }
  // Merging can change the order: with weights 50, 30 and 25, joining the last two gives 55, which
  // now comes first.
  sort_heaviest_first(kept);

  double total = 0;
  for (const auto& c : kept) total += c.weight;
  std::vector<PaletteEntry> out;
  // Shares are of the kept weight, so they add up to about 1 and leave out pixels below the alpha
  // limit.
  for (const auto& c : kept) out.push_back(PaletteEntry{hex_color(mean_bin_color(c)), c.weight / total});
  return out;
}

Result<CommandOutput> run_extract_palette(const args::image::ExtractArgs& o) {
  const std::string file = o.file.string();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return Error("read " + file + ": " + os_error_text(errno));
  // Checked before decoding; a file of exactly 100 MiB passes.
  if (st.st_size > 104'857'600) return Error("image exceeds 100 MiB");
  ResampleRequest thumbnail;
  thumbnail.size = palette_thumbnail_size;
  thumbnail.area_average = true;
  TRY_ASSIGN(RgbaImage thumb, load_first_frame_resampled(file, thumbnail));
  TRY_ASSIGN(auto entries, extract_thumbnail_palette(thumb, o.max_colors));
  if (!o.json) {
    std::string line;
    for (const auto& e : entries) {
      if (!line.empty()) line += ",";
      line += e.color;
    }
    return text_output(line + "\n");
  }
  nlohmann::json colors = nlohmann::json::array(), list = nlohmann::json::array();
  for (const auto& e : entries) {
    colors.push_back(e.color);
    list.push_back({{"color", e.color}, {"coverage", e.coverage}});
  }
  return text_output(nlohmann::json{{"colors", colors}, {"entries", list}}.dump(2) + "\n");
}

}  // namespace tandrel::local
