// `VantelmoorNetworkHost portal-open` and `portal-close`: the portal hole in
// the kill switch (portal_hole.h). The daemon asks for it on a user's
// request and closes it at the first handshake; the hole's own timeouts
// close it at the deadline whatever happens to the daemon.
#include <nlohmann/json.hpp>

#include "config_scan.h"
#include "dns_setup.h"
#include "host.h"
#include "portal_hole.h"
#include "small_file.h"
#include "tunnel_files.h"

namespace vantelmoor::linuxhelper {

namespace {

std::string scriptPathFor(const HostEnvironment& env, const std::string& tunnel) {
  return env.runtimeDir + "/" + tunnel + ".portal.nft";
}

}  // namespace

HostResult runPortalOpen(const HostEnvironment& env, const std::string& tunnel, int seconds) {
  if (!hasNetAdmin()) {
    return failure("Opening the portal hole needs root or the CAP_NET_ADMIN capability");
  }
  if (auto problem = prepareRuntimeDir(env.runtimeDir)) return failure(*problem);
  // The tunnel's own servers are not the uplink's, wherever they are listed.
  std::vector<std::string> tunnelServers;
  const SmallFile copy =
      readSmallFile(filesFor(env, tunnel).config, kMaxConfigBytes, Links::kRefuse);
  if (copy.ok()) tunnelServers = interfaceDns(copy.text).servers;
  UplinkDnsSources sources;
  sources.savedResolvConf = resolvConfPathsFor(env.runtimeDir, tunnel).backup;
  const auto dns = uplinkDnsServers(sources, tunnelServers);
  // The tunnel's fwmark when it takes the default route (wg-quick's way).
  std::optional<std::uint32_t> fwmark;
  if (const auto wg = runChild({"wg", "show", tunnel, "fwmark"}, env.spawn); wg.ok()) {
    fwmark = parseFwmark(wg.out);
  }
  if (auto problem = applyPortalScript(portalOpenScript(seconds, dns, tunnel, fwmark),
                                       scriptPathFor(env, tunnel), false, env.spawn)) {
    return failure(*problem);
  }
  HostResult result;
  result.out = nlohmann::json{{"dnsServers", dns}, {"seconds", seconds}}.dump() + "\n";
  std::string servers;
  for (const auto& s : dns) servers += (servers.empty() ? "" : ", ") + s;
  result.err =
      "Portal hole open for " + std::to_string(seconds) + " s: TCP 80 and 443 to any address" +
      (dns.empty() ? std::string("; no uplink DNS server found") : "; DNS to " + servers) + "\n";
  return result;
}

HostResult runPortalClose(const HostEnvironment& env, const std::string& tunnel) {
  if (!hasNetAdmin()) {
    return failure("Closing the portal hole needs root or the CAP_NET_ADMIN capability");
  }
  if (auto problem = prepareRuntimeDir(env.runtimeDir)) return failure(*problem);
  if (auto problem =
          applyPortalScript(portalCloseScript(), scriptPathFor(env, tunnel), true, env.spawn)) {
    return failure(*problem);
  }
  return {};
}

}  // namespace vantelmoor::linuxhelper
