#include "cli/styles.hpp"

namespace tandrel::cli::styles {
namespace {

constexpr auto kListOptions =
    join(kApiArgs, options(opt::text("model"), opt::text("query"),
                           opt::u16("page_size").range(1, 100).default_value("50"), opt::flag("json")));

constexpr CommandSpec kList = CommandSpec::leaf("list", kListOptions);
constexpr const CommandSpec* kStylesSubs[] = {&kList};

}  // namespace

constexpr CommandSpec kCommand = CommandSpec::group("styles", kStylesSubs);

StylesCommand read_command(const Matches& m) {
  const Matches* sub = m.subcommand();
  if (sub && m.subcommand_name() == kList.name) {
    return List{StylesListArgs{read_api_args(*sub), sub->opt_text("model"), sub->opt_text("query"),
                               sub->number<std::uint16_t>("page_size"), sub->flag("json")}};
  }
  m.fail_unknown_subcommand();
  return List{};
}

}  // namespace tandrel::cli::styles
