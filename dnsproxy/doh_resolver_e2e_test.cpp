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
#include "testing/doh_resolver_fixture.h"
#include "testing/unbound_doh.h"

namespace vantelmoor::dnsproxy::dohtest {
namespace {

using ::testing::IsEmpty;

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

// Forwards TCP connections on a loopback port to another one and counts them.
class CountingForwarder {
 public:
  explicit CountingForwarder(std::uint16_t upstreamPort)
      : upstream_(asio::ip::make_address("127.0.0.1"), upstreamPort),
        acceptor_(ioc_, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The first accept is queued before the thread starts: io_context::run() returns as soon as it
    // has no work, so a thread started first could end before there is a connection to wait for.
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~CountingForwarder() {
    // stop() makes run() return although an accept is still pending, and the join must finish
    // before the members the handlers use are destroyed.
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t connections() const { return connections_.load(); }

 private:
  struct Pair {
    // server takes its executor from client, not from the moved-from accepted, so client must stay
    // declared before server.
    explicit Pair(Tcp::socket accepted)
        : client(std::move(accepted)), server(client.get_executor()) {}
    Tcp::socket client;
    Tcp::socket server;
    void closeBoth() {
      boost::system::error_code ignored;
      client.close(ignored);
      server.close(ignored);
    }
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, Tcp::socket socket) {
      if (ec) return;
      // Counted on accept, before the upstream connect, so a connection whose upstream side fails
      // still counts.
      ++connections_;
      auto pair = std::make_shared<Pair>(std::move(socket));
      pair->server.async_connect(upstream_, [pair](boost::system::error_code error) {
        if (error) return pair->closeBoth();
        pump(pair, pair->client, pair->server);
        pump(pair, pair->server, pair->client);
      });
      accept();
    });
  }

  // Copies one direction by calling itself again after each completed write, so bytes keep their
  // order. The captured pair keeps alive the two sockets that from and to refer to, and buffer
  // must outlive both operations.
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
  // Replaces the fixture's trust file for this test, and is set before the resolver is made so
  // that the resolver meets unbound's own CA.
  ScopedEnv trust("SSL_CERT_FILE", unbound.caFile());
  auto resolver =
      makeResolver("https://127.0.0.1:" + std::to_string(forwarder.port()) + "/dns-query");

  constexpr int kQueries = 20;
  std::mutex mu;
  std::vector<QueryResult> results(kQueries);
  CompletionCounter completed;
  for (int i = 0; i < kQueries; ++i) {
    // The ID encodes the slot: query 5 is sent as 0x4005 and its result goes to results[5],
    // whatever order the completions arrive in. That is why i is captured by value while the rest
    // is shared by reference.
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
    ASSERT_GE(answer.size(), 12u);
    // The ID is big-endian on the wire: for i = 5 the bytes are 0x40 and 0x05, and 64 * 256 + 5 is
    // 0x4005.
    EXPECT_EQ(answer[0] * 256 + answer[1], 0x4000 + i);  // the client's own ID
    EXPECT_EQ(answer[3] & 0x0f, 0);                      // NOERROR
    const Bytes address{192, 0, 2, 1};
    // Looks for the four address bytes anywhere in the message, so the records need not be parsed.
    EXPECT_NE(std::search(answer.begin(), answer.end(), address.begin(), address.end()),
              answer.end());
  }
  // All twenty multiplexed: at most one connection per engine (I/O thread).
  EXPECT_LE(forwarder.connections(), DoHResolver::engineCount());
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

}  // namespace
}  // namespace vantelmoor::dnsproxy::dohtest
