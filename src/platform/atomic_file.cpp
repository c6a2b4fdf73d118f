#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/hash.hpp"
#include "common/os_error.hpp"

namespace tandrel::platform {

int FileOps::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileOps::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int FileOps::fsync(int fd) { return ::fsync(fd); }
int FileOps::close(int fd) { return ::close(fd); }
int FileOps::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileOps::unlink(const char* path) { return ::unlink(path); }

FileOps& system_file_ops() {
  static FileOps ops;
  return ops;
}

std::filesystem::path temp_path_for(const std::filesystem::path& path, std::string_view uuid) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // A dot that begins the name does not start an extension.
  if (dot != std::string::npos && dot > 0) {
    name.resize(dot + 1);
  } else {
    name += '.';
  }
  name.append(uuid);
  name += ".tmp";
  return path.parent_path() / name;
}

Status create_state_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return ok_status();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok_status();
    return os_error(ENOTDIR);
  }
  if (errno != ENOENT) return last_os_error();
  if (dir.has_parent_path() && dir.parent_path() != dir) TRY(create_state_dirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_os_error();
  return ok_status();
}

namespace {

// 0 or the errno of the failed write.
int write_all(FileOps& ops, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ops.write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Status sync_directory(FileOps& ops, const std::filesystem::path& dir) {
  int fd = ops.open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return last_os_error();
  int rc = ops.fsync(fd);
  int err = errno;
  ops.close(fd);
  // Some file systems cannot sync a directory; the rename itself has happened.
  if (rc != 0 && err != EINVAL) return os_error(err);
  return ok_status();
}

}  // namespace

Status replace_file_atomic(const std::filesystem::path& target, std::string_view bytes, FileOps& ops) {
  const std::filesystem::path temp = temp_path_for(target, uuid_v4());
  int fd = ops.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return last_os_error();
  auto fail = [&](int err, bool open) -> Status {
    if (open) ops.close(fd);
    ops.unlink(temp.c_str());
    return os_error(err);
  };
  if (int err = write_all(ops, fd, bytes); err != 0) return fail(err, true);
  if (ops.fsync(fd) != 0) return fail(errno, true);
  if (ops.close(fd) != 0) return fail(errno, false);
  if (ops.rename(temp.c_str(), target.c_str()) != 0) return fail(errno, false);
  return sync_directory(ops, target.parent_path());
}

std::string encode_state_json(const nlohmann::ordered_json& value) {
  // Invalid UTF-8 cannot reach state values (readers and the command line refuse it); replacing
  // keeps this writer from throwing all the same.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status write_json_atomic(const std::filesystem::path& path, const nlohmann::ordered_json& value, FileOps& ops) {
  TRY(create_state_dirs(path.parent_path()));
  return replace_file_atomic(path, encode_state_json(value), ops).context("save " + path.string());
}

Status write_json_atomic(const std::filesystem::path& path, const nlohmann::json& value, FileOps& ops) {
  return write_json_atomic(path, nlohmann::ordered_json(value), ops);
}

}  // namespace tandrel::platform
