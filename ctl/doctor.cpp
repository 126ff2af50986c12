/*
 * Checks the token file, the daemon and its helper, and the parts of the system the tunnel depends
 * on, then prints one line for each check and folds them into an exit code. runDoctorChecks()
 * fixes the order, because some checks feed later ones: the token goes into the daemon requests,
 * the tunnel state from the status record shapes the kill switch text, and the kernel flag decides
 * whether a missing tun device matters. A failed check does not stop the others, and its detail
 * usually names the remedy.
 */
#include "doctor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <random>

#include "common/child_process.h"
#include "common/errno_text.h"
#include "common/path.h"
#include "common/unique_fd.h"
#include "ctl.h"
#include "daemon_client.h"
#include "terminal_text.h"

namespace vantelmoor::ctl {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

DoctorCheck ok(std::string name, std::string detail) {
  return {std::move(name), true, std::move(detail)};
}
DoctorCheck notOk(std::string name, std::string detail) {
  return {std::move(name), false, std::move(detail)};
}

// The mask drops the file type bits, so a regular file's 0100640 prints as "0640".
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The token file: readable, not empty, no access for others (the daemon
// refuses such a file for the same reason).
DoctorCheck checkTokenFile(const std::string& path, std::string& token) {
  const std::string name = "token file";
  struct stat st {};
  // stat() comes before the open so that a missing file and an unreadable one get different
  // advice; it needs no read permission on the file itself, so the mode can still be shown.
  if (::stat(path.c_str(), &st) != 0) {
    return notOk(name, path + ": " + common::errnoText(errno) +
                           "; give the daemon's token file with --token-file or "
                           "VANTELMOOR_TOKEN_FILE");
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    return notOk(name, "cannot read " + path + " (mode " + octal(st.st_mode) +
                           "); ask to join its group (adduser $USER vantelmoor, then log in "
                           "again) or run as root");
  }
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return notOk(name, path + " is empty; write the token into it");
  // Cuts white space at both ends: in "  abc\n" first is 2 and the last kept index 4, which gives
  // 3 characters. The token is handed out before the mode check, so a file that is open to others
  // fails here but still lets the daemon checks run.
  token = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  // Only the bits for other users matter: 0640 & 07 is 0 and passes, 0644 & 07 is 4 and fails.
  if ((st.st_mode & 07) != 0) {
    return notOk(name, path + " has mode " + octal(st.st_mode) +
                           ", which gives other users the token; chmod o= " + path);
  }
  return ok(name, path + ", mode " + octal(st.st_mode));
}

// nft list table inet vantelmoor: present, absent, or no answer.
DoctorCheck checkKillSwitch(const DoctorSystem& system, const std::string& state) {
  const std::string name = "kill switch";
  const auto nft = common::findExecutable("nft", system.path, common::PathEntries::kAbsoluteOnly);
  if (!nft) {
    return ok(name,
              "off (nft not installed; install nftables to use the kill switch, "
              "VANTELMOOR_KILL_SWITCH=1)");
  }
  // Must come before the run: without root nft fails, and that would be read below as a missing
  // table.
  if (!system.root) return ok(name, "not checked: reading nftables tables needs root");
  const common::ChildRun run =
      common::runChild(*nft, {*nft, "list", "table", "inet", "vantelmoor"});
  if (!run.started) return notOk(name, "cannot run " + *nft + ": " + run.failedStep);
  // WEXITSTATUS has a meaning only after a normal exit, hence the order. Any other ending, a
  // non-zero code or a signal, is taken as no table.
  if (WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 0) {
    return ok(name, "table inet vantelmoor present: only the tunnel may carry traffic");
  }
  if (state == "connected") {
    return ok(name,
              "off while connected (no table inet vantelmoor); start the daemon with "
              "VANTELMOOR_KILL_SWITCH=1 to block traffic outside the tunnel");
  }
  return ok(name,
            "no table inet vantelmoor (a connect installs it when the daemon runs with "
            "VANTELMOOR_KILL_SWITCH=1)");
}

// Whether something listens on the Unix socket at `path`: a stopped
// systemd-resolved leaves its socket file behind.
bool socketAnswers(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  const common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A completed connect is proof enough and nothing is sent. A socket file without a listener
  // refuses it.
  return fd &&
         ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// How this machine's DNS is managed: as the Linux helper decides it (which
// asks systemd-resolved on the system bus; its socket answers alike).
DoctorCheck checkDnsManagement(const DoctorSystem& system) {
  // The first match wins: a running systemd-resolved, then a real resolvconf, then the resolv.conf
  // path itself, as NetworkManager's link or as a plain file. A link to anywhere else fails.
  const std::string name = "dns management";
  struct stat st {};
  if (socketAnswers(system.resolvedSocket)) {
    return ok(name, "systemd-resolved (the tunnel's DNS servers are set on its link over D-Bus)");
  }
  // systemd-resolved's package makes resolvconf a link to resolvectl, which
  // fails while resolved is stopped: the helper does not use it.
  if (const auto resolvconf =
          common::findExecutable("resolvconf", system.path, common::PathEntries::kAbsoluteOnly)) {
    std::error_code ec;
    // canonical() follows the links to the real program. If it fails it returns an empty path,
    // whose name is not resolvectl either, so the resolvconf found still counts.
    if (std::filesystem::canonical(*resolvconf, ec).filename() != "resolvectl" || ec) {
      return ok(name, "resolvconf (the tunnel's DNS servers are handed to resolvconf)");
    }
  }
  // lstat() looks at the link itself; stat() would follow it, and the S_ISLNK tests below could
  // never hold.
  if (::lstat(system.resolvConf.c_str(), &st) != 0) {
    return notOk(name, system.resolvConf + ": " + common::errnoText(errno) +
                           "; create it, or use systemd-resolved or resolvconf");
  }
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const auto target = std::filesystem::canonical(system.resolvConf, ec);
    std::error_code managerEc;
    if (!ec && target == std::filesystem::canonical(system.networkManagerResolvConf, managerEc) &&
        !managerEc) {
      return ok(name, system.resolvConf + " links to NetworkManager's " +
                          system.networkManagerResolvConf +
                          " (the helper writes the tunnel's DNS servers into it while connected, "
                          "and again when NetworkManager rewrites it)");
    }
  }
  if (S_ISLNK(st.st_mode)) {
    // readlink() reads the stored target, so it names even a target that does not exist. It writes
    // no closing zero, so the string is cut to the returned count; a failure leaves the name
    // empty.
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(system.resolvConf.c_str(), target.data(), target.size());
    target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return notOk(name, system.resolvConf + " is a link to " + target +
                           ", which another program manages: a configuration with DNS = "
                           "cannot connect; start that program's resolver (systemd-resolved) "
                           "or install resolvconf");
  }
  return ok(name, "plain " + system.resolvConf +
                      " (the helper writes the tunnel's DNS servers into it while connected)");
}

// The WireGuard implementation the helper will use.
DoctorCheck checkRuntime(const DoctorSystem& system, bool& kernel) {
  const std::string name = "wireguard runtime";
  struct stat st {};
  // Handed back for checkTun(), which excuses a missing device when the kernel module is there.
  // The module is looked for first, so wireguard-go matters only without it.
  kernel = ::stat(system.wireguardModule.c_str(), &st) == 0;
  if (kernel) return ok(name, "kernel module");
  if (auto go =
          common::findExecutable("wireguard-go", system.path, common::PathEntries::kAbsoluteOnly)) {
    return ok(name, "wireguard-go in user space (" + *go + "; no kernel module loaded)");
  }
  return notOk(name,
               "no WireGuard kernel module loaded and no wireguard-go; run "
               "modprobe wireguard, or install wireguard-go");
}

DoctorCheck checkTun(const DoctorSystem& system, bool kernel) {
  const std::string name = "tun device";
  struct stat st {};
  if (::stat(system.tunDevice.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
    return ok(name, system.tunDevice);
  }
  if (kernel) return ok(name, system.tunDevice + " missing, not needed with the kernel module");
  return notOk(name, system.tunDevice +
                         " missing: wireguard-go needs it; run modprobe tun (in "
                         "a container, pass the device in)");
}

// "ADDR[:PORT]", "[ADDR6]:PORT" or a bare IPv6 address; port 53 by default.
std::optional<sockaddr_storage> dnsAddress(const std::string& text, socklen_t& length) {
  std::string host = text;
  // Port 53 stands unless a port is parsed below. Only numeric addresses pass, as inet_pton()
  // resolves no names.
  std::uint16_t port = 53;
  auto portFrom = [&](std::string_view p) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    // The whole text must be a number from 1 to 65535: "53x" stops early, an empty port has no
    // digits, and "70000" is out of range.
    if (ec != std::errc{} || end != p.data() + p.size() || value == 0 || value > 65535) {
      return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
  };
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    // For "[::1]:5353" close is 4, so the host is "::1", the colon is looked for at index 5 and
    // the port starts at 6. With nothing after the bracket, port 53 stays.
    host = text.substr(1, close - 1);
    if (close + 1 < text.size() &&
        (text[close + 1] != ':' || !portFrom(std::string_view(text).substr(close + 2)))) {
      return std::nullopt;
    }
  } else if (const auto colon = text.find(':');
             colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    host = text.substr(0, colon);
    if (!portFrom(std::string_view(text).substr(colon + 1))) return std::nullopt;
  }
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return storage;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return storage;
  }
  return std::nullopt;
}

// One query over UDP (the root's NS records, recursion desired); any
// answer with our id counts, whatever its code: the proxy is there.
DoctorCheck checkDnsProxy(const std::string& where, std::chrono::milliseconds timeout) {
  const std::string name = "dns proxy";
  socklen_t length = 0;
  const auto address = dnsAddress(where, length);
  if (!address) return notOk(name, "\"" + where + "\" is no ADDR[:PORT]; give --dns ADDR[:PORT]");
  common::UniqueFd fd(::socket(address->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return notOk(name, "cannot open a UDP socket: " + common::errnoText(errno));
  std::random_device random;
  const auto id = static_cast<std::uint16_t>(random());
  // 17 bytes: a 12-byte header, 1 for the root name and 2 each for type and class. Numbers go high
  // byte first, so the id 0x1234 is sent as 0x12, 0x34.
  const unsigned char query[] = {static_cast<unsigned char>(id >> 8),
                                 static_cast<unsigned char>(id & 0xff),
                                 0x01,
                                 0x00,  // RD
                                 0,
                                 1,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,  // one question
                                 0,  // the root name
                                 0,
                                 2,
                                 0,
                                 1};  // NS, IN
  const std::string advice =
      "; start the proxy (systemctl enable --now vantelmoor-dnsproxy.socket) or name the "
      "address it listens on with --dns ADDR[:PORT]";
  // Connecting a UDP socket sends nothing, but it limits recv() to datagrams from this address and
  // lets a refused port show up as an error, so a stopped proxy can be reported without waiting
  // for the time-out.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), length) != 0 ||
      ::send(fd.get(), query, sizeof query, 0) != static_cast<ssize_t>(sizeof query)) {
    return notOk(name,
                 "cannot send a query to " + where + ": " + common::errnoText(errno) + advice);
  }
  const auto until = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    // Checked before poll() is called, because a negative time-out would make it wait for ever.
    // The cast cuts fractions, so less than 1 ms left counts as none.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      return notOk(name, "no answer from " + where + " within " + std::to_string(timeout.count()) +
                             " ms" + advice);
    }
    unsigned char answer[512];
    const ssize_t n = ::recv(fd.get(), answer, sizeof answer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return notOk(name, "no answer from " + where + ": " + common::errnoText(errno) + advice);
    // 12 bytes are a full DNS header, the first two repeat the id, and 0x80 in the third marks a
    // response. Anything else is ignored and the wait goes on.
    if (n >= 12 && answer[0] == query[0] && answer[1] == query[1] && (answer[2] & 0x80) != 0) {
      return ok(name, "answers on " + where);
    }
  }
}

}  // namespace

DoctorSystem doctorSystemFromProcess(const EnvLookup& env) {
  DoctorSystem system;
  system.path =
      env("PATH").value_or("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  system.root = ::geteuid() == 0;
  return system;
}

std::vector<DoctorCheck> runDoctorChecks(const CtlCommand& command, const DoctorSystem& system) {
  std::vector<DoctorCheck> checks;
  std::string token;
  // Runs first because the client below takes its own copy of the token. It stays empty if the
  // file could not be read, and the request is made all the same to learn whether the daemon
  // answers.
  checks.push_back(checkTokenFile(command.tokenFile, token));

  // The daemon, and through it the helper.
  std::string state;
  const DaemonClient client(clientOptions(command), token);
  const std::string where = client.where();
  const ExchangeResult health =
      client.request("GET", "/healthz", "", Clock::now() + system.timeout);
  // request() fills in failure whenever it gives no answer, so failure may be read here without a
  // test. Each branch pushes one daemon and one helper entry, which keeps the list the same length
  // however far the check gets.
  if (!health.answer) {
    checks.push_back(notOk("daemon", "no answer on " + where + " (" + health.failure->text +
                                         "); start it: systemctl start vantelmoor-daemon"));
    checks.push_back(notOk("helper", "unknown; make the daemon answer first"));
  } else if (health.answer->status == 401 && token.empty()) {
    checks.push_back(notOk(
        "daemon", "answers on " + where + "; without a readable token file nothing more is known"));
    checks.push_back(notOk("helper", "unknown; give the daemon's token first"));
  } else if (health.answer->status == 401) {
    checks.push_back(notOk("daemon", "answers on " + where + " but refuses the token in " +
                                         command.tokenFile + "; give its own token file"));
    checks.push_back(notOk("helper", "unknown; give the daemon's token first"));
  } else if (health.answer->status != 200) {
    checks.push_back(notOk("daemon", "answers on " + where + " with status " +
                                         std::to_string(health.answer->status) +
                                         "; is another program on that port? give --port"));
    checks.push_back(notOk("helper", "unknown; make the daemon answer first"));
  } else {
    checks.push_back(ok("daemon", "answers on " + where));
    const ExchangeResult status =
        client.request("GET", "/v1/wireguard/status", "", Clock::now() + system.timeout);
    // The false turns parse exceptions off: bad JSON gives a discarded value, the same as a
    // missing answer here, and is_object() rejects both.
    const json record = status.answer ? json::parse(status.answer->body, nullptr, false)
                                      : json(json::value_t::discarded);
    if (!record.is_object()) {
      checks.push_back(notOk("helper", "the daemon gave no status record; see its log"));
    } else {
      state = record.value("state", "");
      if (record.value("runtimeAvailable", false)) {
        checks.push_back(ok("helper", "found (tunnel state " + state + ")"));
      } else {
        const auto& error = record["lastError"];
        std::string why = error.is_string() ? error.get<std::string>() : "not found";
        // The text goes on with a semicolon, so "No helper found." loses its full stop.
        if (!why.empty() && why.back() == '.') why.pop_back();
        checks.push_back(notOk("helper", why + "; install the package's helper or set "
                                               "VANTELMOOR_HOST_PATH for the daemon"));
      }
    }
  }

  bool kernel = false;
  // Fills in kernel, so it must run before checkTun().
  checks.push_back(checkRuntime(system, kernel));
  checks.push_back(checkTun(system, kernel));
  checks.push_back(checkDnsManagement(system));
  checks.push_back(checkKillSwitch(system, state));
  checks.push_back(checkDnsProxy(command.dns, system.timeout));
  return checks;
}

int runDoctor(const CtlCommand& command, const DoctorSystem& system, std::ostream& out) {
  bool allOk = true;
  for (const DoctorCheck& c : runDoctorChecks(command, system)) {
    // The details quote the daemon and file names: made safe like all else.
    out << (c.ok ? "ok    " : "FAIL  ") << terminalSafe(c.name) << ": " << terminalSafe(c.detail)
        << "\n";
    // The flag stays false after the first failure, while the loop still prints the remaining
    // checks.
    allOk = allOk && c.ok;
  }
  out.flush();
  return allOk ? kExitOk : kExitRefused;
}

}  // namespace vantelmoor::ctl
