// The TLS connection's socket paths against the scripted HTTP/2 server over
// loopback: writes that the socket cannot take at once, and records that
// OpenSSL has read ahead while the socket shows nothing more; and its
// connecting to a name with several addresses (Happy Eyeballs) against the
// HTTPS/1.1 test server, one address dropping SYNs. The test owns the
// connection as the resolver's engine does, so it knows when a flush has
// returned.
#include "tls_connection.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "happy_eyeballs.h"
#include "testing/certificate_fixture.h"
#include "testing/dns_test_server.h"
#include "testing/h2_test_server.h"
#include "testing/https_test_server.h"

namespace vantelmoor::dnsproxy::upstream {
namespace {

using testing::H2ServerScript;
using testing::H2TestServer;
using namespace std::chrono_literals;

// Safety net for waits: far beyond anything under test.
constexpr auto kHangGuard = 60s;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// The client's TLS settings as the resolver's engines make them (ALPN h2
// then http/1.1, read-ahead), trusting the test certificate.
std::unique_ptr<SSL_CTX, SslCtxDeleter> clientContext(const std::string& trustFile) {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw std::runtime_error("SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx.get(), trustFile.c_str(), nullptr) != 1) {
    throw std::runtime_error("cannot load " + trustFile);
  }
  static const unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn);
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

// Owns one connection to 127.0.0.1:port on an I/O thread of its own, as the
// resolver's engine does: queries wait in line, start while the session
// takes them, and every pass ends with a flush. Outcomes by request text.
class Driver : public ExchangeSink, public ConnectionEvents {
 public:
  Driver(SSL_CTX* ctx, std::uint16_t port)
      : Driver(ctx,
               Target{"127.0.0.1", std::to_string(port), "127.0.0.1:" + std::to_string(port),
                      "/dns-query", true},
               nullptr) {}
  // A host name, found through `addresses`.
  Driver(SSL_CTX* ctx, Target target, std::shared_ptr<HostAddresses> addresses)
      : target_(std::move(target)),
        connection_(std::make_shared<TlsConnection>(ioc_, ctx, target_, *this, *this, kHangGuard,
                                                    "60 s", health_, std::move(addresses))) {
    boost::asio::post(ioc_, [this] { connection_->open(); });
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Driver() override {
    boost::asio::post(ioc_, [this] {
      connection_->close("test over");
      work_.reset();
    });
    thread_.join();
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // On the I/O thread: queues the requests, starts those the session
  // takes, flushes, and returns how many started.
  std::size_t send(const std::vector<std::string>& requests) {
    std::promise<std::size_t> started;
    boost::asio::post(ioc_, [&] {
      for (const std::string& request : requests) {
        Exchange& exchange = exchanges_.emplace_back();
        exchange.request.assign(request.begin(), request.end());
        exchange.deadline = Clock::now() + kHangGuard;
        waiting_.push_back(&exchange);
      }
      if (!closedReason_.empty()) closed(*connection_, closedReason_, false);
      const std::size_t count = startWaiting();
      connection_->flush();
      started.set_value(count);
    });
    return started.get_future().get();
  }

  // The outcomes once `count` are in (fewer if the guard passed first).
  std::map<std::string, std::string> waitForOutcomes(std::size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kHangGuard, [&] { return outcomes_.size() >= count; });
    return outcomes_;
  }

 private:
  std::size_t startWaiting() {
    std::size_t started = 0;
    while (!waiting_.empty() && connection_->state() == TlsConnection::State::kOpen &&
           connection_->session()->canStart()) {
      connection_->start(*waiting_.front());
      waiting_.pop_front();
      ++started;
    }
    return started;
  }
  void record(const Exchange& exchange, std::string outcome) {
    std::lock_guard lock(mu_);
    outcomes_[text(exchange.request)] = std::move(outcome);
    changed_.notify_all();
  }

  void pass(TlsConnection& connection) override {
    startWaiting();
    connection.flush();
  }
  void closed(TlsConnection&, const std::string& reason, bool) override {
    closedReason_ = reason;
    for (Exchange* exchange : waiting_) record(*exchange, "closed: " + reason);
    waiting_.clear();
  }
  void answered(Exchange& exchange) override {
    record(exchange, exchange.status == 200 ? text(exchange.body)
                                            : "status " + std::to_string(exchange.status));
  }
  void failed(Exchange& exchange, const std::string& reason) override {
    record(exchange, "failed: " + reason);
  }
  void refused(Exchange& exchange) override { record(exchange, "refused"); }

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      ioc_.get_executor()};
  Target target_;
  ConnectionHealth health_;
  std::deque<Exchange> exchanges_;  // stable addresses; the I/O thread's
  std::deque<Exchange*> waiting_;
  std::string closedReason_;                   // once the connection has ended
  std::shared_ptr<TlsConnection> connection_;  // gone before the exchanges
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::string> outcomes_;
  std::thread thread_;
};

// Requests "<i>:" padded with a letter to `size` bytes, and the server's
// answer to each ("answer:" + the request).
struct Load {
  std::vector<std::string> requests;
  std::map<std::string, std::string> answers;
  std::size_t bytes = 0;

  Load(std::size_t count, std::size_t size) {
    for (std::size_t i = 0; i < count; ++i) {
      std::string request = std::to_string(i) + ":";
      request.resize(std::max(size, request.size()), static_cast<char>('a' + i % 26));
      answers[request] = "answer:" + request;
      bytes += request.size();
      requests.push_back(std::move(request));
    }
  }
};

// The most a TCP socket's send buffer grows to by itself (tcp_wmem's
// maximum), 0 if unknown.
std::size_t sendBufferCeiling() {
  std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0;
  std::size_t initial = 0;
  std::size_t most = 0;
  return wmem >> least >> initial >> most ? most : 0;
}

class TlsConnectionTest : public testing::CertificateFixture {
 protected:
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx_ = clientContext(trustFile->path());
};

// The server stops reading with a small receive buffer while 100 streams
// of 60,000 bytes go out: more than the client's send buffer and the
// server's receive queue can hold, so the flush ends with bytes OpenSSL
// could not write. Once the server reads again, the same bytes go on and
// every stream gets its own answer.
TEST_F(TlsConnectionTest, AWriteTheSocketCannotTakeGoesOnWithTheSameBytes) {
  constexpr std::size_t kStreams = 100;  // the server's stream limit
  H2ServerScript script;
  script.holdReading = true;
  script.receiveBuffer = 4096;
  script.connectionWindow = 1 << 30;
  H2TestServer server(*certificate, script);
  const Load load(kStreams, 60000);
  const std::size_t ceiling = sendBufferCeiling();
  if (ceiling == 0 || ceiling + (1 << 20) > load.bytes) {
    GTEST_SKIP() << "send buffers here may take the whole load (tcp_wmem " << ceiling << ")";
  }
  Driver driver(ctx_.get(), server.port());
  ASSERT_TRUE(server.waitUntilHolding());  // the client has the server's settings

  ASSERT_EQ(driver.send(load.requests), kStreams);  // all started, flushed, blocked
  server.releaseReading();

  EXPECT_EQ(driver.waitForOutcomes(kStreams), load.answers);
  // What the kernel held when the server read again (its receive queue, at
  // most a full send buffer, a segment on the way) was less than the load:
  // the rest was still in the client when its flush returned.
  EXPECT_GT(server.pendingWhenReleased(), 0u);
  EXPECT_LT(server.pendingWhenReleased() + ceiling + (1 << 18), load.bytes);
}

// The answers to several streams come as several TLS records in one write,
// and then the server stays silent with the connection open: with
// read-ahead, one receive takes every record into OpenSSL, so the socket
// shows nothing more and the client must read on while records remain.
TEST_F(TlsConnectionTest, RecordsReadAheadInOneReceiveAreAllRead) {
  constexpr std::size_t kStreams = 8;
  H2ServerScript script{kStreams, kStreams};
  script.recordPerFrame = true;
  H2TestServer server(*certificate, script);
  Driver driver(ctx_.get(), server.port());
  const Load load(kStreams, 16);

  driver.send(load.requests);

  EXPECT_EQ(driver.waitForOutcomes(kStreams), load.answers);
  EXPECT_GE(server.mostRecordsInOneWrite(), 2 * kStreams);  // headers and data of each
}

namespace ip = boost::asio::ip;

std::vector<ip::address> addresses(const std::vector<std::string>& texts) {
  std::vector<ip::address> out;
  for (const std::string& text : texts) out.push_back(ip::make_address(text));
  return out;
}

TEST(HappyEyeballsTest, FamiliesAlternateStartingWithTheFirstAddress) {
  struct Row {
    std::vector<std::string> given;
    std::vector<std::string> tried;
  };
  const std::vector<Row> rows = {
      {{"::1"}, {"::1"}},
      {{"2001:db8::1", "2001:db8::2", "192.0.2.1", "192.0.2.2"},
       {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"}},
      {{"192.0.2.1", "2001:db8::1", "2001:db8::2", "2001:db8::3"},
       {"192.0.2.1", "2001:db8::1", "2001:db8::2", "2001:db8::3"}},
      {{"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::1"},
       {"192.0.2.1", "2001:db8::1", "192.0.2.2", "192.0.2.3"}},
      {{"2001:db8::1", "192.0.2.1", "192.0.2.2", "2001:db8::2"},
       {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(interleaveFamilies(addresses(row.given)), addresses(row.tried));
  }
}

// A listener that lets one connection into its queue and never accepts it:
// with the queue full, the kernel drops every further SYN, as a black-holed
// route does (no error, the client retransmits for minutes).
class SynDroppingListener {
 public:
  SynDroppingListener(const std::string& address, std::uint16_t port)
      : acceptor_(ioc_), filler_(ioc_) {
    const ip::tcp::endpoint endpoint(ip::make_address(address), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen(0);
    filler_.connect(endpoint);
  }

 private:
  boost::asio::io_context ioc_;
  ip::tcp::acceptor acceptor_;
  ip::tcp::socket filler_;
};

// The addresses `cache` gives for host, in order, looked up on a loop run
// here (until the answer: the request holds the loop).
std::vector<std::string> addressesOf(HostAddresses& cache, const std::string& host) {
  boost::asio::io_context ioc;
  std::vector<std::string> texts;
  cache.resolve(ioc, host, [&](const HostAddresses::Addresses& found, const std::string&) {
    for (const auto& address : found) texts.push_back(address.to_string());
  });
  ioc.run();
  return texts;
}

const std::string kHost = "doh.vantelmoor.test";

// The test's DNS server gives the certificate's name two addresses on the
// HTTPS server's port, the first dropping SYNs (it leads by preference,
// whatever order the look-up sorted them in). The connection tries the
// second one after the attempt delay and is served; that address leads
// from then on.
TEST_F(TlsConnectionTest, AnAddressThatDropsSynsCostsOnlyTheAttemptDelay) {
  const testing::TestCertificate named = testing::makeSelfSignedCertificate({"DNS:" + kHost});
  const testing::TempFile trust(named.certificatePem);
  const auto ctx = clientContext(trust.path());
  testing::HttpsTestServer server(named);
  SynDroppingListener blackHole("127.0.0.2", server.port());
  testing::DnsTestServer dns;
  dns.answer(kHost, "127.0.0.2 127.0.0.1", 300);
  auto cache = HostAddresses::create(
      {std::get<BootstrapServer>(parseBootstrapServer(dns.address()))}, std::chrono::seconds(60));
  ASSERT_EQ(addressesOf(*cache, kHost).size(), 2u);
  cache->prefer(kHost, ip::make_address("127.0.0.2"));
  ASSERT_EQ(addressesOf(*cache, kHost), (std::vector<std::string>{"127.0.0.2", "127.0.0.1"}));
  const std::string port = std::to_string(server.port());
  Driver driver(ctx.get(), Target{kHost, port, kHost + ":" + port, "/dns-query", false}, cache);

  driver.send({"first"});

  EXPECT_EQ(driver.waitForOutcomes(1), (std::map<std::string, std::string>{{"first", "first"}}));
  EXPECT_EQ(server.connectionsAccepted(), 1u);
  EXPECT_EQ(addressesOf(*cache, kHost), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
}

// Every address refuses: each is tried once, and the connection fails with
// the last failure, not a time-out.
TEST_F(TlsConnectionTest, WhenEveryAddressFailsTheConnectionFailsAtOnce) {
  boost::asio::io_context ioc;
  ip::tcp::acceptor closed(ioc, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(closed.local_endpoint().port());
  closed.close();  // nothing listens there now
  testing::DnsTestServer dns;
  dns.answer(kHost, "127.0.0.3 127.0.0.1", 300);
  auto cache = HostAddresses::create(
      {std::get<BootstrapServer>(parseBootstrapServer(dns.address()))}, std::chrono::seconds(60));
  Driver driver(ctx_.get(), Target{kHost, port, kHost + ":" + port, "/dns-query", false}, cache);

  driver.send({"q"});

  EXPECT_EQ(driver.waitForOutcomes(1),
            (std::map<std::string, std::string>{{"q", "closed: connection refused"}}));
}

}  // namespace
}  // namespace vantelmoor::dnsproxy::upstream
