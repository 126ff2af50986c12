// The real vantelmoor-daemon binary driving the real substitute host helper,
// over real HTTP on loopback: import, restart, connect, disconnect, the
// cancellation of a running connect, the token's visibility, and shutdown
// while a helper hangs. Ordering comes from observable events only: log
// lines, pid files the helper writes, FIFOs it blocks on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/daemon_process.h"
#include "testing/substitute_helper.h"

namespace {

using namespace vantelmoor::daemon::processtest;
using nlohmann::json;

const std::string kOfficeConfig =
    "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n\n"
    "[Peer]\nPublicKey = p\nEndpoint = 203.0.113.5:51820\n";
// No Endpoint: whatever endpoint the record shows later comes from the helper.
const std::string kNoEndpointConfig = "[Interface]\nPrivateKey = k\n[Peer]\nPublicKey = p\n";
// The substitute helper's endpoint for a config without one.
const std::string kHelperDefaultEndpoint = "203.0.113.1:51820";
constexpr std::string_view kUtcTime = "####-##-##T##:##:##Z";  // see fitsPattern

// The status record of an answer: checks status 200, the JSON content type,
// the ten members in their order and an integer measuredAt, then returns the
// record without measuredAt.
json record(const std::optional<Reply>& r) {
  EXPECT_TRUE(r) << "no answer";
  if (!r) return json();
  EXPECT_EQ(r->status, 200) << r->body;
  const std::string* type = r->header("Content-Type");
  EXPECT_TRUE(type && *type == "application/json");
  EXPECT_TRUE(!r->body.empty() && r->body.back() == '\n');
  const auto ordered = nlohmann::ordered_json::parse(r->body, nullptr, false);
  EXPECT_TRUE(ordered.is_object()) << r->body;
  if (!ordered.is_object()) return json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "configLoaded", "configName", "interfaceName",
                                            "runtime", "runtimeAvailable", "endpoint",
                                            "latestHandshakeAt", "lastError", "measuredAt"}));
  EXPECT_TRUE(ordered["measuredAt"].is_number_integer());
  json out = json::parse(r->body);
  out.erase("measuredAt");
  return out;
}

// The record this test expects; nullptr stands for a JSON null.
json expected(const std::string& state, bool configLoaded, json configName, json endpoint,
              json handshake, json lastError, bool runtimeAvailable = true,
              const std::string& interfaceName = "vantelmoor") {
  return json{{"state", state},
              {"configLoaded", configLoaded},
              {"configName", configName},
              {"interfaceName", interfaceName},
              {"runtime", "network-extension"},
              {"runtimeAvailable", runtimeAvailable},
              {"endpoint", endpoint},
              {"latestHandshakeAt", handshake},
              {"lastError", lastError}};
}

// Replaces a message that starts with prefix (and has the system's error
// text after it) by the prefix alone, so the rest of the record compares
// exactly.
void expectPrefixAndCut(json& rec, const std::string& prefix) {
  ASSERT_TRUE(rec["lastError"].is_string()) << rec.dump();
  const std::string text = rec["lastError"];
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  EXPECT_GT(text.size(), prefix.size()) << "no system error text: " << text;
  rec["lastError"] = prefix;
}

// --------------------------------------------------------------------------
// Import over HTTP

TEST(DaemonImport, UndecodableBodiesGet400AndNeverReachTheService) {
  SubstituteHelper helper;
  RunningDaemon daemon(helper.options());
  const std::vector<std::string> bodies = {
      "", "[]", "{\"content\":5}", "{\"name\":\"a\",", "\"text\"", "42", "{\"name\":[]}", "nul",
  };
  auto c = daemon.connect();  // all on one kept-alive connection
  for (const auto& body : bodies) {
    SCOPED_TRACE("body: " + body);
    auto r = c.request(post(kImport, body, bearer()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    ASSERT_TRUE(r->header("Content-Type"));
    EXPECT_EQ(*r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->body, "{\"error\":\"invalid JSON body\"}\n");
  }
  // An import that reached the service would have left "error" (empty) or a
  // loaded config behind, and a refresh of its own.
  EXPECT_EQ(record(c.request(get(kStatus, bearer()))),
            expected("disconnected", false, nullptr, nullptr, nullptr, nullptr));
  // Start-up (the restore's refresh, then the adoption of the helper's
  // state) and the status route; nothing for the rejected imports.
  EXPECT_EQ(helper.commands(), std::vector<std::string>(3, "status --tunnel-name vantelmoor"));
  EXPECT_FALSE(std::filesystem::exists(daemon.stateDir()));
  daemon.stop();
}

struct ImportCase {
  const char* what;
  std::string body;
  json record;                      // without measuredAt
  std::optional<std::string> file;  // the stored file afterwards, if one is expected
};

TEST(DaemonImport, AcceptedBodiesAnswerWithTheRecordAndStoreTheFile) {
  SubstituteHelper helper;
  // The helper's status report carries a handshake text of its own, which
  // shows that each import ended with a refresh from the helper.
  RunningDaemon daemon(
      helper.options({"VANTELMOOR_SUBSTITUTE_STATUS_STDOUT=" +
                      json{{"state", "disconnected"}, {"latestHandshakeAt", "hs-q"}}.dump()}));
  const std::string stored = daemon.stateDir() + "/vantelmoor.conf";
  const std::string padded = "\n \t " + kOfficeConfig + "\n\n  ";
  const std::string crlf =
      "[Interface]\r\nPrivateKey = k\r\n[Peer]\r\nEndpoint = 198.51.100.2:1\r\n";

  const std::vector<ImportCase> cases = {
      {"null body: empty content", "null",
       expected("error", false, nullptr, nullptr, "hs-q", "WireGuard config file is empty."),
       std::nullopt},
      {"office.conf, padded with white space", importBody("office.conf", padded),
       expected("disconnected", true, "office", "203.0.113.5:51820", "hs-q", nullptr),
       kOfficeConfig},
      {"keys spelt Name and Content, an extra member, no endpoint",
       R"({"Name":"/tmp/imports/Home VPN.conf","extra":[1],"Content":)" +
           json(kNoEndpointConfig).dump() + "}",
       expected("disconnected", true, "Home VPN", nullptr, "hs-q", nullptr), kNoEndpointConfig},
      {"object followed by further text, CRLF kept", importBody("wg0", crlf) + " trailing {",
       expected("disconnected", true, "wg0", "198.51.100.2:1", "hs-q", nullptr),
       crlf.substr(0, crlf.size() - 2) + "\n"},
      {"invalid config keeps the loaded one",
       importBody("bad.conf", "[Peer]\nEndpoint = 192.0.2.9:1\n"),
       expected("error", true, "wg0", "198.51.100.2:1", "hs-q",
                "WireGuard config must contain both [Interface] and [Peer] sections."),
       crlf.substr(0, crlf.size() - 2) + "\n"},
  };
  auto c = daemon.connect();
  for (const auto& ic : cases) {
    SCOPED_TRACE(ic.what);
    EXPECT_EQ(record(c.request(post(kImport, ic.body, bearer()))), ic.record);
    if (!ic.file) {
      EXPECT_FALSE(std::filesystem::exists(stored));
      continue;
    }
    EXPECT_EQ(readFile(stored), ic.file);
    struct stat st {};
    ASSERT_EQ(::stat(stored.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_TRUE(std::filesystem::is_directory(daemon.stateDir()));
  daemon.stop();
}

// --------------------------------------------------------------------------
// Restart

TEST(DaemonRestart, StoredConfigComesBackNamedAfterTheInterface) {
  for (const std::string iface : {"vantelmoor", "wg-office"}) {
    SCOPED_TRACE(iface);
    SubstituteHelper helper;
    TempDir state;
    DaemonOptions options = helper.options();
    options.stateDir = state.path() + "/nested/state";
    if (iface != "vantelmoor") options.extraArgs = {"--interface-name", iface};

    RunningDaemon first(options);
    EXPECT_EQ(
        record(first.request(post(kImport, importBody("office.conf", kOfficeConfig), bearer()))),
        expected("disconnected", true, "office", "203.0.113.5:51820", nullptr, nullptr, true,
                 iface));
    first.stop();
    EXPECT_EQ(readFile(options.stateDir + "/" + iface + ".conf"), kOfficeConfig);

    RunningDaemon second(options);
    EXPECT_EQ(
        record(second.request(get(kStatus, bearer()))),
        expected("disconnected", true, iface, "203.0.113.5:51820", nullptr, nullptr, true, iface));
    second.stop();
  }
}

// --------------------------------------------------------------------------
// The state directory and the stored file in the way

TEST(DaemonStateDir, StateDirThatIsAFileFailsTheImport) {
  SubstituteHelper helper;
  TempDir scratch;
  DaemonOptions options = helper.options();
  options.stateDir = scratch.path() + "/plain-file";
  std::ofstream(options.stateDir) << "not a directory\n";
  RunningDaemon daemon(options);

  // The restore failed (a path element is not a directory), and the helper's
  // state word, adopted at start-up, cleared that message.
  auto c = daemon.connect();
  EXPECT_EQ(record(c.request(get(kStatus, bearer()))),
            expected("disconnected", false, nullptr, nullptr, nullptr, nullptr));

  json r = record(c.request(post(kImport, importBody("office.conf", kOfficeConfig), bearer())));
  expectPrefixAndCut(r, "Failed to prepare daemon config directory: ");
  EXPECT_EQ(r, expected("error", false, nullptr, nullptr, nullptr,
                        "Failed to prepare daemon config directory: "));
  EXPECT_EQ(readFile(options.stateDir), "not a directory\n");
  daemon.stop();
}

struct RestoreCase {
  const char* what;
  bool storedIsDirectory;  // else a file with `stored` as content
  std::string stored;
  bool helperAvailable;  // else VANTELMOOR_HOST_PATH names nothing
  std::string lastError;
  bool isPrefix;  // lastError is followed by the system's error text
};

TEST(DaemonStateDir, StoredFileThatCannotBeUsedShowsAtStartUp) {
  const std::vector<RestoreCase> cases = {
      {"stored path is a directory, helper reports no state", true, "", true,
       "Failed to restore saved WireGuard config: ", true},
      {"stored path is a directory, no helper", true, "", false,
       "Failed to restore saved WireGuard config: ", true},
      {"stored file is only white space", false, " \n\t\n", true,
       "Saved WireGuard config is invalid: WireGuard config must contain both [Interface] and "
       "[Peer] sections.",
       false},
  };
  for (const auto& rc : cases) {
    SCOPED_TRACE(rc.what);
    SubstituteHelper helper;
    TempDir state;
    const std::string stored = state.path() + "/vantelmoor.conf";
    if (rc.storedIsDirectory) {
      ASSERT_TRUE(std::filesystem::create_directory(stored));
    } else {
      std::ofstream(stored) << rc.stored;
    }
    // A status report without a state word leaves the restore's message.
    DaemonOptions options = helper.options({"VANTELMOOR_SUBSTITUTE_STATUS_STDOUT={}"});
    if (!rc.helperAvailable) options.hostPath = state.path() + "/nonexistent";
    options.stateDir = state.path();
    RunningDaemon daemon(options);

    json r = record(daemon.request(get(kStatus, bearer())));
    if (rc.isPrefix) expectPrefixAndCut(r, rc.lastError);
    EXPECT_EQ(
        r, expected("error", false, nullptr, nullptr, nullptr, rc.lastError, rc.helperAvailable));
    daemon.stop();
  }
}

// --------------------------------------------------------------------------
// Connect and disconnect through the helper

TEST(DaemonTunnel, ConnectAndDisconnectFollowTheHelper) {
  SubstituteHelper helper;
  RunningDaemon daemon(helper.options());
  const std::string configPath = daemon.stateDir() + "/vantelmoor.conf";
  auto c = daemon.connect();
  EXPECT_EQ(record(c.request(post(kImport, importBody("home.conf", kNoEndpointConfig), bearer()))),
            expected("disconnected", true, "home", nullptr, nullptr, nullptr));

  json up = record(c.request(post(kConnect, "", bearer())));
  ASSERT_TRUE(up["latestHandshakeAt"].is_string()) << up.dump();
  const std::string handshake = up["latestHandshakeAt"];
  EXPECT_TRUE(fitsPattern(handshake, kUtcTime)) << handshake;
  const json connected =
      expected("connected", true, "home", kHelperDefaultEndpoint, handshake, nullptr);
  EXPECT_EQ(up, connected);
  EXPECT_EQ(record(c.request(get(kStatus, bearer()))), connected);
  // Already connected with nothing pending: only a refresh.
  EXPECT_EQ(record(c.request(post(kConnect, "", bearer()))), connected);

  // The endpoint is left as the helper last reported it.
  const json disconnected =
      expected("disconnected", true, "home", kHelperDefaultEndpoint, nullptr, nullptr);
  EXPECT_EQ(record(c.request(post(kDisconnect, "", bearer()))), disconnected);
  EXPECT_EQ(record(c.request(get(kStatus, bearer()))), disconnected);
  // Already disconnected with nothing pending: only a refresh.
  EXPECT_EQ(record(c.request(post(kDisconnect, "", bearer()))), disconnected);

  const std::string status = "status --tunnel-name vantelmoor";
  EXPECT_EQ(helper.commands(),
            (std::vector<std::string>{
                status,  // start-up: the restore's refresh
                status,  // start-up: adopting the helper's state
                status,  // import
                "connect --tunnel-name vantelmoor --config-path " + configPath,
                status,  // status route
                status,  // second connect
                "disconnect --tunnel-name vantelmoor",
                status,  // after the disconnect
                status,  // status route
                status,  // second disconnect
            }));
  daemon.stop();
}

TEST(DaemonTunnel, DisconnectKillsTheRunningConnect) {
  SubstituteHelper helper;
  HelperGate connectGate(helper.path("connect.fifo"));
  HelperGate disconnectGate(helper.path("disconnect.fifo"));
  ASSERT_TRUE(connectGate.create());
  ASSERT_TRUE(disconnectGate.create());
  const std::string connectPid = helper.path("connect.pid");
  const std::string disconnectPid = helper.path("disconnect.pid");
  RunningDaemon daemon(helper.options({
      "VANTELMOOR_SUBSTITUTE_CONNECT_WAIT_FIFO=" + connectGate.path(),
      "VANTELMOOR_SUBSTITUTE_CONNECT_PIDFILE=" + connectPid,
      "VANTELMOOR_SUBSTITUTE_DISCONNECT_WAIT_FIFO=" + disconnectGate.path(),
      "VANTELMOOR_SUBSTITUTE_DISCONNECT_PIDFILE=" + disconnectPid,
  }));
  const pid_t daemonPid = daemon.process().pid();
  ASSERT_EQ(record(daemon.request(
                post(kImport, importBody("office.conf", kOfficeConfig), bearer())))["state"],
            "disconnected");

  auto connecting = daemon.connect();
  ASSERT_TRUE(connecting.send(post(kConnect, "", bearer())));
  ASSERT_TRUE(waitForFile(connectPid));  // the helper's connect is running, blocked
  const pid_t connectHelper = pidFrom(connectPid);
  ASSERT_GT(connectHelper, 0);
  StrayHelpers strays;
  strays.adopt(connectHelper);
  EXPECT_EQ(childrenOf(daemonPid), std::vector<pid_t>{connectHelper});

  auto disconnecting = daemon.connect();
  ASSERT_TRUE(disconnecting.send(post(kDisconnect, "", bearer())));

  // The disconnect's helper stays blocked, so the connect's answer is taken
  // while the record still says "disconnecting": the connect was superseded
  // and its result discarded.
  EXPECT_EQ(record(connecting.read()),
            expected("disconnecting", true, "office", "203.0.113.5:51820", nullptr, nullptr));
  EXPECT_TRUE(daemon.process().waitForLine(
      "wireguard: connect 1 superseded by 2, result discarded (err=connect canceled)"));
  // The connect helper was killed and reaped before that answer was written.
  EXPECT_EQ(::kill(connectHelper, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  ASSERT_TRUE(waitForFile(disconnectPid));
  const pid_t disconnectHelper = pidFrom(disconnectPid);
  strays.adopt(disconnectHelper);
  EXPECT_EQ(childrenOf(daemonPid), std::vector<pid_t>{disconnectHelper});
  ASSERT_TRUE(disconnectGate.release());
  EXPECT_EQ(record(disconnecting.read()),
            expected("disconnected", true, "office", "203.0.113.5:51820", nullptr, nullptr));
  EXPECT_TRUE(childrenOf(daemonPid).empty());  // no helper left, not even a zombie

  const std::string status = "status --tunnel-name vantelmoor";
  EXPECT_EQ(helper.commands(),
            (std::vector<std::string>{status, status,  // start-up
                                      status,          // import
                                      "connect --tunnel-name vantelmoor --config-path " +
                                          daemon.stateDir() + "/vantelmoor.conf",
                                      "disconnect --tunnel-name vantelmoor", status}));
  daemon.stop();
  auto m = messages(daemon.process());
  EXPECT_EQ(std::count(m.begin(), m.end(),
                       "wireguard: connect 1 superseded by 2, result discarded "
                       "(err=connect canceled)"),
            1);
}

// --------------------------------------------------------------------------
// The token

struct TokenCase {
  const char* what;
  std::vector<std::string> args;     // how the token is given
  std::vector<std::string> visible;  // the same arguments as /proc shows them afterwards
  std::string token;                 // the token that is in force
};

// The arguments of a running process as the kernel shows them to everyone.
std::vector<std::string> procCmdline(pid_t pid) {
  const std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  std::vector<std::string> out;
  for (std::size_t start = 0; start < raw.size();) {
    const std::size_t end = raw.find('\0', start);
    out.push_back(raw.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST(DaemonToken, CommandLineNoLongerShowsTheToken) {
  const std::string x(std::string(kToken).size(), 'x');
  const std::vector<TokenCase> cases = {
      {"two dashes, separate value", {"--token", kToken}, {"--token", x}, kToken},
      {"two dashes, equals", {std::string("--token=") + kToken}, {"--token=" + x}, kToken},
      {"one dash, separate value", {"-token", kToken}, {"-token", x}, kToken},
      {"one dash, equals", {std::string("-token=") + kToken}, {"-token=" + x}, kToken},
      {"given twice, the last wins",
       {"--token=older-secret", "-token", kToken},
       {"--token=xxxxxxxxxxxx", "-token", x},
       kToken},
      {"value that starts with a dash",
       {"--token", "-dash-secret"},
       {"--token", "xxxxxxxxxxxx"},
       "-dash-secret"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    DaemonOptions options;
    options.hostPath = "/nonexistent/VantelmoorNetworkHost";
    options.tokenArgs = tc.args;
    options.extraArgs = {"--interface-name", "wg0", "--", "--token", "after-the-flags"};
    RunningDaemon daemon(options);

    std::vector<std::string> want{kDaemon};
    for (const auto& a : daemon.args()) want.push_back(a);
    std::copy(tc.visible.begin(), tc.visible.end(), want.begin() + 3);  // after --port N
    EXPECT_EQ(procCmdline(daemon.process().pid()), want);

    // The token in force is still the original one.
    auto c = daemon.connect();
    auto ok = c.request(get("/healthz", "Bearer " + tc.token));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    auto masked = c.request(get("/healthz", "Bearer " + tc.visible.back()));
    ASSERT_TRUE(masked);
    EXPECT_EQ(masked->status, 401);

    daemon.stop();
    EXPECT_EQ(daemon.process().stderrText().find(tc.token), std::string::npos);
  }
}

// --------------------------------------------------------------------------
// A helper that hangs on status

TEST(DaemonHungHelper, OtherConnectionsAreServedAndSigtermEndsTheHelperAndTheProcess) {
  // A helper that SIGTERM ends, and one that ignores it (SIGKILL 0.5 s later).
  for (const bool ignoresSigterm : {false, true}) {
    SCOPED_TRACE(ignoresSigterm ? "helper ignores SIGTERM" : "helper ends on SIGTERM");
    SubstituteHelper helper;
    HelperGate statusGate(helper.path("status.fifo"));
    const std::string statusPid = helper.path("status.pid");
    RunningDaemon daemon(helper.options({
        "VANTELMOOR_SUBSTITUTE_STATUS_WAIT_FIFO=" + statusGate.path(),
        "VANTELMOOR_SUBSTITUTE_STATUS_PIDFILE=" + statusPid,
        std::string("VANTELMOOR_SUBSTITUTE_STATUS_IGNORE_SIGTERM=") + (ignoresSigterm ? "1" : "0"),
    }));
    // The start-up status ran before the FIFO existed and did not block; from
    // now on every status blocks, and nothing ever opens the FIFO to release it.
    ASSERT_TRUE(std::filesystem::remove(statusPid));
    ASSERT_TRUE(statusGate.create());

    auto idle = daemon.connect();
    ASSERT_TRUE(idle.request(get("/healthz", bearer())));
    auto stuck = daemon.connect();
    ASSERT_TRUE(stuck.send(get(kStatus, bearer())));
    ASSERT_TRUE(waitForFile(statusPid));
    const pid_t blockedPid = pidFrom(statusPid);
    StrayHelpers blocked;
    blocked.adopt(blockedPid);

    for (int i = 0; i < 3; ++i) {
      auto other = daemon.connect();
      auto r = other.request(get("/healthz", bearer()));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "{\"ok\":true}\n");
    }

    const auto signalled = ClockType::now();
    daemon.process().signal(SIGTERM);
    EXPECT_TRUE(idle.waitClosed());
    // At the deadline the helper is ended (SIGTERM, then SIGKILL) and
    // waited for: the deadline line, exit status 0, and no helper left
    // behind.
    EXPECT_EQ(daemon.process().wait(), 0);
    std::printf("SIGTERM to exit with a hung helper that %s SIGTERM: %lld ms\n",
                ignoresSigterm ? "ignores" : "ends on",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           ClockType::now() - signalled)
                                           .count()));
    EXPECT_TRUE(stuck.waitClosed());
    EXPECT_FALSE(isRunningHelper(blockedPid)) << "the helper outlived the daemon";
    auto m = messages(daemon.process());
    EXPECT_NE(std::find(m.begin(), m.end(), "daemon shutdown error: context deadline exceeded"),
              m.end());
    EXPECT_EQ(daemon.process().stderrText().find(kToken), std::string::npos);
  }
}

}  // namespace
