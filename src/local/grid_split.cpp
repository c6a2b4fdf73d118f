#include "local/grid_split.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/parallel.hpp"
#include "common/progress.hpp"
#include "common/staged_directory.hpp"
#include "image/png_write.hpp"

namespace tandrel::local {

namespace fs = std::filesystem;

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
  // The source is decoded one band of tile rows at a time, and the tiles of the band are encoded
  // as its rows come in, all on every core: so a band's tiles are done soon after its last row,
  // and the whole source is never held. Every check is made in the order a full load would report
  // failures (decoding, then the grid, the tile limit and the delivery, then the writes).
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
  const uint64_t tile_count = uint64_t{band_count} * tile_columns;
  const Progress progress("grid split " + o.file.filename().string());

  // Where the parent directory is there already, the tiles of each band are written into the
  // staging directory while the next band is decoded (a failed run leaves nothing, as the staging
  // directory goes with it), and a write that fails is reported in its turn. Otherwise nothing is
  // created before every check has passed, and the tiles wait in memory.
  std::optional<StagedDirectory> staged;
  std::error_code missing;
  std::string trimmed = output_dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (const fs::path parent = fs::path(trimmed).parent_path(); parent.empty() || fs::is_directory(parent, missing)) {
    if (auto early = StagedDirectory::create(output_dir)) staged.emplace(std::move(*early));
  }
  std::vector<std::vector<uint8_t>> encoded(tile_count);
  std::vector<char> written(tile_count, 0);
  auto write_tile = [&](size_t i) -> Status {
    TRY(staged->write_file(
        grid_tile_name(static_cast<uint32_t>(i / tile_columns), static_cast<uint32_t>(i % tile_columns)), encoded[i]));
    written[i] = 1;
    encoded[i] = {};
    return {};
  };
  // A band's tiles are written on a thread of their own while the next band is decoded: creating
  // files can take a while, and the decoding would wait behind it. The first write that failed
  // stops the writing.
  Status early_write;
  auto write_band = [&](size_t r) {
    for (size_t c = 0; c < tile_columns && early_write; ++c) early_write = write_tile(r * tile_columns + c);
  };
  std::thread writer;
  const struct Joined {
    std::thread& thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } joined{writer};

  // A band is read a strip of about 1 MiB of rows at a time, and each tile's encoder takes the
  // rows of a strip as soon as it is in.
  const size_t row_bytes = size_t{width} * 4;
  const uint32_t strip_rows = static_cast<uint32_t>(std::max<size_t>(1, (size_t{1} << 20) / row_bytes));
  uint32_t tallest = 0;
  for (size_t r = 0; r < band_count; ++r) tallest = std::max(tallest, ys[r + 1] - ys[r]);
  std::unique_ptr<uint8_t[]> band = std::make_unique_for_overwrite<uint8_t[]>(row_bytes * tallest);
  std::vector<std::unique_ptr<image::PngRowEncoder>> encoders(tile_columns);
  std::vector<Status> tile_status(tile_columns);
  for (size_t r = 0; r < band_count; ++r) {
    const uint32_t band_height = ys[r + 1] - ys[r];
    // The rows of the band in place so far, and whether the reading stopped (at the end or at a
    // fault).
    std::mutex m;
    std::condition_variable arrived;
    uint32_t in_place = 0;
    bool stopped = false;
    Status read;
    // Task 0 reads the band (rows come in order, one task at a time); every other task encodes a
    // tile as far as the rows in place allow, then waits for the next strip. Task 0 is the first
    // one taken, so it never waits behind them.
    parallel_for(tile_columns + 1, [&](size_t t) {
      if (t == 0) {
        for (uint32_t y = 0; y < band_height && read;) {
          const uint32_t end = std::min(band_height, y + strip_rows);
          for (; y < end && read; ++y) read = source.read_row(band.get() + y * row_bytes);
          std::lock_guard<std::mutex> lock(m);
          if (read) in_place = end;
          stopped = !read || end == band_height;
          arrived.notify_all();
        }
        return;
      }
      const size_t c = t - 1;
      // Made here, beside the reading, not before it: an encoder sets up a few hundred kilobytes.
      encoders[c] = std::make_unique<image::PngRowEncoder>(
          xs[c + 1] - xs[c], band_height, image::PngColourSpace::Unmarked, band.get() + size_t{xs[c]} * 4, row_bytes);
      for (uint32_t done = 0; done < band_height;) {
        {
          std::unique_lock<std::mutex> lock(m);
          arrived.wait(lock, [&] { return in_place > done || stopped; });
          if (in_place == done) return;  // the reading failed
          done = in_place;
        }
        encoders[c]->advance(done);
      }
      auto png = encoders[c]->finish();
      encoders[c].reset();
      if (png)
        encoded[r * tile_columns + c] = std::move(*png);
      else
        tile_status[c] = std::move(png).error();
    });
    TRY(std::move(read));
    for (Status& st : tile_status) TRY(std::move(st));
    progress.items("tiles encoded", (r + 1) * tile_columns, tile_count);
    if (staged) {
      if (writer.joinable()) writer.join();
      try {
        writer = std::thread(write_band, r);
      } catch (const std::system_error&) {
        write_band(r);
      }
    }
  }
  if (writer.joinable()) writer.join();
  band.reset();
  TRY(source.finish());
  const uint64_t columns = xs.size() - 1, rows = ys.size() - 1;
  TRY_ASSIGN(auto context, open_local_delivery(delivery));
  if (context && columns * rows > 2000) {
    return Error("canvas delivery supports at most 2000 tiles per operation; use a smaller grid or --no-attach");
  }
  // The tiles and the manifest are written beside the output and moved into place together.
  if (!staged) {
    TRY(create_parent_directories(output_dir));
    TRY_ASSIGN(StagedDirectory late, StagedDirectory::create(output_dir));
    staged.emplace(std::move(late));
  }
  TRY(std::move(early_write));
  const std::string dir = output_dir.empty() || output_dir.back() == '/' ? output_dir : output_dir + "/";

  nlohmann::json tiles = nlohmann::json::array();
  std::vector<LocalArtifact> artifacts;
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < columns; ++c) {
      const uint32_t x = xs[c], y = ys[r], w = xs[c + 1] - xs[c], h = ys[r + 1] - ys[r];
      const std::string name = grid_tile_name(r, c);
      const size_t i = size_t{r} * columns + c;
      if (!written[i]) TRY(write_tile(i));
      progress.items("tiles written", i + 1, tile_count);
      tiles.push_back({{"column", c}, {"file", name}, {"height", h}, {"row", r}, {"width", w}, {"x", x}, {"y", y}});
      artifacts.push_back(LocalArtifact{dir + name, "image"});
    }
  }
  nlohmann::json manifest = {
      {"columns", columns}, {"height", height},          {"rows", rows},
      {"source", file},     {"tiles", std::move(tiles)}, {"width", width},
  };
  TRY(staged->write_file("manifest.json", manifest.dump(2)));
  TRY(place_output_directory(*staged));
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
