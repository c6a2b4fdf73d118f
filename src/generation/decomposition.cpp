/*
 * Splits an image into parts through the platform's decomposition API: an analysis is created, its
 * plan may be saved back, and a run of that plan yields parts that are downloaded into a
 * directory. Analyse, run and retry check identifiers, keys and output paths before opening the
 * session, announce the idempotency key, send the paid request once and then only poll with GET.
 * The part directory carries its own state in a manifest, which lets get-run finish an interrupted
 * download. Documents leave through emit_decomposition_output, which keeps only the listed public
 * keys.
 */
#include "generation/decomposition.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>

#include "common/ascii_text.hpp"
#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/json_member.hpp"
#include "common/json_reader.hpp"
#include "common/os_error.hpp"
#include "common/progress.hpp"
#include "common/utf8.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/download_staging.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/owned_delivery.hpp"
#include "delivery/references.hpp"
#include "delivery/result_downloads.hpp"
#include "generation/json_files.hpp"
#include "output/notice.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

using json = nlohmann::json;
namespace fs = std::filesystem;
using platform::HttpMethod;

namespace {

constexpr std::string_view kApiRoot = "/api/v1/image-decompositions";
constexpr std::string_view kLabel = "decomposition";
constexpr std::string_view kManifestName = "manifest.json";

// The members project_decomposition_output lets through; a member not listed here never reaches
// the user's output. The array size must match the list: a missing entry would leave an empty key
// that is looked up like the others, and an extra one does not compile.
constexpr std::array<std::string_view, 36> kPublicKeys = {
    "enabled",        "analysisConfigured",
    "analysisPolicy", "analysisCredits",
    "configRevision", "maxParts",
    "catalogs",       "id",
    "projectId",      "sourceResourceId",
    "kind",           "status",
    "revision",       "plan",
    "parentId",       "errorCode",
    "createdAt",      "updatedAt",
    "analysisId",     "planRevision",
    "viewMode",       "styleMode",
    "total",          "completed",
    "failed",         "parts",
    "items",          "hasMore",
    "nextCursor",     "totalCredits",
    "unitCredits",    "partCount",
    "expiresAt",      "runId",
    "partCosts",      "canvas",
};

// An early check, made before work or payment. The file can still appear later, which the
// create_new commit in emit_decomposition_output catches.
Status refuse_existing_output(const std::optional<fs::path>& path) {
  if (path && path_exists(*path)) return Error("output already exists; choose a new path");
  return ok_status();
}

Result<json> call_decomposition_api(const platform::ApiClient& client, HttpMethod method, const std::string& path,
                                    const json* body = nullptr) {
  if (body) return platform::request_api_data(client, method, path, *body, kLabel);
  return platform::request_api_data(client, method, path, kLabel);
}

// A paid request: sent once; when its answer is lost the platform may have acted on it, so the
// error says where to look instead of sending it again. Its key was announced before.
Result<json> create_once(const platform::ApiClient& client, const std::string& path, const json& body,
                         std::string_view when_lost) {
  // `body` must already hold `idempotencyKey` as a string, because it is read here without a
  // check. The key is not announced again, since the callers do so before they come here.
  const delivery::PaidRequest paid{.path = path,
                                   .label = std::string(kLabel),
                                   .key = body["idempotencyKey"].get<std::string>(),
                                   .announce_key = false,
                                   .lost = delivery::LostAnswer::custom,
                                   .lost_advice = std::string(when_lost)};
  return delivery::send_paid_request(client, paid, body);
}

// A missing or non-text status becomes an empty string, which in_progress takes as finished, so a
// malformed answer ends a wait instead of prolonging it.
std::string status_text(const json& value) {
  const std::string* status = json_string_member(value, "status");
  return status ? *status : std::string();
}

namespace jr = json_reader;

// What a run answer is read for. The members a manifest or a retry quote passes on are kept as
// the answer gave them, whatever their type.
struct RunPart {
  std::optional<json> part_id;
  std::optional<json> status;
  // Typed as text, unlike its neighbours, because it is checked as an identifier and used to fetch
  // the resource. The other members are only compared or copied.
  std::optional<std::string> resource_id;
  std::optional<json> task_id;
  std::optional<json> error;
};

// The style mode is read as text so that a retry can put "original" in its place when it is
// absent. Absent `parts` stay distinct from an empty list: the first is an error when downloading,
// the second gives a manifest without files.
struct DecompositionRun {
  std::optional<json> analysis_id;
  std::optional<json> id;
  std::optional<json> status;
  std::optional<json> plan_revision;
  std::optional<json> view_mode;
  std::optional<std::string> style_mode;
  std::optional<std::vector<RunPart>> parts;
};

// Keeps the key in a manifest or quote with a null value when the answer lacked the member.
json given(const std::optional<json>& member) { return member ? *member : json(nullptr); }

Status read_value(const jr::Node& node, RunPart& out) {
  return jr::read_lenient_record(node, "RunPart",
                                 {jr::as_given("partId", out.part_id), jr::as_given("status", out.status),
                                  jr::lenient("resourceId", out.resource_id), jr::as_given("taskId", out.task_id),
                                  jr::as_given("error", out.error)});
}

Status read_value(const jr::Node& node, DecompositionRun& out) {
  return jr::read_lenient_record(
      node, "DecompositionRun",
      {jr::as_given("analysisId", out.analysis_id), jr::as_given("id", out.id), jr::as_given("status", out.status),
       jr::as_given("planRevision", out.plan_revision), jr::as_given("viewMode", out.view_mode),
       jr::lenient("styleMode", out.style_mode), jr::lenient("parts", out.parts)});
}

DecompositionRun read_run(const json& answer) { return jr::read_answer<DecompositionRun>(answer); }

// The two kinds have different sets of unfinished states: "running" keeps a run waiting but not an
// analysis, and "settling" the reverse. A status in neither set ends the wait, so a new
// intermediate state has to be added here before it is waited for.
bool in_progress(const std::string& status, ObservedKind kind) {
  if (kind == ObservedKind::run) return status == "queued" || status == "running";
  return status == "queued" || status == "submitting" || status == "settling" || status == "failing";
}

using QueryPair = std::pair<std::string_view, const std::optional<std::string>*>;

// "limit=N" and the given filters, form-encoded, in the order listed.
std::string list_query(std::uint32_t limit, std::initializer_list<QueryPair> pairs) {
  // The limit is always present and comes first, so each filter can simply start with "&". A limit
  // of 20 and the cursor "abc" give "limit=20&cursor=abc". An absent filter is skipped, but one
  // given as an empty string is still sent with an empty value.
  std::string query = "limit=" + std::to_string(limit);
  for (const auto& [name, value] : pairs) {
    if (!*value) continue;
    query.append("&").append(name).append("=").append(platform::form_urlencode(**value));
  }
  return query;
}

// Invalid UTF-8 is replaced, because the default handler would throw in the middle of a price
// notice.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

delivery::WaitRule wait_rule(const args::Observe& observe, bool wait) {
  return delivery::WaitRule{wait, observe.poll_interval.to_millis(), observe.timeout.to_millis()};
}

// Checks an ID the platform answered with before it goes into a path.
Result<std::string> answered_id(const json& answer, std::string_view missing) {
  // Tests only that the ID is there and is text; its length and characters are checked when the
  // path is built from it. `missing` should tell the user where to look, since the paid request
  // has been answered by now.
  const std::string* id = json_string_member(answer, "id");
  if (id == nullptr) return Error(std::string(missing));
  return *id;
}

// Sets `canvas` on the run document when the canvas delivery has a status to show.
Status report_canvas(const platform::ApiClient& client, json& run,
                     const std::optional<delivery::PersistedOperation>& op, const args::Observe& observe, bool wait) {
  TRY_ASSIGN(std::optional<json> attachment, delivery::report_canvas_delivery(client, op, wait_rule(observe, wait)));
  // "canvas" is one of the public keys, so the member survives the projection that follows.
  // Without a delivery status the run is left as it was.
  if (attachment && run.is_object()) run["canvas"] = std::move(*attachment);
  return ok_status();
}

// ---------------------------------------------------------------------------------------------
// Run parts

struct PartEntry {
  json entry;  // as the manifest records it
  // True only for an entry that still has to be fetched, which then also holds the `url` and
  // `file` the download loop reads.
  bool pending = false;
};

// Whether an earlier manifest records this part's file as complete, and the file is there.
bool already_downloaded(const json& previous, const RunPart& part, const std::string& resource_id, std::size_t index,
                        int dir_fd) {
  // Old entries are matched by position, so a manifest must keep one entry per part in the order
  // of the answer. A part that has moved is simply fetched again.
  const json* files = json_member(previous, "files");
  if (files == nullptr || !files->is_array() || index >= files->size()) return false;
  const json& old = (*files)[index];
  const std::string* file = json_string_member(old, "file");
  const std::string* old_resource = json_string_member(old, "resourceId");
  const json* old_part = json_member(old, "partId");
  // Position alone is not enough: the part and its resource must be the same too. A part whose
  // retry produced a new resource therefore fails this test and is downloaded afresh.
  if (status_text(old) != "downloaded" || file == nullptr || old_resource == nullptr || *old_resource != resource_id ||
      old_part == nullptr || !part.part_id || *old_part != *part.part_id) {
    return false;
  }
  // The name is looked up from the open directory, and a symbolic link does not count as the file.
  // Only existence and type are tested, not size or content.
  struct stat st {};
  return ::fstatat(dir_fd, file->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Staged downloads and manifest rewrites that a killed run left behind are ours to remove.
void remove_stale_temporaries(const fs::path& dir) {
  // Cleaning up is best effort: a directory that cannot be opened or a file that cannot be removed
  // is passed over, and the download goes on.
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(dir, ec)) {
    const std::string name = item.path().filename().string();
    // Both the prefix and the ".tmp" ending are required. ".manifest.json.x.tmp" is removed, while
    // "part-001.png" and "manifest.json" itself stay.
    const bool staged = name.starts_with(".delivery-") || name.starts_with("." + std::string(kManifestName) + ".");
    if (staged && name.ends_with(".tmp")) fs::remove(item.path(), ec);
  }
}

// Writes the whole manifest anew from `entries`, replacing the previous one. The order of `files`
// is the order of the run's parts, which already_downloaded relies on.
Status write_run_manifest(const fs::path& path, const DecompositionRun& run, const std::vector<PartEntry>& entries) {
  json files = json::array();
  for (const PartEntry& e : entries) files.push_back(e.entry);
  json manifest = {{"analysisId", given(run.analysis_id)},
                   {"runId", given(run.id)},
                   {"status", given(run.status)},
                   {"files", std::move(files)}};
  TRY(write_json_file(path, manifest, Commit::replace));
  return ok_status();
}

struct RecordedRun {
  std::string analysis_id;
  std::string run_id;
};

// The analysis and run whose parts a directory's manifest records, if it holds one. Only
// identifiers count: they are written into a command line on the terminal.
std::optional<RecordedRun> recorded_run(const fs::path& dir) {
  std::error_code ec;
  // A missing directory, a plain file, an unreadable manifest and one with unusable identifiers
  // all give the same empty result. Callers then treat the path as holding no known run.
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  std::optional<json> manifest = read_json_document(dir / kManifestName);
  if (!manifest) return std::nullopt;
  const std::string* analysis = json_string_member(*manifest, "analysisId");
  const std::string* run = json_string_member(*manifest, "runId");
  if (analysis == nullptr || run == nullptr || !check_decomposition_id(*analysis) || !check_decomposition_id(*run)) {
    return std::nullopt;
  }
  return RecordedRun{*analysis, *run};
}

// An existing part directory is never written into by a new run. When it holds the parts of a
// run, the way on is to finish that run's downloads, not to pay for another run elsewhere.
Error refuse_parts_directory(const fs::path& dir) {
  std::string message = "output already exists; choose a new path";
  // The hint is added only when the manifest names a run; any other existing path gets just the
  // short message.
  if (std::optional<RecordedRun> recorded = recorded_run(dir)) {
    message += "; it holds the parts of run " + recorded->run_id + ": fetch the missing ones with image decompose " +
               "get-run --analysis-id " + recorded->analysis_id + " --run-id " + recorded->run_id + " --output-dir " +
               dir.string();
  }
  return Error(std::move(message));
}

Status refuse_existing_parts_directory(const std::optional<fs::path>& dir) {
  if (dir && path_exists(*dir)) return refuse_parts_directory(*dir);
  return ok_status();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Identifiers, keys, projection

Status check_decomposition_id(std::string_view id) {
  // Guards identifiers before they go into request paths, manifests or the suggested command line.
  // The limit is inclusive: 128 bytes pass the length test and 129 do not.
  if (id.size() > 128 || !is_ascii_id(id)) return Error("invalid decomposition identifier");
  return ok_status();
}

Result<std::string> decomposition_path(std::string_view analysis_id) {
  TRY(check_decomposition_id(analysis_id));
  TRY_ASSIGN(std::string segment, platform::encode_api_path_segment(analysis_id));
  return std::string(kApiRoot) + "/" + segment;
}

// The analysis ID is checked first, inside decomposition_path, so its error wins when both are
// bad. "a1" and "r1" give "/api/v1/image-decompositions/a1/runs/r1".
Result<std::string> decomposition_run_path(std::string_view analysis_id, std::string_view run_id) {
  TRY_ASSIGN(std::string analysis, decomposition_path(analysis_id));
  TRY(check_decomposition_id(run_id));
  TRY_ASSIGN(std::string segment, platform::encode_api_path_segment(run_id));
  return analysis + "/runs/" + segment;
}

Result<std::string> decomposition_idempotency_key(const std::optional<std::string>& key) {
  if (!key) return std::string(kDecompositionKeyPrefix) + uuid_v4();
  // Trimming serves only to detect a blank key; an accepted key is returned exactly as given,
  // outer spaces included. The limit counts bytes, not characters: 43 characters of three bytes
  // each make 129 and are refused.
  if (trim_unicode_space(*key).empty() || key->size() > 128) {
    return Error("idempotency key must contain 1\u2013128 bytes");
  }
  return *key;
}

// Names the stored canvas operation of a run. Including the analysis keeps one key used on two
// analyses apart: "a1" and "k1" give "decomposition-run:a1:k1".
std::string run_operation_key(std::string_view analysis_id, std::string_view key) {
  return "decomposition-run:" + std::string(analysis_id) + ":" + std::string(key);
}

// The separate prefix and the run ID keep a retry's stored operation from colliding with that of
// the run, or with a retry of another run, under the same key.
std::string retry_operation_key(std::string_view analysis_id, std::string_view run_id, std::string_view key) {
  return "decomposition-retry:" + std::string(analysis_id) + ":" + std::string(run_id) + ":" + std::string(key);
}

// Filters by key at the top level and again inside `items`, so the entries of a list page are
// reduced like single documents. Other nested values, such as `plan` and `parts`, are copied
// whole. A value that is neither array nor object becomes an empty object, also as an array
// element.
json project_decomposition_output(const json& value) {
  if (value.is_array()) {
    json out = json::array();
    for (const json& element : value) out.push_back(project_decomposition_output(element));
    return out;
  }
  json out = json::object();
  if (!value.is_object()) return out;
  for (std::string_view key : kPublicKeys) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    out[std::string(key)] = key == "items" ? project_decomposition_output(*it) : *it;
  }
  return out;
}

Result<CommandOutput> emit_decomposition_output(const json& value, const std::optional<fs::path>& path) {
  json projected = project_decomposition_output(value);
  // The document goes either to the command's output or to the file, not both: with a path the
  // returned output is empty. A saved analysis keeps `id`, `revision` and `plan`, the members
  // read_plan_snapshot needs to take it back.
  if (!path) return json_output(std::move(projected));
  TRY(delivery::create_parent_dir(*path));
  TRY_ASSIGN(bool placed, write_json_file(*path, projected, Commit::create_new));
  // Something that appeared after the first check is never overwritten.
  if (!placed) return Error("output already exists; choose a new path");
  return CommandOutput{};
}

// ---------------------------------------------------------------------------------------------
// Snapshot, waits

Result<PlanSnapshot> read_plan_snapshot(const args::DecomposePlanArgs& args) {
  TRY(refuse_existing_output(args.output));
  // The size limit applies while the file is being read, ahead of any parsing.
  TRY_ASSIGN(std::string text, read_input_file(args.plan, kMaxPlanSnapshotBytes, "plan snapshot exceeds 900 KB"));
  json_reader::ParseOptions options;
  options.bom = json_reader::Bom::strip;
  TRY_ASSIGN(json snapshot, json_reader::parse_generic(text, options));
  TRY(check_decomposition_id(args.analysis_id));
  const std::string* id = json_string_member(snapshot, "id");
  const json* revision = json_member(snapshot, "revision");
  const json* plan = json_object_member(snapshot, "plan");
  // The matching id keeps the plan of one analysis from being applied to another. The revision
  // must be a positive integer: -1 fails the type test, and 0 passes that but is caught by its own
  // comparison.
  if (id == nullptr || *id != args.analysis_id || revision == nullptr || !revision->is_number_unsigned() ||
      revision->get<std::uint64_t>() == 0 || plan == nullptr) {
    return Error("plan must be an analysis snapshot with matching id, positive revision and plan object");
  }
  return PlanSnapshot{revision->get<std::uint64_t>(), *plan};
}

// Polls until the status leaves the unfinished set and returns the last answer. A value that is
// already finished costs no request, and without `wait` it is returned as it came. Ending the wait
// says nothing about success: a failed run is returned just like a completed one.
Result<json> observe_decomposition(const platform::ApiClient& client, std::string_view path, json at_hand,
                                   const args::Observe& observe, bool wait, ObservedKind kind, const WaitSeams& seams) {
  if (!wait) return at_hand;
  const Clock& clock = seams.clock_or_system();
  const SteadyTime start = clock.now();
  const SteadyTime deadline = saturating_deadline(start, observe.timeout.to_chrono());
  // Goes on both the timeout and a failed poll. The paid work already exists by then, so the way
  // on is to read it again, not to create it a second time.
  const std::string resume = "resume GET " + std::string(path) + "; do not resubmit";
  const std::string* id = json_string_member(at_hand, "id");
  const Progress progress(std::string(kind == ObservedKind::run ? "decomposition run" : "analysis") +
                          (id != nullptr ? " " + *id : std::string()));
  while (in_progress(status_text(at_hand), kind)) {
    progress.server_state(at_hand);
    // Tested before sleeping, so a timeout of 0 fails at once when the value is unfinished,
    // without a single poll.
    if (clock.now() >= deadline) return Error("observation timed out; " + resume);
    delivery::sleep_until_next_poll(seams, deadline, observe.poll_interval.to_millis());
    TRY_ASSIGN(at_hand, call_decomposition_api(client, HttpMethod::Get, std::string(path)).context(resume));
  }
  return at_hand;
}

// ---------------------------------------------------------------------------------------------
// Part downloads

std::optional<std::string> part_file_name(std::size_t position, std::string_view mime) {
  // An image type without a known extension gives no name, which the caller turns into an error.
  // The number is padded to at least three digits: position 7 with extension "png" gives
  // "part-007.png", and position 1000 gives "part-1000.png".
  std::optional<std::string> extension = delivery::still_image_extension(mime);
  if (!extension) return std::nullopt;
  char name[48];
  std::snprintf(name, sizeof name, "part-%03zu.%s", position, extension->c_str());
  return std::string(name);
}

// Three outcomes: nothing at the path gives an empty optional, so the caller creates the
// directory; a manifest of the same analysis and run gives `resume`; anything else at the path is
// an error.
Result<std::optional<PartsDirectory>> existing_parts_directory(const fs::path& dir, std::string_view analysis_id,
                                                               std::string_view run_id) {
  if (!path_exists(dir)) return std::optional<PartsDirectory>{};
  std::optional<RecordedRun> recorded = recorded_run(dir);
  if (!recorded || recorded->analysis_id != analysis_id || recorded->run_id != run_id) {
    return refuse_parts_directory(dir);
  }
  return std::optional<PartsDirectory>(PartsDirectory::resume);
}

// Works in two passes over the run's parts: the first builds a manifest entry for each and finds
// its URL, the second downloads the pending ones and updates the manifest as it goes. In `create`
// mode the directory must not exist yet; in `resume` mode it must already hold this run, which
// existing_parts_directory establishes.
Status download_run_parts(const platform::ApiClient& client, const json& answer, const fs::path& dir,
                          PartsDirectory mode, const PartDownloadOptions& options) {
  const DecompositionRun run = read_run(answer);
  const std::optional<std::vector<RunPart>>& parts = run.parts;
  if (!parts) return Error("run has no parts");
  const fs::path manifest_path = dir / kManifestName;

  json previous;
  UniqueFd dir_fd;
  // Opened ahead of the first pass, because already_downloaded looks for files through this
  // descriptor. A manifest that has become unreadable since the first check leaves `previous`
  // null, so no part counts as downloaded.
  if (mode == PartsDirectory::resume) {
    TRY_ASSIGN(dir_fd, delivery::open_output_directory(dir));
    previous = read_json_document(manifest_path).value_or(json());
  }

  // Every part is resolved before anything is written, so a part that cannot be delivered stops
  // the command before the directory exists.
  std::vector<PartEntry> entries;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const RunPart& part = (*parts)[i];
    // A part that is not completed still gets an entry, with its status and error. Leaving it out
    // would shift the later entries and break the matching by position on the next resume.
    if (!part.status || *part.status != "completed") {
      entries.push_back(
          {json{{"partId", given(part.part_id)}, {"status", given(part.status)}, {"error", given(part.error)}}, false});
      continue;
    }
    const std::optional<std::string>& resource_id = part.resource_id;
    if (!resource_id) return Error("completed part has no resource ID");
    TRY(check_decomposition_id(*resource_id));
    if (mode == PartsDirectory::resume && already_downloaded(previous, part, *resource_id, i, dir_fd.get())) {
      // The old entry is carried over as it stands, and no request is made for its resource. The
      // index is within bounds, since already_downloaded has tested it.
      entries.push_back({previous["files"][i], false});
      continue;
    }
    TRY_ASSIGN(delivery::ResourceRecord record, delivery::wait_for_resource(client, *resource_id, options.resource_poll,
                                                                            options.resource_timeout, options.seams));
    // Numbered from 1 by position among all parts, not among the completed ones. If the second of
    // three parts failed, the files are numbered 001 and 003.
    std::optional<std::string> file = part_file_name(i + 1, record.mime_type);
    if (!file) return Error("unsupported result MIME for " + *resource_id);
    const std::string url = delivery::resource_download_url(record);
    if (url.empty()) return Error("result " + *resource_id + " has no owned URL");
    entries.push_back({json{{"partId", given(part.part_id)},
                            {"resourceId", *resource_id},
                            {"taskId", given(part.task_id)},
                            {"url", url},
                            {"file", *file},
                            {"status", "pending"}},
                       true});
  }

  if (mode == PartsDirectory::create) {
    TRY(delivery::create_parent_dir(dir));
    // mkdir fails when something has appeared at the path since the earlier check, so a new run
    // does not write into a directory it did not make. The process umask narrows the mode.
    if (::mkdir(dir.c_str(), 0777) != 0) return Error("create " + dir.string() + ": " + os_error_text(errno));
    TRY_ASSIGN(dir_fd, delivery::open_output_directory(dir));
  } else {
    remove_stale_temporaries(dir);
  }
  // Written before the first download, so that an interruption at any later point leaves the run's
  // identifiers on disk. Without them get-run would refuse the directory instead of resuming it.
  TRY(write_run_manifest(manifest_path, run, entries));

  const std::string interrupted =
      "download interrupted; manifest " + manifest_path.string() + "; use get-run, never recreate the run";
  for (PartEntry& e : entries) {
    if (!e.pending) continue;
    const std::string file = e.entry["file"].get<std::string>();
    delivery::DownloadRequest request;
    request.url = e.entry["url"].get<std::string>();
    request.target = dir / file;
    request.word = "part";
    // A file under a pending name in a resumed directory is one this run staged and renamed
    // before the manifest caught up; it is fetched again rather than trusted.
    request.overwrite = mode == PartsDirectory::resume ? delivery::Overwrite::yes : delivery::Overwrite::no;
    // The order matters: download, mark, then rewrite the manifest. A process killed after the
    // download but before the rewrite leaves "pending" on disk, and the next resume fetches that
    // part again. Three pending parts mean four manifest writes, one at the start and one after
    // each file.
    TRY(delivery::download_to_file_at(dir_fd.get(), file, request).context(interrupted));
    e.entry["status"] = "downloaded";
    e.pending = false;
    TRY(write_run_manifest(manifest_path, run, entries).context(interrupted));
  }
  return ok_status();
}

// ---------------------------------------------------------------------------------------------
// Subcommands

Result<CommandOutput> decomposition_config(const args::DecomposeCommonArgs& args) {
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.session));
  TRY_ASSIGN(json config, call_decomposition_api(context.client, HttpMethod::Get, std::string(kApiRoot) + "/config"));
  return emit_decomposition_output(config, std::nullopt);
}

Result<CommandOutput> decomposition_list(const args::image::ListArgs& args) {
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.common.session));
  // The filters are passed as addresses of the options in `args`, so an absent one can be told
  // from an empty one.
  const std::string query = list_query(
      args.page.limit,
      {{"sourceResourceId", &args.resource_id}, {"projectId", &args.project_id}, {"cursor", &args.page.cursor}});
  TRY_ASSIGN(json page, call_decomposition_api(context.client, HttpMethod::Get, std::string(kApiRoot) + "?" + query));
  return emit_decomposition_output(page, std::nullopt);
}

// Goes from free steps to paid ones: local checks, then the configuration, then the price and key
// notices, and only then the request that costs credits. The ID is printed as soon as it is known,
// and waiting and writing the file come last.
Result<CommandOutput> decomposition_analyze(const args::image::AnalyzeArgs& args) {
  TRY(check_decomposition_id(args.resource_id));
  TRY(refuse_existing_output(args.output));
  TRY_ASSIGN(std::string key, decomposition_idempotency_key(args.idempotency_key));

  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.common.session));
  const platform::ApiClient& client = context.client;
  TRY_ASSIGN(json config, call_decomposition_api(client, HttpMethod::Get, std::string(kApiRoot) + "/config"));
  const json* enabled = json_member(config, "enabled");
  const json* configured = json_member(config, "analysisConfigured");
  // Both flags must be the JSON value true; a missing flag, a null or the text "true" stops the
  // command before anything is charged.
  if (enabled == nullptr || *enabled != true || configured == nullptr || *configured != true) {
    return Error("decomposition analysis is disabled or not ready");
  }
  const json* revision = json_member(config, "configRevision");
  if (revision == nullptr || !revision->is_number_unsigned()) return Error("config has no revision");

  const json* credits = json_member(config, "analysisCredits");
  print_notice("Analysis price: " + (credits ? compact(*credits) : std::string("null")) + " credits\n");
  // Announced before sending, so the user holds the key even if the answer never arrives.
  delivery::announce_idempotency_key(key);
  json body = {{"sourceResourceId", args.resource_id},
               {"kind", args.kind},
               {"configRevision", revision->get<std::uint64_t>()},
               {"idempotencyKey", key}};
  // Absent options are left out of the body rather than sent as null.
  if (args.project_id) body["projectId"] = *args.project_id;
  if (args.parent_id) body["parentId"] = *args.parent_id;
  TRY_ASSIGN(json analysis, create_once(client, std::string(kApiRoot), body,
                                        "analysis response has no ID; inspect list before retrying"));
  TRY_ASSIGN(std::string id, answered_id(analysis, "analysis response has no ID; inspect list before retrying"));
  // Printed before the wait, so a timeout or failed poll still leaves the user an ID to pass to
  // the get command.
  print_notice("Analysis ID: " + id + "\n");

  TRY_ASSIGN(std::string path, decomposition_path(id));
  // Asking for an output file implies waiting, since the file is meant for the finished analysis
  // and not for a queued one.
  const bool wait = args.output.has_value() || args.observe.wait;
  TRY_ASSIGN(analysis,
             observe_decomposition(client, path, std::move(analysis), args.observe, wait, ObservedKind::analysis));
  return emit_decomposition_output(analysis, args.output);
}

Result<CommandOutput> decomposition_get(const args::image::GetArgs& args) {
  TRY(refuse_existing_output(args.output));
  // Building the path also checks the analysis ID, so a malformed one fails before the session is
  // opened.
  TRY_ASSIGN(std::string path, decomposition_path(args.analysis_id));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.common.session));
  TRY_ASSIGN(json analysis, call_decomposition_api(context.client, HttpMethod::Get, path));
  const bool wait = args.output.has_value() || args.observe.wait;
  TRY_ASSIGN(analysis, observe_decomposition(context.client, path, std::move(analysis), args.observe, wait,
                                             ObservedKind::analysis));
  return emit_decomposition_output(analysis, args.output);
}

// Sends the revision from the snapshot beside the plan. The existing output file and the analysis
// ID were already checked by read_plan_snapshot. This is a plain update, sent without a quote or
// an idempotency key.
Result<CommandOutput> decomposition_save_plan(const args::DecomposePlanArgs& args) {
  TRY_ASSIGN(PlanSnapshot snapshot, read_plan_snapshot(args));
  TRY_ASSIGN(std::string path, decomposition_path(args.analysis_id));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.common.session));
  const json body = {{"revision", snapshot.revision}, {"plan", snapshot.plan}};
  TRY_ASSIGN(json saved, call_decomposition_api(context.client, HttpMethod::Put, path + "/plan", &body));
  return emit_decomposition_output(saved, args.output);
}

// Quotes the plan, then creates the run with the token of that quote. Revision, view mode and
// style mode go into both bodies from the same values, so what is priced is what is ordered; keep
// the two in step when adding an option.
Result<CommandOutput> decomposition_run(const args::image::RunArgs& args) {
  TRY_ASSIGN(PlanSnapshot snapshot, read_plan_snapshot(args.plan));
  // Checked before the quote, because finding the directory taken after the run was paid for would
  // leave its parts without a place to go.
  TRY(refuse_existing_parts_directory(args.output_dir));
  TRY_ASSIGN(std::string key, decomposition_idempotency_key(args.idempotency_key));
  const std::string& analysis_id = args.plan.analysis_id;
  TRY_ASSIGN(std::string path, decomposition_path(analysis_id));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.plan.common.session));
  const platform::ApiClient& client = context.client;
  TRY_ASSIGN(std::optional<delivery::CanvasTarget> target,
             delivery::resolve_decomposition_target(args.canvas, context, args.quote_only));

  const json quote_body = {
      {"planRevision", snapshot.revision}, {"viewMode", args.view_mode}, {"styleMode", args.style_mode}};
  TRY_ASSIGN(json quote, delivery::post_quote(client, path + "/quotes", quote_body, kLabel));
  // Leaves before the key is announced or an operation stored, so a quote alone has no trace to
  // clean up. The quote is printed even when an output file was named.
  if (args.quote_only) return emit_decomposition_output(quote, std::nullopt);
  TRY_ASSIGN(const std::string token, delivery::quote_token(quote, "quote has no token"));

  delivery::announce_idempotency_key(key);
  // Stored before the paid request, so that a record of the canvas delivery exists even if the
  // answer is lost. Its member must then be added to the body before sending.
  TRY_ASSIGN(std::optional<delivery::PersistedOperation> operation,
             delivery::persist_decomposition_operation(target, run_operation_key(analysis_id, key)));
  json body = {{"planRevision", snapshot.revision}, {"plan", snapshot.plan}, {"viewMode", args.view_mode},
               {"styleMode", args.style_mode},      {"quoteToken", token},   {"idempotencyKey", key}};
  delivery::add_canvas_delivery_member(body, operation);
  TRY_ASSIGN(json run, create_once(client, path + "/runs", body, "run has no ID; inspect runs before retrying"));
  TRY_ASSIGN(std::string run_id, answered_id(run, "run has no ID; inspect runs before retrying"));
  print_notice("Run ID: " + run_id + "\n");
  // The run ID is known only from the answer, so it is added to the stored operation in this
  // second step.
  TRY(delivery::record_receipt_run(operation, run_id));

  TRY_ASSIGN(std::string run_path, decomposition_run_path(analysis_id, run_id));
  const bool wait = args.output_dir.has_value() || args.observe.wait;
  TRY_ASSIGN(run, observe_decomposition(client, run_path, std::move(run), args.observe, wait, ObservedKind::run));
  // A failed download returns here, before the canvas report and the final document. The manifest
  // then stays behind for get-run to continue from.
  if (args.output_dir) TRY(download_run_parts(client, run, *args.output_dir, PartsDirectory::create));
  TRY(report_canvas(client, run, operation, args.observe, wait));
  return emit_decomposition_output(run, args.plan.output);
}

Result<CommandOutput> decomposition_runs(const args::image::RunsArgs& args) {
  const std::string query = list_query(args.page.limit, {{"cursor", &args.page.cursor}});
  TRY_ASSIGN(std::string path, decomposition_path(args.analysis_id));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.common.session));
  TRY_ASSIGN(json page, call_decomposition_api(context.client, HttpMethod::Get, path + "/runs?" + query));
  return emit_decomposition_output(page, std::nullopt);
}

// The one command that may continue in an existing part directory. Whether it creates or resumes
// is settled before the session is opened, so a directory holding something else is refused
// without a request.
Result<CommandOutput> decomposition_get_run(const args::GetRunArgs& args) {
  std::optional<PartsDirectory> mode;
  if (args.output_dir) {
    TRY_ASSIGN(std::optional<PartsDirectory> existing,
               existing_parts_directory(*args.output_dir, args.analysis_id, args.run_id));
    mode = existing.value_or(PartsDirectory::create);
  }
  TRY_ASSIGN(std::string run_path, decomposition_run_path(args.analysis_id, args.run_id));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.common.session));
  TRY_ASSIGN(json run, call_decomposition_api(context.client, HttpMethod::Get, run_path));
  const bool wait = args.output_dir.has_value() || args.observe.wait;
  TRY_ASSIGN(run,
             observe_decomposition(context.client, run_path, std::move(run), args.observe, wait, ObservedKind::run));
  // `mode` is set exactly when an output directory was given, so it can be dereferenced under this
  // condition.
  if (args.output_dir) TRY(download_run_parts(context.client, run, *args.output_dir, *mode));
  return emit_decomposition_output(run, std::nullopt);
}

// Pays again for chosen parts of an existing run. The run keeps its ID, so polling and downloading
// use the same path as before, and the output directory must be a new one.
Result<CommandOutput> decomposition_retry(const args::image::RetryArgs& args) {
  const args::GetRunArgs& run_args = args.run;
  TRY(refuse_existing_parts_directory(run_args.output_dir));
  TRY_ASSIGN(std::string key, decomposition_idempotency_key(args.idempotency_key));
  // Stops a part from being named twice in one retry: "p1", "p2", "p1" fails at the third entry,
  // before the session is opened.
  std::set<std::string> seen;
  for (const std::string& part : args.part_ids) {
    TRY(check_decomposition_id(part));
    if (!seen.insert(part).second) return Error("duplicate part ID");
  }
  TRY_ASSIGN(std::string path, decomposition_path(run_args.analysis_id));
  TRY_ASSIGN(std::string run_path, decomposition_run_path(run_args.analysis_id, run_args.run_id));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(run_args.common.session));
  const platform::ApiClient& client = context.client;
  TRY_ASSIGN(std::optional<delivery::CanvasTarget> target,
             delivery::resolve_decomposition_target(args.canvas, context, args.quote_only));

  // The quote needs the revision, view and style the run was made with. The user does not give
  // them, so they are read from the run itself.
  TRY_ASSIGN(json current, call_decomposition_api(client, HttpMethod::Get, run_path));
  const DecompositionRun at_hand = read_run(current);
  // An absent style mode is quoted as "original", while an absent revision or view mode goes out
  // as null. The quote is posted under the analysis, so the run is named in the body.
  const json quote_body = {{"planRevision", given(at_hand.plan_revision)},
                           {"viewMode", given(at_hand.view_mode)},
                           {"styleMode", at_hand.style_mode.value_or("original")},
                           {"runId", run_args.run_id},
                           {"partIds", args.part_ids}};
  TRY_ASSIGN(json quote, delivery::post_quote(client, path + "/quotes", quote_body, kLabel));
  if (args.quote_only) return emit_decomposition_output(quote, std::nullopt);
  TRY_ASSIGN(const std::string token, delivery::quote_token(quote, "quote has no token"));
  delivery::announce_idempotency_key(key);

  TRY_ASSIGN(std::optional<delivery::PersistedOperation> operation,
             delivery::persist_decomposition_operation(
                 target, retry_operation_key(run_args.analysis_id, run_args.run_id, key)));
  // No plan or modes are sent this time; the token comes from the quote that named them.
  json body = {{"partIds", args.part_ids}, {"quoteToken", token}, {"idempotencyKey", key}};
  delivery::add_canvas_delivery_member(body, operation);
  TRY_ASSIGN(json run, create_once(client, run_path + "/retries", body,
                                   "retry answer was lost; inspect get-run before retrying"));
  // Uses the ID from the command line, because a retry adds to the same run and its answer is not
  // searched for a new one.
  TRY(delivery::record_receipt_run(operation, run_args.run_id));

  const bool wait = run_args.output_dir.has_value() || run_args.observe.wait;
  TRY_ASSIGN(run, observe_decomposition(client, run_path, std::move(run), run_args.observe, wait, ObservedKind::run));
  // Fetches all completed parts of the run into the new directory, not just those retried.
  if (run_args.output_dir) TRY(download_run_parts(client, run, *run_args.output_dir, PartsDirectory::create));
  TRY(report_canvas(client, run, operation, run_args.observe, wait));
  return emit_decomposition_output(run, std::nullopt);
}

}  // namespace tandrel::generation
