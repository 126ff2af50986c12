// The DoH resolver's HTTP/2 paths against servers that speak it: a
// scripted nghttp2 server of ours (answers out of order, a limit on
// concurrent streams lowered while streams are open), the engines on the
// host's shard loops, and unbound (many queries across every engine).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "doh_resolver.h"
#include "linux_host.h"
#include "testing/fault_relay.h"
#include "testing/h2_test_server.h"
#include "testing/https_test_server.h"
#include "testing/resolver_harness.h"
#include "testing/test_certificate.h"
#include "testing/unbound_doh.h"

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

// Bounds the waits of the tests that count completions themselves. It lies far above the
// resolvers' 5.0 request time-out, so reaching it means a callback never came, not that an answer
// was slow.
constexpr auto kHangGuard = 60s;

// The order of the members matters: the certificate is made first, written to the trust file next,
// and that file's path then goes into SSL_CERT_FILE, all before a test body builds its resolver.
class DoHResolverH2Test : public ::testing::Test {
 protected:
  // Runs after the test body's locals, the resolver among them, are gone but while the fixture's
  // members still exist, so engine threads that are still finishing do not outlive the log capture
  // or the trust file.
  void TearDown() override { DoHResolver::waitForReleasedThreads(); }

  TestCertificate certificate_ = testing::makeSelfSignedCertificate();
  TempFile trustFile_{certificate_.certificatePem};
  ScopedEnv trust_{"SSL_CERT_FILE", trustFile_.path()};
  LogCapture logs_;
};

TEST_F(DoHResolverH2Test, AnswersInReverseOrderReachTheirOwnQueriesOnOneConnection) {
  constexpr std::size_t kQueries = 16;
  H2TestServer server(certificate_, H2ServerScript{kQueries, kQueries, 0});
  auto resolver = std::make_shared<DoHResolver>(server.url(), 5.0, 1);
  Batch batch;

  batch.send(*resolver, kQueries);

  // The map pairs each query with its own answer ("q5" with "answer:q5"), so an answer handed to
  // the wrong stream shows up as a wrong value, even though the number of answers is right.
  EXPECT_EQ(batch.wait(kQueries), echoed(kQueries));
  EXPECT_EQ(server.connectionsAccepted(), 1u);
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

TEST_F(DoHResolverH2Test, ALimitLoweredWhileStreamsAreOpenIsObeyedByTheStreamsAfter) {
  // The server lowers its limit to 2 while the first 12 streams are open
  // (they complete); the next 12 queries then wait in line and go at most
  // 2 at a time.
  constexpr std::size_t kQueries = 12;
  H2TestServer server(certificate_, H2ServerScript{2, 2 * kQueries, 2});
  auto resolver = std::make_shared<DoHResolver>(server.url(), 5.0, 1);
  Batch batch;

  batch.send(*resolver, kQueries);
  // The first batch must be complete before the second is sent; otherwise streams opened under the
  // old limit would mix with those the lowered limit is meant to hold back.
  ASSERT_EQ(batch.wait(kQueries).size(), kQueries);
  // The third argument is the first query's number, so this sends q12 to q23. The argument of
  // wait() is the running total of the batch, hence 24 below and not 12.
  batch.send(*resolver, kQueries, kQueries);

  EXPECT_EQ(batch.wait(2 * kQueries), echoed(2 * kQueries));
  EXPECT_EQ(server.answered(), 2 * kQueries);
  EXPECT_EQ(server.connectionsAccepted(), 1u);
  // The lower bound keeps the check below it from passing emptily: a maximum of 0 would also be at
  // most 2, but would mean that no stream was seen after the lowering.
  EXPECT_GE(server.maxOpenAfterLowering(), 1u);
  EXPECT_LE(server.maxOpenAfterLowering(), 2u);
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

// The resolver as the program runs it: one engine on each of the host's
// shard loops. Queries made on a shard's thread (its tasks) go out and come
// back on that thread, and every answer reaches its own query.
TEST_F(DoHResolverH2Test, AThousandQueriesAcrossShardsStayOnTheirShardAndMatchTheirAnswers) {
  testing::HttpsTestServer server(certificate_);  // answers each body with itself
  LinuxHostOptions options;
  options.shards = 2;
  LinuxHost host(options);
  // Passing the host's loops instead of a number of engines ties the resolver to those loops, so
  // it has to be released before the host is stopped at the end.
  auto resolver = std::make_shared<DoHResolver>(server.url(), 5.0, host.loops());
  constexpr std::size_t kQueries = 1000;
  // Guards answers, shardThreads and hops, which the callbacks on both shard threads write.
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, std::string> answers;
  std::set<std::thread::id> shardThreads;
  std::size_t hops = 0;  // completions on another thread than their query
  auto tasks = host.tasks();
  for (std::size_t i = 0; i < kQueries; ++i) {
    // The task runs after the loop has moved on, so i is copied; the rest is shared by reference
    // and lives until the wait below is over.
    tasks->spawn([&, i] {
      const std::string query = "q" + std::to_string(i);
      const std::thread::id madeOn = std::this_thread::get_id();
      // The query and its thread's id are copied into the callback because the task that holds
      // them returns before the answer comes.
      resolver->query(Bytes(query.begin(), query.end()), [&, query, madeOn](QueryResult result) {
        std::lock_guard lock(mu);
        // A failure is stored under its query too, so the wait still reaches 1000 and the
        // comparison below prints the reason instead of a bare time-out.
        answers[query] = result.answer ? std::string(result.answer->begin(), result.answer->end())
                                       : "error: " + result.error->errorDescription();
        shardThreads.insert(madeOn);
        if (std::this_thread::get_id() != madeOn) ++hops;
        changed.notify_all();
      });
    });
  }
  {
    std::unique_lock lock(mu);
    // Counts distinct queries, as the map has one entry for each. A callback stores its answer and
    // its hop under one hold of the mutex, so the hops of all 1000 are counted once this returns.
    ASSERT_TRUE(changed.wait_for(lock, kHangGuard, [&] { return answers.size() == kQueries; }));
  }
  for (std::size_t i = 0; i < kQueries; ++i) {
    const std::string query = "q" + std::to_string(i);
    // This server echoes the bare body, so the expected answer is the query itself, without the
    // "answer:" prefix of the scripted HTTP/2 server.
    EXPECT_EQ(answers[query], query);
  }
  EXPECT_EQ(hops, 0u);
  EXPECT_EQ(shardThreads.size(), 2u);  // tasks from outside go to the shards in turn
  EXPECT_LE(server.connectionsAccepted(), DoHResolver::kMaxConnections);
  resolver.reset();  // its engines finish on the loops, which then run dry
  // Stopping comes before the log check, so that a line written while the engines shut down is
  // caught as well.
  host.stop();
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

// Time limits short enough for tests; the rules are the product's.
ConnectionHealth quickHealth() {
  ConnectionHealth health;
  health.silenceBeforePing = 200ms;
  health.pingTimeout = 200ms;
  return health;
}

// The resolver connects to the relay instead of the server, so faults can be put on its
// connections and relay.accepted() counts those it opened.
std::string relayedUrl(const FaultRelay& relay) {
  return "https://127.0.0.1:" + std::to_string(relay.port()) + "/dns-query";
}

struct DeadConnectionCase {
  const char* name;
  // A pointer to member lets the same loop body apply either fault to the relay built for that
  // round.
  void (FaultRelay::*fault)();
  ConnectionHealth health;
};

// A connection dies under the client; the queries on it, and those sent
// after, are all answered on a fresh one.
TEST_F(DoHResolverH2Test, QueriesOnAConnectionThatDiesAreAnsweredOnAFreshOne) {
  ConnectionHealth idleOnly = quickHealth();
  idleOnly.silenceBeforePing = 60s;  // only the PING before reuse can find it
  // With zero, any idle time is enough for a PING before reuse, so this case needs no sleep.
  idleOnly.idleBeforePing = 0ms;
  const DeadConnectionCase cases[] = {
      {"silent while streams are open", &FaultRelay::blackHoleOpenConnections, quickHealth()},
      {"silent while idle, then reused", &FaultRelay::blackHoleOpenConnections, idleOnly},
      {"reset", &FaultRelay::resetOpenConnections, quickHealth()},
  };
  for (const DeadConnectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    H2TestServer server(certificate_, H2ServerScript{});
    FaultRelay relay(server.port());
    auto resolver = std::make_shared<DoHResolver>(relayedUrl(relay), 5.0, 1, c.health);
    Batch batch;
    batch.send(*resolver, 1);
    // An answered query proves that a connection is open; without it the fault would have nothing
    // to hit.
    ASSERT_EQ(batch.wait(1), echoed(1));

    (relay.*c.fault)();
    batch.send(*resolver, 8, 1);

    EXPECT_EQ(batch.wait(9), echoed(9));
    // One connection that died and one replacement: the eight queries share the fresh connection
    // instead of opening one each.
    EXPECT_EQ(relay.accepted(), 2u);
    // The engines must finish before this round's relay and server are destroyed; TearDown would
    // wait for them only after the last round.
    resolver.reset();
    DoHResolver::waitForReleasedThreads();
  }
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

// HTTP/1.1 has no PING: a path that loses every packet shows in the kernel
// (the request's bytes stay unacknowledged), and the request goes again on
// a fresh connection.
TEST_F(DoHResolverH2Test, AnHttp1RequestWhosePathIsLostGoesOnAFreshOne) {
  testing::HttpsTestServer server(certificate_);  // HTTP/1.1, echoes the body
  FaultRelay relay(server.port());
  auto resolver = std::make_shared<DoHResolver>(relayedUrl(relay), 5.0, 1, quickHealth());
  Batch batch;
  batch.send(*resolver, 1);
  ASSERT_EQ(batch.wait(1), (std::map<std::string, std::string>{{"q0", "q0"}}));

  if (!relay.dropOpenConnectionsInTheKernel()) {
    GTEST_SKIP() << "cannot drop packets with nftables here (needs root and nft)";
  }
  batch.send(*resolver, 1, 1);

  EXPECT_EQ(batch.wait(2), (std::map<std::string, std::string>{{"q0", "q0"}, {"q1", "q1"}}));
  EXPECT_EQ(relay.accepted(), 2u);
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

// A slow HTTP/1.1 server acknowledges the request's bytes: it is waited
// for, not taken for dead, and the query is sent once.
TEST_F(DoHResolverH2Test, ASlowHttp1ServerIsWaitedForAndAskedOnce) {
  testing::HttpsTestServer server(certificate_);
  FaultRelay relay(server.port());
  auto resolver = std::make_shared<DoHResolver>(relayedUrl(relay), 5.0, 1, quickHealth());
  Batch batch;
  batch.send(*resolver, 1);
  ASSERT_EQ(batch.wait(1), (std::map<std::string, std::string>{{"q0", "q0"}}));

  server.setHandler([](const testing::RecordedRequest& request) {
    testing::Reply reply = testing::Reply::ok(request.body);
    reply.gated = true;
    return reply;
  });
  batch.send(*resolver, 1, 1);
  ASSERT_TRUE(server.waitForRequests(2));
  // Many times the time after which a lost path would be given up: a
  // second connection would be the query sent again.
  EXPECT_FALSE(relay.waitForAccepted(2, 10 * quickHealth().silencePingTimeout));
  server.openGate();

  EXPECT_EQ(batch.wait(2), (std::map<std::string, std::string>{{"q0", "q0"}, {"q1", "q1"}}));
  EXPECT_EQ(relay.accepted(), 1u);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

TEST_F(DoHResolverH2Test, AfterANetworkChangeQueriesGoOnAFreshConnection) {
  H2TestServer server(certificate_, H2ServerScript{});
  auto resolver = std::make_shared<DoHResolver>(server.url(), 5.0, 1);
  Batch batch;
  batch.send(*resolver, 1);
  ASSERT_EQ(batch.wait(1), echoed(1));

  // A static call, so it needs no resolver object. Nothing is wrong with the old connection, which
  // means the second accept counted below comes from this call alone.
  DoHResolver::retireEveryConnection();  // what the rtnetlink watcher calls
  batch.send(*resolver, 1, 1);

  EXPECT_EQ(batch.wait(2), echoed(2));
  EXPECT_EQ(server.connectionsAccepted(), 2u);
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

TEST_F(DoHResolverH2Test, StreamsAboveAGoawaysLastStreamAreAnsweredOnTheReplacement) {
  constexpr std::size_t kQueries = 8;
  H2ServerScript script{kQueries, kQueries, 0};
  // In HTTP/2, streams above the last one named in a GOAWAY were not processed by the server, so
  // sending them again does not run a query twice.
  script.goawayAfter = 3;
  H2TestServer server(certificate_, script);
  auto resolver = std::make_shared<DoHResolver>(server.url(), 5.0, 1);
  Batch batch;

  batch.send(*resolver, kQueries);

  EXPECT_EQ(batch.wait(kQueries), echoed(kQueries));
  EXPECT_EQ(server.connectionsAccepted(), 2u);
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

TEST_F(DoHResolverH2Test, RefusedStreamsAreSentAgain) {
  constexpr std::size_t kQueries = 4;
  H2ServerScript script;
  script.refuseFirst = 2;
  H2TestServer server(certificate_, script);
  auto resolver = std::make_shared<DoHResolver>(server.url(), 5.0, 1);
  Batch batch;

  batch.send(*resolver, kQueries);

  EXPECT_EQ(batch.wait(kQueries), echoed(kQueries));
  // Refused attempts do not count as answered, so the total stays at 4 although some queries were
  // sent twice. A refusal concerns one stream only, which is why the connection is kept.
  EXPECT_EQ(server.answered(), kQueries);
  EXPECT_EQ(server.connectionsAccepted(), 1u);
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

TEST_F(DoHResolverH2Test, AConnectionIsReplacedBeforeItsStreamIdsRunOutAndResumesTheSession) {
  H2TestServer server(certificate_, H2ServerScript{});
  ConnectionHealth health;
  // Seven queries at three per connection split into q0 to q2, q3 to q5 and q6: three connections,
  // of which the two replacements resume the TLS session.
  health.streamsPerConnection = 3;
  auto resolver = std::make_shared<DoHResolver>(server.url(), 5.0, 1, health);
  Batch batch;

  for (std::size_t i = 0; i < 7; ++i) {
    batch.send(*resolver, 1, i);
    // Waiting for each answer before the next query keeps that split the same on every run.
    ASSERT_EQ(batch.wait(i + 1).size(), i + 1);
  }

  EXPECT_EQ(batch.wait(7), echoed(7));
  EXPECT_EQ(server.connectionsAccepted(), 3u);
  EXPECT_EQ(server.resumedHandshakes(), 2u);
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

TEST_F(DoHResolverH2Test, WhileTheServerIsDownQueriesFailAndTheFirstAfterItIsBackIsAnswered) {
  H2TestServer server(certificate_, H2ServerScript{});
  FaultRelay relay(server.port());
  auto resolver = std::make_shared<DoHResolver>(relayedUrl(relay), 5.0, 1, quickHealth());
  Batch batch;
  batch.send(*resolver, 1);
  ASSERT_EQ(batch.wait(1), echoed(1));

  // Listening stops before the reset; the other way round, the client could reconnect in between
  // and the next query would be answered.
  relay.stopListening();
  relay.resetOpenConnections();
  // One at a time, so that each meets a connect that fails (the backoff
  // in between grows).
  for (std::size_t i = 1; i <= 4; ++i) {
    batch.send(*resolver, 1, i);
    EXPECT_EQ(batch.wait(i + 1)["q" + std::to_string(i)],
              "error: DoH transport error: connection refused");
  }
  ASSERT_TRUE(relay.startListening());
  // Sent at once, without waiting out the backoff that four failed connects have built up: the
  // query must still be answered within its time-out.
  batch.send(*resolver, 1, 5);

  EXPECT_EQ(batch.wait(6)["q5"], "answer:q5");
  // Contains, not an exact list, because the number of failure lines is not what this test fixes.
  EXPECT_THAT(logs_.lines(), Contains("doh: doh transport error: connection refused"));
}

using DoHResolverH2E2ETest = DoHResolverH2Test;

TEST_F(DoHResolverH2E2ETest, AThousandQueriesInFlightOnEveryEngineEachGetTheirOwnAnswer) {
  testing::UnboundDoH unbound;
  if (!unbound.started()) GTEST_SKIP() << "unbound could not be started as a DoH server";
  // Takes the place of the fixture's trust file, which holds the test's own certificate, and has
  // to be set before the resolver is built.
  ScopedEnv trust("SSL_CERT_FILE", unbound.caFile());
  auto resolver = std::make_shared<DoHResolver>(unbound.url(), 5.0);
  constexpr std::size_t kQueries = 1000;
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::uint16_t, int> matched;  // query ID -> answers carrying it
  std::size_t done = 0;
  for (std::size_t i = 0; i < kQueries; ++i) {
    // The IDs run from 0x1000 to 0x13E7, all distinct, so an ID alone tells which query an answer
    // belongs to.
    const auto id = static_cast<std::uint16_t>(0x1000 + i);
    // A query for www.example.test, type A, with its own ID.
    Bytes query{static_cast<std::uint8_t>(id >> 8),
                static_cast<std::uint8_t>(id),
                1,
                0,
                0,
                1,
                0,
                0,
                0,
                0,
                0,
                0,
                3,
                'w',
                'w',
                'w',
                7,
                'e',
                'x',
                'a',
                'm',
                'p',
                'l',
                'e',
                4,
                't',
                'e',
                's',
                't',
                0,
                0,
                1,
                0,
                1};
    resolver->query(query, [&, id](QueryResult result) {
      std::lock_guard lock(mu);
      // A DNS header is 12 bytes. A failed or shorter answer adds nothing to matched, so the size
      // check after the wait finds it missing.
      if (result.answer && result.answer->size() >= 12) {
        const auto answered =
            static_cast<std::uint16_t>((*result.answer)[0] << 8 | (*result.answer)[1]);
        // An answer that reaches the wrong query adds 1000, so its count can't end at 1; a second
        // answer to the right query would make it 2.
        matched[answered] += answered == id ? 1 : 1000;
      }
      // Failures count as well, so the wait ends as soon as the last query is settled.
      ++done;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(changed.wait_for(lock, kHangGuard, [&] { return done == kQueries; }));
  ASSERT_EQ(matched.size(), kQueries);
  for (const auto& [id, count] : matched) EXPECT_EQ(count, 1) << "query " << id;
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

}  // namespace
}  // namespace vantelmoor::dnsproxy

namespace vantelmoor::dnsproxy {
namespace {

TEST_F(DoHResolverH2E2ETest, QueriesOnConnectionsToUnboundThatGoSilentAreAllAnswered) {
  testing::UnboundDoH unbound;
  if (!unbound.started()) GTEST_SKIP() << "unbound could not be started as a DoH server";
  ScopedEnv trust("SSL_CERT_FILE", unbound.caFile());
  const std::string direct = unbound.url();
  const auto port = static_cast<std::uint16_t>(
      std::stoi(direct.substr(direct.rfind(':') + 1, direct.find('/', 8) - direct.rfind(':') - 1)));
  FaultRelay relay(port);
  auto resolver = std::make_shared<DoHResolver>(relayedUrl(relay), 5.0, 1, quickHealth());
  // www.example.test A, with the ID in front.
  const auto query = [](std::uint8_t id) {
    // The ID's high byte is always 0, so the low byte alone identifies a query, and the callback
    // compares only that one.
    return Bytes{0,   id,  1,   0,   0,   1,   0,   0, 0,   0,   0,   0,   3, 'w', 'w', 'w', 7,
                 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0,   1,   0,   1};
  };
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::uint8_t, std::string> outcomes;
  const auto send = [&](std::uint8_t id) {
    resolver->query(query(id), [&, id](QueryResult result) {
      std::lock_guard lock(mu);
      // More than 12 bytes means that something follows the DNS header. Another query's ID counts
      // as a failure, just like a transport error.
      outcomes[id] = result.answer && result.answer->size() > 12 && (*result.answer)[1] == id
                         ? "answered"
                         : "failed";
      changed.notify_all();
    });
  };
  const auto waitFor = [&](std::size_t count) {
    std::unique_lock lock(mu);
    // A time-out is not reported here: the copy of what has arrived so far is returned, and the
    // callers' checks show what is missing.
    changed.wait_for(lock, kHangGuard, [&] { return outcomes.size() >= count; });
    return outcomes;
  };
  send(0);
  ASSERT_EQ(waitFor(1).at(0), "answered");

  relay.blackHoleOpenConnections();
  for (std::uint8_t id = 1; id <= 16; ++id) send(id);

  const auto all = waitFor(17);
  ASSERT_EQ(all.size(), 17u);
  for (const auto& [id, outcome] : all) EXPECT_EQ(outcome, "answered") << "query " << int(id);
  // All 16 queries moved to a single replacement connection.
  EXPECT_EQ(relay.accepted(), 2u);
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

}  // namespace
}  // namespace vantelmoor::dnsproxy
