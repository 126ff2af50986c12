#include "dns_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/errno_text.h"
#include "common/write_all.h"
#include "config_scan.h"
#include "failure_summary.h"
#include "small_file.h"

namespace vantelmoor::linuxhelper {

namespace {

using common::errnoText;

constexpr std::size_t kMaxResolvConfBytes = 1 << 16;
constexpr std::string_view kOwnMark = "# Written by VantelmoorNetworkHost while WireGuard tunnel ";
// The helper's file ends with the file it replaced, one line of it per
// "#|" line ("#/" for a last line without a newline), or with kNoneKept
// when there was none: a copy in the runtime directory is gone after a
// power cycle, this one is not.
constexpr std::string_view kKeptHeader = "# The file it replaced, put back then:\n";
constexpr std::string_view kNoneKept = "# There was no file before; it is removed then.\n";

// `text` followed by the kept original (nothing: there was none).
std::string withKeptOriginal(std::string_view text, const std::optional<std::string>& original) {
  std::string out(text);
  if (!original) return out + std::string(kNoneKept);
  out += kKeptHeader;
  std::string_view rest = *original;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) {
      out += "#/" + std::string(rest) + "\n";
      break;
    }
    out += "#|" + std::string(rest.substr(0, end)) + "\n";
    rest.remove_prefix(end + 1);
  }
  return out;
}

// The original that the helper's file `ours` keeps: outer nothing when it
// keeps none (not the helper's, or cut short), inner nothing when there was
// no file before.
std::optional<std::optional<std::string>> keptOriginal(std::string_view ours) {
  if (!ours.starts_with(kOwnMark)) return std::nullopt;
  if (ours.find(kNoneKept) != std::string_view::npos) return std::optional<std::string>{};
  const auto header = ours.find(kKeptHeader);
  if (header == std::string_view::npos) return std::nullopt;
  std::string_view rest = ours.substr(header + kKeptHeader.size());
  std::string original;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line.starts_with("#|")) {
      original += std::string(line.substr(2)) + "\n";
    } else if (line.starts_with("#/") && rest.empty()) {
      original += line.substr(2);
    } else {
      return std::nullopt;
    }
  }
  return std::optional<std::string>{std::move(original)};
}

// wg-quick: [[ $v =~ (^[0-9.]+$)|(^.*:.*$) ]] is a server.
bool looksLikeServer(std::string_view v) {
  if (v.find(':') != std::string_view::npos) return true;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  return true;
}

// True when `path` is the root of a mount, as a bind-mounted resolv.conf is
// in containers and under `ip netns exec`: no rename can replace such a file.
bool isMountRoot(const std::string& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, 0, &stx) != 0) return false;
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// The mounted file's new content: one pwrite of the whole text over the old
// one, then the cut to the new length, then the flush. A process killed in
// between leaves the whole new text at the start of the file (followed by
// the old text's tail when that was longer), never an empty or a half-new
// file.
std::optional<std::string> overwriteMountedFile(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return "Failed to write " + path + ": " + errnoText(errno);
  std::size_t done = 0;
  while (done < text.size()) {  // one call in practice; a short write goes on
    const ssize_t n =
        ::pwrite(fd.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "Failed to write " + path + ": " + errnoText(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0 || ::fsync(fd.get()) != 0) {
    return "Failed to write " + path + ": " + errnoText(errno);
  }
  return std::nullopt;
}

// Replaces the file at `path` (or creates it with mode 0644) with `text`
// so that it is, at every moment, either the old file or the whole new one:
// a temporary file beside it, flushed, renamed over it, and the directory
// flushed. The old file's owner and mode carry over. A mount point is
// written in place instead (overwriteMountedFile).
std::optional<std::string> replaceFileContents(const std::string& path, std::string_view text) {
  if (isMountRoot(path)) return overwriteMountedFile(path, text);
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A fixed name: what a killed helper left is replaced by the next one.
  const std::string temp = dir + "/." + base + ".vantelmoor-new";
  auto failed = [&](int err) -> std::optional<std::string> {
    ::unlink(temp.c_str());
    return "Failed to write " + path + ": " + errnoText(err);
  };
  struct stat old {};
  const bool hadOld = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  ::unlink(temp.c_str());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return "Failed to write " + path + ": " + errnoText(errno);
  if (const int err = common::writeAll(fd.get(), text)) return failed(err);
  if (hadOld && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) return failed(errno);
  if (::fchmod(fd.get(), hadOld ? (old.st_mode & 07777) : 0644) != 0) return failed(errno);
  if (::fsync(fd.get()) != 0) return failed(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // A mount point that statx could not name as one (an old kernel).
    if (errno == EBUSY) {
      ::unlink(temp.c_str());
      return overwriteMountedFile(path, text);
    }
    return failed(errno);
  }
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd) ::fsync(dirFd.get());  // the rename itself; a failure here changes nothing
  return std::nullopt;
}

// Writes a new file atomically (temporary file, flush, rename).
std::optional<std::string> writeNewFile(const std::string& path, std::string_view text) {
  const std::string temp = path + ".new";
  ::unlink(temp.c_str());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return "Failed to keep the original resolv.conf: " + errnoText(errno);
  int err = common::writeAll(fd.get(), text);
  if (err == 0 && (::fsync(fd.get()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0)) {
    err = errno;
  }
  if (err != 0) {
    ::unlink(temp.c_str());
    return "Failed to keep the original resolv.conf: " + errnoText(err);
  }
  return std::nullopt;
}

}  // namespace

std::string_view dnsMethodWord(DnsMethod method) {
  switch (method) {
    case DnsMethod::kResolved:
      return "systemd-resolved";
    case DnsMethod::kResolvconf:
      return "resolvconf";
    case DnsMethod::kResolvConfFile:
      return "resolv.conf";
    case DnsMethod::kNone:
      break;
  }
  return "none";
}

std::optional<DnsMethod> dnsMethodFromWord(std::string_view word) {
  for (auto m : {DnsMethod::kNone, DnsMethod::kResolved, DnsMethod::kResolvconf,
                 DnsMethod::kResolvConfFile}) {
    if (dnsMethodWord(m) == word) return m;
  }
  return std::nullopt;
}

std::string_view dnsRoutingWord(DnsRouting routing) {
  return routing == DnsRouting::kSplit ? "split" : "full";
}

std::optional<DnsRouting> dnsRoutingFromWord(std::string_view word) {
  if (word == "split") return DnsRouting::kSplit;
  if (word == "full") return DnsRouting::kFull;
  return std::nullopt;
}

DnsRouting chooseDnsRouting(const DnsSettings& settings, bool defaultRoute) {
  if (defaultRoute || settings.searchDomains.empty()) return DnsRouting::kFull;
  return DnsRouting::kSplit;
}

DnsSettings interfaceDns(std::string_view configText) {
  DnsSettings settings;
  for (const auto& entry : configEntries(configText)) {
    if (entry.section != "Interface" || !keyIs(entry.key, "DNS")) continue;
    std::string_view rest = entry.value;
    while (!rest.empty()) {
      const auto start = rest.find_first_not_of(", \t");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const auto end = rest.find_first_of(", \t");
      const std::string_view word = rest.substr(0, end);
      rest.remove_prefix(word.size());
      (looksLikeServer(word) ? settings.servers : settings.searchDomains).emplace_back(word);
    }
  }
  return settings;
}

ResolverHost probeResolvconf(std::string_view pathValue) {
  ResolverHost host;
  const auto found = findExecutable("resolvconf", pathValue);
  if (!found) return host;
  // Debian's systemd-resolved package ships /sbin/resolvconf as a link to
  // resolvectl, which answers to that name only while resolved runs.
  std::error_code ec;
  const auto target = std::filesystem::canonical(*found, ec);
  host.resolvconfIsResolvectl = !ec && target.filename() == "resolvectl";
  host.hasResolvconf = !host.resolvconfIsResolvectl;
  return host;
}

DnsMethod chooseDnsMethod(const DnsSettings& settings, const ResolverHost& host) {
  if (settings.empty()) return DnsMethod::kNone;
  if (host.resolvedRunning) return DnsMethod::kResolved;
  if (host.hasResolvconf) return DnsMethod::kResolvconf;
  return DnsMethod::kResolvConfFile;
}

std::string resolvConfText(const DnsSettings& settings, std::string_view tunnel) {
  std::string text = std::string(kOwnMark) + std::string(tunnel) + " is up.\n";
  text += "# The original is restored when the tunnel goes down.\n";
  for (const auto& server : settings.servers) text += "nameserver " + server + "\n";
  if (!settings.searchDomains.empty()) {
    text += "search";
    for (const auto& domain : settings.searchDomains) text += " " + domain;
    text += "\n";
  }
  return text;
}

ResolvConfPaths resolvConfPathsFor(const std::string& runtimeDir, const std::string& tunnel) {
  ResolvConfPaths paths;
  paths.backup = runtimeDir + "/" + tunnel + ".resolv.conf";
  paths.absentMarker = runtimeDir + "/" + tunnel + ".resolv.conf.absent";
  return paths;
}

std::optional<std::string> replaceResolvConf(const ResolvConfPaths& paths, std::string_view text) {
  const std::string& live = paths.resolvConf;
  struct stat st {};
  const bool present = ::lstat(live.c_str(), &st) == 0;
  if (!present && errno != ENOENT) return "Failed to look at " + live + ": " + errnoText(errno);
  if (present && S_ISLNK(st.st_mode)) {
    std::array<char, 256> target{};
    const ssize_t n = ::readlink(live.c_str(), target.data(), target.size() - 1);
    const std::string to = n > 0 ? std::string(target.data(), static_cast<std::size_t>(n)) : "?";
    if (to.find("run/systemd/resolve/") != std::string::npos) {
      // Chosen only when resolved does not answer on the bus.
      return "The DNS servers of the configuration were not applied: " + live +
             " is a symbolic link to " + to +
             ", systemd-resolved's file, but systemd-resolved is not running; start it "
             "(systemctl start systemd-resolved), or remove the DNS line";
    }
    return "The DNS servers of the configuration were not applied: " + live +
           " is a symbolic link to " + to +
           ", so another program manages name resolution and the helper does not overwrite it; "
           "install resolvconf or systemd-resolved, or remove the DNS line";
  }
  if (present && !S_ISREG(st.st_mode)) {
    return "The DNS servers of the configuration were not applied: " + live +
           " is not a regular file";
  }
  std::optional<std::string> original;  // nothing: there was no file
  if (fileExists(paths.backup)) {
    auto copy = readSmallFile(paths.backup, kMaxResolvConfBytes, Links::kRefuse);
    if (!copy.ok()) return "Failed to read the original " + live + ": " + errnoText(copy.err);
    original = std::move(copy.text);
  } else if (!fileExists(paths.absentMarker)) {
    if (present) {
      auto current = readSmallFile(live, kMaxResolvConfBytes, Links::kRefuse);
      switch (current.status) {
        case SmallFile::Status::kOk:
          break;
        case SmallFile::Status::kTooLarge:
          return "Failed to keep the original " + live + ": it is unusually large";
        case SmallFile::Status::kAbsent:
        case SmallFile::Status::kFailed:
          return "Failed to keep the original " + live + ": " + errnoText(current.err);
      }
      // The helper's file of a tunnel that was up when the host went down
      // (the runtime directory's copy went with the boot): the original is
      // the one it keeps.
      if (auto kept = keptOriginal(current.text)) {
        original = std::move(*kept);
      } else {
        original = std::move(current.text);
      }
    }
    if (auto problem = original ? writeNewFile(paths.backup, *original)
                                : writeNewFile(paths.absentMarker, "")) {
      return problem;
    }
  }
  return replaceFileContents(live, withKeptOriginal(text, original));
}

RestoreOutcome restoreResolvConf(const ResolvConfPaths& paths) {
  RestoreOutcome outcome;
  bool hadFile = fileExists(paths.backup);
  bool hadNone = fileExists(paths.absentMarker);
  const std::string& live = paths.resolvConf;
  std::string original;
  if (!hadFile && !hadNone) {
    // The helper's file left from an earlier boot: it keeps the original.
    const auto leftover = readSmallFile(live, kMaxResolvConfBytes, Links::kRefuse);
    auto kept = leftover.ok() ? keptOriginal(leftover.text) : std::nullopt;
    if (!kept) return outcome;
    if (auto problem =
            *kept ? writeNewFile(paths.backup, **kept) : writeNewFile(paths.absentMarker, "")) {
      outcome.problem = problem;
      return outcome;
    }
    hadFile = kept->has_value();
    hadNone = !hadFile;
  }
  outcome.hadBackup = true;

  if (hadFile) {
    auto copy = readSmallFile(paths.backup, kMaxResolvConfBytes, Links::kRefuse);
    if (!copy.ok()) {
      outcome.problem = "Failed to restore " + live + ": " + errnoText(copy.err);
      return outcome;
    }
    original = std::move(copy.text);
  }
  const auto current = readSmallFile(live, kMaxResolvConfBytes, Links::kRefuse);
  const auto state = current.status;
  if (state == SmallFile::Status::kFailed && current.err != ELOOP) {
    outcome.problem = "Failed to restore " + live + ": " + errnoText(current.err);
    return outcome;
  }
  // The helper's own file; or, on a mount point, a restore that was cut
  // short between its write and its cut (the original, then the tail of
  // the helper's longer text).
  const bool ours = current.ok() && (current.text.starts_with(kOwnMark) ||
                                     (hadFile && current.text.size() > original.size() &&
                                      current.text.starts_with(original) && isMountRoot(live)));
  // An earlier restore put the original back and was stopped before it
  // dropped the copy.
  const bool alreadyRestored = current.ok() && hadFile && current.text == original;
  if (alreadyRestored || (state == SmallFile::Status::kAbsent && hadNone)) {
    // nothing left to put back
  } else if (!ours) {
    outcome.note = live +
                   " was changed by another program while the tunnel was up; that "
                   "version is kept and the helper's copy of the original is dropped";
  } else if (hadFile) {
    if (auto problem = replaceFileContents(live, original)) {
      outcome.problem = problem;
      return outcome;
    }
  } else if (::unlink(live.c_str()) != 0) {
    outcome.problem = "Failed to remove the helper's " + live + ": " + errnoText(errno);
    return outcome;
  }
  if ((hadFile && ::unlink(paths.backup.c_str()) != 0 && errno != ENOENT) ||
      (hadNone && ::unlink(paths.absentMarker.c_str()) != 0 && errno != ENOENT)) {
    outcome.problem = "Failed to remove the copy of the original resolv.conf: " + errnoText(errno);
  }
  return outcome;
}

std::string resolvConfTarget(const std::string& live, std::string_view managerFile) {
  struct stat st {};
  if (::lstat(live.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return live;
  std::error_code ec;
  const auto target = std::filesystem::canonical(live, ec);
  if (ec) return live;
  const auto manager = std::filesystem::canonical(std::string(managerFile), ec);
  if (ec || target != manager) return live;
  return target.string();
}

RepairOutcome repairResolvConf(const ResolvConfPaths& paths, std::string_view text) {
  RepairOutcome outcome;
  const std::string& live = paths.resolvConf;
  const auto current = readSmallFile(live, kMaxResolvConfBytes, Links::kRefuse);
  std::optional<std::string> original;  // the one the helper's file keeps
  switch (current.status) {
    case SmallFile::Status::kOk:
      if (current.text.starts_with(kOwnMark)) return outcome;
      // The other program's version is now the original.
      if (auto problem = writeNewFile(paths.backup, current.text)) {
        outcome.problem = problem;
        return outcome;
      }
      if (::unlink(paths.absentMarker.c_str()) != 0 && errno != ENOENT) {
        outcome.problem = "Failed to remove " + paths.absentMarker + ": " + errnoText(errno);
        return outcome;
      }
      original = current.text;
      break;
    case SmallFile::Status::kAbsent:
      if (fileExists(paths.backup)) {
        auto copy = readSmallFile(paths.backup, kMaxResolvConfBytes, Links::kRefuse);
        if (!copy.ok()) {
          outcome.problem = "Failed to read the original " + live + ": " + errnoText(copy.err);
          return outcome;
        }
        original = std::move(copy.text);
      } else if (!fileExists(paths.absentMarker)) {
        if (auto problem = writeNewFile(paths.absentMarker, "")) {
          outcome.problem = problem;
          return outcome;
        }
      }
      break;
    case SmallFile::Status::kTooLarge:
      outcome.problem = "Failed to keep the new " + live + ": it is unusually large";
      return outcome;
    case SmallFile::Status::kFailed:
      outcome.problem =
          current.err == ELOOP
              ? live +
                    " became a symbolic link while the tunnel was up; the helper leaves it to "
                    "the program that made it, so the tunnel's DNS servers may not be used"
              : "Failed to read " + live + ": " + errnoText(current.err);
      return outcome;
  }
  if (auto problem = replaceFileContents(live, withKeptOriginal(text, original))) {
    outcome.problem = problem;
    return outcome;
  }
  outcome.rewritten = true;
  return outcome;
}

}  // namespace vantelmoor::linuxhelper
