// The DoH resolver's contract against the scriptable HTTPS test server on
// loopback: the request it sends, the answers it returns, connection reuse,
// and every failure with its error and its log line.
#include "doh_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "testing/doh_resolver_fixture.h"

namespace vantelmoor::dnsproxy::dohtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Only the resolver's side is under test here: the server gets no handler, and the request it
// recorded is compared piece by piece with the query.
TEST_F(DoHResolverTest, PostsTheMessageUnchangedWithExactlyTheTwoMediaTypeHeaders) {
  HttpsTestServer server(*certificate);
  // The path has a query part with a percent escape. The target must arrive exactly as written, so
  // decoding %20 to a space, escaping the percent sign again or dropping the tenant part would
  // each fail the check below.
  auto resolver = makeResolver(server.url("/resolve/dns-query?tenant=a%20b"));
  const Bytes query = dnsQuery(0xBEEF, "www.example.test");

  Outcome outcome = resolve(*resolver, query);

  // The streamed text is evaluated only when the assertion fails, so the error is read only when
  // there is no answer.
  ASSERT_TRUE(outcome.result.answer) << outcome.result.error->errorDescription();
  // The outcome is delivered on another thread than the caller's, so code that handles it must not
  // count on running where the query was sent.
  EXPECT_NE(outcome.thread, std::this_thread::get_id());
  const std::vector<RecordedRequest> requests = server.requests();
  // An assertion rather than an expectation, because the next line indexes the first request. More
  // than one would mean the query was sent twice.
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/resolve/dns-query?tenant=a%20b");
  // ElementsAre with a single value also proves that the header was sent once, which the set of
  // names further down cannot show.
  EXPECT_THAT(request.headerValues("Content-Type"), ElementsAre("application/dns-message"));
  EXPECT_THAT(request.headerValues("Accept"), ElementsAre("application/dns-message"));
  EXPECT_THAT(request.headerValues("Content-Length"), ElementsAre(std::to_string(query.size())));
  std::set<std::string> names;
  // Header names are case-insensitive, so they are lowered before the comparison. The set ignores
  // order and must match as a whole: an extra header, such as a user agent added by an HTTP
  // library, fails the test.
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
  // The reply is a fixed byte because a server without a handler sends the request body back. An
  // echo of this query would be an empty body, which the resolver reports as an error.
  HttpsTestServer server(*certificate, [](const RecordedRequest&) { return Reply::ok("x"); });
  auto resolver = makeResolver(server.url());

  Outcome outcome = resolve(*resolver, Bytes{});

  EXPECT_EQ(outcome.result.answer, bytes("x"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "");
  // The length is stated even when it is zero, so the server need not guess whether a body
  // follows.
  EXPECT_THAT(server.requests()[0].headerValues("Content-Length"), ElementsAre("0"));
}

TEST_F(DoHResolverTest, ReturnsA200BodyByteForByteWhateverItsMediaType) {
  // All 256 byte values, so NUL, CR and LF are among them: an answer handled as text or as a C
  // string would come back cut or changed.
  std::string everyByte;
  for (int i = 0; i < 256; ++i) everyByte.push_back(static_cast<char>(i));
  // 65535 bytes is the most that a DNS message's 16-bit length can express, so this body must
  // still be accepted. The pattern i * 7 modulo 256 runs through every byte value before it
  // repeats (index 37 gives 259, stored as 3), so a lost or misplaced piece shows up unless it
  // shifts the data by a multiple of 256.
  std::string largest(65535, '\0');
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<char>(i * 7);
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
  // One server and one resolver serve all rows, so each way of framing a body is also tried on a
  // resolver that has just read a different one.
  HttpsTestServer server(*certificate);
  auto resolver = makeResolver(server.url());
  for (const auto& [name, reply] : rows) {
    SCOPED_TRACE(name);
    // The handler keeps its own copy of the reply and stays installed until the next row replaces
    // it. It is set before the query is sent, so no row can be answered with the reply of the row
    // before.
    server.setHandler([reply = reply](const RecordedRequest&) { return reply; });
    Outcome outcome = resolve(*resolver, dnsQuery(7, "example.test"));
    ASSERT_TRUE(outcome.result.answer) << outcome.result.error->errorDescription();
    EXPECT_FALSE(outcome.result.error);
    // A raw reply holds the whole response, head included. The expected body starts after the
    // first blank line, whose four characters CR LF CR LF are skipped.
    const std::string expected = reply.kind == Reply::Kind::kRaw
                                     ? reply.body.substr(reply.body.find("\r\n\r\n") + 4)
                                     : reply.body;
    // Compared inside EXPECT_TRUE so that a failure does not print up to 65535 bytes twice.
    EXPECT_TRUE(text(*outcome.result.answer) == expected);
  }
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

TEST_F(DoHResolverTest, ReusesOneConnectionForQueriesInSequence) {
  HttpsTestServer server(*certificate);
  auto resolver = makeResolver(server.url());
  // Each query is answered before the next one starts, so one connection is enough. The message
  // IDs differ, so an answer left over from an earlier query would not match.
  for (std::uint16_t id = 1; id <= 3; ++id) {
    Outcome outcome = resolve(*resolver, dnsQuery(id, "example.test"));
    EXPECT_EQ(outcome.result.answer, dnsQuery(id, "example.test"));
  }
  EXPECT_EQ(server.connectionsAccepted(), 1u);
}

// One row of the failure table: what the server does, what the query fails
// with, and whether the resolver logs it.
struct FailureRow {
  // Also becomes the last part of the test's name, so it may hold only letters and digits and must
  // be unique in the table.
  std::string name;
  Reply reply;
  // Decides which branch of the test runs, and so whether the payload is matched in full or in
  // part.
  DoHError::Kind kind;
  std::string payload;  // invalidResponse: exact; transport: a part of it
  std::string logLine;  // invalidResponse: exact line or empty for none;
                        // transport: always "doh transport error: <payload>"
};

// Found by GoogleTest through argument-dependent lookup, so it must stay in the namespace of
// FailureRow. Without it, a failing row would be printed as raw bytes.
void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }

class DoHResolverFailureTest : public DoHResolverTest,
                               public ::testing::WithParamInterface<FailureRow> {};

TEST_P(DoHResolverFailureTest, FailsWithItsErrorAndItsLogLine) {
  const FailureRow& row = GetParam();
  HttpsTestServer server(*certificate, [&](const RecordedRequest&) { return row.reply; });
  auto resolver = makeResolver(server.url());

  Outcome outcome = resolve(*resolver, dnsQuery(0x1234, "example.test"));

  EXPECT_FALSE(outcome.result.answer);
  ASSERT_TRUE(outcome.result.error);
  const DoHError& error = *outcome.result.error;
  EXPECT_EQ(error.kind, row.kind);
  // The resolver words its invalid responses itself, so they can be compared exactly. A transport
  // error carries text from the layers below, so the row names only a part, and the other strings
  // are checked against the payload actually received.
  if (row.kind == DoHError::Kind::kInvalidResponse) {
    EXPECT_EQ(error.payload, row.payload);
    EXPECT_EQ(error.errorDescription(), "DoH response error: " + row.payload);
    if (row.logLine.empty()) {
      EXPECT_THAT(logs_.lines(), IsEmpty());
    } else {
      // ElementsAre with one element means logged exactly once.
      EXPECT_THAT(logs_.lines(), ElementsAre("error [doh] " + row.logLine));
    }
  } else {
    EXPECT_THAT(error.payload, HasSubstr(row.payload));
    EXPECT_EQ(error.errorDescription(), "DoH transport error: " + error.payload);
    EXPECT_THAT(logs_.lines(), ElementsAre("error [doh] doh transport error: " + error.payload));
  }
  const FlowError flowError = error.toFlowError();
  EXPECT_EQ(flowError.localizedDescription, error.errorDescription());
  EXPECT_EQ(flowError.domain, "VantelmoorDNSProxy.DoHError");
  // The numeric codes tell the kinds apart once the error is a FlowError: 1 for transport, 2 for
  // an invalid response.
  EXPECT_EQ(flowError.code, row.kind == DoHError::Kind::kTransport ? 1 : 2);
  // A failed query is not sent again, even when the connection broke in the middle of the reply.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Takes the reply by value, so that a temporary can be changed inside the table's expressions.
Reply chunked(Reply reply) {
  reply.chunked = true;
  return reply;
}

// 4465 bytes more than the 65535 that a DNS message can have.
const std::string kOversized(70000, 'z');

// Any status but 200 is an invalid response, other 2xx codes included, and is logged. A 200 whose
// body is empty or too long has the same kind but leaves no log line. Both body faults appear with
// a declared length and chunked, because a chunked body's size is known only as it arrives.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, DoHResolverFailureTest,
    ::testing::Values(FailureRow{"Status201", Reply::withStatus(201, "created"),
                                 DoHError::Kind::kInvalidResponse, "HTTP 201", "doh status 201"},
                      FailureRow{"Status204", Reply::withStatus(204),
                                 DoHError::Kind::kInvalidResponse, "HTTP 204", "doh status 204"},
                      FailureRow{"Status206", Reply::withStatus(206, "part"),
                                 DoHError::Kind::kInvalidResponse, "HTTP 206", "doh status 206"},
                      FailureRow{"Status404", Reply::withStatus(404, "not found"),
                                 DoHError::Kind::kInvalidResponse, "HTTP 404", "doh status 404"},
                      FailureRow{"Status503", Reply::withStatus(503, "busy"),
                                 DoHError::Kind::kInvalidResponse, "HTTP 503", "doh status 503"},
                      // The status decides, even when the body is too long to keep.
                      FailureRow{"Status404OversizedBody", Reply::withStatus(404, kOversized),
                                 DoHError::Kind::kInvalidResponse, "HTTP 404", "doh status 404"},
                      FailureRow{"EmptyBody", Reply::ok(""), DoHError::Kind::kInvalidResponse,
                                 "empty body", ""},
                      FailureRow{"EmptyChunkedBody", chunked(Reply::ok("")),
                                 DoHError::Kind::kInvalidResponse, "empty body", ""},
                      FailureRow{"OversizedBody", Reply::ok(kOversized),
                                 DoHError::Kind::kInvalidResponse, "oversized body", ""},
                      FailureRow{"OversizedChunkedBody", chunked(Reply::ok(kOversized)),
                                 DoHError::Kind::kInvalidResponse, "oversized body", ""},
                      FailureRow{"ClosedMidBody", Reply::cutOff(std::string(2000, 'a')),
                                 DoHError::Kind::kTransport, "", ""},
                      // Bytes that are not HTTP at all: the HTTP/1.1 parser refuses
                      // them (HTTP/0.9 is not accepted), the connection ends, and this
                      // is a transport error.
                      FailureRow{"NotHttp", Reply::rawBytes("hello, this is not HTTP\r\n\r\n"),
                                 DoHError::Kind::kTransport, "HTTP/0.9", ""}),
    [](const ::testing::TestParamInfo<FailureRow>& info) { return info.param.name; });

TEST_F(DoHResolverTest, ConnectionRefusedFailsAsTransport) {
  RefusingPort closed;
  auto resolver = makeResolver("https://127.0.0.1:" + std::to_string(closed.port()) + "/q");

  Outcome outcome = resolve(*resolver, dnsQuery(1, "example.test"));

  ASSERT_TRUE(outcome.result.error);
  EXPECT_EQ(outcome.result.error->kind, DoHError::Kind::kTransport);
  // The wording comes from below the resolver, so the test asks only that there is some, and that
  // the log line carries the same text.
  EXPECT_THAT(outcome.result.error->payload, Not(IsEmpty()));
  EXPECT_THAT(logs_.lines(),
              ElementsAre("error [doh] doh transport error: " + outcome.result.error->payload));
}

TEST_F(DoHResolverTest, PlainHttpUrlFailsAsTransportWithoutSending) {
  HttpsTestServer server(*certificate);
  // The port belongs to a listening server, so a connection attempt would succeed and be counted.
  // The zero at the end therefore shows that the URL's scheme was refused before any connection
  // was made.
  auto resolver = makeResolver("http://127.0.0.1:" + std::to_string(server.port()) + "/q");

  Outcome outcome = resolve(*resolver, dnsQuery(1, "example.test"));

  ASSERT_TRUE(outcome.result.error);
  EXPECT_EQ(outcome.result.error->kind, DoHError::Kind::kTransport);
  EXPECT_THAT(logs_.lines(),
              ElementsAre("error [doh] doh transport error: " + outcome.result.error->payload));
  EXPECT_EQ(server.connectionsAccepted(), 0u);
}

TEST_F(DoHResolverTest, SilentServerTimesOutAsTransportLoggedOnce) {
  HttpsTestServer server(*certificate, [](const RecordedRequest&) { return Reply::never(); });
  // A short timeout, since the test has to wait for all of it.
  auto resolver = makeResolver(server.url(), 0.5);

  Outcome outcome = resolve(*resolver, dnsQuery(1, "example.test"));

  ASSERT_TRUE(outcome.result.error);
  EXPECT_EQ(outcome.result.error->kind, DoHError::Kind::kTransport);
  EXPECT_THAT(outcome.result.error->payload, Not(IsEmpty()));
  EXPECT_THAT(logs_.lines(),
              ElementsAre("error [doh] doh transport error: " + outcome.result.error->payload));
  // The request did arrive, so it was the wait for the reply that timed out, not the connecting,
  // and the timeout did not cause a second attempt.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DoHResolverTest, ServerThatCannotBeVerifiedFailsAsTransport) {
  struct Row {
    std::string name;
    TestCertificate serverCertificate;
  };
  // Each row fails one check alone: the first certificate has no trusted issuer, while the second
  // is trusted but issued for a name that the URL does not use.
  const std::vector<Row> rows = {
      {"issuer not trusted", testing::makeSelfSignedCertificate()},
      {"trusted, but for another name", testing::makeSelfSignedCertificate({"DNS:other.test"})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Trust only the suite's certificate plus, for the second row, the
    // server's own: the name check must still refuse it.
    TempFile trust(certificate->certificatePem +
                   (row.name == "issuer not trusted" ? "" : row.serverCertificate.certificatePem));
    // Set before the resolver is made, so that the resolver can only see this row's trust file.
    // Destruction runs in reverse order: resolver and server go first, then the variable is
    // restored, and the file is removed last.
    ScopedEnv env("SSL_CERT_FILE", trust.path());
    HttpsTestServer server(row.serverCertificate);
    auto resolver = makeResolver(server.url());
    // The log is shared by both rows, so each row counts the lines it adds instead of expecting a
    // log with one line.
    const std::size_t linesBefore = logs_.lines().size();

    Outcome outcome = resolve(*resolver, dnsQuery(1, "example.test"));

    ASSERT_TRUE(outcome.result.error);
    EXPECT_EQ(outcome.result.error->kind, DoHError::Kind::kTransport);
    // Tells a refused certificate from other transport errors, such as a refused connection or a
    // timeout, which would otherwise pass as well.
    EXPECT_THAT(outcome.result.error->payload, HasSubstr("certificate"));
    const std::vector<std::string> lines = logs_.lines();
    ASSERT_EQ(lines.size(), linesBefore + 1);
    EXPECT_EQ(lines.back(), "error [doh] doh transport error: " + outcome.result.error->payload);
    // The query must not leave before the server is verified. Connections are not counted here,
    // because the TLS handshake needs one in order to fail.
    EXPECT_THAT(server.requests(), IsEmpty());
  }
}

}  // namespace
}  // namespace vantelmoor::dnsproxy::dohtest
