// Substitute VantelmoorNetworkHost: honours the host helper's command-line
// contract without touching any network, for tests, benchmarks and trying
// the daemon out.
//
//   VantelmoorNetworkHost connect    --tunnel-name N --config-path P
//   VantelmoorNetworkHost disconnect --tunnel-name N
//   VantelmoorNetworkHost status     --tunnel-name N
//
// Each subcommand prints the tunnel's status as one JSON object,
//   {"configLoaded":true,"configName":"N","endpoint":"198.51.100.7:51820",
//    "latestHandshakeAt":"2026-12-16T13:30:00Z","measuredAt":<ms>,"state":"connected"}
// and exits 0. connect needs a readable config file; it records the state
// "connected", the [Peer] Endpoint of the config (or "203.0.113.1:51820" when
// it has none) and the current UTC time as the handshake time. disconnect
// records "disconnected" with no endpoint and no handshake time. status
// reports what was recorded, or "disconnected" with configLoaded false and
// nulls when nothing was. Failures print a sentence on standard error and
// exit 1 (2 for a malformed command line).
//
// State: one file per tunnel, <dir>/<N>.json, where <dir> is
// $VANTELMOOR_SUBSTITUTE_STATE_DIR, else ${XDG_RUNTIME_DIR:-/tmp}/
// vantelmoor-substitute-host. N must be 1 to 64 of [A-Za-z0-9._-], not
// starting with ".". The state is only written when the subcommand exits 0.
//
// Test controls, read from the environment; <SUB> is CONNECT, DISCONNECT or
// STATUS and applies to that subcommand only. In the order they act:
//   VANTELMOOR_SUBSTITUTE_<SUB>_IGNORE_SIGTERM  when "1", ignore SIGTERM
//                                          (before anything else)
//   VANTELMOOR_SUBSTITUTE_<SUB>_PIDFILE    write our pid to this file first
//                                          (it appears atomically, complete)
//   VANTELMOOR_SUBSTITUTE_LOG              append one line with the full argv
//                                          (argv[0] included), space-joined
//   VANTELMOOR_SUBSTITUTE_<SUB>_DELAY_MS   sleep this many milliseconds
//   VANTELMOOR_SUBSTITUTE_<SUB>_WAIT_FIFO  open this FIFO and block until a
//                                          line (or end of file) is read
//   VANTELMOOR_SUBSTITUTE_<SUB>_STDOUT     print exactly this instead of the JSON
//   VANTELMOOR_SUBSTITUTE_<SUB>_STDOUT_REPEAT  ... this many times (default 1)
//   VANTELMOOR_SUBSTITUTE_<SUB>_STDERR     write this to standard error
//   VANTELMOOR_SUBSTITUTE_<SUB>_STDERR_REPEAT  ... this many times (default 1)
//   VANTELMOOR_SUBSTITUTE_<SUB>_EXIT       exit with this status after printing
//   VANTELMOOR_SUBSTITUTE_<SUB>_KILL_SELF  after printing, die by this signal
//                                          number (the state is not written)
// Standard output and standard error are written in alternating 16 KiB
// pieces, so a reader that drains one stream before the other deadlocks.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errno_text.h"
#include "common/helper_contract.h"
#include "common/unique_fd.h"
#include "common/write_all.h"

namespace {

using vantelmoor::common::errnoText;
using vantelmoor::common::UniqueFd;

constexpr std::string_view kDefaultEndpoint = "203.0.113.1:51820";

using Json = nlohmann::ordered_json;

// JSON text of j; invalid UTF-8 (say, in a config's Endpoint) becomes U+FFFD.
std::string dumpJson(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<std::string> env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

long long envNumber(const std::string& name, long long fallback) {
  std::optional<std::string> v = env(name);
  if (!v || v->empty()) return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v->c_str(), &end, 10);
  return *end == '\0' ? n : fallback;
}

bool writeAll(int fd, std::string_view data) { return vantelmoor::common::writeAll(fd, data) == 0; }

// Writes both texts, alternating pieces of each.
void writeInterleaved(const std::string& out, const std::string& err) {
  constexpr std::size_t kPiece = 16 * 1024;
  std::size_t o = 0, e = 0;
  while (o < out.size() || e < err.size()) {
    if (o < out.size()) {
      std::size_t n = std::min(kPiece, out.size() - o);
      if (!writeAll(STDOUT_FILENO, std::string_view(out).substr(o, n))) o = out.size();
      o += n;
    }
    if (e < err.size()) {
      std::size_t n = std::min(kPiece, err.size() - e);
      if (!writeAll(STDERR_FILENO, std::string_view(err).substr(e, n))) e = err.size();
      e += n;
    }
  }
}

bool readFile(const std::string& path, std::string& out, int& err) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    err = errno;
    return false;
  }
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Writes a file so that it appears complete or not at all.
bool writeFileAtomically(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return false;
  int failure = vantelmoor::common::writeAll(fd.get(), data);
  if (const int closed = fd.close(); failure == 0) failure = closed;
  const bool ok = failure == 0;
  if (!ok) errno = failure;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  int err = errno;
  ::unlink(tmp.c_str());
  errno = err;  // the caller reports the failure's cause
  return false;
}

bool makeDirs(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  std::size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The Endpoint of the first [Peer] section that has one.
std::optional<std::string> peerEndpoint(std::string_view config) {
  bool inPeer = false;
  while (!config.empty()) {
    std::size_t nl = config.find('\n');
    std::string_view raw = config.substr(0, nl);
    config = nl == std::string_view::npos ? std::string_view{} : config.substr(nl + 1);
    std::string line = trim(raw.substr(0, raw.find('#')));
    if (line.empty()) continue;
    if (line.front() == '[') {
      inPeer = equalsIgnoreCase(line, "[Peer]");
      continue;
    }
    std::size_t eq = line.find('=');
    if (!inPeer || eq == std::string::npos) continue;
    if (equalsIgnoreCase(trim(line.substr(0, eq)), "Endpoint")) {
      std::string value = trim(line.substr(eq + 1));
      if (!value.empty()) return value;
    }
  }
  return std::nullopt;
}

bool validTunnelName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

std::int64_t nowMillis() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string nowUtcText() {
  time_t now = ::time(nullptr);
  tm utc{};
  ::gmtime_r(&now, &utc);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buf, n);
}

std::string stateDir() {
  if (std::optional<std::string> d = env("VANTELMOOR_SUBSTITUTE_STATE_DIR"); d && !d->empty()) {
    return *d;
  }
  std::optional<std::string> runtime = env("XDG_RUNTIME_DIR");
  return (runtime && !runtime->empty() ? *runtime : std::string("/tmp")) +
         "/vantelmoor-substitute-host";
}

void waitForFifoLine(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));  // blocks until a writer opens it
  if (!fd) return;
  char c;
  while (true) {
    ssize_t n = ::read(fd.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
  }
}

void sleepMillis(long long ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

struct Outcome {
  int exitCode = 0;
  std::string out;
  std::string err;
  std::optional<Json> newState;  // written when the run ends with status 0
};

std::string statusJson(const Json& state, std::string_view tunnel) {
  const bool loaded = state.is_object();
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    auto it = loaded ? state.find(key) : state.end();
    if (it == state.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  vantelmoor::common::HelperStatus status;
  status.configLoaded = loaded;
  if (loaded) status.configName = std::string(tunnel);
  status.endpoint = text(vantelmoor::common::kMemberEndpoint);
  status.latestHandshakeAt = text(vantelmoor::common::kMemberLatestHandshakeAt);
  status.measuredAt = nowMillis();
  if (auto word = text(vantelmoor::common::kMemberState)) status.state = *word;
  return vantelmoor::common::helperStatusJson(status);
}

int usage(const std::string& why) {
  std::string text = why +
                     "\nusage: VantelmoorNetworkHost connect --tunnel-name N --config-path P\n"
                     "       VantelmoorNetworkHost disconnect --tunnel-name N\n"
                     "       VantelmoorNetworkHost status --tunnel-name N\n";
  writeAll(STDERR_FILENO, text);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("Missing subcommand.");
  std::string sub = argv[1];
  std::string upper;
  if (sub == "connect") {
    upper = "CONNECT";
  } else if (sub == "disconnect") {
    upper = "DISCONNECT";
  } else if (sub == "status") {
    upper = "STATUS";
  } else {
    return usage("Unknown subcommand \"" + sub + "\".");
  }
  const std::string control = "VANTELMOOR_SUBSTITUTE_" + upper + "_";

  if (env(control + "IGNORE_SIGTERM") == "1") ::signal(SIGTERM, SIG_IGN);
  if (std::optional<std::string> pidFile = env(control + "PIDFILE"); pidFile && !pidFile->empty()) {
    writeFileAtomically(*pidFile, std::to_string(::getpid()) + "\n");
  }
  if (std::optional<std::string> log = env("VANTELMOOR_SUBSTITUTE_LOG"); log && !log->empty()) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
      if (i > 0) line += ' ';
      line += argv[i];
    }
    line += '\n';
    const UniqueFd fd(::open(log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd) writeAll(fd.get(), line);  // one write: lines of concurrent runs never mix
  }
  if (long long ms = envNumber(control + "DELAY_MS", 0); ms > 0) sleepMillis(ms);
  if (std::optional<std::string> fifo = env(control + "WAIT_FIFO"); fifo && !fifo->empty()) {
    waitForFifoLine(*fifo);
  }

  std::optional<std::string> tunnel, configPath;
  for (int i = 2; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage("Flag " + std::string(flag) + " needs a value.");
    if (flag == "--tunnel-name") {
      tunnel = argv[++i];
    } else if (flag == "--config-path" && sub == "connect") {
      configPath = argv[++i];
    } else {
      return usage("Unknown flag " + std::string(flag) + ".");
    }
  }
  if (!tunnel) return usage("Missing --tunnel-name.");
  if (!validTunnelName(*tunnel)) {
    return usage("Invalid tunnel name \"" + *tunnel +
                 "\": use 1 to 64 letters, digits, '.', '_' or '-', not starting with '.'.");
  }
  if (sub == "connect" && !configPath) return usage("Missing --config-path.");

  const std::string dir = stateDir();
  const std::string stateFile = dir + "/" + *tunnel + ".json";
  Outcome outcome;
  Json state;  // null: nothing recorded
  {
    std::string text;
    int err = 0;
    if (readFile(stateFile, text, err)) {
      state = Json::parse(text, nullptr, /*allow_exceptions=*/false);
      if (!state.is_object()) {
        outcome.exitCode = 1;
        outcome.err = "Tunnel state file " + stateFile + " is corrupt.\n";
        state = nullptr;
      }
    } else if (err != ENOENT) {
      outcome.exitCode = 1;
      outcome.err = "Cannot read tunnel state file " + stateFile + ": " + errnoText(err) + ".\n";
    }
  }
  if (outcome.exitCode == 0 && sub == "connect") {
    std::string config;
    int err = 0;
    if (!readFile(*configPath, config, err)) {
      outcome.exitCode = 1;
      outcome.err = "Cannot read WireGuard config " + *configPath + ": " + errnoText(err) + ".\n";
    } else {
      state = Json::object();
      state["state"] = "connected";
      state["endpoint"] = peerEndpoint(config).value_or(std::string(kDefaultEndpoint));
      state["latestHandshakeAt"] = nowUtcText();
      outcome.newState = state;
    }
  } else if (outcome.exitCode == 0 && sub == "disconnect") {
    state = Json::object();
    state["state"] = "disconnected";
    outcome.newState = state;
  }
  if (outcome.exitCode == 0) outcome.out = statusJson(state, *tunnel);

  if (std::optional<std::string> s = env(control + "STDOUT")) {
    outcome.out.clear();
    for (long long n = envNumber(control + "STDOUT_REPEAT", 1); n > 0; --n) outcome.out += *s;
  }
  if (std::optional<std::string> s = env(control + "STDERR")) {
    for (long long n = envNumber(control + "STDERR_REPEAT", 1); n > 0; --n) outcome.err += *s;
  }
  outcome.exitCode = static_cast<int>(envNumber(control + "EXIT", outcome.exitCode));
  int killSelf = static_cast<int>(envNumber(control + "KILL_SELF", 0));

  if (outcome.exitCode == 0 && killSelf == 0 && outcome.newState) {
    if (!makeDirs(dir) || !writeFileAtomically(stateFile, dumpJson(*outcome.newState))) {
      outcome.out.clear();
      outcome.err +=
          "Cannot write tunnel state file " + stateFile + ": " + errnoText(errno) + ".\n";
      outcome.exitCode = 1;
    }
  }
  writeInterleaved(outcome.out, outcome.err);
  if (killSelf > 0) {
    ::signal(killSelf, SIG_DFL);
    ::raise(killSelf);
  }
  return outcome.exitCode;
}
