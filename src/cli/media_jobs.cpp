#include "cli/media_jobs.hpp"

namespace tandrel::cli::media_jobs {
namespace {

constexpr auto kDownloadOptions = join(kJobArgs, options(opt::path("output_dir").required()));
constexpr auto kWaitOptions = join(kJobArgs, options(opt::duration("poll_interval").default_value("2s"),
                                                     opt::duration("timeout").default_value("10m")));

constexpr CommandSpec kGet = CommandSpec::leaf("get", kJobArgs);
constexpr CommandSpec kDownload = CommandSpec::leaf("download", kDownloadOptions)
                                      .with_about("Download existing owned outputs without creating another media job");
constexpr CommandSpec kWait = CommandSpec::leaf("wait", kWaitOptions);

constexpr const CommandSpec* kMediaJobsSubs[] = {&kGet, &kDownload, &kWait};

}  // namespace

constexpr CommandSpec kCommand = CommandSpec::group("media-jobs", kMediaJobsSubs)
                                     .with_about("Recover existing media processing jobs without submitting again");

MediaJobsCommand read_command(const Matches& m) {
  const Matches* sub = m.subcommand();
  std::string_view name = m.subcommand_name();
  if (sub && name == kGet.name) return Get{read_job_args(*sub)};
  if (sub && name == kDownload.name) return Download{JobDownloadArgs{read_job_args(*sub), sub->path("output_dir")}};
  if (sub && name == kWait.name) {
    return Wait{JobWaitArgs{read_job_args(*sub), sub->duration("poll_interval"), sub->duration("timeout")}};
  }
  m.fail_unknown_subcommand();
  return Get{};
}

}  // namespace tandrel::cli::media_jobs
