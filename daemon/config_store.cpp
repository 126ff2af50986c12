#include "config_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/dir_stream.h"
#include "common/errno_text.h"
#include "common/unique_fd.h"
#include "common/write_all.h"

namespace vantelmoor::daemon {
namespace {

using common::UniqueFd;

Error pathError(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(common::errnoTextLower(err));
  return Error::make(std::move(text));
}

// Removes a temporary file unless it was handed over (renamed into place).
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void release() { path_.clear(); }

 private:
  std::string path_;
};

using common::DirStream;

// Our temporary files: "." + the target's name + ".tmp-", then the six
// characters mkostemp puts in place of the X's.
constexpr std::string_view kTempInfix = ".tmp-";
constexpr std::size_t kTempRandom = 6;

std::string tempPrefix(const std::string& path) {
  return "." + baseName(path) + std::string(kTempInfix);
}

bool isTempName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTempRandom || name.substr(0, prefix.size()) != prefix) {
    return false;
  }
  for (char c : name.substr(prefix.size())) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

StoredFile readStoredFile(const std::string& path) {
  StoredFile result;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    if (err == ENOENT) {
      result.missing = true;
    } else {
      result.err = pathError("open", path, err);
    }
    return result;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.err = pathError("read", path, errno);
      result.content.clear();
      return result;
    }
    if (n == 0) break;
    result.content.append(buf, static_cast<std::size_t>(n));
  }
  return result;
}

Error ensureDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", dir, ENOTDIR);
  }
  // Make the parent first (everything before the last element).
  std::size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && dir[start - 1] != '/') --start;
  if (start > 1) {
    if (Error err = ensureDirectory(dir.substr(0, start - 1))) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", dir, err);
  }
  return Error();
}

Error replaceFileAtomically(const std::string& path, std::string_view content) {
  const std::string dir = dirName(path);
  std::string tempPath = dir + "/" + tempPrefix(path) + std::string(kTempRandom, 'X');
  // mkostemp: O_CREAT | O_EXCL with permission bits 0600.
  UniqueFd fd(::mkostemp(tempPath.data(), O_CLOEXEC));
  if (fd.get() < 0) return pathError("open", tempPath, errno);
  TempFileGuard guard(tempPath);

  if (int err = common::writeAll(fd.get(), content)) return pathError("write", tempPath, err);
  if (::fsync(fd.get()) != 0) return pathError("sync", tempPath, errno);
  if (int err = fd.close()) return pathError("close", tempPath, err);
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    int err = errno;
    return Error::make("rename " + tempPath + " " + path + ": " + common::errnoTextLower(err));
  }
  guard.release();

  // Make the rename itself durable. The new content is already in place, so
  // a failure here (some file systems refuse to sync a directory) is not
  // reported as a failed write.
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
  return Error();
}

void removeStaleTempFiles(const std::string& path) {
  const std::string dir = dirName(path);
  const std::string prefix = tempPrefix(path);
  DirStream stream(dir);
  if (stream.get() == nullptr) return;
  const int dirFd = ::dirfd(stream.get());
  // Unlinking entries already returned does not disturb readdir.
  while (const dirent* entry = ::readdir(stream.get())) {
    if (!isTempName(entry->d_name, prefix)) continue;
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    ::unlinkat(dirFd, entry->d_name, 0);
  }
}

}  // namespace vantelmoor::daemon
