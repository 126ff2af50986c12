/*
 * Checks how a quiet tunnel is recognised and how host-name endpoints are followed when they move.
 * The parsing and threshold tests work on hand-written dump text and fixed times, so they need no
 * clock. The endpoint test puts a shell script in place of wg and reads back the arguments it was
 * given. The look-up tests bind UDP sockets on loopback and pass their port as the DNS server,
 * which shows whether a query arrives and how long silence is endured.
 */
#include "handshake_watch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host.h"
#include "test_temp_dir.h"

namespace vantelmoor::linuxhelper {
namespace {

// The first line of a dump describes the interface and has four tab-separated fields; the peer
// lines after it have eight.
constexpr std::string_view kIface = "cHJpdmF0ZQ==\tcHVibGlj\t51820\toff\n";

// The fields are public key, preshared key, endpoint, allowed IPs, latest handshake, bytes
// received, bytes sent and keepalive. The fixed 220 is the received count, so a parser that took
// the wrong column would give 220 where the test expects 276.
std::string peerLine(std::string_view key, std::string_view endpoint, std::string_view handshake,
                     std::string_view tx) {
  return std::string(key) + "\t(none)\t" + std::string(endpoint) + "\t10.99.0.0/24\t" +
         std::string(handshake) + "\t220\t" + std::string(tx) + "\toff\n";
}

TEST(HandshakeWatch, ReadsTheFirstPeersActivity) {
  EXPECT_EQ(firstPeerActivity(std::string(kIface) + peerLine("K1", "192.0.2.1:1", "100", "276") +
                              peerLine("K2", "192.0.2.2:1", "200", "9")),
            (PeerActivity{"K1", 100, 276}));
  // An interface without peers gives nothing, not an activity full of zeros.
  EXPECT_EQ(firstPeerActivity(kIface), std::nullopt);
  // A malformed time must reject the line: read as 0 it would mean "never shook hands" and could
  // raise a false warning.
  EXPECT_EQ(firstPeerActivity(std::string(kIface) + peerLine("K1", "x", "soon", "1")),
            std::nullopt);
  // txBytes is unsigned, so "-1" has to be refused and not wrapped round to a huge count.
  EXPECT_EQ(firstPeerActivity(std::string(kIface) + peerLine("K1", "x", "1", "-1")), std::nullopt);
}

// The limit is exclusive. A handshake at 820 is 1000 - 820 = 180 seconds old and still passes,
// while one at 819 is 181 seconds old and is reported. Without a handshake the start of the tunnel
// counts instead: 1000 - 700 = 300.
TEST(HandshakeWatch, StaleOnlyWhenQuietWhileSending) {
  struct Row {
    std::string name;
    PeerActivity peer;
    std::optional<std::int64_t> expected;
  };
  // now = 1000, up since 700, threshold 180
  const std::vector<Row> rows = {
      {"fresh handshake", {"K", 900, 10}, std::nullopt},
      {"exactly the threshold", {"K", 820, 10}, std::nullopt},
      {"old handshake, traffic sent", {"K", 819, 10}, 181},
      {"old handshake, nothing sent", {"K", 100, 0}, std::nullopt},
      {"never shook hands, up long", {"K", 0, 10}, 300},
  };
  for (const auto& r : rows)
    EXPECT_EQ(staleForSeconds(r.peer, 1000, 700, 180), r.expected) << r.name;
  // Up since 900 makes 100 seconds without a handshake, which is below 180, so a tunnel that has
  // just started is not reported.
  EXPECT_EQ(staleForSeconds({"K", 0, 10}, 1000, 900, 180), std::nullopt) << "up only briefly";
}

TEST(HandshakeWatch, WarnsOfAQuietPeer) {
  RecoveryRequest request;
  request.tunnel = "wg7";
  request.peer = {"K2", 100, 5};
  request.quietSeconds = 181;
  EXPECT_NE(recoverStaleTunnel(request).find("181 seconds ago"), std::string::npos);
  // A handshake time of 0 means there never was one, so the warning needs other words than an age.
  request.peer.latestHandshakeSeconds = 0;
  EXPECT_NE(recoverStaleTunnel(request).find("without a handshake"), std::string::npos);
}

// With a stand-in `wg` that records its arguments: a host-name endpoint
// whose address in use is not the name's is set anew; one that still
// matches, a numeric one and a name that does not resolve are left alone.
TEST(HandshakeWatch, FollowsAHostNameEndpointThatMoved) {
  const TempDir dir("watch-test");
  ASSERT_FALSE(dir.path().empty());
  const std::string bin = dir.path() + "/bin";
  const std::string log = dir.path() + "/wg.log";
  std::filesystem::create_directories(bin);
  // Each call appends one line with its arguments joined by spaces, so the log shows both what was
  // set and how often.
  std::ofstream(bin + "/wg") << "#!/bin/sh\necho \"$*\" >> " << log << "\n";
  ::chmod((bin + "/wg").c_str(), 0755);
  SpawnSettings spawn;
  // childEnvironment appends the system directories after this one, so the script is found ahead
  // of an installed wg.
  spawn.environment = childEnvironment({"PATH=" + bin});
  // Reads the log and deletes it, so that each row sees only its own calls. If wg was not run
  // there is no file, nothing is inserted and the result is the empty string.
  auto recorded = [&] {
    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    std::filesystem::remove(log);
    return text.str();
  };
  // K2 has its Endpoint before its PublicKey, so the two must be paired by section and not by the
  // order of the keys. Names under .invalid are reserved and never resolve.
  const std::string config =
      "[Interface]\nPrivateKey = p\n[Peer]\nPublicKey = K1\nEndpoint = 192.0.2.1:1\n"
      "[Peer]\nEndpoint = localhost:51820\nPublicKey = K2\n"
      "[Peer]\nPublicKey = K3\nEndpoint = nowhere.invalid:1\n";
  auto dumpWith = [](const std::string& k2Endpoint) {
    return "priv\tpub\t51820\toff\n"
           "K1\t(none)\t192.0.2.9:1\t0.0.0.0/0\t0\t0\t0\toff\n"
           "K2\t(none)\t" +
           k2Endpoint +
           "\t10.0.0.0/8\t0\t0\t0\toff\n"
           "K3\t(none)\t192.0.2.3:1\t10.3.0.0/16\t0\t0\t0\toff\n";
  };

  struct Row {
    std::string name;
    std::string k2InUse;
    bool expectSet;
  };
  const std::vector<Row> rows = {
      {"moved", "192.0.2.7:51820", true},
      {"never had one", "(none)", true},
      {"still the name's v4", "127.0.0.1:51820", false},
  };
  for (const auto& r : rows) {
    const std::string dump = dumpWith(r.k2InUse);
    // The last two values are killSwitch off and reportFailures on; the check for nowhere.invalid
    // below depends on the second.
    EndpointFollowRequest request{"wg7", config, dump, false, true};
    const auto out = followEndpointNames(request, spawn);
    const auto set = recorded();
    if (r.expectSet) {
      // Which address of localhost comes first depends on the machine, so either family is
      // accepted. The comparison covers the whole log, so a second call would fail it.
      EXPECT_TRUE(set == "set wg7 peer K2 endpoint 127.0.0.1:51820\n" ||
                  set == "set wg7 peer K2 endpoint [::1]:51820\n")
          << r.name << ": " << set;
      EXPECT_NE(out.find("Resolved the peer's endpoint localhost again"), std::string::npos)
          << r.name << ": " << out;
    } else {
      EXPECT_EQ(set, "") << r.name;
    }
    EXPECT_NE(out.find("nowhere.invalid could not be resolved again"), std::string::npos)
        << r.name << ": " << out;
  }
}

// A DNS server that never answers costs the budget, not the resolver's
// usual seconds per try.
TEST(HandshakeWatch, ASilentDnsServerCostsOnlyTheBudget) {
  // A bound UDP socket that nobody reads: queries arrive and stay unanswered.
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one and getsockname has to read it back.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string servers = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  const auto start = std::chrono::steady_clock::now();
  // The numeric endpoint shares the look-up with the name that gets no answer: one failure must
  // not spoil the other result, and results keep the order of the request.
  const auto results = lookupEndpoints({{"peer.example", "51820"}, {"192.0.2.1", "1"}},
                                       std::chrono::milliseconds(300), servers);
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(silent);
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(results[0].failure, "no answer within 300 ms");
  ASSERT_TRUE(results[1].ok()) << results[1].failure;
  EXPECT_EQ(results[1].addresses, (std::vector<EndpointAddress>{{"192.0.2.1", 1, false}}));
  // A correctness bound (the resolver's own default would be 5 s and more),
  // not a speed figure.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

// Numeric endpoints are answered without a query: none may leave before
// the kill switch's table is up.
TEST(HandshakeWatch, NumericEndpointsSendNoQuery) {
  const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string servers = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The second address is written in capitals with a redundant zero group, and is expected back in
  // its canonical form, 2001:db8::1.
  const auto results = lookupEndpoints({{"192.0.2.1", "51820"}, {"2001:DB8::0:1", "443"}},
                                       std::chrono::milliseconds(300), servers);
  std::array<char, 512> query{};
  // Does not block: a query would already be waiting in the socket's buffer, and EAGAIN says that
  // the buffer is empty.
  const ssize_t got = ::recv(server, query.data(), query.size(), MSG_DONTWAIT);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(server);
  ASSERT_EQ(results.size(), 2U);
  ASSERT_TRUE(results[0].ok()) << results[0].failure;
  ASSERT_TRUE(results[1].ok()) << results[1].failure;
  EXPECT_EQ(results[0].addresses, (std::vector<EndpointAddress>{{"192.0.2.1", 51820, false}}));
  EXPECT_EQ(results[1].addresses, (std::vector<EndpointAddress>{{"2001:db8::1", 443, true}}));
  EXPECT_EQ(got, -1) << "a query was sent for a numeric endpoint";
  EXPECT_EQ(error, EAGAIN);
}

}  // namespace
}  // namespace vantelmoor::linuxhelper
