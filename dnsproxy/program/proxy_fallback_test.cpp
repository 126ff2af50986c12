// The program with a fallback resolver, end to end: a primary that refuses
// connections (a fault relay in front of unbound, not listening) and unbound
// itself as the fallback; dig-like UDP queries through the proxy.
#include "testing/fault_relay.h"
#include "testing/proxy_flood.h"
#include "testing/unbound_doh.h"

namespace vantelmoor::dnsproxy::flood {
namespace {

// Asks www.example.test A through the proxy; expects unbound's answer.
void expectAnswered(std::uint16_t port, std::uint16_t id) {
  Fd client = udpSocketOn("127.0.0.1");
  sendDatagram(client.get(), port, dnsQuery(id, "www.example.test"));
  auto answer = firstDatagram(client.get());
  ASSERT_TRUE(answer) << "no answer";
  const std::string& data = answer->data;
  ASSERT_GE(data.size(), 12u);
  EXPECT_EQ(static_cast<std::uint8_t>(data[0]) << 8 | static_cast<std::uint8_t>(data[1]), id);
  EXPECT_EQ(data[3] & 0x0f, 0);  // NOERROR
  EXPECT_NE(data.find(std::string{'\xc0', '\x00', '\x02', '\x01'}), std::string::npos)
      << "no 192.0.2.1 in the answer";
}

TEST(ProxyFallbackE2ETest, ARefusingPrimaryIsBackedByTheFallbackUntilItListensAgain) {
  testing::UnboundDoH unbound;
  if (!unbound.started()) GTEST_SKIP() << "unbound could not be started as a DoH server";
  testing::FaultRelay relay(unbound.dohPort());
  relay.stopListening();
  const std::string primary = "https://127.0.0.1:" + std::to_string(relay.port()) + "/dns-query";
  ProxyProcess proxy(
      {"--doh-url", primary, "--fallback-doh-url", unbound.url(), "--listen", "127.0.0.1:0"},
      unbound.caFile());
  const std::uint16_t port = proxy.port();
  ASSERT_NE(port, 0) << proxy.output();

  // The first query is answered: by the fallback, after one switch.
  expectAnswered(port, 1);
  EXPECT_EQ(
      proxy.countLines("[doh] doh upstream " + primary +
                       " cannot be reached (connection refused): switching to " + unbound.url()),
      1u)
      << proxy.output();
  EXPECT_EQ(proxy.countLines("doh transport error"), 0u) << proxy.output();

  // The primary listens again: the proxy moves back and keeps answering.
  ASSERT_TRUE(relay.startListening());
  ASSERT_TRUE(proxy.waitForLines(
      "[doh] doh upstream " + primary + " answers again: switching back from " + unbound.url(), 1))
      << proxy.output();
  EXPECT_GE(relay.accepted(), 1u);
  expectAnswered(port, 2);
  EXPECT_EQ(proxy.countLines("switching"), 2u) << proxy.output();
  EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
}

}  // namespace
}  // namespace vantelmoor::dnsproxy::flood
