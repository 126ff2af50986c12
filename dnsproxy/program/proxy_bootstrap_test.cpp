// The program with its upstream named by a host name that only a DNS server
// of the test's own knows (a bootstrap server), against unbound: queries
// answered through it, one look-up, a refused reload that keeps the
// running configuration, and a reload while that server is down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/dns_test_server.h"
#include "testing/proxy_flood.h"
#include "testing/unbound_doh.h"

namespace vantelmoor::dnsproxy::flood {
namespace {

using testing::DnsTestServer;

const std::string kDoHHost = "doh.vantelmoor.test";

void rewrite(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::trunc | std::ios::binary) << contents;
}

// Asks www.example.test over UDP and checks unbound's record is in the answer.
void expectAnswered(std::uint16_t port, std::uint16_t id) {
  Fd client = udpSocketOn("127.0.0.1");
  sendDatagram(client.get(), port, dnsQuery(id, "www.example.test"));
  auto answer = firstDatagram(client.get());
  ASSERT_TRUE(answer) << "no answer";
  ASSERT_GE(answer->data.size(), 12u);
  EXPECT_EQ(answer->data[3] & 0x0f, 0);  // NOERROR
  EXPECT_NE(answer->data.find(std::string{'\xc0', '\x00', '\x02', '\x01'}), std::string::npos);
}

TEST(ProxyBootstrapE2ETest, UpstreamHostResolvedOnlyThroughTheBootstrapServer) {
  testing::UnboundDoH unbound;
  if (!unbound.started()) GTEST_SKIP() << "unbound could not be started as a DoH server";
  DnsTestServer dns;
  dns.answer(kDoHHost, "127.0.0.1", 300);
  const std::string url = "https://" + kDoHHost + ":" + std::to_string(unbound.dohPort());
  const std::string good = R"({"VendorData": {"dohUrl": ")" + url + R"(", "bootstrapDns": [")" +
                           dns.address() + R"("]}})";
  TempFile config(good, ".json");
  ProxyProcess proxy({"--provider-config", config.path(), "--listen", "127.0.0.1:0"},
                     unbound.caFile());
  const std::uint16_t port = proxy.port();
  ASSERT_NE(port, 0) << proxy.output();
  for (std::uint16_t id = 1; id <= 3; ++id) expectAnswered(port, id);
  EXPECT_EQ(dns.questions(kDoHHost, 1), 1u);

  // An unusable list: the reload is refused and the running resolver serves on.
  rewrite(config.path(), R"({"dohUrl": ")" + url + R"(", "bootstrapDns": ["127.0.0.1:0"]})");
  ::kill(proxy.pid(), SIGHUP);
  ASSERT_TRUE(proxy.waitForLines(
      "startProxy: invalid bootstrapDns: \"127.0.0.1:0\": the port must be a number from 1 to "
      "65535",
      1))
      << proxy.output();
  expectAnswered(port, 4);

  // The server goes away; a reload builds a new resolver (new connections)
  // that still knows the host's address.
  dns.stop();
  rewrite(config.path(), good);
  ::kill(proxy.pid(), SIGHUP);
  ASSERT_TRUE(proxy.waitForLines("startProxy ok", 2)) << proxy.output();
  expectAnswered(port, 5);
  EXPECT_EQ(proxy.countLines("doh transport error"), 0u) << proxy.output();
  EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
}

}  // namespace
}  // namespace vantelmoor::dnsproxy::flood
