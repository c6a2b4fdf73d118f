/*
 * Defines the get, download and wait subcommands for media jobs that already exist and reads the
 * chosen one into a variant. All three share the job options, and two of them add their own.
 */
#include "cli/media_jobs.hpp"

namespace tandrel::cli::media_jobs {
namespace {

constexpr auto kDownloadOptions = join(kJobArgs, options(opt::path("output_dir").required()));
constexpr auto kWaitOptions = join(kJobArgs, poll_timing("10m"));

constexpr CommandSpec kGet = CommandSpec::leaf("get", kJobArgs);
constexpr CommandSpec kDownload = CommandSpec::leaf("download", kDownloadOptions)
                                      .with_about("Download existing owned outputs without creating another media job");
constexpr CommandSpec kWait = CommandSpec::leaf("wait", kWaitOptions);

constexpr const CommandSpec* kMediaJobsSubs[] = {&kGet, &kDownload, &kWait};

}  // namespace

constexpr CommandSpec kCommand = CommandSpec::group("media-jobs", kMediaJobsSubs)
                                     .with_about("Recover existing media processing jobs without submitting again");

MediaJobsCommand read_command(const Matches& m) {
  // The readers follow the order of kMediaJobsSubs and of the variant's alternatives, so a new
  // subcommand goes in the same place in all three.
  return read_subcommand<MediaJobsCommand>(
      m, kMediaJobsSubs, read_job_args,
      [](const Matches& s) {
        return JobDownloadArgs{read_job_args(s), s.path("output_dir")};
      },
      [](const Matches& s) {
        // Both durations come from the poll_timing group in kWaitOptions.
        return JobWaitArgs{read_job_args(s), s.duration("poll_interval"), s.duration("timeout")};
      });
}

}  // namespace tandrel::cli::media_jobs
