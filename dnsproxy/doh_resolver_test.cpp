// The DoH resolver against real HTTPS servers on loopback: the scriptable
// test server for every outcome, and unbound for HTTP/2 end to end.
#include "doh_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/https_test_server.h"
#include "testing/test_certificate.h"
#include "testing/unbound_doh.h"

namespace vantelmoor::dnsproxy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpsTestServer;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RecordedRequest;
using testing::Reply;
using testing::ScopedEnv;
using testing::TempFile;
using testing::TestCertificate;
using namespace std::chrono_literals;

// Safety net for waits on the resolver: far beyond any time-out under test.
constexpr auto kHangGuard = 60s;

// Built from iterators, not from a C string, so zero bytes inside a DNS message survive the
// conversion in both directions.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A DNS query in wire format: recursion desired, one question, class IN.
Bytes dnsQuery(std::uint16_t id, const std::string& name, std::uint16_t type = 1) {
  // The fixed 12-byte header. The ID goes high byte first, so 0xBEEF becomes BE EF; 0x01 0x00 sets
  // only the recursion-desired flag; the question count is 1 and the three record counts are 0.
  Bytes message{static_cast<std::uint8_t>(id >> 8),
                static_cast<std::uint8_t>(id & 0xff),
                0x01,
                0x00,
                0,
                1,
                0,
                0,
                0,
                0,
                0,
                0};
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    message.push_back(static_cast<std::uint8_t>(dot - start));
    message.insert(message.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                   name.begin() + static_cast<std::ptrdiff_t>(dot));
    // Steps over the dot. After the last label start is name.size() + 1, which ends the loop; with
    // a trailing dot it is exactly name.size(), so no empty label is written in the middle of the
    // name.
    start = dot + 1;
  }
  message.insert(message.end(), {0, static_cast<std::uint8_t>(type >> 8),
                                 static_cast<std::uint8_t>(type & 0xff), 0, 1});
  return message;
}

// Every line logged while it exists, as "<level> [<category>] <message>".
class LogCapture {
 public:
  LogCapture() {
    // The sink keeps a pointer to this object and may be called from a resolver's thread while the
    // test reads the lines, hence the mutex on both sides.
    Logger::setSink(
        [this](Logger::Level level, const std::string& category, const std::string& message) {
          std::lock_guard lock(mu_);
          // Any level other than kError is written as "info", so an expected "error [doh] ..."
          // line also proves the level.
          lines_.push_back(std::string(level == Logger::Level::kError ? "error" : "info") + " [" +
                           category + "] " + message);
        });
  }
  // Takes the sink out before the members go, since the lambda would otherwise append to a
  // destroyed vector.
  ~LogCapture() { Logger::setSink(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Keeps the thread the completion ran on beside the result, so tests can check that it was not the
// caller's.
struct Outcome {
  QueryResult result;
  std::thread::id thread;
};

// Runs one query and waits for its completion.
Outcome resolve(Resolver& resolver, Bytes message) {
  // The promise is shared with the callback because resolve() may give up and throw while the
  // query is still pending; a late completion then still has a live promise to set. Sharing also
  // makes the lambda copyable, which std::function requires and a captured std::promise would not
  // be.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  resolver.query(std::move(message), [promise](QueryResult result) {
    promise->set_value(Outcome{std::move(result), std::this_thread::get_id()});
  });
  // Turns a lost completion into a failed test after kHangGuard; a plain get() would block the
  // whole run.
  if (future.wait_for(kHangGuard) != std::future_status::ready) {
    throw std::runtime_error("query did not complete");
  }
  return future.get();
}

// Counts the completions of many queries and lets the test wait for them.
class CompletionCounter {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++count_;
    // Notified while the mutex is held, so a waiter cannot return and destroy the counter between
    // the increment and the notification.
    changed_.notify_all();
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so completions that came in before the call count
    // too. Returns false if n is not reached within kHangGuard.
    return changed_.wait_for(lock, kHangGuard, [&] { return count_ >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// A 127.0.0.1 port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() : socket_(ioc_) {
    // Port 0 lets the system choose a free port. As the socket stays bound for the object's
    // lifetime, no other process can be given that port and start answering on it, but without
    // listen() each connect is refused.
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  // Declared before socket_, which is constructed from it. It is never run: only synchronous calls
  // are made here.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
};

class DoHResolverTest : public ::testing::Test {
 protected:
  // Runs once per test suite, not once per test, so the certificate is generated once and shared.
  // The suites that derive from or alias this fixture run it again and overwrite both pointers
  // after the previous suite's tear-down has deleted the objects.
  static void SetUpTestSuite() {
    certificate_ = new TestCertificate(testing::makeSelfSignedCertificate());
    trustFile_ = new TempFile(certificate_->certificatePem);
  }
  static void TearDownTestSuite() {
    delete trustFile_;
    delete certificate_;
  }
  // Every resolver a test built is gone by now; its thread must end too.
  void TearDown() override { DoHResolver::waitForReleasedThreads(); }

  // The default of 5 seconds without data, and so 10 for the whole exchange, ends a stuck query
  // well before the 60-second kHangGuard does.
  std::shared_ptr<Resolver> makeResolver(const std::string& url, double timeout = 5.0) {
    return makeDoHResolver(url, timeout);
  }

  static TestCertificate* certificate_;
  static TempFile* trustFile_;
  // Initialized as each fixture object is built, after SetUpTestSuite() has filled trustFile_ and
  // before the test body can make a resolver. Tests that need other trust put their own ScopedEnv
  // on top of this one.
  ScopedEnv trust_{"SSL_CERT_FILE", trustFile_->path()};
  // Declared last, so it starts after the environment is set up and is the first member destroyed,
  // while TearDown() has already waited for the resolver threads that could still log.
  LogCapture logs_;
};

TestCertificate* DoHResolverTest::certificate_ = nullptr;
TempFile* DoHResolverTest::trustFile_ = nullptr;

TEST_F(DoHResolverTest, PostsTheMessageUnchangedWithExactlyTheTwoMediaTypeHeaders) {
  HttpsTestServer server(*certificate_);
  // The escaped space and the query string show that the URL reaches the server as given, neither
  // decoded nor encoded a second time.
  auto resolver = makeResolver(server.url("/resolve/dns-query?tenant=a%20b"));
  const Bytes query = dnsQuery(0xBEEF, "www.example.test");

  Outcome outcome = resolve(*resolver, query);

  // The streamed text is evaluated only on failure. Reading error there relies on the rule that
  // exactly one of answer and error is set.
  ASSERT_TRUE(outcome.result.answer) << outcome.result.error->errorDescription();
  EXPECT_NE(outcome.thread, std::this_thread::get_id());
  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/resolve/dns-query?tenant=a%20b");
  EXPECT_THAT(request.headerValues("Content-Type"), ElementsAre("application/dns-message"));
  EXPECT_THAT(request.headerValues("Accept"), ElementsAre("application/dns-message"));
  EXPECT_THAT(request.headerValues("Content-Length"), ElementsAre(std::to_string(query.size())));
  // Header names are case-insensitive, so they are lowered before the comparison. Comparing the
  // whole set makes any additional header fail the test, while the checks above count the values
  // of each expected one.
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) {
    std::string lower;
    for (char c : name) lower.push_back(static_cast<char>(std::tolower(c)));
    names.insert(lower);
  }
  EXPECT_EQ(names, (std::set<std::string>{"host", "content-type", "accept", "content-length"}));
  EXPECT_EQ(request.body, text(query));  // message ID 0xBEEF included
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

TEST_F(DoHResolverTest, PostsAnEmptyMessageAsAnEmptyBody) {
  // Answers with a fixed "x" because the default handler echoes the request: an empty query would
  // get an empty body back, which the resolver reports as an error.
  HttpsTestServer server(*certificate_, [](const RecordedRequest&) { return Reply::ok("x"); });
  auto resolver = makeResolver(server.url());

  Outcome outcome = resolve(*resolver, Bytes{});

  // Compares the optional with a value, so a failed query, whose answer is empty, fails here as
  // well.
  EXPECT_EQ(outcome.result.answer, bytes("x"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "");
  EXPECT_THAT(server.requests()[0].headerValues("Content-Length"), ElementsAre("0"));
}

TEST_F(DoHResolverTest, ReturnsA200BodyByteForByteWhateverItsMediaType) {
  // All 256 byte values, among them zero, CR and LF, which text handling would cut or change.
  std::string everyByte;
  for (int i = 0; i < 256; ++i) everyByte.push_back(static_cast<char>(i));
  // 65535 is the most that the 16-bit length of a DNS message can express, so this body must still
  // be accepted.
  std::string largest(65535, '\0');
  // A pattern in which lost or shifted bytes show up: 7 and 256 share no factor, so values repeat
  // only every 256 bytes. Index 37, for example, gives 259, stored as 3.
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<char>(i * 7);
  // Without a Content-Length the resolver cannot know the size in advance and has to apply its
  // limit while the data arrives.
  Reply chunkedLargest = Reply::ok(largest, "text/plain");
  chunkedLargest.chunked = true;
  // HTTP/1.0-style: no length, the body ends where the server closes (with
  // TLS's orderly end, which tells it from a cut connection).
  Reply closeDelimited = Reply::rawBytes(
      "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nConnection: close\r\n\r\n" +
      everyByte);
  closeDelimited.closeNotify = true;
  const std::vector<std::pair<std::string, Reply>> rows = {
      {"dns-message", Reply::ok(everyByte)},
      {"text/plain", Reply::ok(everyByte, "text/plain; charset=utf-8")},
      {"no media type", Reply::ok(everyByte, "")},
      {"largest DNS message, Content-Length", Reply::ok(largest)},
      {"largest DNS message, chunked", chunkedLargest},
      {"close-delimited", closeDelimited},
  };
  HttpsTestServer server(*certificate_);
  auto resolver = makeResolver(server.url());
  for (const auto& [name, reply] : rows) {
    SCOPED_TRACE(name);
    // The handler can be exchanged between rows because resolve() has waited for the previous
    // query. It gets its own copy of the reply.
    server.setHandler([reply = reply](const RecordedRequest&) { return reply; });
    Outcome outcome = resolve(*resolver, dnsQuery(7, "example.test"));
    ASSERT_TRUE(outcome.result.answer) << outcome.result.error->errorDescription();
    EXPECT_FALSE(outcome.result.error);
    // A raw reply's body holds the entire response, status line and headers included, so the
    // expected answer starts 4 bytes after the blank line's "\r\n\r\n" is found.
    const std::string expected = reply.kind == Reply::Kind::kRaw
                                     ? reply.body.substr(reply.body.find("\r\n\r\n") + 4)
                                     : reply.body;
    // EXPECT_TRUE on the comparison keeps a mismatch from printing up to 65535 binary bytes, as
    // EXPECT_EQ would.
    EXPECT_TRUE(text(*outcome.result.answer) == expected);
  }
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

TEST_F(DoHResolverTest, ReusesOneConnectionForQueriesInSequence) {
  HttpsTestServer server(*certificate_);
  auto resolver = makeResolver(server.url());
  for (std::uint16_t id = 1; id <= 3; ++id) {
    Outcome outcome = resolve(*resolver, dnsQuery(id, "example.test"));
    // The server echoes the request, so the answer must equal the query, and the differing IDs
    // rule out an answer left over from the round before.
    EXPECT_EQ(outcome.result.answer, dnsQuery(id, "example.test"));
  }
  // Each query starts only after the previous one has completed, so its connection is idle and
  // there is no reason to open a second.
  EXPECT_EQ(server.connectionsAccepted(), 1u);
}

// One row of the failure table: what the server does, what the query fails
// with, and whether the resolver logs it.
struct FailureRow {
  // Becomes part of the test's name, so it must be unique and made of letters and digits only.
  std::string name;
  Reply reply;
  DoHError::Kind kind;
  std::string payload;  // invalidResponse: exact; transport: a part of it
  std::string logLine;  // invalidResponse: exact line or empty for none;
                        // transport: always "doh transport error: <payload>"
};

// Found by googletest through the namespace of FailureRow. Without it a failing test would print
// the row as raw object bytes.
void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }

class DoHResolverFailureTest : public DoHResolverTest,
                               public ::testing::WithParamInterface<FailureRow> {};

// Runs one query against a server that gives the row's reply and checks the same failure in three
// places: the error object, the log and the FlowError made from it.
TEST_P(DoHResolverFailureTest, FailsWithItsErrorAndItsLogLine) {
  const FailureRow& row = GetParam();
  HttpsTestServer server(*certificate_, [&](const RecordedRequest&) { return row.reply; });
  auto resolver = makeResolver(server.url());

  Outcome outcome = resolve(*resolver, dnsQuery(0x1234, "example.test"));

  EXPECT_FALSE(outcome.result.answer);
  ASSERT_TRUE(outcome.result.error);
  const DoHError& error = *outcome.result.error;
  EXPECT_EQ(error.kind, row.kind);
  if (row.kind == DoHError::Kind::invalidResponse) {
    EXPECT_EQ(error.payload, row.payload);
    EXPECT_EQ(error.errorDescription(), "DoH response error: " + row.payload);
    // Of the invalid responses, only those with a wrong status are logged; an empty or oversized
    // body is reported to the caller alone.
    if (row.logLine.empty()) {
      EXPECT_THAT(logs_.lines(), IsEmpty());
    } else {
      EXPECT_THAT(logs_.lines(), ElementsAre("error [doh] " + row.logLine));
    }
  } else {
    // The text of a transport error comes from libcurl, so rows give only a part of it. An empty
    // part matches any text, which leaves ClosedMidBody checked by its kind and its log line.
    EXPECT_THAT(error.payload, HasSubstr(row.payload));
    EXPECT_EQ(error.errorDescription(), "DoH transport error: " + error.payload);
    EXPECT_THAT(logs_.lines(), ElementsAre("error [doh] doh transport error: " + error.payload));
  }
  const FlowError flowError = error.toFlowError();
  EXPECT_EQ(flowError.localizedDescription, error.errorDescription());
  EXPECT_EQ(flowError.domain, "VantelmoorDNSProxy.DoHError");
  // These numbers are what a FlowError's receiver sees, so they are fixed here and do not follow
  // from the order of the enum, which starts at 0.
  EXPECT_EQ(flowError.code, row.kind == DoHError::Kind::transport ? 1 : 2);
  // Exactly one request also means that a failed query was not sent again.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Takes its argument by value and returns it, so a table row can set the flag within an
// expression.
Reply chunked(Reply reply) {
  reply.chunked = true;
  return reply;
}

// 4465 bytes above the 65535 that the largest accepted answer has.
const std::string kOversized(70000, 'z');

INSTANTIATE_TEST_SUITE_P(
    Outcomes, DoHResolverFailureTest,
    ::testing::Values(FailureRow{"Status201", Reply::withStatus(201, "created"),
                                 DoHError::Kind::invalidResponse, "HTTP 201", "doh status 201"},
                      FailureRow{"Status204", Reply::withStatus(204),
                                 DoHError::Kind::invalidResponse, "HTTP 204", "doh status 204"},
                      FailureRow{"Status206", Reply::withStatus(206, "part"),
                                 DoHError::Kind::invalidResponse, "HTTP 206", "doh status 206"},
                      FailureRow{"Status404", Reply::withStatus(404, "not found"),
                                 DoHError::Kind::invalidResponse, "HTTP 404", "doh status 404"},
                      FailureRow{"Status503", Reply::withStatus(503, "busy"),
                                 DoHError::Kind::invalidResponse, "HTTP 503", "doh status 503"},
                      // The status decides, even when the body is too long to keep.
                      FailureRow{"Status404OversizedBody", Reply::withStatus(404, kOversized),
                                 DoHError::Kind::invalidResponse, "HTTP 404", "doh status 404"},
                      FailureRow{"EmptyBody", Reply::ok(""), DoHError::Kind::invalidResponse,
                                 "empty body", ""},
                      FailureRow{"EmptyChunkedBody", chunked(Reply::ok("")),
                                 DoHError::Kind::invalidResponse, "empty body", ""},
                      FailureRow{"OversizedBody", Reply::ok(kOversized),
                                 DoHError::Kind::invalidResponse, "oversized body", ""},
                      FailureRow{"OversizedChunkedBody", chunked(Reply::ok(kOversized)),
                                 DoHError::Kind::invalidResponse, "oversized body", ""},
                      FailureRow{"ClosedMidBody", Reply::cutOff(std::string(2000, 'a')),
                                 DoHError::Kind::transport, "", ""},
                      // Bytes that are not HTTP at all: libcurl refuses them as HTTP/0.9,
                      // a transfer failure, so this is a transport error (with libcurl the
                      // "non-HTTP response" outcome needs a response without a status).
                      FailureRow{"NotHttp", Reply::rawBytes("hello, this is not HTTP\r\n\r\n"),
                                 DoHError::Kind::transport, "HTTP/0.9", ""}),
    [](const ::testing::TestParamInfo<FailureRow>& info) { return info.param.name; });

TEST_F(DoHResolverTest, ConnectionRefusedFailsAsTransport) {
  // Has to live until the query is done: once it is destroyed, the port is free for another
  // process to take.
  RefusingPort closed;
  auto resolver = makeResolver("https://127.0.0.1:" + std::to_string(closed.port()) + "/q");

  Outcome outcome = resolve(*resolver, dnsQuery(1, "example.test"));

  ASSERT_TRUE(outcome.result.error);
  EXPECT_EQ(outcome.result.error->kind, DoHError::Kind::transport);
  EXPECT_THAT(outcome.result.error->payload, Not(IsEmpty()));
  // The wording of the refusal depends on libcurl and the system, so the log line is compared with
  // the payload that was received, not with a fixed text.
  EXPECT_THAT(logs_.lines(),
              ElementsAre("error [doh] doh transport error: " + outcome.result.error->payload));
}

TEST_F(DoHResolverTest, PlainHttpUrlFailsAsTransportWithoutSending) {
  HttpsTestServer server(*certificate_);
  // Points a plain http URL at a port where a server really listens, so the error cannot come from
  // a refused connection.
  auto resolver = makeResolver("http://127.0.0.1:" + std::to_string(server.port()) + "/q");

  Outcome outcome = resolve(*resolver, dnsQuery(1, "example.test"));

  ASSERT_TRUE(outcome.result.error);
  EXPECT_EQ(outcome.result.error->kind, DoHError::Kind::transport);
  EXPECT_THAT(logs_.lines(),
              ElementsAre("error [doh] doh transport error: " + outcome.result.error->payload));
  // No connection at all shows that the scheme was rejected before connecting, and so before any
  // part of the query could leave unencrypted.
  EXPECT_EQ(server.connectionsAccepted(), 0u);
}

TEST_F(DoHResolverTest, SilentServerTimesOutAsTransportLoggedOnce) {
  HttpsTestServer server(*certificate_, [](const RecordedRequest&) { return Reply::never(); });
  // With 0.5 as the limit without data, the whole exchange may take 1 second, so the test ends
  // soon although the server never replies.
  auto resolver = makeResolver(server.url(), 0.5);

  Outcome outcome = resolve(*resolver, dnsQuery(1, "example.test"));

  ASSERT_TRUE(outcome.result.error);
  EXPECT_EQ(outcome.result.error->kind, DoHError::Kind::transport);
  EXPECT_THAT(outcome.result.error->payload, Not(IsEmpty()));
  EXPECT_THAT(logs_.lines(),
              ElementsAre("error [doh] doh transport error: " + outcome.result.error->payload));
  // The request did arrive, so the time ran out waiting for the answer and not while connecting,
  // and the time-out did not cause a second attempt.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DoHResolverTest, ServerThatCannotBeVerifiedFailsAsTransport) {
  struct Row {
    std::string name;
    TestCertificate serverCertificate;
  };
  // Both certificates are self-signed and newly made. The first row fails because its certificate
  // is not in the trust file, the second because its only name is other.test while the URL names
  // the loopback server.
  const std::vector<Row> rows = {
      {"issuer not trusted", testing::makeSelfSignedCertificate()},
      {"trusted, but for another name", testing::makeSelfSignedCertificate({"DNS:other.test"})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Trust only the suite's certificate plus, for the second row, the
    // server's own: the name check must still refuse it.
    TempFile trust(certificate_->certificatePem +
                   (row.name == "issuer not trusted" ? "" : row.serverCertificate.certificatePem));
    // Covers the fixture's setting for this round only. It is declared after trust and so is
    // undone before that file object is destroyed, and the resolver is built while it is in force.
    ScopedEnv env("SSL_CERT_FILE", trust.path());
    HttpsTestServer server(row.serverCertificate);
    auto resolver = makeResolver(server.url());
    // logs_ collects over both rows, so each round checks that exactly one line was added and then
    // looks at the last.
    const std::size_t linesBefore = logs_.lines().size();

    Outcome outcome = resolve(*resolver, dnsQuery(1, "example.test"));

    ASSERT_TRUE(outcome.result.error);
    EXPECT_EQ(outcome.result.error->kind, DoHError::Kind::transport);
    // Tells a refused certificate from other transport errors, such as a failed connection, which
    // have the same kind.
    EXPECT_THAT(outcome.result.error->payload, HasSubstr("certificate"));
    const std::vector<std::string> lines = logs_.lines();
    ASSERT_EQ(lines.size(), linesBefore + 1);
    EXPECT_EQ(lines.back(), "error [doh] doh transport error: " + outcome.result.error->payload);
    // The handshake failed before any HTTP was sent, so the server never saw the DNS message.
    EXPECT_THAT(server.requests(), IsEmpty());
  }
}

// Handler answering "answer:" + the request body, held until the gate opens.
HttpsTestServer::Handler gatedEcho() {
  // The prefix distinguishes an answer from the request it was made from, and the echoed body ties
  // it to one particular query. With gated set, replies are held until openGate(), so a test can
  // have several queries in flight for certain.
  return [](const RecordedRequest& request) {
    Reply reply = Reply::ok("answer:" + request.body);
    reply.gated = true;
    return reply;
  };
}

using DoHResolverConcurrencyTest = DoHResolverTest;

TEST_F(DoHResolverConcurrencyTest, TwoQueriesInFlightAtOnceEachGetTheirOwnAnswer) {
  HttpsTestServer server(*certificate_, gatedEcho());
  auto resolver = makeResolver(server.url());
  const Bytes first = dnsQuery(1, "one.example.test");
  const Bytes second = dnsQuery(2, "two.example.test");
  std::promise<QueryResult> firstDone;
  std::promise<QueryResult> secondDone;
  resolver->query(first, [&](QueryResult result) { firstDone.set_value(std::move(result)); });
  resolver->query(second, [&](QueryResult result) { secondDone.set_value(std::move(result)); });

  // Both requests reach the server before either is answered.
  ASSERT_TRUE(server.waitForRequests(2));
  // Opened only now that the server holds both requests: a resolver that sent the second query
  // after the first answer would have failed the wait above.
  server.openGate();

  // Asking for the future after the callback may already have set the value is fine, because the
  // promise's shared state keeps it.
  auto firstFuture = firstDone.get_future();
  auto secondFuture = secondDone.get_future();
  ASSERT_EQ(firstFuture.wait_for(kHangGuard), std::future_status::ready);
  ASSERT_EQ(secondFuture.wait_for(kHangGuard), std::future_status::ready);
  // Each answer contains its own query, so two answers delivered to the wrong callbacks would fail
  // both checks.
  EXPECT_EQ(firstFuture.get().answer, bytes("answer:" + text(first)));
  EXPECT_EQ(secondFuture.get().answer, bytes("answer:" + text(second)));
}

TEST_F(DoHResolverConcurrencyTest, QueriesInFlightCompleteAfterTheResolverIsDropped) {
  HttpsTestServer server(*certificate_, gatedEcho());
  auto resolver = makeResolver(server.url());
  std::map<std::string, int> calls;  // written only on the resolver's thread
  CompletionCounter completed;
  // Sized in advance, so each callback assigns to its own slot and the vector never reallocates.
  std::vector<std::string> answers(2);
  for (int i = 0; i < 2; ++i) {
    resolver->query(bytes("q" + std::to_string(i)), [&, i](QueryResult result) {
      answers[static_cast<std::size_t>(i)] = result.answer ? text(*result.answer) : "error";
      // Counts calls instead of setting a flag, so a callback that ran twice would show as 2 in
      // the final comparison.
      ++calls["q" + std::to_string(i)];
      completed.add();
    });
  }
  ASSERT_TRUE(server.waitForRequests(2));

  // Drops the only reference while both replies are still held back, so the completions below have
  // to come from a resolver that no caller owns any more.
  resolver.reset();
  server.openGate();

  ASSERT_TRUE(completed.waitFor(2));
  DoHResolver::waitForReleasedThreads();  // the thread ended: no call can follow
  EXPECT_THAT(answers, ElementsAre("answer:q0", "answer:q1"));
  EXPECT_EQ(calls, (std::map<std::string, int>{{"q0", 1}, {"q1", 1}}));
}

TEST_F(DoHResolverConcurrencyTest, CompletionHandlersMayQueryAgainAndDropTheLastReference) {
  HttpsTestServer server(*certificate_);
  // Holds the resolver and both promises in one object that the callbacks share, so that the
  // resolver's lifetime depends on its own pending queries.
  struct Chain {
    std::shared_ptr<Resolver> resolver;
    std::promise<Outcome> first;
    std::promise<Outcome> second;
  };
  auto chain = std::make_shared<Chain>();
  chain->resolver = makeResolver(server.url());
  auto firstFuture = chain->first.get_future();
  auto secondFuture = chain->second.get_future();

  // The callback holds the chain, the chain holds the resolver, and the resolver holds the
  // callback until the query completes. Dropping the resolver reference in the second callback
  // breaks this circle.
  chain->resolver->query(bytes("first"), [chain](QueryResult result) {
    chain->first.set_value(Outcome{std::move(result), std::this_thread::get_id()});
    // Queries from inside a completion handler, so the resolver must not hold a lock here that
    // query() needs as well.
    chain->resolver->query(bytes("second"), [chain](QueryResult next) {
      Outcome outcome{std::move(next), std::this_thread::get_id()};
      chain->resolver.reset();  // the last reference goes on the resolver's own thread
      // Set after the reset, so when the test sees the second result the last reference is already
      // gone and waitForReleasedThreads() has a released resolver to wait for.
      chain->second.set_value(std::move(outcome));
    });
  });
  chain.reset();  // from here on only the pending queries hold the chain

  ASSERT_EQ(firstFuture.wait_for(kHangGuard), std::future_status::ready);
  ASSERT_EQ(secondFuture.wait_for(kHangGuard), std::future_status::ready);
  // get() may be called only once per future, so both outcomes are stored before the checks.
  const Outcome first = firstFuture.get();
  const Outcome second = secondFuture.get();
  EXPECT_EQ(first.result.answer, bytes("first"));
  EXPECT_EQ(second.result.answer, bytes("second"));
  EXPECT_NE(first.thread, std::this_thread::get_id());
  // Both completions ran on the same thread, which is also the one the resolver was released on,
  // so its destruction must not try to join the current thread.
  EXPECT_EQ(first.thread, second.thread);
  DoHResolver::waitForReleasedThreads();
}

TEST_F(DoHResolverConcurrencyTest, ManyConcurrentQueriesFromSeveralThreadsAllComplete) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  HttpsTestServer server(*certificate_);  // echoes each body
  auto resolver = makeResolver(server.url());
  std::mutex mu;
  std::map<std::uint16_t, int> answered;  // query ID -> completions with its own answer
  CompletionCounter completed;
  // Holds every submitter until all four have arrived, so their calls to query() overlap and are
  // not spread out by thread start-up.
  std::latch start(kThreads);
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        // Gives each query an ID of its own from 0 to 199: thread 3 with i = 49 gets 3 * 50 + 49 =
        // 199.
        const auto id = static_cast<std::uint16_t>(t * kPerThread + i);
        Bytes query = dnsQuery(id, "n" + std::to_string(id) + ".example.test");
        resolver->query(query, [&, id, query](QueryResult result) {
          {
            std::lock_guard lock(mu);
            // A right answer adds 1 and a wrong or failed one 1000, so a total of 1 means exactly
            // one completion with the right answer. Two right ones give 2, a single wrong one
            // 1000.
            answered[id] += result.answer == query ? 1 : 1000;
          }
          completed.add();
        });
      }
    });
  }
  // After the joins all 200 queries are submitted, and none of the threads uses the latch or the
  // resolver pointer any longer.
  for (auto& submitter : submitters) submitter.join();

  ASSERT_TRUE(completed.waitFor(kThreads * kPerThread));
  // Releasing the resolver and waiting for its thread rules out a late second completion that
  // would change the counts after they were checked.
  resolver.reset();
  DoHResolver::waitForReleasedThreads();
  std::lock_guard lock(mu);
  ASSERT_EQ(answered.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& [id, count] : answered) EXPECT_EQ(count, 1) << "query " << id;
  EXPECT_LE(server.connectionsAccepted(), 4u);  // at most four connections to the host
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

TEST_F(DoHResolverConcurrencyTest, QueriesBeyondTheInFlightCapStillCompleteWithinTheirLimit) {
  // More queries than the resolver hands to libcurl at once, against an
  // upstream that never answers: the ones that waited for a free stream must
  // still complete (failed, each logged once) instead of waiting forever.
  constexpr std::size_t kQueries = 100;
  HttpsTestServer server(*certificate_, [](const RecordedRequest&) { return Reply::never(); });
  // With 0.3 seconds without data and 0.6 for the exchange, even queries that wait their turn
  // should be done long before kHangGuard.
  auto resolver = makeResolver(server.url(), 0.3);
  std::mutex mu;
  std::vector<QueryResult> results;
  CompletionCounter completed;
  for (std::size_t i = 0; i < kQueries; ++i) {
    resolver->query(dnsQuery(static_cast<std::uint16_t>(i), "example.test"), [&](QueryResult r) {
      {
        std::lock_guard lock(mu);
        // Stored in completion order. The order does not matter here, since the same is expected
        // of every result.
        results.push_back(std::move(r));
      }
      completed.add();
    });
  }

  ASSERT_TRUE(completed.waitFor(kQueries));
  // Waits for the resolver's thread as well, so that a surplus completion or log line would be
  // included in the counts below.
  resolver.reset();
  DoHResolver::waitForReleasedThreads();
  std::lock_guard lock(mu);
  ASSERT_EQ(results.size(), kQueries);
  for (const QueryResult& result : results) {
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->kind, DoHError::Kind::transport);
    EXPECT_THAT(result.error->payload, Not(IsEmpty()));
  }
  // One line per query: 100 failures give 100 lines, so the queries that had to wait are logged
  // like the others, and none is logged twice.
  EXPECT_EQ(logs_.lines().size(), kQueries);
}

// ---------------------------------------------------------------------------
// End to end against unbound (HTTP/2 over TLS).

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Forwards TCP connections on a loopback port to another one and counts them.
class CountingForwarder {
 public:
  explicit CountingForwarder(std::uint16_t upstreamPort)
      : upstream_(asio::ip::make_address("127.0.0.1"), upstreamPort),
        acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Gives run() something to wait for before its thread starts; with no work queued it would
    // return immediately and nothing would be forwarded. All handlers then run on that one thread,
    // so the sockets need no lock.
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~CountingForwarder() {
    // Ends run() even though accept() always leaves another accept pending. Joining next is
    // required: destroying a joinable std::thread terminates the program, and a running handler
    // still uses the members.
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t connections() const { return connections_.load(); }

 private:
  struct Pair {
    // Initialization follows the declaration order, so client already owns the accepted socket
    // when server asks it for the executor.
    explicit Pair(tcp::socket accepted)
        : client(std::move(accepted)), server(client.get_executor()) {}
    tcp::socket client;
    tcp::socket server;
    void closeBoth() {
      // The overload with an error code does not throw. Both directions can end up here for the
      // same pair, so the sockets may already be closed.
      boost::system::error_code ignored;
      client.close(ignored);
      server.close(ignored);
    }
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      // Counts what the resolver opened, whether or not the upstream can then be reached. It is
      // atomic because the test reads it from another thread.
      ++connections_;
      auto pair = std::make_shared<Pair>(std::move(socket));
      pair->server.async_connect(upstream_, [pair](boost::system::error_code error) {
        if (error) return pair->closeBoth();
        // Starts only once the upstream is connected; until then the client's first bytes wait in
        // the socket. One pump per direction lets both sides send at the same time.
        pump(pair, pair->client, pair->server);
        pump(pair, pair->server, pair->client);
      });
      // Each async_accept takes a single connection, so it is queued again for the next one
      // without waiting for this pair to connect.
      accept();
    });
  }

  // The references from and to point into pair, so each handler must capture pair too: when the
  // last pending operation finishes, the pair and its sockets are freed.
  static void pump(std::shared_ptr<Pair> pair, tcp::socket& from, tcp::socket& to) {
    auto buffer = std::make_shared<std::array<char, 16384>>();
    from.async_read_some(asio::buffer(*buffer), [pair, &from, &to, buffer](
                                                    boost::system::error_code ec, std::size_t n) {
      // A closed connection also arrives as an error. Closing both sockets makes the other
      // direction's pending read fail too, so neither pump is left waiting.
      if (ec) return pair->closeBoth();
      // async_write finishes only when all n bytes are written, while a single async_write_some
      // might send fewer. The next read starts after that, so a slow receiver holds back the
      // sender.
      asio::async_write(to, asio::buffer(*buffer, n),
                        [pair, &from, &to, buffer](boost::system::error_code error, std::size_t) {
                          if (error) return pair->closeBoth();
                          pump(pair, from, to);
                        });
    });
  }

  tcp::endpoint upstream_;
  // Declared before acceptor_, which is built on it and has to be destroyed first.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

using DoHResolverE2ETest = DoHResolverTest;

TEST_F(DoHResolverE2ETest, ConcurrentQueriesShareOneHttp2Connection) {
  testing::UnboundDoH unbound;
  // Skips rather than fails where unbound cannot be run, since that says nothing about the
  // resolver.
  if (!unbound.started()) GTEST_SKIP() << "unbound could not be started as a DoH server";
  // Sits between the resolver and unbound to count the connections. It passes the TLS bytes on
  // unchanged, so the resolver still checks unbound's own certificate.
  CountingForwarder forwarder(unbound.dohPort());
  ScopedEnv trust("SSL_CERT_FILE", unbound.caFile());
  auto resolver =
      makeResolver("https://127.0.0.1:" + std::to_string(forwarder.port()) + "/dns-query");

  constexpr int kQueries = 20;
  std::mutex mu;
  std::vector<QueryResult> results(kQueries);
  CompletionCounter completed;
  for (int i = 0; i < kQueries; ++i) {
    resolver->query(dnsQuery(static_cast<std::uint16_t>(0x4000 + i), "www.example.test"),
                    [&, i](QueryResult result) {
                      {
                        std::lock_guard lock(mu);
                        // The slot is chosen by the captured i, not by arrival, since multiplexed
                        // answers can come back in any order. The lock is released before
                        // completed.add() wakes the test.
                        results[static_cast<std::size_t>(i)] = std::move(result);
                      }
                      completed.add();
                    });
  }
  ASSERT_TRUE(completed.waitFor(kQueries));

  std::lock_guard lock(mu);
  for (int i = 0; i < kQueries; ++i) {
    SCOPED_TRACE(i);
    const QueryResult& result = results[static_cast<std::size_t>(i)];
    ASSERT_TRUE(result.answer) << result.error->errorDescription();
    const Bytes& answer = *result.answer;
    // 12 bytes is the size of the DNS header, so the reads of answer[0] to answer[3] below stay in
    // range.
    ASSERT_GE(answer.size(), 12u);
    // Shows that every caller gets the answer with its own ID: for i = 19 the bytes are 0x40 and
    // 0x13, which give 0x4013.
    EXPECT_EQ(answer[0] * 256 + answer[1], 0x4000 + i);  // the client's own ID
    // The response code is the low four bits of the fourth header byte; the mask drops the flags
    // stored above it.
    EXPECT_EQ(answer[3] & 0x0f, 0);                      // NOERROR
    const Bytes address{192, 0, 2, 1};
    EXPECT_NE(std::search(answer.begin(), answer.end(), address.begin(), address.end()),
              answer.end());
  }
  // All twenty multiplexed: at most one connection per engine (I/O thread).
  EXPECT_LE(forwarder.connections(), DoHResolver::engineCount());
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

}  // namespace
}  // namespace vantelmoor::dnsproxy
