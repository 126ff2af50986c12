// The DNS proxy's TCP side under floods, against the real program:
// thousands of idle connections against the cap, garbage frames, and
// clients that reset their connection while answers are queued. Ordering
// comes from answers and ends of stream; every wait has a safety deadline
// that only turns a hang into a failure.
#include "testing/proxy_flood.h"

namespace vantelmoor::dnsproxy::flood {
namespace {

// --- 2. TCP: thousands of idle connections against the real program

struct IdleRow {
  std::string name;
  std::vector<std::string> args;
  std::optional<rlim_t> descriptorLimit;
  std::size_t maxOpen;               // connections the proxy may keep at most
  bool exhaustsDescriptors = false;  // the proxy runs out of descriptors on the way
};

void PrintTo(const IdleRow& row, std::ostream* out) { *out << row.name; }

class ProxyIdleTcpTest : public ProxyFloodTest, public ::testing::WithParamInterface<IdleRow> {};

TEST_P(ProxyIdleTcpTest, IdleConnectionsStayWithinTheCapAndNewClientsAreServed) {
  const IdleRow& row = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  // The address build includes UBSan, whose vptr check probes memory through
  // a pipe: with no descriptor left that probe fails and UBSan reports a
  // false "invalid vptr" (on Boost's system_category) and aborts.
  if (row.exhaustsDescriptors) GTEST_SKIP() << "UBSan needs a spare descriptor";
#endif
  const rlim_t ours = raiseDescriptorLimit();
  const std::size_t idle = std::min<std::size_t>(scaled(5000, 2000), ours - 500);
  HttpsTestServer upstream(*certificate, upstreamAnswer);
  std::vector<std::string> args{"--doh-url", upstream.url(), "--listen", "127.0.0.1:0"};
  args.insert(args.end(), row.args.begin(), row.args.end());
  ProxyProcess proxy(args, trustFile->path(), row.descriptorLimit);
  const std::uint16_t port = proxy.port();
  ASSERT_NE(port, 0) << proxy.output();
  expectUdpAnswered(port, "127.0.0.1", 1);  // the resolver's connection, kept for reuse
  const std::size_t baseline = openDescriptors(proxy.pid());

  std::vector<Fd> connections;
  connections.reserve(idle);
  for (std::size_t i = 0; i < idle; ++i) {
    connections.push_back(tcpConnect(port));
    ASSERT_TRUE(connections.back()) << "connection " << i;
  }

  // A new client is served: accepted, its query resolved and answered.
  Fd fresh = tcpConnect(port);
  const std::string query = dnsQuery(1, "fresh.test");
  ASSERT_EQ(askTcp(fresh.get(), query), framed(answerTo(query))) << proxy.output();
  EXPECT_LE(openDescriptors(proxy.pid()), baseline + row.maxOpen + kUpstreamConnections);

  // The least recently active connections were closed by the proxy: every
  // idle one beyond what it may keep (the fresh client holds one place).
  const std::size_t mustEnd = idle - (row.maxOpen - 1);
  std::vector<pollfd> polls;
  for (const Fd& fd : connections) polls.push_back(pollfd{fd.get(), POLLRDHUP, 0});
  std::size_t ended = 0;
  const auto deadline = Clock::now() + kSafetyDeadline;
  while (ended<mustEnd&& ::poll(polls.data(), polls.size(), msLeft(deadline))> 0) {
    for (pollfd& p : polls) {
      if (p.fd >= 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        p.fd = -1;
        ++ended;
      }
    }
  }
  EXPECT_GE(ended, mustEnd);

  // Every idle client leaves; the proxy gives their descriptors back.
  connections.clear();
  Fd after = tcpConnect(port);
  ASSERT_EQ(askTcp(after.get(), query), framed(answerTo(query)));
  std::size_t left = openDescriptors(proxy.pid());
  // Each shard closes its own connections as it sees their ends; a round
  // trip paces the wait, and the safety deadline only turns a leak into a
  // failure.
  const auto leaveBy = Clock::now() + kSafetyDeadline;
  while (left > baseline + 1 + kUpstreamConnections && Clock::now() < leaveBy) {
    askTcp(after.get(), query);
    left = openDescriptors(proxy.pid());
  }
  EXPECT_LE(left, baseline + 1 + kUpstreamConnections);

  EXPECT_EQ(proxy.countLines("tcp accept:"), 0u) << "ran out of descriptors";
  EXPECT_TRUE(proxy.running());
  EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
}

INSTANTIATE_TEST_SUITE_P(
    Caps, ProxyIdleTcpTest,
    ::testing::Values(IdleRow{"CapOf64", {"--max-tcp-connections", "64"}, std::nullopt, 64},
                      // The default cap (1024) does not fit 256 descriptors: the
                      // proxy keeps its connections below the limit, with room
                      // for its listeners and its resolver.
                      IdleRow{"DefaultCapUnder256Descriptors", {}, 256, 256},
                      // So few descriptors that they run out before the cap is
                      // reached: accepting still makes room by ending the least
                      // recently active connection. One shard: each shard opens its
                      // own upstream connection on its first query, which needs a
                      // descriptor too.
                      IdleRow{"DescriptorsRunOutBeforeTheCap", {"--shards", "1"}, 16, 16, true}),
    [](const auto& info) { return info.param.name; });

// --- 3b. TCP garbage frames against the real program

TEST_F(ProxyFloodTest, GarbageFramesLeaveTheProxyServingAndLeakNoDescriptor) {
  HttpsTestServer upstream(*certificate, upstreamAnswer);
  ProxyProcess proxy({"--doh-url", upstream.url(), "--listen", "127.0.0.1:0"}, trustFile->path());
  const std::uint16_t port = proxy.port();
  ASSERT_NE(port, 0) << proxy.output();
  std::mt19937 rng(4711);

  Fd other = tcpConnect(port);  // a well-behaved client throughout
  std::uint16_t id = 1;
  auto otherStillServed = [&] {
    const std::string query = dnsQuery(id++, "other.test");
    EXPECT_EQ(askTcp(other.get(), query), framed(answerTo(query)));
  };
  otherStillServed();
  const std::size_t baseline = openDescriptors(proxy.pid());

  struct Case {
    std::string name;
    std::string bytes;
    bool endSending;       // the client ends its side after the bytes
    bool reset;            // the client aborts (RST) after the bytes
    std::string expected;  // what the proxy sends back before its end
    bool keepsServing;     // the connection answers a query afterwards
  };
  std::vector<Case> cases = {
      {"PrefixThenEnd", std::string("\x00\x40", 2) + "0123456789", true, false, "", false},
      {"HalfPrefixThenEnd", std::string(1, '\0'), true, false, "", false},
      {"PrefixThenReset", std::string("\x01\x00", 2) + "abc", false, true, "", false},
  };
  // Every kind of malformed message, and an empty one: dropped, never
  // answered; the connection goes on to the next frame.
  cases.push_back({"LengthZero", std::string(2, '\0'), false, false, "", true});
  for (const Garbage& g : garbageMessages(rng)) {
    cases.push_back({g.name, framed(g.bytes), false, false, "", true});
  }

  // Pipelined garbage: random frames (with QR set, so none is a query) mixed
  // with queries; only the queries are answered, in order, and the cut-off
  // tail is dropped when the client ends its side.
  auto burst = [&](std::size_t bytes, std::size_t maxFrame) {
    std::string out;
    std::string expected;
    std::uniform_int_distribution<std::size_t> length(1, maxFrame);
    while (out.size() < bytes) {
      std::string message = randomBytes(rng, length(rng));
      if (message.size() > 2) message[2] = static_cast<char>(message[2] | 0x80);
      out += framed(message);
      if (out.size() % 7 == 0) {
        const std::string query = dnsQuery(static_cast<std::uint16_t>(out.size()), "burst.test");
        out += framed(query);
        expected += framed(answerTo(query));
      }
    }
    out += std::string("\x12\x34", 2) + "tail";  // never completed
    return std::make_pair(out, expected);
  };
  auto [bigFrames, bigAnswers] = burst(scaled(1 << 20, 256 << 10), 0xFFFF);
  cases.push_back({"PipelinedBigFrames", bigFrames, true, false, bigAnswers, false});
  auto [tinyFrames, tinyAnswers] = burst(scaled(5000, 500) * 22, 40);
  cases.push_back({"PipelinedTinyFrames", tinyFrames, true, false, tinyAnswers, false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd connection = tcpConnect(port);
    StreamResult result;
    if (c.reset) {
      ASSERT_EQ(::send(connection.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.bytes.size()));
      linger abort{1, 0};
      ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      connection.reset();
    } else if (c.keepsServing) {
      // The first bytes back answer the query that follows the garbage.
      const std::string query = dnsQuery(id++, "same.test");
      EXPECT_EQ(
          converse(connection.get(), c.bytes + framed(query), false, framed(answerTo(query)).size())
              .received,
          framed(answerTo(query)));
    } else {
      result = converse(connection.get(), c.bytes, c.endSending);
      EXPECT_TRUE(result.ended) << "the proxy did not end the stream";
      EXPECT_TRUE(result.received == c.expected) << result.received.size() << " bytes back";
    }
    connection.reset();
    otherStillServed();
  }
  EXPECT_TRUE(proxy.waitForLines("malformed DNS queries (not sent to the resolver)", 1))
      << proxy.output();
  // The upstream saw only the queries.
  for (const auto& request : upstream.requests()) {
    const std::string& body = request.body;
    ASSERT_GE(body.size(), 2u) << "garbage reached the upstream";
    const auto bodyId = static_cast<std::uint16_t>((static_cast<std::uint8_t>(body[0]) << 8) |
                                                   static_cast<std::uint8_t>(body[1]));
    EXPECT_TRUE(body == dnsQuery(bodyId, "other.test") || body == dnsQuery(bodyId, "same.test") ||
                body == dnsQuery(bodyId, "burst.test"))
        << "garbage reached the upstream: " << body.size() << " bytes";
  }
  EXPECT_EQ(proxy.countLines("tcp doh:"), 0u) << proxy.output();

  // Every garbage connection is gone; so are its descriptors. Round trips on
  // the remaining client let the proxy's I/O thread finish its closes.
  std::size_t left = openDescriptors(proxy.pid());
  for (int i = 0; i < 20 && left > baseline + kUpstreamConnections; ++i) {
    otherStillServed();
    left = openDescriptors(proxy.pid());
  }
  EXPECT_LE(left, baseline + kUpstreamConnections);
  EXPECT_TRUE(proxy.running());
  EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
}

}  // namespace
}  // namespace vantelmoor::dnsproxy::flood
