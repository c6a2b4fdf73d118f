/*
 * Extracts frames from a video with ffmpeg into a staging directory, describes them in a manifest
 * and moves the result into place. build_frame_filter ends its chain with showinfo, whose log
 * lines ShowinfoCounter counts for progress while ffmpeg runs and showinfo_frame_times reads once
 * it has ended. The files, sorted by name, and the logged times are joined by position, so their
 * counts must agree. Delivery and the report come after the move and use the final paths.
 */
#include "local/video_frames.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/ascii_text.hpp"
#include "common/child_process.hpp"
#include "common/hash.hpp"
#include "common/json_reader.hpp"
#include "common/os_error.hpp"
#include "common/progress.hpp"
#include "common/staged_directory.hpp"
#include "local/tool_files.hpp"

namespace tandrel::local {

namespace fs = std::filesystem;

namespace {

// Has ffprobe count the frames of the first video stream and returns the count less one, since
// indices start at 0: a count of "250" gives 249.
Result<uint32_t> last_frame_index(const std::string& video) {
  const auto ffprobe = find_on_path("ffprobe");
  if (!ffprobe) {
    return error_with_cause("ffprobe is required to locate the last decoded frame", Error("not found on PATH"));
  }
  // -count_frames makes ffprobe decode the stream and count what it reads, so this takes longer
  // the longer the video is.
  auto run = run_captured(*ffprobe, {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                                     "stream=nb_read_frames", "-of", "json", "file:" + video});
  if (!run) return error_with_cause("ffprobe is required to locate the last decoded frame", std::move(run).error());
  if (!run->exit.success()) return Error("ffprobe could not count decoded frames");
  TRY_ASSIGN(nlohmann::json probe, json_reader::parse_generic(run->out));
  const nlohmann::json* count = nullptr;
  // The type and presence tests must come before the subscripts: operator[] throws on a JSON value
  // of the wrong type, and here it would add a missing member to the object.
  if (probe.is_object() && probe.contains("streams") && probe["streams"].is_array() && !probe["streams"].empty() &&
      probe["streams"][0].is_object() && probe["streams"][0].contains("nb_read_frames")) {
    count = &probe["streams"][0]["nb_read_frames"];
  }
  if (!count || !count->is_string()) return Error("video has no countable decoded frames");
  const std::string text = count->get<std::string>();
  uint64_t value = 0;
  // Ten digits are enough for the largest 32-bit value. The limit also means that a longer text,
  // whose value could wrap around in the loop, is already marked as refused.
  bool digits = !text.empty() && text.size() <= 10;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
    value = value * 10 + uint64_t(c - '0');
  }
  // Zero must be refused before the subtraction below, which would otherwise wrap to the largest
  // index.
  if (!digits || value < 1 || value > 4294967295ull) return Error("video has no countable decoded frames");
  return static_cast<uint32_t>(value - 1);
}

// The final component of the output path, or nothing when it names no directory of its own.
std::optional<std::string> final_name(const std::string& output) {
  // filename() is empty for a path ending in a slash, so "out/" is cut to "out" first. The loop
  // leaves a lone "/" alone, and that yields no name.
  std::string trimmed = output;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string name = fs::path(trimmed).filename().string();
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  if (!require_utf8_path(name, "output")) return std::nullopt;
  return name;
}

// 24 becomes "24.000". The largest float has 39 digits before the point, so the buffer has room
// for it.
std::string fps_three_decimals(float fps) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", double(fps));
  return buf;
}

}  // namespace

// Joins the filter stages with commas in the order in which frames pass through them. Indices 3
// and 7 with start 0 and neither end nor size give select=eq(n\,3)+eq(n\,7),trim=start=0,showinfo.
std::string build_frame_filter(const args::video::VideoExtractFramesArgs& o, const std::vector<uint32_t>& indices) {
  std::vector<std::string> parts;
  if (!indices.empty()) {
    std::string select = "select=";
    for (size_t i = 0; i < indices.size(); ++i) {
      if (i) select += "+";
      // The backslash keeps the comma inside the expression; a bare one would end the filter. The
      // "+" acts as an "or", since select passes a frame when the sum is not zero.
      select += "eq(n\\," + std::to_string(indices[i]) + ")";
    }
    parts.push_back(std::move(select));
  }
  // Trim comes after select, so n counts from the first decoded frame of the video and not from
  // the start of the range. A selected frame outside the range is dropped here and shows up later
  // as a missing file.
  std::string trim_part = "trim=start=" + shortest_decimal(o.start);
  if (o.end) trim_part += ":end=" + shortest_decimal(*o.end);
  parts.push_back(std::move(trim_part));
  // Left out when indices are given, because resampling to a fixed rate could repeat or drop the
  // selected frames.
  if (indices.empty()) parts.push_back("fps=" + shortest_decimal(o.fps) + ":start_time=" + shortest_decimal(o.start));
  if (o.width && o.height) {
    const std::string w = std::to_string(*o.width), h = std::to_string(*o.height);
    // Scales to fit inside the box with the proportions kept, then centres the picture on black:
    // 1000x500 in a 200x200 box becomes 200x100 with 50 black rows above and below.
    parts.push_back("scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
                    ":(ow-iw)/2:(oh-ih)/2:color=black");
  }
  // Last in the chain, so that it logs the frames that leave the filters, one timestamp line for
  // each.
  parts.push_back("showinfo");
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ",";
    out += parts[i];
  }
  return out;
}

// Expects the whole log so far on each call, not just the new part, because scanned_ remembers
// where the last complete line ended. A line still missing its newline waits for a later call and
// so is not counted twice. Returns whether the count rose.
bool ShowinfoCounter::add(std::string_view text) {
  const std::size_t before = frames_;
  for (std::size_t end; (end = text.find('\n', scanned_)) != std::string_view::npos; scanned_ = end + 1) {
    const std::string_view line = text.substr(scanned_, end - scanned_);
    if (line.find("Parsed_showinfo") != std::string_view::npos && line.find(" pts_time:") != std::string_view::npos) {
      ++frames_;
    }
  }
  return frames_ != before;
}

// Uses the same line test as ShowinfoCounter::add, but also accepts a last line without a newline,
// since the log is complete by now.
std::vector<double> showinfo_frame_times(std::string_view text) {
  std::vector<double> times;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    pos = end + 1;
    if (line.find("Parsed_showinfo") == std::string_view::npos || line.find(" pts_time:") == std::string_view::npos) {
      continue;
    }
    // 9 is the length of "pts_time:". The value runs up to the next white space, so "pts_time:1.5
    // pos:0" gives 1.5.
    std::string_view rest = line.substr(line.find("pts_time:") + 9);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    size_t word_end = 0;
    while (word_end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[word_end]))) ++word_end;
    const std::string word(rest.substr(0, word_end));
    if (word.empty()) continue;
    char* parse_end = nullptr;
    // strtod does not reset errno on success, so a stale ERANGE would discard a good value.
    errno = 0;
    const double value = std::strtod(word.c_str(), &parse_end);
    // The whole word must be a number. A frame line without a usable time is skipped, which leaves
    // the caller with fewer times than files, and it then refuses the result.
    if (parse_end != word.c_str() + word.size() || errno == ERANGE) continue;
    times.push_back(value);
  }
  return times;
}

// ffmpeg reads "%" in an output pattern as the start of a number field, and "%%" as a plain
// percent sign: "/a%b" becomes "/a%%b".
std::string escape_output_pattern_directory(std::string_view directory) {
  std::string out;
  for (char c : directory) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// Runs the numbered steps in order and returns at the first failure. An existing output directory
// keeps its place and its contents until step 13, so a failed download, extraction or conversion
// leaves the earlier frames there.
Result<CommandOutput> extract_video_frames(const args::video::VideoExtractFramesArgs& o,
                                           const LocalDeliveryArgs& delivery_args, const OwnedVideoDownload& download) {
  const std::string output = o.output.string();
  const std::optional<std::string> input = o.input ? std::optional(o.input->string()) : std::nullopt;
  // 1. Validation, before anything runs or exists.
  const bool start_ok = o.start == 0 || (std::isfinite(o.start) && o.start > 0);
  // An end equal to the start is refused as well, and the isfinite tests keep NaN and infinity out
  // of the filter text.
  if (!start_ok || (o.end && (!std::isfinite(*o.end) || !(*o.end > o.start)))) {
    return Error("range must satisfy 0 <= start < end");
  }
  // Finds the first neighbours that do not rise, so 3, 7, 7 is refused. The strict order matters
  // later: select emits frames in video order and once each, and the manifest pairs file i with
  // index i.
  if (o.frame_index.size() > 2000 ||
      std::adjacent_find(o.frame_index.begin(), o.frame_index.end(), [](uint32_t a, uint32_t b) { return b <= a; }) !=
          o.frame_index.end()) {
    return Error("frame indices must be strictly increasing, at most 2000");
  }
  if (o.width.has_value() != o.height.has_value()) return Error("--width and --height must be provided together");
  if (output.empty()) return Error("output directory must not be empty");
  struct stat st {};
  const bool output_exists = ::stat(output.c_str(), &st) == 0;
  if (output_exists && !S_ISDIR(st.st_mode)) return Error("video frame output must be a directory: " + output);
  if (output_exists && !o.overwrite) return Error("output directory already exists: " + output + " (use --overwrite)");
  // The manifest and the report record these paths as text.
  if (input) TRY(require_utf8_path(*input, "--input"));
  TRY(require_utf8_path(output, "--output"));

  // 2. ffmpeg must start at all.
  const auto ffmpeg = find_on_path("ffmpeg");
  if (!ffmpeg || !run_captured(*ffmpeg, {"-version"})) {
    return Error("ffmpeg is required for video frame extraction; install it and ensure it is on PATH");
  }

  // 3. Canvas delivery.
  TRY_ASSIGN(auto delivery, open_local_delivery(delivery_args));

  // 4. Staging beside the output, so the final rename never crosses file systems.
  std::string trimmed = output;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const fs::path output_path = fs::absolute(trimmed);
  const auto name = final_name(output);
  // The name is part of the condition so that no parent directories are created for an output such
  // as "a/..", which is refused just below.
  if (const fs::path parent = fs::path(trimmed).parent_path(); !parent.empty() && name) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return error_with_cause("create output directory " + parent.string(), os_error(ec.value()));
  }
  if (!name) return Error("output must name a directory: " + output);
  TRY_ASSIGN(StagedDirectory staged, StagedDirectory::create(output_path));
  const std::string staging = staged.path().string();

  // 5. The video: a local file, or the owned resource downloaded into the staging directory.
  std::string video;
  std::optional<std::string> downloaded;
  if (input) {
    auto resolved = canonical_path(*input);
    if (!resolved) return error_with_cause("read input video " + *input, std::move(resolved).error());
    video = *resolved;
  } else if (o.resource_id) {
    if (o.resource_id->empty() || !is_ascii_id(*o.resource_id)) return Error("invalid resource ID");
    if (!download) return Error("video extract-frames --resource-id needs the platform");
    // The staging directory becomes the output, so this file has to be removed once ffmpeg has
    // read it. Its .tmp ending keeps it apart from the extracted .png files.
    downloaded = staging + "/input-video.tmp";
    TRY(download(*o.resource_id, *downloaded));
    video = *downloaded;
  } else {
    return Error("video input required");
  }
  if (::stat(video.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Error("input video is not a regular file");

  // 6. Indices.
  std::vector<uint32_t> indices = o.frame_index;
  // A position replaces the given indices. The last frame can be found only now, because ffprobe
  // needs the video in place.
  if (o.position == "first") {
    indices = {0};
  } else if (o.position == "last") {
    TRY_ASSIGN(uint32_t last, last_frame_index(video));
    indices = {last};
  }
  // Separates the two modes from here on: selected frames have a known count and source indices,
  // while sampling at a rate has neither.
  const bool by_index = !indices.empty();

  // 7-8. Extraction. Inputs carry "file:" so a ":" in a name is never read as a protocol; the
  // output pattern is absolute with "%" in its directory doubled.
  const std::string filter = build_frame_filter(o, indices);
  const std::string pattern = escape_output_pattern_directory(staging) + "/frame-%04d.png";
  // An owned video has no name of its own on this machine: the line names the resource.
  const std::string source = input ? fs::path(*input).filename().string() : "resource " + *o.resource_id;
  const Progress progress("extract frames from " + source);
  std::optional<uint64_t> wanted;
  if (by_index) wanted = indices.size();
  ShowinfoCounter counter;
  auto follow = [&](const CapturedRun& so_far) {
    // Reports only when a new frame line has arrived, not for other log output. Without indices
    // the total stays empty, as it is not known in advance.
    if (counter.add(so_far.err)) progress.items("frames extracted", counter.frames(), wanted);
  };
  // The info log level is needed because showinfo writes at that level; a quieter one would leave
  // no timestamps to read. Passthrough stops ffmpeg from repeating or dropping frames to even out
  // the rate, which would break the match between files and log lines.
  auto run = run_captured(*ffmpeg,
                          {"-hide_banner", "-loglevel", "info", "-y", "-i", "file:" + video, "-map", "0:v:0", "-an",
                           "-vf", filter, "-fps_mode", "passthrough", pattern},
                          progress.watched() ? std::function<void(const CapturedRun&)>(follow) : nullptr);
  if (!run) return error_with_cause("run ffmpeg", std::move(run).error());
  if (!run->exit.success()) {
    std::string detail = ascii_trimmed(run->err);
    // ffmpeg may fail without a word, for instance when a signal ends it; the exit status is then
    // the only detail.
    if (detail.empty()) detail = run->exit.describe();
    return Error("ffmpeg frame extraction failed: " + detail);
  }

  // 9. The frames.
  if (downloaded) ::unlink(downloaded->c_str());
  std::vector<std::string> pngs;
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return error_with_cause("read extracted frames in " + staging, os_error(ec.value()));
  for (const auto& entry : it) {
    if (entry.path().extension() == ".png") pngs.push_back(entry.path().string());
  }
  std::sort(pngs.begin(), pngs.end());
  // A successful exit does not prove that there are frames: a range beyond the end of the video
  // selects none.
  if (pngs.empty()) return Error("ffmpeg completed without producing any frames");
  std::vector<std::string> files;
  for (const std::string& png : pngs) {
    if (o.format != "webp") {
      // Bare names, without the staging path, because that directory is renamed in step 13.
      files.push_back(fs::path(png).filename().string());
      continue;
    }
    progress.items("frames converted to WebP", files.size(), pngs.size());
    auto image = decode_png_file(png, [](uint32_t w, uint32_t h) { return check_image_dimensions(w, h); });
    if (!image) return error_with_cause("decode extracted frame " + png, std::move(image).error());
    const std::string webp = fs::path(png).replace_extension("webp").string();
    auto encoded = encode_webp_lossless(*image);
    if (!encoded) return error_with_cause("encode WebP frame " + webp, std::move(encoded).error());
    if (auto s = write_new_file(webp, *encoded, Sync::no, PathInError::yes); !s) {
      return error_with_cause("encode WebP frame " + webp, std::move(s).error());
    }
    // Removed straight after its WebP copy is written, so the output does not hold the frame in
    // both formats.
    if (::unlink(png.c_str()) != 0) {
      return error_with_cause("remove temporary PNG frame " + png, last_os_error());
    }
    files.push_back(fs::path(webp).filename().string());
  }

  // 10-11. Times.
  const std::vector<double> times = showinfo_frame_times(run->err);
  // Names come from the directory and times from the log; with unequal counts the frames would be
  // given the times of others.
  if (times.size() != files.size()) return Error("could not associate all extracted frames with timestamps");
  // An index past the end yields no file: 5 and 900 in a video of 300 frames leave one file, and
  // indices[i] would no longer describe files[i].
  if (by_index && indices.size() != files.size()) {
    return Error("some requested frame indices are outside the video or selected time range");
  }

  // 12. Manifest.
  nlohmann::json frames = nlohmann::json::array();
  for (size_t i = 0; i < files.size(); ++i) {
    // A frame lasts until the next extracted one, and the last, having no successor, gets one
    // period of the rate. Times 0 and 0.5 at 2 fps give 500 ms twice; selected frames at 1 s and 4
    // s make the first last 3000 ms.
    const double duration = i + 1 < times.size() ? (times[i + 1] - times[i]) * 1000.0 : 1000.0 / double(o.fps);
    frames.push_back({{"durationMs", duration},
                      {"file", files[i]},
                      {"index", i},
                      {"sourceFrameIndex", by_index ? nlohmann::json(indices[i]) : nlohmann::json(nullptr)},
                      {"timeMs", times[i] * 1000.0}});
  }
  nlohmann::json manifest = {{"end", o.end ? nlohmann::json(*o.end) : nlohmann::json(nullptr)},
                             {"fps", by_index ? nlohmann::json(nullptr) : nlohmann::json(double(o.fps))},
                             {"frames", std::move(frames)},
                             {"input", input ? nlohmann::json(*input) : nlohmann::json(nullptr)},
                             {"resourceId", o.resource_id ? nlohmann::json(*o.resource_id) : nlohmann::json(nullptr)},
                             {"start", o.start}};
  const std::string manifest_text = dump_json_pretty(manifest);
  // Written before the commit, so that the manifest and its frames appear at the output together.
  TRY(write_new_file(staging + "/manifest.json", manifest_text, Sync::no, PathInError::yes));

  // 13. Install: an existing output is moved aside first and removed only once the new frames
  // are in place.
  TRY(staged.commit_replacing([&](const ReplaceFailure& failure) -> std::optional<Error> {
    // Gives each failed step its own message. When remove_backup fails the new frames are already
    // in place, so the message names the old directory that was left behind.
    switch (failure.step) {
      case ReplaceFailure::Step::move_aside:
        return error_with_cause("move existing output directory " + output, failure.cause);
      case ReplaceFailure::Step::move_in:
        return error_with_cause("move extracted frames to " + output, failure.cause);
      case ReplaceFailure::Step::remove_backup:
        return error_with_cause("remove previous output directory " + failure.backup.string(), failure.cause);
    }
    return std::nullopt;
  }));

  // 14. Delivery.
  std::vector<LocalArtifact> artifacts;
  // Built from the final output path, so this must follow the commit; the staged paths no longer
  // exist by then.
  for (const std::string& file : files) artifacts.push_back(LocalArtifact{(fs::path(output) / file).string(), "image"});
  TRY_ASSIGN(auto canvas, deliver_local_files(delivery, artifacts));

  // 15. Report.
  if (!o.json) {
    return text_output("Extracted " + std::to_string(files.size()) + " frames at " + fps_three_decimals(o.fps) +
                       " FPS to " + output + "\n");
  }
  nlohmann::json report = {{"format", o.format},
                           {"fps", double(o.fps)},
                           {"frameCount", files.size()},
                           {"height", o.height ? nlohmann::json(*o.height) : nlohmann::json(nullptr)},
                           {"input", input ? nlohmann::json(*input) : nlohmann::json(nullptr)},
                           {"manifest", (fs::path(output) / "manifest.json").string()},
                           {"output", output},
                           {"resourceId", o.resource_id ? nlohmann::json(*o.resource_id) : nlohmann::json(nullptr)},
                           {"width", o.width ? nlohmann::json(*o.width) : nlohmann::json(nullptr)}};
  // The canvas member appears only when the delivery returned a value; other absent values are
  // written as null.
  if (canvas) report["canvas"] = std::move(*canvas);
  return text_output(dump_json_document(report));
}

}  // namespace tandrel::local
