/*
 * Declares the option tables for image generation, turnaround, upload and the task queries, and
 * turns parsed matches into typed argument records. Each table has a reader that looks values up
 * by option name, so renaming an option means changing both sides. Option groups shared with other
 * commands are joined into a table and filled by their own shared readers. The task queries are
 * command groups: their readers find the chosen leaf and return a variant whose alternative tells
 * the caller which query was asked for.
 */
#include "cli/image_generation.hpp"

namespace tandrel::cli::image {
namespace {

// A palette, explicit colours and a style item each fix the colours, so only one may be given.
constexpr std::string_view kAttachConflicts[] = {"no_attach"};
// Each pair of colour sources is declared once: palette_id against the other two here, colors
// against style_item_id in the next array.
constexpr std::string_view kPaletteConflicts[] = {"colors", "style_item_id"};
constexpr std::string_view kColorsConflicts[] = {"style_item_id"};
constexpr std::string_view kModes[] = {"flare", "sunburst"};
// Together with kNeedsPixelWidth this makes the pixel size all or nothing: one side without the
// other is refused.
constexpr std::string_view kNeedsPixelHeight[] = {"pixel_height"};
constexpr std::string_view kNeedsPixelWidth[] = {"pixel_width"};

// Because colors is both repeatable and comma-split, one option holding #fff,#000 and two options
// holding one colour each give the same ordered list. The mode option has no default_value, so an
// omitted mode stays distinguishable from an explicit flare.
constexpr auto kGenerateOptions =
    join(options(opt::flag("attach")
                     .help("Save generated images into a project (default); retained for compatibility")
                     .conflicts(kAttachConflicts),
                 opt::text("palette_id").conflicts(kPaletteConflicts),
                 opt::text("colors")
                     .repeatable()
                     .comma_split()
                     .conflicts(kColorsConflicts)
                     .help("Ordered palette colors, repeated or comma-separated (#RGB or #RRGGBB)"),
                 opt::choice("mode", kModes).help("GPT Image 2.5 execution mode (default flare)"),
                 opt::u32("pixel_width").range(1, 1024).requires_args(kNeedsPixelHeight),
                 opt::u32("pixel_height").range(1, 1024).requires_args(kNeedsPixelWidth)),
         kGenerationArgs,
         options(opt::text("resolution"), opt::text("ratio"), opt::text("size"), opt::u32("width"), opt::u32("height"),
                 opt::text("quality"), opt::text("background"), opt::text("output_profile"), opt::text("style_item_id"),
                 opt::path("reference_files").long_name("reference-file").repeatable(),
                 opt::text("reference_resources").long_name("reference-resource").repeatable(),
                 opt::text("post_process")
                     .repeatable()
                     .comma_split()
                     .help("Process all generated images in order; only final outputs enter the canvas")));

// The defaults on prompt, resolution and ratio are what let read_turnaround_args fetch them as
// plain text instead of optionals.
constexpr auto kTurnaroundOptions =
    join(kCanvasArgs,
         options(opt::flag("quote_only")
                     .help("Quote only; do not create a generation task. Local references may be uploaded")
                     .conflicts(kGenerationQuoteOnlyConflicts)),
         kSessionArgs,
         options(opt::text("prompt").default_value(kTurnaroundPrompt), opt::text("resolution").default_value("1K"),
                 opt::text("ratio").default_value("1:1"),
                 opt::path("reference_files").long_name("reference-file").repeatable(),
                 opt::text("reference_resources").long_name("reference-resource").repeatable()),
         task_output_args("10m"), options(opt::text("idempotency_key")));

constexpr auto kUploadOptions = join(kSessionArgs, options(opt::path("file").required(), opt::flag("json")));

constexpr CommandSpec kTasksListSpec = CommandSpec::leaf("list", kImageTasksArgs);
constexpr CommandSpec kTasksPendingSpec = CommandSpec::leaf("pending", kImageTasksArgs);
constexpr CommandSpec kTasksQuotaSpec = CommandSpec::leaf("quota", kJsonSessionArgs);
// The array holds addresses of the leaves, which is a constant expression only because they have
// static storage.
constexpr const CommandSpec* kTasksSubs[] = {&kTasksListSpec, &kTasksPendingSpec, &kTasksQuotaSpec};

constexpr CommandSpec kTaskGetSpec = CommandSpec::leaf("get", kImageTaskGetArgs);
constexpr const CommandSpec* kTaskSubs[] = {&kTaskGetSpec};

}  // namespace

// The specs stay outside the unnamed namespace to match the extern declarations in the header.
// Those declarations also give these constexpr objects external linkage, which they would not have
// on their own.
constexpr CommandSpec kGenerateSpec = CommandSpec::leaf("generate", kGenerateOptions);
constexpr CommandSpec kTurnaroundSpec = CommandSpec::leaf("turnaround", kTurnaroundOptions);
constexpr CommandSpec kUploadSpec = CommandSpec::leaf("upload", kUploadOptions);
constexpr CommandSpec kTasksSpec = CommandSpec::group("tasks", kTasksSubs);
constexpr CommandSpec kTaskSpec = CommandSpec::group("task", kTaskSubs);

// Options without a default are read through the opt_ accessors, so the record keeps the
// difference between omitted and given.
ImageGenerateArgs read_generate_args(const Matches& m) {
  ImageGenerateArgs a;
  a.attach = m.flag("attach");
  a.palette_id = m.opt_text("palette_id");
  a.colors = m.texts("colors");
  a.mode = m.opt_text("mode");
  a.pixel_width = m.opt_number<std::uint32_t>("pixel_width");
  a.pixel_height = m.opt_number<std::uint32_t>("pixel_height");
  a.generation = read_generation_args(m);
  a.resolution = m.opt_text("resolution");
  a.ratio = m.opt_text("ratio");
  a.size = m.opt_text("size");
  a.width = m.opt_number<std::uint32_t>("width");
  a.height = m.opt_number<std::uint32_t>("height");
  a.quality = m.opt_text("quality");
  a.background = m.opt_text("background");
  a.output_profile = m.opt_text("output_profile");
  a.style_item_id = m.opt_text("style_item_id");
  // The lookup key is the option's own name, reference_files, not the reference-file spelling that
  // long_name gives it.
  a.reference_files = m.paths("reference_files");
  a.reference_resources = m.texts("reference_resources");
  a.post_process = m.texts("post_process");
  return a;
}

TurnaroundArgs read_turnaround_args(const Matches& m) {
  TurnaroundArgs a;
  a.canvas = read_canvas_args(m);
  a.quote_only = m.flag("quote_only");
  a.session = read_session_args(m);
  a.prompt = m.text("prompt");
  a.resolution = m.text("resolution");
  a.ratio = m.text("ratio");
  a.reference_files = m.paths("reference_files");
  a.reference_resources = m.texts("reference_resources");
  a.task_output = read_task_output_args(m);
  a.idempotency_key = m.opt_text("idempotency_key");
  return a;
}

// The record is filled by position, so this order must follow the order of its fields.
ImageUploadArgs read_upload_args(const Matches& m) { return {read_session_args(m), m.path("file"), m.flag("json")}; }

ImageTasksCommand read_tasks_command(const Matches& m) {
  const Matches* s = m.subcommand();
  const std::string_view name = m.subcommand_name();
  // The leaf's options live in its own matches, hence *s rather than m. List and Pending carry the
  // same record type and differ only in their tag.
  if (s && name == "list") return tasks::List{read_image_tasks_args(*s)};
  if (s && name == "pending") return tasks::Pending{read_image_tasks_args(*s)};
  if (s && name == "quota") return tasks::Quota{read_json_session_args(*s)};
  m.fail_unknown_subcommand();
  // A default-constructed variant holds its first alternative, so this value is a tasks::List and
  // not an empty result.
  return {};
}

ImageTaskCommand read_task_command(const Matches& m) {
  const Matches* s = m.subcommand();
  // The null test comes first so that s is dereferenced only when a subcommand was matched.
  if (s && m.subcommand_name() == "get") return task::Get{read_image_task_get_args(*s)};
  m.fail_unknown_subcommand();
  return {};
}

}  // namespace tandrel::cli::image
