// The HTTP/1.1 session through the resolver against an HTTPS/1.1 server of
// the test's own that writes each answer in the smallest TLS records: one
// byte per record splits the status line, every header, each chunk-size
// line, chunk body and trailer, so each reaches the session in pieces the
// parser cannot take alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doh_resolver.h"
#include "testing/doh_resolver_fixture.h"

namespace vantelmoor::dnsproxy::dohtest {
namespace {

using ::testing::IsEmpty;

struct SplitRow {
  std::string name;
  Reply reply;
  std::string answer;  // what the query completes with
};

void PrintTo(const SplitRow& row, std::ostream* out) { *out << row.name; }

Reply inRecords(Reply reply, std::size_t recordSize) {
  reply.recordSize = recordSize;
  return reply;
}

Reply chunkedWithTrailers(std::string body, std::size_t chunks) {
  Reply reply = Reply::ok(std::move(body));
  reply.chunked = true;
  reply.chunks = chunks;
  reply.trailers = {"X-Checksum: 1234", "X-Served-By: test"};
  return reply;
}

const std::string kAnswer = "answer bytes \r\n0\r\n\r\n of a DNS message";

class Http1SplitTest : public DoHResolverTest, public ::testing::WithParamInterface<SplitRow> {};

// Three queries in turn on one kept-alive connection: each answer arrives
// whole, and the connection stays usable after each.
TEST_P(Http1SplitTest, AnswerSplitIntoTinyRecordsArrivesWhole) {
  const SplitRow& row = GetParam();
  HttpsTestServer server(*certificate, [&](const RecordedRequest&) { return row.reply; });
  auto resolver = makeResolver(server.url());

  for (std::uint16_t id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    Outcome outcome = resolve(*resolver, testing::dnsQuery(id, "example.test"));
    ASSERT_TRUE(outcome.result.answer) << outcome.result.error->errorDescription();
    EXPECT_EQ(text(*outcome.result.answer), row.answer);
  }
  const bool keptAlive = row.reply.kind == Reply::Kind::kRespond;
  EXPECT_EQ(server.connectionsAccepted(), keptAlive ? 1u : 3u);
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

Reply closeDelimitedInRecords() {
  Reply reply = Reply::rawBytes(
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nConnection: close\r\n\r\n" +
      kAnswer);
  reply.closeNotify = true;
  reply.recordSize = 1;
  return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Http1SplitTest,
    ::testing::Values(
        SplitRow{"ContentLengthOneBytePerRecord", inRecords(Reply::ok(kAnswer), 1), kAnswer},
        SplitRow{"ChunkedWithTrailersOneBytePerRecord",
                 inRecords(chunkedWithTrailers(kAnswer, 3), 1), kAnswer},
        SplitRow{"ChunkedWithTrailersThreeBytesPerRecord",
                 inRecords(chunkedWithTrailers(kAnswer, 5), 3), kAnswer},
        // Records that straddle the head, each chunk and the trailers.
        SplitRow{"ChunkedWithTrailersSevenBytesPerRecord",
                 inRecords(chunkedWithTrailers(kAnswer, 4), 7), kAnswer},
        // The whole answer in one record.
        SplitRow{"ChunkedWithTrailersWhole", chunkedWithTrailers(kAnswer, 3), kAnswer},
        SplitRow{"InterimThenCloseDelimitedOneBytePerRecord", closeDelimitedInRecords(), kAnswer}),
    [](const ::testing::TestParamInfo<SplitRow>& info) { return info.param.name; });

}  // namespace
}  // namespace vantelmoor::dnsproxy::dohtest
