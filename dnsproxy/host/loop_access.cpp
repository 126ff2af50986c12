// Asio keeps these members private. An explicit instantiation may name a
// private member (the language's one exception to access checking), and a
// friend defined there hands the member pointer out: that is how they are
// read.
#include "loop_access.h"

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <type_traits>

namespace vantelmoor::dnsproxy {

namespace {

namespace detail = boost::asio::detail;

template <class Tag, auto Member>
struct Reveal {
  friend constexpr auto revealed(Tag) { return Member; }
};

struct EpollFd {
  friend constexpr auto revealed(EpollFd);
};
struct SchedulerMutex {
  friend constexpr auto revealed(SchedulerMutex);
};
struct SchedulerQueue {
  friend constexpr auto revealed(SchedulerQueue);
};
struct TaskInterrupted {
  friend constexpr auto revealed(TaskInterrupted);
};
struct TaskMarker {
  friend constexpr auto revealed(TaskMarker);
};

template struct Reveal<EpollFd, &detail::epoll_reactor::epoll_fd_>;
template struct Reveal<SchedulerMutex, &detail::scheduler::mutex_>;
template struct Reveal<SchedulerQueue, &detail::scheduler::op_queue_>;
template struct Reveal<TaskInterrupted, &detail::scheduler::task_interrupted_>;
template struct Reveal<TaskMarker, &detail::scheduler::task_operation_>;

}  // namespace

int loopDescriptor(boost::asio::io_context& io) {
  auto& reactor = boost::asio::use_service<detail::epoll_reactor>(io);
  return reactor.*revealed(EpollFd{});
}

// The scheduler interrupts its reactor for a post only when its flag says
// the reactor waits (cleared by the loop just before epoll_wait, set again
// after it); a loop that waits in io_uring clears it the same way, under
// the scheduler's lock, and only when the queue holds nothing but the
// reactor's own marker (so no post made before is missed).
bool armWakeIfIdle(boost::asio::io_context& io) {
  auto& scheduler = boost::asio::use_service<detail::scheduler>(io);
  auto& mutex = scheduler.*revealed(SchedulerMutex{});
  auto& queue = scheduler.*revealed(SchedulerQueue{});
  auto& marker = scheduler.*revealed(TaskMarker{});
  using Lock = typename std::remove_reference_t<decltype(mutex)>::scoped_lock;
  Lock lock(mutex);
  detail::scheduler_operation* front = queue.front();
  if (front != &marker || detail::op_queue_access::next(front) != nullptr) return false;
  scheduler.*revealed(TaskInterrupted{}) = false;
  return true;
}

void disarmWake(boost::asio::io_context& io) {
  auto& scheduler = boost::asio::use_service<detail::scheduler>(io);
  auto& mutex = scheduler.*revealed(SchedulerMutex{});
  using Lock = typename std::remove_reference_t<decltype(mutex)>::scoped_lock;
  Lock lock(mutex);
  scheduler.*revealed(TaskInterrupted{}) = true;
}

}  // namespace vantelmoor::dnsproxy
