/*
 * Reads, creates directories for and replaces stored files, turning each failed system call into
 * an Error that names the operation and path. A replacement is prepared in a temporary file beside
 * the target and takes its name in one rename, so a reader sees either the old content or the new.
 * The writer and the start-up cleanup share one naming rule for temporary files, and the two must
 * change together. No state is kept between calls.
 */
#include "config_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/bounded_file.h"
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
  // An empty path means there is nothing to remove, which is how release() disarms the destructor.
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // A copy would still hold the path after release() on the other, and would unlink it a second
  // time.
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
// Both the number of X's in the template and the length isTempFileName accepts; mkostemp fails
// unless the template ends in six X's.
constexpr std::size_t kTempRandom = 6;

// For "/x/home.conf" this gives ".home.conf.tmp-", 15 bytes, so a matching temporary name has 21.
std::string defaultTempPrefix(const std::string& path) {
  return "." + baseName(path) + std::string(kTempInfix);
}

}  // namespace

bool isTempFileName(std::string_view name, std::string_view tempPrefix) {
  if (name.size() != tempPrefix.size() + kTempRandom || !name.starts_with(tempPrefix)) {
    return false;
  }
  for (char c : name.substr(tempPrefix.size())) {
    // Spelled out as ranges, so the locale has no say and a negative char is simply refused.
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

StoredFile readStoredFile(const std::string& path, std::size_t limit, bool followLinks) {
  using Status = common::BoundedFile::Status;
  common::BoundedFile file = common::readBoundedFile(
      path, limit, followLinks ? common::FinalLink::kFollow : common::FinalLink::kRefuse);
  // content stays empty unless the status is kOk, so a partial read never reaches the caller.
  StoredFile result;
  switch (file.status) {
    case Status::kOk:
      result.content = std::move(file.text);
      break;
    case Status::kAbsent:
      result.missing = true;
      break;
    case Status::kFailed:
      result.err = pathError(file.step == common::BoundedFile::Step::kRead ? "read" : "open", path,
                             file.err);
      break;
    case Status::kNotRegular:
      // Without an error number there is no system text to quote, hence the fixed wording.
      result.err = file.err != 0 ? pathError("read", path, file.err)
                                 : Error::make("open " + path + ": not a regular file");
      break;
    case Status::kTooLarge:
      result.err = Error::make("read " + path + ": larger than " + common::limitText(limit));
      break;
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
  // For "/a/b/", end is 4 and start is 3, so the recursion gets "/a". There start is 1 and the
  // recursion stops, as it does for a relative name without "/".
  if (start > 1) {
    if (Error err = ensureDirectory(dir.substr(0, start - 1))) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // Saved first, because the lstat below may overwrite errno.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", dir, err);
  }
  return Error();
}

Error replaceFileAtomically(const std::string& path, std::string_view content,
                            std::string_view tempPrefix) {
  const std::string dir = dirName(path);
  std::string tempPath = dir + "/" +
                         (tempPrefix.empty() ? defaultTempPrefix(path) : std::string(tempPrefix)) +
                         std::string(kTempRandom, 'X');
  // mkostemp: O_CREAT | O_EXCL with permission bits 0600.
  UniqueFd fd(::mkostemp(tempPath.data(), O_CLOEXEC));
  if (fd.get() < 0) return pathError("open", tempPath, errno);
  // Armed only now, since mkostemp has just filled in the real name; every return before release()
  // removes the file.
  TempFileGuard guard(tempPath);

  if (int err = common::writeAll(fd.get(), content)) return pathError("write", tempPath, err);
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return pathError("sync", tempPath, errno);
  // Closed by hand because some file systems report a write error only here, while the old file
  // can still be kept.
  if (int err = fd.close()) return pathError("close", tempPath, err);
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    int err = errno;
    return Error::make("rename " + tempPath + " " + path + ": " + common::errnoTextLower(err));
  }
  // The temporary name no longer exists after the rename, so the guard has nothing left to remove.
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
  // Only the default prefix is looked for; files made with a caller's own tempPrefix are left to
  // that caller.
  const std::string prefix = defaultTempPrefix(path);
  DirStream stream(dir);
  if (stream.get() == nullptr) return;
  // Borrowed from the stream, which still owns it, so it must not be closed here.
  const int dirFd = ::dirfd(stream.get());
  // Unlinking entries already returned does not disturb readdir.
  while (const dirent* entry = ::readdir(stream.get())) {
    if (!isTempFileName(entry->d_name, prefix)) continue;
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    ::unlinkat(dirFd, entry->d_name, 0);
  }
}

}  // namespace vantelmoor::daemon
