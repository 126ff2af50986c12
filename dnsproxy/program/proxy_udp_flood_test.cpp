// The DNS proxy's UDP side under floods: ten thousand client addresses
// against the caps (in-process, flows counted), garbage datagrams against
// the real program, and answers fitted to what each client takes. Ordering
// comes from answers, log lines and flow events; every wait has a safety
// deadline that only turns a hang into a failure.
#include "testing/proxy_flood.h"

namespace vantelmoor::dnsproxy::flood {
namespace {

// --- 1. UDP: ten thousand client addresses

TEST_F(ProxyFloodTest, TenThousandUdpClientAddressesKeepFlowsAndDescriptorsWithinTheCap) {
  constexpr std::size_t kCap = 256;
  constexpr std::size_t kBatch = 100;  // clients open at once; well within socket buffers
  const std::size_t clients = scaled(10000, 2000);
  HttpsTestServer upstream(*certificate, upstreamAnswer);
  LinuxHostOptions options;
  options.maxUdpFlows = kCap;
  options.shards = 2;
  InProcessProxy proxy(upstream.url(), options);

  expectUdpAnswered(proxy.port(), "127.0.0.1", 1);  // the resolver's first connection
  const std::size_t baseline = openDescriptors();

  // Distinct client addresses: 127.1.x.y, each with its own port.
  for (std::size_t first = 0; first < clients; first += kBatch) {
    std::vector<Fd> sockets;
    std::vector<int> fds;
    std::vector<std::string> queries;
    for (std::size_t i = first; i < std::min(clients, first + kBatch); ++i) {
      const std::string host =
          "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
      sockets.push_back(udpSocketOn(host));
      fds.push_back(sockets.back().get());
      queries.push_back(dnsQuery(static_cast<std::uint16_t>(i), "c" + std::to_string(i) + ".test"));
      sendDatagram(fds.back(), proxy.port(), queries.back());
    }
    auto answers = firstDatagrams(fds);
    for (std::size_t k = 0; k < answers.size(); ++k) {
      ASSERT_TRUE(answers[k]) << "client " << first + k << " got no answer";
      ASSERT_EQ(answers[k]->data, answerTo(queries[k])) << "client " << first + k;
    }
  }

  // Evicted flows end once their relay sees the end: at most the cap remain
  // served, and the host keeps no more than that.
  FlowCensus& census = proxy.census();
  EXPECT_TRUE(census.waitFor([&] { return census.served <= kCap; }))
      << census.served << " flows still served";
  expectUdpAnswered(proxy.port(), "127.0.0.3", 2);
  EXPECT_LE(census.offeredAlive(), kCap);
  {
    std::lock_guard lock(census.mu);
    EXPECT_EQ(census.offered.size(), clients + 2);
  }
  EXPECT_EQ(upstream.requests().size(), clients + 2) << "each query exactly one exchange";
  // UDP flows hold no descriptors; only the resolver's connections (both
  // ends in this process) may have been added.
  EXPECT_LE(openDescriptors(), baseline + 2 * kUpstreamConnections);
}

// --- 2. One client socket, queries in flight together

// A client that sends every query from one socket (as stub resolvers do)
// has its second query answered while the upstream still holds its first.
TEST_F(ProxyFloodTest, QueriesFromOneSocketDoNotWaitForEachOther) {
  std::atomic<int> seen{0};
  HttpsTestServer upstream(*certificate, [&](const RecordedRequest& request) {
    Reply reply = upstreamAnswer(request);
    reply.gated = seen.fetch_add(1) == 0;  // the first answer waits for the gate
    return reply;
  });
  LinuxHostOptions options;
  options.shards = 1;
  InProcessProxy proxy(upstream.url(), options);
  Fd client = udpSocketOn("127.0.0.1");
  const std::string first = dnsQuery(1, "held.test");
  const std::string second = dnsQuery(2, "free.test");
  sendDatagram(client.get(), proxy.port(), first);
  ASSERT_TRUE(upstream.waitForRequests(1));
  sendDatagram(client.get(), proxy.port(), second);
  auto answer = firstDatagram(client.get());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data, answerTo(second));
  upstream.openGate();
  answer = firstDatagram(client.get());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data, answerTo(first));
}

// --- 3a. UDP garbage against the real program

TEST_F(ProxyFloodTest, MalformedDatagramsNeverReachTheUpstreamAndOthersAreServed) {
  HttpsTestServer upstream(*certificate, upstreamAnswer);
  ProxyProcess proxy({"--doh-url", upstream.url(), "--listen", "127.0.0.1:0"}, trustFile->path());
  const std::uint16_t port = proxy.port();
  ASSERT_NE(port, 0) << proxy.output();
  std::mt19937 rng(20261216);
  Fd a = udpSocketOn("127.0.0.1");
  Fd b = udpSocketOn("127.0.0.2");
  std::vector<std::string> queries;  // every well-formed query sent
  auto ask = [&](int fd, const std::string& name) {
    const std::string query = dnsQuery(static_cast<std::uint16_t>(queries.size() + 1), name);
    queries.push_back(query);
    sendDatagram(fd, port, query);
    // The first thing back is this answer: nothing of earlier garbage.
    auto answer = firstDatagram(fd);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, answerTo(query));
  };

  const auto garbage = garbageMessages(rng);
  for (const Garbage& g : garbage) {
    SCOPED_TRACE(g.name);
    sendDatagram(a.get(), port, g.bytes);
    ask(a.get(), "same-client.test");  // the client's flow goes on
    ask(b.get(), "other-client.test");
  }

  // A burst of one-byte datagrams mixed with queries from the same client:
  // only the queries are answered (in any order: while one of the client's
  // batches waits for the upstream, the next goes on another flow).
  std::vector<std::string> burstQueries;
  for (int i = 0; i < 200; ++i) {
    sendDatagram(a.get(), port, "\x01");
    if (i % 20 == 0) {
      burstQueries.push_back(dnsQuery(static_cast<std::uint16_t>(1000 + i), "burst.test"));
      queries.push_back(burstQueries.back());
      sendDatagram(a.get(), port, burstQueries.back());
    }
  }
  std::vector<std::string> expected, answered;
  for (const std::string& query : burstQueries) {
    expected.push_back(answerTo(query));
    auto answer = firstDatagram(a.get());
    ASSERT_TRUE(answer);
    answered.push_back(answer->data);
  }
  EXPECT_THAT(answered, ::testing::UnorderedElementsAreArray(expected));
  ask(b.get(), "after-burst.test");

  // The upstream saw exactly the queries, none of the garbage.
  // (Queries of one batch reach it in any order.)
  std::vector<std::string> bodies;
  for (const auto& request : upstream.requests()) bodies.push_back(request.body);
  std::sort(bodies.begin(), bodies.end());
  std::sort(queries.begin(), queries.end());
  EXPECT_TRUE(bodies == queries) << bodies.size() << " requests for " << queries.size()
                                 << " queries";
  EXPECT_TRUE(nothingReceived(a.get()));
  EXPECT_TRUE(nothingReceived(b.get()));

  // Logged as counts, at most one line per 10 s: the first drop at once.
  ASSERT_TRUE(proxy.waitForLines("malformed DNS queries (not sent to the resolver)", 1))
      << proxy.output();
  const std::size_t logged = droppedCount(proxy.output());
  EXPECT_GE(logged, 1u);
  EXPECT_LE(logged, garbage.size() + 200);
  EXPECT_TRUE(proxy.running());
  EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
}

// --- 3c. UDP answers fitted to each client

// dnsQuery with an OPT record advertising a UDP payload size.
std::string dnsQueryWithEdns(std::uint16_t id, const std::string& name, std::uint16_t payload) {
  std::string message = dnsQuery(id, name);
  message[11] = 1;  // ARCOUNT
  message.append({0, 0, 41, static_cast<char>(payload >> 8), static_cast<char>(payload & 0xff), 0,
                  0, 0, 0, 0, 0});
  return message;
}

// The upstream's answer when the query's ID is the answer's size: header
// (QR set, one answer record counted), the query's question, filler.
std::string answerOfIdSize(const std::string& query) {
  const std::size_t size =
      (static_cast<std::uint8_t>(query[0]) << 8) | static_cast<std::uint8_t>(query[1]);
  const std::size_t questionEnd = query.find('\0', 12) + 5;
  std::string answer = query.substr(0, questionEnd);
  answer[2] = static_cast<char>(answer[2] | 0x80);
  answer[7] = 1;
  answer[10] = answer[11] = 0;
  answer.resize(size, 'x');
  return answer;
}

TEST_F(ProxyFloodTest, UdpAnswersAreFittedToWhatEachClientTakes) {
  HttpsTestServer upstream(*certificate, [](const RecordedRequest& request) {
    return Reply::ok(answerOfIdSize(request.body));
  });
  ProxyProcess proxy({"--doh-url", upstream.url(), "--listen", "127.0.0.1:0"}, trustFile->path());
  const std::uint16_t port = proxy.port();
  ASSERT_NE(port, 0) << proxy.output();

  struct Client {
    std::string name;
    std::string query;  // its ID is the size of the upstream's answer
    bool truncated;
  };
  const std::vector<Client> clients = {
      {"NoEdnsAnswerOf512", dnsQuery(512, "fit.test"), false},
      {"NoEdnsAnswerOf1251", dnsQuery(1251, "fit.test"), true},
      {"Edns512AnswerOf1262", dnsQueryWithEdns(1262, "fit.test", 512), true},
      {"EdnsBelow512AnswerOf512", dnsQueryWithEdns(512, "fit.test", 100), false},
      {"Edns1232AnswerOf1232", dnsQueryWithEdns(1232, "fit.test", 1232), false},
      {"Edns1232AnswerOf1233", dnsQueryWithEdns(1233, "fit.test", 1232), true},
      {"Edns4096AnswerOf4000", dnsQueryWithEdns(4000, "fit.test", 4096), false},
      // More than one datagram can carry: cut down, not lost.
      {"Edns65535AnswerOf65535", dnsQueryWithEdns(65535, "fit.test", 65535), true},
  };
  for (const Client& client : clients) {
    SCOPED_TRACE(client.name);
    Fd udp = udpSocketOn("127.0.0.1");
    sendDatagram(udp.get(), port, client.query);
    auto answer = firstDatagram(udp.get());
    ASSERT_TRUE(answer);
    const std::string full = answerOfIdSize(client.query);
    if (!client.truncated) {
      EXPECT_TRUE(answer->data == full) << answer->data.size() << " bytes";
      continue;
    }
    // Header (QR and TC set, no records counted) and the question.
    std::string expected = full.substr(0, client.query.find('\0', 12) + 5);
    expected[2] = static_cast<char>(expected[2] | 0x02);
    expected[7] = 0;
    EXPECT_TRUE(answer->data == expected) << answer->data.size() << " bytes";

    // Over TCP the same query gets the whole answer.
    Fd tcp = tcpConnect(port);
    EXPECT_TRUE(converse(tcp.get(), framed(client.query), false, full.size() + 2).received ==
                framed(full));
  }
  EXPECT_EQ(proxy.countLines("udp write:"), 0u) << proxy.output();
  EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
}

}  // namespace
}  // namespace vantelmoor::dnsproxy::flood
