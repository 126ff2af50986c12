// The DoH resolver with queries in flight together against the scriptable
// HTTPS test server on loopback: gated answers, the resolver dropped or
// queried again from completion handlers, many threads, the in-flight cap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "doh_resolver.h"
#include "testing/doh_resolver_fixture.h"

namespace vantelmoor::dnsproxy::dohtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Handler answering "answer:" + the request body, held until the gate opens.
HttpsTestServer::Handler gatedEcho() {
  return [](const RecordedRequest& request) {
    Reply reply = Reply::ok("answer:" + request.body);
    reply.gated = true;
    return reply;
  };
}

using DoHResolverConcurrencyTest = DoHResolverTest;

TEST_F(DoHResolverConcurrencyTest, TwoQueriesInFlightAtOnceEachGetTheirOwnAnswer) {
  HttpsTestServer server(*certificate, gatedEcho());
  auto resolver = makeResolver(server.url());
  const Bytes first = dnsQuery(1, "one.example.test");
  const Bytes second = dnsQuery(2, "two.example.test");
  std::promise<QueryResult> firstDone;
  std::promise<QueryResult> secondDone;
  resolver->query(first, [&](QueryResult result) { firstDone.set_value(std::move(result)); });
  resolver->query(second, [&](QueryResult result) { secondDone.set_value(std::move(result)); });

  // Both requests reach the server before either is answered.
  ASSERT_TRUE(server.waitForRequests(2));
  server.openGate();

  auto firstFuture = firstDone.get_future();
  auto secondFuture = secondDone.get_future();
  ASSERT_EQ(firstFuture.wait_for(kHangGuard), std::future_status::ready);
  ASSERT_EQ(secondFuture.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(firstFuture.get().answer, bytes("answer:" + text(first)));
  EXPECT_EQ(secondFuture.get().answer, bytes("answer:" + text(second)));
}

TEST_F(DoHResolverConcurrencyTest, QueriesInFlightCompleteAfterTheResolverIsDropped) {
  HttpsTestServer server(*certificate, gatedEcho());
  auto resolver = makeResolver(server.url());
  std::map<std::string, int> calls;  // written only on the resolver's thread
  CompletionCounter completed;
  std::vector<std::string> answers(2);
  for (int i = 0; i < 2; ++i) {
    resolver->query(bytes("q" + std::to_string(i)), [&, i](QueryResult result) {
      answers[static_cast<std::size_t>(i)] = result.answer ? text(*result.answer) : "error";
      ++calls["q" + std::to_string(i)];
      completed.add();
    });
  }
  ASSERT_TRUE(server.waitForRequests(2));

  resolver.reset();
  server.openGate();

  ASSERT_TRUE(completed.waitFor(2));
  DoHResolver::waitForReleasedThreads();  // the thread ended: no call can follow
  EXPECT_THAT(answers, ElementsAre("answer:q0", "answer:q1"));
  EXPECT_EQ(calls, (std::map<std::string, int>{{"q0", 1}, {"q1", 1}}));
}

TEST_F(DoHResolverConcurrencyTest, CompletionHandlersMayQueryAgainAndDropTheLastReference) {
  HttpsTestServer server(*certificate);
  struct Chain {
    std::shared_ptr<Resolver> resolver;
    std::promise<Outcome> first;
    std::promise<Outcome> second;
  };
  auto chain = std::make_shared<Chain>();
  chain->resolver = makeResolver(server.url());
  auto firstFuture = chain->first.get_future();
  auto secondFuture = chain->second.get_future();

  chain->resolver->query(bytes("first"), [chain](QueryResult result) {
    chain->first.set_value(Outcome{std::move(result), std::this_thread::get_id()});
    chain->resolver->query(bytes("second"), [chain](QueryResult next) {
      Outcome outcome{std::move(next), std::this_thread::get_id()};
      chain->resolver.reset();  // the last reference goes on the resolver's own thread
      chain->second.set_value(std::move(outcome));
    });
  });
  chain.reset();  // from here on only the pending queries hold the chain

  ASSERT_EQ(firstFuture.wait_for(kHangGuard), std::future_status::ready);
  ASSERT_EQ(secondFuture.wait_for(kHangGuard), std::future_status::ready);
  const Outcome first = firstFuture.get();
  const Outcome second = secondFuture.get();
  EXPECT_EQ(first.result.answer, bytes("first"));
  EXPECT_EQ(second.result.answer, bytes("second"));
  EXPECT_NE(first.thread, std::this_thread::get_id());
  EXPECT_EQ(first.thread, second.thread);
  DoHResolver::waitForReleasedThreads();
}

TEST_F(DoHResolverConcurrencyTest, ManyConcurrentQueriesFromSeveralThreadsAllComplete) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  HttpsTestServer server(*certificate);  // echoes each body
  auto resolver = makeResolver(server.url());
  std::mutex mu;
  std::map<std::uint16_t, int> answered;  // query ID -> completions with its own answer
  CompletionCounter completed;
  std::latch start(kThreads);
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        const auto id = static_cast<std::uint16_t>(t * kPerThread + i);
        Bytes query = dnsQuery(id, "n" + std::to_string(id) + ".example.test");
        resolver->query(query, [&, id, query](QueryResult result) {
          {
            std::lock_guard lock(mu);
            answered[id] += result.answer == query ? 1 : 1000;
          }
          completed.add();
        });
      }
    });
  }
  for (auto& submitter : submitters) submitter.join();

  ASSERT_TRUE(completed.waitFor(kThreads * kPerThread));
  resolver.reset();
  DoHResolver::waitForReleasedThreads();
  std::lock_guard lock(mu);
  ASSERT_EQ(answered.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& [id, count] : answered) EXPECT_EQ(count, 1) << "query " << id;
  EXPECT_LE(server.connectionsAccepted(), 4u);  // at most four connections to the host
  EXPECT_THAT(logs_.lines(), IsEmpty());
}

TEST_F(DoHResolverConcurrencyTest, QueriesBeyondTheInFlightCapStillCompleteWithinTheirLimit) {
  // More queries than the resolver's connections carry at once (four
  // HTTP/1.1 connections, one exchange each), against an upstream that never
  // answers: the ones that waited in the queue must still complete (failed,
  // each logged once) instead of waiting forever.
  constexpr std::size_t kQueries = 100;
  HttpsTestServer server(*certificate, [](const RecordedRequest&) { return Reply::never(); });
  auto resolver = makeResolver(server.url(), 0.3);
  std::mutex mu;
  std::vector<QueryResult> results;
  CompletionCounter completed;
  for (std::size_t i = 0; i < kQueries; ++i) {
    resolver->query(dnsQuery(static_cast<std::uint16_t>(i), "example.test"), [&](QueryResult r) {
      {
        std::lock_guard lock(mu);
        results.push_back(std::move(r));
      }
      completed.add();
    });
  }

  ASSERT_TRUE(completed.waitFor(kQueries));
  resolver.reset();
  DoHResolver::waitForReleasedThreads();
  std::lock_guard lock(mu);
  ASSERT_EQ(results.size(), kQueries);
  for (const QueryResult& result : results) {
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->kind, DoHError::Kind::kTransport);
    EXPECT_THAT(result.error->payload, Not(IsEmpty()));
  }
  EXPECT_EQ(logs_.lines().size(), kQueries);
}

}  // namespace
}  // namespace vantelmoor::dnsproxy::dohtest
