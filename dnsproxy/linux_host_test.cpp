// The Linux host on real loopback sockets: UDP flows per client address,
// batches, local endpoints, idle ends, caps, TCP connections, declines and
// stop. Ordering comes from the flows' completion events; the only waits are
// for events (with a generous safety deadline so a fault fails instead of
// hanging).
#include "linux_host.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/errno_text.h"
#include "common/unique_fd.h"

namespace vantelmoor::dnsproxy {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Bounds each blocking wait in these tests, both on the event queues and in socket receives. A
// passing run never waits this long; the value only decides when a broken one gives up.
constexpr auto kSafetyDeadline = std::chrono::seconds(30);

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string str(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A queue of events from other threads.
template <class T>
class Events {
 public:
  // Notifies under the lock: the waiter may destroy the queue as soon as it
  // has its event.
  void push(T value) {
    // The lock covers the push as well as the notification, so a waiter that sees a non-empty
    // queue also sees the complete item.
    std::lock_guard lock(mu_);
    items_.push_back(std::move(value));
    cv_.notify_all();
  }
  // The next event; none if nothing came before the safety deadline.
  std::optional<T> pop() {
    std::unique_lock lock(mu_);
    // The predicate is checked under the lock before the first wait. An event pushed before pop()
    // was called is therefore returned at once, and a spurious wakeup just goes back to waiting.
    if (!cv_.wait_for(lock, kSafetyDeadline, [&] { return !items_.empty(); })) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  // A snapshot: zero means that nothing is queued now, not that nothing will come. It proves
  // something only after a later event has shown that the earlier work is done.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

// The three arguments of a read's handler, moved out so the test can look at them on its own
// thread after the handler has returned.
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
OptError openFlow(Flow& flow) {
  // The handler refers to this queue on the helper's stack, so the wait below is what keeps the
  // queue alive until the completion arrives.
  Events<OptError> done;
  flow.open([&](OptError error) { done.push(std::move(error)); });
  auto result = done.pop();
  EXPECT_TRUE(result.has_value()) << "open did not complete";
  // There are two layers of optional here. An empty outer one means no completion came, an empty
  // inner one means success. A timeout is turned into an error so that a caller comparing with
  // nullopt cannot take it for success.
  return result.value_or(FlowError{"test", -1, "no completion"});
}

UdpRead readUdp(UDPFlow& flow) {
  Events<UdpRead> done;
  flow.readDatagrams([&](auto datagrams, auto endpoints, OptError error) {
    done.push(UdpRead{std::move(datagrams), std::move(endpoints), std::move(error)});
  });
  auto result = done.pop();
  EXPECT_TRUE(result.has_value()) << "read did not complete";
  // The error is set on a timeout, so isEnd() is false for it and a lost completion does not pass
  // as the end of the flow.
  return result.value_or(UdpRead{{}, {}, FlowError{"test", -1, "no completion"}});
}

// Datagrams and endpoints are parallel lists: endpoint i is the local address that datagram i is
// sent from. A write with lists of different lengths is refused.
OptError writeUdp(UDPFlow& flow, std::vector<Bytes> datagrams, std::vector<Endpoint> endpoints) {
  Events<OptError> done;
  flow.writeDatagrams(std::move(datagrams), std::move(endpoints),
                      [&](OptError error) { done.push(std::move(error)); });
  auto result = done.pop();
  EXPECT_TRUE(result.has_value()) << "write did not complete";
  return result.value_or(FlowError{"test", -1, "no completion"});
}

TcpRead readTcp(TCPFlow& flow) {
  Events<TcpRead> done;
  flow.readData([&](std::optional<Bytes> data, OptError error) {
    done.push(TcpRead{std::move(data), std::move(error)});
  });
  auto result = done.pop();
  EXPECT_TRUE(result.has_value()) << "read did not complete";
  return result.value_or(TcpRead{{}, FlowError{"test", -1, "no completion"}});
}

OptError writeTcp(TCPFlow& flow, Bytes data) {
  Events<OptError> done;
  flow.writeData(std::move(data), [&](OptError error) { done.push(std::move(error)); });
  auto result = done.pop();
  EXPECT_TRUE(result.has_value()) << "write did not complete";
  return result.value_or(FlowError{"test", -1, "no completion"});
}

// The end of a flow is a read without error that carries nothing, whether the list is absent or
// empty. A read that failed, for example with kStopped, is not an end.
bool isEnd(const UdpRead& read) {
  return !read.error && (!read.datagrams || read.datagrams->empty());
}
bool isEnd(const TcpRead& read) { return !read.error && (!read.data || read.data->empty()); }

// A client socket (RAII) with receive calls bounded by the safety deadline.
class Socket {
 public:
  Socket(int family, int type) : fd_(::socket(family, type, 0)) {
    EXPECT_TRUE(fd_) << common::errnoText(errno);
    // A receive that gets nothing within 30 seconds returns -1 instead of blocking for good, and
    // the callers turn that into a failed expectation.
    timeval tv{static_cast<time_t>(kSafetyDeadline.count()), 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  int fd() const { return fd_.get(); }
  // Closes with a reset (RST) instead of an orderly end.
  void reset() {
    // Linger switched on with a time of zero makes the close drop unsent data and send RST. The
    // option has to be set before the descriptor is closed, because the close is what acts on it.
    linger abort{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd_.reset();
  }

 private:
  common::UniqueFd fd_;
};

// Builds a socket address from a numeric host, written without brackets. A colon selects IPv6,
// since an IPv4 address cannot contain one. The length is set to the size of the chosen family's
// structure, which sendto() and connect() need along with the pointer.
sockaddr_storage address(const std::string& host, std::uint16_t port, socklen_t& length) {
  // Zeroed first, so the fields not set below, such as the IPv6 flow information and scope id, are
  // 0.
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
    // A datagram is sent whole or not at all, so any count other than the full size is a failure.
    ASSERT_EQ(::sendto(socket_.fd(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       length),
              static_cast<ssize_t>(data.size()))
        << common::errnoText(errno);
  }
  // Returns the payload with the sender's address and port. The sender matters as much as the
  // data, because it shows which local address the host answered from.
  Received receive() {
    // Larger than the biggest UDP payload, so a datagram is never cut short here.
    char buffer[65536];
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(socket_.fd(), buffer, sizeof buffer, 0,
                           reinterpret_cast<sockaddr*>(&from), &length);
    EXPECT_GE(n, 0) << "no datagram: " << common::errnoText(errno);
    // The empty result has port 0 and no text, so the caller's comparisons fail too. A count of 0
    // is not an error: it is an empty datagram.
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
  // Connects in the constructor. The kernel completes the handshake on the listening socket's
  // behalf, so this can succeed before the host has accepted the connection. Tests therefore wait
  // for the consumer's next flow before they rely on one.
  TcpClient(const std::string& host, std::uint16_t port)
      : socket_(host.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM) {
    socklen_t length = 0;
    auto to = address(host, port, length);
    connected_ = ::connect(socket_.fd(), reinterpret_cast<sockaddr*>(&to), length) == 0;
    EXPECT_TRUE(connected_) << common::errnoText(errno);
  }
  void send(const std::string& data) {
    // Without MSG_NOSIGNAL, sending on a connection the host has closed would raise SIGPIPE and
    // end the whole test process instead of failing this one expectation.
    ASSERT_EQ(::send(socket_.fd(), data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // Reads exactly n bytes, or what came before the end of the stream.
  std::string receive(std::size_t n) {
    std::string out;
    char buffer[4096];
    while (out.size() < n) {
      // Never asks for more than is still missing: with n = 5 and 3 bytes read, the next call asks
      // for 2. Later bytes stay in the socket for the next receive() or seesEnd().
      ssize_t got = ::recv(socket_.fd(), buffer, std::min(sizeof buffer, n - out.size()), 0);
      // Zero is the end of the stream and a negative count covers a reset or a timeout. In each
      // case the caller gets a short string, which its comparison rejects.
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }
  // True when the server has closed its sending side (end of stream, or a
  // reset).
  bool seesEnd() {
    char c;
    // Takes one byte off the stream if there is one and then reports false, so call this only
    // after reading everything the host is expected to have sent. A timeout also reports false.
    ssize_t got = ::recv(socket_.fd(), &c, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }
  // Ends only the sending direction. The host sees the end of the stream, while this client can
  // still receive.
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
    // The handler keeps a pointer to this Consumer, which must therefore outlive the host that
    // calls it.
    return [this](const std::shared_ptr<Flow>& flow) {
      const bool accepted = accept.load();  // decided before the test hears of the flow
      // The queue shares ownership, so a declined flow also stays alive for the test to examine.
      flows.push(flow);
      return accepted;
    };
  }
  template <class T>
  std::shared_ptr<T> next() {
    // Flows come out in the order they were offered, whatever their kind. One of the wrong kind is
    // used up and null is returned, so a test must ask for kinds in the order it caused them.
    auto flow = flows.pop();
    EXPECT_TRUE(flow.has_value()) << "no new flow";
    if (!flow) return nullptr;
    auto typed = std::dynamic_pointer_cast<T>(*flow);
    EXPECT_NE(typed, nullptr) << "flow of the wrong kind";
    return typed;
  }
  Events<std::shared_ptr<Flow>> flows;
  // Atomic because the test changes it while the handler reads it on one of the host's threads.
  std::atomic<bool> accept{true};
};

class LinuxHostTest : public ::testing::Test {
 public:
  // Port 0 lets the kernel choose a free port, so tests running side by side do not collide. The
  // chosen port is known only after bind() and is stored in port for the clients.
  void serve(LinuxHostOptions options = {}, const std::string& listen = "127.0.0.1:0") {
    host = std::make_unique<LinuxHost>(options);
    auto error = host->bind(listen);
    ASSERT_EQ(error, std::nullopt);
    port = host->localEndpoint().port;
    ASSERT_NE(port, 0);
    // Flows may arrive from here on, so any change to the accept flag has to be made before a
    // client sends or connects.
    host->serve(consumer.handler());
  }

  void TearDown() override {
    // The host is stopped before the fixture's members are destroyed. A test may have called
    // stop() already, so a second call has to be harmless.
    if (host) host->stop();
  }

  // Declared before host, hence destroyed after it: the host's handler points into this object.
  Consumer consumer;
  std::unique_ptr<LinuxHost> host;
  std::uint16_t port = 0;
};

// --- UDP

TEST_F(LinuxHostTest, UdpClientsBecomeFlowsWithBatchesAndAnswersFromTheAddressUsed) {
  // One shard: the kernel picks a shard by the whole address pair, so one
  // client's datagrams to two local addresses may reach two shards (and
  // form a flow on each).
  LinuxHostOptions options;
  options.shards = 1;
  serve(options, "0.0.0.0:0");  // any local address: each datagram says which one was used
  UdpClient a, b;
  a.sendTo("127.0.0.2", port, "a1");
  a.sendTo("127.0.0.2", port, "a2");
  a.sendTo("127.0.0.2", port, "a3");
  b.sendTo("127.0.0.1", port, "b1");
  auto flowA = consumer.next<UDPFlow>();
  auto flowB = consumer.next<UDPFlow>();  // offered after a's three datagrams were queued
  ASSERT_TRUE(flowA && flowB);
  // Four datagrams made exactly two flows: a's three share one because they came from the same
  // client address.
  EXPECT_EQ(consumer.flows.size(), 0u);
  EXPECT_EQ(openFlow(*flowA), std::nullopt);
  EXPECT_EQ(openFlow(*flowB), std::nullopt);

  // The endpoints of a flow are the host's own addresses that the client sent to, not the client's
  // address.
  const Endpoint viaTwo{"127.0.0.2", port};
  const Endpoint viaOne{"127.0.0.1", port};
  UdpRead readA = readUdp(*flowA);
  EXPECT_EQ(readA.error, std::nullopt);
  ASSERT_TRUE(readA.datagrams && readA.endpoints);
  EXPECT_THAT(*readA.datagrams, ElementsAre(bytes("a1"), bytes("a2"), bytes("a3")));
  EXPECT_THAT(*readA.endpoints, ElementsAre(viaTwo, viaTwo, viaTwo));
  UdpRead readB = readUdp(*flowB);
  ASSERT_TRUE(readB.datagrams && readB.endpoints);
  EXPECT_THAT(*readB.datagrams, ElementsAre(bytes("b1")));
  EXPECT_THAT(*readB.endpoints, ElementsAre(viaOne));

  EXPECT_EQ(writeUdp(*flowA, {bytes("x1"), bytes("x2")}, {viaTwo, viaTwo}), std::nullopt);
  EXPECT_EQ(writeUdp(*flowB, {bytes("y1")}, {viaOne}), std::nullopt);
  for (const char* expected : {"x1", "x2"}) {
    Received got = a.receive();
    EXPECT_EQ(got.data, expected);
    EXPECT_EQ(got.host, "127.0.0.2");
    EXPECT_EQ(got.port, port);
  }
  Received got = b.receive();
  EXPECT_EQ(got.data, "y1");
  EXPECT_EQ(got.host, "127.0.0.1");
  EXPECT_EQ(got.port, port);

  // A read with nothing queued waits for the client's next datagram.
  Events<UdpRead> pending;
  // The read is issued before a4 is sent and the queue was emptied above, so it can complete only
  // through the later arrival.
  flowA->readDatagrams([&](auto datagrams, auto endpoints, OptError error) {
    pending.push(UdpRead{std::move(datagrams), std::move(endpoints), std::move(error)});
  });
  a.sendTo("127.0.0.2", port, "a4");
  auto later = pending.pop();
  ASSERT_TRUE(later && later->datagrams);
  EXPECT_THAT(*later->datagrams, ElementsAre(bytes("a4")));
}

// Each case makes one limit tight and leaves the other wide, so that a drop can be put down to the
// tight one.
struct QueueBoundCase {
  std::string name;
  std::size_t maxDatagrams;
  std::size_t maxBytes;
};

class UdpQueueBoundTest : public LinuxHostTest,
                          public ::testing::WithParamInterface<QueueBoundCase> {};

TEST_P(UdpQueueBoundTest, DatagramsBeyondTheBoundAreDropped) {
  LinuxHostOptions options;
  options.maxQueuedDatagrams = GetParam().maxDatagrams;
  options.maxQueuedBytes = GetParam().maxBytes;
  options.shards = 1;  // the bound is per shard
  serve(options);
  UdpClient a, b;
  // Each query is 4 bytes long, which the byte limit in the HostBytes case counts on.
  for (const char* query : {"q1__", "q2__", "q3__"}) a.sendTo("127.0.0.1", port, query);
  b.sendTo("127.0.0.1", port, "sentinel");  // after a's three were received
  auto flowA = consumer.next<UDPFlow>();
  // Takes b's flow off the queue. The single shard receives in order, so once b's flow is offered,
  // all three of a's datagrams have been kept or dropped and the read below has a fixed result.
  ASSERT_TRUE(flowA && consumer.next<UDPFlow>());
  UdpRead read = readUdp(*flowA);
  ASSERT_TRUE(read.datagrams);
  // The newest datagram is the one dropped; those already queued stay, in order.
  EXPECT_THAT(*read.datagrams, ElementsAre(bytes("q1__"), bytes("q2__")));
  // Delivered datagrams leave the budget: the flow queues again.
  a.sendTo("127.0.0.1", port, "q4__");
  read = readUdp(*flowA);
  ASSERT_TRUE(read.datagrams);
  EXPECT_THAT(*read.datagrams, ElementsAre(bytes("q4__")));
}

// In PerFlowCount the third datagram exceeds the count of 2 while the bytes stay far below the
// limit. In HostBytes each query costs 4 + kQueuedDatagramCharge; two fit, and a third would need
// one byte more than the budget of three times that cost minus 1. The case name becomes part of
// the test's name, so it must be unique and use only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Bounds, UdpQueueBoundTest,
                         ::testing::Values(QueueBoundCase{"PerFlowCount", 2, 1 << 20},
                                           // room for two 4-byte datagrams, not three
                                           QueueBoundCase{"HostBytes", 64,
                                                          3 * (4 + kQueuedDatagramCharge) - 1}),
                         [](const auto& info) { return info.param.name; });

TEST_F(LinuxHostTest, UdpWriteRefusesEndpointsThatAreNotTheFlows) {
  serve();
  UdpClient a;
  a.sendTo("127.0.0.1", port, "q");
  auto flow = consumer.next<UDPFlow>();
  ASSERT_TRUE(flow);
  const auto invalid = makeHostError(HostError::kInvalidArgument);
  Endpoint ours{"127.0.0.1", port};
  // Two datagrams with one endpoint: the lists do not pair up, so the whole write is refused.
  EXPECT_EQ(writeUdp(*flow, {bytes("x"), bytes("y")}, {ours}), invalid);
  // The right address with another port is still not this flow's endpoint. If port were 65535 the
  // sum would wrap to 0, which also differs.
  EXPECT_EQ(writeUdp(*flow, {bytes("x")}, {Endpoint{"127.0.0.1", static_cast<uint16_t>(port + 1)}}),
            invalid);
  EXPECT_EQ(writeUdp(*flow, {bytes("x")}, {Endpoint{"not an address", port}}), invalid);
  // A refused write does not end the flow: a correct one still goes through afterwards.
  EXPECT_EQ(writeUdp(*flow, {bytes("x")}, {ours}), std::nullopt);
  EXPECT_EQ(a.receive().data, "x");
}

TEST_F(LinuxHostTest, UdpIdleFlowEndsWithAnEmptyReadAndIsForgotten) {
  LinuxHostOptions options;
  options.idleTimeout = std::chrono::milliseconds(20);
  serve(options);
  UdpClient a;
  a.sendTo("127.0.0.1", port, "q1");
  auto first = consumer.next<UDPFlow>();
  ASSERT_TRUE(first);
  UdpRead read = readUdp(*first);
  ASSERT_TRUE(read.datagrams);
  EXPECT_THAT(*read.datagrams, ElementsAre(bytes("q1")));
  EXPECT_TRUE(isEnd(readUdp(*first)));  // nothing more from the client: idle end
  EXPECT_TRUE(isEnd(readUdp(*first)));  // and stays ended

  // The same socket, and so the same client address, now gets a flow of its own again.
  a.sendTo("127.0.0.1", port, "q2");
  auto second = consumer.next<UDPFlow>();
  ASSERT_TRUE(second);
  // The test still holds the first flow, so its memory cannot have been reused and different
  // pointers do mean different flows.
  EXPECT_NE(second, first);
  read = readUdp(*second);
  ASSERT_TRUE(read.datagrams);
  EXPECT_THAT(*read.datagrams, ElementsAre(bytes("q2")));
}

TEST_F(LinuxHostTest, UdpCapEndsTheLeastRecentlyActiveFlow) {
  LinuxHostOptions options;
  options.maxUdpFlows = 2;
  options.shards = 1;  // the cap is per shard
  serve(options);
  UdpClient a, b, c;
  // Waiting for each flow before the next client sends fixes the order of activity: a is older
  // than b.
  a.sendTo("127.0.0.1", port, "a1");
  auto flowA = consumer.next<UDPFlow>();
  b.sendTo("127.0.0.1", port, "b1");
  auto flowB = consumer.next<UDPFlow>();
  ASSERT_TRUE(flowA && flowB);
  // These reads empty both queues, so the two reads issued next stay pending until something
  // happens to their flow.
  EXPECT_FALSE(isEnd(readUdp(*flowA)));
  EXPECT_FALSE(isEnd(readUdp(*flowB)));
  Events<UdpRead> aEnd, bNext;
  flowA->readDatagrams([&](auto d, auto e, OptError error) {
    aEnd.push(UdpRead{std::move(d), std::move(e), std::move(error)});
  });
  flowB->readDatagrams([&](auto d, auto e, OptError error) {
    bNext.push(UdpRead{std::move(d), std::move(e), std::move(error)});
  });

  c.sendTo("127.0.0.1", port, "c1");  // a third client: a, the oldest, makes room
  auto flowC = consumer.next<UDPFlow>();
  ASSERT_TRUE(flowC);
  auto ended = aEnd.pop();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(isEnd(*ended));

  // The pending read on b must return this datagram and not an end, which shows that c's arrival
  // left b alone.
  b.sendTo("127.0.0.1", port, "b2");  // b lives on
  auto got = bNext.pop();
  ASSERT_TRUE(got && got->datagrams);
  EXPECT_THAT(*got->datagrams, ElementsAre(bytes("b2")));

  UdpRead readC = readUdp(*flowC);
  ASSERT_TRUE(readC.datagrams);
  EXPECT_THAT(*readC.datagrams, ElementsAre(bytes("c1")));
}

TEST_F(LinuxHostTest, UdpClosedFlowIsForgottenAndRefusesWrites) {
  serve();
  UdpClient a;
  a.sendTo("127.0.0.1", port, "q1");
  auto first = consumer.next<UDPFlow>();
  ASSERT_TRUE(first);
  EXPECT_FALSE(isEnd(readUdp(*first)));
  first->closeRead(std::nullopt);
  first->closeWrite(std::nullopt);
  first->closeWrite(std::nullopt);  // idempotent
  // After a local close a write fails with kClosed, while a read, checked below, gives the quiet
  // empty end without an error.
  EXPECT_EQ(writeUdp(*first, {bytes("x")}, {Endpoint{"127.0.0.1", port}}),
            makeHostError(HostError::kClosed));
  EXPECT_TRUE(isEnd(readUdp(*first)));

  a.sendTo("127.0.0.1", port, "q2");  // the same client starts a new flow
  auto second = consumer.next<UDPFlow>();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
}

TEST_F(LinuxHostTest, UdpDeclinedFlowDropsItsDatagram) {
  serve();
  consumer.accept = false;
  UdpClient a;
  a.sendTo("127.0.0.1", port, "dropped");
  // The handler reads the accept flag before it queues the flow, so once the flow is here the flag
  // can be changed without affecting this decision.
  auto declined = consumer.next<UDPFlow>();
  ASSERT_TRUE(declined);
  consumer.accept = true;
  a.sendTo("127.0.0.1", port, "kept");
  auto accepted = consumer.next<UDPFlow>();
  ASSERT_TRUE(accepted);
  EXPECT_NE(accepted, declined);
  UdpRead read = readUdp(*accepted);
  ASSERT_TRUE(read.datagrams);
  // Only the second datagram is present: the declined one was not carried over to the new flow.
  EXPECT_THAT(*read.datagrams, ElementsAre(bytes("kept")));
}

TEST_F(LinuxHostTest, UdpOverIPv6) {
  // Does not use the fixture's serve(), which would fail the test when bind() fails. Here a failed
  // bind means the machine has no usable IPv6 loopback, and the test is skipped.
  host = std::make_unique<LinuxHost>();
  if (host->bind("[::1]:0")) GTEST_SKIP() << "no IPv6 loopback";
  port = host->localEndpoint().port;
  host->serve(consumer.handler());
  UdpClient a(AF_INET6);
  a.sendTo("::1", port, "q");
  auto flow = consumer.next<UDPFlow>();
  ASSERT_TRUE(flow);
  UdpRead read = readUdp(*flow);
  ASSERT_TRUE(read.endpoints);
  // The host part carries no brackets; description() adds them, because the port would otherwise
  // run into the address.
  EXPECT_THAT(*read.endpoints, ElementsAre(Endpoint{"::1", port}));
  EXPECT_EQ(read.endpoints->front().description(), "[::1]:" + std::to_string(port));
  // The endpoints of a read can be passed straight back to a write, which is how an answer leaves
  // from the address that was asked.
  EXPECT_EQ(writeUdp(*flow, {bytes("a")}, *read.endpoints), std::nullopt);
  Received got = a.receive();
  EXPECT_EQ(got.data, "a");
  EXPECT_EQ(got.host, "::1");
}

// --- TCP

TEST_F(LinuxHostTest, TcpReadWriteHalfCloseAndClose) {
  serve();
  TcpClient client("127.0.0.1", port);
  auto flow = consumer.next<TCPFlow>();
  ASSERT_TRUE(flow);

  std::thread::id caller = std::this_thread::get_id();
  Events<std::thread::id> openedOn;
  flow->open([&](OptError error) {
    EXPECT_EQ(error, std::nullopt);
    openedOn.push(std::this_thread::get_id());
  });
  auto opened = openedOn.pop();
  ASSERT_TRUE(opened);
  // If open() ran its handler directly, both ids would be the same.
  EXPECT_NE(*opened, caller);  // posted, never run inside open()

  client.send("hello");
  std::string got;
  // TCP keeps no message boundaries, so the 5 bytes may come in several reads. The loop collects
  // them instead of expecting one read to hold them all.
  while (got.size() < 5) {
    TcpRead read = readTcp(*flow);
    ASSERT_FALSE(isEnd(read));
    got += str(*read.data);
  }
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(writeTcp(*flow, bytes("world")), std::nullopt);
  EXPECT_EQ(client.receive(5), "world");

  // Our side closes writing: the client sees the end but may still send.
  flow->closeWrite(std::nullopt);
  EXPECT_TRUE(client.seesEnd());
  EXPECT_EQ(writeTcp(*flow, bytes("late")), makeHostError(HostError::kClosed));
  // Closing the write side must leave the read side working, so data sent after the client saw the
  // end still arrives.
  client.send("more");
  got.clear();
  while (got.size() < 4) {
    TcpRead read = readTcp(*flow);
    ASSERT_FALSE(isEnd(read));
    got += str(*read.data);
  }
  EXPECT_EQ(got, "more");

  // The client closes its side: an empty read, no error.
  client.shutdownWrite();
  EXPECT_TRUE(isEnd(readTcp(*flow)));
  flow->closeRead(std::nullopt);
  // Reading after closeRead() gives the same empty end again, not an error.
  EXPECT_TRUE(isEnd(readTcp(*flow)));
}

TEST_F(LinuxHostTest, TcpSecondOutstandingReadIsRefused) {
  serve();
  TcpClient client("127.0.0.1", port);
  auto flow = consumer.next<TCPFlow>();
  ASSERT_TRUE(flow);
  Events<TcpRead> first;
  flow->readData([&](std::optional<Bytes> data, OptError error) {
    first.push(TcpRead{std::move(data), std::move(error)});
  });
  // The client has sent nothing yet, so the first read is still waiting and the second must be
  // turned away at once instead of being queued or replacing it.
  TcpRead second = readTcp(*flow);
  EXPECT_EQ(second.error, makeHostError(HostError::kBusy));
  client.send("x");
  // The refusal did not disturb the first read, which still receives the data.
  auto got = first.pop();
  ASSERT_TRUE(got && got->data);
  EXPECT_EQ(str(*got->data), "x");
}

TEST_F(LinuxHostTest, TcpDeclinedConnectionIsClosedAtOnce) {
  serve();
  // Set before connecting, because the connection itself makes the host call the handler.
  consumer.accept = false;
  TcpClient client("127.0.0.1", port);
  ASSERT_TRUE(consumer.next<TCPFlow>());
  EXPECT_TRUE(client.seesEnd());
}

TEST_F(LinuxHostTest, TcpIdleConnectionEndsWithAnEmptyReadAndIsClosed) {
  LinuxHostOptions options;
  options.idleTimeout = std::chrono::milliseconds(20);
  serve(options);
  TcpClient client("127.0.0.1", port);
  auto flow = consumer.next<TCPFlow>();
  ASSERT_TRUE(flow);
  EXPECT_TRUE(isEnd(readTcp(*flow)));
  EXPECT_TRUE(client.seesEnd());
  // An idle end is reported as kEnded, distinct from the kClosed that follows a closeWrite() by
  // the flow's owner.
  EXPECT_EQ(writeTcp(*flow, bytes("x")), makeHostError(HostError::kEnded));
}

TEST_F(LinuxHostTest, TcpCapClosesTheLeastRecentlyActiveConnection) {
  LinuxHostOptions options;
  options.maxTcpConnections = 1;
  options.shards = 1;  // the cap is per shard
  serve(options);
  TcpClient first("127.0.0.1", port);
  auto flow1 = consumer.next<TCPFlow>();
  ASSERT_TRUE(flow1);
  // The read is left pending so that the test hears when the host ends this connection to make
  // room.
  Events<TcpRead> end1;
  flow1->readData([&](std::optional<Bytes> data, OptError error) {
    end1.push(TcpRead{std::move(data), std::move(error)});
  });
  TcpClient second("127.0.0.1", port);
  auto flow2 = consumer.next<TCPFlow>();
  ASSERT_TRUE(flow2);
  auto ended = end1.pop();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(isEnd(*ended));
  EXPECT_TRUE(first.seesEnd());

  // The newcomer has to be a working connection, not just an offered flow.
  second.send("ok");
  TcpRead read = readTcp(*flow2);
  ASSERT_TRUE(read.data);
  EXPECT_EQ(str(*read.data), "ok");
}

// Descriptors open in this process.
std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST_F(LinuxHostTest, TcpConnectionWhoseWriteFailedIsReleasedAtOnce) {
  LinuxHostOptions options;
  options.idleTimeout = std::chrono::hours(1);  // only the failed write may release them
  serve(options);
  // Taken after serve(), so the host's own sockets are part of the baseline.
  const std::size_t before = openDescriptors();
  constexpr int kClients = 100;
  std::vector<std::shared_ptr<TCPFlow>> flows;  // kept, as a relay keeps its flows
  for (int i = 0; i < kClients; ++i) {
    TcpClient client("127.0.0.1", port);
    auto flow = consumer.next<TCPFlow>();
    ASSERT_TRUE(flow);
    // The reset comes before the write, so the write meets a broken connection. It also closes the
    // client's descriptor, leaving only the host's side to be counted.
    client.reset();
    OptError error = writeTcp(*flow, bytes("answer"));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, "POSIX");
    EXPECT_TRUE(isEnd(readTcp(*flow)));
    flows.push_back(std::move(flow));
  }
  // The 100 flow objects are still held here, so descriptors tied to their lifetime would show:
  // with 12 open before, one kept per connection would give 112.
  EXPECT_EQ(openDescriptors(), before);
}

// --- Stop, pool, addresses

TEST_F(LinuxHostTest, StopCompletesPendingOperationsAndDropsLaterOnes) {
  serve();
  UdpClient a;
  a.sendTo("127.0.0.1", port, "q");
  auto udp = consumer.next<UDPFlow>();
  TcpClient client("127.0.0.1", port);
  auto tcp = consumer.next<TCPFlow>();
  ASSERT_TRUE(udp && tcp);
  // Empties the queue, so the next read is still pending when stop() is called.
  EXPECT_FALSE(isEnd(readUdp(*udp)));
  Events<OptError> udpDone, tcpDone;
  udp->readDatagrams([&](auto, auto, OptError error) { udpDone.push(std::move(error)); });
  tcp->readData([&](auto, OptError error) { tcpDone.push(std::move(error)); });

  host->stop();
  const auto stopped = makeHostError(HostError::kStopped);
  auto u = udpDone.pop();
  auto t = tcpDone.pop();
  ASSERT_TRUE(u && t);
  // A pending operation completes with kStopped, which callers can tell apart from the empty read
  // of a flow that ended normally.
  EXPECT_EQ(*u, stopped);
  EXPECT_EQ(*t, stopped);
  EXPECT_TRUE(client.seesEnd());

  // After stop() returned: dropped, the handler destroyed without a call.
  auto sentinel = std::make_shared<int>(0);
  bool called = false;
  udp->readDatagrams([&called, sentinel](auto, auto, OptError) { called = true; });
  tcp->writeData(bytes("x"), [&called, sentinel](OptError) { called = true; });
  // Each handler captured a copy of sentinel, so a count of 1 means both handlers are gone and the
  // test's own pointer is the only one left.
  EXPECT_EQ(sentinel.use_count(), 1);
  EXPECT_FALSE(called);
}

TEST_F(LinuxHostTest, TasksRunOnThePoolNeverInsideSpawn) {
  serve();
  auto tasks = host->tasks();
  Events<std::thread::id> ranOn;
  constexpr int kTasks = 8;
  for (int i = 0; i < kTasks; ++i) tasks->spawn([&] { ranOn.push(std::this_thread::get_id()); });
  // Waits for all 8 tasks, which also keeps ranOn alive until each of them has pushed its id.
  for (int i = 0; i < kTasks; ++i) {
    auto id = ranOn.pop();
    ASSERT_TRUE(id);
    EXPECT_NE(*id, std::this_thread::get_id());
  }
}

TEST_F(LinuxHostTest, BindReportsAddressesInUseAndMalformed) {
  serve();
  LinuxHost other;
  auto busy = other.bind("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(busy.has_value());
  EXPECT_THAT(*busy, ::testing::HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(port)));
  LinuxHost third;
  // A host name is refused as malformed: listen addresses must be numeric.
  auto malformed = third.bind("localhost:53");
  ASSERT_TRUE(malformed.has_value());
  EXPECT_THAT(*malformed, ::testing::HasSubstr("invalid listen address"));
}

// An expected value of nullopt means that the text must be refused.
struct ListenCase {
  std::string text;
  std::optional<Endpoint> expected;
};

class ParseListenAddressTest : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ParseListenAddressTest, Parses) {
  EXPECT_EQ(parseListenAddress(GetParam().text), GetParam().expected);
}

// The refused cases mark the edges: 65536 is one above the largest port, and "5x" and "+53" would
// pass a lenient number parser. IPv6 needs brackets because "::1:53" is itself a valid address
// with no port, and brackets around an IPv4 address are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseListenAddressTest,
    ::testing::Values(ListenCase{"127.0.0.1:5053", Endpoint{"127.0.0.1", 5053}},
                      ListenCase{"0.0.0.0:0", Endpoint{"0.0.0.0", 0}},
                      ListenCase{"[::1]:5053", Endpoint{"::1", 5053}},
                      ListenCase{"[::]:65535", Endpoint{"::", 65535}},
                      ListenCase{"127.0.0.1:65536", std::nullopt},
                      ListenCase{"127.0.0.1:", std::nullopt}, ListenCase{"127.0.0.1", std::nullopt},
                      ListenCase{":53", std::nullopt}, ListenCase{"::1:53", std::nullopt},
                      ListenCase{"[127.0.0.1]:53", std::nullopt},
                      ListenCase{"[::1]53", std::nullopt}, ListenCase{"localhost:53", std::nullopt},
                      ListenCase{"127.0.0.1:5x", std::nullopt},
                      ListenCase{"127.0.0.1:+53", std::nullopt}, ListenCase{"", std::nullopt}));

}  // namespace
}  // namespace vantelmoor::dnsproxy
