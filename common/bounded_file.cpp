#include "bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "unique_fd.h"

namespace vantelmoor::common {
namespace {

BoundedFile withStatus(BoundedFile::Status status, int err = 0) {
  BoundedFile f;
  f.status = status;
  f.err = err;
  return f;
}

BoundedFile notRegular(mode_t mode) {
  return withStatus(BoundedFile::Status::kNotRegular, S_ISDIR(mode) ? EISDIR : 0);
}

}  // namespace

BoundedFile readBoundedFile(const std::string& path, std::size_t limit, FinalLink links) {
  // Looked at first so that a device is not even opened; the fstat below
  // decides, since the path may change in between.
  struct stat st {};
  const int statRc =
      links == FinalLink::kRefuse ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  if (statRc != 0) {
    const int err = errno;
    return withStatus(err == ENOENT ? BoundedFile::Status::kAbsent : BoundedFile::Status::kFailed,
                      err);
  }
  if (!S_ISREG(st.st_mode)) return notRegular(st.st_mode);

  const int flags =
      O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (links == FinalLink::kRefuse ? O_NOFOLLOW : 0);
  const UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP && links == FinalLink::kRefuse)
      return withStatus(BoundedFile::Status::kNotRegular);
    return withStatus(err == ENOENT ? BoundedFile::Status::kAbsent : BoundedFile::Status::kFailed,
                      err);
  }
  if (::fstat(fd.get(), &st) != 0) {
    BoundedFile failed = withStatus(BoundedFile::Status::kFailed, errno);
    failed.step = BoundedFile::Step::kRead;
    return failed;
  }
  if (!S_ISREG(st.st_mode)) return notRegular(st.st_mode);
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > limit) {
    return withStatus(BoundedFile::Status::kTooLarge);
  }

  // The size may change while we read: one byte more than the limit tells
  // a file that grew past it.
  BoundedFile f;
  f.text.resize(std::min(limit, static_cast<std::size_t>(st.st_size)) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == f.text.size()) {
      if (used > limit) return withStatus(BoundedFile::Status::kTooLarge);
      f.text.resize(std::min(limit + 1, f.text.size() * 2));
    }
    const ssize_t n = ::read(fd.get(), f.text.data() + used, f.text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      BoundedFile failed = withStatus(BoundedFile::Status::kFailed, errno);
      failed.step = BoundedFile::Step::kRead;
      return failed;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return withStatus(BoundedFile::Status::kTooLarge);
  f.text.resize(used);
  f.status = BoundedFile::Status::kOk;
  return f;
}

std::string limitText(std::size_t limit) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (limit != 0 && limit % kMiB == 0) return std::to_string(limit / kMiB) + " MiB";
  return std::to_string(limit) + " bytes";
}

}  // namespace vantelmoor::common
