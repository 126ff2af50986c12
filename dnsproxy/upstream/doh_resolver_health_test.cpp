// How the DoH resolver's HTTP/2 connections fail and what becomes of the
// queries on them, against the scripted HTTP/2 server: a stream the server
// keeps refusing, an error of the whole connection caused by one stream, a
// connection that goes silent, and a live server that is merely slow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "doh_resolver.h"
#include "testing/fault_relay.h"
#include "testing/h2_test_server.h"
#include "testing/resolver_harness.h"
#include "testing/test_certificate.h"

namespace vantelmoor::dnsproxy {
namespace {

using testing::Batch;
using ::testing::Contains;
using testing::echoed;
using testing::FaultRelay;
using testing::H2ServerScript;
using testing::H2TestServer;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempFile;
using testing::TestCertificate;
using namespace std::chrono_literals;

class DoHResolverHealthTest : public ::testing::Test {
 protected:
  void TearDown() override { DoHResolver::waitForReleasedThreads(); }

  TestCertificate certificate_ = testing::makeSelfSignedCertificate();
  TempFile trustFile_{certificate_.certificatePem};
  ScopedEnv trust_{"SSL_CERT_FILE", trustFile_.path()};
  LogCapture logs_;
};

TEST_F(DoHResolverHealthTest, AStreamRefusedAgainFailsInsteadOfGoingForever) {
  H2ServerScript script;
  script.refuseFirst = 1000;  // every request
  H2TestServer server(certificate_, script);
  auto resolver = std::make_shared<DoHResolver>(server.url(), 5.0, 1);
  Batch batch;

  batch.send(*resolver, 1);

  EXPECT_EQ(batch.wait(1).at("q0"),
            "error: DoH transport error: HTTP/2 stream refused by the server");
  EXPECT_EQ(server.refused(), 2u);
  EXPECT_EQ(server.requests(), 2u);
  EXPECT_THAT(logs_.lines(),
              Contains("doh: doh transport error: HTTP/2 stream refused by the server"));
}

// The server's bytes for one stream make the whole connection fail: the
// other streams on it go again on a fresh connection, as a dead
// connection's do, and are answered there.
TEST_F(DoHResolverHealthTest, AConnectionErrorCausedByOneStreamSendsTheOthersAgain) {
  constexpr std::size_t kQueries = 8;
  H2ServerScript script{kQueries, kQueries, 0};
  script.breakConnectionAt = kQueries;  // every query is on the connection by then
  H2TestServer server(certificate_, script);
  // No PING for a silence: what the error itself does, not the search for
  // dead connections, is what answers the queries within the time-out.
  ConnectionHealth noSilencePing;
  noSilencePing.silenceBeforePing = std::chrono::minutes(1);
  auto resolver = std::make_shared<DoHResolver>(server.url(), 1.0, 1, noSilencePing);
  Batch batch;

  batch.send(*resolver, kQueries);

  EXPECT_EQ(batch.wait(kQueries), echoed(kQueries));
  EXPECT_EQ(server.connectionsAccepted(), 2u);
  EXPECT_EQ(server.requests(), 2 * kQueries);
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

std::string relayedUrl(const FaultRelay& relay) {
  return "https://127.0.0.1:" + std::to_string(relay.port()) + "/dns-query";
}

// With the product's health checks: a connection that goes silent under
// its queries is found dead (a PING after a few round trips of silence,
// unanswered) well within the request time-out, and its queries are
// answered on a fresh connection instead of failing at the time-out.
TEST_F(DoHResolverHealthTest, ASilentConnectionIsRetiredWithinTheRequestTimeOut) {
  H2TestServer server(certificate_, H2ServerScript{});
  FaultRelay relay(server.port());
  auto resolver = std::make_shared<DoHResolver>(relayedUrl(relay), 1.0, 1, ConnectionHealth{});
  Batch batch;
  batch.send(*resolver, 1);
  ASSERT_EQ(batch.wait(1), echoed(1));

  relay.blackHoleOpenConnections();
  batch.send(*resolver, 8, 1);

  EXPECT_EQ(batch.wait(9), echoed(9));
  EXPECT_EQ(relay.accepted(), 2u);
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

// A live server that takes long to answer answers the PINGs at once: the
// query is waited for, never sent again.
TEST_F(DoHResolverHealthTest, ASlowAnswerFromALiveServerIsWaitedFor) {
  H2ServerScript script;
  script.answerAfter = 1500ms;  // ten times the least silence before a PING
  H2TestServer server(certificate_, script);
  auto resolver = std::make_shared<DoHResolver>(server.url(), 5.0, 1, ConnectionHealth{});
  Batch batch;

  batch.send(*resolver, 1);

  EXPECT_EQ(batch.wait(1), echoed(1));
  EXPECT_EQ(server.requests(), 1u);
  EXPECT_EQ(server.connectionsAccepted(), 1u);
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

}  // namespace
}  // namespace vantelmoor::dnsproxy
