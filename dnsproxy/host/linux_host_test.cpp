// The Linux host's lifecycle on real loopback sockets: stop with operations
// pending, tasks on the pool, binding errors and listen address parsing.
// Ordering comes from the flows' completion events.
#include "linux_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// The UDP path is chosen once per host and named in its listening line: epoll
// unless io_uring is asked for (the option, or the environment variable),
// and epoll too when io_uring_setup is refused (a seccomp filter here, as a
// container runtime may install; EPERM is also what
// kernel.io_uring_disabled gives). Either way datagrams flow. One shard:
// the line is logged as the first shard starts, before it serves.
std::vector<std::string> hostLines(const std::function<void()>& run) {
  auto lines = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  Logger::setSink([lines](Logger::Level, const std::string& category, const std::string& text) {
    std::lock_guard lock(lines->first);
    // "listening on udp+tcp ADDRESS, PATH": the path.
    const std::string marker = "listening on udp+tcp ";
    if (category != "host" || text.rfind(marker, 0) != 0) return;
    const auto comma = text.find(", ");
    lines->second.push_back(comma == std::string::npos ? "" : text.substr(comma + 2));
  });
  run();
  Logger::setSink(nullptr);
  std::lock_guard lock(lines->first);
  return lines->second;
}

void echoOnce(LinuxHostTest& test) {
  UdpClient a;
  a.sendTo("127.0.0.1", test.port, "q");
  auto flow = test.consumer.next<UDPFlow>();
  ASSERT_TRUE(flow);
  EXPECT_EQ(openFlow(*flow), std::nullopt);
  EXPECT_FALSE(isEnd(readUdp(*flow)));
  EXPECT_EQ(writeUdp(*flow, {bytes("a")}, {Endpoint{"127.0.0.1", test.port}}), std::nullopt);
  EXPECT_EQ(a.receive().data, "a");
}

TEST_F(LinuxHostTest, UdpPathIsChosenOnceAndLogged) {
  const char* named = std::getenv(kUdpIoEnvironment);
  const bool ringAsked = named != nullptr && std::string(named) == "io_uring";
  auto onRingOrWhyNot = [](const std::string& line) {
    return line == "udp on io_uring" || line.rfind("udp on epoll (io_uring", 0) == 0;
  };
  LinuxHostOptions options;
  options.shards = 1;
  auto lines = hostLines([&] {
    serve(options);
    echoOnce(*this);
    host->stop();
  });
  ASSERT_EQ(lines.size(), 1u);
  if (ringAsked) {
    EXPECT_TRUE(onRingOrWhyNot(lines[0])) << lines[0];
  } else {
    EXPECT_EQ(lines[0], "udp on epoll");
  }
  options.udpIo = UdpIo::kEpoll;
  lines = hostLines([&] {
    serve(options);
    echoOnce(*this);
    host->stop();
  });
  EXPECT_THAT(lines, ::testing::ElementsAre("udp on epoll"));
  options.udpIo = UdpIo::kIoUring;
  lines = hostLines([&] {
    serve(options);
    echoOnce(*this);
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(onRingOrWhyNot(lines[0])) << lines[0];
}

// In a child process (the filter cannot be taken off): io_uring_setup
// fails with EPERM, as under a container's seccomp profile.
[[noreturn]] void serveWithIoUringRefused() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    std::_Exit(2);
  }
  struct Child : LinuxHostTest {
    void TestBody() override {}
  } test;
  LinuxHostOptions options;
  options.shards = 1;
  options.udpIo = UdpIo::kIoUring;
  auto lines = hostLines([&] {
    test.serve(options);
    echoOnce(test);
    test.host->stop();
  });
  const bool fellBack =
      lines.size() == 1 && lines[0] == "udp on epoll (io_uring_setup: Operation not permitted)";
  std::_Exit(fellBack && !::testing::Test::HasFailure() ? 0 : 1);
}

TEST(LinuxHostDeathTest, RefusedIoUringFallsBackToEpoll) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(serveWithIoUringRefused(), ::testing::ExitedWithCode(0), "");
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
