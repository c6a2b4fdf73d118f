/*
 * Defines the toolbox subcommands and reads their matches into records. get and tags add no
 * options to the shared lists, so they go straight to the shared readers read_template_args and
 * read_json_session_args, while list and run have readers of their own and plan has a small
 * lambda. The specs in kToolboxSubs, the readers in read_command and the alternatives of
 * ToolboxCommand stand in the same order.
 */
#include "cli/toolbox.hpp"

namespace tandrel::cli::toolbox {
namespace {

constexpr auto kListOptions = join(
    kToolboxCommonArgs, options(opt::text("query"), opt::text("tag_id"), opt::flag("favorite"), opt::flag("recent")),
    page_args(100, "20"));

constexpr auto kPlanOptions =
    join(kTemplateArgs, options(opt::path("output").required().help("New file; existing plans are never overwritten")));

// --wait and --output-dir may go together; neither goes with a quote.
constexpr std::string_view kQuoteOnlyConflicts[] = {"wait", "output_dir"};
// Conflicts name option ids, hence output_dir and not the typed --output-dir.
constexpr auto kRunOptions =
    join(kToolboxCommonArgs, kCanvasArgs,
         options(opt::path("plan").required(), opt::flag("quote_only").conflicts(kQuoteOnlyConflicts),
                 opt::text("idempotency_key"), opt::flag("wait"), opt::path("output_dir")),
         poll_timing("20m"));

constexpr CommandSpec kList =
    CommandSpec::leaf("list", kListOptions).with_about("Query published templates with explicit pagination");
constexpr CommandSpec kGet =
    CommandSpec::leaf("get", kTemplateArgs).with_about("Read the public template contract and slot policies");
constexpr CommandSpec kPlan = CommandSpec::leaf("plan", kPlanOptions)
                                  .with_about("Export an editable input plan plus its exact published contract");
constexpr CommandSpec kTags = CommandSpec::leaf("tags", kToolboxCommonArgs);
constexpr CommandSpec kRun =
    CommandSpec::leaf("run", kRunOptions).with_about("Validate an exported plan, quote it, then optionally submit it");

constexpr const CommandSpec* kToolboxSubs[] = {&kList, &kGet, &kPlan, &kTags, &kRun};

ListArgs read_list_args(const Matches& m) {
  ListArgs a;
  a.common = read_json_session_args(m);
  a.query = m.opt_text("query");
  a.tag_id = m.opt_text("tag_id");
  // A flag that was not typed reads as false, so these two need no optional; query and tag_id do,
  // because an absent filter differs from an empty text.
  a.favorite = m.flag("favorite");
  a.recent = m.flag("recent");
  a.pages = read_page_args(m);
  return a;
}

RunArgs read_run_args(const Matches& m) {
  RunArgs a;
  a.common = read_json_session_args(m);
  a.canvas = read_canvas_args(m);
  a.plan = m.path("plan");
  a.quote_only = m.flag("quote_only");
  a.idempotency_key = m.opt_text("idempotency_key");
  a.output_dir = m.opt_path("output_dir");
  a.observe = read_observe(m);
  return a;
}

}  // namespace

constexpr CommandSpec kCommand = CommandSpec::group("toolbox", kToolboxSubs);

ToolboxCommand read_command(const Matches& m) {
  return read_subcommand<ToolboxCommand>(
      m, kToolboxSubs, read_list_args, read_template_args,
      [](const Matches& s) {
        // A plan is chosen by the same template options as get, so that reader is reused, and the
        // required output path is added beside it.
        return PlanArgs{read_template_args(s), s.path("output")};
      },
      read_json_session_args, read_run_args);
}

}  // namespace tandrel::cli::toolbox
