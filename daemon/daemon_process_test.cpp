// Runs the real vantelmoor-daemon binary and talks HTTP/1.1 to it over
// loopback sockets. Ordering comes from events the test can observe (log
// lines, FIFOs a helper script writes, connections the daemon closes); the
// only time limits are hang guards.
#include "testing/daemon_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"

namespace {

using namespace vantelmoor::daemon::processtest;

// --------------------------------------------------------------------------
// Start-up and exit statuses

struct ExitCase {
  // Shown through SCOPED_TRACE, so a failure names its row. The rows built from badNames share one
  // label.
  const char* what;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> messages;  // log lines without the time prefix
  std::string rawStderr;              // exact standard error, for parser output
};

// Each row runs a daemon to its exit, so a row must hold arguments that make the process stop by
// itself; one that began serving would yield no exit status to compare.
TEST(DaemonStartup, ExitStatusesAndMessages) {
  TempDir dir;
  // Only a path: the test must not create it, because the last check takes its absence as proof
  // that the daemon made nothing there.
  const std::string state = dir.path() + "/state";
  // Expected text comes from the function itself, so these rows check when the usage is printed
  // and what precedes it, not its wording.
  const std::string usage = vantelmoor::daemon::usageText();
  std::vector<ExitCase> cases = {
      {"help", {"-h"}, 0, {}, usage},
      {"help with two dashes", {"--help", "--bogus"}, 0, {}, usage},
      {"unknown flag", {"--bogus"}, 2, {}, "flag provided but not defined: -bogus\n" + usage},
      {"port not an integer",
       {"--port", "http", "--token", kToken, "--state-dir", state},
       2,
       {},
       "invalid value \"http\" for flag -port: parse error\n" + usage},
      {"missing value", {"--token"}, 2, {}, "flag needs an argument: -token\n" + usage},
      {"nothing given", {}, 1, {"missing --token"}, ""},
      {"empty token", {"--token=", "--state-dir", state}, 1, {"missing --token"}, ""},
      {"missing state dir", {"--token", kToken}, 1, {"missing --state-dir"}, ""},
      {"token no client can send",
       {"--token", "two words", "--state-dir", state},
       1,
       {"--token: the token must be printable ASCII without spaces (what an Authorization: "
        "Bearer header can carry)"},
       ""},
      {"port out of range",
       {"--port", "70000", "--token", kToken, "--state-dir", state},
       1,
       {"listen tcp: address 70000: invalid port"},  // never "listening on"
       ""},
      {"negative port",
       {"--port=-1", "--token", kToken, "--state-dir", state},
       1,
       {"listen tcp: address -1: invalid port"},
       ""},
  };
  // Interface names that are not valid Linux interface names: the stored
  // file's name would leave the state directory, create directories, or be
  // no name at all.
  const std::string rule =
      ": an interface name is 1 to 15 of A-Z a-z 0-9 _ = + . - and not \".\" or \"..\"";
  // Each pair is the raw argument and the form the message shows. A newline must appear as the
  // four characters \x0a, which keeps the message on one log line. "sixteen-chars-xx" has 16
  // characters, one more than the rule allows, and the 300-character name must be shown uncut.
  const std::vector<std::pair<std::string, std::string>> badNames = {
      {"../outside/escape", "\"../outside/escape\""},
      {"a/b/c", "\"a/b/c\""},
      {"", "\"\""},
      {".", "\".\""},
      {"..", "\"..\""},
      {"line\nbreak", "\"line\\x0abreak\""},
      {"sixteen-chars-xx", "\"sixteen-chars-xx\""},
      {std::string(300, 'a'), "\"" + std::string(300, 'a') + "\""},
      {"wg 0", "\"wg 0\""},
  };
  for (const auto& [name, shown] : badNames) {
    // The name is an argument of its own, so the empty one reaches the daemon as a value that was
    // given and is invalid, not as a flag lacking its argument.
    cases.push_back({"interface name",
                     {"--token", kToken, "--state-dir", state, "--interface-name", name},
                     1,
                     {"invalid --interface-name " + shown + rule},
                     ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The helper path names nothing in the fresh directory, so no row can depend on a helper
    // running.
    DaemonProcess p(c.args, dir.path() + "/no-such-helper");
    EXPECT_EQ(p.wait(), c.status);
    // Parser output is compared byte for byte, log lines without their time. The "missing --token"
    // row has messages and an empty rawStderr, so it takes the second branch; a row with both
    // empty would demand a silent standard error.
    if (!c.rawStderr.empty() || c.messages.empty()) {
      EXPECT_EQ(p.stderrText(), c.rawStderr);
    } else {
      EXPECT_EQ(messages(p), c.messages);
    }
    // Holds for every row: a token given on the command line must not be echoed, even when a
    // different flag is what the daemon rejects.
    EXPECT_EQ(p.stderrText().find(kToken), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(state));  // nothing is created at start-up
}

TEST(DaemonStartup, PortInUseIsFatal) {
  TempDir dir;
  // Has to stay open until the daemon has exited, since closing it would free the port.
  Fd busy(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, so the kernel picks a free port; getsockname then reads back
  // which one, and the daemon is told to use exactly that.
  ASSERT_EQ(::bind(busy.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy.get(), 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(busy.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  DaemonProcess p({"--port", port, "--token", kToken, "--state-dir", dir.path()},
                  dir.path() + "/no-such-helper");
  EXPECT_EQ(p.wait(), 1);
  auto m = messages(p);
  // Not "listening on": the daemon never listened.
  ASSERT_EQ(m.size(), 1u) << p.stderrText();
  EXPECT_EQ(m[0], "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
}

// --------------------------------------------------------------------------
// A running daemon

class DaemonServing : public DaemonWithoutHelper {};

TEST_F(DaemonServing, HealthzAnswerIsExact) {
  auto c = daemon_->connect();
  auto r = c.request(get("/healthz", bearer()));
  ASSERT_TRUE(r);
  // The status line is 15 characters plus CR and LF, hence 17.
  EXPECT_EQ(r->raw.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  // header() gives a null pointer for a header that is absent, so its presence is asserted before
  // the value is read.
  ASSERT_TRUE(r->header("Content-Type"));
  EXPECT_EQ(*r->header("Content-Type"), "application/json");
  ASSERT_TRUE(r->header("Content-Length"));
  // The JSON text is 11 bytes, and the newline after it makes 12.
  EXPECT_EQ(*r->header("Content-Length"), "12");
}

struct RouteCase {
  std::string method;
  std::string target;
  // nullopt leaves the Authorization header out altogether, which is a different case from sending
  // a wrong value.
  std::optional<std::string> auth;
  int status;
  // Read only for the 301 rows.
  std::string location = "";
};

// Answers decided from the header (301, 401, 404, 405) close the
// connection; the next case then takes a new one.
TEST_F(DaemonServing, RoutingTokenAndMethodRules) {
  const std::string tok = bearer();
  // The rows fix the order of the decisions. Unknown paths (404) and unclean ones (301) are
  // answered even without a token; on a known path the token comes before the method, so GET on
  // connect gives 401 with a wrong token and 405 with the right one. Blanks around the header
  // value are ignored, but "bearer" in lower case or two spaces after "Bearer" are refused.
  const std::vector<RouteCase> cases = {
      {"GET", "/healthz", std::nullopt, 401},
      {"GET", "/healthz", tok, 200},
      {"POST", "/healthz", tok, 200},
      {"DELETE", "/healthz", tok, 200},
      {"HEAD", "/healthz", tok, 200},
      {"GET", "/healthz", "   " + tok + "  ", 200},
      {"GET", "/healthz", std::string("bearer ") + kToken, 401},
      {"GET", "/healthz", std::string("Bearer  ") + kToken, 401},
      {"GET", "/healthz", "Bearer wrong", 401},
      {"GET", "/v1/wireguard/status", tok, 200},
      {"GET", "/v1/wireguard/status?x=1", tok, 200},
      {"GET", "/v1/wireguard/connect", tok, 405},
      {"POST", "/v1/wireguard/status", tok, 405},
      {"HEAD", "/v1/wireguard/status", tok, 405},
      {"PUT", "/v1/wireguard/config/import", tok, 405},
      {"GET", "/v1/wireguard/connect", "Bearer wrong", 401},
      {"POST", "/v1/wireguard/status", "Bearer wrong", 401},
      {"HEAD", "/v1/wireguard/status", std::nullopt, 401},
      {"PUT", "/v1/wireguard/config/import", "Bearer wrong", 401},
      {"GET", "/v1/wireguard/status/", std::nullopt, 404},
      {"GET", "/v1/wireguard", std::nullopt, 404},
      {"POST", "/nope", tok, 404},
      {"GET", "/v1//wireguard/status?x=1", std::nullopt, 301, "/v1/wireguard/status?x=1"},
      {"GET", "/v1/wireguard/../wireguard/./status", tok, 301, "/v1/wireguard/status"},
  };
  // Carried over from row to row, so consecutive 200 rows also show that the connection is kept
  // alive between requests.
  std::optional<Client> c;
  for (const auto& rc : cases) {
    SCOPED_TRACE(rc.method + " " + rc.target + " " + rc.auth.value_or("(none)"));
    if (!c) c.emplace(daemon_->connect());
    std::string req = rc.method + " " + rc.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (rc.auth) req += "Authorization: " + *rc.auth + "\r\n";
    // Gives the POST and PUT rows a complete, empty body, so the daemon has nothing more to wait
    // for.
    req += "Content-Length: 0\r\n\r\n";
    // A HEAD answer has no body whatever its Content-Length says, so the reader must be told, or
    // it could wait for bytes that do not come.
    auto r = c->request(req, rc.method == "HEAD");
    ASSERT_TRUE(r) << "connection lost";
    EXPECT_EQ(r->status, rc.status);
    if (rc.status != 200) {
      // Waits for the daemon to close before reset() drops our end; otherwise the close would be
      // our own and prove nothing.
      EXPECT_TRUE(c->waitClosed());
      c.reset();
    }
    // Checked on every row, so a 401 comes without a challenge header and a 405 without a list of
    // permitted methods.
    EXPECT_EQ(r->header("WWW-Authenticate"), nullptr);
    EXPECT_EQ(r->header("Allow"), nullptr);
    switch (rc.status) {
      case 200:
        EXPECT_EQ(*r->header("Content-Type"), "application/json");
        // A HEAD body is empty, and back() on an empty string is undefined.
        if (rc.method != "HEAD") {
          EXPECT_EQ(r->body.back(), '\n');
        }
        break;
      case 401:
      case 405:
        EXPECT_EQ(r->body, "");
        EXPECT_EQ(*r->header("Content-Length"), "0");
        EXPECT_EQ(r->header("Content-Type"), nullptr);
        break;
      case 404:
        EXPECT_EQ(r->body, "404 page not found\n");
        EXPECT_EQ(*r->header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(*r->header("X-Content-Type-Options"), "nosniff");
        break;
      case 301:
        ASSERT_TRUE(r->header("Location"));
        EXPECT_EQ(*r->header("Location"), rc.location);
        break;
    }
  }
}

TEST_F(DaemonServing, StatusWithoutHelper) {
  auto c = daemon_->connect();
  auto r = c.request(get("/v1/wireguard/status", bearer()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(*r->header("Content-Type"), "application/json");
  // Everything up to the time value is compared as bytes, which fixes the order of the keys and
  // the absence of spaces as well as the values. A missing helper is reported in lastError with
  // status 200, not as an HTTP error.
  const std::string_view head =
      R"({"state":"disconnected","configLoaded":false,"configName":null,)"
      R"("interfaceName":"vantelmoor","runtime":"network-extension","runtimeAvailable":false,)"
      R"("endpoint":null,"latestHandshakeAt":null,"lastError":"VantelmoorNetworkHost helper is )"
      R"(missing. Rebuild native/macos before connecting.","measuredAt":)";
  const std::string& body = r->body;
  // The 2 stands for the closing brace and newline. Being strictly greater leaves room for at
  // least one digit and keeps the substr calls below in range.
  ASSERT_GT(body.size(), head.size() + 2) << body;
  EXPECT_EQ(body.substr(0, head.size()), head);
  EXPECT_EQ(body.substr(body.size() - 2), "}\n");
  // Cuts the fixed head and the two closing bytes: a body 15 bytes longer than head leaves 13
  // digits.
  const std::string digits = body.substr(head.size(), body.size() - head.size() - 2);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << body;
}

TEST_F(DaemonServing, ImportBodyErrorsAndSuccess) {
  auto c = daemon_->connect();
  // Hides the post() helper of the test namespace within this test. Content-Length is taken from
  // the body, so a body of broken JSON is still a complete HTTP request.
  auto post = [&](const std::string& body, std::string extra = "") {
    return c.request(
        "POST /v1/wireguard/config/import HTTP/1.1\r\nHost: x\r\nAuthorization: " + bearer() +
        "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  // The 400 for a bad body leaves the connection open, unlike the answers decided from the header:
  // the valid import below uses the same one.
  auto bad = post("{\"name\":\"a\",");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(*bad->header("Content-Type"), "application/json");
  EXPECT_EQ(bad->body, "{\"error\":\"invalid JSON body\"}\n");

  nlohmann::json body = {
      {"name", "office.conf"},
      {"content", "[Interface]\nPrivateKey = k\n\n[Peer]\nEndpoint = 203.0.113.5:51820\n"}};
  auto ok = post(body.dump());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto j = nlohmann::json::parse(ok->body);
  EXPECT_EQ(j["configLoaded"], true);
  EXPECT_EQ(j["endpoint"], "203.0.113.5:51820");
  // The stored file carries the interface name, not the imported name office.conf.
  EXPECT_TRUE(std::filesystem::exists(daemon_->dir() + "/state/vantelmoor.conf"));
}

TEST_F(DaemonServing, ExpectContinueGetsAnInterimAnswer) {
  auto c = daemon_->connect();
  // Four bytes, as the Content-Length below says. It is valid JSON, so it passes the parser and is
  // turned down as an empty config: status 200 with the reason in lastError, not a 400.
  const std::string body = "null";
  ASSERT_TRUE(c.send("POST /v1/wireguard/config/import HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                     bearer() + "\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // The body is held back until the interim answer has arrived, because a server that already has
  // the body may leave out the 100.
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  auto r = c.request(body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(nlohmann::json::parse(r->body)["lastError"], "WireGuard config file is empty.");
}

TEST_F(DaemonServing, PipelinedRequestsAreAnsweredInOrder) {
  auto c = daemon_->connect();
  // All four requests go out in one send. The third lacks the token, and its 401 must wait behind
  // the status answer although it needs no service call.
  ASSERT_TRUE(c.send(get("/healthz", bearer()) + get("/v1/wireguard/status", bearer()) +
                     get("/healthz") + get("/healthz", bearer())));
  auto a = c.read();
  auto b = c.read();
  auto d = c.read();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(d->status, 401);
  EXPECT_TRUE(c.waitClosed()) << "the request after the 401 must not be answered";
}

struct LimitCase {
  const char* what;
  std::string request;
  int status;
};

TEST_F(DaemonServing, ProtocolLimitsCloseTheConnection) {
  const std::string big(1 << 20, 'a');
  // None of these requests has a token, so the 431, 413 and 400 rows also show that those checks
  // come before the 401. 8 MiB is 8,388,608 bytes; the 413 row announces one more and sends none,
  // so the announcement alone decides. The HTTP/1.0 row has no Host either and still gets 401,
  // since only HTTP/1.1 requires that header.
  const std::vector<LimitCase> cases = {
      {"header block over 1 MiB", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n",
       431},
      {"body over 8 MiB",
       "POST /v1/wireguard/config/import HTTP/1.1\r\nHost: x\r\nContent-Length: 8388609\r\n\r\n",
       413},
      {"HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n\r\n", 400},
      {"malformed request line", "GET\r\n\r\n", 400},
      {"HTTP/1.0 without keep-alive", "GET /healthz HTTP/1.0\r\n\r\n", 401},
  };
  for (const auto& lc : cases) {
    SCOPED_TRACE(lc.what);
    auto c = daemon_->connect();
    auto r = c.request(lc.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, lc.status);
    EXPECT_TRUE(c.waitClosed());
  }
  // The daemon still serves.
  auto c = daemon_->connect();
  auto r = c.request(get("/healthz", bearer()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(DaemonServing, IncompleteHeaderIsClosedButIdleKeepAliveIsNot) {
  // Must finish its request before the other two connect: then, once both of them have run out of
  // time, this one has been idle for longer than the limit.
  auto idle = daemon_->connect();
  ASSERT_TRUE(idle.request(get("/healthz", bearer())));

  // Shows that the time limit runs from the connection being made, not from the first byte
  // received.
  auto silent = daemon_->connect();  // never sends anything
  auto slow = daemon_->connect();
  ASSERT_TRUE(slow.send("GET /healthz HTTP/1.1\r\nHost: x\r\n"));  // never finished
  // These waits serve as the clock, so the test needs no sleep and does not repeat the length of
  // the limit.
  EXPECT_TRUE(slow.waitClosed());
  EXPECT_TRUE(silent.waitClosed());

  // The kept-alive connection has been idle longer than the header time
  // limit by now, and still serves; its next request has the limit again.
  auto r = idle.request(get("/healthz", bearer()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(idle.send("GET /healthz HTTP/1.1\r\n"));
  EXPECT_TRUE(idle.waitClosed());
}

TEST_F(DaemonServing, IdleConnectionsHoldNoThreads) {
  // Holding the clients here keeps all 50 connections open while the threads are counted; a client
  // local to the loop would be gone after its pass.
  std::vector<Client> clients;
  for (int i = 0; i < 50; ++i) {
    clients.push_back(daemon_->connect());
    auto r = clients.back().request(get("/healthz", bearer()));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }
  // answers that need no service call run on the I/O thread
  EXPECT_EQ(procStatusValue(daemon_->process().pid(), "Threads"), 1);
}

TEST_F(DaemonServing, SigtermWhileIdleClosesConnectionsAndExitsZero) {
  auto idle = daemon_->connect();
  ASSERT_TRUE(idle.request(get("/healthz", bearer())));
  daemon_->process().signal(SIGTERM);
  // Seen before stop() sends its own signal, so the close is the effect of the first SIGTERM.
  EXPECT_TRUE(idle.waitClosed());
  daemon_->stop();  // a second SIGTERM changes nothing; exit status 0
  EXPECT_EQ(daemon_->process().stderrText().find("shutdown error"), std::string::npos);
}

// --------------------------------------------------------------------------
// A status call that blocks inside the helper until the test releases it.

class BlockingHelper {
 public:
  // Sets up two FIFOs and a flag file. The script writes its process id to "entered" when it is
  // about to block, the test writes a line to "release" to let it go on, and only the presence of
  // "block" makes a status call wait. Any other call answers at once.
  BlockingHelper() {
    script_ = dir_.path() + "/VantelmoorNetworkHost";
    entered_ = dir_.path() + "/entered";
    release_ = dir_.path() + "/release";
    block_ = dir_.path() + "/block";
    if (mkfifo(entered_.c_str(), 0600) != 0 || mkfifo(release_.c_str(), 0600) != 0) {
      throw std::runtime_error("mkfifo failed");
    }
    // The script opens "release" for reading and writing, which does not block on Linux, and does
    // so before announcing itself, so a reader surely exists once waitEntered() has returned. The
    // temporary stream is closed at the end of this statement; a script still open for writing
    // could not be executed.
    std::ofstream(script_) << "#!/bin/sh\n"
                              "d='"
                           << dir_.path()
                           << "'\n"
                              "if [ \"$1\" = status ] && [ -e \"$d/block\" ]; then\n"
                              "  exec 3<>\"$d/release\"\n"
                              "  echo $$ > \"$d/entered\"\n"
                              "  read line <&3\n"
                              "fi\n"
                              "echo '{\"state\":\"connected\",\"endpoint\":\"203.0.113.5:51820\","
                              "\"latestHandshakeAt\":\"hs\"}'\n";
    ::chmod(script_.c_str(), 0700);
  }

  ~BlockingHelper() {
    // pid_ is positive only between waitEntered() and release(). The test matters because kill()
    // with -1 would signal every process we may signal.
    if (pid_ > 0) ::kill(pid_, SIGKILL);  // the script we started, if still blocked
  }

  const std::string& path() const { return script_; }

  // From now on status calls block until released.
  void arm() { std::ofstream(block_) << "1"; }

  // Waits until a status call is inside the helper; returns false on guard.
  bool waitEntered() {
    // Without O_NONBLOCK the open itself would wait for a writer, outside the reach of the guard.
    Fd f(::open(entered_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const auto deadline = ClockType::now() + kGuard;
    std::string text;
    // The process id may arrive in pieces, so reading goes on until its newline.
    while (text.find('\n') == std::string::npos) {
      pollfd p{f.get(), POLLIN, 0};
      // Zero means the guard ran out, a negative value that poll failed; both end the wait.
      if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
      char buf[64];
      const ssize_t n = ::read(f.get(), buf, sizeof buf);
      if (n < 0 && errno == EAGAIN) continue;
      // Zero bytes mean that the writer closed before a whole line came.
      if (n <= 0) return false;
      text.append(buf, static_cast<std::size_t>(n));
    }
    // stoi stops at the newline: "4711\n" gives 4711. It is the id of the shell running the
    // script, kept for the destructor.
    pid_ = std::stoi(text);
    return true;
  }

  // Lets the blocked status call finish.
  void release() {
    // Opening a FIFO for writing with O_NONBLOCK fails when nobody has it open for reading, so a
    // call with no script blocked does nothing instead of hanging. Call it after waitEntered().
    Fd f(::open(release_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    // The newline ends the script's read. The negation before the cast keeps compilers from
    // warning about the unused result.
    if (f.get() >= 0) (void)!::write(f.get(), "go\n", 3);
    // The script now ends by itself, and its id could be given to another process, so the
    // destructor must not signal it.
    pid_ = -1;
  }

 private:
  TempDir dir_;
  std::string script_, entered_, release_, block_;
  pid_t pid_ = -1;
};

TEST(DaemonBlockingCall, OtherConnectionsAreServedMeanwhile) {
  BlockingHelper helper;
  // Declared after the helper and so destroyed before it: the script and its FIFOs outlast the
  // daemon that uses them.
  RunningDaemon daemon(helper.path());
  // Armed only once the daemon is up, so that the one call meant to block is the request below.
  helper.arm();
  auto blocked = daemon.connect();
  ASSERT_TRUE(blocked.send(get("/v1/wireguard/status", bearer())));
  // Without this wait the requests below could be served before the status call had begun, and the
  // test would pass without showing anything.
  ASSERT_TRUE(helper.waitEntered());

  for (int i = 0; i < 3; ++i) {
    auto other = daemon.connect();
    auto r = other.request(get("/healthz", bearer()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Sent on the same connection as the health request: both kinds of answer, with the token and
    // without, must get through.
    auto missing = other.request(get("/nope"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
  }

  helper.release();
  auto r = blocked.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(nlohmann::json::parse(r->body)["state"], "connected");
  daemon.stop();
}

TEST(DaemonBlockingCall, SigintWaitsForTheGraceThenEndsTheHelperAndExitsZero) {
  BlockingHelper helper;
  RunningDaemon daemon(helper.path());
  helper.arm();
  auto idle = daemon.connect();
  ASSERT_TRUE(idle.request(get("/healthz", bearer())));
  auto blocked = daemon.connect();
  ASSERT_TRUE(blocked.send(get("/v1/wireguard/status", bearer())));
  ASSERT_TRUE(helper.waitEntered());

  daemon.process().signal(SIGINT);
  // The close is the visible sign that shutdown has begun, so the refused connection below does
  // not depend on timing.
  EXPECT_TRUE(idle.waitClosed());             // shutdown has begun: idle connections go first
  EXPECT_FALSE(Client::open(daemon.port()));  // and no new connection is accepted
  daemon.process().signal(SIGINT);            // a second signal changes nothing

  // At the deadline the helper is ended and the process exits without an
  // answer for the call still running.
  EXPECT_TRUE(blocked.waitClosed());
  // Running out of the grace time is logged as an error but does not change the exit status.
  EXPECT_EQ(daemon.process().wait(), 0);
  auto m = messages(daemon.process());
  EXPECT_NE(std::find(m.begin(), m.end(), "daemon shutdown error: context deadline exceeded"),
            m.end());
  EXPECT_EQ(daemon.process().stderrText().find(kToken), std::string::npos);
}

TEST(DaemonBlockingCall, CallFinishingWithinTheGraceIsAnswered) {
  BlockingHelper helper;
  RunningDaemon daemon(helper.path());
  helper.arm();
  auto idle = daemon.connect();
  ASSERT_TRUE(idle.request(get("/healthz", bearer())));
  auto blocked = daemon.connect();
  ASSERT_TRUE(blocked.send(get("/v1/wireguard/status", bearer())));
  ASSERT_TRUE(helper.waitEntered());

  daemon.process().signal(SIGTERM);
  // Releasing the helper before this point could let the call finish before the shutdown, and the
  // case would not be tested.
  ASSERT_TRUE(idle.waitClosed());
  helper.release();
  auto r = blocked.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The answer itself announces that the connection ends, so the client knows not to send another
  // request on it.
  EXPECT_EQ(*r->header("Connection"), "close");
  EXPECT_EQ(nlohmann::json::parse(r->body)["state"], "connected");
  EXPECT_TRUE(blocked.waitClosed());
  EXPECT_EQ(daemon.process().wait(), 0);
  // The counterpart of the SIGINT test: with the call finished in time, no deadline error may be
  // logged.
  EXPECT_EQ(daemon.process().stderrText().find("shutdown error"), std::string::npos);
}

}  // namespace
