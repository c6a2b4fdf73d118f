// `resources`: upload with --type read into `kind`, and download-group.
#include <gtest/gtest.h>

#include "cli/resources.hpp"
#include "cli_rows.hpp"

namespace tandrel::cli {
namespace {

using namespace resources;
using rows::Row;

TEST(CliResources, Table) {
  // The option is spelled --type, but its value name is KIND and it fills `kind`, so --kind itself
  // is unknown. The five values are matched with their exact case, which is why `Image` fails. The
  // MIME type has no such list: `x/anything` passes. In "\xff.bin" the hex escape ends at the dot,
  // since a dot is no hex digit, and the path keeps that raw byte. The same byte in --mime-type
  // fails with a message that names no option.
  std::vector<Row<ResourcesCommand>> table = {
      {{"resources", "upload", "--file", "a.glb", "--type", "model3d", "--receipt", "r.json"},
       Upload{{.file = "a.glb", .kind = "model3d", .receipt = "r.json"}}},
      {{"resources", "upload", "--type=file", "--file", "a.bin", "--receipt", "r.json", "--mime-type", "x/anything",
        "--json"},
       Upload{{.file = "a.bin", .kind = "file", .receipt = "r.json", .mime_type = "x/anything", .json = true}}},
      {{"resources", "upload", "--file", "a", "--type", "Image", "--receipt", "r"},
       "error: invalid value 'Image' for '--type <KIND>'\n  [possible values: image, video, audio, model3d, file]"},
      {{"resources", "upload", "--file", "a", "--type", "document", "--receipt", "r"},
       "error: invalid value 'document' for '--type <KIND>'\n  [possible values: image, video, audio, model3d, file]"},
      {{"resources", "upload", "--file", "a", "--type", "image"},
       "error: the following required arguments were not provided:\n  --receipt <RECEIPT>"},
      {{"resources", "upload", "--file", "a", "--kind", "image", "--receipt", "r"},
       "error: unexpected argument '--kind' found"},
      // Paths take any bytes; texts must be UTF-8.
      {{"resources", "upload", "--file", "\xff.bin", "--type", "file", "--receipt", "r"},
       Upload{{.file = "\xff.bin", .kind = "file", .receipt = "r"}}},
      {{"resources", "upload", "--file", "a", "--type", "file", "--receipt", "r", "--mime-type", "a\xff"},
       "error: invalid UTF-8 was detected in one or more arguments"},
      {{"resources", "download-group", "--resource-id", "r-1", "--output-dir", "out", "--json"},
       DownloadGroup{{.json_session = {.json = true}, .resource_id = "r-1", .output_dir = "out"}}},
      {{"resources", "download-group", "--output-dir", "out"},
       "error: the following required arguments were not provided:\n  --resource-id <RESOURCE_ID>"},
      {{"resources", "download-group", "--resource-id", "r-1"},
       "error: the following required arguments were not provided:\n  --output-dir <OUTPUT_DIR>"},
  };
  rows::check_rows<Resources>(table, [](const Resources& r) -> const ResourcesCommand& { return r.command; });
}

TEST(CliResources, UploadHelpNamesTheKind) {
  std::string help = rows::help_of({"resources", "upload"});
  // The help lists the values in the same order as the error text in the table, so adding a kind
  // means changing this string and both of those.
  EXPECT_NE(rows::help_line(help, "--type <KIND>").find("[possible values: image, video, audio, model3d, file]"),
            std::string::npos);
  // `help_line` is asked for the option with its value name, so renaming either one breaks the
  // lookup as well as the help itself.
  EXPECT_NE(rows::help_line(help, "--receipt <RECEIPT>")
                .find("New receipt path. Existing receipts are never overwritten or resubmitted"),
            std::string::npos);
}

}  // namespace
}  // namespace tandrel::cli
