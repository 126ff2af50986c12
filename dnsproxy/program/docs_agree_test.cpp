// The bounds that --help, the manual page and the README state are the
// ones the code uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

#include "command_line.h"
#include "doh_resolver.h"
#include "linux_host.h"
#include "metrics_server.h"

namespace vantelmoor::dnsproxy {
namespace {

// The text lower-cased with every run of white space as one space, so
// that a phrase matches however a document breaks its lines.
std::string normalized(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// 1024 -> "1,024".
std::string withCommas(std::size_t n) {
  std::string digits = std::to_string(n);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), ",");
  }
  return digits;
}

TEST(DocsAgreeTest, HelpManualAndReadmeStateTheBoundsTheCodeUses) {
  const LinuxHostOptions host;
  const ConnectionHealth health;
  const std::string phrases[] = {
      "at most " + withCommas(host.maxQueuedDatagrams) + " datagrams",
      "at " + std::to_string(metrics::MetricsServer::kMaxConnections) + " open connections",
      "has " + std::to_string(metrics::MetricsServer::kRequestDeadline.count() / 1000) +
          " s to send its request",
      "(at least " + std::to_string(health.silenceBeforePing.count()) + " ms)",
      "after more than " + std::to_string(health.idleBeforePing.count() / 1000) + " s idle",
      "one store",
  };
  const std::pair<const char*, std::string> documents[] = {
      {"--help", normalized(usageText())},
      {"manual page", normalized(fileText(VANTELMOOR_SOURCE_DIR "/man/VantelmoorDNSProxy.1.scd"))},
      {"README", normalized(fileText(VANTELMOOR_SOURCE_DIR "/README.md"))},
  };
  for (const auto& [name, text] : documents) {
    ASSERT_GT(text.size(), 1000u) << name;
    for (const std::string& phrase : phrases) {
      EXPECT_NE(text.find(normalized(phrase)), std::string::npos) << name << ": " << phrase;
    }
    // The cache is one store for every shard, not a share each.
    EXPECT_EQ(text.find("n / shards"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace vantelmoor::dnsproxy
