/*
 * Plans a tunnel's DNS, applies and undoes it, and switches traffic blocking and the handshake
 * watch on around it. prepareConnect makes the plan, records it on disk and does the work that
 * must precede the interface; the same plan then goes to finishConnect, which needs the interface
 * to exist. Later calls share no memory with that connect: they rebuild their picture from the
 * record and from the backup or marker beside it. undoDns deletes the record as its last step, so
 * a failed undo can be run again. cleanUpAfterCrash and repairDns take the tunnel's lock
 * themselves, while the others take none.
 */
#include "leak_guard.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/errno_text.h"
#include "common/write_all.h"
#include "config_scan.h"
#include "kill_switch.h"
#include "resolved_links.h"
#include "small_file.h"

namespace vantelmoor::linuxhelper {

namespace {

std::string recordPath(const LeakContext& ctx) {
  return ctx.runtimeDir + "/" + ctx.tunnel + ".dns";
}

ResolvConfPaths pathsFor(const LeakContext& ctx) {
  // Connect, undo and repair all get their paths here, so a backup made by one is found by the
  // others. Only the live file's path comes from the settings.
  auto paths = resolvConfPathsFor(ctx.runtimeDir, ctx.tunnel);
  paths.resolvConf = resolvConfTarget(ctx.settings.resolvConf);
  return paths;
}

// The record tells status and the clean-up which method is in force. It is
// written before the method touches the host, so that the clean-up after a
// connect killed at any later moment undoes it.
std::optional<std::string> writeRecord(const LeakContext& ctx, const DnsRecord& what) {
  const std::string record = recordPath(ctx);
  UniqueFd fd(::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  // errno is read only when the open failed; writeAll hands back its own error number, with 0 for
  // success.
  const int err = fd ? common::writeAll(fd.get(), dnsRecordText(what)) : errno;
  if (err != 0) return "Failed to record how DNS was applied: " + common::errnoText(err);
  return std::nullopt;
}

ResolverHost probeHost(const LeakContext& ctx) {
  const auto path = environmentValue(ctx.spawn.environment, "PATH").value_or("");
  ResolverHost host = probeResolvconf(path);
  // Found out by really connecting. The connection is dropped at once, and finishConnect opens its
  // own.
  host.resolvedRunning = connectResolved().links != nullptr;
  return host;
}

// The whole file, refusing a symbolic link; nothing when it cannot be read
// or is larger than limit.
std::optional<std::string> readSmall(const std::string& path, std::size_t limit) {
  auto file = readSmallFile(path, limit, Links::kRefuse);
  if (!file.ok()) return std::nullopt;
  return std::move(file.text);
}

std::string joined(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : std::string(sep)) + w;
  return out;
}

std::string serversText(const DnsSettings& dns) {
  std::string text = dns.servers.empty() ? "search domains " + joined(dns.searchDomains, ", ")
                                         : joined(dns.servers, ", ");
  return text;
}

}  // namespace

std::string dnsRecordText(const DnsRecord& record) {
  return std::string(dnsMethodWord(record.method)) + "\n" +
         std::string(dnsRoutingWord(record.routing)) + "\n";
}

std::optional<DnsRecord> parseDnsRecord(std::string_view text) {
  const auto nl = text.find('\n');
  DnsRecord record;
  // Without a newline nl is npos, and substr(0, npos) is the whole text, so a lone word parses too
  // and keeps the default routing, kFull.
  const auto method = dnsMethodFromWord(text.substr(0, nl));
  if (!method) return std::nullopt;
  record.method = *method;
  if (nl == std::string_view::npos) return record;
  std::string_view rest = text.substr(nl + 1);
  // Strips the one newline that dnsRecordText ends with. Anything after the second line stays in
  // `rest` and is looked up as part of the routing word.
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  const auto routing = dnsRoutingFromWord(rest);
  if (!routing) return std::nullopt;
  record.routing = *routing;
  return record;
}

ConnectPlan planDns(const DnsSettings& dns, const ResolverHost& host, bool defaultRoute,
                    bool killSwitch) {
  ConnectPlan plan;
  plan.dns = dns;
  plan.method = chooseDnsMethod(dns, host);
  DnsRouting wanted = chooseDnsRouting(dns, defaultRoute);
  // Runs before the method is looked at, so `wanted` is already kFull when splitNotPossible is
  // worked out below. At most one of the two flags is therefore set, and the note gives one
  // explanation. For example, a split wish with resolvconf sets fullForKillSwitch with the kill
  // switch on, and splitNotPossible with it off.
  if (killSwitch && wanted == DnsRouting::kSplit) {
    plan.fullForKillSwitch = plan.method != DnsMethod::kNone;
    wanted = DnsRouting::kFull;
  }
  if (plan.method == DnsMethod::kResolved) {
    plan.routing = wanted;
  } else {
    // plan.routing is left at its default, kFull, for every method but systemd-resolved, and that
    // is also what gets recorded.
    plan.splitNotPossible = plan.method != DnsMethod::kNone && wanted == DnsRouting::kSplit;
  }
  return plan;
}

std::string dnsAppliedNote(const ConnectPlan& plan, const std::string& tunnel,
                           const std::string& resolvConf, const std::string& runtimeDir) {
  std::string note;
  switch (plan.method) {
    case DnsMethod::kResolved:
      // Returns early because a split plan from planDns has neither flag set, so no explanation
      // could follow.
      if (plan.routing == DnsRouting::kSplit) {
        return "DNS: " + serversText(plan.dns) + " applied through systemd-resolved on " + tunnel +
               " for " + joined(plan.dns.searchDomains, ", ") +
               " only (split DNS: no AllowedIPs prefix is a default route); other names go "
               "where they went before.\n";
      }
      note = "DNS: " + serversText(plan.dns) + " applied through systemd-resolved on " + tunnel +
             ", which now answers every domain.";
      break;
    case DnsMethod::kResolvconf:
      note = "DNS: " + serversText(plan.dns) + " handed to resolvconf.";
      break;
    case DnsMethod::kResolvConfFile:
      note = "DNS: " + serversText(plan.dns) + " written to " + resolvConf +
             " (no resolvconf or systemd-resolved); the original is kept in " + runtimeDir +
             " and restored on disconnect.";
      break;
    case DnsMethod::kNone:
      return "";
  }
  if (plan.fullForKillSwitch) {
    note +=
        " No AllowedIPs prefix is a default route, but with the kill switch on no other "
        "DNS server can be reached, so every name goes to these servers, not only " +
        joined(plan.dns.searchDomains, ", ") + ".";
  }
  if (plan.splitNotPossible) {
    note +=
        " No AllowedIPs prefix is a default route, but resolv.conf cannot route names by "
        "domain, so every name goes to these servers, not only " +
        joined(plan.dns.searchDomains, ", ") + " (systemd-resolved would give split DNS).";
  }
  return note + "\n";
}

LeakSettings leakSettingsFromEnvironment(const std::vector<std::string>& own) {
  LeakSettings settings;
  // Exactly "1" turns it on; an unset variable or another value such as "true" leaves it off.
  settings.killSwitch = environmentValue(own, "VANTELMOOR_KILL_SWITCH") == "1";
  if (auto v = environmentValue(own, "VANTELMOOR_STALE_HANDSHAKE_SECONDS")) {
    std::int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), seconds);
    // The whole value must be a positive number that fits. "90" is taken, while "90s", "0", "-5"
    // and an overflowing number are ignored without a message, and the default stays.
    if (ec == std::errc{} && end == v->data() + v->size() && seconds > 0) {
      settings.staleHandshakeSeconds = seconds;
    }
  }
  return settings;
}

std::variant<ConnectPlan, std::string> prepareConnect(const LeakContext& ctx,
                                                      std::string_view configText,
                                                      bool defaultRoute) {
  ConnectPlan plan =
      planDns(interfaceDns(configText), probeHost(ctx), defaultRoute, ctx.settings.killSwitch);
  if (auto problem = writeRecord(ctx, {plan.method, plan.routing})) return *problem;

  if (ctx.settings.killSwitch) {
    // Names are looked up before this connect installs its kill switch or replaces resolv.conf, as
    // servers behind the tunnel could not answer yet.
    auto resolved = resolveEndpoints(peerEndpoints(configText));
    const std::string scriptPath = ctx.runtimeDir + "/" + ctx.tunnel + ".nft";
    if (auto* problem = std::get_if<std::string>(&resolved)) {
      // Fail closed: an endpoint that does not resolve yet (at boot, before
      // the network is up) must not leave the host open until it does. The
      // table then lets through no endpoint at all; the next connect that
      // resolves it renews the table.
      if (auto notInstalled =
              installKillSwitch(killSwitchScript(ctx.tunnel, {}), scriptPath, ctx.spawn)) {
        return *problem + " " + *notInstalled;
      }
      // The connect fails even though the table went in: the caller gets the look-up problem, and
      // the closed table stays behind.
      return *problem;
    }
    const auto script =
        killSwitchScript(ctx.tunnel, std::get<std::vector<EndpointAddress>>(resolved));
    if (auto problem = installKillSwitch(script, scriptPath, ctx.spawn)) return *problem;
  }
  // Comes last, so that a failed look-up or kill switch returns with resolv.conf untouched. The
  // resolved and resolvconf methods change nothing on the host here beyond the record.
  if (plan.method == DnsMethod::kResolvConfFile) {
    if (auto problem = replaceResolvConf(pathsFor(ctx), resolvConfText(plan.dns, ctx.tunnel))) {
      return *problem;
    }
  }
  return plan;
}

std::optional<std::string> finishConnect(const LeakContext& ctx, const ConnectPlan& plan,
                                         std::string& notes) {
  if (plan.method == DnsMethod::kResolved) {
    auto resolved = connectResolved();
    if (!resolved.links) {
      return "Failed to hand the DNS servers to systemd-resolved: " + resolved.why;
    }
    // The index can be asked for only now that the interface is up. if_nametoindex gives 0 for a
    // name that does not exist, which is never a valid index.
    const int index = static_cast<int>(::if_nametoindex(ctx.tunnel.c_str()));
    if (index == 0) return "Failed to hand the DNS servers to systemd-resolved: the link vanished";
    if (auto problem = applyLinkDns(*resolved.links, index, plan.dns, plan.routing)) {
      return problem;
    }
  }
  // Reached only when DNS was applied or needed no step here, so a failure above leaves `notes`
  // unchanged.
  notes += dnsAppliedNote(plan, ctx.tunnel, ctx.settings.resolvConf, ctx.runtimeDir);
  if (ctx.settings.killSwitch) {
    notes += "Kill switch on: until disconnect, traffic leaves only through " + ctx.tunnel +
             ", to the peer's endpoint, and for DHCP.\n";
  }
  return std::nullopt;
}

std::optional<std::string> undoDns(const LeakContext& ctx, bool interfacePresent,
                                   std::string& notes) {
  // A missing or unreadable record gives nothing, which only skips the revert below; the
  // resolv.conf restore does not depend on it.
  const auto method = recordedDnsMethod(ctx);
  if (method == DnsMethod::kResolved && interfacePresent) {
    // The link's settings go with the interface anyway; reverting first
    // keeps resolved from using servers it can no longer reach meanwhile.
    // A resolved that has stopped since holds nothing to revert.
    const int index = static_cast<int>(::if_nametoindex(ctx.tunnel.c_str()));
    if (auto resolved = connectResolved(); resolved.links && index != 0) {
      // A failed revert becomes a note rather than the result, so that the file is still restored
      // and the record still removed.
      if (auto problem = resolved.links->revert(index)) notes += *problem + ".\n";
    }
  }
  const auto restored = restoreResolvConf(pathsFor(ctx));
  // Leaves before the unlink: while the restore is unfinished, the record stays for the next
  // attempt.
  if (restored.problem) return restored.problem;
  if (restored.note) notes += *restored.note + ".\n";
  // A record that is already gone counts as success, so undoing twice, or with no connect before
  // it, is no error.
  if (::unlink(recordPath(ctx).c_str()) != 0 && errno != ENOENT) {
    return "Failed to remove " + recordPath(ctx) + ": " + common::errnoText(errno);
  }
  return std::nullopt;
}

std::optional<std::string> dropKillSwitch(const LeakContext& /*ctx*/) { return removeKillSwitch(); }

std::string cleanUpAfterCrash(const LeakContext& ctx, const std::string& lockPath) {
  const auto paths = pathsFor(ctx);
  struct stat st {};
  // Either file shows that resolv.conf was replaced. lstat also counts a symbolic link as present,
  // whatever it points to. With neither there, the lock is not even tried.
  if (::lstat(paths.backup.c_str(), &st) != 0 && ::lstat(paths.absentMarker.c_str(), &st) != 0) {
    return "";
  }
  // Opened without O_CREAT, so a missing lock file also means doing nothing. The lock lasts as
  // long as `fd`, which covers the undo below.
  UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return "";
  std::string notes;
  // The interface is passed as gone, so undoDns skips systemd-resolved and goes straight to the
  // file.
  if (auto problem = undoDns(ctx, false, notes)) return *problem + ".\n";
  if (!notes.empty()) return notes;
  return "Restored " + ctx.settings.resolvConf + ", which an interrupted connect had replaced.\n";
}

std::string repairDns(const LeakContext& ctx, const std::string& configPath,
                      const std::string& lockPath) {
  // A missing record compares unequal to any method, so it ends here as well.
  if (recordedDnsMethod(ctx) != DnsMethod::kResolvConfFile) return "";
  const auto paths = pathsFor(ctx);
  const auto live = readSmall(paths.resolvConf, kMaxConfigBytes);
  const auto configText = readSmall(configPath, kMaxConfigBytes);
  if (!configText) return "";
  const std::string ours = resolvConfText(interfaceDns(*configText), ctx.tunnel);
  // Only the start is compared, because the original's text follows it. A file that begins with a
  // foreign line before the tunnel's block counts as rewritten, and so does one that could not be
  // read.
  if (live && live->starts_with(ours)) return "";  // followed by the original it keeps
  // Never beside a connect or disconnect, which own the file meanwhile.
  UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return "";
  const auto outcome = repairResolvConf(paths, ours);
  if (outcome.problem) return "DNS: " + *outcome.problem + ".\n";
  // Nothing is reported when repairResolvConf found no need to write; the comparison above was
  // made before the lock was held.
  if (!outcome.rewritten) return "";
  return "DNS: another program rewrote " + ctx.settings.resolvConf +
         " without the tunnel's servers; they are written again (that version is kept for the "
         "disconnect).\n";
}

std::optional<DnsRecord> recordedDns(const LeakContext& ctx) {
  // More than 64 bytes counts as no record, just like an unreadable file.
  const auto text = readSmall(recordPath(ctx), 64);
  if (!text) return std::nullopt;
  return parseDnsRecord(*text);
}

std::optional<DnsMethod> recordedDnsMethod(const LeakContext& ctx) {
  const auto record = recordedDns(ctx);
  if (!record) return std::nullopt;
  return record->method;
}

std::string watchHandshake(const LeakContext& ctx, std::string_view dump,
                           const std::string& configPath, std::int64_t nowSeconds) {
  const std::string configText = readSmall(configPath, kMaxConfigBytes).value_or("");
  std::string notes;
  std::optional<std::int64_t> quiet;
  if (const auto peer = firstPeerActivity(dump)) {
    struct stat st {};
    // If the copy cannot be examined, the tunnel is treated as having come up just now, with no
    // time elapsed.
    const std::int64_t upSince = ::stat(configPath.c_str(), &st) == 0 ? st.st_mtime : nowSeconds;
    quiet = staleForSeconds(*peer, nowSeconds, upSince, ctx.settings.staleHandshakeSeconds);
    if (quiet) {
      RecoveryRequest request;
      request.tunnel = ctx.tunnel;
      request.peer = *peer;
      request.quietSeconds = *quiet;
      notes += recoverStaleTunnel(request);
    }
  }
  EndpointFollowRequest follow;
  follow.tunnel = ctx.tunnel;
  follow.configText = configText;
  follow.dump = dump;
  follow.killSwitch = ctx.settings.killSwitch;
  // Failures are reported only for a tunnel found stale just above. The names themselves are
  // followed on each call, even when the dump shows no peer.
  follow.reportFailures = quiet.has_value();
  return notes + followEndpointNames(follow, ctx.spawn);
}

}  // namespace vantelmoor::linuxhelper
