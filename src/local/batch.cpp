/*
 * Runs one image operation from a JSON plan over a list of input files and keeps a manifest.json
 * of how each one went. run_image_batch parses the plan, checks names and sizes of the whole list
 * and reaches the platform or the canvas delivery, and only then creates the output directory.
 * Each input is held as a PlannedItem whose arguments or error are settled before the first item
 * runs. run_item then handles the items one after another, in a child process or, for a rename, by
 * copying the bytes. The Batch object is the shared state: its JSON is changed in memory and saved
 * around each step. Local results go to the canvas together at the end, while background removal
 * leaves attaching to its children.
 */
#include "local/batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "common/ascii_text.hpp"
#include "common/child_process.hpp"
#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/progress.hpp"
#include "local/tool_files.hpp"

namespace tandrel::local {

namespace fs = std::filesystem;
namespace jr = json_reader;

namespace {

// Members of a variant record: its own fields, plus the `type` tag that selected it.
jr::Field tag_field() {
  // The records are read with UnknownFields::reject, so the tag has to be listed or it would be
  // refused as unknown. The reader does nothing because read_operation has already acted on the
  // value.
  return jr::optional_with("type", [](const jr::Node&) { return ok_status(); });
}

// Picks the variant by the `type` string, fills a local value and assigns it to `out` only after
// its record has been read, so a failed read leaves `out` as it was. Only the shape is checked
// here; run_image_batch checks the ranges, and operation_args checks what depends on the input's
// size.
Status read_operation(const jr::Node& node, BatchOperation& out) {
  if (!node.is_object()) return jr::invalid_type(node, "internally tagged enum Operation");
  const jr::Node* type = node.find("type");
  if (!type) return jr::error_at("missing field `type`", node.end());
  if (!type->is_string()) return jr::invalid_type(*type, "a string");
  const std::string& t = type->string();
  if (t == "scale") {
    batch_op::Scale v;
    TRY(jr::read_record(node, "variant Operation::Scale", jr::UnknownFields::reject,
                        {jr::optional("width", v.width), jr::optional("height", v.height),
                         jr::optional("factor", v.factor), tag_field()}));
    out = v;
  } else if (t == "crop") {
    batch_op::Crop v;
    TRY(jr::read_record(node, "variant Operation::Crop", jr::UnknownFields::reject,
                        {jr::required("x", v.x), jr::required("y", v.y), jr::required("width", v.width),
                         jr::required("height", v.height), tag_field()}));
    out = v;
  } else if (t == "remove-background") {
    out = batch_op::RemoveBackground{};
  } else if (t == "grid-split") {
    batch_op::GridSplit v;
    TRY(jr::read_record(node, "variant Operation::GridSplit", jr::UnknownFields::reject,
                        {jr::required("rows", v.rows), jr::required("columns", v.columns), tag_field()}));
    out = v;
  } else if (t == "auto-crop") {
    batch_op::AutoCrop v;
    TRY(jr::read_record(
        node, "variant Operation::AutoCrop", jr::UnknownFields::reject,
        {jr::optional("alpha_threshold", v.alpha_threshold), jr::optional("padding", v.padding), tag_field()}));
    out = v;
  } else if (t == "rename") {
    out = batch_op::Rename{};
  } else {
    return jr::unknown_variant(*type, {"scale", "crop", "remove-background", "grid-split", "auto-crop", "rename"});
  }
  return {};
}

Status read_entry(const jr::Node& node, BatchEntry& out) {
  return jr::read_record(node, "Entry", jr::UnknownFields::reject,
                         {jr::required("file", out.file), jr::optional("name", out.name)});
}

template <class T>
bool is(const BatchOperation& op) {
  return std::holds_alternative<T>(op);
}

// Planning ends with either `args` filled or `error` set. An item with an error stays in the list
// only under continue_on_error, and run_item reports that error when its turn comes.
struct PlannedItem {
  std::string input;  // resolved input path
  std::string name;
  std::string output;             // set once the output directory is known
  std::vector<std::string> args;  // "image", the subcommand and its own options
  std::optional<Error> error;
};

// JSON quoting makes control characters in a bad name visible in the message. The replace handler
// substitutes invalid UTF-8, where the default handler would throw.
std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return s;
}

// The text after the last "." of a file name; none when the only "." starts the name.
std::optional<std::string> name_extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Accepts a name only if it can be a single path component, on Windows too, and is not yet in
// `taken`, which the caller shares across the plan. A failure here ends the whole batch even with
// continue_on_error, since it comes from the plan and not from one image.
Status check_output_name(const std::string& name, const BatchOperation& op, std::set<std::string>& taken) {
  bool bad = name.empty() || name.back() == '.' || name.back() == ' ';
  // The loop variable is unsigned so that UTF-8 bytes from 0x80 up are not taken for negative
  // values below 0x20. Refusing slashes here, and a trailing dot above, also rules out "..", so a
  // name cannot lead out of the output directory.
  for (unsigned char c : name) {
    if (c < 0x20 || std::string_view("<>:\"/\\|?*").find(char(c)) != std::string_view::npos) bad = true;
  }
  if (bad) return Error("invalid output filename " + quoted(name));
  // Windows reserves device names whatever extension follows, so the stem ends at the first dot:
  // "con.tar.png" gives "CON" and is refused. "com1.png" is refused as well, while "com10.png" has
  // a five-character stem and passes.
  const std::string stem = ascii_upper(name.substr(0, name.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" ||
      (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] >= '0' &&
       stem[3] <= '9')) {
    return Error("reserved output filename");
  }
  // Names are compared in lower case because "A.png" and "a.png" would be the same file on a
  // case-insensitive file system. The same form protects the logs directory and manifest.json,
  // which share the directory with the outputs.
  const std::string lower = ascii_lower(name);
  if (!taken.insert(lower).second) return Error("duplicate output filename");
  if (lower == "logs" || lower == "manifest.json") return Error("output name conflicts with batch bookkeeping");
  if (is<batch_op::RemoveBackground>(op) && name_extension(name) != std::optional<std::string>("png")) {
    return Error("remove-background output must use .png");
  }
  // A grid's name is a directory and a rename keeps its source format, so neither is held to PNG
  // or WebP. The rename's extension is compared in operation_args.
  if (!is<batch_op::GridSplit>(op) && !is<batch_op::Rename>(op)) {
    TRY_ASSIGN(ImageFormat format, image_format_from_extension(name));
    if (format != ImageFormat::Png && format != ImageFormat::WebP) {
      return Error("processed outputs must use PNG or WebP");
    }
  }
  return {};
}

// The operation's own arguments for one input of size W x H, or the item's error.
Result<std::vector<std::string>> operation_args(const BatchOperation& op, const PlannedItem& item, uint32_t w,
                                                uint32_t h, const std::string& source_ext) {
  using std::to_string;
  // Relies on run_image_batch having accepted either a lone positive finite factor or both width
  // and height; the dereferences of width and height below depend on that.
  if (const auto* s = std::get_if<batch_op::Scale>(&op)) {
    uint32_t tw = 0, th = 0;
    if (s->factor) {
      // Each side is rounded on its own, halves away from zero: 101 x 50 with factor 0.5 gives
      // 50.5 and 25, so 51 x 25. The limit is tested while the values are still doubles, because
      // converting one that does not fit uint32_t would be undefined. A tiny factor can round a
      // side to 0, which is left to check_image_dimensions.
      const double fw = std::round(double(w) * *s->factor), fh = std::round(double(h) * *s->factor);
      if (fw > 32768 || fh > 32768) return Error("scaled size too large");
      tw = static_cast<uint32_t>(std::clamp(fw, 0.0, 4294967295.0));
      th = static_cast<uint32_t>(std::clamp(fh, 0.0, 4294967295.0));
      TRY(check_image_dimensions(tw, th));
    } else {
      tw = *s->width;
      th = *s->height;
    }
    return std::vector<std::string>{"image", "resize", "--width", to_string(tw), "--height", to_string(th)};
  }
  if (const auto* c = std::get_if<batch_op::Crop>(&op)) {
    // The sums are made in 64 bits, as a 32-bit sum could wrap round and pass. A crop may touch
    // the edge: x 90 with width 10 fits a width of 100, x 91 does not.
    if (uint64_t{c->x} + c->width > w || uint64_t{c->y} + c->height > h) {
      return Error("crop exceeds input " + item.input + " bounds");
    }
    return std::vector<std::string>{"image",    "crop",
                                    "--x",      to_string(c->x),
                                    "--y",      to_string(c->y),
                                    "--width",  to_string(c->width),
                                    "--height", to_string(c->height)};
  }
  if (const auto* g = std::get_if<batch_op::GridSplit>(&op)) {
    // More rows than pixel rows, or more columns than pixel columns, would leave empty tiles: 3
    // rows cannot divide an image 2 pixels high.
    if (g->rows > h || g->columns > w) return Error("grid requires 1–100 nonempty rows/columns");
    return std::vector<std::string>{"image",     "grid-split",         "--rows", to_string(g->rows),
                                    "--columns", to_string(g->columns)};
  }
  if (const auto* a = std::get_if<batch_op::AutoCrop>(&op)) {
    return std::vector<std::string>{
        "image", "trim-alpha", "--alpha-threshold", to_string(a->alpha_threshold), "--padding", to_string(a->padding)};
  }
  if (is<batch_op::Rename>(op)) {
    // The comparison is case-sensitive, so an input "a.PNG" cannot be renamed to "b.png". A rename
    // copies bytes without converting them, so the extension has to go on matching the content.
    if (name_extension(item.name).value_or("") != source_ext) {
      return Error("rename must preserve the source extension");
    }
    return std::vector<std::string>{"image"};
  }
  return std::vector<std::string>{"image", "remove-background"};
}

// A child's log, created or truncated.
Result<UniqueFd> open_log(const std::string& path) {
  Result<UniqueFd> fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return Error("create " + path + ": " + fd.error().full());
  return fd;
}

// Owns the manifest JSON and the path it is saved to. Changes made through item() or manifest()
// stay in memory until save() is called.
class Batch {
 public:
  Batch(std::string manifest_path, nlohmann::json manifest)
      : path_(std::move(manifest_path)), manifest_(std::move(manifest)) {}

  // `i` counts from 0, while the "index" stored in the manifest counts from 1. It must be below
  // the number of items put in at construction, because operator[] on a mutable JSON array would
  // grow it with nulls.
  nlohmann::json& item(size_t i) { return manifest_["items"][i]; }
  nlohmann::json& manifest() { return manifest_; }
  const std::string& path() const { return path_; }

  // The manifest is the record of where an interrupted batch stopped, so every save replaces it
  // whole: a crash mid-write leaves the previous version.
  Status save() { return write_manifest_text(path_, dump_json_pretty(manifest_)); }

 private:
  std::string path_;
  nlohmann::json manifest_;
};

// Carries out one item and returns its error instead of writing a status; the caller turns the
// result into "completed" or "failed". Fields it adds to the manifest on the way, such as the
// resource ID and log paths, remain there after a failure.
Status run_item(Batch& batch, size_t i, PlannedItem& item, const BatchOperation& op,
                const args::image::BatchArgs& batch_args, const BatchRuntime& o,
                const std::optional<std::string>& project_id, const std::string& logs_dir) {
  if (item.error) return *item.error;
  if (is<batch_op::Rename>(op)) {
    // A rename needs no child: the input's bytes are written under the new name and the input
    // itself stays where it is.
    TRY_ASSIGN(auto bytes, read_file_bytes(item.input));
    return write_new_file(item.output, bytes, Sync::no, PathInError::yes);
  }
  ChildTarget target;
  target.input = fs::absolute(item.input).string();
  target.output = item.output;
  target.project_id = project_id;
  if (is<batch_op::RemoveBackground>(op)) {
    TRY_ASSIGN(std::string resource_id, o.platform.upload_image(item.input));
    if (resource_id.empty()) return Error("upload has no resource ID");
    // Saved before the child starts, so that if the batch is interrupted the manifest still tells
    // which uploaded resource belongs to this item.
    batch.item(i)["resourceId"] = resource_id;
    TRY(batch.save());
    target.input = resource_id;
  }
  const std::vector<std::string> child_args = batch_child_args(op, item.args, target, batch_args);
  const std::string n = std::to_string(i + 1);
  const std::string out_log = logs_dir + "/" + n + ".json";
  const std::string err_log = logs_dir + "/" + n + ".stderr.txt";
  // The log paths are recorded and saved before the child runs, so they can be found even if the
  // batch stops during the run. Logs are numbered from 1 like the manifest's index: the first item
  // writes logs/1.json and logs/1.stderr.txt.
  batch.item(i)["stdout"] = out_log;
  batch.item(i)["stderr"] = err_log;
  TRY(batch.save());
  std::string program = o.executable;
  if (program.empty()) {
    TRY_ASSIGN(program, current_executable());
  }
  TRY_ASSIGN(UniqueFd out_file, open_log(out_log));
  TRY_ASSIGN(UniqueFd err_file, open_log(err_log));
  TRY_ASSIGN(ChildExit exit, run_to_descriptors(program, child_args, out_file.get(), err_file.get()));
  // A child killed by a signal may have written nothing: its log would explain nothing.
  if (exit.signal != 0) return Error("child command failed (" + exit.describe() + ")");
  if (!exit.success()) return Error("child command failed; inspect " + err_log);

  if (is<batch_op::RemoveBackground>(op)) {
    // The format is judged from the leading bytes, not the name, which check_output_name has
    // already forced to end in .png. If the child wrote something else, its first frame is
    // re-encoded as PNG over the same file so that name and content agree.
    TRY_ASSIGN(auto head, read_file_head(item.output, 32));
    if (sniff_image_format(head) != ImageFormat::Png) {
      TRY_ASSIGN(RgbaImage image, load_first_frame(item.output));
      TRY_ASSIGN(auto png, encode_png(image));
      TRY(write_output_file(item.output, png, WriteMode::Truncate));
    }
  }
  // The child was given --json, so its stdout log is read back as a JSON document. Text that does
  // not parse fails the item even though the child exited successfully; valid JSON that is not an
  // object is accepted and adds nothing.
  TRY_ASSIGN(auto log_bytes, read_file_bytes(out_log));
  TRY_ASSIGN(nlohmann::json printed, json_reader::parse_generic(std::string_view(
                                         reinterpret_cast<const char*>(log_bytes.data()), log_bytes.size())));
  if (printed.is_object()) {
    for (const char* key : {"taskId", "canvas"}) {
      if (printed.contains(key)) batch.item(i)[key] = printed[key];
    }
  }
  return {};
}

// The artifacts of the completed items: their outputs, or every tile of a grid's manifest.
Result<std::vector<LocalArtifact>> completed_artifacts(Batch& batch, size_t count, const BatchOperation& op) {
  std::vector<LocalArtifact> artifacts;
  for (size_t i = 0; i < count; ++i) {
    const nlohmann::json& item = batch.item(i);
    // Failed items and those still pending after an early stop are passed over, so a partly failed
    // batch still delivers what it finished.
    if (item.value("status", "") != "completed") continue;
    if (!item.contains("output") || !item["output"].is_string()) return Error("batch output path missing");
    const std::string output = item["output"].get<std::string>();
    if (!is<batch_op::GridSplit>(op)) {
      artifacts.push_back(LocalArtifact{output, "image"});
      continue;
    }
    // For a grid, the item's output is a directory with its own manifest.json. Tile names in it
    // are relative to that directory, so they are joined to it before delivery.
    TRY_ASSIGN(auto bytes, read_file_bytes(output + "/manifest.json"));
    TRY_ASSIGN(nlohmann::json grid,
               json_reader::parse_generic(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    if (!grid.contains("tiles") || !grid["tiles"].is_array()) return Error("grid output manifest missing tiles");
    for (const auto& tile : grid["tiles"]) {
      if (!tile.contains("file") || !tile["file"].is_string()) return Error("grid tile missing filename");
      artifacts.push_back(LocalArtifact{(fs::path(output) / tile["file"].get<std::string>()).string(), "image"});
    }
  }
  return artifacts;
}

}  // namespace

namespace {

// Appends the entries in plan order, which later sets the item numbers, default names and log
// names. The number of files is checked by run_image_batch, not here.
Status read_entries(const jr::Node& n, std::vector<BatchEntry>& out) {
  if (!n.is_array()) return jr::invalid_type(n, "a sequence");
  for (const jr::Node& e : n.elements()) {
    BatchEntry entry;
    TRY(read_entry(e, entry));
    out.push_back(std::move(entry));
  }
  return ok_status();
}

}  // namespace

// Both callbacks write straight into `plan`, which is returned only if the whole document decodes.
// Members other than "operation" and "files" are refused, and a leading byte order mark is
// skipped.
Result<BatchPlan> parse_batch_plan(std::string_view text) {
  BatchPlan plan;
  auto decode = [&plan](const jr::Node& node) {
    return jr::read_record(
        node, "BatchPlan", jr::UnknownFields::reject,
        {jr::required_with("operation", [&plan](const jr::Node& n) { return read_operation(n, plan.operation); }),
         jr::required_with("files", [&plan](const jr::Node& n) { return read_entries(n, plan.files); })});
  };
  TRY(jr::decode_document(text, decode, jr::ParseOptions{jr::Bom::strip}));
  return plan;
}

// Puts a child's command line together from the item's own arguments, the source, and then the
// destination with --json. Halving a 200 x 100 image gives: image resize --width 100 --height 50
// --file /in/a.png --no-attach --output /out/item-1.png --json.
std::vector<std::string> batch_child_args(const BatchOperation& operation, const std::vector<std::string>& head,
                                          const ChildTarget& target, const args::image::BatchArgs& options) {
  std::vector<std::string> args = head;
  if (is<batch_op::RemoveBackground>(operation)) {
    // IDs come from the server and the user and may start with "-": attached, they stay values.
    args.push_back("--resource-id=" + target.input);
    if (target.project_id) {
      args.push_back("--project-id=" + *target.project_id);
    } else {
      args.push_back("--no-attach");
    }
    const auto& session = options.session;
    if (session.api.api_url) args.push_back("--api-url=" + *session.api.api_url);
    if (session.session_file) args.push_back("--session-file=" + fs::absolute(*session.session_file).string());
  } else {
    // The child is told not to attach because the batch delivers local results itself at the end;
    // otherwise they could reach the canvas twice. run_item passes an absolute input path, which
    // starts with "/" and so cannot be mistaken for an option.
    args.insert(args.end(), {"--file", target.input, "--no-attach"});
  }
  args.insert(args.end(), {is<batch_op::GridSplit>(operation) ? "--output-dir" : "--output", target.output, "--json"});
  return args;
}

// The order of the stages matters: whatever can be refused from the plan, the inputs, the session
// or the canvas is refused before the first directory is made. After that, the manifest is the
// record of progress.
Result<CommandOutput> run_image_batch(const args::image::BatchArgs& batch_args, const BatchRuntime& runtime) {
  const std::string output_dir = batch_args.output_dir.string(), plan_path = batch_args.plan.string();
  if (path_exists(output_dir)) {
    return Error("batch output directory exists; inspect its manifest instead of resubmitting");
  }
  TRY(require_utf8_path(output_dir, "--output-dir"));
  TRY_ASSIGN(std::string plan_text, read_input_file(plan_path, 1'048'576, "batch plan exceeds 1 MiB"));
  TRY_ASSIGN(BatchPlan plan, parse_batch_plan(plan_text));
  const BatchOperation& op = plan.operation;

  if (plan.files.empty() || plan.files.size() > 50) return Error("batch requires 1–50 image inputs");
  if (const auto* s = std::get_if<batch_op::Scale>(&op)) {
    // Two forms are accepted: width and height without a factor, or a positive finite factor
    // alone. A width by itself, or a width together with a factor, is refused.
    if (s->width && s->height && !s->factor) {
      TRY(check_image_dimensions(*s->width, *s->height));
    } else if (!(s->factor && !s->width && !s->height && *s->factor > 0 && std::isfinite(*s->factor))) {
      return Error("scale requires width and height, or a positive factor");
    }
  }
  if (const auto* c = std::get_if<batch_op::Crop>(&op); c && (c->width == 0 || c->height == 0)) {
    return Error("crop dimensions must be positive");
  }
  if (const auto* g = std::get_if<batch_op::GridSplit>(&op);
      g && (g->rows < 1 || g->rows > 100 || g->columns < 1 || g->columns > 100)) {
    return Error("grid requires 1–100 rows/columns");
  }

  const std::string plan_dir = fs::path(plan_path).parent_path().string();
  std::set<std::string> taken;
  std::vector<PlannedItem> items;
  for (size_t i = 0; i < plan.files.size(); ++i) {
    const BatchEntry& entry = plan.files[i];
    PlannedItem item;
    const fs::path file(entry.file);
    // Relative inputs are taken from the plan's directory: "img/x.png" in "plans/a.json" becomes
    // "plans/img/x.png". A plan given as just "a.json" has an empty parent, so the path is used as
    // written.
    item.input = file.is_absolute() || plan_dir.empty() ? file.string() : (fs::path(plan_dir) / file).string();
    // The child opens the path it is given; a path that is not text cannot reach it unchanged.
    TRY(require_utf8_path(item.input, "batch input"));
    std::string source_ext = "png";
    if (is<batch_op::Rename>(op)) {
      const std::string ext = fs::path(item.input).extension().string();
      if (ext.size() > 1) source_ext = ext.substr(1);
    }
    const std::string n = std::to_string(i + 1);
    item.name = entry.name ? *entry.name : (is<batch_op::GridSplit>(op) ? "item-" + n : "item-" + n + "." + source_ext);
    TRY(check_output_name(item.name, op, taken));

    auto loaded = load_static_image(item.input);
    if (!loaded) {
      item.error =
          error_with_cause("read input " + item.input + " (relative paths use plan directory " + plan_dir + ")",
                           std::move(loaded).error());
    } else {
      const uint32_t w = loaded->width, h = loaded->height;
      // Only the size is needed from here on. Replacing the image drops its pixels before the next
      // input is loaded, so a plan of 50 large files does not keep them all decoded.
      loaded = RgbaImage();
      auto args = operation_args(op, item, w, h, source_ext);
      if (args) {
        item.args = std::move(*args);
      } else {
        item.error = std::move(args).error();
      }
    }
    // Without continue_on_error the first bad input ends the batch while nothing has been written
    // yet. With it, the item is kept and later appears in the manifest as failed.
    if (item.error && !batch_args.continue_on_error) return *item.error;
    items.push_back(std::move(item));
  }

  std::optional<std::string> project_id;
  std::optional<LocalDeliveryContext> delivery;
  if (is<batch_op::RemoveBackground>(op)) {
    if (!runtime.platform.resolve_tool_target || !runtime.platform.upload_image) {
      return Error("remove-background items need the platform, which this program cannot reach");
    }
    // The platform is reached before anything is created, so a missing session or a canvas that
    // refuses the tool ends the batch with nothing to clean up.
    TRY_ASSIGN(project_id, runtime.platform.resolve_tool_target());
  } else {
    TRY_ASSIGN(delivery, open_local_delivery(runtime.delivery));
    if (delivery) {
      // A grid counts once per tile: 50 inputs at 5 x 8 make exactly 2000 and pass, 50 at 6 x 7
      // make 2100 and are refused. Testing this now avoids doing all the work and only then
      // finding it cannot be delivered.
      uint64_t count = items.size();
      if (const auto* g = std::get_if<batch_op::GridSplit>(&op)) count *= uint64_t{g->rows} * g->columns;
      if (count > 2000) {
        return Error("canvas delivery supports at most 2000 artifacts per batch; reduce the plan or use --no-attach");
      }
    }
  }

  TRY(create_parent_directories(output_dir));
  std::string dir = output_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // mkdir fails if the directory already exists, so one created since the path_exists check above
  // is not reused. Trailing slashes were removed first, but a lone "/" is kept.
  if (file_ops().mkdir(AT_FDCWD, dir.c_str(), 0777) != 0)
    return Error("create directory " + dir + ": " + os_error_text(errno));
  TRY_ASSIGN(const std::string root, canonical_path(dir));
  const std::string logs_dir = root + "/logs";
  if (file_ops().mkdir(AT_FDCWD, logs_dir.c_str(), 0777) != 0) {
    return Error("create directory " + logs_dir + ": " + os_error_text(errno));
  }

  nlohmann::json manifest = {{"status", "running"}, {"items", nlohmann::json::array()}};
  for (size_t i = 0; i < items.size(); ++i) {
    // Outputs can be set only now, because they are built on the resolved root of the directory
    // just created. Every item is listed as pending before the first one starts, so the manifest
    // shows the full plan from its first save.
    items[i].output = root + "/" + items[i].name;
    manifest["items"].push_back(
        {{"index", i + 1}, {"file", items[i].input}, {"output", items[i].output}, {"status", "pending"}});
  }
  Batch batch(root + "/manifest.json", std::move(manifest));
  TRY(batch.save());

  bool failed = false;
  const Progress progress("batch");
  for (size_t i = 0; i < items.size(); ++i) {
    progress.items("item", i + 1, items.size());
    batch.item(i)["status"] = "running";
    // Saved before the work begins, so an item still marked "running" in the manifest of a stopped
    // batch is the one that was interrupted.
    TRY(batch.save());
    Status outcome = run_item(batch, i, items[i], op, batch_args, runtime, project_id, logs_dir);
    if (outcome) {
      batch.item(i)["status"] = "completed";
    } else {
      failed = true;
      batch.item(i)["status"] = "failed";
      batch.item(i)["error"] = outcome.error().full();
    }
    TRY(batch.save().context("save batch receipt"));
    // Items after the break keep "pending": if the second of three fails, the manifest ends as
    // completed, failed, pending, with an overall status of "partial".
    if (failed && !batch_args.continue_on_error) break;
  }
  batch.manifest()["status"] = failed ? "partial" : "completed";
  TRY(batch.save());

  // `delivery` stays empty for background removal, where the children were given the project ID or
  // --no-attach. A delivery error returns from inside this block, before the item failures below
  // are reported; the items' own statuses are left unchanged.
  if (delivery) {
    TRY_ASSIGN(auto artifacts, completed_artifacts(batch, items.size(), op));
    if (!artifacts.empty()) {
      auto delivered = deliver_local_files(delivery, artifacts);
      if (!delivered) {
        batch.manifest()["canvasError"] = delivered.error().full();
        TRY(batch.save());
        // After what the failed delivery shows, the manifest that records it.
        Error error = std::move(delivered).error();
        std::string shown = error.output() + dump_json_document(batch.manifest());
        return std::move(error).with_output(std::move(shown));
      }
      if (*delivered) batch.manifest()["canvas"] = std::move(**delivered);
      TRY(batch.save());
    }
  }
  std::string manifest_text = dump_json_document(batch.manifest());
  // The full manifest goes out with the error too, so a caller reading the output can see which
  // items succeeded.
  if (failed) {
    return Error("batch has failures; inspect " + batch.path() + "; no automatic retry")
        .with_output(std::move(manifest_text));
  }
  return text_output(std::move(manifest_text));
}

}  // namespace tandrel::local
