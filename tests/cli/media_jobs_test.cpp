// `media-jobs`: get, download into a required directory, wait with its defaults.
#include <gtest/gtest.h>

#include "cli/media_jobs.hpp"
#include "cli_rows.hpp"

namespace tandrel::cli {
namespace {

using namespace media_jobs;
using rows::minutes;
using rows::Row;
using rows::seconds;

// Gives a record with just the ID set; the session and --json fields keep their defaults, as when
// those options are absent.
JobArgs job(std::string id) { return {.job_id = std::move(id)}; }

TEST(CliMediaJobs, Table) {
  JobArgs full = job("j-1");
  full.json_session.session.session_file = "s.json";
  full.json_session.json = true;
  // Without options, wait polls every 2 seconds for up to 10 minutes. 1500ms becomes {1,
  // 500000000}: one whole second and 500 ms as nanoseconds. Blanks around " 30s " are accepted,
  // but the unit is case-sensitive, so 10M is refused and not read as minutes.
  std::vector<Row<MediaJobsCommand>> table = {
      {{"media-jobs", "get", "--job-id", "j-1"}, Get{job("j-1")}},
      {{"media-jobs", "get", "--job-id", "j-1", "--json", "--session-file", "s.json"}, Get{full}},
      {{"media-jobs", "get"}, "error: the following required arguments were not provided:\n  --job-id <JOB_ID>"},
      {{"media-jobs", "download", "--job-id", "j-1", "--output-dir", "out"}, Download{{job("j-1"), "out"}}},
      {{"media-jobs", "download", "--job-id", "j-1"},
       "error: the following required arguments were not provided:\n  --output-dir <OUTPUT_DIR>"},
      {{"media-jobs", "wait", "--job-id", "j-1"}, Wait{{job("j-1"), seconds(2), minutes(10)}}},
      {{"media-jobs", "wait", "--job-id", "j-1", "--poll-interval", "1500ms", "--timeout", " 30s "},
       Wait{{job("j-1"), Duration{1, 500000000}, seconds(30)}}},
      {{"media-jobs", "wait", "--job-id", "j-1", "--timeout", "10M"},
       "error: invalid value '10M' for '--timeout <TIMEOUT>': duration must end in ms, s, or m"},
      {{"media-jobs", "wait", "--job-id", "j-1", "--output-dir", "o"},
       "error: unexpected argument '--output-dir' found"},
  };
  // The explicit return type makes the lambda hand back a reference to the command; a deduced one
  // would copy it.
  rows::check_rows<MediaJobs>(table, [](const MediaJobs& m) -> const MediaJobsCommand& { return m.command; });
}

}  // namespace
}  // namespace tandrel::cli
