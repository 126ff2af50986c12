#include "host.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <variant>

#include "command_line.h"
#include "config_scan.h"
#include "control_status.h"
#include "failure_summary.h"

namespace vantelmoor::linuxhelper {

namespace {

constexpr std::size_t kMaxConfigBytes = 1 << 20;
constexpr int kLeftoverExitWaitMillis = 3000;
constexpr std::string_view kSystemPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr std::string_view kWgToolsMissing =
    "wg-quick and wg were not found; install the wireguard-tools package.";

std::string errnoText(int err) { return std::strerror(err); }

hostResult failure(const std::string& sentence) {
  return {kExitFailed, "", asSentence(sentence) + "\n"};
}

struct tunnelFiles {
  std::string config;  // the copy of the configuration that is up
  std::string lock;
};

tunnelFiles filesFor(const hostEnvironment& env, const std::string& tunnel) {
  return {env.runtimeDir + "/" + tunnel + ".conf", env.runtimeDir + "/" + tunnel + ".lock"};
}

bool hasNetAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return false;
  return (data[CAP_NET_ADMIN / 32].effective & (1U << (CAP_NET_ADMIN % 32))) != 0;
}

bool interfaceExists(const std::string& tunnel) { return ::if_nametoindex(tunnel.c_str()) != 0; }

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    if (text.size() > limit) break;
  }
  return text;
}

std::optional<std::string> readLink(const std::string& path) {
  std::array<char, 256> buf;
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) == buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string howItEnded(std::string_view program, const childOutcome& r) {
  if (r.signal != 0)
    return std::string(program) + " was killed by signal " + std::to_string(r.signal);
  return std::string(program) + " exited with status " + std::to_string(r.exitCode);
}

// Creates the runtime directory (and missing parents) with mode 0700 and
// checks that it is a real directory that only we can write to, since root
// writes configuration copies there.
std::optional<std::string> prepareRuntimeDir(const std::string& dir) {
  const std::string prefix = "Failed to prepare the helper's runtime directory " + dir + ": ";
  std::string partial;
  std::string_view rest = dir;
  while (!rest.empty()) {
    const auto slash = rest.find('/', 1);
    partial += rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return prefix + errnoText(errno);
    }
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return prefix + errnoText(errno);
  if (!S_ISDIR(st.st_mode)) return prefix + "it is not a directory";
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return prefix + "it must belong to the helper's user and be writable by nobody else";
  }
  return std::nullopt;
}

// The per-tunnel lock, held (exclusively) for a whole connect or disconnect.
// The file names the running operation for status readers. The descriptor is
// close-on-exec, so the lock dies with the helper and no child inherits it.
class tunnelLock {
 public:
  static std::variant<tunnelLock, std::string> acquire(const std::string& path,
                                                       std::string_view operation) {
    uniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return "Failed to open the tunnel lock " + path + ": " + errnoText(errno);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return "Failed to lock " + path + ": " + errnoText(errno);
    }
    if (::ftruncate(fd.get(), 0) != 0 ||
        ::pwrite(fd.get(), operation.data(), operation.size(), 0) < 0) {
      return "Failed to write the tunnel lock " + path + ": " + errnoText(errno);
    }
    return tunnelLock(std::move(fd));
  }
  tunnelLock(tunnelLock&&) = default;
  tunnelLock& operator=(tunnelLock&&) = default;
  ~tunnelLock() {
    // Leave no operation word behind; closing the descriptor drops the lock.
    if (fd_ && ::ftruncate(fd_.get(), 0) != 0) return;
  }

 private:
  explicit tunnelLock(uniqueFd fd) : fd_(std::move(fd)) {}
  uniqueFd fd_;
};

// The operation ("connect" or "disconnect") that holds the tunnel's lock at
// this moment, if any.
std::optional<std::string> runningOperation(const std::string& lockPath) {
  uniqueFd fd(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return std::nullopt;  // released on close
  if (errno != EWOULDBLOCK) return std::nullopt;
  std::array<char, 16> buf{};
  const ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), 0);
  return std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

struct liveReading {
  bool started = false;  // wg could be run
  bool ok = false;       // wg read the interface and its dump made sense
  interfaceReading reading;
  std::string dump;   // wg's output when ok
  std::string error;  // wg's first relevant line when not ok
};

liveReading readInterface(const hostEnvironment& env, const std::string& tunnel) {
  liveReading live;
  const auto r = runChild({"wg", "show", tunnel, "dump"}, env.spawn);
  live.started = r.started;
  if (!r.ok()) {
    live.error = r.started ? firstRelevantLine(r.err) : r.startError;
    if (live.error.empty()) live.error = howItEnded("wg", r);
    return live;
  }
  if (auto parsed = parseWgDump(r.out)) {
    live.ok = true;
    live.reading = *parsed;
    live.dump = r.out;
  } else {
    live.error = "wg printed a dump it could not be read from";
  }
  return live;
}

// The wireguard-go processes serving `tunnel` in this network namespace,
// pinned by pidfds. wireguard-go is started as "wireguard-go [-f] NAME".
std::vector<uniqueFd> pinnedUserspaceDaemons(const std::string& tunnel) {
  std::vector<uniqueFd> found;
  const auto ownNet = readLink("/proc/self/ns/net");
  if (!ownNet) return found;
  auto matches = [&](const std::string& proc) {
    auto comm = readSmallFile(proc + "/comm", 64);
    if (!comm || *comm != "wireguard-go\n") return false;
    const auto cmdline = readSmallFile(proc + "/cmdline", 4096);
    if (!cmdline) return false;
    std::string_view args = *cmdline;
    while (args.ends_with('\0')) args.remove_suffix(1);
    const auto lastStart = args.rfind('\0');
    const auto last = lastStart == std::string_view::npos ? args : args.substr(lastStart + 1);
    return last == tunnel && readLink(proc + "/ns/net") == ownNet;
  };
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    pid_t pid = 0;
    const auto [end, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (perr != std::errc{} || end != name.data() + name.size() || pid <= 0) continue;
    const std::string proc = "/proc/" + name;
    if (!matches(proc)) continue;
    uniqueFd pinned = openPidFd(pid);
    if (pinned && matches(proc)) found.push_back(std::move(pinned));
  }
  return found;
}

// Takes down whatever is left of `tunnel`: the interface with its routes,
// rules and DNS (through `wg-quick down` of the copy it was brought up with,
// else by deleting the link), a wireguard-go still serving it, and the copy.
// A tunnel that is not there is no error. An interface of that name that is
// not WireGuard's is left alone and reported.
LeakContext leakFor(const hostEnvironment& env, const std::string& tunnel) {
  return {env.leaks, env.spawn, env.runtimeDir, tunnel};
}

std::optional<std::string> teardown(const hostEnvironment& env, const std::string& tunnel,
                                    const tunnelFiles& files, std::string* notes = nullptr) {
  const bool present = interfaceExists(tunnel);
  bool wireGuard = false;
  std::string lastProblem;
  std::string dnsNotes;
  const auto dnsProblem = undoDns(leakFor(env, tunnel), present, dnsNotes);
  if (notes != nullptr) *notes += dnsNotes;
  if (present) {
    const auto live = readInterface(env, tunnel);
    if (!live.started) return std::string(kWgToolsMissing);
    wireGuard = live.ok;
    if (wireGuard && fileExists(files.config)) {
      const auto r = runChild({"wg-quick", "down", files.config}, env.spawn);
      if (!r.ok()) lastProblem = r.started ? firstRelevantLine(r.err) : r.startError;
    }
    if (wireGuard && interfaceExists(tunnel)) {
      const auto r = runChild({"ip", "link", "delete", "dev", tunnel}, env.spawn);
      if (!r.ok()) lastProblem = r.started ? firstRelevantLine(r.err) : r.startError;
    }
  }
  auto daemons = pinnedUserspaceDaemons(tunnel);
  if (present && !wireGuard && daemons.empty()) {
    return "Interface " + tunnel +
           " exists and is not a WireGuard interface; the helper leaves it alone. Choose "
           "another interface name";
  }
  for (const auto& pidfd : daemons) killPinnedAndAwait(pidfd, kLeftoverExitWaitMillis);
  if (interfaceExists(tunnel)) {
    const auto r = runChild({"ip", "link", "delete", "dev", tunnel}, env.spawn);
    if (!r.ok()) lastProblem = r.started ? firstRelevantLine(r.err) : r.startError;
  }
  if (interfaceExists(tunnel)) {
    return "Failed to remove WireGuard interface " + tunnel + ": " +
           (lastProblem.empty() ? std::string("it is still there") : lastProblem);
  }
  if (::unlink(files.config.c_str()) != 0 && errno != ENOENT) {
    return "Failed to remove " + files.config + ": " + errnoText(errno);
  }
  return dnsProblem;
}

// Writes the copy that wg-quick brings up (wg-quick takes the interface name
// from the file name, and disconnect needs the same file to undo it).
std::optional<std::string> writeCopy(const std::string& path, std::string_view text) {
  const std::string temp = path + ".new";
  ::unlink(temp.c_str());
  uniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return "Failed to store the configuration for wg-quick: " + errnoText(errno);
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      return "Failed to store the configuration for wg-quick: " + errnoText(err);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return "Failed to store the configuration for wg-quick: " + errnoText(err);
  }
  return std::nullopt;
}

std::optional<std::string> readConfig(const std::string& path, std::string& text) {
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "Failed to read the WireGuard configuration: " + errnoText(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return "Failed to read the WireGuard configuration: " + errnoText(errno);
  }
  if (!S_ISREG(st.st_mode)) return std::string("The WireGuard configuration is not a regular file");
  auto content = readSmallFile(path, kMaxConfigBytes);
  if (!content) return "Failed to read the WireGuard configuration: " + errnoText(errno);
  if (content->size() > kMaxConfigBytes)
    return std::string("The WireGuard configuration is too large");
  text = std::move(*content);
  return std::nullopt;
}

std::string joinHooks(const std::vector<std::string>& hooks) {
  std::string out;
  for (std::size_t i = 0; i < hooks.size(); ++i) {
    if (i != 0) out += i + 1 == hooks.size() ? " and " : ", ";
    out += hooks[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> childEnvironment(const std::vector<std::string>& own) {
  constexpr std::array<std::string_view, 5> kDropped = {"LOG_LEVEL", "WG_PROCESS_FOREGROUND",
                                                        "WG_TUN_FD", "WG_UAPI_FD", "LC_ALL"};
  std::vector<std::string> env;
  std::string path;
  bool hasImplementation = false;
  for (const auto& entry : own) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if (std::find(kDropped.begin(), kDropped.end(), name) != kDropped.end()) continue;
    if (name == "PATH") {
      path = entry.substr(eq + 1);
      continue;
    }
    if (name == "WG_QUICK_USERSPACE_IMPLEMENTATION") {
      if (eq + 1 == entry.size()) continue;  // empty: use the default below
      hasImplementation = true;
    }
    env.push_back(entry);
  }
  std::string_view system = kSystemPath;
  while (!system.empty()) {
    const auto colon = system.find(':');
    const std::string_view dir = system.substr(0, colon);
    system = colon == std::string_view::npos ? std::string_view{} : system.substr(colon + 1);
    const std::string padded = ":" + path + ":";
    if (padded.find(":" + std::string(dir) + ":") != std::string::npos) continue;
    if (!path.empty()) path += ':';
    path += dir;
  }
  env.push_back("PATH=" + path);
  env.push_back("LC_ALL=C");
  if (!hasImplementation) env.push_back("WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go");
  return env;
}

hostEnvironment hostEnvironmentFromProcess(char** envp) {
  std::vector<std::string> own;
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) own.emplace_back(*e);
  hostEnvironment env;
  if (auto dir = environmentValue(own, "VANTELMOOR_HOST_RUNTIME_DIR"); dir && !dir->empty()) {
    env.runtimeDir = std::string(*dir);
    while (env.runtimeDir.size() > 1 && env.runtimeDir.ends_with('/')) env.runtimeDir.pop_back();
  }
  env.allowConfigHooks = environmentValue(own, "VANTELMOOR_ALLOW_CONFIG_HOOKS") == "1";
  env.leaks = leakSettingsFromEnvironment(own);
  env.spawn.environment = childEnvironment(own);
  return env;
}

hostResult runConnect(const hostEnvironment& env, const std::string& tunnel,
                      const std::string& configPath) {
  if (!hasNetAdmin()) {
    return failure("Bringing up WireGuard interface " + tunnel +
                   " needs root or the CAP_NET_ADMIN capability; run the daemon as root");
  }
  if (::getuid() != 0) {
    return failure("Bringing up WireGuard interface " + tunnel +
                   " needs root: wg-quick does not run with CAP_NET_ADMIN alone");
  }
  std::string text;
  if (auto problem = readConfig(configPath, text)) return failure(*problem);
  const configFacts facts = scanConfig(text);
  if (!facts.hooks.empty() && !env.allowConfigHooks) {
    return failure("The configuration has " + joinHooks(facts.hooks) +
                   " commands, which would run as root; the helper refuses them unless "
                   "VANTELMOOR_ALLOW_CONFIG_HOOKS=1 is set");
  }
  if (auto problem = prepareRuntimeDir(env.runtimeDir)) return failure(*problem);
  const tunnelFiles files = filesFor(env, tunnel);
  auto lock = tunnelLock::acquire(files.lock, "connect");
  if (auto* problem = std::get_if<std::string>(&lock)) return failure(*problem);

  // Whatever an earlier connect that was killed half-way left behind.
  hostResult result;
  if (auto problem = teardown(env, tunnel, files, &result.err)) return failure(*problem);
  // DNS and the kill switch; wg-quick gets the DNS lines only where it
  // applies them itself (through resolvconf).
  const LeakContext leaks = leakFor(env, tunnel);
  auto plan = prepareConnect(leaks, text);
  if (auto* problem = std::get_if<std::string>(&plan)) {
    teardown(env, tunnel, files);
    return failure(*problem);
  }
  if (auto problem = writeCopy(files.config, std::get<ConnectPlan>(plan).copyText)) {
    teardown(env, tunnel, files);
    return failure(*problem);
  }

  const auto up = runChild({"wg-quick", "up", files.config}, env.spawn);
  if (!up.ok()) {
    std::string sentence;
    if (up.started) {
      sentence = summarizeWgQuickFailure(tunnel, up.err, up.out, howItEnded("wg-quick", up));
    } else if (up.startError.ends_with("not found on PATH")) {
      sentence = kWgToolsMissing;
    } else {
      sentence = "Failed to run wg-quick: " + up.startError;
    }
    teardown(env, tunnel, files);  // wg-quick's own trap may have been cut short
    return failure(sentence);
  }

  if (up.err.find("[!] Missing WireGuard kernel module") != std::string::npos) {
    result.err += "No WireGuard kernel module: the tunnel runs on wireguard-go in user space.\n";
  }
  if (auto problem = finishConnect(leaks, std::get<ConnectPlan>(plan), result.err)) {
    teardown(env, tunnel, files);
    return failure(*problem);
  }
  const auto live = readInterface(env, tunnel);
  result.out = toJson(
      connectedStatus(live.ok ? live.reading : interfaceReading{}, true, tunnel, nowMillis()));
  return result;
}

hostResult runDisconnect(const hostEnvironment& env, const std::string& tunnel) {
  if (!hasNetAdmin()) {
    return failure("Taking down WireGuard interface " + tunnel +
                   " needs root or the CAP_NET_ADMIN capability; run the daemon as root");
  }
  if (auto problem = prepareRuntimeDir(env.runtimeDir)) return failure(*problem);
  const tunnelFiles files = filesFor(env, tunnel);
  auto lock = tunnelLock::acquire(files.lock, "disconnect");
  if (auto* problem = std::get_if<std::string>(&lock)) return failure(*problem);
  hostResult result;
  if (auto problem = teardown(env, tunnel, files, &result.err)) return failure(*problem);
  if (auto problem = dropKillSwitch(leakFor(env, tunnel))) return failure(*problem);
  return result;
}

hostResult runStatus(const hostEnvironment& env, const std::string& tunnel) {
  const tunnelFiles files = filesFor(env, tunnel);
  networkExtensionControlStatus status;
  status.configLoaded = fileExists(files.config);
  if (status.configLoaded) status.configName = tunnel;

  if (const auto op = runningOperation(files.lock)) {
    status.state = std::string(*op == "disconnect" ? kStateDisconnecting : kStateConnecting);
    status.measuredAt = nowMillis();
    return {kExitOk, toJson(status), ""};
  }
  if (!interfaceExists(tunnel)) {
    status.measuredAt = nowMillis();
    return {kExitOk, toJson(status), cleanUpAfterCrash(leakFor(env, tunnel), files.lock)};
  }
  const auto live = readInterface(env, tunnel);
  if (!live.started) return failure(std::string(kWgToolsMissing));
  if (!live.ok) {
    if (!interfaceExists(tunnel)) {  // gone while we looked
      status.measuredAt = nowMillis();
      return {kExitOk, toJson(status), ""};
    }
    if (!hasNetAdmin()) {
      return failure("Reading WireGuard interface " + tunnel +
                     " needs root or the CAP_NET_ADMIN capability");
    }
    return failure("Failed to read WireGuard interface " + tunnel + ": " + live.error);
  }
  const LeakContext leaks = leakFor(env, tunnel);
  auto connected = connectedStatus(live.reading, status.configLoaded, tunnel, nowMillis());
  if (const auto method = recordedDnsMethod(leaks); method && *method != DnsMethod::none) {
    connected.dns = std::string(dnsMethodWord(*method));
  }
  const std::string notes =
      watchHandshake(leaks, live.dump, files.config, connected.measuredAt / 1000);
  return {kExitOk, toJson(connected), notes};
}

hostResult runCommandLine(const hostEnvironment& env, std::span<const std::string_view> args) {
  auto parsed = parseCommandLine(args);
  if (auto* problem = std::get_if<std::string>(&parsed)) {
    return {kExitUsage, "", *problem + "\n" + std::string(kUsage) + "\n"};
  }
  const auto& cl = std::get<commandLine>(parsed);
  switch (cl.command) {
    case subcommand::connect:
      return runConnect(env, cl.tunnelName, *cl.configPath);
    case subcommand::disconnect:
      return runDisconnect(env, cl.tunnelName);
    case subcommand::status:
      return runStatus(env, cl.tunnelName);
  }
  return {kExitUsage, "", std::string(kUsage) + "\n"};
}

}  // namespace vantelmoor::linuxhelper
