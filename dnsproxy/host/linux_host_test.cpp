// The Linux host's lifecycle on real loopback sockets: stop with operations
// pending, tasks on the pool, binding errors and listen address parsing.
// Ordering comes from the flows' completion events.
#include "linux_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testing/linux_host_fixture.h"

namespace vantelmoor::dnsproxy::linuxhost {
namespace {

// --- Stop, pool, addresses

TEST_F(LinuxHostTest, StopCompletesPendingOperationsAndDropsLaterOnes) {
  serve();
  UdpClient a;
  a.sendTo("127.0.0.1", port, "q");
  auto udp = consumer.next<UDPFlow>();
  TcpClient client("127.0.0.1", port);
  auto tcp = consumer.next<TCPFlow>();
  ASSERT_TRUE(udp && tcp);
  // Takes the queued "q", so that the next UDP read finds nothing and is still pending when stop()
  // begins.
  EXPECT_FALSE(isEnd(readUdp(*udp)));
  Events<OptError> udpDone, tcpDone;
  udp->readDatagrams([&](auto, auto, OptError error) { udpDone.push(std::move(error)); });
  tcp->readData([&](auto, OptError error) { tcpDone.push(std::move(error)); });

  host->stop();
  const auto stopped = makeHostError(HostError::kStopped);
  // stop() returns only when the loops have no work left, so both handlers have already run by
  // now.
  auto u = udpDone.pop();
  auto t = tcpDone.pop();
  ASSERT_TRUE(u && t);
  EXPECT_EQ(*u, stopped);
  EXPECT_EQ(*t, stopped);
  EXPECT_TRUE(client.seesEnd());

  // After stop() returned: dropped, the handler destroyed without a call.
  auto sentinel = std::make_shared<int>(0);
  bool called = false;
  udp->readDatagrams([&called, sentinel](auto, auto, OptError) { called = true; });
  tcp->writeData(bytes("x"), [&called, sentinel](OptError) { called = true; });
  // Each lambda holds a copy of sentinel, so a count back at 1 shows that both handlers were
  // destroyed, not kept for later; called shows that they did not run first.
  EXPECT_EQ(sentinel.use_count(), 1);
  EXPECT_FALSE(called);
}

TEST_F(LinuxHostTest, TasksRunOnThePoolNeverInsideSpawn) {
  serve();
  auto tasks = host->tasks();
  Events<std::thread::id> ranOn;
  // Spawned from a thread outside the host, tasks go to the shards in turn: with four shards, 8
  // tasks give each one two.
  constexpr int kTasks = 8;
  for (int i = 0; i < kTasks; ++i) tasks->spawn([&] { ranOn.push(std::this_thread::get_id()); });
  for (int i = 0; i < kTasks; ++i) {
    auto id = ranOn.pop();
    ASSERT_TRUE(id);
    EXPECT_NE(*id, std::this_thread::get_id());
  }
}

TEST_F(LinuxHostTest, BindReportsAddressesInUseAndMalformed) {
  serve();
  LinuxHost other;
  // The shards of one host share their address through SO_REUSEPORT, yet a second host must be
  // refused it. A result with a value means failure and carries the error text.
  auto busy = other.bind("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(busy.has_value());
  EXPECT_THAT(*busy, ::testing::HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(port)));
  LinuxHost third;
  // Host names are not resolved: only numeric addresses pass.
  auto malformed = third.bind("localhost:53");
  ASSERT_TRUE(malformed.has_value());
  EXPECT_THAT(*malformed, ::testing::HasSubstr("invalid listen address"));
}

struct ListenCase {
  std::string text;
  std::optional<Endpoint> expected;
};

class ParseListenAddressTest : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ParseListenAddressTest, Parses) {
  EXPECT_EQ(parseListenAddress(GetParam().text), GetParam().expected);
}

// 65535 is the highest port and 65536 the first beyond 16 bits; 0 is valid and asks for any free
// port. IPv6 needs its brackets, since "::1:53" reads as an address itself, and IPv4 may not have
// them. "5x" and "+53" cover what a lenient parser such as strtol would take as 5 and 53.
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
}  // namespace vantelmoor::dnsproxy::linuxhost
