/*
 * Runs each body on a thread that, once done, moves its own handle from live_ to finished_ and
 * joins whichever threads parked there before it. One mutex guards both containers and the count
 * that waitForReleased() sleeps on.
 */
#include "io_threads.h"

#include <utility>

namespace vantelmoor::dnsproxy::upstream {

namespace {

void joinAll(std::vector<std::thread> threads) {
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

IoThreads& IoThreads::process() {
  static auto* threads = new IoThreads;
  return *threads;
}

void IoThreads::start(std::function<void()> body) {
  std::lock_guard lock(mu_);  // the thread looks itself up under it
  std::thread thread([this, body = std::move(body)]() mutable {
    body();
    // Destroys what the body captured before finish() can report this thread as done.
    body = nullptr;
    finish();
  });
  const std::thread::id id = thread.get_id();
  live_.emplace(id, std::move(thread));
}

void IoThreads::released() {
  std::lock_guard lock(mu_);
  ++releasedRunning_;
}

void IoThreads::finish() {
  std::vector<std::thread> predecessors;
  {
    std::lock_guard lock(mu_);
    predecessors.swap(finished_);
    auto own = live_.find(std::this_thread::get_id());
    finished_.push_back(std::move(own->second));
    live_.erase(own);
    --releasedRunning_;
    changed_.notify_all();
  }
  // Joined outside the lock, so a slow exit holds up no start() or released().
  joinAll(std::move(predecessors));
}

void IoThreads::waitForReleased() {
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return releasedRunning_ == 0; });
    finished.swap(finished_);
  }
  joinAll(std::move(finished));
}

}  // namespace vantelmoor::dnsproxy::upstream
