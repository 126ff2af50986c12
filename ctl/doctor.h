// vantelmoorctl doctor: is everything in place for the VPN on this machine?
// One line per check, "ok" or a sentence saying what to do.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "command_line.h"

namespace vantelmoor::ctl {

// Where the checks look. Defaults: the running system's own places; tests
// point them at files of their own.
struct DoctorSystem {
  std::string wireguardModule = "/sys/module/wireguard";
  std::string tunDevice = "/dev/net/tun";
  std::string resolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";
  std::string resolvConf = "/etc/resolv.conf";
  // NetworkManager's own file, which resolv.conf may link to.
  std::string networkManagerResolvConf = "/run/NetworkManager/resolv.conf";
  std::string path;                         // PATH searched for wireguard-go, resolvconf and nft
  bool root = false;                        // the kill switch table can only be read as root
  std::chrono::milliseconds timeout{2000};  // for the daemon and the DNS query each
};

// The running system's view: PATH from env, root from the effective uid.
DoctorSystem doctorSystemFromProcess(const EnvLookup& env);

struct DoctorCheck {
  std::string name;  // "daemon", "token file", ...
  bool ok = false;
  std::string detail;  // what was found, or what to do
};

// Runs every check in order (token file, daemon, helper, WireGuard runtime,
// /dev/net/tun, DNS management, kill switch, DNS proxy). Blocking; each
// network step bounded by system.timeout.
std::vector<DoctorCheck> runDoctorChecks(const CtlCommand& command, const DoctorSystem& system);

// The checks as lines on out ("ok    daemon: ..." / "FAIL  dns proxy: ...");
// 0 when all are ok, else kExitRefused.
int runDoctor(const CtlCommand& command, const DoctorSystem& system, std::ostream& out);

}  // namespace vantelmoor::ctl
