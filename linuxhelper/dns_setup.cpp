#include "dns_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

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

// wg-quick: [[ $v =~ (^[0-9.]+$)|(^.*:.*$) ]] is a server.
bool looksLikeServer(std::string_view v) {
  if (v.find(':') != std::string_view::npos) return true;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  return true;
}

// Replaces the content of an existing file (or creates it with mode 0644)
// without replacing the file itself, and flushes it to disk.
std::optional<std::string> rewriteInPlace(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return "Failed to write " + path + ": " + errnoText(errno);
  if (const int err = common::writeAll(fd.get(), text)) {
    return "Failed to write " + path + ": " + errnoText(err);
  }
  if (::fsync(fd.get()) != 0) return "Failed to write " + path + ": " + errnoText(errno);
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

ResolverHost probeResolverHost(std::string_view pathValue, std::string_view resolvedRunDir) {
  ResolverHost host;
  host.resolvedRunning = findExecutable("resolvectl", pathValue).has_value() &&
                         fileExists(std::string(resolvedRunDir) + "/io.systemd.Resolve");
  host.hasResolvconf = findExecutable("resolvconf", pathValue).has_value();
  return host;
}

DnsMethod chooseDnsMethod(const DnsSettings& settings, const ResolverHost& host) {
  if (settings.empty()) return DnsMethod::kNone;
  if (host.resolvedRunning) return DnsMethod::kResolved;
  if (host.hasResolvconf) return DnsMethod::kResolvconf;
  return DnsMethod::kResolvConfFile;
}

std::vector<std::vector<std::string>> resolvectlApplyCommands(const std::string& tunnel,
                                                              const DnsSettings& settings) {
  std::vector<std::string> dns = {"resolvectl", "dns", tunnel};
  dns.insert(dns.end(), settings.servers.begin(), settings.servers.end());
  std::vector<std::string> domain = {"resolvectl", "domain", tunnel, "~."};
  domain.insert(domain.end(), settings.searchDomains.begin(), settings.searchDomains.end());
  return {dns, domain, {"resolvectl", "default-route", tunnel, "yes"}};
}

std::vector<std::string> resolvectlRevertCommand(const std::string& tunnel) {
  return {"resolvectl", "revert", tunnel};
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
    return "The DNS servers of the configuration were not applied: " + live +
           " is a symbolic link to " + to +
           ", so another program manages name resolution and the helper does not overwrite it; "
           "install resolvconf or systemd-resolved, or remove the DNS line";
  }
  if (present && !S_ISREG(st.st_mode)) {
    return "The DNS servers of the configuration were not applied: " + live +
           " is not a regular file";
  }
  if (!fileExists(paths.backup) && !fileExists(paths.absentMarker)) {
    if (present) {
      const auto original = readSmallFile(live, kMaxResolvConfBytes, Links::kRefuse);
      switch (original.status) {
        case SmallFile::Status::kOk:
          break;
        case SmallFile::Status::kTooLarge:
          return "Failed to keep the original " + live + ": it is unusually large";
        case SmallFile::Status::kAbsent:
        case SmallFile::Status::kFailed:
          return "Failed to keep the original " + live + ": " + errnoText(original.err);
      }
      if (auto problem = writeNewFile(paths.backup, original.text)) return problem;
    } else if (auto problem = writeNewFile(paths.absentMarker, "")) {
      return problem;
    }
  }
  return rewriteInPlace(live, text);
}

RestoreOutcome restoreResolvConf(const ResolvConfPaths& paths) {
  RestoreOutcome outcome;
  const bool hadFile = fileExists(paths.backup);
  const bool hadNone = fileExists(paths.absentMarker);
  if (!hadFile && !hadNone) return outcome;
  outcome.hadBackup = true;
  const std::string& live = paths.resolvConf;

  const auto current = readSmallFile(live, kMaxResolvConfBytes, Links::kRefuse);
  const auto state = current.status;
  const bool ours = current.ok() && current.text.starts_with(kOwnMark);
  if (state == SmallFile::Status::kFailed && current.err != ELOOP) {
    outcome.problem = "Failed to restore " + live + ": " + errnoText(current.err);
    return outcome;
  }
  if (!ours && !(state == SmallFile::Status::kAbsent && hadNone)) {
    outcome.note = live +
                   " was changed by another program while the tunnel was up; that "
                   "version is kept and the helper's copy of the original is dropped";
  } else if (hadFile) {
    const auto original = readSmallFile(paths.backup, kMaxResolvConfBytes, Links::kRefuse);
    if (!original.ok()) {
      outcome.problem = "Failed to restore " + live + ": " + errnoText(original.err);
      return outcome;
    }
    if (auto problem = rewriteInPlace(live, original.text)) {
      outcome.problem = problem;
      return outcome;
    }
  } else if (state == SmallFile::Status::kOk && ::unlink(live.c_str()) != 0) {
    outcome.problem = "Failed to remove the helper's " + live + ": " + errnoText(errno);
    return outcome;
  }
  if ((hadFile && ::unlink(paths.backup.c_str()) != 0 && errno != ENOENT) ||
      (hadNone && ::unlink(paths.absentMarker.c_str()) != 0 && errno != ENOENT)) {
    outcome.problem = "Failed to remove the copy of the original resolv.conf: " + errnoText(errno);
  }
  return outcome;
}

std::optional<std::string> runResolvectl(const std::vector<std::vector<std::string>>& commands,
                                         const SpawnSettings& spawn) {
  for (const auto& argv : commands) {
    const auto r = runChild(argv, spawn);
    if (r.ok()) continue;
    std::string why = r.started ? firstRelevantLine(r.err) : r.startError;
    if (why.empty()) why = "it exited with status " + std::to_string(r.exitCode);
    return "Failed to hand the DNS servers to systemd-resolved (resolvectl " + argv[1] +
           "): " + why;
  }
  return std::nullopt;
}

}  // namespace vantelmoor::linuxhelper
