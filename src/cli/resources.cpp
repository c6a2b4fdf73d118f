#include "cli/resources.hpp"

namespace tandrel::cli::resources {
namespace {

constexpr std::string_view kKinds[] = {"image", "video", "audio", "model3d", "file"};
constexpr auto kUploadOptions =
    join(kSessionArgs, options(opt::path("file").required(),
                               // The member is `kind` because the upload kind, not a MIME type, is what --type names.
                               opt::choice("kind", kKinds).long_name("type").value_name("KIND").required(),
                               opt::path("receipt").required().help(
                                   "New receipt path. Existing receipts are never overwritten or resubmitted"),
                               opt::text("mime_type"), opt::flag("json")));

constexpr auto kGroupOptions =
    join(kJsonSessionArgs, options(opt::text("resource_id").required(), opt::path("output_dir").required()));

constexpr CommandSpec kUpload =
    CommandSpec::leaf("upload", kUploadOptions).with_about("Upload a typed media file in bounded-memory chunks");
constexpr CommandSpec kDownloadGroup = CommandSpec::leaf("download-group", kGroupOptions);

constexpr const CommandSpec* kResourcesSubs[] = {&kUpload, &kDownloadGroup};

}  // namespace

constexpr CommandSpec kCommand = CommandSpec::group("resources", kResourcesSubs);

ResourcesCommand read_command(const Matches& m) {
  const Matches* sub = m.subcommand();
  std::string_view name = m.subcommand_name();
  if (sub && name == kUpload.name) {
    return Upload{UploadArgs{read_session_args(*sub), sub->path("file"), sub->text("kind"), sub->path("receipt"),
                             sub->opt_text("mime_type"), sub->flag("json")}};
  }
  if (sub && name == kDownloadGroup.name) {
    return DownloadGroup{GroupArgs{read_json_session_args(*sub), sub->text("resource_id"), sub->path("output_dir")}};
  }
  m.fail_unknown_subcommand();
  return Upload{};
}

}  // namespace tandrel::cli::resources
