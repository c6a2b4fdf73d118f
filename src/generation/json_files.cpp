/*
 * Serializes JSON and places it through a staged file, and reads such documents back with every
 * failure reduced to "nothing there".
 */
#include "generation/json_files.hpp"

#include "common/file_io.hpp"
#include "common/json_reader.hpp"

namespace tandrel::generation {

namespace fs = std::filesystem;
using json = nlohmann::json;

Result<std::string> pretty_json_text(const json& value) {
  try {
    // dump throws on strings that are not valid UTF-8; the catch turns that into an ordinary
    // error.
    return value.dump(2);
  } catch (const json::exception&) {
    return Error("serialize JSON output");
  }
}

Result<bool> write_json_file(const fs::path& path, const json& value, Commit how) {
  // Serialized before staging, so a value that cannot be written creates no file.
  TRY_ASSIGN(std::string text, pretty_json_text(value));
  auto failed = [&](Error error) { return std::move(error).context("write " + path.string()); };
  const std::string name = path.filename().string();
  Result<StagedFile> file = StagedFile::create(path, TempName::beside(name));
  if (!file) return failed(std::move(file).error());
  if (Status written = file->write(text); !written) return failed(std::move(written).error());
  Result<bool> placed = file->commit(how);
  if (!placed) return failed(std::move(placed).error());
  return *placed;
}

std::optional<json> read_json_document(const fs::path& path) {
  // Reading stops at 64 MiB, and a link as the final path component is refused.
  Result<std::string> text = read_file(path, 64u * 1024u * 1024u, FinalLink::refuse);
  if (!text) return std::nullopt;
  Result<json> document = json_reader::parse_generic(*text);
  if (!document) return std::nullopt;
  return std::move(document).value();
}

}  // namespace tandrel::generation
