// `profiles`: the positional names, `set --api-url` of its own, and `use` taking a name or --legacy.
#include <gtest/gtest.h>

#include "cli/profiles.hpp"
#include "cli_rows.hpp"

namespace tandrel::cli {
namespace {

using namespace profiles;
using rows::Row;

TEST(CliProfiles, Table) {
  // The name may stand before or after the options, and a second positional word is refused. `list
  // --profile dev` still gives an empty List because --profile is stored in the Cli itself, not in
  // the command's record. `set` takes --api-url without the rest of the session options, hence the
  // refused --session-file. For `use`, the name and --legacy exclude each other in either order;
  // with neither, the error asks for <NAME> and does not mention --legacy.
  std::vector<Row<ProfilesCommand>> table = {
      {{"profiles", "set", "staging", "--api-url", "https://s.example.test"},
       Set{{.name = "staging", .api_url = "https://s.example.test"}}},
      {{"profiles", "set", "--api-url=https://s.example.test", "--web-url", "https://w.example.test", "--account-id",
        "a-1", "staging"},
       Set{{.name = "staging",
            .api_url = "https://s.example.test",
            .web_url = "https://w.example.test",
            .account_id = "a-1"}}},
      {{"profiles", "set", "--api-url", "https://s.example.test"},
       "error: the following required arguments were not provided:\n  <NAME>"},
      {{"profiles", "set", "staging"},
       "error: the following required arguments were not provided:\n  --api-url <API_URL>"},
      {{"profiles", "set", "a", "b", "--api-url", "u"}, "error: unexpected argument 'b' found"},
      {{"profiles", "set", "a", "--api-url", "u", "--session-file", "s"},
       "error: unexpected argument '--session-file' found"},
      {{"profiles", "list"}, List{}},
      {{"profiles", "list", "--profile", "dev"}, List{}},
      {{"profiles", "list", "--json"}, "error: unexpected argument '--json' found"},
      {{"profiles", "list", "extra"}, "error: unexpected argument 'extra' found"},
      {{"profiles", "use", "dev"}, Use{{.name = "dev"}}},
      {{"profiles", "use", "--legacy"}, Use{{.legacy = true}}},
      {{"profiles", "use"}, "error: the following required arguments were not provided:\n  <NAME>"},
      {{"profiles", "use", "dev", "--legacy"}, "error: the argument '<NAME>' cannot be used with '--legacy'"},
      {{"profiles", "use", "--legacy", "dev"}, "error: the argument '<NAME>' cannot be used with '--legacy'"},
      {{"profiles", "use", "a", "b"}, "error: unexpected argument 'b' found"},
  };
  // Rows compare the whole variant, so a `use` that was parsed as another subcommand would differ
  // by its alternative even if no field did.
  rows::check_rows<Profiles>(table, [](const Profiles& p) -> const ProfilesCommand& { return p.command; });
}

}  // namespace
}  // namespace tandrel::cli
