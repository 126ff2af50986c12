/*
 * Builds the per-tunnel paths, prepares the directory they live in, and handles the lock and the
 * configuration text. An operation takes the lock through TunnelLock::acquire and leaves its word
 * in the file; runningOperation probes the same lock from outside. Problems come back as sentences
 * and nullopt means success, except in runningOperation, where it means that no operation was
 * found.
 */
#include "tunnel_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/errno_text.h"
#include "common/write_all.h"
#include "config_scan.h"
#include "small_file.h"

namespace vantelmoor::linuxhelper {

using common::errnoText;

TunnelFiles filesFor(const HostEnvironment& env, const std::string& tunnel) {
  return {env.runtimeDir + "/" + tunnel + ".conf", env.runtimeDir + "/" + tunnel + ".lock"};
}

std::optional<std::string> prepareRuntimeDir(const std::string& dir) {
  const std::string prefix = "Failed to prepare the helper's runtime directory " + dir + ": ";
  std::string partial;
  std::string_view rest = dir;
  while (!rest.empty()) {
    // Searching from 1 skips the leading slash: `/run/a` makes `/run`, then `/run/a`.
    const auto slash = rest.find('/', 1);
    partial += rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return prefix + errnoText(errno);
    }
  }
  struct stat st {};
  // EEXIST above also covers a file or a link of that name, so the result is checked here, with
  // lstat, which reports a link as a link.
  if (::lstat(dir.c_str(), &st) != 0) return prefix + errnoText(errno);
  if (!S_ISDIR(st.st_mode)) return prefix + "it is not a directory";
  // 022 are the write bits of group and others: 0755 passes, 0775 does not.
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return prefix + "it must belong to the helper's user and be writable by nobody else";
  }
  return std::nullopt;
}

std::variant<TunnelLock, std::string> TunnelLock::acquire(const std::string& path,
                                                          std::string_view operation) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return "Failed to open the tunnel lock " + path + ": " + errnoText(errno);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return "Failed to lock " + path + ": " + errnoText(errno);
  }
  // Written only once the lock is held, so a waiting operation cannot overwrite the holder's word.
  // Without the truncation, `connect` over a leftover `disconnect` would read `connectect`.
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), operation.data(), operation.size(), 0) < 0) {
    return "Failed to write the tunnel lock " + path + ": " + errnoText(errno);
  }
  return TunnelLock(std::move(fd));
}

TunnelLock::~TunnelLock() {
  // Leave no operation word behind; closing the descriptor drops the lock.
  if (fd_ && ::ftruncate(fd_.get(), 0) != 0) return;
}

std::optional<std::string> runningOperation(const std::string& lockPath) {
  UniqueFd fd(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  // A shared lock is refused only while someone holds the exclusive one, so several status readers
  // do not take each other for an operation.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return std::nullopt;  // released on close
  if (errno != EWOULDBLOCK) return std::nullopt;
  std::array<char, 16> buf{};
  // The word is empty if the holder has locked the file but not yet written to it.
  const ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), 0);
  return std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

// The text goes to a second file that rename puts in place whole, so a reader of path finds the
// old copy or the new one, not a part.
std::optional<std::string> writeCopy(const std::string& path, std::string_view text) {
  const std::string temp = path + ".new";
  ::unlink(temp.c_str());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return "Failed to store a copy of the configuration: " + errnoText(errno);
  if (const int err = common::writeAll(fd.get(), text)) {
    ::unlink(temp.c_str());
    return "Failed to store a copy of the configuration: " + errnoText(err);
  }
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return "Failed to store a copy of the configuration: " + errnoText(err);
  }
  return std::nullopt;
}

std::optional<std::string> readConfig(const std::string& path, std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "Failed to read the WireGuard configuration: " + errnoText(errno);
  struct stat st {};
  // Examines the open descriptor, not the path, so the file checked is the one read.
  if (::fstat(fd.get(), &st) != 0) {
    return "Failed to read the WireGuard configuration: " + errnoText(errno);
  }
  if (!S_ISREG(st.st_mode)) return std::string("The WireGuard configuration is not a regular file");
  auto content = readSmallFile(fd.get(), kMaxConfigBytes);
  if (content.status == SmallFile::Status::kTooLarge) {
    return std::string("The WireGuard configuration is too large");
  }
  if (!content.ok()) return "Failed to read the WireGuard configuration: " + errnoText(content.err);
  text = std::move(content.text);
  return std::nullopt;
}

}  // namespace vantelmoor::linuxhelper
