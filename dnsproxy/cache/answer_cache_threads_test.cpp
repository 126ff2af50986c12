// The answer cache's one store shared by loops running on threads of their
// own, as the host's shards run them: queries on both loops at once over
// names that keep evicting each other, while another thread flushes and
// changes the bound. Every query gets exactly one answer, with its own ID.
// Run under ThreadSanitizer in CI (label concurrency).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "answer_cache.h"
#include "testing/dns_builder.h"

namespace vantelmoor::dnsproxy::cache {
namespace {

using boost::asio::io_context;

const std::vector<std::string> kUrls{"https://127.0.0.1/dns-query"};

// Answers every query on the loop it was asked on, a little later: the
// question as asked, one A record for it.
class LoopUpstream final : public Resolver {
 public:
  explicit LoopUpstream(std::vector<std::shared_ptr<io_context>> loops)
      : loops_(std::move(loops)) {}
  void query(Bytes message, std::function<void(QueryResult)> done) override {
    for (const auto& loop : loops_) {
      if (!loop->get_executor().running_in_this_thread()) continue;
      boost::asio::post(*loop, [message = std::move(message), done = std::move(done)]() mutable {
        Bytes answer = std::move(message);
        answer[2] |= 0x80;  // QR
        answer[7] = 1;      // ANCOUNT
        const Bytes record{0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 1, 44, 0, 4, 192, 0, 2, 9};
        answer.insert(answer.end(), record.begin(), record.end());
        done(QueryResult{std::move(answer), std::nullopt});
      });
      return;
    }
    ADD_FAILURE() << "asked off the loops";
  }

 private:
  std::vector<std::shared_ptr<io_context>> loops_;
};

TEST(AnswerCacheThreadsTest, LoopsShareTheStoreWhileItIsFlushedAndResized) {
  constexpr int kQueriesPerLoop = 4000;
  constexpr int kNames = 64;
  std::vector<std::shared_ptr<io_context>> loops{std::make_shared<io_context>(1),
                                                 std::make_shared<io_context>(1)};
  auto cache = AnswerCache::create(loops);
  auto upstream = std::make_shared<LoopUpstream>(loops);
  CacheSettings settings;
  settings.entries = 16;  // fewer than the names: entries keep making room
  auto resolver = cache->wrap(upstream, settings, kUrls);

  std::mutex mu;
  std::condition_variable allDone;
  int answered = 0;
  std::atomic<int> wrongId{0};
  for (std::size_t l = 0; l < loops.size(); ++l) {
    // Every query asked from its loop's thread, as the relays ask.
    boost::asio::post(*loops[l], [&, l, resolver = resolver] {
      for (int i = 0; i < kQueriesPerLoop; ++i) {
        const auto id = static_cast<std::uint16_t>(i + 1);
        const std::string name =
            "n" + std::to_string((i * 7 + static_cast<int>(l)) % kNames) + ".example.test";
        resolver->query(testing::queryWith(id, name, 1, {}), [&, id](QueryResult result) {
          if (!result.answer || result.answer->size() < 2 ||
              ((*result.answer)[0] << 8 | (*result.answer)[1]) != id) {
            ++wrongId;
          }
          std::lock_guard lock(mu);
          ++answered;
          allDone.notify_all();
        });
      }
    });
  }
  std::vector<std::thread> threads;
  for (auto& loop : loops) {
    threads.emplace_back([loop] {
      auto work = boost::asio::make_work_guard(*loop);
      // Runs until the test lets the loop go (below).
      loop->run();
    });
  }
  // Meanwhile, as long as queries are being answered: flushes and new
  // bounds from this thread.
  const auto finished = [&] {
    std::lock_guard lock(mu);
    return answered == kQueriesPerLoop * 2;
  };
  for (int round = 0; !finished() && round < 100000; ++round) {
    if (round % 2 == 0) cache->flush();
    settings.entries = 8 + static_cast<std::size_t>(round % 3) * 8;
    resolver = cache->wrap(upstream, settings, kUrls);
    std::this_thread::yield();
  }
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(allDone.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return answered == kQueriesPerLoop * 2; }))
        << answered << " answered";
  }
  EXPECT_EQ(wrongId.load(), 0);
  EXPECT_LE(cache->totals().entries, 24u);
  for (auto& loop : loops) loop->stop();
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace vantelmoor::dnsproxy::cache
