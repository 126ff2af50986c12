// The real vantelmoorctl binary against the real vantelmoor-daemon and the
// substitute helper: every Subcommand's output and exit status, an
// unreachable daemon, a wrong token, a missing token file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/ctl_process.h"

namespace {

using namespace vantelmoor::ctl::testing;
using nlohmann::json;

// The build must define SUBSTITUTE_HELPER_PATH; without it this test does not compile.
constexpr const char* kHelper = SUBSTITUTE_HELPER_PATH;
// Has both an [Interface] and a [Peer] section, which is what the broken.conf case further down
// lacks. The endpoint address is from a range reserved for documentation, and the tests look for
// it in the printed status.
const std::string kConfig =
    "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n\n"
    "[Peer]\nPublicKey = p\nEndpoint = 203.0.113.5:51820\n";

// gtest builds a new fixture for each TEST_F, so each test starts with its own directory, token
// files and helper state, and stored configs do not carry over from one test to the next.
class Ctl : public ::testing::Test {
 protected:
  // Each ofstream is a temporary that is flushed and closed at the end of its statement, so the
  // files are complete before a test starts a process that reads them.
  Ctl() {
    std::ofstream(tokenFile()) << kToken << "\n";
    std::ofstream(wrongTokenFile()) << "not-the-token\n";
    std::ofstream(configFile()) << kConfig;
  }

  // Puts the helper's state under the fixture's directory, then appends the caller's variables.
  // Tests use the extra ones to make the helper's connect fail or block.
  DaemonOptions options(std::vector<std::string> env = {}) const {
    DaemonOptions o;
    o.hostPath = kHelper;
    o.env = {"VANTELMOOR_SUBSTITUTE_STATE_DIR=" + dir_.path() + "/helper-state"};
    o.env.insert(o.env.end(), env.begin(), env.end());
    return o;
  }
  std::string tokenFile() const { return dir_.path() + "/token"; }
  std::string wrongTokenFile() const { return dir_.path() + "/wrong-token"; }
  // The file name matters: importing it without --name stores the config as "office", which the
  // tests expect in the output.
  std::string configFile() const { return dir_.path() + "/office.conf"; }

  // The environment that points vantelmoorctl at the daemon.
  std::vector<std::string> envFor(int port) const {
    // Gives only a token file and a port, so a test that wants the Unix socket has to name
    // VANTELMOOR_SOCKET itself.
    return {"VANTELMOOR_TOKEN_FILE=" + tokenFile(), "VANTELMOOR_PORT=" + std::to_string(port)};
  }

  // Runs one command to its end and hands back exit status, stdout and stderr together. It blocks
  // until the command exits, so tests that must act while vantelmoorctl is still running use
  // CtlProcess directly.
  CtlResult run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::string& input = "") {
    CtlProcess p(args, env);
    if (!input.empty()) p.write(input);
    // The output is taken only after finish() has returned the exit status.
    const int code = p.finish();
    return {code, p.out(), p.err()};
  }

  // Checks the shape shared by failures: one line on stderr that begins with the program's name,
  // contains the expected text and does not leak the token.
  static void expectOneErrorLine(const CtlResult& r, const std::string& needle) {
    // rfind with position 0 can match only at the start, so this is a prefix test. It also catches
    // an empty stderr, which the next check would let through: there find() gives npos, and size()
    // - 1 wraps round to the same value.
    EXPECT_EQ(r.err.rfind("vantelmoorctl: ", 0), 0u) << r.err;
    // The first newline is also the last character, so there is exactly one line and it is
    // terminated.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(needle), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kToken), std::string::npos);
  }

  // Outlives the daemon and the client processes, since those are locals of the test body and are
  // destroyed before the fixture.
  TempDir dir_;
};

// One daemon serves the whole test and each step builds on the state the one before it left, so
// the steps cannot be reordered or run alone.
TEST_F(Ctl, SubcommandsThroughATunnelsLife) {
  RunningDaemon d(options());
  const auto env = envFor(d.port());

  CtlResult status = run({"status"}, env);
  EXPECT_EQ(status.code, 0) << status.err;
  // The whole block is compared, so this also fixes the order of the lines, the value column at
  // twelve characters and the dash for a value that is absent.
  EXPECT_EQ(status.out,
            "state:      disconnected\nconfig:     -\ninterface:  vantelmoor\n"
            "endpoint:   -\nhandshake:  -\nlast error: -\n");
  EXPECT_TRUE(status.err.empty());

  // Connect before any import: carried out, the record says why nothing
  // happened; "disconnected" is a state, not an error.
  CtlResult early = run({"connect"}, env);
  EXPECT_EQ(early.code, 0) << early.err;
  EXPECT_NE(early.out.find("last error: WireGuard config is not ready yet."), std::string::npos);

  CtlResult imported = run({"import", configFile()}, env);
  EXPECT_EQ(imported.code, 0) << imported.err;
  // The stored name is the file's name without its directory and without ".conf".
  EXPECT_NE(imported.out.find("config:     office\n"), std::string::npos) << imported.out;
  EXPECT_NE(imported.out.find("endpoint:   203.0.113.5:51820\n"), std::string::npos);

  // Standard input has no file name to derive a config name from, hence --name; its ".conf" is
  // dropped as well. This import also makes "home" the active config, which the JSON check below
  // relies on.
  CtlResult fromStdin = run({"import", "-", "--name", "home.conf"}, env, kConfig);
  EXPECT_EQ(fromStdin.code, 0) << fromStdin.err;
  EXPECT_NE(fromStdin.out.find("config:     home\n"), std::string::npos) << fromStdin.out;

  CtlResult connected = run({"connect"}, env);
  EXPECT_EQ(connected.code, 0) << connected.err;
  // Anchored at position 0: the state has to be the first line of the block.
  EXPECT_EQ(connected.out.rfind("state:      connected\n", 0), 0u) << connected.out;
  // An age in seconds shows that the handshake time was filled in and is recent; from two minutes
  // on the text changes to minutes.
  EXPECT_NE(connected.out.find(" s ago\n"), std::string::npos) << connected.out;

  CtlResult json1 = run({"status", "--json"}, env);
  EXPECT_EQ(json1.code, 0);
  // The record has to fit on one line so that scripts can read it line by line. A failure stops
  // the test here, before the text is parsed.
  ASSERT_EQ(json1.out.find('\n'), json1.out.size() - 1) << json1.out;
  const json rec = json::parse(json1.out);
  EXPECT_EQ(rec["state"], "connected");
  EXPECT_EQ(rec["configName"], "home");
  // The same bytes the daemon sends, measuredAt aside.
  auto direct = d.request(get("/v1/wireguard/status", bearer()));
  ASSERT_TRUE(direct);
  // The two readings come from separate requests, so their measuredAt may differ. Both are
  // compared as parsed values, with that key removed from each.
  json a = json::parse(direct->body), b = rec;
  a.erase("measuredAt");
  b.erase("measuredAt");
  EXPECT_EQ(a, b);

  CtlResult disconnected = run({"disconnect"}, env);
  EXPECT_EQ(disconnected.code, 0) << disconnected.err;
  EXPECT_EQ(disconnected.out.rfind("state:      disconnected\n", 0), 0u) << disconnected.out;

  // The 30 is an upper bound and not a delay: the command returns once the tunnel is connected.
  CtlResult waited = run({"connect", "--wait", "30"}, env);
  EXPECT_EQ(waited.code, 0) << waited.err;
  EXPECT_EQ(waited.out.rfind("state:      connected\n", 0), 0u) << waited.out;

  // An invalid configuration: the record comes back in state "error".
  std::ofstream(dir_.path() + "/broken.conf") << "[Interface]\nPrivateKey = k\n";
  // The step before left the tunnel connected, and the daemon refuses to replace the active config
  // in that state, as the stored-config test shows.
  ASSERT_EQ(run({"disconnect"}, env).code, 0);
  CtlResult broken = run({"import", dir_.path() + "/broken.conf"}, env);
  // A record in state "error" turns into exit status 1, yet it is still printed on stdout, while
  // the reason goes to stderr.
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.out.rfind("state:      error\n", 0), 0u) << broken.out;
  expectOneErrorLine(broken, "[Interface] and [Peer]");
  d.stop();
}

// Follows the set of stored configs through import, selection and removal on one daemon. Which
// config is active and whether the tunnel is up decide what each later step may do.
TEST_F(Ctl, StoredConfigsListUseRemoveAndConnectByName) {
  RunningDaemon d(options());
  const auto env = envFor(d.port());
  CtlResult empty = run({"list"}, env);
  EXPECT_EQ(empty.code, 0) << empty.err;
  // With nothing stored, the output is empty and the exit status 0: no placeholder line that a
  // script would have to filter out.
  EXPECT_EQ(empty.out, "");
  ASSERT_EQ(run({"import", configFile()}, env).code, 0);
  ASSERT_EQ(run({"import", "-", "--name", "home.conf"}, env, kConfig).code, 0);
  // The name holds a raw escape byte followed by "[2J", the terminal sequence that clears the
  // screen. The added comment line makes this config's text differ from the other two.
  ASSERT_EQ(run({"import", "-", "--name", "lab\x1b[2J"}, env, kConfig + "# lab\n").code, 0);

  // home and office hold the same text; lab (the last import) differs.
  CtlResult listed = run({"list"}, env);
  EXPECT_EQ(listed.code, 0) << listed.err;
  // Sorted by name, with "* " in front of the active config and two spaces in front of the others.
  // The escape byte is printed as the four characters \x1b, so a stored name cannot drive the
  // terminal.
  EXPECT_EQ(listed.out, "  home\n* lab\\x1b[2J\n  office\n");
  CtlResult asJson = run({"list", "--json"}, env);
  EXPECT_EQ(asJson.code, 0);
  auto direct = d.request(get("/v1/wireguard/configs", bearer()));
  ASSERT_TRUE(direct);
  // The list has no time stamp that changes between two requests, so here the daemon's body can be
  // compared byte for byte.
  EXPECT_EQ(asJson.out, direct->body);

  CtlResult used = run({"use", "office"}, env);
  EXPECT_EQ(used.code, 0) << used.err;
  EXPECT_NE(used.out.find("config:     office\n"), std::string::npos) << used.out;
  // An unknown name is refused when the request is carried out, so the status is 1; status 2 is
  // kept for command lines that are wrong in themselves.
  CtlResult unknown = run({"use", "nowhere"}, env);
  EXPECT_EQ(unknown.code, 1);
  expectOneErrorLine(unknown, "No stored WireGuard config named nowhere.");

  // connect NAME: select, then connect; again with the same name while
  // connected it only connects (a select would be refused).
  CtlResult connected = run({"connect", "lab\x1b[2J"}, env);
  EXPECT_EQ(connected.code, 0) << connected.err;
  EXPECT_EQ(connected.out.rfind("state:      connected\n", 0), 0u) << connected.out;
  CtlResult again = run({"connect", "lab\x1b[2J", "--wait", "30"}, env);
  EXPECT_EQ(again.code, 0) << again.err;
  // Here the name differs from the connected one, so a select is needed and the daemon refuses it
  // until the tunnel is down.
  CtlResult other = run({"connect", "home"}, env);
  EXPECT_EQ(other.code, 1);
  expectOneErrorLine(other, "Disconnect before replacing the active WireGuard config.");

  // "lab" is both active and connected at this point, so removing it conflicts with the daemon's
  // state: HTTP 409, where an unknown name gives 404.
  CtlResult active = run({"remove", "lab\x1b[2J"}, env);
  EXPECT_EQ(active.code, 1);
  expectOneErrorLine(active, "(HTTP 409): the active config cannot be removed");
  CtlResult missing = run({"remove", "nowhere"}, env);
  EXPECT_EQ(missing.code, 1);
  expectOneErrorLine(missing, "(HTTP 404): no such config");
  // Another config can be removed while the tunnel is up. On success the command prints the list
  // that is left, in the format of "list".
  CtlResult removed = run({"remove", "home"}, env);
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "* lab\\x1b[2J\n  office\n");

  // Wrong argument counts, and an empty name, give status 2 even though a daemon is there to ask.
  // The first element spells out its type because the compiler cannot deduce the list's element
  // type from bare braces.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"use"},
                                              {"remove"},
                                              {"use", "a", "b"},
                                              {"connect", "a", "b"},
                                              {"list", "x"},
                                              {"use", ""}}) {
    EXPECT_EQ(run(bad, env).code, 2) << bad[0];
  }
  d.stop();
}

// The substitute helper is told to fail its connect with a message. Waiting has to end with that
// failure instead of using up the 30 seconds.
TEST_F(Ctl, ConnectWaitEndsWithTheFailure) {
  RunningDaemon d(options({"VANTELMOOR_SUBSTITUTE_CONNECT_EXIT=1",
                           "VANTELMOOR_SUBSTITUTE_CONNECT_STDERR=Handshake refused."}));
  const auto env = envFor(d.port());
  ASSERT_EQ(run({"import", configFile()}, env).code, 0);
  CtlResult r = run({"connect", "--wait", "30", "--json"}, env);
  EXPECT_EQ(r.code, 2);  // --json does not belong to connect
  r = run({"connect", "--wait", "30"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.rfind("state:      error\n", 0), 0u) << r.out;
  // The text is what the helper was told to write to its stderr, so this covers its whole way
  // through the daemon and the record to the user.
  expectOneErrorLine(r, "Handshake refused.");
  d.stop();
}

// Covers the other way a wait can end: no connection and no error state, only the time running
// out.
TEST_F(Ctl, ConnectWaitFollowsEventsUntilItsTimeRunsOut) {
  const std::string fifo = dir_.path() + "/connect.fifo";
  const std::string pidFile = dir_.path() + "/connect.pid";
  // The FIFO has to exist before the daemon starts the helper that is given its path. Nothing in
  // this test writes to it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RunningDaemon d(options({"VANTELMOOR_SUBSTITUTE_CONNECT_WAIT_FIFO=" + fifo,
                           "VANTELMOOR_SUBSTITUTE_CONNECT_PIDFILE=" + pidFile}));
  const auto env = envFor(d.port());
  ASSERT_EQ(run({"import", configFile()}, env).code, 0);
  // Started without run(), because the test has to send the disconnect while this process is still
  // waiting. Two seconds keep the test short.
  CtlProcess waiting({"connect", "--wait", "2"}, env);
  // Once the helper's connect runs, a disconnect overtakes it: the connect
  // comes back superseded and the tunnel never comes up.
  ASSERT_TRUE(waitForFile(pidFile));
  CtlResult down = run({"disconnect"}, env);
  EXPECT_EQ(down.code, 0) << down.err;
  EXPECT_EQ(waiting.finish(), 1);
  // When the time runs out no record is printed; the line on stderr is the whole result.
  EXPECT_TRUE(waiting.out().empty()) << waiting.out();
  // Only stderr is of interest here, so a CtlResult is put together by hand to reuse the check.
  expectOneErrorLine({1, "", waiting.err()}, "the tunnel was not connected within 2 s");
  d.stop();
}

// Runs both output formats side by side against one daemon, so each change has to reach two open
// event streams.
TEST_F(Ctl, WatchPrintsEachChangeAndEndsWithTheDaemon) {
  RunningDaemon d(options());
  CtlProcess json1({"watch", "--json"}, envFor(d.port()));
  CtlProcess human({"watch"}, envFor(d.port()));
  // A line arrives before anything has changed: a watcher is told the current state first and the
  // changes after it.
  auto first = json1.line();
  ASSERT_TRUE(first);
  EXPECT_EQ(json::parse(*first)["state"], "disconnected");
  auto firstHuman = human.line();
  ASSERT_TRUE(firstHuman);
  EXPECT_NE(firstHuman->find("  disconnected   config -  endpoint -  handshake -"),
            std::string::npos)
      << *firstHuman;

  // The import goes straight to the daemon's HTTP interface, so the watchers see a change that no
  // vantelmoorctl process made.
  ASSERT_TRUE(
      d.request(post("/v1/wireguard/config/import",
                     json{{"name", "office.conf"}, {"content", kConfig}}.dump(), bearer())));
  auto second = json1.line();
  ASSERT_TRUE(second);
  EXPECT_EQ(json::parse(*second)["configName"], "office");
  auto secondHuman = human.line();
  ASSERT_TRUE(secondHuman);
  EXPECT_NE(secondHuman->find("config office  endpoint 203.0.113.5:51820"), std::string::npos);

  // The daemon is stopped while both streams are open. To a watcher that is a lost connection,
  // status 3, and not a normal end.
  d.stop();
  EXPECT_EQ(json1.finish(), 3);
  EXPECT_EQ(human.finish(), 3);
  EXPECT_NE(json1.err().find("lost the connection"), std::string::npos) << json1.err();
}

// Ties the exit statuses to their causes: 1 when the daemon refuses, 2 when the command line or a
// local file is at fault, 3 when the daemon cannot be reached.
TEST_F(Ctl, RefusedUnreachableAndMisconfigured) {
  RunningDaemon d(options());
  const std::string port = std::to_string(d.port());
  // One run of vantelmoorctl: its arguments and environment, the exit status expected, and a piece
  // of text its error line has to contain.
  struct TestCase {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string error;
  };
  const int closedPort = freePort();  // nobody listens there
  // The wrong token comes in once by flag and twice by environment, and reaches "status", "watch"
  // and "connect --wait". The last case has no environment at all: an unknown flag is reported
  // before a token file is needed.
  const std::vector<TestCase> cases = {
      {{"status", "--token-file", wrongTokenFile()},
       {"VANTELMOOR_PORT=" + port},
       1,
       "refused the token"},
      {{"watch"},
       {"VANTELMOOR_TOKEN_FILE=" + wrongTokenFile(), "VANTELMOOR_PORT=" + port},
       1,
       "refused the token"},
      {{"connect", "--wait", "5"},
       {"VANTELMOOR_TOKEN_FILE=" + wrongTokenFile(), "VANTELMOOR_PORT=" + port},
       1,
       "refused the token"},
      {{"status"},
       {"VANTELMOOR_TOKEN_FILE=" + tokenFile(), "VANTELMOOR_PORT=" + std::to_string(closedPort)},
       3,
       "cannot reach vantelmoor-daemon on 127.0.0.1:" + std::to_string(closedPort)},
      {{"watch", "--port", std::to_string(closedPort)},
       {"VANTELMOOR_TOKEN_FILE=" + tokenFile()},
       3,
       "cannot reach"},
      {{"status"},
       {"VANTELMOOR_TOKEN_FILE=" + dir_.path() + "/missing", "VANTELMOOR_PORT=" + port},
       2,
       "cannot read token file"},
      {{"import", dir_.path() + "/missing.conf"},
       {"VANTELMOOR_TOKEN_FILE=" + tokenFile(), "VANTELMOOR_PORT=" + port},
       2,
       "cannot read"},
      {{"status", "--bogus"}, {}, 2, "unknown flag --bogus"},
  };
  for (const auto& c : cases) {
    CtlResult r = run(c.args, c.env);
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << r.err;
    // None of these failures may print anything on stdout, where a script would take it for a
    // result.
    EXPECT_TRUE(r.out.empty()) << r.out;
    expectOneErrorLine(r, c.error);
  }
  // Help needs neither a token nor a daemon; it goes to stdout with status 0.
  CtlResult help = run({"watch", "--help"}, {});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("usage: vantelmoorctl watch [--json]\n", 0), 0u);
  d.stop();
}

}  // namespace

namespace {

// A listener on 127.0.0.1:port owned by another user (nobody), in a child
// process: what it receives goes to the pipe, after one "L" once it listens.
class Squatter {
 public:
  explicit Squatter(int port) {
    int p[2];
    // Close-on-exec keeps both ends out of programs started later. One that inherited the write
    // end would hold the pipe open and keep stop() from seeing its end.
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    report_.reset(p[0]);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      ::close(p[0]);
      // The group goes first: once setuid has given up root, the process may no longer change its
      // group.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // If the port cannot be had, the child just exits. The parent then reads end of file instead
      // of "L" and throws.
      if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 8) != 0) {
        ::_exit(1);
      }
      // Sent only after listen() has succeeded, so when the constructor returns the port is
      // already being served.
      if (::write(p[1], "L", 1) != 1) ::_exit(1);
      // Takes one connection at a time and copies what it reads into the pipe until the client
      // closes. The loop normally ends by SIGKILL from stop().
      for (;;) {
        const int c = ::accept(s, nullptr, nullptr);
        if (c < 0) ::_exit(0);
        // Written before any data, so "C" alone means that a client connected and sent nothing.
        if (::write(p[1], "C", 1) != 1) ::_exit(1);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof buf)) > 0) {
          if (::write(p[1], buf, static_cast<std::size_t>(n)) != n) ::_exit(1);
        }
        ::close(c);
      }
    }
    ::close(p[1]);
    // The parent has closed its own write end by now, so a child that died early shows up here as
    // end of file and not as a read that blocks for good.
    char ready = 0;
    if (pid_ < 0 || ::read(report_.get(), &ready, 1) != 1 || ready != 'L') {
      throw std::runtime_error("squatter did not start");
    }
  }
  ~Squatter() { stop(); }

  // Ends the squatter; everything it received ("C" per connection).
  std::string stop() {
    // Makes a second call harmless: the destructor calls stop() again after a test has done so,
    // and then only gets the stored text. It also keeps kill() from being given -1, which would
    // signal every process the caller may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      char buf[4096];
      ssize_t n;
      // The child is dead and reaped, so no writer is left: the loop gets what is still in the
      // pipe and then end of file.
      while ((n = ::read(report_.get(), buf, sizeof buf)) > 0) {
        received_.append(buf, static_cast<std::size_t>(n));
      }
    }
    return received_;
  }

 private:
  // Above zero only while there is a child to kill and reap.
  pid_t pid_ = -1;
  Fd report_;
  // Filled once, when the child is ended, and kept for later calls of stop().
  std::string received_;
};

TEST_F(Ctl, TheSocketIsUsedAndAPortSquatterNeverGetsTheToken) {
  // The child has to change to another uid before it listens, which takes root. The daemon keeps
  // the uid of the test, so the two can be told apart.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const std::string socketPath = dir_.path() + "/control.sock";
  DaemonOptions o = options();
  o.extraArgs = {"--control-socket", socketPath};
  RunningDaemon d(o);
  // Waits for the daemon's own announcement, so the socket is listening before the first client
  // tries it.
  ASSERT_TRUE(d.process().waitForLine("listening on unix:" + socketPath));
  // The daemon's port is free while it is down: a squatter takes another one
  // here, which is the same to vantelmoorctl.
  const int squatPort = freePort();
  Squatter squatter(squatPort);
  const std::string port = std::to_string(squatPort);

  // The socket wins over the port: the squatter hears nothing.
  CtlResult viaSocket =
      run({"status"}, {"VANTELMOOR_TOKEN_FILE=" + tokenFile(), "VANTELMOOR_SOCKET=" + socketPath,
                       "VANTELMOOR_PORT=" + port});
  EXPECT_EQ(viaSocket.code, 0) << viaSocket.err;
  EXPECT_EQ(viaSocket.out.rfind("state:      disconnected\n", 0), 0u) << viaSocket.out;
  // The same choice made by flags: there is no token file or socket in the environment, only the
  // squatter's port, and the flag has to win over it.
  CtlResult viaSocketFlag = run({"connect", "--socket", socketPath, "--token-file", tokenFile()},
                                {"VANTELMOOR_PORT=" + port});
  EXPECT_EQ(viaSocketFlag.code, 0) << viaSocketFlag.err;

  // Asked for the port: it connects, sees who listens, and sends nothing.
  CtlResult viaPort = run({"status", "--port", port}, {"VANTELMOOR_TOKEN_FILE=" + tokenFile(),
                                                       "VANTELMOOR_SOCKET=" + socketPath});
  // The port given by flag wins over the socket in the environment. A listener with the wrong uid
  // counts as the daemon being out of reach, so the status is 3 and not 1.
  EXPECT_EQ(viaPort.code, 3);
  expectOneErrorLine(viaPort, "refused to talk to 127.0.0.1:" + port +
                                  ": it is served by uid 65534, not by the daemon's user; the "
                                  "token was not sent");
  // The squatter has to be ended before its record is judged, because only then can the pipe be
  // read to its end.
  const std::string heard = squatter.stop();
  EXPECT_EQ(heard, "C") << "the squatter heard: " << heard;  // one connection, no byte
  EXPECT_EQ(heard.find(kToken), std::string::npos);
  d.stop();
}

}  // namespace
