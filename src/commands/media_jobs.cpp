/*
 * Hands each `media-jobs` record to its delivery function, with the `run` overload chosen by the
 * record's type.
 */
#include "commands/media_jobs.hpp"

#include "commands/dispatch.hpp"
#include "delivery/media_commands.hpp"

namespace tandrel::commands {

namespace {

namespace mj = cli::media_jobs;

Result<CommandOutput> run(const mj::Get& c) { return delivery::get_media_job(c.args); }
Result<CommandOutput> run(const mj::Wait& c) { return delivery::wait_media_job(c.args); }
Result<CommandOutput> run(const mj::Download& c) { return delivery::download_media_job(c.args); }

}  // namespace

Result<CommandOutput> run_media_jobs_command(const cli::media_jobs::MediaJobsCommand& command) {
  // Naming `run(c)` in the return type makes the lambda uncallable for a record without an
  // overload, instead of failing inside its body.
  return dispatch(command, [](const auto& c) -> decltype(run(c)) { return run(c); });
}

}  // namespace tandrel::commands
