/*
 * Turns a JSON plan of still images into one sprite sheet or one animated GIF, with a JSON sidecar
 * describing the layout and timing. The plan is parsed into plain records first, and
 * run_compose_sequence then checks their limits, loads and crops the frames, and derives the cell
 * size from the largest of them. Sheet and GIF share that path and part only for the size checks
 * and the encoding. The encoded bytes stay in memory until all of that has succeeded; then the
 * output, the sidecar and, with a canvas, the delivery of both follow in that order.
 */
#include "local/compose_sequence.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/file_io.hpp"
#include "common/json_reader.hpp"
#include "common/os_error.hpp"
#include "common/progress.hpp"
#include "local/gif_animation.hpp"
#include "local/tool_files.hpp"

namespace tandrel::local {

namespace fs = std::filesystem;
namespace jr = json_reader;

Status read_value(const jr::Node& node, ComposeFrame& out) {
  return jr::read_record(node, "ComposeFrame", jr::UnknownFields::reject,
                         {
                             jr::required("file", out.file),
                             jr::optional_with("sourceRect",
                                               [&out](const jr::Node& n) -> Status {
                                                 // Read at whatever length the list has, so that a
                                                 // wrong count can be named: three numbers give
                                                 // "invalid length 3, expected an array of length 4".
                                                 std::optional<std::vector<uint32_t>> rect;
                                                 TRY(jr::read_value(n, rect));
                                                 if (!rect) {
                                                   out.source_rect.reset();
                                                   return {};
                                                 }
                                                 if (rect->size() != 4) {
                                                   return jr::error_at("invalid length " +
                                                                           std::to_string(rect->size()) +
                                                                           ", expected an array of length 4",
                                                                       n.end());
                                                 }
                                                 // Only the shape is settled here. Whether the
                                                 // rectangle fits is checked in run_compose_sequence,
                                                 // once the image and its size are known.
                                                 out.source_rect = {(*rect)[0], (*rect)[1], (*rect)[2], (*rect)[3]};
                                                 return {};
                                               }),
                             jr::optional("durationMs", out.duration_ms),
                         });
}

namespace {

enum class ComposeKind { Sheet, Gif };

// A frame after cropping. All of them are held at once because the default cell size depends on
// the largest.
struct LoadedFrame {
  RgbaImage image;
  uint32_t duration_ms = 0;
};

// Nothing but the final name of `path` as UTF-8 text, or nothing.
std::optional<std::string> utf8_file_name(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  if (name.empty() || !require_utf8_path(name, "file")) return std::nullopt;
  return name;
}

// Refuses with `message` when `path` is the same file as `input`. The canonical forms are
// compared, so two spellings of one path still match; a `path` that does not exist yet cannot be
// an input. This applies with --overwrite too.
Status refuse_replacing(const std::string& path, const std::string& input, const char* message) {
  if (!path_exists(path)) return {};
  TRY_ASSIGN(std::string target, canonical_path(path));
  TRY_ASSIGN(std::string source, canonical_path(input));
  if (target == source) return Error(message);
  return {};
}

// The output and its sidecar go to the canvas as one file group, so the canvas must take groups;
// both are settled before anything is written.
// With --no-attach the context is null.
Result<LocalDeliveryContext> open_group_delivery(const LocalDeliveryArgs& args) {
  auto opened = open_local_delivery(args);
  if (!opened) return std::move(opened).error();
  LocalDeliveryContext context = opened->value_or(nullptr);
  if (context) TRY(context->require_file_groups());
  return context;
}

// The animation group: the output first, depending on its sidecar.
std::string animation_group(const std::string& output_name, const std::string& sidecar_name, ImageFormat format) {
  const bool gif = format == ImageFormat::Gif;
  const char* mime = gif ? "image/gif" : format == ImageFormat::WebP ? "image/webp" : "image/png";
  nlohmann::json group = {
      {"schemaVersion", 1},
      {"kind", "animation"},
      {"entryPath", output_name},
      {"files",
       nlohmann::json::array({{{"path", output_name},
                               {"role", gif ? "preview" : "spritesheet"},
                               {"mimeType", mime},
                               {"dependencies", nlohmann::json::array({sidecar_name})}},
                              {{"path", sidecar_name}, {"role", "manifest"}, {"mimeType", "application/json"}}})},
  };
  // dump() throws on text that is not UTF-8, so both names must have passed utf8_file_name first.
  return group.dump();
}

}  // namespace

// Checks structure only; counts, ranges and combinations of members are left to
// run_compose_sequence.
Result<ComposePlan> parse_compose_plan(std::string_view text) {
  ComposePlan plan;
  TRY(jr::decode_document(text, [&plan](const jr::Node& node) {
    return jr::read_record(node, "ComposePlan", jr::UnknownFields::reject,
                           {
                               jr::required("frames", plan.frames),
                               jr::optional("columns", plan.columns),
                               jr::optional("cellWidth", plan.cell_width),
                               jr::optional("cellHeight", plan.cell_height),
                               jr::optional("padding", plan.padding),
                               jr::optional("repeats", plan.repeats),
                           });
  }));
  return plan;
}

// Only the last extension is replaced: "out/walk.v2.png" gives "out/walk.v2.json". Outputs that
// differ in extension alone, such as walk.png and walk.gif, share one sidecar path.
std::string compose_sidecar_path(const std::string& output) {
  return fs::path(output).replace_extension("json").string();
}

Result<CommandOutput> run_compose_sequence(const args::image::ComposeArgs& o, const LocalDeliveryArgs& delivery_args) {
  const std::string output = o.output.string(), plan_path = o.plan.string();
  // The sidecar records the output path as text, so it must be text.
  TRY(require_utf8_path(output, "--output"));
  const std::string sidecar = compose_sidecar_path(output);
  for (const std::string& path : {output, sidecar}) {
    TRY(refuse_replacing(path, plan_path, "output cannot replace the input plan"));
  }
  if (!o.overwrite && (path_exists(output) || path_exists(sidecar))) {
    return Error("output or sidecar already exists; choose a new output or explicitly use --overwrite");
  }
  TRY_ASSIGN(ImageFormat format, image_format_from_extension(output));
  if (format != ImageFormat::Png && format != ImageFormat::Gif && format != ImageFormat::WebP) {
    return Error("sequence output must be PNG, WebP or GIF");
  }
  const ComposeKind kind = format == ImageFormat::Gif ? ComposeKind::Gif : ComposeKind::Sheet;

  TRY_ASSIGN(std::string plan_text, read_input_file(plan_path, 8'388'608, "plan exceeds 8 MiB"));
  TRY_ASSIGN(ComposePlan plan, parse_compose_plan(plan_text));

  const size_t n = plan.frames.size();
  // The layout below relies on at least one frame: without `columns` the frame count becomes the
  // divisor for the rows.
  if (n < 1 || n > 2000) return Error("plan must contain 1..2000 frames");
  // Zero columns would divide by zero when the rows are counted.
  if ((plan.columns && *plan.columns == 0) || (plan.cell_width && *plan.cell_width == 0) ||
      (plan.cell_height && *plan.cell_height == 0)) {
    return Error("columns and cell dimensions must be positive");
  }
  // Needs its own limit, because a sheet with a single cell uses no padding and its size check
  // would let any value through.
  if (plan.padding > 32768) return Error("padding exceeds 32768");
  // A padding of 0 equals the default and is accepted. `repeats` is accepted for sheets as well,
  // where it is only recorded in the sidecar.
  if (kind == ComposeKind::Gif && (plan.columns || plan.padding != 0)) {
    return Error("GIF does not accept sheet columns or padding");
  }

  // Relative frame paths start from the plan's directory, not the working directory: "1.png" in
  // sprites/plan.json is sprites/1.png.
  const fs::path plan_dir = fs::path(plan_path).parent_path();
  std::vector<LoadedFrame> frames;
  frames.reserve(n);
  uint64_t total_pixels = 0;
  uint32_t max_width = 0, max_height = 0;
  const Progress progress("compose " + fs::path(output).filename().string());
  for (const ComposeFrame& frame : plan.frames) {
    progress.items("frames read", frames.size(), n);
    // GIF delays count hundredths of a second, so 125 ms is refused for a GIF but is fine for a
    // sheet.
    if (frame.duration_ms < 1 || frame.duration_ms > 60000 || (kind == ComposeKind::Gif && frame.duration_ms % 10)) {
      return Error("durationMs must be 1..60000; GIF durations must be multiples of 10ms");
    }
    const fs::path file(frame.file);
    const std::string input = file.is_absolute() ? file.string() : (plan_dir / file).string();
    for (const std::string& path : {output, sidecar}) {
      TRY(refuse_replacing(path, input, "output cannot replace a frame input"));
    }
    TRY_ASSIGN(RgbaImage image, load_static_image(input));
    if (frame.source_rect) {
      const auto [x, y, w, h] = *frame.source_rect;
      TRY(check_image_dimensions(w, h));
      // The sums are taken in 64 bits. In 32 bits, x = 4294967295 with w = 2 would wrap to 1 and
      // pass as inside the image.
      if (uint64_t{x} + w > image.width || uint64_t{y} + h > image.height) {
        return Error("sourceRect exceeds frame bounds");
      }
      image = copy_rect(image, x, y, w, h);
    }
    // Counts pixels after cropping, so a small rectangle of a large image adds only its own area.
    total_pixels += uint64_t{image.width} * image.height;
    if (total_pixels > 100'000'000) return Error("input frames exceed 100 million pixels");
    max_width = std::max(max_width, image.width);
    max_height = std::max(max_height, image.height);
    frames.push_back(LoadedFrame{std::move(image), frame.duration_ms});
  }

  // Width and height are taken separately, possibly from different frames: 40x10 and 20x30 give a
  // 40x30 cell.
  const uint32_t cell_w = plan.cell_width.value_or(max_width);
  const uint32_t cell_h = plan.cell_height.value_or(max_height);
  if (cell_w < max_width || cell_h < max_height) {
    return Error("cell dimensions must contain every frame; frames are never silently resized");
  }
  TRY(check_image_dimensions(cell_w, cell_h));
  // Capped at the frame count so that no column stays empty; without `columns` all frames go in
  // one row.
  const uint64_t columns = plan.columns ? std::min<uint64_t>(*plan.columns, n) : n;
  // Rounds up: 7 frames in 3 columns give (7 + 2) / 3 = 3 rows.
  const uint64_t rows = (n + columns - 1) / columns;
  // A GIF keeps these values, so its sidecar reports the cell size as the whole size.
  uint64_t sheet_w = cell_w, sheet_h = cell_h;
  if (kind == ComposeKind::Sheet) {
    // Padding lies between cells, not around the sheet: 3 columns of 32 with padding 2 make 96 + 4
    // = 100.
    sheet_w = columns * cell_w + (columns - 1) * plan.padding;
    sheet_h = rows * cell_h + (rows - 1) * plan.padding;
    if (sheet_w > 32768 || sheet_h > 32768) return Error("sheet dimensions exceed 32768");
    TRY(check_image_dimensions(static_cast<uint32_t>(sheet_w), static_cast<uint32_t>(sheet_h)));
  } else {
    TRY(check_image_dimensions(cell_w, cell_h));
    if (uint64_t{cell_w} * cell_h * n > 250'000'000) return Error("GIF exceeds 250 million frame pixels");
  }

  // Opened before encoding and writing, so a canvas that cannot take file groups stops the command
  // while the disk is still untouched.
  TRY_ASSIGN(LocalDeliveryContext delivery, open_group_delivery(delivery_args));

  // Encoding, in memory.
  nlohmann::json frame_entries = nlohmann::json::array();
  std::vector<uint8_t> encoded;
  if (kind == ComposeKind::Sheet) {
    RgbaImage sheet(static_cast<uint32_t>(sheet_w), static_cast<uint32_t>(sheet_h));
    for (size_t i = 0; i < n; ++i) {
      const RgbaImage& image = frames[i].image;
      // Frame 4 of a 3-column sheet with 32-pixel cells and padding 2 lands at x = 1 * 34, y = 1 *
      // 34. The casts lose nothing, since the sheet is at most 32768 per side.
      const uint32_t x = static_cast<uint32_t>((i % columns) * (uint64_t{cell_w} + plan.padding));
      const uint32_t y = static_cast<uint32_t>((i / columns) * (uint64_t{cell_h} + plan.padding));
      for (uint32_t row = 0; row < image.height; ++row) {
        std::copy(image.row(row), image.row(row) + size_t{image.width} * 4, sheet.at(x, y + row));
      }
      frame_entries.push_back({{"index", i},
                               {"x", x},
                               {"y", y},
                               {"width", image.width},
                               {"height", image.height},
                               {"durationMs", frames[i].duration_ms}});
    }
    // Releases the source pixels before encoding. From here on `n` is the frame count, as `frames`
    // is empty.
    frames.clear();
    if (format == ImageFormat::Png) {
      TRY_ASSIGN(encoded, encode_png(sheet));
    } else {
      TRY_ASSIGN(encoded, encode_webp_lossless(sheet));
    }
  } else {
    // A loop count of 0 inside a GIF means forever, while 0 in the plan means play once, so it
    // maps to none(), which writes no loop block. An absent value loops forever.
    GifRepeat repeat = !plan.repeats        ? GifRepeat::infinite()
                       : *plan.repeats == 0 ? GifRepeat::none()
                                            : GifRepeat::finite(*plan.repeats);
    GifEncoder gif(cell_w, cell_h, repeat);
    RgbaImage cell(cell_w, cell_h);
    for (size_t i = 0; i < n; ++i) {
      const RgbaImage& image = frames[i].image;
      // The one cell buffer serves every frame; without clearing, a smaller frame would show the
      // edges of the one before. Alpha 0 becomes transparent in the GIF.
      std::fill(cell.pixels.begin(), cell.pixels.end(), uint8_t{0});
      for (uint32_t row = 0; row < image.height; ++row) {
        std::copy(image.row(row), image.row(row) + size_t{image.width} * 4, cell.at(0, row));
      }
      // Milliseconds to hundredths, 120 to 12; exact because the loading loop refused other
      // durations.
      TRY(gif.add_frame(cell, frames[i].duration_ms / 10));
      // No x and y here, since each frame sits at the cell's top left corner.
      frame_entries.push_back(
          {{"index", i}, {"width", image.width}, {"height", image.height}, {"durationMs", frames[i].duration_ms}});
      // Frees each frame once encoded, so memory falls as the GIF grows.
      frames[i].image = RgbaImage();
    }
    TRY_ASSIGN(encoded, gif.finish());
  }

  TRY(create_parent_directories(output));
  nlohmann::json side = nlohmann::json::object();
  side["output"] = output;
  side["width"] = sheet_w;
  side["height"] = sheet_h;
  side["frames"] = std::move(frame_entries);
  side["cellWidth"] = cell_w;
  side["cellHeight"] = cell_h;
  // null keeps "not given" distinct from an explicit 0.
  side["repeats"] = plan.repeats ? nlohmann::json(*plan.repeats) : nlohmann::json(nullptr);
  const std::string side_text = dump_json_pretty(side);

  const WriteMode mode = o.overwrite ? WriteMode::Truncate : WriteMode::CreateNew;
  TRY(write_output_file(output, encoded, mode));
  TRY(write_output_file(sidecar, std::span(reinterpret_cast<const uint8_t*>(side_text.data()), side_text.size()),
                        mode));
  const auto output_name = utf8_file_name(output);
  if (!output_name) return Error("invalid output filename");
  const auto sidecar_name = utf8_file_name(sidecar);
  if (!sidecar_name) return Error("invalid manifest filename");
  if (delivery) {
    const fs::path parent = fs::path(output).parent_path();
    // A bare output name such as "walk.png" has an empty parent, which stands for the current
    // directory.
    const fs::path directory = parent.empty() ? fs::path(".") : parent;
    // Delivery takes the directory and file names, so both files must already be written. If it
    // fails, nothing here removes them.
    TRY_ASSIGN(nlohmann::json canvas,
               delivery->deliver_file_group(directory.string(), animation_group(*output_name, *sidecar_name, format)));
    // The canvas status is part of the printed result only; the sidecar on disk stays as written.
    side["canvas"] = std::move(canvas);
  }

  if (!o.json) return text_output("Saved " + std::to_string(n) + " frames to " + output + "\n");
  return text_output(dump_json_document(side));
}

}  // namespace tandrel::local
