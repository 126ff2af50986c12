// The Linux host's TCP side on real loopback sockets: reads, writes, half
// close and close, declines, idle ends, caps and failed writes. Ordering
// comes from the flows' completion events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "linux_host.h"
#include "testing/linux_host_fixture.h"

namespace vantelmoor::dnsproxy::linuxhost {
namespace {

// --- TCP

TEST_F(LinuxHostTest, TcpReadWriteHalfCloseAndClose) {
  serve();
  TcpClient client("127.0.0.1", port);
  auto flow = consumer.next<TCPFlow>();
  ASSERT_TRUE(flow);

  std::thread::id caller = std::this_thread::get_id();
  Events<std::thread::id> openedOn;
  // The handler runs on the flow's shard thread and writes to locals by reference, so the pop
  // below both waits for it and keeps openedOn in scope until it has reported.
  flow->open([&](OptError error) {
    EXPECT_EQ(error, std::nullopt);
    openedOn.push(std::this_thread::get_id());
  });
  auto opened = openedOn.pop();
  ASSERT_TRUE(opened);
  EXPECT_NE(*opened, caller);  // posted, never run inside open()

  client.send("hello");
  std::string got;
  // TCP keeps no message boundaries: "hello" may arrive as "he" and "llo", so reads are joined
  // until 5 bytes are there. The end check stops the loop if the connection ends early.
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
  client.send("more");
  // Still holding the 5 bytes of "hello", got would already satisfy the size test of 4 and the
  // loop would read nothing.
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
  // Nothing has been sent yet, so the first read is still outstanding and the second must be
  // refused. Sending "x" earlier could complete the first and leave the second waiting instead.
  TcpRead second = readTcp(*flow);
  EXPECT_EQ(second.error, makeHostError(HostError::kBusy));
  client.send("x");
  auto got = first.pop();
  ASSERT_TRUE(got && got->data);
  EXPECT_EQ(str(*got->data), "x");
}

TEST_F(LinuxHostTest, TcpDeclinedConnectionIsClosedAtOnce) {
  serve();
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
  // kEnded rather than kClosed, because the host ended the connection and closeWrite was not
  // called here.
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
  Events<TcpRead> end1;
  // The read is left outstanding before the second client connects, so that the eviction shows up
  // as its completion.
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

  second.send("ok");
  TcpRead read = readTcp(*flow2);
  ASSERT_TRUE(read.data);
  EXPECT_EQ(str(*read.data), "ok");
}

// Descriptors open in this process.
std::size_t openDescriptors() {
  std::size_t count = 0;
  // The iterator holds a descriptor of its own on the directory and counts it too. Both calls
  // include that one, so it cancels out when two results are compared.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST_F(LinuxHostTest, TcpConnectionWhoseWriteFailedIsReleasedAtOnce) {
  LinuxHostOptions options;
  options.idleTimeout = std::chrono::hours(1);  // only the failed write may release them
  serve(options);
  const std::size_t before = openDescriptors();
  // The default cap gives each of at most four shards at least 1024 / 4 = 256 connections, so
  // unless the descriptor limit lowers that, 100 clients cause no eviction that could release
  // descriptors instead.
  constexpr int kClients = 100;
  std::vector<std::shared_ptr<TCPFlow>> flows;  // kept, as a relay keeps its flows
  for (int i = 0; i < kClients; ++i) {
    TcpClient client("127.0.0.1", port);
    auto flow = consumer.next<TCPFlow>();
    ASSERT_TRUE(flow);
    client.reset();
    OptError error = writeTcp(*flow, bytes("answer"));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, "POSIX");
    EXPECT_TRUE(isEnd(readTcp(*flow)));
    flows.push_back(std::move(flow));
  }
  // The flows are still held here, so destroying them cannot be what released the descriptors. One
  // left open per connection would give before + 100.
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace vantelmoor::dnsproxy::linuxhost
