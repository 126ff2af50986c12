// The DNS proxy (the real program) against an upstream that is down,
// silent, garbled or oversized: each fault costs only its own queries, and
// the proxy recovers when the upstream does.
#include "testing/proxy_flood.h"

namespace vantelmoor::dnsproxy::flood {
namespace {

// --- 4. Upstream faults at the program level

// One fault: what the upstream does, and the log line that tells the test
// the TCP query's exchange has failed (the UDP one fails the same way).
struct UpstreamFault {
  std::string name;
  std::function<Reply(const RecordedRequest&)> reply;  // none: the upstream is down
  std::string tcpLine;       // the TCP relay's line for the failed exchange
  std::string resolverLine;  // the resolver's own line, once per failed exchange, if any
};

TEST_F(ProxyFloodTest, UpstreamFaultsCostOnlyTheirQueriesAndTheProxyRecovers) {
  auto upstream = std::make_unique<HttpsTestServer>(*certificate, upstreamAnswer);
  const std::uint16_t upstreamPort = upstream->port();
  ProxyProcess proxy({"--doh-url", upstream->url(), "--listen", "127.0.0.1:0"}, trustFile->path());
  const std::uint16_t port = proxy.port();
  ASSERT_NE(port, 0) << proxy.output();
  expectUdpAnswered(port, "127.0.0.1", 1);
  const std::size_t baseline = openDescriptors(proxy.pid());
  std::mt19937 rng(99);
  const std::string garbage = randomBytes(rng, 300);

  const std::vector<UpstreamFault> faults = {
      {"Down", nullptr, "tcp doh: DoH transport error:", "doh transport error:"},
      {"NotHttp",
       [garbage](const RecordedRequest&) {
         return Reply::rawBytes("SSH-2.0-garbage\r\n" + garbage);
       },
       "tcp doh: DoH transport error:", "doh transport error:"},
      {"ClosesMidResponse",
       [](const RecordedRequest& r) {
         return Reply::cutOff(answerTo(r.body) + std::string(200, 'x'));
       },
       "tcp doh: DoH transport error:", "doh transport error:"},
      {"BodyOf65536Bytes",
       [](const RecordedRequest&) { return Reply::ok(std::string(65536, 'a')); },
       "tcp doh: DoH response error: oversized body", ""},
      {"Status503", [](const RecordedRequest&) { return Reply::withStatus(503, "busy"); },
       "tcp doh: DoH response error: HTTP 503", "doh status 503"},
      // Silent until the resolver's time limit (5 s without data).
      {"NeverAnswers", [](const RecordedRequest&) { return Reply::never(); },
       "tcp doh: DoH transport error:", "doh transport error:"},
  };

  // Fast faults are repeated, so that growth of descriptors or memory shows.
  const int rounds = kSanitized ? 1 : 20;
  std::size_t residentAfterFirst = 0;
  std::uint16_t id = 100;
  for (int round = 0; round < rounds; ++round) {
    for (const UpstreamFault& fault : faults) {
      if (round > 0 && fault.name == "NeverAnswers") continue;
      SCOPED_TRACE(fault.name + ", round " + std::to_string(round));
      if (fault.reply) {
        upstream->setHandler(fault.reply);
      } else {
        upstream.reset();
      }
      const std::size_t requestsBefore = upstream ? upstream->requests().size() : 0;
      const std::size_t failuresBefore = proxy.countLines(fault.tcpLine);
      const std::size_t resolverLinesBefore =
          fault.resolverLine.empty() ? 0 : proxy.countLines(fault.resolverLine);

      Fd udp = udpSocketOn("127.0.0.5");
      const std::string udpQuery = dnsQuery(id++, "fault.test");
      sendDatagram(udp.get(), port, udpQuery);
      Fd tcp = tcpConnect(port);
      StreamResult tcpResult = converse(tcp.get(), framed(dnsQuery(id++, "fault.test")), false);
      // TCP: no answer, the connection ends (with the resolver's error).
      EXPECT_TRUE(tcpResult.ended);
      EXPECT_EQ(tcpResult.received, "");
      EXPECT_TRUE(proxy.waitForLines(fault.tcpLine, failuresBefore + 1)) << proxy.output();
      if (!fault.resolverLine.empty()) {  // both exchanges, UDP and TCP, have failed
        EXPECT_TRUE(proxy.waitForLines(fault.resolverLine, resolverLinesBefore + 2))
            << proxy.output();
      }

      // The two queries may travel on different connections (one per
      // shard): the fault stays until the upstream has read both.
      if (upstream) {
        EXPECT_TRUE(upstream->waitForRequests(requestsBefore + 2));
      }

      // Healthy again: a new client is answered at once.
      if (!upstream) {
        upstream = std::make_unique<HttpsTestServer>(*certificate, upstreamAnswer, upstreamPort);
      }
      upstream->setHandler(upstreamAnswer);
      expectUdpAnswered(port, "127.0.0.6", id++);
      Fd healthy = tcpConnect(port);
      const std::string query = dnsQuery(id++, "healthy.test");
      EXPECT_EQ(askTcp(healthy.get(), query), framed(answerTo(query)));
      // UDP: the failed query got nothing (no made-up answer).
      EXPECT_TRUE(nothingReceived(udp.get()));
    }
    if (round == 0) residentAfterFirst = residentKiB(proxy.pid());
  }

  // An answer of 65,535 bytes fits TCP framing but not the UDP client (no
  // EDNS: 512 bytes): that client gets a 12-byte header with TC set (the
  // random bytes hold no question to keep), the TCP client all of it.
  const std::string largest = randomBytes(rng, 0xFFFF);
  upstream->setHandler([largest](const RecordedRequest&) { return Reply::ok(largest); });
  {
    Fd udp = udpSocketOn("127.0.0.8");
    sendDatagram(udp.get(), port, dnsQuery(id++, "large.test"));
    auto answer = firstDatagram(udp.get());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->data.size(), 12u);
    EXPECT_EQ(answer->data.substr(0, 2), largest.substr(0, 2));
    EXPECT_NE(answer->data[2] & 0x02, 0) << "TC not set";
    Fd tcp = tcpConnect(port);
    EXPECT_TRUE(converse(tcp.get(), framed(dnsQuery(id++, "large.test")), false, largest.size() + 2)
                    .received == framed(largest));
    upstream->setHandler(upstreamAnswer);
    expectUdpAnswered(port, "127.0.0.9", id++);
    EXPECT_EQ(proxy.countLines("udp write:"), 0u) << proxy.output();
  }

  // A 200 with garbage in it is an answer like any other: passed on as is.
  upstream->setHandler([garbage](const RecordedRequest&) { return Reply::ok(garbage); });
  {
    Fd udp = udpSocketOn("127.0.0.7");
    sendDatagram(udp.get(), port, dnsQuery(id++, "garbage.test"));
    auto answer = firstDatagram(udp.get());
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->data == garbage);
  }
  upstream->setHandler(upstreamAnswer);

  EXPECT_LE(openDescriptors(proxy.pid()), baseline + kUpstreamConnections);
  if (!kSanitized) {
    // Nineteen more rounds of every fast fault may not grow the process by
    // more than a few pages of allocator slack.
    EXPECT_LE(residentKiB(proxy.pid()), residentAfterFirst + 4096)
        << "resident memory grew from " << residentAfterFirst << " KiB";
  }
  EXPECT_TRUE(proxy.running());
  EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
}

}  // namespace
}  // namespace vantelmoor::dnsproxy::flood
