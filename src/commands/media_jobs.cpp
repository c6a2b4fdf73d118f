#include "commands/media_jobs.hpp"

#include <type_traits>

#include "commands/api_session.hpp"
#include "commands/delivery_output.hpp"
#include "delivery/media_commands.hpp"

namespace tandrel::commands {

namespace {

delivery::MediaJobOptions job_options(const cli::JobArgs& args) {
  return {session_options(args.json_session.session), args.json_session.json, args.job_id};
}

}  // namespace

Status run_media_jobs_command(cli::media_jobs::MediaJobsCommand&& command, std::span<const std::string> raw_args) {
  (void)raw_args;
  using namespace cli::media_jobs;
  return std::visit(
      [](auto&& sub) -> Status {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, Get>) {
          return emit_output(delivery::get_media_job(job_options(sub.args)));
        } else if constexpr (std::is_same_v<T, Wait>) {
          return emit_output(delivery::wait_media_job(job_options(sub.args.job), sub.args.poll_interval.to_chrono(),
                                                      sub.args.timeout.to_chrono()));
        } else {
          static_assert(std::is_same_v<T, Download>);
          return emit_output(delivery::download_media_job(job_options(sub.args.job), sub.args.output_dir));
        }
      },
      std::move(command));
}

}  // namespace tandrel::commands
