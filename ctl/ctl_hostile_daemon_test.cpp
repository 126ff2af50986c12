// The real vantelmoorctl binary against a hostile stand-in for the daemon on
// a Unix socket: one that never answers, one that answers a byte at a time,
// endless answers and events, control characters in every field. Each must
// end vantelmoorctl with exit status 3 and one line, within its time-out
// (given small with --timeout), in bounded memory, and nothing the
// stand-in sends may reach the terminal unescaped.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/ctl_process.h"

namespace {

using namespace vantelmoor::ctl::testing;
using nlohmann::json;

// Sends all of text; false once the client has gone.
bool sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a write to a closed socket into an error; without it SIGPIPE would end
    // the whole test process when a client hangs up early.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads a request's header; empty when the client went away first.
std::string readHeader(int fd) {
  std::string in;
  char buf[4096];
  // The blank line may arrive split over several reads, so the search covers all bytes so far. The
  // result can also hold the start of the request's body.
  while (in.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // Each wait is bounded by kGuard, so a client that sends nothing can't hang the test.
    if (::poll(&p, 1, static_cast<int>(kGuard / 1ms)) <= 0) return {};
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

// Waits until the client closes its end.
void waitForClose(int fd) {
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  // Drops whatever the client still sends, such as a request body. End of file, an error or kGuard
  // without input ends the loop.
  while (::poll(&p, 1, static_cast<int>(kGuard / 1ms)) > 0 && ::read(fd, buf, sizeof buf) > 0) {
  }
}

// A listener on a Unix socket that runs script on each connection, each on
// a thread of its own, until the client goes away.
class StandIn {
 public:
  using Script = std::function<void(int fd)>;

  // Binds and listens before the thread starts, so a client may connect as soon as the constructor
  // returns.
  explicit StandIn(Script script) : script_(std::move(script)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and at most size - 1 bytes are copied, so the path stays
    // NUL-terminated.
    std::strncpy(addr.sun_path, path().c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 16) != 0) {
      throw std::runtime_error("stand-in listen");
    }
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // Guards stopping_ and connections_ together: a connection either gets its thread before
        // the stop or is closed unserved.
        std::lock_guard lock(mu_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        connections_.emplace_back([this, fd] {
          // Owns the descriptor for the length of the script, so the client sees the connection
          // close once the script returns.
          Fd conn(fd);
          script_(conn.get());
        });
      }
    });
  }
  // The order matters. The flag is set first, then shutdown wakes the blocked accept, and joining
  // the acceptor ensures that no thread is added while connections_ is walked. The lock is
  // released before the joins, because the acceptor may need it to finish.
  ~StandIn() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    for (auto& t : connections_) t.join();
  }

  std::string path() const { return dir_.path() + "/control.sock"; }

 private:
  // Declared before listener_ and therefore destroyed after it, so the directory outlasts the
  // socket bound inside it.
  TempDir dir_;
  Script script_;
  Fd listener_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// Carries no Content-Length, so the stream lasts until the connection closes.
constexpr std::string_view kEventHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";

std::string answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Every C0 control character, DEL and every C1 one.
std::string allControls() {
  std::string s;
  for (int b = 1; b < 0x20; ++b) s.push_back(static_cast<char>(b));
  s += "\x7f";
  // In UTF-8 the code points U+0080 to U+009F are the byte 0xC2 followed by 0x80 to 0x9F.
  for (int cp = 0x80; cp <= 0x9F; ++cp) s += std::string("\xC2") + static_cast<char>(cp);
  return s;
}

// Characters that reorder or hide text, as UTF-8: RLO, LRI, RLI, FSI, PDI,
// ZWSP, ZWNJ, ZWJ, LRM, RLM, the line and paragraph separators, BOM, ALM,
// and a tag character.
const std::vector<std::string> kHiddenCharacters = {
    "\u202E", "\u2066", "\u2067", "\u2068", "\u2069", "\u200B", "\u200C",    "\u200D",
    "\u200E", "\u200F", "\u2028", "\u2029", "\uFEFF", "\u061C", "\U000E0041"};

std::string allHidden() {
  std::string s;
  for (const auto& h : kHiddenCharacters) s += h;
  return s;
}

json hostileRecord(const std::string& state) {
  const std::string evil = "\x1b]0;owned\x07\x1b[2J" + allControls() + allHidden();
  return {{"state", state},         {"configLoaded", true},      {"configName", "n" + evil},
          {"interfaceName", evil},  {"runtime", evil},           {"runtimeAvailable", true},
          {"endpoint", "e" + evil}, {"latestHandshakeAt", evil}, {"lastError", "E" + evil},
          {"measuredAt", 1}};
}

json hostileList() {
  const std::string evil = "\x1b[2J" + allControls() + allHidden();
  return {{"configs",
           {{{"name", "a" + evil}, {"active", true}}, {{"name", evil + "z"}, {"active", false}}}}};
}

// Nothing a terminal acts on but the line feeds that end lines, and none of
// the characters that reorder or hide text.
void expectInert(const std::string& text, const std::string& what) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') continue;
    ASSERT_FALSE(c < 0x20 || c == 0x7F) << what << ": byte " << int(c) << " at " << i;
    ASSERT_FALSE(c >= 0x80 && c <= 0x9F &&
                 (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0x80))
        << what << ": byte " << int(c) << " at " << i;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      ASSERT_FALSE(next >= 0x80 && next <= 0x9F) << what << ": C1 at " << i;
    }
  }
  for (const auto& h : kHiddenCharacters) {
    ASSERT_EQ(text.find(h), std::string::npos)
        << what << ": a hidden character at " << text.find(h);
  }
}

// Gives each test a token file of its own and runs the binary against a StandIn through the
// environment, so the cases list only the arguments under test.
class CtlHostileDaemon : public ::testing::Test {
 protected:
  CtlHostileDaemon() { std::ofstream(dir_.path() + "/token") << kToken << "\n"; }

  CtlResult run(const StandIn& s, std::vector<std::string> args) {
    CtlProcess p(
        args, {"VANTELMOOR_TOKEN_FILE=" + dir_.path() + "/token", "VANTELMOOR_SOCKET=" + s.path()});
    // The process must have ended before its output is collected, so finish comes first.
    const int code = p.finish();
    return {code, p.out(), p.err()};
  }

  static void expectOneLine(const CtlResult& r, const std::string& needle) {
    EXPECT_EQ(r.err.rfind("vantelmoorctl: ", 0), 0u) << r.err;
    // The first line feed being the last character means exactly one line. For empty text both
    // sides are npos and match, which is why the prefix check above is needed too.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(needle), std::string::npos) << r.err;
  }

  TempDir dir_;
};

TEST_F(CtlHostileDaemon, SilentAndTricklingDaemonsRunIntoTheTimeOut) {
  StandIn silent([](int fd) {
    if (!readHeader(fd).empty()) waitForClose(fd);
  });
  StandIn trickling([](int fd) {
    if (readHeader(fd).empty()) return;
    // At 20 ms a byte the 100000 spaces would take 2000 s. Bytes keep coming well within the 0.5 s
    // time-out, so the case passes only if the limit covers the whole answer rather than the gap
    // between reads.
    const std::string a = answer(std::string(100000, ' '));
    for (char ch : a) {
      if (!sendAll(fd, std::string_view(&ch, 1))) return;
      std::this_thread::sleep_for(20ms);  // the stand-in's pace, not an ordering
    }
  });
  // A stream that opens properly and then sends no event, to test the silence limit after the
  // header has arrived.
  StandIn headerOnlyStream([](int fd) {
    if (readHeader(fd).empty() || !sendAll(fd, kEventHeader)) return;
    waitForClose(fd);
  });
  struct TestCase {
    const StandIn& daemon;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<TestCase> cases = {
      {silent, {"status", "--timeout", "0.3"}, "no answer within 0.3 s"},
      {silent, {"connect", "--timeout=0.3"}, "no answer within 0.3 s"},
      {silent, {"disconnect", "--timeout", "0.3"}, "no answer within 0.3 s"},
      {silent, {"import", "-", "--name", "x", "--timeout", "0.3"}, "no answer within 0.3 s"},
      {silent, {"watch", "--timeout", "0.3"}, "stayed silent for 0.3 s"},
      {trickling, {"status", "--timeout", "0.5"}, "no answer within 0.5 s"},
      {headerOnlyStream, {"watch", "--json", "--timeout", "0.3"}, "stayed silent for 0.3 s"},
  };
  for (const auto& c : cases) {
    CtlResult r = run(c.daemon, c.args);
    EXPECT_EQ(r.code, 3) << c.args[0] << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    expectOneLine(r, c.error);
  }
}

TEST_F(CtlHostileDaemon, EndlessAnswersAndEventsAreDroppedInBoundedMemory) {
  // Makes a script that sends head once and then repeats unit until the client leaves.
  auto flood = [](std::string head, std::string unit) {
    return [head, unit](int fd) {
      if (readHeader(fd).empty() || !sendAll(fd, head)) return;
      // Built from whole units, so lines are never cut between blocks: "data: {}\n" has 9 bytes,
      // and 7282 of them give 65538.
      const std::string block = [&] {
        std::string b;
        while (b.size() < 65536) b += unit;
        return b;
      }();
      for (int i = 0; i < 16384; ++i) {  // 1 GiB at most; the client leaves long before
        if (!sendAll(fd, block)) return;
      }
    };
  };
  StandIn endlessBody(flood("HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n", "x"));
  StandIn endlessData(flood(std::string(kEventHeader) + "event: status\ndata: ", "x"));
  StandIn endlessDataLines(flood(std::string(kEventHeader) + "event: status\n", "data: {}\n"));
  // A line starting with a colon is a comment in an event stream and yields no data, yet it must
  // count towards the limit as well.
  StandIn endlessComment(flood(std::string(kEventHeader) + ":", "x"));
  StandIn endlessHeader(flood("HTTP/1.1 200 OK\r\nX-A: ", "a"));
  struct TestCase {
    const StandIn& daemon;
    std::vector<std::string> args;
    std::string error;
  };
  // connect --wait meets endlessData already in the answer to its first request, so it is the body
  // limit that ends it and not the one for events.
  const std::vector<TestCase> cases = {
      {endlessBody, {"status"}, "larger than 1 MiB"},
      {endlessData, {"watch"}, "an event larger than 1 MiB"},
      {endlessDataLines, {"watch", "--json"}, "an event larger than 1 MiB"},
      {endlessComment, {"watch"}, "an event larger than 1 MiB"},
      {endlessData, {"connect", "--wait", "30"}, "larger than 1 MiB"},
      {endlessHeader, {"watch"}, "too large"},
      {endlessHeader, {"status"}, "larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    CtlResult r = run(c.daemon, c.args);
    EXPECT_EQ(r.code, 3) << c.args[0] << ": " << r.err;
    expectOneLine(r, c.error);
  }
  // Every vantelmoorctl above has been reaped: the largest of them.
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  std::printf("largest vantelmoorctl against endless answers and events: %ld KiB\n",
              usage.ru_maxrss);
  EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "KiB";
}

TEST_F(CtlHostileDaemon, ControlCharactersInEveryFieldNeverReachTheTerminal) {
  // A stand-in for every route vantelmoorctl uses, hostile text everywhere.
  auto daemonLike = [](const std::string& state, bool runtimeAvailable) {
    return [state, runtimeAvailable](int fd) {
      const std::string request = readHeader(fd);
      if (request.empty()) return;
      json record = hostileRecord(state);
      record["runtimeAvailable"] = runtimeAvailable;
      if (request.rfind("GET /v1/wireguard/events ", 0) == 0) {
        sendAll(fd, std::string(kEventHeader) + "event: status\ndata: \x1b]0;owned\x07\n\n" +
                        "event: status\ndata: " + record.dump() + "\n\n");
      } else if (request.rfind("GET /v1/wireguard/configs ", 0) == 0 ||
                 request.rfind("POST /v1/wireguard/configs/remove ", 0) == 0) {
        sendAll(fd, answer(hostileList().dump() + "\n"));
      } else if (request.rfind("GET /healthz ", 0) == 0) {
        sendAll(fd, answer("{\"ok\":true}\n"));
      } else {
        sendAll(fd, answer(record.dump() + "\n"));
      }
    };
  };
  StandIn fine(daemonLike("connected", true));
  StandIn failed(daemonLike("error", false));
  StandIn oddState(daemonLike("\x1b[31m" + allHidden() + allControls(), true));
  StandIn refusing([](int fd) {
    if (readHeader(fd).empty()) return;
    const std::string body = json{{"error", "\x1b[2J" + allControls() + allHidden()}}.dump();
    sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
  });
  constexpr int kAnyCode = -1;  // doctor's other checks depend on this machine
  struct TestCase {
    const StandIn& daemon;
    std::vector<std::string> args;
    int code;
    json printed;  // for --json: what each line holds
  };
  const json connected = hostileRecord("connected");
  const std::vector<TestCase> cases = {
      {fine, {"status"}, 0, {}},
      {fine, {"status", "--json"}, 0, connected},
      {oddState, {"status"}, 0, {}},
      {failed, {"status"}, 1, {}},
      {failed, {"connect", "--wait", "5"}, 1, {}},
      {fine, {"connect"}, 0, {}},
      {fine, {"connect", "office"}, 0, {}},
      {fine, {"disconnect"}, 0, {}},
      {fine, {"import", "-", "--name", "x"}, 0, {}},
      {fine, {"use", "x"}, 0, {}},
      {fine, {"remove", "x"}, 0, {}},
      {fine, {"list"}, 0, {}},
      {fine, {"list", "--json"}, 0, hostileList()},
      {refusing, {"status"}, 1, {}},
      {refusing, {"list"}, 1, {}},
      {fine, {"watch"}, 3, {}},
      {fine, {"watch", "--json"}, 3, connected},
      {failed, {"doctor"}, 1, {}},
      {oddState, {"doctor"}, kAnyCode, {}},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    CtlResult r = run(c.daemon, c.args);
    if (c.code != kAnyCode) {
      EXPECT_EQ(r.code, c.code) << what << r.err;
    }
    expectInert(r.out, what + "stdout");
    expectInert(r.err, what + "stderr");
    if (c.args.back() == "--json") {
      // JSON of our own making, one value per line, the same values.
      std::istringstream lines(r.out);
      int values = 0;
      for (std::string line; std::getline(lines, line); ++values) {
        EXPECT_EQ(json::parse(line), c.printed) << line;
      }
      EXPECT_EQ(values, 1) << r.out;  // the line that is no JSON is not passed on
    } else {
      // Shown, as visible escapes.
      EXPECT_NE((r.out + r.err).find("\\x1b"), std::string::npos) << what << r.out << r.err;
      EXPECT_NE((r.out + r.err).find("\\u202e"), std::string::npos) << what << r.out << r.err;
    }
  }
}

}  // namespace
