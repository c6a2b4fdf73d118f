/*
 * Declares the one styles subcommand, list, and reads its options into StylesListArgs. It builds
 * on the API options alone, so it takes no session file.
 */
#include "cli/styles.hpp"

namespace tandrel::cli::styles {
namespace {

// The range of 1 to 100 fits the 16-bit read below; left out, page_size is 50.
constexpr auto kListOptions =
    join(kApiArgs, options(opt::text("model"), opt::text("query"),
                           opt::u16("page_size").range(1, 100).default_value("50"), opt::flag("json")));

constexpr CommandSpec kList = CommandSpec::leaf("list", kListOptions);
constexpr const CommandSpec* kStylesSubs[] = {&kList};

}  // namespace

constexpr CommandSpec kCommand = CommandSpec::group("styles", kStylesSubs);

StylesCommand read_command(const Matches& m) {
  return read_subcommand<StylesCommand>(m, kStylesSubs, [](const Matches& s) {
    return StylesListArgs{read_api_args(s), s.opt_text("model"), s.opt_text("query"),
                          s.number<std::uint16_t>("page_size"), s.flag("json")};
  });
}

}  // namespace tandrel::cli::styles
