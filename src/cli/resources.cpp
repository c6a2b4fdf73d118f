/*
 * Defines the upload and download-group subcommands and turns their matches into UploadArgs or
 * GroupArgs. The spec table and the readers follow the same order, upload first, which is how a
 * parsed subcommand finds its reader.
 */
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

// The json flag comes in with kJsonSessionArgs and so ends up inside the nested session record,
// whereas upload joins its own flag and stores it as a separate last field.
constexpr auto kGroupOptions =
    join(kJsonSessionArgs, options(opt::text("resource_id").required(), opt::path("output_dir").required()));

constexpr CommandSpec kUpload =
    CommandSpec::leaf("upload", kUploadOptions).with_about("Upload a typed media file in bounded-memory chunks");
constexpr CommandSpec kDownloadGroup = CommandSpec::leaf("download-group", kGroupOptions);

constexpr const CommandSpec* kResourcesSubs[] = {&kUpload, &kDownloadGroup};

}  // namespace

constexpr CommandSpec kCommand = CommandSpec::group("resources", kResourcesSubs);

ResourcesCommand read_command(const Matches& m) {
  return read_subcommand<ResourcesCommand>(
      m, kResourcesSubs,
      [](const Matches& s) {
        // Values are looked up by member name, not by the typed spelling: "--type video" arrives
        // here as a kind of "video". Only mime_type may be absent among the upload's own values;
        // the table requires the file, kind and receipt.
        return UploadArgs{read_session_args(s), s.path("file"),          s.text("kind"),
                          s.path("receipt"),    s.opt_text("mime_type"), s.flag("json")};
      },
      [](const Matches& s) {
        return GroupArgs{read_json_session_args(s), s.text("resource_id"), s.path("output_dir")};
      });
}

}  // namespace tandrel::cli::resources
