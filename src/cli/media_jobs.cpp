#include "cli/media_jobs.hpp"

namespace tandrel::cli::media_jobs {

constexpr CommandSpec kCommand = CommandSpec::group("media-jobs", {}).with_about("Recover existing media processing jobs without submitting again");

MediaJobsCommand read_command(const Matches& m) {
  m.fail_unknown_subcommand();
  return NotDeclared{};
}

}  // namespace tandrel::cli::media_jobs
