// A file-group download never merges into what is already at its --output-dir: every kind of
// existing entry, a dangling link too, is refused before a session is opened.
#include <gtest/gtest.h>

#include <filesystem>

#include "delivery/resource_transfers.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::delivery {
namespace {

namespace fs = std::filesystem;

TEST(ResourceTransfers, DownloadGroupRefusesAnyExistingOutputEntryBeforeTheSession) {
  test::TempDir dir;
  fs::create_directory(dir / "directory");
  test::write_file(dir / "file", "x");
  fs::create_symlink(dir / "missing", dir / "dangling");
  fs::create_directory_symlink(dir / "directory", dir / "linked");
  for (const char* name : {"directory", "file", "dangling", "linked"}) {
    args::resources::GroupArgs args;
    args.resource_id = "r1";
    args.output_dir = dir / name;
    Result<CommandOutput> r = run_file_group_download(args);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().full(), "output directory exists; choose a new directory") << name;
  }
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace tandrel::delivery
