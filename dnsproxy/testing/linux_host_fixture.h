// Shared by the Linux host's tests on real loopback sockets: blocking
// helpers around the flows' asynchronous operations, UDP and TCP clients, a
// consumer standing in for the provider, and the fixture serving on
// loopback. The only waits are for events, with a generous safety deadline
// so a fault fails instead of hanging.
#pragma once

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/errno_text.h"
#include "common/unique_fd.h"
#include "linux_host.h"

namespace vantelmoor::dnsproxy::linuxhost {

constexpr auto kSafetyDeadline = std::chrono::seconds(30);

inline Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline std::string str(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A queue of events from other threads.
template <class T>
class Events {
 public:
  // Notifies under the lock: the waiter may destroy the queue as soon as it
  // has its event.
  void push(T value) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(value));
    cv_.notify_all();
  }
  // The next event; none if nothing came before the safety deadline.
  std::optional<T> pop() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kSafetyDeadline, [&] { return !items_.empty(); })) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

struct UdpRead {
  std::optional<std::vector<Bytes>> datagrams;
  std::optional<std::vector<Endpoint>> endpoints;
  OptError error;
};
struct TcpRead {
  std::optional<Bytes> data;
  OptError error;
};

// Blocking helpers around the flows' asynchronous operations.
inline OptError openFlow(Flow& flow) {
  Events<OptError> done;
  flow.open([&](OptError error) { done.push(std::move(error)); });
  auto result = done.pop();
  EXPECT_TRUE(result.has_value()) << "open did not complete";
  return result.value_or(FlowError{"test", -1, "no completion"});
}

// Starts a read and returns at once; its result is pushed to `into` (which
// must outlive it).
inline void readUdpInto(UDPFlow& flow, Events<UdpRead>& into) {
  flow.readDatagrams([&into](auto datagrams, auto endpoints, OptError error) {
    into.push(UdpRead{std::move(datagrams), std::move(endpoints), std::move(error)});
  });
}

inline UdpRead readUdp(UDPFlow& flow) {
  Events<UdpRead> done;
  flow.readDatagrams([&](auto datagrams, auto endpoints, OptError error) {
    done.push(UdpRead{std::move(datagrams), std::move(endpoints), std::move(error)});
  });
  auto result = done.pop();
  EXPECT_TRUE(result.has_value()) << "read did not complete";
  return result.value_or(UdpRead{{}, {}, FlowError{"test", -1, "no completion"}});
}

inline OptError writeUdp(UDPFlow& flow, std::vector<Bytes> datagrams,
                         std::vector<Endpoint> endpoints) {
  Events<OptError> done;
  flow.writeDatagrams(std::move(datagrams), std::move(endpoints),
                      [&](OptError error) { done.push(std::move(error)); });
  auto result = done.pop();
  EXPECT_TRUE(result.has_value()) << "write did not complete";
  return result.value_or(FlowError{"test", -1, "no completion"});
}

inline TcpRead readTcp(TCPFlow& flow) {
  Events<TcpRead> done;
  flow.readData([&](std::optional<Bytes> data, OptError error) {
    done.push(TcpRead{std::move(data), std::move(error)});
  });
  auto result = done.pop();
  EXPECT_TRUE(result.has_value()) << "read did not complete";
  return result.value_or(TcpRead{{}, FlowError{"test", -1, "no completion"}});
}

inline OptError writeTcp(TCPFlow& flow, Bytes data) {
  Events<OptError> done;
  flow.writeData(std::move(data), [&](OptError error) { done.push(std::move(error)); });
  auto result = done.pop();
  EXPECT_TRUE(result.has_value()) << "write did not complete";
  return result.value_or(FlowError{"test", -1, "no completion"});
}

inline bool isEnd(const UdpRead& read) {
  return !read.error && (!read.datagrams || read.datagrams->empty());
}
inline bool isEnd(const TcpRead& read) { return !read.error && (!read.data || read.data->empty()); }

// A client socket (RAII) with receive calls bounded by the safety deadline.
class Socket {
 public:
  Socket(int family, int type) : fd_(::socket(family, type, 0)) {
    EXPECT_TRUE(fd_) << common::errnoText(errno);
    timeval tv{static_cast<time_t>(kSafetyDeadline.count()), 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  int fd() const { return fd_.get(); }
  // Closes with a reset (RST) instead of an orderly end.
  void reset() {
    linger abort{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd_.reset();
  }

 private:
  common::UniqueFd fd_;
};

inline sockaddr_storage address(const std::string& host, std::uint16_t port, socklen_t& length) {
  sockaddr_storage storage{};
  if (host.find(':') != std::string::npos) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &sin->sin_addr);
    length = sizeof(sockaddr_in);
  }
  return storage;
}

struct Received {
  std::string data;
  std::string host;
  std::uint16_t port = 0;
};

class UdpClient {
 public:
  explicit UdpClient(int family = AF_INET) : socket_(family, SOCK_DGRAM) {}
  void sendTo(const std::string& host, std::uint16_t port, const std::string& data) {
    socklen_t length = 0;
    auto to = address(host, port, length);
    ASSERT_EQ(::sendto(socket_.fd(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       length),
              static_cast<ssize_t>(data.size()))
        << common::errnoText(errno);
  }
  Received receive() {
    char buffer[65536];
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(socket_.fd(), buffer, sizeof buffer, 0,
                           reinterpret_cast<sockaddr*>(&from), &length);
    EXPECT_GE(n, 0) << "no datagram: " << common::errnoText(errno);
    if (n < 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (from.ss_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&from);
      ::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
      port = ntohs(sin6->sin6_port);
    } else {
      auto* sin = reinterpret_cast<sockaddr_in*>(&from);
      ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      port = ntohs(sin->sin_port);
    }
    return Received{std::string(buffer, static_cast<std::size_t>(n)), text, port};
  }

 private:
  Socket socket_;
};

class TcpClient {
 public:
  TcpClient(const std::string& host, std::uint16_t port)
      : socket_(host.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM) {
    socklen_t length = 0;
    auto to = address(host, port, length);
    connected_ = ::connect(socket_.fd(), reinterpret_cast<sockaddr*>(&to), length) == 0;
    EXPECT_TRUE(connected_) << common::errnoText(errno);
  }
  void send(const std::string& data) {
    ASSERT_EQ(::send(socket_.fd(), data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // Reads exactly n bytes, or what came before the end of the stream.
  std::string receive(std::size_t n) {
    std::string out;
    char buffer[4096];
    while (out.size() < n) {
      ssize_t got = ::recv(socket_.fd(), buffer, std::min(sizeof buffer, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }
  // True when the server has closed its sending side (end of stream, or a
  // reset).
  bool seesEnd() {
    char c;
    ssize_t got = ::recv(socket_.fd(), &c, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }
  void shutdownWrite() { ::shutdown(socket_.fd(), SHUT_WR); }
  void reset() { socket_.reset(); }

 private:
  Socket socket_;
  bool connected_ = false;
};

// Stands in for the provider: records every new flow and accepts or
// declines it.
struct Consumer {
  LinuxHost::FlowHandler handler() {
    return [this](const std::shared_ptr<Flow>& flow) {
      const bool accepted = accept.load();  // decided before the test hears of the flow
      flows.push(flow);
      return accepted;
    };
  }
  template <class T>
  std::shared_ptr<T> next() {
    auto flow = flows.pop();
    EXPECT_TRUE(flow.has_value()) << "no new flow";
    if (!flow) return nullptr;
    auto typed = std::dynamic_pointer_cast<T>(*flow);
    EXPECT_NE(typed, nullptr) << "flow of the wrong kind";
    return typed;
  }
  Events<std::shared_ptr<Flow>> flows;
  std::atomic<bool> accept{true};
};

class LinuxHostTest : public ::testing::Test {
 public:
  void serve(LinuxHostOptions options = {}, const std::string& listen = "127.0.0.1:0",
             LinuxHost::QuickAnswer quickAnswer = nullptr) {
    host = std::make_unique<LinuxHost>(options);
    auto error = host->bind(listen);
    ASSERT_EQ(error, std::nullopt);
    port = host->localEndpoint().port;
    ASSERT_NE(port, 0);
    host->serve(consumer.handler(), std::move(quickAnswer));
  }

  void TearDown() override {
    if (host) host->stop();
  }

  Consumer consumer;
  std::unique_ptr<LinuxHost> host;
  std::uint16_t port = 0;
};

}  // namespace vantelmoor::dnsproxy::linuxhost
