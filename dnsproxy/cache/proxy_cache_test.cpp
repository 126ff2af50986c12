// The program with its answer cache, end to end: against unbound, and
// against the scripted HTTPS test server where a test decides what the
// upstream answers, when, and whether it answers at all.
#include <fstream>

#include "testing/dns_builder.h"
#include "testing/proxy_flood.h"
#include "testing/unbound_doh.h"

namespace vantelmoor::dnsproxy::flood {
namespace {

using namespace std::chrono_literals;

std::uint16_t idOf(const std::string& m) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(m[0]) << 8 |
                                    static_cast<std::uint8_t>(m[1]));
}
// The TTL of the last record (an A record: TTL, RDLENGTH, address follow).
std::uint32_t lastTtl(const std::string& m) {
  const Bytes bytes(m.begin(), m.end());
  return testing::get32(bytes, bytes.size() - 10);
}

// An upstream answer to a query: the question, one A record 192.0.2.9
// with the TTL (its owner a pointer to the question), flags QR RA, and TC
// when asked.
std::string answerWithA(const std::string& query, std::uint32_t ttl, bool truncated = false) {
  Bytes m(query.begin(), query.end());
  m[2] = static_cast<std::uint8_t>(m[2] | 0x80 | (truncated ? 0x02 : 0));
  m[3] = 0x80;
  m[7] = 1;
  m.insert(m.end(), {0xC0, 0x0C, 0, 1, 0, 1});
  testing::put32(m, ttl);
  m.insert(m.end(), {0, 4, 192, 0, 2, 9});
  return std::string(m.begin(), m.end());
}

// Asks over UDP from a fresh socket; the answer, or none.
std::optional<std::string> askUdp(std::uint16_t port, std::uint16_t id, const std::string& name) {
  Fd client = udpSocketOn("127.0.0.1");
  sendDatagram(client.get(), port, dnsQuery(id, name));
  auto answer = firstDatagram(client.get());
  if (!answer) return std::nullopt;
  return answer->data;
}

class ProxyCacheTest : public ProxyFloodTest {};

TEST_F(ProxyCacheTest, AHitFromUnboundsAnswerHasTheClientsIdAndCaseAndOutlivesUnbound) {
  auto unbound = std::make_unique<testing::UnboundDoH>();
  if (!unbound->started()) GTEST_SKIP() << "unbound could not be started as a DoH server";
  ProxyProcess proxy({"--doh-url", unbound->url(), "--listen", "127.0.0.1:0", "--cache-size", "100",
                      "--shards", "1"},
                     unbound->caFile());
  const std::uint16_t port = proxy.port();
  ASSERT_NE(port, 0) << proxy.output();
  auto first = askUdp(port, 1, "www.example.test");
  ASSERT_TRUE(first) << proxy.output();
  EXPECT_EQ(lastTtl(*first), 300u);

  unbound.reset();  // from now on only the cache can answer
  auto hit = askUdp(port, 0x4242, "WwW.ExAmPlE.tEsT");
  ASSERT_TRUE(hit) << proxy.output();
  EXPECT_EQ(idOf(*hit), 0x4242);
  EXPECT_EQ(hit->substr(12, 18), dnsQuery(1, "WwW.ExAmPlE.tEsT").substr(12, 18));
  EXPECT_EQ(hit->size(), first->size());
  EXPECT_LE(lastTtl(*hit), 300u);
  EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
}

// The query client i sends for the shared name, in one case or the other.
std::string sharedQuery(std::uint16_t i) {
  return dnsQuery(i, i % 2 ? "SHARED.test" : "shared.test");
}

// Each client got the shared (truncated) answer with its own ID and
// spelling of the name.
void expectSharedAnswers(const std::vector<Fd>& clients) {
  std::vector<int> fds;
  for (const auto& fd : clients) fds.push_back(fd.get());
  const auto answers = firstDatagrams(fds);
  for (std::uint16_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(answers[i]) << i;
    EXPECT_EQ(idOf(answers[i]->data), i);
    EXPECT_EQ(answers[i]->data.substr(12), answerWithA(sharedQuery(i), 300, true).substr(12));
  }
}

// The proxy's count of cache misses (queries sent upstream or joined to
// one in flight), from its metrics endpoint; none when it cannot be read.
std::optional<std::uint64_t> cacheMisses(std::uint16_t metricsPort) {
  Fd fd = tcpConnect(metricsPort);
  const std::string text =
      converse(fd.get(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", false).received;
  const std::string marker = "\nvantelmoor_dnsproxy_cache_misses_total ";
  const auto at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(text.substr(at + marker.size()));
}

// Clients spread over two shards (the kernel picks by address) still share
// one upstream request for a name in flight.
TEST_F(ProxyCacheTest, IdenticalQueriesOnEveryShardMakeOneUpstreamRequest) {
  HttpsTestServer upstream(*certificate, [](const RecordedRequest& request) {
    Reply reply = Reply::ok(answerWithA(request.body, 300, true));  // never kept
    reply.gated = true;
    return reply;
  });
  ProxyProcess proxy({"--doh-url", upstream.url(), "--listen", "127.0.0.1:0", "--cache-size", "100",
                      "--shards", "2", "--metrics-listen", "127.0.0.1:0"},
                     trustFile->path());
  const std::uint16_t port = proxy.port();
  ASSERT_NE(port, 0) << proxy.output();
  ASSERT_TRUE(proxy.waitForLines("metrics on http://127.0.0.1:", 1)) << proxy.output();
  const std::string output = proxy.output();
  const auto at = output.find("metrics on http://127.0.0.1:") + 28;
  const auto metricsPort = static_cast<std::uint16_t>(std::stoi(output.substr(at)));

  constexpr std::uint16_t kClients = 30;
  std::vector<Fd> clients;
  for (std::uint16_t i = 0; i < kClients; ++i) {
    clients.push_back(udpSocketOn("127.0.0.1"));
    sendDatagram(clients.back().get(), port, sharedQuery(i));
  }
  // Every query has reached the cache (sent, or joined to one in flight)
  // before the upstream may answer. The counter is the event waited for.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (cacheMisses(metricsPort).value_or(0) < kClients) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << proxy.output();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(upstream.waitForRequests(1)) << proxy.output();
  upstream.openGate();

  expectSharedAnswers(clients);
  EXPECT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
}

TEST_F(ProxyCacheTest, IdenticalQueriesFromAHundredClientsMakeOneUpstreamRequest) {
  // The shared name's answer is held back (and truncated, so it is never
  // kept: only sharing can answer the hundred); another name's goes at once.
  HttpsTestServer upstream(*certificate, [](const RecordedRequest& request) {
    if (request.body.find("\x05other") != std::string::npos) {
      return Reply::ok(answerWithA(request.body, 300));
    }
    Reply reply = Reply::ok(answerWithA(request.body, 300, true));
    reply.gated = true;
    return reply;
  });
  ProxyProcess proxy({"--doh-url", upstream.url(), "--listen", "127.0.0.1:0", "--cache-size", "100",
                      "--shards", "1"},
                     trustFile->path());
  const std::uint16_t port = proxy.port();
  ASSERT_NE(port, 0) << proxy.output();

  constexpr std::uint16_t kClients = 100;
  std::vector<Fd> clients;
  for (std::uint16_t i = 0; i < kClients; ++i) {
    clients.push_back(udpSocketOn("127.0.0.1"));
    sendDatagram(clients.back().get(), port, sharedQuery(i));
  }
  // The one shard serves its flows in arrival order: once the later query
  // for another name is answered, every shared one has been asked.
  auto other = askUdp(port, 999, "other.test");
  ASSERT_TRUE(other) << proxy.output();
  EXPECT_EQ(upstream.requests().size(), 2u);
  upstream.openGate();

  expectSharedAnswers(clients);
  EXPECT_EQ(upstream.requests().size(), 2u);
  EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
}

TEST_F(ProxyCacheTest, AnExpiredAnswerIsGivenWithTtl30WhileTheUpstreamIsDownUntilTheMaxAge) {
  auto upstream = std::make_unique<HttpsTestServer>(
      *certificate,
      [](const RecordedRequest& request) { return Reply::ok(answerWithA(request.body, 1)); });
  testing::TempFile config(
      Options{{"dohUrl", upstream->url()}, {"cacheSize", 100}, {"cacheStaleMaxAge", 2}}.dump(),
      ".json");
  ProxyProcess proxy(
      {"--provider-config", config.path(), "--listen", "127.0.0.1:0", "--shards", "1"},
      trustFile->path());
  const std::uint16_t port = proxy.port();
  ASSERT_NE(port, 0) << proxy.output();
  ASSERT_TRUE(askUdp(port, 1, "stale.test"));
  const auto kept = Clock::now();
  upstream.reset();  // connections refused from now on

  // Waiting for the answer's one second to run out (time itself is what
  // the test is about; nothing else is waited for).
  std::this_thread::sleep_until(kept + 1100ms);
  auto stale = askUdp(port, 2, "stale.test");
  ASSERT_TRUE(stale) << proxy.output();
  EXPECT_EQ(idOf(*stale), 2);
  EXPECT_EQ(lastTtl(*stale), 30u);

  // Past the two seconds of the max age: nothing to give; the TCP relay
  // ends the connection on the upstream's failure.
  std::this_thread::sleep_until(kept + 3100ms);
  Fd tcp = tcpConnect(port);
  const StreamResult result = converse(tcp.get(), framed(dnsQuery(3, "stale.test")), false);
  EXPECT_TRUE(result.ended);
  EXPECT_EQ(result.received, "");
  EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
}

TEST_F(ProxyCacheTest, ReloadKeepsTheAnswersOfTheSameUpstreamAndDropsThemForAnother) {
  auto handler = [](const RecordedRequest& request) {
    return Reply::ok(answerWithA(request.body, 300));
  };
  HttpsTestServer first(*certificate, handler);
  HttpsTestServer second(*certificate, handler);
  const std::string path = ::testing::TempDir() + "/proxy_cache_reload.json";
  auto writeConfig = [&](const std::string& url) {
    std::ofstream(path, std::ios::trunc) << Options{{"dohUrl", url}, {"cacheSize", 100}}.dump();
  };
  writeConfig(first.url());
  ProxyProcess proxy({"--provider-config", path, "--listen", "127.0.0.1:0", "--shards", "1"},
                     trustFile->path());
  const std::uint16_t port = proxy.port();
  ASSERT_NE(port, 0) << proxy.output();
  ASSERT_TRUE(askUdp(port, 1, "reload.test"));

  ::kill(proxy.pid(), SIGHUP);
  ASSERT_TRUE(proxy.waitForLines("startProxy ok endpoint=" + first.url(), 2)) << proxy.output();
  ASSERT_TRUE(askUdp(port, 2, "reload.test"));
  EXPECT_EQ(first.requests().size(), 1u);

  writeConfig(second.url());
  ::kill(proxy.pid(), SIGHUP);
  ASSERT_TRUE(proxy.waitForLines("startProxy ok endpoint=" + second.url(), 1)) << proxy.output();
  ASSERT_TRUE(askUdp(port, 3, "reload.test"));
  EXPECT_EQ(second.requests().size(), 1u);
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
  std::remove(path.c_str());
}

TEST_F(ProxyCacheTest, PaddedQueriesOverATableOfNamesAndNoOptForAClientWithoutOne) {
  // The upstream answers with an OPT record of its own whenever the query
  // has one, as DoH servers do.
  HttpsTestServer upstream(*certificate, [](const RecordedRequest& request) {
    // The header and the question (the name ends at its first zero byte).
    const std::string question = request.body.substr(0, request.body.find('\0', 12) + 5);
    std::string answer = answerWithA(question, 300);
    answer[11] = 0;
    if (static_cast<std::uint8_t>(request.body[11]) == 1) {
      answer[11] = 1;
      answer += std::string{0, 0, 41, 4, static_cast<char>(0xd0), 0, 0, 0, 0, 0, 0};
    }
    return Reply::ok(answer);
  });
  ProxyProcess proxy({"--doh-url", upstream.url(), "--listen", "127.0.0.1:0", "--pad-queries"},
                     trustFile->path());
  const std::uint16_t port = proxy.port();
  ASSERT_NE(port, 0) << proxy.output();
  const std::string names[] = {"a.test", "www.example.test",
                               "a-rather-longer-label-for-the-padding-table.example.test",
                               std::string(63, 'x') + "." + std::string(63, 'y') + ".test"};
  std::uint16_t id = 0;
  for (const std::string& name : names) {
    auto answer = askUdp(port, ++id, name);
    ASSERT_TRUE(answer) << name << proxy.output();
    EXPECT_EQ(idOf(*answer), id);
    EXPECT_EQ(static_cast<std::uint8_t>((*answer)[11]), 0) << name << ": an OPT record came back";
    EXPECT_EQ(*answer, answerWithA(dnsQuery(id, name), 300)) << name;
  }
  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), std::size(names));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].body.size() % 128, 0u) << names[i];
    EXPECT_GT(requests[i].body.size(), dnsQuery(1, names[i]).size()) << names[i];
    EXPECT_EQ(static_cast<std::uint8_t>(requests[i].body[11]), 1) << names[i];
  }
  EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
}

}  // namespace
}  // namespace vantelmoor::dnsproxy::flood
