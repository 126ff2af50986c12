/*
 * Drives the control API inside the test process: requests are built by hand, passed to serve() or
 * route(), and the answer is compared field by field. The fixture runs a TunnelService over a fake
 * backend whose call counters the test shares, so a test can tell whether a request got as far as
 * the backend. Taken together the tables pin the order of the checks: path first (404 or 301),
 * then token (401), then method (405), then the import body (400). route() yields an immediate
 * answer, a job to run later, or the event stream mark, and path cleaning is also tested alone,
 * without the fixture.
 */
#include "control_api.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vantelmoor::daemon {
namespace {

// Mixes upper and lower case so that the token check can show that a token differing only in case
// is refused.
constexpr const char* kToken = "s3cr3t-T0ken";

// Counts the calls a service makes; shared with the backend it observes.
struct BackendCalls {
  std::atomic<int> query{0};
  std::atomic<int> connect{0};
  std::atomic<int> disconnect{0};
  // Empty means that queryStatus gives neither a status nor an error. It is a plain member, unlike
  // the atomic counters, so assign it only while no request is being served.
  std::optional<RuntimeStatus> report;  // what queryStatus answers (set before use)
};

class FakeBackend final : public RuntimeBackend {
 public:
  explicit FakeBackend(std::shared_ptr<BackendCalls> calls) : calls_(std::move(calls)) {}
  bool available() const override { return true; }
  // Succeeds whatever the argument is. The endpoint differs from the one in kConfig, so the two
  // sources can be told apart in a record.
  RuntimeResult connect(const std::string&) override {
    ++calls_->connect;
    return {RuntimeStatus{std::string(kStateConnected), "198.51.100.7:51820", "now"}, {}};
  }
  Error disconnect(const std::string&) override {
    ++calls_->disconnect;
    return {};
  }
  std::string name() const override { return "fake"; }
  RuntimeResult queryStatus() override {
    ++calls_->query;
    return {calls_->report, {}};
  }
  std::string unavailableReason() const override { return "unused"; }

 private:
  // The service owns the backend through a unique_ptr, so the counters sit in a shared object that
  // the fixture can still read and change.
  std::shared_ptr<BackendCalls> calls_;
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal. Each test gets a directory of its own.
    char tmpl[] = "/tmp/vantelmoor-handler-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    calls_ = std::make_shared<BackendCalls>();
    // The state directory is a path below dir_ that SetUp does not create. The factory lambda
    // holds its own copy of the shared pointer, so every backend it makes reports to the same
    // counters.
    service_ = TunnelService::create(
        dir_ + "/state", "vantelmoor",
        [calls = calls_](const std::string&) { return std::make_unique<FakeBackend>(calls); });
    handler_ = newControlApi(*service_, kToken);
  }
  // Runs before the fixture's members are destroyed, so the directory disappears while the service
  // and the handler still exist.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Without a third argument the request carries the right token. std::nullopt means no
  // Authorization header at all, which is a different case from an empty string, a header that is
  // present but blank.
  static Request request(std::string method, std::string target,
                         std::optional<std::string> auth = std::string("Bearer ") + kToken,
                         std::string body = "") {
    return Request{std::move(method), std::move(target), std::move(auth), std::move(body)};
  }

  std::string dir_;
  std::shared_ptr<BackendCalls> calls_;
  std::unique_ptr<TunnelService> service_;
  // Built on *service_, so it must stay declared after it: members are destroyed in reverse order,
  // and the service then outlives the handler.
  std::unique_ptr<ControlApi> handler_;
};

// Used for 401, 405 and the bare 200. The missing headers are part of the contract: a 401 names no
// scheme and a 405 does not list the allowed methods.
void expectEmptyAnswer(const Response& r, unsigned status) {
  EXPECT_EQ(r.status, status);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.header("WWW-Authenticate"), nullptr);
  EXPECT_EQ(r.header("Allow"), nullptr);
  EXPECT_EQ(r.header("Content-Type"), nullptr);
  EXPECT_FALSE(r.json);
}

void expectJSON(const Response& r, unsigned status) {
  EXPECT_EQ(r.status, status);
  // A fatal assertion leaves only this helper, not the calling test. It is needed here because the
  // next check dereferences the pointer, just as back() below needs a body that is not empty.
  ASSERT_NE(r.header("Content-Type"), nullptr);
  EXPECT_EQ(*r.header("Content-Type"), "application/json");
  EXPECT_TRUE(r.json);
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
}

struct TokenCase {
  const char* what;
  std::optional<std::string> header;
  bool accepted;
};

// White space around the header value is trimmed, including multi-byte Unicode spaces, but nothing
// inside it is normalised: the scheme's case, the single space and every byte of the token must
// match.
TEST_F(HandlerTest, TokenCheck) {
  const std::string good = std::string("Bearer ") + kToken;
  // The last row passes the length 8 (seven characters and the NUL) because a std::string built
  // from the bare literal would stop before the NUL, and the row would then equal the accepted
  // one.
  const std::vector<TokenCase> cases = {
      {"exact", good, true},
      {"leading spaces", "   " + good, true},
      {"trailing spaces and tab", good + " \t", true},
      {"line breaks around", "\r\n" + good + "\n", true},
      {"Unicode spaces around", "\xc2\xa0\xe3\x80\x80" + good + "\xe2\x80\xa8\xc2\x85", true},
      {"lower-case scheme", std::string("bearer ") + kToken, false},
      {"upper-case scheme", std::string("BEARER ") + kToken, false},
      {"two spaces", std::string("Bearer  ") + kToken, false},
      {"tab instead of space", std::string("Bearer\t") + kToken, false},
      {"token case differs", "Bearer S3CR3T-T0KEN", false},
      {"token prefix", good.substr(0, good.size() - 1), false},
      {"token with extra byte", good + "x", false},
      {"token alone", kToken, false},
      {"scheme alone", "Bearer", false},
      {"scheme and space", "Bearer ", false},
      {"other scheme", std::string("Basic ") + kToken, false},
      {"empty header", "", false},
      {"missing header", std::nullopt, false},
      {"NUL inside", std::string("Bearer \0", 8) + kToken, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response r = handler_->serve(request("GET", "/healthz", c.header));
    if (c.accepted) {
      expectJSON(r, 200);
      EXPECT_EQ(r.body, "{\"ok\":true}\n");
    } else {
      expectEmptyAnswer(r, 401);
    }
    // Checked for refused requests as well: neither a header nor the body may echo the token.
    for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(kToken), std::string::npos);
    EXPECT_EQ(r.body.find(kToken), std::string::npos);
  }
}

struct MethodCase {
  std::string method;
  std::string path;
  unsigned status;  // with the right token
};

// /healthz answers any method, even an invented one. Each other route takes one method, compared
// with case, so "get" is refused and HEAD does not count as GET. GET on the events route is left
// to its own test, since it ends in a stream and not in an answer.
TEST_F(HandlerTest, MethodCheckAfterTokenCheck) {
  // Connect gives 200 although no config is stored, because the service's refusal travels in the
  // record's lastError and not in the HTTP status.
  const std::vector<MethodCase> cases = {
      {"GET", "/healthz", 200},
      {"POST", "/healthz", 200},
      {"HEAD", "/healthz", 200},
      {"OPTIONS", "/healthz", 200},
      {"BREW", "/healthz", 200},
      {"GET", "/v1/wireguard/status", 200},
      {"POST", "/v1/wireguard/status", 405},
      {"HEAD", "/v1/wireguard/status", 405},
      {"get", "/v1/wireguard/status", 405},
      {"OPTIONS", "/v1/wireguard/status", 405},
      {"POST", "/v1/wireguard/config/import", 400},  // empty body
      {"PUT", "/v1/wireguard/config/import", 405},
      {"GET", "/v1/wireguard/config/import", 405},
      {"POST", "/v1/wireguard/connect", 200},
      {"GET", "/v1/wireguard/connect", 405},
      {"post", "/v1/wireguard/connect", 405},
      {"POST", "/v1/wireguard/disconnect", 200},
      {"DELETE", "/v1/wireguard/disconnect", 405},
      {"POST", "/v1/wireguard/events", 405},
      {"HEAD", "/v1/wireguard/events", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response r = handler_->serve(request(c.method, c.path));
    if (c.status == 405) {
      expectEmptyAnswer(r, 405);
    } else {
      expectJSON(r, c.status);
    }
    // Repeats every row with a wrong and a missing token. A row that gave 405 must now give 401,
    // so a caller without the token cannot learn which methods a route takes.
    expectEmptyAnswer(handler_->serve(request(c.method, c.path, "Bearer wrong")), 401);
    expectEmptyAnswer(handler_->serve(request(c.method, c.path, std::nullopt)), 401);
  }
}

// For the stream, route() sets only the flag and leaves both the immediate answer and the job
// empty. A refused request is the reverse: an ordinary 401 and no flag.
TEST_F(HandlerTest, EventsRouteLeavesTheConnectionToTheStream) {
  Decision d = handler_->route(request("GET", "/v1/wireguard/events?x=1"));
  EXPECT_TRUE(d.eventStream);
  EXPECT_FALSE(d.immediate);
  EXPECT_FALSE(d.job);
  for (const std::optional<std::string>& auth :
       {std::optional<std::string>("Bearer wrong"), std::optional<std::string>()}) {
    Decision refused = handler_->route(request("GET", "/v1/wireguard/events", auth));
    EXPECT_FALSE(refused.eventStream);
    ASSERT_TRUE(refused.immediate);
    expectEmptyAnswer(*refused.immediate, 401);
  }
}

struct PathCase {
  std::string target;
  unsigned status;
  std::string location;  // for 301
};

TEST_F(HandlerTest, RoutingNotFoundAndRedirects) {
  // Routes match the raw path with the query cut off and the host of an absolute target ignored;
  // percent escapes are not decoded, so %73tatus is not found. A path that cleaning would change
  // is redirected even if nothing lives at the result, as with /nope//x. The Location keeps the
  // query and escapes non-ASCII bytes.
  const std::vector<PathCase> cases = {
      {"/v1/wireguard/status?x=1", 200, ""},
      {"/v1/wireguard/status?", 200, ""},
      {"http://127.0.0.1:49172/v1/wireguard/status", 200, ""},
      {"/v1/wireguard/status/", 404, ""},
      {"/v1/wireguard", 404, ""},
      {"/V1/wireguard/status", 404, ""},
      {"/healthz/", 404, ""},
      {"/", 404, ""},
      {"/v1/wireguard/%73tatus", 404, ""},
      {"/v1//wireguard/status", 301, "/v1/wireguard/status"},
      {"/v1//wireguard/status?x=1&y", 301, "/v1/wireguard/status?x=1&y"},
      {"/v1/./wireguard/status", 301, "/v1/wireguard/status"},
      {"/v1/wireguard/x/../status", 301, "/v1/wireguard/status"},
      {"/../healthz", 301, "/healthz"},
      {"//healthz/", 301, "/healthz/"},
      {"/healthz/.", 301, "/healthz"},
      {"/a/b/../", 301, "/a/"},
      {"/nope//x", 301, "/nope/x"},
      {"/caf\xc3\xa9//x", 301, "/caf%C3%A9/x"},
      {"http://h", 301, "/"},
  };
  // Setting up the service may already have queried the backend, so the final check compares
  // against this count and not against zero.
  const int queriesBefore = calls_->query;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // No token: 404 and 301 come before the token check.
    Response r = handler_->serve(request("GET", c.target, std::nullopt));
    // A 401 here, instead of 404 or 301, shows that the route was recognised. The second request,
    // with the token, shows that it also answers.
    if (c.status == 200) {
      expectEmptyAnswer(r, 401);
      expectJSON(handler_->serve(request("GET", c.target)), 200);
    } else if (c.status == 404) {
      EXPECT_EQ(r.status, 404u);
      EXPECT_EQ(r.body, "404 page not found\n");
      ASSERT_NE(r.header("Content-Type"), nullptr);
      EXPECT_EQ(*r.header("Content-Type"), "text/plain; charset=utf-8");
      ASSERT_NE(r.header("X-Content-Type-Options"), nullptr);
      EXPECT_EQ(*r.header("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(r.status, 301u);
      ASSERT_NE(r.header("Location"), nullptr);
      EXPECT_EQ(*r.header("Location"), c.location);
    }
  }
  EXPECT_EQ(calls_->query, queriesBefore + 3);  // only the three authorised status reads
}

TEST_F(HandlerTest, UnusableTargetsAreBadRequests) {
  for (std::string target : {"*", "example.com:443", "ftp://h/healthz"}) {
    SCOPED_TRACE(target);
    Response r = handler_->serve(request("GET", target));
    EXPECT_EQ(r.status, 400u);
    EXPECT_TRUE(r.close);
  }
  // The one use of "*" that is accepted. It is answered without a token and with an empty body.
  expectEmptyAnswer(handler_->serve(request("OPTIONS", "*", std::nullopt)), 200);
}

// Whatever can be settled from the request alone, including a body that does not parse, is
// answered by route() itself. Only work for the service becomes a job.
TEST_F(HandlerTest, OnlyServiceRoutesHandOutJobsAndRouteNeverCallsTheService) {
  const int queries = calls_->query;
  struct JobCase {
    std::string method, target, body;
    bool job;
  };
  const std::vector<JobCase> cases = {
      {"GET", "/healthz", "", false},
      {"GET", "/nope", "", false},
      {"GET", "//healthz", "", false},
      {"POST", "/v1/wireguard/status", "", false},
      {"POST", "/v1/wireguard/config/import", "{", false},
      {"GET", "/v1/wireguard/status", "", true},
      {"POST", "/v1/wireguard/config/import", "{\"name\":\"a\",\"content\":\"b\"}", true},
      {"POST", "/v1/wireguard/connect", "", true},
      {"POST", "/v1/wireguard/disconnect", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Decision d =
        handler_->route(request(c.method, c.target, std::string("Bearer ") + kToken, c.body));
    EXPECT_EQ(static_cast<bool>(d.job), c.job);
    // For these routes a decision holds exactly one of the two, a job or an immediate answer.
    EXPECT_EQ(d.immediate.has_value(), !c.job);
  }
  Decision wrongToken = handler_->route(request("GET", "/v1/wireguard/status", "Bearer x"));
  EXPECT_FALSE(wrongToken.job);
  // The jobs above were dropped without being run, so unchanged counters show that the backend is
  // reached by running a job and not by routing.
  EXPECT_EQ(calls_->query, queries);
  EXPECT_EQ(calls_->connect, 0);
  EXPECT_EQ(calls_->disconnect, 0);
}

TEST_F(HandlerTest, StatusRouteWritesTheRecord) {
  calls_->report = RuntimeStatus{std::string(kStateConnected), "203.0.113.5:51820", "hs-1"};
  Response r = handler_->serve(request("GET", "/v1/wireguard/status"));
  expectJSON(r, 200);
  auto j = nlohmann::json::parse(r.body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Compares the raw text because nlohmann::json sorts its keys when parsing and would lose the
  // member order. rfind with position 0 tests for a prefix, which stops at measuredAt since its
  // value changes from run to run.
  EXPECT_EQ(r.body.rfind("{\"state\":\"connected\",\"configLoaded\":false,\"configName\":null,"
                         "\"interfaceName\":\"vantelmoor\",\"runtime\":\"fake\","
                         "\"runtimeAvailable\":true,\"endpoint\":\"203.0.113.5:51820\","
                         "\"latestHandshakeAt\":\"hs-1\",\"lastError\":null,\"measuredAt\":",
                         0),
            0u)
      << r.body;
  EXPECT_TRUE(j["measuredAt"].is_number_integer());
}

// The helper's DNS report reaches only clients that ask for it
// (?include=dns): the ten members stay byte for byte, the eleventh comes
// after them; without the query, or with names it does not know, the
// record is the ten alone.
TEST_F(HandlerTest, StatusRouteAddsTheDnsReportOnlyWhenAsked) {
  calls_->report = RuntimeStatus{std::string(kStateConnected), "203.0.113.5:51820", "hs-1",
                                 DnsReport{"systemd-resolved", "split", {"corp.test"}}};
  const Response plain = handler_->serve(request("GET", "/v1/wireguard/status"));
  expectJSON(plain, 200);
  EXPECT_EQ(plain.body.find("dns"), std::string::npos) << plain.body;
  // include takes a comma-separated list in which unknown names are passed over, and it may follow
  // other parameters. Names must match whole: dnsx, further down, adds nothing.
  for (const char* target :
       {"/v1/wireguard/status?include=dns", "/v1/wireguard/status?x=1&include=portal,dns"}) {
    const Response asked = handler_->serve(request("GET", target));
    expectJSON(asked, 200);
    // Cut before measuredAt, whose value may differ between the two answers, so this compares the
    // nine members in front of it. The size check below accounts for the rest: ten plus dns makes
    // eleven.
    const auto ten = plain.body.substr(0, plain.body.find(",\"measuredAt\":"));
    EXPECT_EQ(asked.body.rfind(ten, 0), 0u) << asked.body;
    EXPECT_TRUE(asked.body.ends_with(
        R"(,"dns":{"method":"systemd-resolved","routing":"split","domains":["corp.test"]}})"
        "\n"))
        << asked.body;
    EXPECT_EQ(nlohmann::json::parse(asked.body).size(), 11u) << asked.body;
  }
  const Response other = handler_->serve(request("GET", "/v1/wireguard/status?include=dnsx"));
  EXPECT_EQ(other.body.find("dns"), std::string::npos) << other.body;
  // Not connected: the member is there, and null.
  calls_->report = RuntimeStatus{std::string(kStateDisconnected), std::nullopt, std::nullopt,
                                 DnsReport{"systemd-resolved", "full", {}}};
  const auto down = nlohmann::json::parse(
      handler_->serve(request("GET", "/v1/wireguard/status?include=dns")).body);
  // contains() has to come first, because operator[] on a const json object must not be given a
  // missing key.
  EXPECT_TRUE(down.contains("dns") && down["dns"].is_null()) << down.dump();
}

const char* const kConfig =
    "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n\n[Peer]\nPublicKey = p\n"
    "Endpoint = 203.0.113.5:51820\nAllowedIPs = 0.0.0.0/0\n";

// The steps build on one another in a single service: connect without a config, import, connect,
// disconnect.
TEST_F(HandlerTest, ConnectAndDisconnectCallTheService) {
  const std::string auth = std::string("Bearer ") + kToken;
  Response r = handler_->serve(request("POST", "/v1/wireguard/connect"));
  expectJSON(r, 200);
  // No config stored yet: the service refuses without calling the backend.
  EXPECT_EQ(calls_->connect, 0);
  EXPECT_EQ(nlohmann::json::parse(r.body)["lastError"], "WireGuard config is not ready yet.");

  nlohmann::json body = {{"name", "office.conf"}, {"content", kConfig}};
  expectJSON(handler_->serve(request("POST", "/v1/wireguard/config/import", auth, body.dump())),
             200);
  r = handler_->serve(request("POST", "/v1/wireguard/connect"));
  expectJSON(r, 200);
  EXPECT_EQ(calls_->connect, 1);
  EXPECT_EQ(nlohmann::json::parse(r.body)["state"], "connected");

  r = handler_->serve(request("POST", "/v1/wireguard/disconnect"));
  expectJSON(r, 200);
  EXPECT_EQ(calls_->disconnect, 1);
  // The fake's disconnect returns only an empty error and its status query has no report, so this
  // state word is set by the service itself.
  EXPECT_EQ(nlohmann::json::parse(r.body)["state"], "disconnected");
}

TEST_F(HandlerTest, ImportDecodesTheBodyOrAnswers400) {
  // Covers text that is not JSON, JSON that is not an object, and members of the wrong type. All
  // of them get the same fixed message.
  for (std::string body : {"", "{", "[]", "42", "\"x\"", "{\"name\":1}", "{\"content\":true}"}) {
    SCOPED_TRACE(body);
    Response r = handler_->serve(
        request("POST", "/v1/wireguard/config/import", std::string("Bearer ") + kToken, body));
    expectJSON(r, 400);
    EXPECT_EQ(r.body, "{\"error\":\"invalid JSON body\"}\n");
  }
  // A wrong token is refused before the body is looked at.
  expectEmptyAnswer(
      handler_->serve(request("POST", "/v1/wireguard/config/import", "Bearer x", "{")), 401);

  // A JSON null does decode, as an import with no content. It therefore reaches the service, which
  // answers 200 and puts its complaint in lastError.
  Response empty = handler_->serve(
      request("POST", "/v1/wireguard/config/import", std::string("Bearer ") + kToken, "null"));
  expectJSON(empty, 200);
  EXPECT_EQ(nlohmann::json::parse(empty.body)["lastError"], "WireGuard config file is empty.");

  nlohmann::json body = {{"name", "office.conf"}, {"content", kConfig}};
  Response ok = handler_->serve(
      request("POST", "/v1/wireguard/config/import", std::string("Bearer ") + kToken, body.dump()));
  expectJSON(ok, 200);
  auto j = nlohmann::json::parse(ok.body);
  EXPECT_EQ(j["configLoaded"], true) << ok.body;
  EXPECT_EQ(j["endpoint"], "203.0.113.5:51820");
  EXPECT_TRUE(std::filesystem::exists(service_->configPath()));
}

// The result always starts with a slash, and ".." cannot climb above the root. A trailing slash
// survives, but a final "." or ".." leaves none: "/a/." gives "/a" while "/a/./" gives "/a/".
// Names that merely begin with dots, such as "..b", are ordinary elements.
TEST(RequestPath, Cleaning) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a", "/a"},
      {"a/b", "/a/b"},
      {"/a/", "/a/"},
      {"/a//", "/a/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/..", "/"},
      {"/../a/../..", "/"},
      {"/a/b/../c", "/a/c"},
      {"/.a/..b/", "/.a/..b/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanRequestPath(in), want) << in;
}

}  // namespace
}  // namespace vantelmoor::daemon
