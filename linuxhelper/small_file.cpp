/*
 * Reads a descriptor in chunks until end of file, an error or the limit; the path overload opens
 * the file and passes it on, and the flag setter reads that way before deciding to write.
 */
#include "small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/unique_fd.h"
#include "common/write_all.h"

namespace vantelmoor::linuxhelper {

SmallFile readSmallFile(int fd, std::size_t limit) {
  SmallFile file;
  std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      file.err = errno;
      return file;
    }
    if (n == 0) {
      file.status = SmallFile::Status::kOk;
      return file;
    }
    file.text.append(buf.data(), static_cast<std::size_t>(n));
    // Checked after the append, so text may exceed the limit: with 4999, a 5000-byte file arrives
    // as 4096 + 904 and is refused, while limit 5000 accepts it.
    if (file.text.size() > limit) {
      file.status = SmallFile::Status::kTooLarge;
      return file;
    }
  }
}

SmallFile readSmallFile(const std::string& path, std::size_t limit, Links links) {
  const int flags = O_RDONLY | O_CLOEXEC | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  const common::UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    SmallFile file;
    file.err = errno;
    // Other errors, such as ELOOP, keep the default kFailed.
    if (file.err == ENOENT) file.status = SmallFile::Status::kAbsent;
    return file;
  }
  return readSmallFile(fd.get(), limit);
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> readLink(const std::string& path) {
  std::array<char, 256> buf;
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  // readlink cuts a long target silently, so a full buffer may be a truncated one and counts as
  // nothing.
  if (n <= 0 || static_cast<std::size_t>(n) == buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

int ensureFlagSet(const std::string& path) {
  const auto now = readSmallFile(path, 64, Links::kFollow);
  // A failed read also falls through to the write, whose errno is then the answer.
  if (now.ok() && (now.text == "1" || now.text == "1\n")) return 0;
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd ? common::writeAll(fd.get(), "1\n") : errno;
}

}  // namespace vantelmoor::linuxhelper
