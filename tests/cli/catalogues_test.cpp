// The catalogue commands `models`, `palettes`, `functions` and `styles list`.
#include <gtest/gtest.h>

#include "cli/functions.hpp"
#include "cli/models.hpp"
#include "cli/palettes.hpp"
#include "cli/styles.hpp"
#include "cli_rows.hpp"

namespace tandrel::cli {
namespace {

using rows::Row;

// Checks the parsing and help of the catalogue commands, which mostly take only options. Each
// table pairs a command line with the complete record it must yield or the usage error it must
// stop with, and the shared row checker runs it with an empty environment. The lambda passed along
// picks the compared value out of the command's own type. Expected records name just the fields
// that differ from the member defaults, so a parser default such as a page size has to be written
// out in each row that relies on it.
TEST(CliModels, Table) {
  std::vector<Row<ModelsArgs>> table = {
      {{"models"}, ModelsArgs{}},
      {{"models", "--technical", "--json"}, ModelsArgs{.json = true, .technical = true}},
      {{"models", "--builtin", "--session-file", "s.json"},
       ModelsArgs{.session = {.session_file = "s.json"}, .builtin = true}},
      {{"models", "--technical", "--builtin"}, "error: the argument '--technical' cannot be used with '--builtin'"},
      {{"models", "--builtin", "--technical"}, "error: the argument '--technical' cannot be used with '--builtin'"},
      {{"models", "image"}, "error: unexpected argument 'image' found"},
  };
  rows::check_rows<Models>(table, [](const Models& m) -> const ModelsArgs& { return m.args; });
}

TEST(CliPalettes, Table) {
  // The flag --json takes no value, so even "--json=true" is an error. The word "warm" is refused
  // because the command has no subcommands or positionals.
  std::vector<Row<JsonSessionArgs>> table = {
      {{"palettes"}, JsonSessionArgs{}},
      {{"palettes", "--json", "--api-url", "https://a.example.test"},
       JsonSessionArgs{.session = {.api = {.api_url = "https://a.example.test"}}, .json = true}},
      {{"palettes", "warm"}, "error: unexpected argument 'warm' found"},
      {{"palettes", "--json=true"}, "error: unexpected value 'true' for '--json' found; no more were expected"},
  };
  rows::check_rows<Palettes>(table, [](const Palettes& p) -> const JsonSessionArgs& { return p.args; });
}

// The app "canvas" and the locale "zh-CN" are filled in by the parser, so rows that leave them out
// still expect them, the 3D row included.
TEST(CliFunctions, Table) {
  using functions::FunctionsArgs;
  // The two conflict rows give the same options in opposite order and expect the same message, so
  // its wording may not depend on which option came first.
  std::vector<Row<FunctionsArgs>> table = {
      {{"functions"}, FunctionsArgs{.app = "canvas", .locale = "zh-CN"}},
      {{"functions", "--app", "web", "--locale", "en-US"}, FunctionsArgs{.app = "web", .locale = "en-US"}},
      {{"functions", "--function", "image.relight", "--json"},
       FunctionsArgs{.function = "image.relight", .app = "canvas", .locale = "zh-CN", .json = true}},
      {{"functions", "--model3d-processing"},
       FunctionsArgs{.model3d_processing = true, .app = "canvas", .locale = "zh-CN"}},
      {{"functions", "--model3d-processing", "--function", "f"},
       "error: the argument '--model3d-processing' cannot be used with '--function <FUNCTION>'"},
      {{"functions", "--function", "f", "--model3d-processing"},
       "error: the argument '--model3d-processing' cannot be used with '--function <FUNCTION>'"},
      {{"functions", "--json", "--json"}, "error: the argument '--json' cannot be used multiple times"},
  };
  rows::check_rows<Functions>(table, [](const Functions& f) -> const functions::FunctionsArgs& { return f.args; });
}

// Unlike the other catalogues here, this one holds its API options directly and not inside a
// session, which is why --session-file is an unexpected argument.
TEST(CliStyles, Table) {
  using namespace styles;
  // The default page size is 50 and the accepted range 1..=100, tried at 1 and 100 and just
  // outside at 0 and 101. "ten" fails earlier, as a number, so its message mentions digits and no
  // range.
  std::vector<Row<StylesCommand>> table = {
      {{"styles", "list"}, List{{.page_size = 50}}},
      {{"styles", "list", "--api-url", "https://a.example.test", "--model", "m", "--query", "ink", "--page-size", "100",
        "--json"},
       List{{.api = {.api_url = "https://a.example.test"},
             .model = "m",
             .query = "ink",
             .page_size = 100,
             .json = true}}},
      {{"styles", "list", "--page-size", "1"}, List{{.page_size = 1}}},
      {{"styles", "list", "--page-size", "0"},
       "error: invalid value '0' for '--page-size <PAGE_SIZE>': 0 is not in 1..=100"},
      {{"styles", "list", "--page-size", "101"},
       "error: invalid value '101' for '--page-size <PAGE_SIZE>': 101 is not in 1..=100"},
      {{"styles", "list", "--page-size", "ten"},
       "error: invalid value 'ten' for '--page-size <PAGE_SIZE>': invalid digit found in string"},
      {{"styles", "list", "--session-file", "s.json"}, "error: unexpected argument '--session-file' found"},
  };
  rows::check_rows<Styles>(table, [](const Styles& s) -> const StylesCommand& { return s.command; });
}

// Compares only fragments of the help, so column padding can change freely. Each fragment must
// still stand on the same line as its option, because the helper cuts the line at the first
// newline.
TEST(CliCatalogues, HelpTexts) {
  std::string models = rows::help_of({"models"});
  EXPECT_NE(rows::help_line(models, "--technical")
                .find("Inspect the unauthenticated technical directory instead of published bindings"),
            std::string::npos);
  EXPECT_NE(rows::help_line(models, "--builtin")
                .find("Inspect the offline CLI image parameter snapshot; not publication status"),
            std::string::npos);
  std::string functions = rows::help_of({"functions"});
  // The description must open the page; a match further down does not count.
  EXPECT_EQ(functions.rfind("Discover published functions, bindings and controls for this account", 0), 0u);
  // The defaults shown to the user are the same values the table expects in the parsed record, so
  // changing one means changing both tests.
  EXPECT_NE(rows::help_line(functions, "--app <APP>").find("[default: canvas]"), std::string::npos);
  EXPECT_NE(rows::help_line(functions, "--locale <LOCALE>").find("[default: zh-CN]"), std::string::npos);
  EXPECT_NE(
      rows::help_line(functions, "--model3d-processing").find("Query the separate 3D processing capability directory"),
      std::string::npos);
}

}  // namespace
}  // namespace tandrel::cli
