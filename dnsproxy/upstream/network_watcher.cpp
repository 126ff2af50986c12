// rtnetlink subscription: the kernel multicasts RTM_NEWADDR, RTM_DELADDR,
// RTM_NEWROUTE and RTM_DELROUTE to the groups joined at bind().
#include "network_watcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "common/errno_text.h"

namespace vantelmoor::dnsproxy {

namespace {

// Whether a batch of netlink messages holds a change of address or route.
bool holdsChange(const std::uint8_t* data, std::size_t size) {
  auto length = static_cast<unsigned>(size);
  for (auto* header = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    switch (header->nlmsg_type) {
      case RTM_NEWADDR:
      case RTM_DELADDR:
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

NetworkWatcher::~NetworkWatcher() { stop(); }

std::optional<std::string> NetworkWatcher::start(Callback onChange) {
  netlink_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!netlink_) return "cannot open a netlink socket: " + common::errnoText(errno);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups =
      RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(netlink_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return "cannot subscribe to route changes: " + common::errnoText(errno);
  }
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return "cannot make an eventfd: " + common::errnoText(errno);
  onChange_ = std::move(onChange);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& error) {
    return std::string("cannot start the network watcher: ") + error.what();
  }
  return std::nullopt;
}

void NetworkWatcher::stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof one) != sizeof one) {
    // An eventfd write fails only on overflow, which one more wake-up
    // cannot cause; the thread is woken either way.
  }
  thread_.join();
}

void NetworkWatcher::run() {
  std::array<std::uint8_t, 16384> buffer;
  for (;;) {
    pollfd fds[2] = {{netlink_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    bool changed = false;
    for (;;) {
      const ssize_t n = ::recv(netlink_.get(), buffer.data(), buffer.size(), 0);
      if (n > 0) {
        changed = changed || holdsChange(buffer.data(), static_cast<std::size_t>(n));
        continue;
      }
      // ENOBUFS: messages were lost while we slept, so something changed.
      if (n < 0 && errno == ENOBUFS) changed = true;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (changed) onChange_();
  }
}

}  // namespace vantelmoor::dnsproxy
