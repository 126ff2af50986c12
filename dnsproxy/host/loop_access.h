// What a shard's thread needs from its Asio loop to wait for it inside
// io_uring instead of inside the loop's own epoll_wait (udp_ring.h): the
// loop's epoll descriptor, and a way to make other threads' posts wake that
// descriptor while the thread waits elsewhere. Asio (Boost 1.81, epoll
// reactor) offers neither; both are read from its internals here, in this
// one place. A Boost whose reactor or scheduler differs fails to build
// this file.
#pragma once

#include <boost/asio/io_context.hpp>

namespace vantelmoor::dnsproxy {

// The loop's epoll descriptor: readable when the loop has I/O or timers
// ready, or when another thread posted work after armWakeIfIdle().
int loopDescriptor(boost::asio::io_context& io);

// With nothing queued on the loop (just after io_context::poll()), makes
// the next post from any thread interrupt the loop's epoll (as it does
// while the loop itself waits in epoll_wait) and returns true: the caller
// may then wait for loopDescriptor(). False: handlers are queued; run them
// (poll()) before waiting. The loop's thread only.
bool armWakeIfIdle(boost::asio::io_context& io);

// Undoes armWakeIfIdle once the wait is over: posts made while the caller
// handles what woke it (it runs the loop next, or armWakeIfIdle sees them)
// need no interrupt, which would cost a system call each.
void disarmWake(boost::asio::io_context& io);

}  // namespace vantelmoor::dnsproxy
