#include "local/grid_split.hpp"

#include <nlohmann/json.hpp>

#include <cstring>

#include "common/parallel.hpp"
#include "common/progress.hpp"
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
  // The source is decoded one band of tile rows at a time while the tiles of the band before
  // are encoded, all on every core, so the whole source is never held. The tiles are written once
  // every check has passed, in the order a full load would report failures (decoding, then the
  // grid, the tile limit and the delivery).
  TRY_ASSIGN(StaticRows source, open_static_rows(file));
  const uint32_t width = source.width, height = source.height;
  std::vector<uint32_t> xs, ys;
  Status grid = [&]() -> Status {
    TRY_ASSIGN(xs, compute_grid_boundaries(width, o.columns, o.x_cuts));
    TRY_ASSIGN(ys, compute_grid_boundaries(height, o.rows, o.y_cuts));
    if (uint64_t{xs.size() - 1} * (ys.size() - 1) > 10000) return Error("grid exceeds 10000 tiles");
    return {};
  }();
  if (!grid) {
    TRY(source.finish());
    return std::move(grid).error();
  }
  const size_t band_count = ys.size() - 1, tile_columns = xs.size() - 1;
  auto read_band = [&](size_t r, RgbaImage& band) -> Status {
    band = RgbaImage(width, ys[r + 1] - ys[r]);
    for (uint32_t y = 0; y < band.height; ++y) TRY(source.read_row(band.row(y)));
    return {};
  };
  std::vector<std::vector<uint8_t>> encoded(band_count * tile_columns);
  std::vector<Status> tile_status(tile_columns);
  RgbaImage band, next_band;
  const Progress progress("grid split " + o.file.filename().string());
  const uint64_t tile_count = uint64_t{band_count} * tile_columns;
  TRY(read_band(0, band));
  for (size_t r = 0; r < band_count; ++r) {
    const bool more = r + 1 < band_count;
    Status next_status;
    // Task 0 decodes the next band (rows come in order, one task at a time); the others encode.
    parallel_for(tile_columns + 1, [&](size_t t) {
      if (t == 0) {
        if (more) next_status = read_band(r + 1, next_band);
        return;
      }
      const size_t c = t - 1;
      auto png = encode_png(copy_rect(band, xs[c], 0, xs[c + 1] - xs[c], band.height), PngSpeed::Fast);
      if (png)
        encoded[r * tile_columns + c] = std::move(*png);
      else
        tile_status[c] = std::move(png).error();
    });
    for (Status& st : tile_status) TRY(std::move(st));
    TRY(std::move(next_status));
    std::swap(band, next_band);
    progress.items("tiles encoded", (r + 1) * tile_columns, tile_count);
  }
  band = next_band = RgbaImage();
  TRY(source.finish());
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
      progress.items("tiles written", uint64_t{r} * columns + c + 1, tile_count);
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
