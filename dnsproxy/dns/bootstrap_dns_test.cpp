// Bootstrap DNS server entries: what is taken and in which form, and what
// is refused with which reason.
#include "bootstrap_dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantelmoor::dnsproxy {
namespace {

using ::testing::HasSubstr;

// Tables of entries drive the single-entry parser. Accepted text goes through parseBootstrapServer
// and then toString, so one string comparison checks address, family and port together, while
// refused text has its reason compared. A separate test covers the list parser's order and its
// choice of error.
struct GoodCase {
  std::string text;
  std::string canonical;
};

class GoodBootstrapServerTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodBootstrapServerTest, IsTakenWithItsPort) {
  auto parsed = parseBootstrapServer(GetParam().text);
  // The assertion ends the test on a refusal, before std::get below could throw. The streamed
  // reason is read only on failure, when the variant does hold the string.
  ASSERT_TRUE(std::holds_alternative<BootstrapServer>(parsed)) << std::get<std::string>(parsed);
  EXPECT_EQ(toString(std::get<BootstrapServer>(parsed)), GetParam().canonical);
}

// Rows without a port expect ":53", which pins the default. Ports 1 and 65535 are the ends of the
// accepted range, and the "::ffff:" row shows that an IPv4-mapped address stays IPv6 and keeps its
// brackets.
INSTANTIATE_TEST_SUITE_P(Entries, GoodBootstrapServerTest,
                         ::testing::Values(GoodCase{"192.0.2.1", "192.0.2.1:53"},
                                           GoodCase{"192.0.2.1:5353", "192.0.2.1:5353"},
                                           GoodCase{"127.0.0.1:1", "127.0.0.1:1"},
                                           GoodCase{"127.0.0.1:65535", "127.0.0.1:65535"},
                                           GoodCase{"::1", "[::1]:53"},
                                           GoodCase{"2001:db8::53", "[2001:db8::53]:53"},
                                           GoodCase{"[::1]", "[::1]:53"},
                                           GoodCase{"[2001:db8::53]:5353", "[2001:db8::53]:5353"},
                                           GoodCase{"::ffff:192.0.2.1", "[::ffff:192.0.2.1]:53"}));

// The reason is the complete message, including the quoted entry where the parser adds one; the
// empty entry has no quoted part.
struct BadCase {
  std::string text;
  std::string reason;
};

class BadBootstrapServerTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadBootstrapServerTest, IsRefusedWithItsReason) {
  auto parsed = parseBootstrapServer(GetParam().text);
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << GetParam().text;
  // Full equality, so a change to the parser's wording must be made in this table too.
  EXPECT_EQ(std::get<std::string>(parsed), GetParam().reason);
}

// The port rows fail in different ways: 0, 65536 and 99999 on range, "+53" on its first character,
// "053x" on the leftover letter, and a bare trailing colon on emptiness. "::1:53:" has several
// colons and no brackets, so the whole text is tried as an IPv6 address and no port is looked for.
INSTANTIATE_TEST_SUITE_P(
    Entries, BadBootstrapServerTest,
    ::testing::Values(
        BadCase{"", "empty server address"},
        BadCase{"dns.example", "\"dns.example\": not a numeric IP address"},
        BadCase{"dns.example:53", "\"dns.example:53\": not a numeric IP address"},
        BadCase{"192.0.2", "\"192.0.2\": not a numeric IP address"},
        BadCase{"192.0.2.256", "\"192.0.2.256\": not a numeric IP address"},
        BadCase{" 192.0.2.1", "\" 192.0.2.1\": not a numeric IP address"},
        BadCase{"192.0.2.1:0", "\"192.0.2.1:0\": the port must be a number from 1 to 65535"},
        BadCase{"192.0.2.1:65536",
                "\"192.0.2.1:65536\": the port must be a number from 1 to 65535"},
        BadCase{"192.0.2.1:", "\"192.0.2.1:\": the port must be a number from 1 to 65535"},
        BadCase{"192.0.2.1:+53", "\"192.0.2.1:+53\": the port must be a number from 1 to 65535"},
        BadCase{"192.0.2.1:053x", "\"192.0.2.1:053x\": the port must be a number from 1 to 65535"},
        BadCase{"[::1", "\"[::1\": missing \"]\""},
        BadCase{"[::1]53", "\"[::1]53\": expected \":PORT\" after \"]\""},
        BadCase{"[192.0.2.1]:53", "\"[192.0.2.1]:53\": not a numeric IPv6 address"},
        BadCase{"fe80::1%eth0", "\"fe80::1%eth0\": not a numeric IPv6 address"},
        BadCase{"::1:53:", "\"::1:53:\": not a numeric IPv6 address"},
        BadCase{"[::1]:99999", "\"[::1]:99999\": the port must be a number from 1 to 65535"}));

TEST(BootstrapServersTest, ListIsTakenInOrderOrRefusedAtItsFirstBadEntry) {
  auto good = parseBootstrapServers({"192.0.2.2", "[::1]:5353"});
  ASSERT_TRUE(std::holds_alternative<std::vector<BootstrapServer>>(good));
  const auto& servers = std::get<std::vector<BootstrapServer>>(good);
  // An assertion rather than an expectation, because the indexing below needs both elements.
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(toString(servers[0]), "192.0.2.2:53");
  EXPECT_EQ(toString(servers[1]), "[::1]:5353");

  auto bad = parseBootstrapServers({"192.0.2.2", "x", "y"});
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  // Both "x" and "y" are bad, and each reason quotes its own entry, so finding "x" shows that the
  // earlier one is reported. The valid first entry does not hide the error.
  EXPECT_THAT(std::get<std::string>(bad), HasSubstr("\"x\""));
}

}  // namespace
}  // namespace vantelmoor::dnsproxy
