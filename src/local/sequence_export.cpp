/*
 * Turns a frame plan file and the command's options into the JSON body of an export request.
 * prepare_sequence_export checks the options first, then loads the plan through read_frame_plan,
 * whose decoding reaches read_value for the array elements. The frames and the pixel totals are
 * checked next, and the output description and the body are built last. The first failing check
 * returns its error, so the order of the checks decides which message a user sees when several
 * things are wrong.
 */
#include "local/sequence_export.hpp"

#include <cmath>
#include <set>

#include "common/ascii_text.hpp"
#include "common/file_io.hpp"
#include "common/json_reader.hpp"
#include "local/local_image.hpp"

namespace tandrel::local {

using json = nlohmann::json;

// Found by the reader's lookup for the elements of the plan.
Status read_value(const json_reader::Node& node, ExportFrame& out) {
  // Must stay in the namespace of ExportFrame: argument-dependent lookup would not find it inside
  // the unnamed namespace below.
  return json_reader::read_record(node, "ExportFrame", json_reader::UnknownFields::reject,
                                  {
                                      json_reader::required("id", out.id),
                                      json_reader::required("sourceFrameIndex", out.source_frame_index),
                                      json_reader::required("timeMs", out.time_ms),
                                      json_reader::required("holdFrames", out.hold_frames),
                                  });
}

namespace {

// Division rounded up: 10 frames in 4 rows give (10 + 3) / 4 = 3 columns. b must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

Result<std::vector<ExportFrame>> read_frame_plan(const std::filesystem::path& path) {
  constexpr std::string_view kTooLarge = "frame plan exceeds 100 KiB";
  Result<std::string> read = read_input_file(path, kMaxFramePlanBytes, kTooLarge);
  // The size refusal is a message of its own; only a failed read is one of reading the plan.
  if (!read && read.error().kind() != ErrorKind::too_large) return std::move(read).error().context("read frame plan");
  // A too_large error passes the test above and is returned from here unchanged, without the "read
  // frame plan" context.
  TRY_ASSIGN(std::string text, std::move(read));
  std::vector<ExportFrame> frames;
  TRY(json_reader::decode_document(text, [&](const json_reader::Node& n) {
        return json_reader::read_value(n, frames);
      }).context("decode frame plan"));
  return frames;
}

Result<SequenceExportRequest> prepare_sequence_export(const args::video::ExportArgs& o, std::string generated_key) {
  // 1-4.
  if (o.format == "mp4") {
    // Tested first, so mp4 gets this answer whatever else is wrong with the options or the plan.
    return Error(
        "MP4 sequence export is temporarily skipped: production verification returned 4 frames/0.4s for a "
        "6-frame/0.6s plan (task_f84bbd79460c45cba62775134f6b6005). Use GIF or sprite-sheet until the server timing "
        "issue is resolved");
  }
  // Trimming serves the emptiness test alone; the request carries the ID as it was given.
  if (trim_ascii_space(o.tool.resource_id).empty()) return Error("--resource-id is required");
  // Written so that NaN and infinity fail too. 240 itself passes, 0 does not.
  if (!std::isfinite(o.source_fps) || !(o.source_fps > 0) || o.source_fps > 240) {
    return Error("source FPS must be in (0, 240]");
  }
  if (o.tool.task_output.output && !o.tool.task_output.overwrite && path_exists(o.tool.task_output.output->string())) {
    return Error("output already exists: " + o.tool.task_output.output->string());
  }

  // 5-7.
  TRY_ASSIGN(std::vector<ExportFrame> frames, read_frame_plan(o.frames));
  // Refusing an empty plan here is also what makes frames.size() usable as a default row or column
  // count, and so as a divisor, further down.
  if (frames.empty() || frames.size() > 300) return Error("frame plan must contain 1..300 frames");
  // Uniqueness is judged on trimmed IDs, so "a" and " a " collide, although the request sends the
  // untrimmed text.
  std::set<std::string> ids;
  std::uint64_t held = 0;
  for (const ExportFrame& frame : frames) {
    const std::string id = ascii_trimmed(frame.id);
    // insert().second is false for an ID seen before. A timeMs equal to the source duration still
    // passes.
    if (id.empty() || !ids.insert(id).second || frame.time_ms > o.source_duration_ms || frame.hold_frames < 1 ||
        frame.hold_frames > 60) {
      return Error(
          "invalid frame: require unique nonempty IDs, timeMs within source duration, and holdFrames in 1..60");
    }
    // Added after the range check, so the sum stays at or below 300 x 60 = 18000.
    held += frame.hold_frames;
  }

  // 8-9.
  const std::uint64_t area = std::uint64_t(o.width) * o.height;
  const bool gif = o.format == "gif";
  // A GIF has a second budget because held frames count again there. At 1000x1000, 300 plan frames
  // cost 300 million pixels and pass, but a GIF holding them for more than 2000 output frames in
  // total is refused.
  if (area * frames.size() > 500'000'000 || (gif && area * held > 2'000'000'000)) {
    return Error("frame plan exceeds server pixel-work limits");
  }
  json output = {{"kind", gif ? "gif" : "sprite_sheet"},
                 {"format", gif ? "gif" : "png"},
                 {"width", o.width},
                 {"height", o.height},
                 {"fps", o.fps},
                 {"loop", o.loop_playback}};
  if (gif) {
    if (o.columns || o.rows || o.spacing != 0) return Error("grid controls require --format sprite-sheet");
  } else {
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    // Vertical layout starts from the rows and derives the columns; otherwise it is the reverse.
    // Without the option, the whole plan becomes a single column or a single row.
    if (o.layout == "vertical") {
      rows = o.rows.value_or(static_cast<std::uint32_t>(frames.size()));
      columns = ceil_div(frames.size(), rows);
    } else {
      columns = o.columns.value_or(static_cast<std::uint32_t>(frames.size()));
      rows = ceil_div(frames.size(), columns);
    }
    // Spacing lies between cells and not around them: 3 columns of 100 pixels with spacing 10 are
    // 300 + 20 = 320 wide. A side of exactly 4096 is accepted.
    if (columns * o.width + (columns - 1) * o.spacing > 4096 || rows * o.height + (rows - 1) * o.spacing > 4096) {
      return Error("sprite sheet must fit within 4096x4096");
    }
    output["layout"] = o.layout;
    output["columns"] = columns;
    output["rows"] = rows;
    output["spacing"] = o.spacing;
  }

  // 10-11.
  std::string key = o.idempotency_key ? *o.idempotency_key : std::move(generated_key);
  // A key given as an option wins even when it is blank, and is then refused here instead of being
  // replaced by the generated one.
  if (trim_ascii_space(key).empty()) return Error("idempotency key must not be empty");
  json plan = json::array();
  for (const ExportFrame& frame : frames) {
    plan.push_back({{"holdFrames", frame.hold_frames},
                    {"id", frame.id},
                    {"sourceFrameIndex", frame.source_frame_index},
                    {"timeMs", frame.time_ms}});
  }
  // The key is copied into the body because the returned struct carries it as well; it may be
  // moved from only after the body is built.
  json body = {
      {"idempotencyKey", key},
      {"operation", "video.sequence_export"},
      {"output", std::move(output)},
      {"schemaVersion", "fenhollow.media_processing_request.v1"},
      {"sequence",
       {{"frames", std::move(plan)},
        {"schemaVersion", 2},
        {"source", {{"durationMs", o.source_duration_ms}, {"fps", o.source_fps}}}}},
      {"source", {{"resourceId", o.tool.resource_id}}},
  };
  return SequenceExportRequest{std::move(body), std::move(key), gif ? "gif" : "sprite_sheet"};
}

}  // namespace tandrel::local
