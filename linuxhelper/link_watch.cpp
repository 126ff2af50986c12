/*
 * Waits for a network link to disappear by sleeping on a netlink socket and asking the kernel
 * about the link after each wake-up. Message contents are thrown away. The watch has to be opened
 * before the removal is set off, so that its event is queued.
 */
#include "link_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "common/errno_text.h"

namespace vantelmoor::linuxhelper {

std::variant<LinkWatch, std::string> LinkWatch::open() {
  common::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) return "Failed to open a routing netlink socket: " + common::errnoText(errno);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return "Failed to watch the network links: " + common::errnoText(errno);
  }
  return LinkWatch(std::move(fd));
}

bool LinkWatch::awaitRemoval(int index, std::chrono::steady_clock::time_point deadline) {
  alignas(nlmsghdr) std::array<char, 16384> buffer{};
  for (;;) {
    if (!linkPresent(index)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    // The cast above rounds down, so one millisecond is added: with 5.7 ms left, `left` is 5 and
    // poll waits up to 6, not waking just short of the deadline.
    const int rc = ::poll(&p, 1, static_cast<int>(left) + 1);
    if (rc < 0 && errno != EINTR) return !linkPresent(index);
    // Whatever arrived is read away (an overrun, ENOBUFS, included); the
    // next round looks at the link.
    for (;;) {
      // Emptying the queue matters, as leftover messages would make the next poll return at once.
      const auto n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
      break;
    }
  }
}

bool linkPresent(int index) {
  std::array<char, IF_NAMESIZE> name{};
  // Only ENXIO means gone; after another error the link counts as present and awaitRemoval keeps
  // waiting.
  return ::if_indextoname(static_cast<unsigned>(index), name.data()) != nullptr || errno != ENXIO;
}

}  // namespace vantelmoor::linuxhelper
