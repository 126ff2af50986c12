// The I/O threads of the DoH resolvers' engines that run loops of their own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vantelmoor::dnsproxy::upstream {

// A thread cannot join itself, so one that has finished its work parks its
// own std::thread here; the next thread to finish joins it (so at most one
// is left unjoined), and so does waitForReleased(). Joining, not
// detaching, lets each thread's exit (OpenSSL's per-thread state included)
// complete before anyone waits on it. Every method may be called from any
// thread.
class IoThreads {
 public:
  // The process's threads. Never destroyed: a thread may still be
  // finishing during static destruction.
  static IoThreads& process();

  // Runs `body` on a new thread, which parks itself once body has
  // returned; whatever body holds must be let go inside it. Throws
  // std::system_error if no thread can be started.
  void start(std::function<void()> body);
  // A thread's owner let go of it: waitForReleased() waits for it to
  // finish its body. Called once per thread, before its body returns.
  void released();
  // Blocks until every released thread has finished, and joins them.
  // Never from one of these threads.
  void waitForReleased();

 private:
  IoThreads() = default;
  // The calling thread's body has returned.
  void finish();

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::thread::id, std::thread> live_;
  std::vector<std::thread> finished_;
  std::size_t releasedRunning_ = 0;  // released, body not yet returned
};

}  // namespace vantelmoor::dnsproxy::upstream
