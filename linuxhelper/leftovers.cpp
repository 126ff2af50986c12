#include "leftovers.h"

#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <vector>

#include "common/errno_text.h"
#include "config_scan.h"
#include "failure_summary.h"
#include "quick_config.h"
#include "small_file.h"
#include "tunnel_up.h"

namespace vantelmoor::linuxhelper {

namespace {

constexpr int kLeftoverExitWaitMillis = 3000;

// The wireguard-go processes serving `tunnel` in this network namespace,
// pinned by pidfds. wireguard-go is started as "wireguard-go [-f] NAME".
std::vector<UniqueFd> pinnedUserspaceDaemons(const std::string& tunnel) {
  std::vector<UniqueFd> found;
  const auto ownNet = readLink("/proc/self/ns/net");
  if (!ownNet) return found;
  // All three must hold: the process name, the tunnel as last argument, and this network
  // namespace. Another namespace may have an interface of the same name. A process that ends
  // meanwhile fails a read and simply does not match.
  auto matches = [&](const std::string& proc) {
    const auto comm = readSmallFile(proc + "/comm", 64, Links::kFollow);
    if (!comm.ok() || comm.text != "wireguard-go\n") return false;
    const auto cmdline = readSmallFile(proc + "/cmdline", 4096, Links::kFollow);
    if (!cmdline.ok()) return false;
    std::string_view args = cmdline.text;
    while (args.ends_with('\0')) args.remove_suffix(1);
    // Arguments are separated by NUL bytes. With the trailing ones removed, "wireguard-go", "-f",
    // "wg0" leaves "wg0" after the last separator.
    const auto lastStart = args.rfind('\0');
    const auto last = lastStart == std::string_view::npos ? args : args.substr(lastStart + 1);
    return last == tunnel && readLink(proc + "/ns/net") == ownNet;
  };
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    pid_t pid = 0;
    const auto [end, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Keeps only entries that are a number from end to end: "1234" passes, "self" does not.
    if (perr != std::errc{} || end != name.data() + name.size() || pid <= 0) continue;
    const std::string proc = "/proc/" + name;
    if (!matches(proc)) continue;
    UniqueFd pinned = openPidFd(pid);
    // Checked again once pinned, because the pid could have passed to another process between the
    // first check and openPidFd. From here on the descriptor, not the number, names the process.
    if (pinned && matches(proc)) found.push_back(std::move(pinned));
  }
  return found;
}

}  // namespace

bool interfaceExists(const std::string& tunnel) { return ::if_nametoindex(tunnel.c_str()) != 0; }

std::string howItEnded(std::string_view program, const ChildOutcome& r) {
  if (r.signal != 0)
    return std::string(program) + " was killed by signal " + std::to_string(r.signal);
  return std::string(program) + " exited with status " + std::to_string(r.exitCode);
}

LiveReading readInterface(const HostEnvironment& env, const std::string& tunnel) {
  LiveReading live;
  const auto r = runChild({"wg", "show", tunnel, "dump"}, env.spawn);
  live.started = r.started;
  if (!r.ok()) {
    // The error is never left empty: wg's own line comes first, then the start error, then how the
    // child ended.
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

LeakContext leakFor(const HostEnvironment& env, const std::string& tunnel) {
  // The context refers to env's leaks and spawn settings without copying them, so env must outlive
  // it.
  return {env.leaks, env.spawn, env.runtimeDir, tunnel};
}

std::optional<std::string> teardown(const HostEnvironment& env, const std::string& tunnel,
                                    const TunnelFiles& files, std::string* notes, bool downHooks) {
  const bool present = interfaceExists(tunnel);
  const bool wireGuard = present && isWireGuardInterface(tunnel);
  // The copy that is up names the PreDown and PostDown hooks (run for a
  // disconnect only: wg-quick, too, runs none when a failed `up` undoes
  // itself); without it the rest still goes.
  std::optional<QuickConfig> config;
  if (const auto copy = readSmallFile(files.config, kMaxConfigBytes, Links::kRefuse); copy.ok()) {
    if (auto parsed = parseQuickConfig(copy.text); std::holds_alternative<QuickConfig>(parsed)) {
      config = std::get<QuickConfig>(std::move(parsed));
    }
  }
  const QuickConfig* hooks = wireGuard && downHooks && config ? &*config : nullptr;
  // With no PreDown hook to run first, the policy routing goes at once: the
  // kernel's release of what wg-quick's tables held (a grace period, see
  // deleteTables) then runs alongside the rest of the tear-down.
  const bool routingFirst =
      wireGuard && (hooks == nullptr || hooks->preDown.empty() || !env.allowConfigHooks);
  if (routingFirst) releasePolicyRouting(tunnel);
  std::string lastProblem;
  std::string dnsNotes;
  const auto method = recordedDnsMethod(leakFor(env, tunnel));
  const auto dnsProblem = undoDns(leakFor(env, tunnel), present, dnsNotes);
  if (notes != nullptr) *notes += dnsNotes;
  // A userspace server of the tunnel has its TUN device up, or its UAPI
  // socket still there while it stops; without either there is none to
  // look for (the scan reads every process's name: milliseconds).
  struct stat st {};
  const bool served = present || ::lstat(uapiSocketPath(tunnel).c_str(), &st) == 0;
  auto daemons = served ? pinnedUserspaceDaemons(tunnel) : std::vector<UniqueFd>{};
  if (present && !wireGuard && daemons.empty()) {
    return "Interface " + tunnel +
           " exists and is not a WireGuard interface; the helper leaves it alone. Choose "
           "another interface name";
  }
  std::string hookNotes;
  if (auto problem = teardownInterface(env, tunnel, hooks, method == DnsMethod::kResolvconf,
                                       daemons, !routingFirst, hookNotes)) {
    lastProblem = *problem;
  }
  if (notes != nullptr) *notes += hookNotes;
  // A server whose device is gone is on its way out: the kernel releases the
  // device during its exit, which is not waited for; SIGKILL makes sure it
  // ends. One whose device is still there is awaited, since the device goes
  // with it.
  for (const auto& pidfd : daemons) signalPinned(pidfd, SIGKILL);
  if (interfaceExists(tunnel)) {
    for (const auto& pidfd : daemons) awaitPinned(pidfd, kLeftoverExitWaitMillis);
  }
  if (interfaceExists(tunnel)) {
    return "Failed to remove WireGuard interface " + tunnel + ": " +
           (lastProblem.empty() ? std::string("it is still there") : lastProblem);
  }
  if (::unlink(files.config.c_str()) != 0 && errno != ENOENT) {
    return "Failed to remove " + files.config + ": " + common::errnoText(errno);
  }
  return dnsProblem;
}

}  // namespace vantelmoor::linuxhelper
