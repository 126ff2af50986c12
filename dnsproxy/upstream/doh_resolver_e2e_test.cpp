// The DoH resolver end to end against unbound (HTTP/2 over TLS) on
// loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "doh_resolver.h"
#include "testing/dns_test_server.h"
#include "testing/doh_resolver_fixture.h"
#include "testing/unbound_doh.h"

namespace vantelmoor::dnsproxy::dohtest {
namespace {

using testing::DnsTestServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

// Forwards TCP connections on a loopback port to another one and counts them.
class CountingForwarder {
 public:
  // Binding to port 0 lets the system pick a free port, which port() reads back. The first accept
  // is queued before the thread starts, because run() returns at once when the io_context has no
  // work.
  explicit CountingForwarder(std::uint16_t upstreamPort)
      : upstream_(asio::ip::make_address("127.0.0.1"), upstreamPort),
        acceptor_(ioc_, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // stop() makes run() return even with an accept or transfers pending. The join comes before the
  // members are destroyed, so no handler can still be using them.
  ~CountingForwarder() {
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Atomic because the forwarder's thread increments the count while the test's thread reads it.
  std::size_t connections() const { return connections_.load(); }

 private:
  // The two ends of one forwarded connection. Pending handlers share ownership, so the sockets
  // live until both directions have stopped.
  struct Pair {
    // client is declared before server and so is initialised first; server can then take its
    // executor from it, putting both on the same io_context.
    explicit Pair(Tcp::socket accepted)
        : client(std::move(accepted)), server(client.get_executor()) {}
    Tcp::socket client;
    Tcp::socket server;
    // Closing both sockets aborts the other direction's pending operation, whose handler then ends
    // up here as well. The error_code overloads keep such a repeated close from throwing.
    void closeBoth() {
      boost::system::error_code ignored;
      client.close(ignored);
      server.close(ignored);
    }
  };

  // Keeps one accept pending: the handler queues the next one after taking a connection, and an
  // accept error ends the chain.
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, Tcp::socket socket) {
      if (ec) return;
      // Counted before the upstream connect, so a connection counts even if the target then
      // refuses it.
      ++connections_;
      auto pair = std::make_shared<Pair>(std::move(socket));
      pair->server.async_connect(upstream_, [pair](boost::system::error_code error) {
        if (error) return pair->closeBoth();
        // Two independent pumps, one per direction, since either side may send at any time.
        pump(pair, pair->client, pair->server);
        pump(pair, pair->server, pair->client);
      });
      accept();
    });
  }

  // Copies one direction by alternating a read and a full write, so a slow receiver holds back
  // further reads. from and to refer to sockets inside the pair: the captured pair keeps them
  // valid, and the captured buffer outlives the write. End of stream counts as an error here, so
  // one side closing ends both directions.
  static void pump(std::shared_ptr<Pair> pair, Tcp::socket& from, Tcp::socket& to) {
    auto buffer = std::make_shared<std::array<char, 16384>>();
    from.async_read_some(asio::buffer(*buffer), [pair, &from, &to, buffer](
                                                    boost::system::error_code ec, std::size_t n) {
      if (ec) return pair->closeBoth();
      asio::async_write(to, asio::buffer(*buffer, n),
                        [pair, &from, &to, buffer](boost::system::error_code error, std::size_t) {
                          if (error) return pair->closeBoth();
                          pump(pair, from, to);
                        });
    });
  }

  Tcp::endpoint upstream_;
  // Declared before acceptor_, which is built on it and must be destroyed first.
  asio::io_context ioc_;
  Tcp::acceptor acceptor_;
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

using DoHResolverE2ETest = DoHResolverTest;

TEST_F(DoHResolverE2ETest, ConcurrentQueriesShareOneHttp2Connection) {
  testing::UnboundDoH unbound;
  if (!unbound.started()) GTEST_SKIP() << "unbound could not be started as a DoH server";
  CountingForwarder forwarder(unbound.dohPort());
  // Must be set before the resolver is built, because the CA bundle is chosen at construction.
  ScopedEnv trust("SSL_CERT_FILE", unbound.caFile());
  auto resolver =
      makeResolver("https://127.0.0.1:" + std::to_string(forwarder.port()) + "/dns-query");

  constexpr int kQueries = 20;
  std::mutex mu;
  std::vector<QueryResult> results(kQueries);
  CompletionCounter completed;
  for (int i = 0; i < kQueries; ++i) {
    // A distinct ID and result slot per query expose answers delivered to the wrong callback. The
    // result is stored before add(), so all slots are filled once waitFor(kQueries) succeeds.
    resolver->query(dnsQuery(static_cast<std::uint16_t>(0x4000 + i), "www.example.test"),
                    [&, i](QueryResult result) {
                      {
                        std::lock_guard lock(mu);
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
    // A DNS header is 12 bytes; this guards the indexed reads below.
    ASSERT_GE(answer.size(), 12u);
    // The ID is big-endian: for i = 5 the bytes are 0x40 and 0x05, and 64 * 256 + 5 = 0x4005.
    EXPECT_EQ(answer[0] * 256 + answer[1], 0x4000 + i);  // the client's own ID
    EXPECT_EQ(answer[3] & 0x0f, 0);                      // NOERROR
    const Bytes address{192, 0, 2, 1};
    EXPECT_NE(std::search(answer.begin(), answer.end(), address.begin(), address.end()),
              answer.end());
  }
  // All twenty multiplexed: at most one connection per engine (I/O thread).
  EXPECT_LE(forwarder.connections(), DoHResolver::engineCount());
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

// The resolver's host: a name only the test's own DNS server knows (the
// test certificate names it too).
const std::string kDoHHost = "doh.vantelmoor.test";

// Looks for the four raw address bytes anywhere in the message instead of parsing its records.
bool answersWithTheRecord(const QueryResult& result) {
  if (!result.answer) return false;
  const Bytes address{192, 0, 2, 1};
  return std::search(result.answer->begin(), result.answer->end(), address.begin(),
                     address.end()) != result.answer->end();
}

std::string describe(const QueryResult& result) {
  return result.error ? result.error->errorDescription() : "answered";
}

TEST_F(DoHResolverE2ETest, BootstrapServerResolvesTheHostOnceForManyConnections) {
  testing::UnboundDoH unbound;
  if (!unbound.started()) GTEST_SKIP() << "unbound could not be started as a DoH server";
  CountingForwarder forwarder(unbound.dohPort());
  ScopedEnv trust("SSL_CERT_FILE", unbound.caFile());
  DnsTestServer dns;
  // With a TTL of 300 s the background refresh is due after 225 s, long after this test ends, so a
  // second look-up would mean the cache was not used.
  dns.answer(kDoHHost, "127.0.0.1", 300);
  UpstreamOptions upstream;
  upstream.bootstrapServers = {dns.address()};
  auto resolver = std::make_shared<DoHResolver>(
      "https://" + kDoHHost + ":" + std::to_string(forwarder.port()) + "/dns-query", 5.0, 0,
      ConnectionHealth{}, upstream);

  // May exceed kMaxConnections: that limits connections held together, while the forwarder counts
  // them over time.
  constexpr std::size_t kConnections = 6;
  for (std::size_t i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    const Outcome outcome = resolve(*resolver, dnsQuery(0x5000, "www.example.test"));
    EXPECT_TRUE(answersWithTheRecord(outcome.result)) << describe(outcome.result);
    resolver->retireConnections();  // the next query opens a fresh connection
  }
  EXPECT_EQ(forwarder.connections(), kConnections);
  EXPECT_EQ(dns.questions(kDoHHost, 1), 1u);
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

// A TTL of 0 and no minimum: every fresh connection looks the name up again
// in the background. With the server gone those look-ups fail, and the
// connections go on to the last known address.
TEST_F(DoHResolverE2ETest, KnownAddressesServeWhileTheBootstrapServerIsDown) {
  testing::UnboundDoH unbound;
  if (!unbound.started()) GTEST_SKIP() << "unbound could not be started as a DoH server";
  ScopedEnv trust("SSL_CERT_FILE", unbound.caFile());
  DnsTestServer dns;
  dns.answer(kDoHHost, "127.0.0.1", 0);
  UpstreamOptions upstream;
  upstream.bootstrapServers = {dns.address()};
  ConnectionHealth health;
  health.minAddressTtl = std::chrono::seconds(0);
  auto resolver = std::make_shared<DoHResolver>(
      "https://" + kDoHHost + ":" + std::to_string(unbound.dohPort()) + "/dns-query", 5.0, 0,
      health, upstream);
  // Must succeed before the DNS server stops, since it is what puts an address in the cache.
  const Outcome first = resolve(*resolver, dnsQuery(0x5100, "www.example.test"));
  ASSERT_TRUE(answersWithTheRecord(first.result)) << describe(first.result);

  dns.stop();
  const auto failedLookUp = [&] {
    const auto lines = logs_.lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("error [doh] cannot resolve " + kDoHHost) != std::string::npos &&
             line.find("; keeping its last known addresses") != std::string::npos;
    });
  };
  // Until a look-up has failed, and once more after: every query answered
  // on a fresh connection.
  bool failedBefore = false;
  for (int i = 0; !failedBefore; ++i) {
    SCOPED_TRACE(i);
    // Checked before the query, so the round that first sees the log line still sends one. If a
    // look-up fails during round 2, round 3 notices it, queries once more and ends the loop.
    failedBefore = failedLookUp();
    resolver->retireConnections();
    const Outcome outcome = resolve(*resolver, dnsQuery(0x5101, "www.example.test"));
    ASSERT_TRUE(answersWithTheRecord(outcome.result)) << describe(outcome.result);
  }
  // Rules out other log lines, such as a transport error from one of the queries.
  for (const std::string& line : logs_.lines()) {
    EXPECT_THAT(line, ::testing::HasSubstr("keeping its last known addresses"));
  }
}

// Nothing known and a server that never answers: the query fails within
// its budget with the resolver's usual transport error line.
TEST_F(DoHResolverTest, SilentBootstrapServerFailsTheQueryWithinItsBudget) {
  DnsTestServer dns;
  dns.answer(kDoHHost, "127.0.0.1", 300);
  // The server knows the record but withholds it, so the failure comes from silence and not from a
  // missing name.
  dns.silent(true);
  UpstreamOptions upstream;
  upstream.bootstrapServers = {dns.address()};
  auto resolver = std::make_shared<DoHResolver>("https://" + kDoHHost + "/dns-query", 5.0, 0,
                                                ConnectionHealth{}, upstream);
  const Outcome outcome = resolve(*resolver, dnsQuery(0x5200, "www.example.test"));
  // The part after the host is c-ares' own text for a time-out.
  const std::string error = "cannot resolve " + kDoHHost + ": Timeout while contacting DNS servers";
  ASSERT_TRUE(outcome.result.error);
  EXPECT_EQ(*outcome.result.error, (DoHError{DoHError::Kind::kTransport, error}));
  EXPECT_THAT(logs_.lines(), ElementsAre("error [doh] doh transport error: " + error));
  // A lower bound, because c-ares may repeat a question that gets no reply.
  EXPECT_GE(dns.questions(kDoHHost, 1), 1u);
}

TEST_F(DoHResolverTest, UnusableBootstrapServerFailsEveryQuery) {
  UpstreamOptions upstream;
  upstream.bootstrapServers = {"dns.example"};
  // Construction still succeeds: makeHostAddresses() returns null for an unusable entry, and the
  // error surfaces when a query is made.
  auto resolver = std::make_shared<DoHResolver>("https://" + kDoHHost + "/dns-query", 5.0, 0,
                                                ConnectionHealth{}, upstream);
  const Outcome outcome = resolve(*resolver, dnsQuery(0x5300, "www.example.test"));
  ASSERT_TRUE(outcome.result.error);
  EXPECT_EQ(outcome.result.error->payload,
            "invalid bootstrap DNS server \"dns.example\": not a numeric IP address");
}

}  // namespace
}  // namespace vantelmoor::dnsproxy::dohtest
