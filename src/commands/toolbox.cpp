#include "commands/toolbox.hpp"

#include <nlohmann/json.hpp>
#include <variant>

#include "commands/api_session.hpp"
#include "commands/not_built.hpp"
#include "generation/toolbox.hpp"
#include "output/public_output.hpp"

namespace tandrel::commands {
namespace {

Status print_document(Result<nlohmann::json> result) {
  if (!result) return std::move(result).error();
  return print_json(*result);
}

}  // namespace

// Every catalogue subcommand prints one JSON document, with or without --json.
Status run_toolbox_command(cli::toolbox::ToolboxCommand&& command, std::span<const std::string> raw_args) {
  (void)raw_args;
  namespace t = cli::toolbox;
  if (auto* list = std::get_if<t::List>(&command)) {
    generation::TemplateListQuery query;
    query.session = session_options(list->args.common.session);
    query.query = list->args.query;
    query.tag_id = list->args.tag_id;
    query.favorite = list->args.favorite;
    query.recent = list->args.recent;
    query.page = list->args.page;
    query.page_size = list->args.page_size;
    return print_document(generation::toolbox_list(query));
  }
  if (auto* get = std::get_if<t::Get>(&command)) {
    return print_document(generation::toolbox_get(session_options(get->args.common.session), get->args.template_id));
  }
  if (auto* plan = std::get_if<t::Plan>(&command)) {
    const cli::TemplateArgs& args = plan->args.template_args;
    return print_document(
        generation::toolbox_plan(session_options(args.common.session), args.template_id, plan->args.output));
  }
  if (auto* tags = std::get_if<t::Tags>(&command)) {
    return print_document(generation::toolbox_tags(session_options(tags->args.session)));
  }
  return not_built_yet("toolbox run");
}

}  // namespace tandrel::commands
