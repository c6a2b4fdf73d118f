// The export's own files around the converter child: the input directory made from a local
// model, where the work directory goes, and the final move that never replaces what appeared.
#include "native_model/model_export.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tandrel::native_model {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_file;
using test::TempDir;
using test::write_file;

// The extension's case is the user's; the converter reads the group by its lower-case name.
TEST(LocalModelExport, LocalFileBecomesAOneFileGroup) {
  struct Case {
    const char* file;
    const char* entry;
    const char* mime;
  } cases[] = {
      {"MODEL.FBX", "model.fbx", "application/vnd.autodesk.fbx"},
      {"crate.Glb", "model.glb", "model/gltf-binary"},
      {"two.dots.glb", "model.glb", "model/gltf-binary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    write_file(dir / c.file, "bytes of the model");
    ASSERT_TRUE(stage_local_model(dir / c.file, dir / "input"));
    EXPECT_EQ(names_in(dir / "input"), (std::vector<std::string>{"file-group.json", c.entry}));
    EXPECT_EQ(read_file(dir / "input" / c.entry), "bytes of the model");
    EXPECT_EQ(read_file(dir / "input" / "file-group.json"), std::string("{\"entryPath\":\"") + c.entry +
                                                                "\",\"files\":[{\"mimeType\":\"" + c.mime +
                                                                "\",\"path\":\"" + c.entry + "\"}]}");
  }
}

// A refused file leaves no input directory for the caller to trip over.
TEST(LocalModelExport, RefusedLocalFilesStageNothing) {
  TempDir dir;
  write_file(dir / "scene.gltf", "{}");
  write_file(dir / "model", "glTF");
  write_file(dir / "empty.fbx", "");
  const std::string kind =
      "local input must be a self-contained GLB or FBX; use an owned resource file group for external textures";
  struct Case {
    const char* file;
    std::string error;
  } cases[] = {
      {"scene.gltf", kind},
      {"model", kind},
      {"empty.fbx", "local model must be between 1 byte and 256 MiB"},
      {"missing.glb", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Status staged = stage_local_model(dir / c.file, dir / "input");
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().full(), c.error);
    EXPECT_FALSE(fs::exists(dir / "input"));
  }
}

// The work directory lies beside --output-dir, never inside it: a trailing slash names the same
// directory, and a bare name lies in the current one.
TEST(LocalModelExport, WorkDirectoryParentIsTheOneHoldingTheOutput) {
  TempDir dir;
  struct InDirectory {
    fs::path before = fs::current_path();
    explicit InDirectory(const fs::path& dir) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(before); }
  } in_dir(dir.path());
  struct Case {
    const char* output_dir;
    fs::path parent;
  } cases[] = {
      {"out", dir.path()},  {"out/", dir.path()},          {"out//", dir.path()},
      {"a/out", dir / "a"}, {"a/b/out/", dir / "a" / "b"}, {"./out", dir / "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output_dir);
    Result<fs::path> parent = prepare_output_parent(c.output_dir);
    ASSERT_TRUE(parent) << parent.error().full();
    EXPECT_EQ(fs::weakly_canonical(*parent), fs::weakly_canonical(c.parent));
    EXPECT_TRUE(parent->is_absolute());
    EXPECT_TRUE(fs::is_directory(*parent));
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

TEST(LocalModelExport, FinalMoveNeverReplacesWhatAppeared) {
  TempDir dir;
  fs::create_directories(dir / "work" / "result");
  write_file(dir / "work" / "result" / "model.fbx", "fbx");

  // An empty directory that appeared meanwhile is neither replaced nor filled; the converted
  // files stay where the message says.
  fs::create_directories(dir / "out");
  Status appeared = install_export_result(dir / "work" / "result", dir / "out");
  ASSERT_FALSE(appeared);
  EXPECT_EQ(appeared.error().full(),
            "output appeared during conversion; original files preserved; converted files "
            "kept at " +
                (dir / "work" / "result").string());
  EXPECT_TRUE(fs::is_empty(dir / "out"));
  EXPECT_EQ(read_file(dir / "work" / "result" / "model.fbx"), "fbx");

  fs::remove(dir / "out");
  ASSERT_TRUE(install_export_result(dir / "work" / "result", dir / "out"));
  EXPECT_EQ(read_file(dir / "out" / "model.fbx"), "fbx");
  EXPECT_FALSE(fs::exists(dir / "work" / "result"));

  // A failed move keeps the files too and says where.
  fs::create_directories(dir / "work" / "again");
  Status failed = install_export_result(dir / "work" / "again", dir / "missing-parent" / "out");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().full().find("; converted files kept at " + (dir / "work" / "again").string()),
            std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "work" / "again"));
}

}  // namespace
}  // namespace tandrel::native_model
