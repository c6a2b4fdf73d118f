/*
 * Declares the options of the `functions` command and copies its parsed matches into one
 * FunctionsArgs; each key read below must exist in the table or in the joined session group.
 */
#include "cli/functions.hpp"

namespace tandrel::cli::functions {
namespace {

// The 3D processing directory is a separate catalogue: it cannot be narrowed to one function.
constexpr std::string_view kProcessingConflicts[] = {"function"};
constexpr auto kFunctionsOptions = join(
    kSessionArgs,
    options(opt::text("function").help("Return one published function, including its binding controls"),
            opt::flag("model3d_processing")
                .help("Query the separate 3D processing capability directory")
                .conflicts(kProcessingConflicts),
            opt::text("app").default_value("canvas"), opt::text("locale").default_value("zh-CN"), opt::flag("json")));

}  // namespace

// The extern declaration in the header gives this constexpr object external linkage, so other
// files can refer to it.
constexpr CommandSpec kCommand =
    CommandSpec::leaf("functions", kFunctionsOptions)
        .with_about("Discover published functions, bindings and controls for this account");

FunctionsArgs read_command(const Matches& m) {
  FunctionsArgs a;
  a.session = read_session_args(m);
  // Stays empty when not given, while `app` and `locale` fall back to their defaults.
  a.function = m.opt_text("function");
  a.model3d_processing = m.flag("model3d_processing");
  a.app = m.text("app");
  a.locale = m.text("locale");
  a.json = m.flag("json");
  return a;
}

}  // namespace tandrel::cli::functions
