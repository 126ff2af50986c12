/*
 * Checks the portal hole from the minutes parser up to the control API's routes, with no real
 * helper process. A scripted helper records the commands the hole sends, and injected clocks move
 * only when a test moves them, so deadlines are hit to the millisecond. The watch test alone
 * depends on a second thread and waits on a promise for it. The route tests share a fixture that
 * serves one tunnel service through two APIs, one without the hole and one with it, and compares
 * their answers.
 */
#include "portal_hole.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "common/portal_minutes.h"
#include "control_api.h"

namespace vantelmoor::daemon {
namespace {

// The APIs and request() both use this value, so the requests built here pass authorization.
constexpr const char* kToken = "t0ken";

// The helper as the hole sees it: every call recorded, answers scripted.
struct FakeHelper {
  // Guards calls, because the watch's thread may run a command while the test thread reads the
  // record.
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  // While this is set, portal-open fails with it; other commands still succeed.
  Error openError;
  std::function<void()> onClose;

  // The returned function keeps a pointer to this helper, so the helper must outlive the hole that
  // uses it.
  PortalHole::Runner runner() {
    return [this](const std::vector<std::string>& args) {
      // The callback is copied under the lock but run after it is released, so it may itself call
      // verbs() without deadlock.
      std::function<void()> closed;
      {
        std::lock_guard lock(mu);
        calls.push_back(args);
        if (args[0] == "portal-close") closed = onClose;
      }
      if (closed) closed();
      // This return must come before args[4] is read: portal-close has just three arguments.
      if (args[0] != "portal-open") return CommandResult{};
      if (openError) return CommandResult{"", openError};
      // Index 4 is the value after --seconds, so an open for 2 minutes is answered with
      // "seconds":120.
      return CommandResult{"{\"dnsServers\":[\"192.0.2.53\"],\"seconds\":" + args[4] + "}\n", {}};
    };
  }
  std::vector<std::string> verbs() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c[0]);
    return out;
  }
};

TEST(PortalMinutes, DefaultRangeAndRefusals) {
  // No value at all means the default of 5, whereas an empty string is refused in the table below.
  EXPECT_EQ(std::get<int>(common::parsePortalMinutes(std::nullopt)), 5);
  // A 0 in the second column marks a refusal; it cannot clash with an accepted value, since 0
  // minutes is itself out of range. The last row is too large for a 32-bit int and must be
  // refused, not wrapped into range.
  for (const auto& [text, minutes] :
       std::vector<std::pair<std::string, int>>{{"1", 1},
                                                {"5", 5},
                                                {"15", 15},
                                                {"0", 0},
                                                {"16", 0},
                                                {"-1", 0},
                                                {"5m", 0},
                                                {"", 0},
                                                {" 5", 0},
                                                {"99999999999999", 0}}) {
    const auto parsed = common::parsePortalMinutes(text);
    if (minutes == 0) {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << text;
      EXPECT_EQ(std::get<std::string>(parsed),
                "A portal hole opens for 1 to 15 whole minutes, not \"" + text + "\".");
    } else {
      EXPECT_EQ(std::get<int>(parsed), minutes) << text;
    }
  }
}

// The hole against an injected clock: each row opens at t=0 with the
// handshake `atOpen`, then looks at (time, handshake) moments in turn.
TEST(PortalHole, ClosesAtTheDeadlineOrTheFirstHandshakeWhicheverComesFirst) {
  struct Look {
    std::int64_t at;
    std::optional<std::string> handshake;
  };
  struct Row {
    const char* what;
    std::optional<std::string> atOpen;
    std::vector<Look> looks;
    std::size_t closingLook;  // index of the look that closes; looks.size(): none does
    const char* because;
  };
  // Matches open(2, ...) at time 0: 2 * 60'000 = 120'000 ms.
  const std::int64_t deadline = 2 * 60'000;
  // The rows pin both edges of the deadline: a look at 119'999 leaves the hole open and one at
  // 120'000 closes it. In the last row the clock is tested before the handshake, so the look at
  // 120'005 reports "deadline" although hs-1 is new.
  const std::vector<Row> rows = {
      {"stays open before either",
       std::nullopt,
       {{1, std::nullopt}, {deadline - 1, std::nullopt}},
       2,
       ""},
      {"deadline",
       std::nullopt,
       {{deadline - 1, std::nullopt}, {deadline, std::nullopt}},
       1,
       "deadline"},
      {"first handshake", std::nullopt, {{10, std::nullopt}, {20, "hs-1"}}, 1, "handshake"},
      {"an old handshake is no new one", "hs-0", {{10, "hs-0"}, {20, "hs-1"}}, 1, "handshake"},
      {"the deadline wins when both are due",
       std::nullopt,
       {{deadline + 5, "hs-1"}},
       0,
       "deadline"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FakeHelper helper;
    std::int64_t now = 0;
    // The clock reads now by reference, so assigning now below moves the hole's time.
    PortalHole hole(helper.runner(), "wg9", [&now] { return now; });
    auto opened = hole.open(2, "uid 1000 gid 1000 pid 7 on the control socket", row.atOpen);
    ASSERT_TRUE(std::holds_alternative<PortalHoleView>(opened));
    EXPECT_EQ(std::get<PortalHoleView>(opened).closesAt, deadline);
    EXPECT_EQ(std::get<PortalHoleView>(opened).dnsServers, std::vector<std::string>{"192.0.2.53"});
    EXPECT_EQ(helper.calls[0], (std::vector<std::string>{"portal-open", "--tunnel-name", "wg9",
                                                         "--seconds", "120"}));
    for (std::size_t i = 0; i < row.looks.size(); ++i) {
      now = row.looks[i].at;
      // check() returns true just for the look that closes. In the "deadline" row closingLook is
      // 1: look 0 returns false and the view stays open, look 1 returns true and the view reads
      // closed.
      EXPECT_EQ(hole.check(row.looks[i].handshake), i == row.closingLook) << "look " << i;
      EXPECT_EQ(hole.view().open, i < row.closingLook) << "look " << i;
    }
    if (row.closingLook < row.looks.size()) {
      EXPECT_EQ(hole.view().closedBecause, row.because);
      // One portal-close is expected, because a hole already closed sends no further command.
      EXPECT_EQ(helper.verbs(), (std::vector<std::string>{"portal-open", "portal-close"}));
    } else {
      EXPECT_EQ(helper.verbs(), std::vector<std::string>{"portal-open"});
    }
  }
}

TEST(PortalHole, AFailedOpenLeavesItClosedWithTheHelpersSentence) {
  FakeHelper helper;
  helper.openError = Error::make("The kill switch is off, so nothing blocks the portal");
  PortalHole hole(helper.runner(), "wg9", [] { return std::int64_t{0}; });
  auto opened = hole.open(5, "someone", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_EQ(std::get<std::string>(opened), helper.openError.text());
  EXPECT_FALSE(hole.view().open);
  EXPECT_FALSE(hole.check("hs-1"));  // nothing to close
  // No portal-close follows, since check() returns early when no hole is open.
  EXPECT_EQ(helper.verbs(), std::vector<std::string>{"portal-open"});
}

// The watch closes the hole on its own thread at the first handshake; the
// test waits for the close's helper call, not for time.
TEST(PortalWatchTest, ClosesAtTheFirstHandshakeOnItsOwnThread) {
  FakeHelper helper;
  // set_value() throws if called twice, so a repeated close would not pass unnoticed.
  std::promise<void> closed;
  helper.onClose = [&closed] { closed.set_value(); };
  // The clock stands at 0, so the deadline at 300'000 ms never comes and the handshake is the sole
  // cause of closing.
  PortalHole hole(helper.runner(), "wg9", [] { return std::int64_t{0}; });
  // Atomic because the watch's thread counts while the test thread reads.
  std::atomic<int> looks{0};
  // Declared after the hole, the promise and the counter, so its destructor joins the thread while
  // they still exist.
  PortalWatch watch(
      hole,
      [&looks]() -> std::optional<std::string> {
        // The first two looks find no handshake and must leave the hole open; the third reports
        // one and closes it.
        return ++looks < 3 ? std::nullopt : std::optional<std::string>("hs-1");
      },
      std::chrono::milliseconds(1));
  ASSERT_TRUE(std::holds_alternative<PortalHoleView>(hole.open(5, "someone", std::nullopt)));
  watch.wake();
  // The 30 seconds only bound a failing run; a passing one goes on as soon as portal-close is
  // called.
  ASSERT_EQ(closed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The promise is fulfilled while the hole's mutex is still held, so view() waits here until the
  // close has finished.
  EXPECT_EQ(hole.view().closedBecause, "handshake");
  EXPECT_GE(looks.load(), 3);
}

// Reports the same connected record on each query, so two status bodies can be compared as text.
class OneRecordBackend final : public RuntimeBackend {
 public:
  bool available() const override { return true; }
  RuntimeResult connect(const std::string&) override { return {}; }
  Error disconnect(const std::string&) override { return {}; }
  std::string name() const override { return "fake"; }
  RuntimeResult queryStatus() override {
    return {RuntimeStatus{std::string(kStateConnected), "203.0.113.5:51820", std::nullopt}, {}};
  }
  std::string unavailableReason() const override { return "unused"; }
};

class PortalRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vantelmoor-portal-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    service_ = TunnelService::create(dir_ + "/state", "wg9", [](const std::string&) {
      return std::make_unique<OneRecordBackend>();
    });
    // Built without the hole, this API supplies the reference body that the portal-aware one must
    // reproduce.
    plain_ = newControlApi(*service_, kToken);
    withPortal_ = newControlApi(*service_, kToken, &hole_);
    addPortalRoutes(*withPortal_, *service_, hole_, watch_,
                    std::make_shared<const std::string>(kToken));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An empty peer stands for a client over TCP; a filled one stands for a client on the control
  // socket.
  static Request request(std::string method, std::string target, std::string body = "",
                         std::string peer = "") {
    Request r{std::move(method), std::move(target), std::string("Bearer ") + kToken,
              std::move(body)};
    r.peer = std::move(peer);
    return r;
  }
  // The body with measuredAt's value taken out (it is the only member that
  // moves between two reads).
  static std::string withoutTime(std::string body) {
    const auto at = body.find("\"measuredAt\":");
    EXPECT_NE(at, std::string::npos) << body;
    // 13 is the length of "measuredAt": with its quotes and colon. The digits after it are cut, so
    // "measuredAt":1234} becomes "measuredAt":}.
    auto end = at + 13;
    while (end < body.size() && std::isdigit(static_cast<unsigned char>(body[end]))) ++end;
    return body.erase(at + 13, end - at - 13);
  }

  // Order matters below: hole_ uses helper_ and now_, watch_ uses hole_, and the APIs use them
  // too. Members are destroyed in reverse, so users go first.
  std::string dir_;
  FakeHelper helper_;
  std::int64_t now_ = 1'000;
  PortalHole hole_{helper_.runner(), "wg9", [this] { return now_; }};
  // With no handshake to report and a clock that stands still, the watch closes nothing; closings
  // in these tests come from requests.
  PortalWatch watch_{hole_, [] { return std::optional<std::string>(); }, std::chrono::hours(1)};
  std::unique_ptr<TunnelService> service_;
  std::unique_ptr<ControlApi> plain_;
  std::unique_ptr<ControlApi> withPortal_;
};

TEST_F(PortalRoutes, TheStatusRecordKeepsItsTenMembersUnlessThePortalIsAskedFor) {
  const std::string plain = withoutTime(plain_->serve(request("GET", "/v1/wireguard/status")).body);
  // The last target has portal=1 inside the value of x, which must not count as asking for the
  // portal.
  for (const char* target : {"/v1/wireguard/status", "/v1/wireguard/status?portal=0",
                             "/v1/wireguard/status?x=portal=1"}) {
    EXPECT_EQ(withoutTime(withPortal_->serve(request("GET", target)).body), plain) << target;
  }
  const std::string tail = "\"measuredAt\":}\n";
  ASSERT_TRUE(plain.ends_with(tail)) << plain;
  // Drops the closing brace and the newline, so that the expected portal member can be appended as
  // text.
  const std::string ten = plain.substr(0, plain.size() - 2);
  EXPECT_EQ(withoutTime(withPortal_->serve(request("GET", "/v1/wireguard/status?portal=1")).body),
            ten + ",\"portal\":{\"open\":false}}\n");
  // Both opt-in members in one request, as vantelmoorctl status asks: the
  // DNS report, then the portal, after the ten.
  const auto both = nlohmann::json::parse(
      withPortal_->serve(request("GET", "/v1/wireguard/status?include=dns&portal=1")).body);
  // Ten members plus dns and portal.
  EXPECT_EQ(both.size(), 12u) << both.dump();
  EXPECT_TRUE(both.contains("dns") && both.contains("portal")) << both.dump();

  ASSERT_EQ(withPortal_
                ->serve(request("POST", "/v1/wireguard/portal/open", "{\"minutes\":3}",
                                "uid 1000 gid 1000 pid 42"))
                .status,
            200u);
  // Opened at 1'000 for 3 minutes, the hole closes at 1'000 + 180'000 = 181'000. The peer text
  // gains " on the control socket" in requestedBy.
  const auto j = nlohmann::json::parse(
      withPortal_->serve(request("GET", "/v1/wireguard/status?portal=1")).body);
  ASSERT_EQ(j.size(), 11u);
  EXPECT_EQ(j["portal"], nlohmann::json::parse(
                             R"({"open":true,"openedAt":1000,"closesAt":181000,)"
                             R"("requestedBy":"uid 1000 gid 1000 pid 42 on the control socket",)"
                             R"("dnsServers":["192.0.2.53"]})"));
}

TEST_F(PortalRoutes, OpenTakesMinutesFromItsBodyAndRefusesOthersWithASentence) {
  struct Row {
    std::string body;
    unsigned status;
    std::string seconds;  // passed to the helper, when it opens
  };
  // An empty body and an empty object both take the default, 5 * 60 = 300 seconds. A string, a
  // fraction or an array is refused even where its number would be in range.
  for (const auto& row : std::vector<Row>{{"", 200, "300"},
                                          {"{}", 200, "300"},
                                          {"{\"minutes\":15}", 200, "900"},
                                          {"{\"minutes\":16}", 400, ""},
                                          {"{\"minutes\":0}", 400, ""},
                                          {"{\"minutes\":\"5\"}", 400, ""},
                                          {"{\"minutes\":2.5}", 400, ""},
                                          {"[5]", 400, ""}}) {
    // The hole stays open from one accepted row to the next, so later rows also cover reopening,
    // which sends portal-open without a portal-close.
    helper_.calls.clear();
    const Response r = withPortal_->serve(request("POST", "/v1/wireguard/portal/open", row.body));
    EXPECT_EQ(r.status, row.status) << row.body << " " << r.body;
    if (row.status == 200) {
      ASSERT_EQ(helper_.calls.size(), 1u) << row.body;
      EXPECT_EQ(helper_.calls[0][4], row.seconds);
      // Over TCP only the token tells who asked.
      EXPECT_EQ(nlohmann::json::parse(r.body)["portal"]["requestedBy"],
                "a TCP client with the token (its user is unknown over TCP)");
    } else {
      // A refusal must come before the helper is run.
      EXPECT_TRUE(helper_.calls.empty()) << row.body;
      EXPECT_TRUE(nlohmann::json::parse(r.body)["error"].is_string()) << r.body;
    }
  }
  EXPECT_EQ(withPortal_->serve(request("GET", "/v1/wireguard/portal/open")).status, 405u);
}

TEST_F(PortalRoutes, ADisconnectClosesTheHole) {
  ASSERT_EQ(withPortal_->serve(request("POST", "/v1/wireguard/portal/open")).status, 200u);
  ASSERT_EQ(withPortal_->serve(request("POST", "/v1/wireguard/disconnect")).status, 200u);
  // A closed hole shows its reason but no times, requester or servers.
  EXPECT_EQ(nlohmann::json::parse(withPortal_->serve(request("GET", "/v1/wireguard/portal")).body),
            nlohmann::json::parse(R"({"portal":{"open":false,"closedBecause":"disconnect"}})"));
  EXPECT_EQ(helper_.verbs(), (std::vector<std::string>{"portal-open", "portal-close"}));
}

}  // namespace
}  // namespace vantelmoor::daemon
