#include "generation/json_files.hpp"

#include "common/hash.hpp"

namespace tandrel::generation {

namespace fs = std::filesystem;
using json = nlohmann::json;

Result<std::string> pretty_json_text(const json& value) {
  try {
    return value.dump(2);
  } catch (const json::exception&) {
    return Error("serialize JSON output");
  }
}

Result<bool> write_json_file(const fs::path& path, const json& value, Commit how) {
  TRY_ASSIGN(std::string text, pretty_json_text(value));
  auto failed = [&](Error error) { return std::move(error).context("write " + path.string()); };
  const std::string name = path.filename().string();
  Result<StagedFile> file = StagedFile::create(path, "." + name + "." + uuid_v4() + ".tmp");
  if (!file) return failed(std::move(file).error());
  if (Status written = file->write(text); !written) return failed(std::move(written).error());
  Result<bool> placed = file->commit(how);
  if (!placed) return failed(std::move(placed).error());
  return *placed;
}

}  // namespace tandrel::generation
