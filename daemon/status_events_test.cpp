// The status event stream of the real vantelmoor-daemon, driving the real
// substitute helper, over real HTTP on loopback: the first event and every
// change in order, an outside change picked up by the refresh, a watcher
// that does not read, a thousand watchers, and shutdown with watchers
// connected. Ordering comes from helper gates (FIFOs) and from the events
// themselves, never from sleeps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/daemon_process.h"
#include "testing/event_watcher.h"

namespace {

using namespace vantelmoor::daemon::processtest;
using nlohmann::json;

constexpr const char* kHelper = SUBSTITUTE_HELPER_PATH;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitized daemons run every helper start and every allocation many times
// slower and larger: fewer changes, and no memory bound.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr const char* kEvents = "/v1/wireguard/events";
const std::string kConfig =
    "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n\n"
    "[Peer]\nPublicKey = p\nEndpoint = 203.0.113.5:51820\n";

std::string importRequest(const std::string& name) {
  return post("/v1/wireguard/config/import", json{{"name", name}, {"content", kConfig}}.dump(),
              bearer());
}

// A FIFO the substitute helper blocks on until release() writes a line.
class Gate {
 public:
  explicit Gate(std::string path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  }
  const std::string& path() const { return path_; }
  void release() {
    Fd w(::open(path_.c_str(), O_RDWR | O_CLOEXEC));  // never blocks
    ASSERT_GE(w.get(), 0);
    ASSERT_EQ(::write(w.get(), "go\n", 3), 3);
    held_.push_back(std::move(w));  // the line waits even if read later
  }

 private:
  std::string path_;
  std::vector<Fd> held_;
};

std::size_t openDescriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

void raiseOwnDescriptorLimit() {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
}

class StatusEvents : public ::testing::Test {
 protected:
  DaemonOptions options(std::vector<std::string> env = {}) {
    DaemonOptions o;
    o.hostPath = kHelper;
    o.env = {"VANTELMOOR_SUBSTITUTE_STATE_DIR=" + helperState()};
    o.env.insert(o.env.end(), env.begin(), env.end());
    return o;
  }
  std::string helperState() const { return dir_.path() + "/helper-state"; }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  TempDir dir_;
};

TEST_F(StatusEvents, RouteAnswersLikeTheOthers) {
  RunningDaemon d(options());
  auto noToken = d.request(get(kEvents));
  ASSERT_TRUE(noToken);
  EXPECT_EQ(noToken->status, 401);
  auto wrongMethod = d.request(post(kEvents, "", bearer()));
  ASSERT_TRUE(wrongMethod);
  EXPECT_EQ(wrongMethod->status, 405);
  EXPECT_TRUE(wrongMethod->body.empty());

  Watcher w(d.port());
  auto header = w.header();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *header;
  EXPECT_NE(header->find("Content-Type: text/event-stream\r\n"), std::string::npos);
  d.stop();
}

TEST_F(StatusEvents, FirstEventThenEveryChangeInOrder) {
  Gate connectGate(path("connect.fifo"));
  Gate disconnectGate(path("disconnect.fifo"));
  RunningDaemon d(options({"VANTELMOOR_SUBSTITUTE_CONNECT_WAIT_FIFO=" + connectGate.path(),
                           "VANTELMOOR_SUBSTITUTE_DISCONNECT_WAIT_FIFO=" + disconnectGate.path()}));
  Watcher w(d.port());
  auto state = [](const std::optional<json>& e) {
    return e ? e->value("state", "?") + "/" +
                   (e->at("configName").is_string() ? e->at("configName").get<std::string>()
                                                    : "null")
             : "no event";
  };
  EXPECT_EQ(state(w.next()), "disconnected/null");

  auto imported = d.request(importRequest("office.conf"));
  ASSERT_TRUE(imported);
  auto afterImport = w.next();
  EXPECT_EQ(state(afterImport), "disconnected/office");
  // The event carries the very record the import answered with.
  EXPECT_EQ(*afterImport, json::parse(imported->body));

  Client connecting = d.connect();
  ASSERT_TRUE(connecting.send(post("/v1/wireguard/connect", "", bearer())));
  EXPECT_EQ(state(w.next()), "connecting/office");
  connectGate.release();
  auto connected = connecting.read();
  ASSERT_TRUE(connected);
  EXPECT_EQ(state(w.next()), "connected/office");

  Client disconnecting = d.connect();
  ASSERT_TRUE(disconnecting.send(post("/v1/wireguard/disconnect", "", bearer())));
  EXPECT_EQ(state(w.next()), "disconnecting/office");
  disconnectGate.release();
  ASSERT_TRUE(disconnecting.read());
  auto last = w.next();
  EXPECT_EQ(state(last), "disconnected/office");

  // A second watcher starts from the current record.
  Watcher late(d.port());
  EXPECT_EQ(state(late.next()), "disconnected/office");
  d.stop();
}

TEST_F(StatusEvents, OutsideChangeArrivesWithTheRefresh) {
  RunningDaemon d(options({"VANTELMOOR_STATUS_REFRESH_MS=50"}));
  ASSERT_TRUE(d.request(importRequest("office.conf")));
  ASSERT_TRUE(d.request(post("/v1/wireguard/connect", "", bearer())));
  Watcher w(d.port());
  auto first = w.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value("state", ""), "connected");

  // The tunnel goes down behind the daemon's back.
  const std::string cmd = "VANTELMOOR_SUBSTITUTE_STATE_DIR='" + helperState() + "' '" + kHelper +
                          "' disconnect --tunnel-name vantelmoor >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto next = w.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->value("state", ""), "disconnected");
  EXPECT_TRUE(next->at("latestHandshakeAt").is_null());
  d.stop();
}

TEST_F(StatusEvents, WatcherThatDoesNotReadGetsTheFinalRecordAndHarmsNobody) {
  RunningDaemon d(options());
  Watcher stalled(d.port(), 2048);
  Watcher reader(d.port());
  ASSERT_TRUE(stalled.ok() && reader.ok());
  ASSERT_TRUE(reader.next());

  // 1,000 changes (200 when sanitized) while the stalled watcher reads nothing: every import is
  // answered, and the reading watcher keeps up. The names take turns among 100 (the library
  // keeps at most 256), each differing from the one before; the last one is new.
  const int kChanges = kSanitized ? 200 : 1000;
  const std::string finalName = "final";
  Client c = d.connect();
  for (int i = 1; i <= kChanges; ++i) {
    const std::string name = i == kChanges ? finalName : "n" + std::to_string(i % 100);
    auto r = c.request(importRequest(name + ".conf"));
    ASSERT_TRUE(r) << "import " << i;
    ASSERT_EQ(r->status, 200);
    ASSERT_EQ(json::parse(r->body).value("configName", ""), name) << r->body;
  }
  for (;;) {
    auto e = reader.next();
    ASSERT_TRUE(e);
    if (e->at("configName") == finalName) break;
  }

  // Now it reads: whatever it skipped, its last event is the final record.
  std::optional<json> last;
  int events = 0;
  for (;;) {
    auto e = stalled.next();
    ASSERT_TRUE(e) << "after " << events << " events";
    ++events;
    last = e;
    if (e->at("configName") == finalName) break;
  }
  EXPECT_LE(events, kChanges + 1);
  auto status = d.request(get("/v1/wireguard/status", bearer()));
  ASSERT_TRUE(status);
  json now = json::parse(status->body);
  now.erase("measuredAt");
  last->erase("measuredAt");
  EXPECT_EQ(*last, now);
  d.stop();
}

TEST_F(StatusEvents, ThousandWatchersCostNoThreadEach) {
  raiseOwnDescriptorLimit();
  RunningDaemon d(options());
  const pid_t pid = d.process().pid();
  ASSERT_TRUE(d.request(get("/v1/wireguard/status", bearer())));
  const long threadsBefore = procStatusValue(pid, "Threads");
  const long rssBefore = procStatusValue(pid, "RssAnon");
  const std::size_t fdsBefore = openDescriptors(pid);

  constexpr int kWatchers = 1000;
  std::vector<std::unique_ptr<Watcher>> all;
  for (int i = 0; i < kWatchers; ++i) {
    all.push_back(std::make_unique<Watcher>(d.port()));
    ASSERT_TRUE(all.back()->ok()) << i;
  }
  for (auto& w : all) ASSERT_TRUE(w->next());
  const long threadsWith = procStatusValue(pid, "Threads");
  const long rssWith = procStatusValue(pid, "RssAnon");
  std::printf("daemon with %d watchers: threads %ld -> %ld, RssAnon %ld kB -> %ld kB\n", kWatchers,
              threadsBefore, threadsWith, rssBefore, rssWith);
  // One blocking call serves the first record of any number of watchers.
  EXPECT_LE(threadsWith, threadsBefore + 2);
  if (!kSanitized) {
    EXPECT_LT(rssWith - rssBefore, kWatchers * 16L);  // under 16 kB a watcher
  }

  // One change reaches every watcher.
  ASSERT_TRUE(d.request(importRequest("everyone.conf")));
  for (auto& w : all) {
    auto e = w->next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->at("configName"), "everyone");
  }

  // Watchers that go away are forgotten: their descriptors close.
  all.clear();
  for (int guard = 0; openDescriptors(pid) > fdsBefore; ++guard) {
    ASSERT_LT(guard, 30000) << "descriptors stay open: " << openDescriptors(pid);
    std::this_thread::sleep_for(1ms);
  }
  d.stop();
}

TEST_F(StatusEvents, ShutdownEndsEveryStream) {
  RunningDaemon d(options());
  std::vector<std::unique_ptr<Watcher>> all;
  for (int i = 0; i < 20; ++i) {
    all.push_back(std::make_unique<Watcher>(d.port()));
    ASSERT_TRUE(all.back()->next());
  }
  d.process().signal(SIGTERM);
  for (auto& w : all) EXPECT_TRUE(w->waitClosed());
  EXPECT_EQ(d.process().wait(), 0);
  for (const auto& m : messages(d.process())) {
    EXPECT_EQ(m.find("daemon shutdown error"), std::string::npos) << m;
  }
}

}  // namespace
