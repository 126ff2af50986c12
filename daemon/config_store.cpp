#include "config_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vantelmoor::daemon {
namespace {

// The system's error text, starting lower-case ("permission denied").
std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, not necessarily in buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

Error pathError(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(errnoText(err));
  return Error::make(std::move(text));
}

// Owns one file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports close's own result (0 or an errno value).
  int reset() {
    int err = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) err = errno;
    fd_ = -1;
    return err;
  }

 private:
  int fd_;
};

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

// Owns one open directory stream.
class DirStream {
 public:
  explicit DirStream(const std::string& path) : dir_(::opendir(path.c_str())) {}
  ~DirStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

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

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string dirName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(const std::string& path) {
  if (path.empty()) return ".";
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  if (std::size_t slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

storedFile readStoredFile(const std::string& path) {
  storedFile result;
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

  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", tempPath, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return pathError("sync", tempPath, errno);
  if (int err = fd.reset()) return pathError("close", tempPath, err);
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    int err = errno;
    return Error::make("rename " + tempPath + " " + path + ": " + errnoText(err));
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
