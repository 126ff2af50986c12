// Shared by the DoH resolver's tests against real HTTPS servers on loopback:
// DNS queries in wire format, a log capture, blocking and counted queries, a
// refusing port, and the fixture trusting the test certificate.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "doh_resolver.h"
#include "testing/certificate_fixture.h"
#include "testing/dns_query.h"
#include "testing/https_test_server.h"
#include "testing/test_certificate.h"

namespace vantelmoor::dnsproxy::dohtest {

using testing::dnsQuery;
using testing::HttpsTestServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::ScopedEnv;
using testing::TempFile;
using testing::TestCertificate;

// Safety net for waits on the resolver: far beyond any time-out under test.
constexpr auto kHangGuard = std::chrono::seconds(60);

inline std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
inline Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Every line logged while it exists, as "<level> [<category>] <message>".
class LogCapture {
 public:
  LogCapture() {
    Logger::setSink(
        [this](Logger::Level level, const std::string& category, const std::string& message) {
          std::lock_guard lock(mu_);
          lines_.push_back(std::string(level == Logger::Level::kError ? "error" : "info") + " [" +
                           category + "] " + message);
        });
  }
  ~LogCapture() { Logger::setSink(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Outcome {
  QueryResult result;
  std::thread::id thread;
};

// Runs one query and waits for its completion.
inline Outcome resolve(Resolver& resolver, Bytes message) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  resolver.query(std::move(message), [promise](QueryResult result) {
    promise->set_value(Outcome{std::move(result), std::this_thread::get_id()});
  });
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
    changed_.notify_all();
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mu_);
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
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
};

class DoHResolverTest : public testing::CertificateFixture {
 protected:
  // Every resolver a test built is gone by now; its thread must end too.
  void TearDown() override { DoHResolver::waitForReleasedThreads(); }

  std::shared_ptr<Resolver> makeResolver(const std::string& url, double timeout = 5.0) {
    return makeDoHResolver(url, timeout);
  }

  LogCapture logs_;
};

}  // namespace vantelmoor::dnsproxy::dohtest
