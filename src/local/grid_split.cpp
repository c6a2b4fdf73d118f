#include "local/grid_split.hpp"

#include <nlohmann/json.hpp>

#include <cstring>

#include "common/parallel.hpp"
#include "common/staged_directory.hpp"

namespace tandrel::local {

Result<std::vector<uint32_t>> compute_grid_boundaries(uint32_t size, uint32_t count,
                                                      const std::vector<uint32_t>& cuts) {
  std::vector<uint32_t> inner;
  if (!cuts.empty()) {
    inner = cuts;
  } else {
    if (count > size) return Error("grid cells exceed pixel dimensions");
    for (uint32_t k = 1; k < count; ++k) inner.push_back(static_cast<uint32_t>(uint64_t{k} * size / count));
  }
  std::vector<uint32_t> edges{0};
  for (uint32_t cut : inner) {
    if (cut <= edges.back() || cut >= size) return Error("cuts must be strictly increasing inside the source bounds");
    edges.push_back(cut);
  }
  edges.push_back(size);
  return edges;
}

std::string grid_tile_name(uint32_t row, uint32_t column) {
  return "tile-" + number_with_min_digits(uint64_t{row} + 1, 3) + "-" +
         number_with_min_digits(uint64_t{column} + 1, 3) + ".png";
}

Result<CommandOutput> run_grid_split(const args::image::GridArgs& o, const LocalDeliveryArgs& delivery) {
  const std::string file = o.file.string(), output_dir = o.output_dir.string();
  TRY(require_utf8_path(file, "--file"));
  if (path_exists(output_dir)) return Error("output directory already exists; choose a new directory");
  // The tiles are encoded band by band as the source is decoded, on every core, so the whole
  // source is never held; they are written once every check has passed, in the order a full
  // load would report failures (decoding, then the grid, the tile limit and the delivery).
  uint32_t width = 0, height = 0;
  Status grid;
  std::vector<uint32_t> xs, ys;
  std::vector<std::vector<uint8_t>> encoded;
  RgbaImage band;
  uint32_t band_row = 0;  // the tile row being filled
  StaticRowSink sink;
  sink.start = [&](uint32_t w, uint32_t h) -> Status {
    width = w;
    height = h;
    grid = [&]() -> Status {
      TRY_ASSIGN(xs, compute_grid_boundaries(w, o.columns, o.x_cuts));
      TRY_ASSIGN(ys, compute_grid_boundaries(h, o.rows, o.y_cuts));
      if (uint64_t{xs.size() - 1} * (ys.size() - 1) > 10000) return Error("grid exceeds 10000 tiles");
      return {};
    }();
    if (grid) band = RgbaImage(w, ys[1] - ys[0]);
    return {};
  };
  sink.row = [&](uint32_t y, const uint8_t* rgba) -> Result<bool> {
    if (!grid) return false;
    std::memcpy(band.row(y - ys[band_row]), rgba, size_t{width} * 4);
    if (y + 1 < ys[band_row + 1]) return true;
    const size_t columns = xs.size() - 1, first = encoded.size();
    encoded.resize(first + columns);
    std::vector<Status> results(columns);
    parallel_for(columns, [&](size_t c) {
      auto png = encode_png(copy_rect(band, xs[c], 0, xs[c + 1] - xs[c], band.height), PngSpeed::Fast);
      if (png)
        encoded[first + c] = std::move(*png);
      else
        results[c] = std::move(png).error();
    });
    for (Status& st : results) TRY(std::move(st));
    if (++band_row + 1 < ys.size()) band = RgbaImage(width, ys[band_row + 1] - ys[band_row]);
    return band_row + 1 < ys.size();
  };
  TRY(stream_static_image(file, sink));
  TRY(std::move(grid));
  band = RgbaImage();
  const uint64_t columns = xs.size() - 1, rows = ys.size() - 1;
  TRY_ASSIGN(auto context, open_local_delivery(delivery));
  if (context && columns * rows > 2000) {
    return Error("canvas delivery supports at most 2000 tiles per operation; use a smaller grid or --no-attach");
  }
  // The tiles and the manifest are written beside the output and moved into place together.
  TRY(create_parent_directories(output_dir));
  TRY_ASSIGN(StagedDirectory staged, StagedDirectory::create(output_dir));
  const std::string dir = output_dir.empty() || output_dir.back() == '/' ? output_dir : output_dir + "/";

  nlohmann::json tiles = nlohmann::json::array();
  std::vector<LocalArtifact> artifacts;
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < columns; ++c) {
      const uint32_t x = xs[c], y = ys[r], w = xs[c + 1] - xs[c], h = ys[r + 1] - ys[r];
      const std::string name = grid_tile_name(r, c);
      std::vector<uint8_t>& png = encoded[size_t{r} * columns + c];
      TRY(staged.write_file(name, png));
      png = {};
      tiles.push_back({{"column", c}, {"file", name}, {"height", h}, {"row", r}, {"width", w}, {"x", x}, {"y", y}});
      artifacts.push_back(LocalArtifact{dir + name, "image"});
    }
  }
  nlohmann::json manifest = {
      {"columns", columns}, {"height", height},          {"rows", rows},
      {"source", file},     {"tiles", std::move(tiles)}, {"width", width},
  };
  TRY(staged.write_file("manifest.json", manifest.dump(2)));
  TRY(place_output_directory(staged));
  const std::string manifest_path = dir + "manifest.json";
  TRY_ASSIGN(auto canvas, deliver_local_files(context, artifacts));
  if (canvas) {
    manifest["canvas"] = *canvas;
    TRY(write_manifest_text(manifest_path, manifest.dump(2)));
  }
  if (o.json) return text_output(manifest.dump(2) + "\n");
  return text_output("Saved " + std::to_string(columns * rows) + " tiles to " + output_dir + "\n");
}

}  // namespace tandrel::local
