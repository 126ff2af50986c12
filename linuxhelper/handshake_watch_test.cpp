#include "handshake_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host.h"
#include "test_temp_dir.h"

namespace vantelmoor::linuxhelper {
namespace {

constexpr std::string_view kIface = "cHJpdmF0ZQ==\tcHVibGlj\t51820\toff\n";

std::string peerLine(std::string_view key, std::string_view endpoint, std::string_view handshake,
                     std::string_view tx) {
  return std::string(key) + "\t(none)\t" + std::string(endpoint) + "\t10.99.0.0/24\t" +
         std::string(handshake) + "\t220\t" + std::string(tx) + "\toff\n";
}

TEST(HandshakeWatch, ReadsTheFirstPeersActivity) {
  EXPECT_EQ(firstPeerActivity(std::string(kIface) + peerLine("K1", "192.0.2.1:1", "100", "276") +
                              peerLine("K2", "192.0.2.2:1", "200", "9")),
            (PeerActivity{"K1", 100, 276}));
  EXPECT_EQ(firstPeerActivity(kIface), std::nullopt);
  EXPECT_EQ(firstPeerActivity(std::string(kIface) + peerLine("K1", "x", "soon", "1")),
            std::nullopt);
  EXPECT_EQ(firstPeerActivity(std::string(kIface) + peerLine("K1", "x", "1", "-1")), std::nullopt);
}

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
  EXPECT_EQ(staleForSeconds({"K", 0, 10}, 1000, 900, 180), std::nullopt) << "up only briefly";
}

// With a stand-in `wg` that records its arguments: a host-name endpoint is
// resolved again and set; a numeric one is left alone.
TEST(HandshakeWatch, ResolvesAHostNameEndpointAgain) {
  const TempDir dir("watch-test");
  ASSERT_FALSE(dir.path().empty());
  const std::string bin = dir.path() + "/bin";
  const std::string log = dir.path() + "/wg.log";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/wg") << "#!/bin/sh\necho \"$*\" >> " << log << "\n";
  ::chmod((bin + "/wg").c_str(), 0755);
  SpawnSettings spawn;
  spawn.environment = childEnvironment({"PATH=" + bin});

  RecoveryRequest request;
  request.tunnel = "wg7";
  request.peer = {"K2", 100, 5};
  request.quietSeconds = 181;
  request.configText =
      "[Interface]\nPrivateKey = p\n[Peer]\nPublicKey = K1\nEndpoint = 192.0.2.1:1\n"
      "[Peer]\nEndpoint = localhost:51820\nPublicKey = K2\n";
  const auto out = recoverStaleTunnel(request, spawn);
  EXPECT_NE(out.find("181 seconds ago"), std::string::npos) << out;
  EXPECT_NE(out.find("Resolved the peer's endpoint localhost again"), std::string::npos) << out;
  std::stringstream recorded;
  recorded << std::ifstream(log).rdbuf();
  EXPECT_TRUE(recorded.str() == "set wg7 peer K2 endpoint 127.0.0.1:51820\n" ||
              recorded.str() == "set wg7 peer K2 endpoint [::1]:51820\n")
      << recorded.str();

  std::filesystem::remove(log);
  request.peer.publicKey = "K1";
  const auto numeric = recoverStaleTunnel(request, spawn);
  EXPECT_NE(numeric.find("the peer is not answering"), std::string::npos) << numeric;
  EXPECT_EQ(numeric.find("Resolved"), std::string::npos) << numeric;
  EXPECT_FALSE(std::filesystem::exists(log)) << "wg was run for a numeric endpoint";
}

}  // namespace
}  // namespace vantelmoor::linuxhelper
