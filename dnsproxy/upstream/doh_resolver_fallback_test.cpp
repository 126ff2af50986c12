// The DoH resolver with fallback URLs, against our HTTP/2 test servers on
// loopback (a fault relay in front of the primary): which server answers,
// and the one log line per switch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "doh_resolver.h"
#include "testing/fault_relay.h"
#include "testing/h2_test_server.h"
#include "testing/https_test_server.h"
#include "testing/resolver_harness.h"
#include "testing/test_certificate.h"

namespace vantelmoor::dnsproxy {
namespace {

using testing::Batch;
using testing::echoed;
using ::testing::ElementsAre;
using testing::FaultRelay;
using testing::H2ServerScript;
using testing::H2TestServer;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempFile;
using testing::TestCertificate;
using namespace std::chrono_literals;

std::string urlOn(std::uint16_t port) {
  return "https://127.0.0.1:" + std::to_string(port) + "/dns-query";
}

// Dead connections found fast; the window for two deaths far beyond any
// test's run, so that no timing decides the outcome.
ConnectionHealth quickHealth() {
  ConnectionHealth health;
  health.silenceBeforePing = 200ms;
  health.pingTimeout = 200ms;
  health.twoDeathsWithin = 600s;
  return health;
}

class DoHResolverFallbackTest : public ::testing::Test {
 protected:
  void TearDown() override { DoHResolver::waitForReleasedThreads(); }

  std::shared_ptr<DoHResolver> makeResolver(const std::string& primary,
                                            std::vector<std::string> fallbacks,
                                            std::size_t engines = 1) {
    return std::make_shared<DoHResolver>(primary, 5.0, engines, quickHealth(),
                                         UpstreamOptions{std::move(fallbacks), {}});
  }

  TestCertificate certificate_ = testing::makeSelfSignedCertificate();
  TempFile trustFile_{certificate_.certificatePem};
  ScopedEnv trust_{"SSL_CERT_FILE", trustFile_.path()};
  LogCapture logs_;
};

// Answers each body with itself behind `tag`: which server answered shows.
testing::HttpsTestServer::Handler taggedEcho(const std::string& tag) {
  return [tag](const testing::RecordedRequest& request) {
    return testing::Reply::ok(tag + request.body);
  };
}

std::map<std::string, std::string> answeredBy(const std::string& tag, std::size_t count,
                                              std::size_t first) {
  std::map<std::string, std::string> expected;
  for (std::size_t i = first; i < first + count; ++i) {
    expected["q" + std::to_string(i)] = tag + "q" + std::to_string(i);
  }
  return expected;
}

// Four engines meet the refusal at once: the resolver switches once, every
// query is answered by the fallback; once the primary listens again it takes
// all the traffic back.
TEST_F(DoHResolverFallbackTest, ARefusingPrimaryHandsItsQueriesToTheFallbackAndTakesThemBack) {
  testing::HttpsTestServer primary(certificate_, taggedEcho("primary:"));
  testing::HttpsTestServer fallback(certificate_, taggedEcho("fallback:"));
  FaultRelay relay(primary.port());
  relay.stopListening();
  const std::string primaryUrl = urlOn(relay.port());
  auto resolver = makeResolver(primaryUrl, {fallback.url()}, 4);
  Batch batch;

  batch.send(*resolver, 8, 0);
  EXPECT_EQ(batch.wait(8), answeredBy("fallback:", 8, 0));
  EXPECT_THAT(logs_.lines(), ElementsAre("doh: doh upstream " + primaryUrl +
                                         " cannot be reached (connection refused): switching to " +
                                         fallback.url()));

  ASSERT_TRUE(relay.startListening());
  const std::string back =
      "doh: doh upstream " + primaryUrl + " answers again: switching back from " + fallback.url();
  ASSERT_TRUE(logs_.waitFor(back));
  batch.send(*resolver, 8, 8);

  std::map<std::string, std::string> expected = answeredBy("fallback:", 8, 0);
  expected.merge(answeredBy("primary:", 8, 8));
  EXPECT_EQ(batch.wait(16), expected);
  EXPECT_EQ(logs_.lines().size(), 2u) << ::testing::PrintToString(logs_.lines());
}

// The primary's connection dies, its replacement dies too: the query on it
// is answered by the fallback, and the primary, healthy again, is taken back.
TEST_F(DoHResolverFallbackTest, APrimaryWhoseConnectionDiesTwiceInARowIsLeftForTheFallback) {
  H2TestServer primary(certificate_, H2ServerScript{});
  H2TestServer fallback(certificate_, H2ServerScript{});
  FaultRelay relay(primary.port());
  const std::string primaryUrl = urlOn(relay.port());
  auto resolver = makeResolver(primaryUrl, {fallback.url()});
  Batch batch;
  batch.send(*resolver, 1, 0);
  ASSERT_EQ(batch.wait(1), echoed(1));

  relay.blackHoleOpenConnections();  // the first death: re-sent on a fresh connection
  batch.send(*resolver, 1, 1);
  ASSERT_EQ(batch.wait(2), echoed(2));
  EXPECT_EQ(fallback.answered(), 0u);
  relay.blackHoleOpenConnections();  // the second: the fallback takes over
  relay.stopListening();             // and keeps it until the primary is back
  batch.send(*resolver, 1, 2);

  EXPECT_EQ(batch.wait(3), echoed(3));
  EXPECT_EQ(primary.answered(), 2u);
  EXPECT_EQ(fallback.answered(), 1u);
  ASSERT_TRUE(relay.startListening());
  ASSERT_TRUE(logs_.waitFor("answers again"));
  batch.send(*resolver, 1, 3);
  EXPECT_EQ(batch.wait(4), echoed(4));
  EXPECT_EQ(primary.answered(), 3u);
  EXPECT_THAT(logs_.lines(),
              ElementsAre("doh: doh upstream " + primaryUrl +
                              " died twice within 600 s (no answer to a PING): switching to " +
                              fallback.url(),
                          "doh: doh upstream " + primaryUrl +
                              " answers again: switching back from " + fallback.url()));
}

// Nothing answers: every URL is tried in order, then the query fails as it
// does without fallbacks, with the last failure's text.
TEST_F(DoHResolverFallbackTest, WhenNoUpstreamCanBeReachedTheQueryFailsWithTheUsualError) {
  FaultRelay primary(1);
  FaultRelay fallback(1);
  primary.stopListening();
  fallback.stopListening();
  const std::string primaryUrl = urlOn(primary.port());
  const std::string fallbackUrl = urlOn(fallback.port());
  auto resolver = makeResolver(primaryUrl, {fallbackUrl});
  Batch batch;

  batch.send(*resolver, 1, 0);

  EXPECT_EQ(batch.wait(1)["q0"], "error: DoH transport error: connection refused");
  const std::vector<std::string> lines = logs_.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(
      std::vector<std::string>(lines.begin(), lines.begin() + 3),
      ElementsAre("doh: doh upstream " + primaryUrl +
                      " cannot be reached (connection refused): switching to " + fallbackUrl,
                  "doh: doh upstream " + fallbackUrl +
                      " cannot be reached (connection refused): switching to " + primaryUrl,
                  "doh: doh transport error: connection refused"));
}

}  // namespace
}  // namespace vantelmoor::dnsproxy
