/*
 * Picks the bearer token from one source and returns either the token or an error text, leaving
 * the other field empty. resolveToken chooses the source and hands a path to readTokenFile, which
 * opens the file once, checks type, owner, mode and size on that descriptor, then reads, trims and
 * validates the content. Flag and file tokens both end in the same character check, so one that no
 * client could send is refused here.
 */
#include "token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/errno_text.h"
#include "common/unique_fd.h"

namespace vantelmoor::daemon {
namespace {

constexpr std::size_t kMaxTokenFileSize = 4096;
// Group write or execute, or any access for others.
constexpr mode_t kForbiddenBits = S_IWGRP | S_IXGRP | S_IRWXO;

// The mask drops the file type bits, so st_mode 0100640 prints as "0640".
std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

TokenResult failed(std::string message) { return {{}, std::move(message)}; }

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// What "Authorization: Bearer TOKEN" can carry: printable ASCII, no spaces.
bool sendable(std::string_view token) {
  // Bytes above 0x7F fail whether char is signed (negative, so below the space) or unsigned (above
  // '~'). An empty token would pass; both callers rule that out first.
  for (const char c : token) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

constexpr std::string_view kUnsendable =
    "the token must be printable ASCII without spaces (what an Authorization: Bearer header "
    "can carry)";

}  // namespace

TokenResult readTokenFile(const std::string& path, uid_t owner) {
  const std::string prefix = "token file " + path + ": ";
  // The checks below are made on the opened file, so the file that is
  // checked is the file that is read.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, so it gets as far as the
  // regular file check.
  if (!fd) return failed(prefix + common::errnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(prefix + common::errnoText(errno));
  const std::string mode = octalMode(st.st_mode);
  if (!S_ISREG(st.st_mode)) return failed(prefix + "not a regular file");
  if (st.st_uid != 0 && st.st_uid != owner) {
    return failed(prefix + "owned by uid " + std::to_string(st.st_uid) + " (mode " + mode +
                  "), must be owned by root or by the daemon's user (uid " + std::to_string(owner) +
                  ")");
  }
  // The forbidden bits are 037: 0640 leaves 0 and passes, 0644 leaves 04 and is refused.
  if ((st.st_mode & kForbiddenBits) != 0) {
    return failed(prefix + "mode " + mode +
                  " gives access to other users; allowed are read and write for the owner "
                  "and read for the group (e.g. chmod 0640)");
  }
  if (st.st_size > static_cast<off_t>(kMaxTokenFileSize)) {
    return failed(prefix + "larger than " + std::to_string(kMaxTokenFileSize) + " bytes");
  }

  // One byte over the limit, so a file that grew after fstat fills all 4097 bytes and is refused
  // instead of being cut short.
  std::string text(kMaxTokenFileSize + 1, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(prefix + common::errnoText(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > kMaxTokenFileSize) {
    return failed(prefix + "larger than " + std::to_string(kMaxTokenFileSize) + " bytes");
  }
  text.resize(used);

  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  if (begin == end) return failed(prefix + "the token is empty");
  std::string token = text.substr(begin, end - begin);
  if (!sendable(token)) return failed(prefix + std::string(kUnsendable));
  return {std::move(token), {}};
}

TokenResult resolveToken(const std::string& token, const std::string& tokenFile,
                         std::string_view credentialsDirectory, uid_t owner) {
  if (!token.empty() && !tokenFile.empty()) {
    return failed("both --token and --token-file given; use one of them");
  }
  if (!token.empty()) {
    if (!sendable(token)) return failed("--token: " + std::string(kUnsendable));
    return {token, {}};
  }
  // A named file that fails is final; the credentials directory is not tried after it.
  if (!tokenFile.empty()) return readTokenFile(tokenFile, owner);
  if (!credentialsDirectory.empty()) {
    const std::string path = std::string(credentialsDirectory) + "/token";
    struct stat st {};
    // lstat also succeeds on a dangling symlink, so the user sees the error from opening it and
    // not "missing --token".
    if (::lstat(path.c_str(), &st) == 0) return readTokenFile(path, owner);
  }
  return failed("missing --token");
}

}  // namespace vantelmoor::daemon
