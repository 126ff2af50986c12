// The counters and their text, and the program's /metrics endpoint with
// the text checked by promtool (Debian's prometheus package).
#include "proxy_metrics.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "metrics_server.h"
#include "testing/proxy_flood.h"

namespace vantelmoor::dnsproxy::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The value of the sample line that starts with `name` followed by a space.
std::optional<std::uint64_t> valueOf(const std::string& text, const std::string& name) {
  // The newline in front ties the match to the start of a line, and the space behind ends the
  // name, so asking for "x" does not find "x_total". The very first line has no newline before it,
  // hence the one put in front of the text for the search.
  const std::string marker = "\n" + name + " ";
  const auto at = ("\n" + text).find(marker);
  if (at == std::string::npos) return std::nullopt;
  // The position counts from the string with the added newline, one more than in the text itself,
  // hence the - 1. With text "a 7" and name "a" the marker has 3 characters and is found at 0, so
  // the value starts at 0 + 3 - 1 = 2. stoull stops at the first character that is no digit, here
  // the line's end.
  return std::stoull(text.substr(at + marker.size() - 1));
}

// promtool's verdict on the text, or none when promtool is not installed.
std::optional<std::pair<int, std::string>> promtoolCheck(const std::string& text) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
  const std::string dir = ::testing::TempDir();
  const std::string in = dir + "/metrics.txt";
  const std::string out = dir + "/promtool.out";
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the
  // command below reads the whole text.
  std::ofstream(in, std::ios::trunc) << text;
  // This is the wait status from std::system, not the bare exit code; callers should compare it
  // with 0 and nothing else. Both output streams land in the file, so a failed check can show what
  // promtool said.
  const int status =
      std::system(("promtool check metrics < " + in + " > " + out + " 2>&1").c_str());
  std::ifstream result(out);
  // The extra parentheses around the first iterator are needed: without them this line would
  // declare a function instead of reading the file.
  std::string said((std::istreambuf_iterator<char>(result)), std::istreambuf_iterator<char>());
  return std::make_pair(status, said);
}

TEST(ProxyMetricsTest, CountsFromEveryThreadAddUpAlsoAfterTheThreadsEnded) {
  // The counters belong to the whole test process, so the test compares with a starting value
  // instead of expecting zero.
  const auto before = total(Counter::kQueriesTcp);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) add(Counter::kQueriesTcp);
    });
  }
  // Joining first makes every add visible to the total below, and also means the counts are read
  // after the threads that made them are gone.
  for (auto& thread : threads) thread.join();
  add(Counter::kQueriesTcp, 5);
  // Four threads with 1000 each, plus 5 from this thread: 4005.
  EXPECT_EQ(total(Counter::kQueriesTcp) - before, 4005u);
}

TEST(ProxyMetricsTest, AGaugeRaisedOnOneThreadAndLoweredOnAnotherReadsRight) {
  const auto http2 = [] {
    return valueOf(exposition({}, {}),
                   "vantelmoor_dnsproxy_upstream_connections{http_version=\"2\"}");
  };
  const auto before = http2();
  // The value is dereferenced below, so a gauge line that is absent has to end the test here.
  ASSERT_TRUE(before);
  std::thread([] { add(Counter::kUpstreamConnectionsHttp2, 2); }).join();
  EXPECT_EQ(http2(), *before + 2);
  // The raise by 2 came from a thread that has already ended. The reading returns to its start
  // only if that thread's +2 is kept and summed with the -2 made here.
  sub(Counter::kUpstreamConnectionsHttp2, 2);  // this thread's block goes below zero
  EXPECT_EQ(http2(), before);
}

TEST(ProxyMetricsTest, TheTextIsValidPrometheusExposition) {
  // Four bytes reach as far as the rcode: two of ID, then the flags 0x8183, whose low four bits
  // are 3, NXDOMAIN.
  countAnswer(Bytes{0, 1, 0x81, 0x83});  // NXDOMAIN
  // Distinct cache numbers show a mixed-up field at once: the 7 has to come out as hits and the 40
  // as entries. The second URL contains a quote to exercise label escaping.
  const std::string text =
      exposition({7, 3, 1, 2, 40}, {"https://a.test/dns-query", "https://b.test/\"q"});
  EXPECT_EQ(valueOf(text, "vantelmoor_dnsproxy_cache_hits_total"), 7u);
  EXPECT_EQ(valueOf(text, "vantelmoor_dnsproxy_cache_entries"), 40u);
  // At least 1, not exactly 1: other tests in this process may have counted NXDOMAIN answers too.
  EXPECT_GE(valueOf(text, "vantelmoor_dnsproxy_answers_total{rcode=\"NXDOMAIN\"}"), 1u);
  // The quote inside the label value must be written as backslash and quote, or it would end the
  // value early. The order label counts from 0, so the second URL has 1.
  EXPECT_THAT(
      text,
      HasSubstr("vantelmoor_dnsproxy_upstream_info{url=\"https://b.test/\\\"q\",order=\"1\"} 1"));
  EXPECT_THAT(text, HasSubstr("vantelmoor_dnsproxy_upstream_latency_seconds_bucket{le=\"+Inf\"}"));
  auto verdict = promtoolCheck(text);
  // GTEST_SKIP leaves the test, so it stands behind the checks that do not need promtool.
  if (!verdict) GTEST_SKIP() << "promtool is not installed (package prometheus)";
  EXPECT_EQ(verdict->first, 0) << verdict->second << text;
}

class ProxyMetricsE2ETest : public flood::ProxyFloodTest {};

// The port the program's log line names for its metrics; 0 when none came.
std::uint16_t metricsPortOf(flood::ProxyProcess& proxy) {
  // The tests ask for port 0, so the log line is where the real port can be learned. Callers must
  // treat 0 as failure before connecting.
  if (!proxy.waitForLines("metrics on http://127.0.0.1:", 1)) return 0;
  std::smatch found;
  // The match keeps iterators into this string, so it must be a named variable that lives until
  // the port is read.
  const std::string output = proxy.output();
  if (!std::regex_search(output, found, std::regex("metrics on http://127\\.0\\.0\\.1:(\\d+)"))) {
    return 0;
  }
  return static_cast<std::uint16_t>(std::stoi(found[1]));
}

// The body of GET /metrics.
std::string scrape(std::uint16_t metricsPort) {
  // A new connection for every scrape, because the server closes each one after a single answer.
  flood::Fd fd = flood::tcpConnect(metricsPort);
  const auto got =
      flood::converse(fd.get(), "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n", false);
  EXPECT_THAT(got.received, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(got.received, HasSubstr("text/plain; version=0.0.4"));
  const auto body = got.received.find("\r\n\r\n");
  // The body starts after the 4 characters of the blank line. An answer without one gives an empty
  // text, in which valueOf finds nothing.
  return body == std::string::npos ? std::string() : got.received.substr(body + 4);
}

TEST_F(ProxyMetricsE2ETest, TheProgramServesItsCountersAndTheyMove) {
  // Declared before the proxy, and so destroyed after it: the upstream stays up for as long as the
  // proxy may use it.
  flood::HttpsTestServer upstream(*certificate, [](const flood::RecordedRequest& request) {
    return flood::Reply::ok(flood::answerTo(request.body));
  });
  flood::ProxyProcess proxy({"--doh-url", upstream.url(), "--listen", "127.0.0.1:0", "--shards",
                             "1", "--cache-size", "100", "--metrics-listen", "127.0.0.1:0"},
                            trustFile->path());
  const std::uint16_t port = proxy.port();
  ASSERT_NE(port, 0) << proxy.output();
  const std::uint16_t metricsPort = metricsPortOf(proxy);
  ASSERT_NE(metricsPort, 0) << proxy.output();

  const std::string before = scrape(metricsPort);
  // An absent line gives nullopt, which does not equal 0, so this also checks that the counter is
  // shown before its first query.
  EXPECT_EQ(valueOf(before, "vantelmoor_dnsproxy_queries_total{transport=\"udp\"}"), 0u);

  // The fake upstream's answers (the query with QR set) are not keepable
  // (no records, no SOA): both go upstream.
  for (std::uint16_t id : {1, 2}) {
    flood::Fd client = flood::udpSocketOn("127.0.0.1");
    flood::sendDatagram(client.get(), port, flood::dnsQuery(id, "metrics.test"));
    // Waiting for the answer keeps the two queries for the same name from being in flight
    // together, so each makes its own upstream request.
    ASSERT_TRUE(flood::firstDatagram(client.get())) << proxy.output();
  }
  flood::Fd tcp = flood::tcpConnect(port);
  ASSERT_FALSE(flood::askTcp(tcp.get(), flood::dnsQuery(3, "metrics.test")).empty());

  const std::string after = scrape(metricsPort);
  EXPECT_EQ(valueOf(after, "vantelmoor_dnsproxy_queries_total{transport=\"udp\"}"), 2u);
  EXPECT_EQ(valueOf(after, "vantelmoor_dnsproxy_queries_total{transport=\"tcp\"}"), 1u);
  // Two queries over UDP and one over TCP make 3, and the cache misses, upstream requests and
  // latency samples below must agree with that sum.
  EXPECT_EQ(valueOf(after, "vantelmoor_dnsproxy_answers_total{rcode=\"NOERROR\"}"), 3u);
  EXPECT_EQ(valueOf(after, "vantelmoor_dnsproxy_cache_misses_total"), 3u);
  EXPECT_EQ(valueOf(after, "vantelmoor_dnsproxy_upstream_requests_total{outcome=\"answer\"}"), 3u);
  EXPECT_EQ(valueOf(after, "vantelmoor_dnsproxy_upstream_latency_seconds_count"), 3u);
  EXPECT_THAT(after, HasSubstr("vantelmoor_dnsproxy_upstream_info{url=\"" + upstream.url() +
                               "\",order=\"0\"} 1"));
  // The brace is left open on purpose: the checks below either add an outcome label or close it
  // directly.
  const std::string url = "{url=\"" + upstream.url() + "\"";
  EXPECT_EQ(valueOf(after, "vantelmoor_dnsproxy_upstream_url_requests_total" + url +
                               ",outcome=\"answer\"}"),
            3u);
  EXPECT_EQ(valueOf(after, "vantelmoor_dnsproxy_upstream_in_use" + url + "}"), 1u);
  // The test server speaks HTTP/1.1 only.
  EXPECT_GE(valueOf(after, "vantelmoor_dnsproxy_upstream_connections{http_version=\"1.1\"}"), 1u);
  EXPECT_EQ(valueOf(after, "vantelmoor_dnsproxy_upstream_connections{http_version=\"2\"}"), 0u);
  auto verdict = promtoolCheck(after);
  // No skip here, unlike above: the checks after this one have to run without promtool too.
  if (verdict) {
    EXPECT_EQ(verdict->first, 0) << verdict->second << after;
  }

  // Other paths and methods.
  flood::Fd other = flood::tcpConnect(metricsPort);
  EXPECT_THAT(flood::converse(other.get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false).received,
              HasSubstr("404"));
  flood::Fd post = flood::tcpConnect(metricsPort);
  // The path is the valid one, so the method alone causes the 405.
  EXPECT_THAT(
      flood::converse(post.get(), "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
                      false)
          .received,
      HasSubstr("405"));
  EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
}

// A user name, password or query value in an upstream URL reaches neither
// the labels nor the log.
TEST_F(ProxyMetricsE2ETest, SecretsInTheUrlReachNeitherTheLabelsNorTheLog) {
  flood::HttpsTestServer upstream(*certificate, [](const flood::RecordedRequest& request) {
    return flood::Reply::ok(flood::answerTo(request.body));
  });
  std::string url = upstream.url();  // https://127.0.0.1:PORT/dns-query
  // Replacing 0 characters right after "://" is a pure insertion of the user part. It changes url
  // itself as well; the query is added to the copy.
  const std::string secretUrl =
      url.replace(url.find("://") + 3, 0, "user:s3cr3tpass@") + "?key=s3cr3tkey";
  // The fallback differs from the primary only inside the query value, the part that must not be
  // shown.
  flood::ProxyProcess proxy(
      {"--doh-url", secretUrl, "--fallback-doh-url", secretUrl + "2", "--listen", "127.0.0.1:0",
       "--shards", "1", "--metrics-listen", "127.0.0.1:0"},
      trustFile->path());
  ASSERT_NE(proxy.port(), 0) << proxy.output();
  const std::uint16_t metricsPort = metricsPortOf(proxy);
  ASSERT_NE(metricsPort, 0) << proxy.output();
  flood::Fd client = flood::udpSocketOn("127.0.0.1");
  flood::sendDatagram(client.get(), proxy.port(), flood::dnsQuery(1, "secret.test"));
  ASSERT_TRUE(flood::firstDatagram(client.get())) << proxy.output();

  const std::string text = scrape(metricsPort);
  EXPECT_THAT(text, HasSubstr("upstream_info{url=\"https://***@127.0.0.1:"));
  EXPECT_THAT(text, HasSubstr("/dns-query?key=***\",order=\"0\"} 1"));
  EXPECT_THAT(proxy.output(), HasSubstr("startProxy ok endpoint=https://***@127.0.0.1:"));
  // Ending the program first lets the search below cover what it logs while shutting down.
  EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
  for (const std::string& said : {text, proxy.output()}) {
    // The password and the query value share this beginning, so one check covers both.
    EXPECT_THAT(said, Not(HasSubstr("s3cr3t")));
    // This searches the entire text, so a metric name, help line or log message containing "user"
    // would fail the test as well.
    EXPECT_THAT(said, Not(HasSubstr("user")));
  }
}

// Clients that connect and send nothing, more of them than there are slots:
// a scrape behind them is still answered (each silent one would otherwise
// hold its slot for seconds).
TEST_F(ProxyMetricsE2ETest, SilentClientsDoNotKeepAScrapeOut) {
  flood::HttpsTestServer upstream(*certificate, [](const flood::RecordedRequest& request) {
    return flood::Reply::ok(flood::answerTo(request.body));
  });
  flood::ProxyProcess proxy({"--doh-url", upstream.url(), "--listen", "127.0.0.1:0", "--shards",
                             "1", "--metrics-listen", "127.0.0.1:0"},
                            trustFile->path());
  ASSERT_NE(proxy.port(), 0) << proxy.output();
  const std::uint16_t metricsPort = metricsPortOf(proxy);
  ASSERT_NE(metricsPort, 0) << proxy.output();
  std::vector<flood::Fd> silent;
  // Twice the slots: each slot held for its whole deadline would keep the
  // scrape out for longer than the test waits.
  for (std::size_t i = 0; i < 2 * std::max<std::size_t>(MetricsServer::kMaxConnections, 64); ++i) {
    // Keeping the descriptors in the vector holds the connections open. With 64 slots the loop
    // makes 128 clients, and once the slots are full a newly accepted one closes the oldest that
    // is still silent.
    silent.push_back(flood::tcpConnect(metricsPort));
    ASSERT_TRUE(silent.back());
  }
  // At the cap a scrape takes the oldest silent client's slot in the same way, and no newer client
  // connects that could push it out in turn.
  for (int round = 0; round < 3; ++round) {
    EXPECT_THAT(scrape(metricsPort), HasSubstr("vantelmoor_dnsproxy_queries_total")) << round;
  }
  EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
}

TEST_F(ProxyMetricsE2ETest, AnAddressBeyondLoopbackIsTakenWithAWarning) {
  flood::HttpsTestServer upstream(*certificate, [](const flood::RecordedRequest& request) {
    return flood::Reply::ok(flood::answerTo(request.body));
  });
  for (const char* listen : {"0.0.0.0:0", "127.0.0.1:0"}) {
    flood::ProxyProcess proxy({"--doh-url", upstream.url(), "--listen", "127.0.0.1:0", "--shards",
                               "1", "--metrics-listen", listen},
                              trustFile->path());
    ASSERT_NE(proxy.port(), 0) << proxy.output();
    ASSERT_TRUE(proxy.waitForLines("metrics on http://", 1)) << proxy.output();
    const bool beyond = std::string(listen).starts_with("0.0.0.0");
    EXPECT_EQ(proxy.countLines("has no authentication"), beyond ? 1u : 0u) << proxy.output();
    if (beyond) {
      EXPECT_THAT(
          proxy.output(),
          HasSubstr("warning net.vantelmoor.dnsproxy [main] the metrics endpoint 0.0.0.0:"));
    }
    EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
  }
}

// A primary that cannot be reached: the fallback is in use and carries the
// exchanges, and the text says so per URL.
TEST_F(ProxyMetricsE2ETest, TheUpstreamInUseAndEachUrlsExchangesAreShown) {
  flood::HttpsTestServer fallback(*certificate, [](const flood::RecordedRequest& request) {
    return flood::Reply::ok(flood::answerTo(request.body));
  });
  std::uint16_t closedPort = 0;
  {
    flood::Fd probe(::socket(AF_INET, SOCK_STREAM, 0));
    // The port stays zero, so bind picks a free one and getsockname then reads it back. The socket
    // never listens.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    closedPort = ntohs(address.sin_port);
  }  // closed: connecting to it is refused
  const std::string primary = "https://127.0.0.1:" + std::to_string(closedPort) + "/dns-query";
  flood::ProxyProcess proxy({"--doh-url", primary, "--fallback-doh-url", fallback.url(), "--listen",
                             "127.0.0.1:0", "--shards", "1", "--metrics-listen", "127.0.0.1:0"},
                            trustFile->path());
  ASSERT_NE(proxy.port(), 0) << proxy.output();
  const std::uint16_t metricsPort = metricsPortOf(proxy);
  ASSERT_NE(metricsPort, 0) << proxy.output();

  flood::Fd client = flood::udpSocketOn("127.0.0.1");
  flood::sendDatagram(client.get(), proxy.port(), flood::dnsQuery(1, "fallback.test"));
  // An answer here can only have come through the fallback, and it has arrived before the counters
  // are read.
  ASSERT_TRUE(flood::firstDatagram(client.get())) << proxy.output();

  const std::string text = scrape(metricsPort);
  // The primary must have its line with the value 0; a line left out would fail the comparison.
  EXPECT_EQ(valueOf(text, "vantelmoor_dnsproxy_upstream_in_use{url=\"" + primary + "\"}"), 0u);
  EXPECT_EQ(valueOf(text, "vantelmoor_dnsproxy_upstream_in_use{url=\"" + fallback.url() + "\"}"),
            1u);
  EXPECT_EQ(valueOf(text, "vantelmoor_dnsproxy_upstream_url_requests_total{url=\"" +
                              fallback.url() + "\",outcome=\"answer\"}"),
            1u);
  // This says only that the primary gave no answers; its failed attempts are not checked.
  EXPECT_EQ(valueOf(text, "vantelmoor_dnsproxy_upstream_url_requests_total{url=\"" + primary +
                              "\",outcome=\"answer\"}"),
            0u);
  EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
}

}  // namespace
}  // namespace vantelmoor::dnsproxy::metrics
