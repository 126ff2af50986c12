// What the subcommands do to keep name resolution and traffic inside the
// tunnel: the DNS of the configuration applied the host's way, the opt-in
// kill switch, the clean-up of what an interrupted helper left of either,
// and the stale-handshake watch of status. The subcommands call these at
// fixed points (see each function); everything here runs on the calling
// thread and blocks until its child programs have ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dns_setup.h"
#include "handshake_watch.h"
#include "process.h"

namespace vantelmoor::linuxhelper {

struct LeakSettings {
  bool killSwitch = false;  // VANTELMOOR_KILL_SWITCH=1
  // VANTELMOOR_STALE_HANDSHAKE_SECONDS (a positive number of seconds).
  std::int64_t staleHandshakeSeconds = kStaleHandshakeSeconds;
  std::string resolvConf{"/etc/resolv.conf"};
};

// The settings from the helper's own environment ("NAME=value" entries).
LeakSettings leakSettingsFromEnvironment(const std::vector<std::string>& own);

// Where one tunnel's leak-guard state lives in the runtime directory.
struct LeakContext {
  const LeakSettings& settings;
  const SpawnSettings& spawn;
  std::string runtimeDir;
  std::string tunnel;
};

struct ConnectPlan {
  DnsMethod method = DnsMethod::kNone;
  DnsSettings dns;
  // Where the servers answer: split only through systemd-resolved.
  DnsRouting routing = DnsRouting::kFull;
  // The configuration is a split tunnel with search domains, but the
  // method (resolvconf, resolv.conf) cannot route by name.
  bool splitNotPossible = false;
  // A split tunnel kept full because the kill switch is on.
  bool fullForKillSwitch = false;
};

// What the record of the last connect says.
struct DnsRecord {
  DnsMethod method = DnsMethod::kNone;
  DnsRouting routing = DnsRouting::kFull;
};

// The record's text: the method's word, and on a second line the routing's.
std::string dnsRecordText(const DnsRecord& record);
// A record's text; one written before routing was recorded (the word alone)
// reads as full. Nothing for a text that is no record.
std::optional<DnsRecord> parseDnsRecord(std::string_view text);

// Decides the DNS method and routing for `dns` on `host`: split routing
// only when `defaultRoute` is false, the method is systemd-resolved and the
// kill switch is off (with it on, the desktop's other servers are out of
// reach: every look-up outside the domains would wait for one in vain).
ConnectPlan planDns(const DnsSettings& dns, const ResolverHost& host, bool defaultRoute,
                    bool killSwitch);

// The line for standard error that says how a connect applied DNS (empty
// for no DNS).
std::string dnsAppliedNote(const ConnectPlan& plan, const std::string& tunnel,
                           const std::string& resolvConf, const std::string& runtimeDir);

// Connect, with the tunnel's lock held and leftovers removed, before
// the tunnel is brought up: installs or renews the kill switch when it is
// asked for, and for the file method replaces resolv.conf (wg-quick, too,
// sets DNS before the tunnel carries traffic). Decides the DNS method
// (resolvconf is then called by the bring-up, as wg-quick calls it) and
// records it for status and the clean-up before anything of it is done.
// `defaultRoute`: an AllowedIPs prefix of the configuration is a default
// route (routesEverything), which makes its DNS full. The failure
// sentence when something could not be done (an installed kill switch then
// stays: the host is closed rather than open).
std::variant<ConnectPlan, std::string> prepareConnect(const LeakContext& ctx,
                                                      std::string_view configText,
                                                      bool defaultRoute);

// Connect, after the interface is up: hands the servers to systemd-resolved
// (over its D-Bus API) for that method. Adds lines for standard error to `notes` (which way DNS
// was applied, whether the kill switch is on); the failure sentence, or
// nothing.
std::optional<std::string> finishConnect(const LeakContext& ctx, const ConnectPlan& plan,
                                         std::string& notes);

// Part of taking a tunnel down (disconnect, or a connect clearing an
// earlier one's leftovers), before the interface goes: takes the DNS back
// (systemd-resolved's RevertLink; resolv.conf restored byte for byte) whatever the
// record says, so a helper killed half-way is undone too. The kill switch is
// not touched. The failure sentence, or nothing; `notes` gets lines for
// standard error.
std::optional<std::string> undoDns(const LeakContext& ctx, bool interfacePresent,
                                   std::string& notes);

// Disconnect, at its end: removes the kill switch.
std::optional<std::string> dropKillSwitch(const LeakContext& ctx);

// Status of a tunnel whose interface is gone and that no operation holds:
// restores a resolv.conf that an interrupted connect replaced. Takes the
// tunnel's lock without waiting (`lockPath`), so it never races a connect
// or disconnect; does nothing when the lock is busy. Lines for standard
// error.
std::string cleanUpAfterCrash(const LeakContext& ctx, const std::string& lockPath);

// Status of a tunnel that is up with the file method: when another program
// (NetworkManager, a DHCP client) rewrote resolv.conf without the tunnel's
// servers, their version is kept for the disconnect and the helper's file,
// made from the DNS of the configuration copy at `configPath`, is written
// again (repairResolvConf). Takes the tunnel's lock without waiting
// (`lockPath`); does nothing while a connect or disconnect holds it. Lines
// for standard error.
std::string repairDns(const LeakContext& ctx, const std::string& configPath,
                      const std::string& lockPath);

// The DNS method (and routing) recorded by the last connect, if it
// finished.
std::optional<DnsMethod> recordedDnsMethod(const LeakContext& ctx);
std::optional<DnsRecord> recordedDns(const LeakContext& ctx);

// Status of a tunnel that is up: the stale-handshake watch over `dump`
// (`wg show NAME dump`), with the configuration that is up at `configPath`,
// whose modification time is when the tunnel came up; then the peers'
// endpoint names resolved again and moved addresses set (within the 1 s
// look-up budget). Lines for standard error.
std::string watchHandshake(const LeakContext& ctx, std::string_view dump,
                           const std::string& configPath, std::int64_t nowSeconds);

}  // namespace vantelmoor::linuxhelper
