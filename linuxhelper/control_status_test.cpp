/*
 * Checks the path from dump text to printed status, one stage at a time: parsing, time formatting,
 * then the JSON. Dumps are put together from one interface line and generated peer lines, so a row
 * shows just the values that matter to it. Member order and the closing line feed are part of the
 * expected output, which is why most JSON checks compare text rather than parsed values.
 */
#include "control_status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantelmoor::linuxhelper {
namespace {

// The four fields parseWgDump demands of the first line, with the line feed that lets peer lines
// be appended directly.
constexpr std::string_view kIface =
    "cMekUM9RGr+3IIAujDXkOwbSMPNfkjEHytCQDXtltlA=\tN1jIvll3xQqvUIb7Gz0i5vVmqX0J8kqcNzffxXuTKgE=\t"
    "33781\toff\n";
constexpr std::string_view kPeerKey = "cCj/+llATTQVvDrMjW0hTY/pxUANZknb4aYwdtNq4ms=";

// One peer line of eight fields. Only the third and fifth vary, the two that parseWgDump reads
// beyond counting fields.
std::string peer(std::string_view endpoint, std::string_view handshake) {
  return std::string(kPeerKey) + "\t(none)\t" + std::string(endpoint) + "\t10.99.0.0/24\t" +
         std::string(handshake) + "\t220\t276\toff\n";
}

TEST(WgDump, ReadsTheFirstPeer) {
  struct Row {
    std::string name;
    std::string dump;
    InterfaceReading expected;
  };
  const std::vector<Row> rows = {
      {"handshake done",
       std::string(kIface) + peer("192.168.77.2:51820", "1797427800"),
       {"192.168.77.2:51820", 1797427800}},
      {"never shook hands",
       std::string(kIface) + peer("192.168.77.2:51820", "0"),
       {"192.168.77.2:51820", 0}},
      {"no endpoint yet", std::string(kIface) + peer("(none)", "0"), {std::nullopt, 0}},
      {"ipv6 endpoint", std::string(kIface) + peer("[fd00::2]:51820", "5"), {"[fd00::2]:51820", 5}},
      {"no peer at all", std::string(kIface), {std::nullopt, 0}},
      {"first of two peers",
       std::string(kIface) + peer("192.0.2.1:1", "7") + peer("192.0.2.2:2", "9"),
       {"192.0.2.1:1", 7}},
      {"no final line feed", std::string(kIface) + peer("192.0.2.1:1", "7"), {"192.0.2.1:1", 7}},
  };
  for (const auto& r : rows) {
    std::string dump = r.dump;
    // The row is built with its line feed and loses it here. The match is by name, so renaming the
    // row would silently turn it into an ordinary case.
    if (r.name == "no final line feed") dump.pop_back();
    const auto got = parseWgDump(dump);
    // Stops the test before the next line dereferences an empty optional.
    ASSERT_TRUE(got.has_value()) << r.name;
    EXPECT_EQ(*got, r.expected) << r.name;
  }
}

// The rows fail at different checks: the first two leave no lines, "just one field" and the extra
// column miss the count of four, and the short peer line misses the count of eight. "soon" and
// "12x" are not whole numbers, while "-5" parses and is refused for its sign.
TEST(WgDump, RefusesOtherShapes) {
  const std::string rows[] = {
      "",
      "\n",
      "just one field\n",
      std::string(kIface) + "too\tfew\tpeer\tfields\n",
      std::string(kIface) + peer("192.0.2.1:1", "soon"),
      std::string(kIface) + peer("192.0.2.1:1", "-5"),
      std::string(kIface) + peer("192.0.2.1:1", "12x"),
      // `wg show all dump` has an extra interface-name column
      "wg0\t" + std::string(kIface),
  };
  for (const auto& dump : rows) EXPECT_FALSE(parseWgDump(dump).has_value()) << dump;
}

// Covers the epoch itself, a leap day in a century year, and both sides of the upper limit:
// 253402300799 is the last second of 9999, and one more reaches the year 10000.
TEST(Rfc3339, FormatsUtcWithWholeSeconds) {
  EXPECT_EQ(formatRfc3339Utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatRfc3339Utc(1797427800), "2026-12-16T13:30:00Z");
  EXPECT_EQ(formatRfc3339Utc(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(formatRfc3339Utc(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(formatRfc3339Utc(253402300800), std::nullopt);
}

// The first status sets only measuredAt, so it also pins the defaults: no configuration, nulls and
// "disconnected".
TEST(ControlStatus, JsonHasTheSixMembersInOrder) {
  ControlStatus s;
  s.measuredAt = 1797427800123;
  EXPECT_EQ(toJson(s),
            "{\"configLoaded\":false,\"configName\":null,\"endpoint\":null,"
            "\"latestHandshakeAt\":null,\"measuredAt\":1797427800123,\"state\":\"disconnected\"}"
            "\n");

  const auto up = connectedStatus({"192.168.77.2:51820", 1797427800}, true, "wg0", 42);
  EXPECT_EQ(toJson(up),
            "{\"configLoaded\":true,\"configName\":\"wg0\",\"endpoint\":\"192.168.77.2:51820\","
            "\"latestHandshakeAt\":\"2026-12-16T13:30:00Z\",\"measuredAt\":42,"
            "\"state\":\"connected\"}\n");
}

// The DNS method is an extra member after the six, written only when known.
TEST(ControlStatus, DnsMethodFollowsTheSixMembers) {
  auto up = connectedStatus({"192.168.77.2:51820", 0}, true, "wg0", 42);
  // Set directly, without setDnsReport, to show that `dns` is written even when no routing is
  // known.
  up.dns = "resolv.conf";
  EXPECT_EQ(toJson(up),
            "{\"configLoaded\":true,\"configName\":\"wg0\",\"endpoint\":\"192.168.77.2:51820\","
            "\"latestHandshakeAt\":null,\"measuredAt\":42,\"state\":\"connected\","
            "\"dns\":\"resolv.conf\"}\n");
  // The routing after it; the domains only for a split.
  setDnsReport(up, "resolv.conf", "full", {"corp.test"});
  // A domain was passed, yet the text ends after dnsRouting, because "full" ignores the list.
  EXPECT_TRUE(toJson(up).ends_with(R"("dns":"resolv.conf","dnsRouting":"full"})"
                                   "\n"))
      << toJson(up);
  auto split = connectedStatus({"192.168.77.2:51820", 0}, true, "wg0", 42);
  setDnsReport(split, "systemd-resolved", "split", {"corp.test", "lab.test"});
  EXPECT_TRUE(toJson(split).ends_with(
      R"("dns":"systemd-resolved","dnsRouting":"split","dnsDomains":"corp.test,lab.test"})"
      "\n"))
      << toJson(split);
}

// The tunnel name is passed but must not appear, since configName is filled only when the
// configuration is loaded. Parsing is enough here because order does not matter.
TEST(ControlStatus, ConnectedWithoutHandshakeOrEndpointHasNulls) {
  const auto j = nlohmann::json::parse(toJson(connectedStatus({}, false, "wg0", 1)));
  EXPECT_EQ(j["state"], "connected");
  EXPECT_TRUE(j["endpoint"].is_null());
  EXPECT_TRUE(j["latestHandshakeAt"].is_null());
  EXPECT_TRUE(j["configName"].is_null());
  EXPECT_EQ(j["configLoaded"], false);
}

TEST(ControlStatus, NowIsWallClockMilliseconds) {
  // 2020-01-01 in ms: a seconds value would be three orders smaller.
  EXPECT_GT(nowMillis(), 1577836800000);
}

}  // namespace
}  // namespace vantelmoor::linuxhelper
