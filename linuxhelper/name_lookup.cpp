/*
 * Resolves a batch of endpoints on the calling thread, with one deadline for all of them.
 * lookupEndpoints answers numeric hosts itself through numericEndpoint, starts a c-ares query for
 * each other host and hands the channel to runUntil, which polls the sockets until the answers are
 * in or time is up. c-ares reports through onAnswer, which writes into the Pending slot whose
 * address went with the query, so the slots must stay in place for as long as the channel lives. A
 * last pass turns the slots into results in the order of the endpoints.
 */
#include "name_lookup.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>

namespace vantelmoor::linuxhelper {

namespace {

using Clock = std::chrono::steady_clock;

// One endpoint's look-up, filled in by c-ares's callback.
struct Pending {
  const EndpointHostPort* endpoint = nullptr;
  bool done = false;
  // Starts as success because a numeric endpoint sets only `done` and `found` and must still pass
  // the status check at the end.
  int status = ARES_SUCCESS;
  std::vector<EndpointAddress> found;
};

// Runs inside calls into c-ares on this thread: from ares_process_fd, from ares_cancel, or already
// from ares_getaddrinfo when the answer needs no query. It owns `result` and frees it after
// copying the addresses out as text.
void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* pending = static_cast<Pending*>(arg);
  pending->done = true;
  pending->status = status;
  // A failed look-up brings no list, so there is nothing to copy or free and `status` alone
  // carries the reason.
  if (result == nullptr) return;
  for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    EndpointAddress address;
    if (node->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
      ::inet_ntop(AF_INET, &sin->sin_addr, text.data(), text.size());
      // The port is in network byte order: 51820 is stored as the bytes CA 6C, which a
      // little-endian machine would read as 27850 without ntohs.
      address.port = ntohs(sin->sin_port);
    } else if (node->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
      ::inet_ntop(AF_INET6, &sin6->sin6_addr, text.data(), text.size());
      address.port = ntohs(sin6->sin6_port);
      address.v6 = true;
    } else {
      continue;
    }
    address.address = text.data();
    pending->found.push_back(std::move(address));
  }
  ::ares_freeaddrinfo(result);
}

struct ChannelDeleter {
  void operator()(ares_channeldata* channel) const { ::ares_destroy(channel); }
};
using Channel = std::unique_ptr<ares_channeldata, ChannelDeleter>;

// Drives the channel until every look-up is answered or `deadline` passes;
// then cancels what is left (its callbacks run with ARES_ECANCELLED).
void runUntil(ares_channel channel, const std::vector<Pending>& pending,
              Clock::time_point deadline) {
  // Reads the flags afresh on each call: the callbacks change them through their own pointers,
  // although this function sees the vector as const.
  auto allDone = [&] {
    for (const auto& p : pending) {
      if (!p.done) return false;
    }
    return true;
  };
  while (!allDone()) {
    const auto now = Clock::now();
    // Tested after allDone, so answers that arrived in the last round still count even if the
    // deadline has passed by now.
    if (now >= deadline) {
      ::ares_cancel(channel);
      return;
    }
    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
    const int bits = ::ares_getsock(channel, sockets.data(), ARES_GETSOCK_MAXNUM);
    std::array<pollfd, ARES_GETSOCK_MAXNUM> fds{};
    nfds_t count = 0;
    // Packs the sockets in use to the front of `fds`, since poll reads the first `count` entries.
    // With none in use, poll merely sleeps for the wait.
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds[count++] = {sockets[i], events, 0};
    }
    // ares_timeout picks the shorter of the time left and the next query's own time-out, so a
    // retry is not held up until the deadline. 1.25 s left becomes 1 s and 250000 µs.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    timeval most{static_cast<time_t>(left.count() / 1000000),
                 static_cast<suseconds_t>(left.count() % 1000000)};
    timeval wait{};
    ::ares_timeout(channel, &most, &wait);
    // Rounds up to whole milliseconds: 400 µs gives 1, where rounding down would give 0 and make
    // the loop spin without sleeping.
    const int waitMillis = static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000);
    const int ready = ::poll(fds.data(), count, waitMillis);
    // A poll interrupted by a signal returns -1 and comes here too; the next round works out the
    // time left again, so the deadline does not move.
    if (ready <= 0) {
      ::ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Errors and hang-ups count as readable so that c-ares reads the socket and notices them;
      // ignored, they would make each later poll return at once.
      const bool in = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool out = (fds[i].revents & POLLOUT) != 0;
      if (in || out) {
        ::ares_process_fd(channel, in ? fds[i].fd : ARES_SOCKET_BAD,
                          out ? fds[i].fd : ARES_SOCKET_BAD);
      }
    }
  }
}

}  // namespace

std::optional<EndpointAddress> numericEndpoint(const EndpointHostPort& endpoint) {
  std::uint16_t port = 0;
  const char* first = endpoint.port.data();
  const char* last = first + endpoint.port.size();
  // The whole text must be a number that fits 16 bits: "51820x" stops before the end, "70000" is
  // out of range and "" has no digits.
  if (const auto [end, error] = std::from_chars(first, last, port);
      error != std::errc() || end != last || first == last) {
    return std::nullopt;
  }
  // Sized for IPv6, so the four bytes of an IPv4 address fit as well.
  std::array<unsigned char, sizeof(in6_addr)> bytes{};
  if (::inet_pton(AF_INET, endpoint.host.c_str(), bytes.data()) == 1) {
    return EndpointAddress{endpoint.host, port, false};
  }
  if (::inet_pton(AF_INET6, endpoint.host.c_str(), bytes.data()) == 1) {
    // Written back from the bytes so that different spellings compare equal: "2001:DB8:0::1"
    // becomes "2001:db8::1".
    std::array<char, INET6_ADDRSTRLEN> text{};
    ::inet_ntop(AF_INET6, bytes.data(), text.data(), text.size());
    return EndpointAddress{text.data(), port, true};
  }
  return std::nullopt;
}

std::vector<LookupResult> lookupEndpoints(const std::vector<EndpointHostPort>& endpoints,
                                          std::chrono::milliseconds budget,
                                          const std::string& servers) {
  // Taken before the set-up, so the time that takes comes out of the budget too.
  const auto deadline = Clock::now() + budget;
  std::vector<LookupResult> results(endpoints.size());
  if (endpoints.empty()) return results;
  static std::once_flag libraryReady;
  std::call_once(libraryReady, [] { ::ares_library_init(ARES_LIB_INIT_ALL); });

  // Declared before the channel: its destruction runs the callbacks of
  // anything still pending.
  std::vector<Pending> pending(endpoints.size());
  ares_options options{};
  // Names the fields of `options` that c-ares reads; the others keep its defaults.
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  // Two tries of a third of the budget each: a second server, if there is
  // one, gets its turn before the budget ends.
  options.timeout = static_cast<int>(std::max<std::int64_t>(budget.count() / 3, 50));
  options.tries = 2;
  ares_channel raw = nullptr;
  if (const int rc = ::ares_init_options(&raw, &options, mask); rc != ARES_SUCCESS) {
    for (auto& r : results)
      r.failure = std::string("the resolver could not start: ") + ::ares_strerror(rc);
    return results;
  }
  // From here on each return destroys the channel; `raw` remains only a borrowed pointer.
  Channel channel(raw);
  if (!servers.empty()) {
    if (const int rc = ::ares_set_servers_ports_csv(raw, servers.c_str()); rc != ARES_SUCCESS) {
      for (auto& r : results) r.failure = std::string("bad servers: ") + ::ares_strerror(rc);
      return results;
    }
  }
  // `pending` already has its full size and must not grow in this loop: c-ares keeps the address
  // of each slot.
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    pending[i].endpoint = &endpoints[i];
    // A numeric host is its own answer. c-ares (1.18) still sends A and
    // AAAA queries for it with AF_UNSPEC: with the kill switch about to go
    // up, they would leave through the uplink before the table blocks them.
    if (auto numeric = numericEndpoint(endpoints[i])) {
      // Marked done before the loop runs, so a batch of numeric hosts alone returns from runUntil
      // without polling.
      pending[i].done = true;
      pending[i].found.push_back(std::move(*numeric));
      continue;
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = ARES_AI_NUMERICSERV;
    ::ares_getaddrinfo(channel.get(), endpoints[i].host.c_str(), endpoints[i].port.c_str(), &hints,
                       onAnswer, &pending[i]);
  }
  runUntil(channel.get(), pending, deadline);

  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const Pending& p = pending[i];
    if (!p.done || p.status != ARES_SUCCESS) {
      // A cancelled query and one that ran out of tries read the same to the user; other failures
      // keep c-ares's own text.
      const bool late = !p.done || p.status == ARES_ECANCELLED || p.status == ARES_ETIMEOUT;
      results[i].failure = late ? "no answer within " + std::to_string(budget.count()) + " ms"
                                : std::string(::ares_strerror(p.status));
      continue;
    }
    for (const auto& address : p.found) {
      // Compares address, port and family, and keeps the first of equal entries, so c-ares's order
      // survives.
      bool seen = false;
      for (const auto& e : results[i].addresses) seen = seen || e == address;
      if (!seen) results[i].addresses.push_back(address);
    }
  }
  return results;
}

}  // namespace vantelmoor::linuxhelper
