#include "cli/projects.hpp"

namespace tandrel::cli::projects {
namespace {

constexpr auto kUseOptions =
    join(kSessionArgs, options(opt::text("project_id").positional().required(), opt::flag("json")));
constexpr auto kListOptions = join(kSessionArgs, options(opt::u32("page").min(1).default_value("1"),
                                                         opt::u32("page_size").range(1, 100).default_value("20"),
                                                         opt::text("keyword"), opt::flag("json")));
constexpr auto kCreateOptions = join(kSessionArgs, options(opt::text("name").required(), opt::flag("json")));
constexpr auto kGetOptions = join(kSessionArgs, options(opt::text("project_id"), opt::flag("json")));

constexpr CommandSpec kUse = CommandSpec::leaf("use", kUseOptions)
                                 .with_about("Bind this directory to an owned project; does not open its canvas");
// Only the local binding file is touched, so it takes no session options at all.
constexpr CommandSpec kUnuse =
    CommandSpec::leaf("unuse", {}).with_about("Remove only the local project binding. Does not delete cloud data");
constexpr CommandSpec kList =
    CommandSpec::leaf("list", kListOptions).with_about("List owned projects, including pagination metadata");
constexpr CommandSpec kCreate = CommandSpec::leaf("create", kCreateOptions)
                                    .with_about("Create an empty project for task attribution; no canvas interaction");
constexpr CommandSpec kGet = CommandSpec::leaf("get", kGetOptions);

constexpr const CommandSpec* kProjectsSubs[] = {&kUse, &kUnuse, &kList, &kCreate, &kGet};

}  // namespace

constexpr CommandSpec kCommand =
    CommandSpec::group("projects", kProjectsSubs)
        .with_about("Find, create or bind cloud projects using the API; never opens a browser");

ProjectsCommand read_command(const Matches& m) {
  const Matches* sub = m.subcommand();
  std::string_view name = m.subcommand_name();
  if (sub && name == kUse.name) {
    return Use{UseArgs{read_session_args(*sub), sub->text("project_id"), sub->flag("json")}};
  }
  if (sub && name == kUnuse.name) return Unuse{};
  if (sub && name == kList.name) {
    return List{ListArgs{read_session_args(*sub), sub->number<std::uint32_t>("page"),
                         sub->number<std::uint32_t>("page_size"), sub->opt_text("keyword"), sub->flag("json")}};
  }
  if (sub && name == kCreate.name)
    return Create{CreateArgs{read_session_args(*sub), sub->text("name"), sub->flag("json")}};
  if (sub && name == kGet.name)
    return Get{GetArgs{read_session_args(*sub), sub->opt_text("project_id"), sub->flag("json")}};
  m.fail_unknown_subcommand();
  return Unuse{};
}

}  // namespace tandrel::cli::projects
