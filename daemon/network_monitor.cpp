// rtnetlink messages are walked with the kernel's own NLMSG_* macros (a
// few lines; no library needed to read a header and its type), NLMSG_OK
// written out; the bus is sd-bus's.
#include "network_monitor.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "logger.h"

namespace vantelmoor::daemon {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;
constexpr std::size_t kEventBufferBytes = 4096;
// Every way a program replaces or rewrites a file in a directory.
constexpr std::uint32_t kFileEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ONLYDIR;

// NLMSG_OK with its comparisons' signedness spelled out (the macro compares
// the unsigned nlmsg_len with the signed length left, which clang flags).
// The length left stays signed: NLMSG_NEXT may take it below zero.
bool headerFits(const nlmsghdr* h, int left) {
  return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(left);
}

int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
  int starting = 1;
  if (sd_bus_message_read(message, "b", &starting) >= 0 && starting == 0) {
    *static_cast<bool*>(userdata) = true;
  }
  return 0;
}

}  // namespace

bool isNetworkChange(const unsigned char* bytes, std::size_t size,
                     const RouteChangeFilter& filter) {
  auto left = static_cast<int>(size);
  for (const auto* h = reinterpret_cast<const nlmsghdr*>(bytes); headerFits(h, left);
       h = NLMSG_NEXT(h, left)) {
    switch (h->nlmsg_type) {
      case RTM_NEWROUTE:
      case RTM_DELROUTE: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
        const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
        if (rt->rtm_dst_len == 0 && rt->rtm_table == RT_TABLE_MAIN) return true;
        break;
      }
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
        const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        if (filter.tunnelIndex == 0 || ifa->ifa_index != filter.tunnelIndex) return true;
        break;
      }
      default:
        break;
    }
  }
  return false;
}

// Touched on the I/O thread only (the blocking job posts back to it).
struct NetworkMonitor::Shared {
  boost::asio::any_io_executor executor;
  BlockingRunner runBlocking;
  std::function<void()> onChange;
  bool running = false;  // a call is queued or runs
  bool again = false;    // a change came meanwhile
  bool closed = false;   // the monitor is gone
};

NetworkMonitor::NetworkMonitor(boost::asio::any_io_executor executor, BlockingRunner runBlocking,
                               std::function<void()> onChange, Options options)
    : executor_(executor),
      options_(std::move(options)),
      shared_(std::make_shared<Shared>(
          Shared{executor, std::move(runBlocking), std::move(onChange), false, false, false})),
      netlink_(executor),
      buffer_(kBufferBytes) {}

NetworkMonitor::~NetworkMonitor() { close(); }

void NetworkMonitor::close() {
  shared_->closed = true;
  error_code ec;
  netlink_.close(ec);
  busFd_.reset();
  inotify_.reset();
  if (slot_ != nullptr) slot_ = sd_bus_slot_unref(slot_);
  if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
}

void NetworkMonitor::requestCall(const std::shared_ptr<Shared>& shared) {
  if (shared->closed) return;
  if (shared->running) {
    shared->again = true;
    return;
  }
  shared->running = true;
  const bool queued = shared->runBlocking([shared] {
    shared->onChange();
    net::post(shared->executor, [shared] {
      shared->running = false;
      if (shared->again) {
        shared->again = false;
        requestCall(shared);
      }
    });
  });
  if (!queued) shared->running = false;
}

std::optional<std::string> NetworkMonitor::start() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return std::string("netlink socket: ") + std::strerror(errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return "netlink bind: " + why;
  }
  error_code ec;
  netlink_.assign(net::generic::raw_protocol(AF_NETLINK, NETLINK_ROUTE), fd, ec);
  if (ec) {
    ::close(fd);
    return "netlink socket: " + ec.message();
  }
  netlink_.non_blocking(true, ec);  // the drain's reads return at once when nothing is left

  if (options_.watchSleep) {
    // No system bus (a container, a test) is no failure and says nothing:
    // a resume is then noticed through the network changes it brings.
    if (sd_bus_open_system(&bus_) < 0) {
      bus_ = nullptr;
    } else if (const int m =
                   sd_bus_match_signal(bus_, &slot_, "org.freedesktop.login1",
                                       "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                       "PrepareForSleep", onPrepareForSleep, &resumed_);
               m < 0) {
      logLine(std::string("network monitor: cannot watch logind's PrepareForSleep (") +
              std::strerror(-m) + ")");
      sd_bus_flush_close_unref(bus_);
      bus_ = nullptr;
    } else {
      const int busFd = ::fcntl(sd_bus_get_fd(bus_), F_DUPFD_CLOEXEC, 0);
      if (busFd >= 0) {
        busFd_ = std::make_unique<net::posix::stream_descriptor>(executor_, busFd);
        waitForBus();
      }
    }
  }
  if (!options_.resolvConf.empty()) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
      logLine(std::string("network monitor: inotify: ") + std::strerror(errno) + "; rewrites of " +
              options_.resolvConf + " are noticed at the next status read");
    } else {
      inotify_ = std::make_unique<net::posix::stream_descriptor>(executor_, fd);
      eventBuffer_.resize(kEventBufferBytes);
      watchResolvConf();
      waitForFileEvents();
    }
  }
  receive();
  return std::nullopt;
}

// The directory of resolv.conf and, where it is a link (to NetworkManager's
// file, say), its target's: programs replace the file by a rename in its
// directory, which a watch on the file itself would not follow. Watching a
// directory again is harmless (inotify hands back the same descriptor).
void NetworkMonitor::watchResolvConf() {
  namespace fs = std::filesystem;
  auto watch = [this](const fs::path& file) {
    const int wd =
        ::inotify_add_watch(inotify_->native_handle(), file.parent_path().c_str(), kFileEvents);
    if (wd < 0) return;
    const std::pair<int, std::string> entry{wd, file.filename().string()};
    if (std::find(watchedFiles_.begin(), watchedFiles_.end(), entry) == watchedFiles_.end()) {
      watchedFiles_.push_back(entry);
    }
  };
  const fs::path live = options_.resolvConf;
  watch(live);
  std::error_code ec;
  if (fs::is_symlink(live, ec)) {
    if (const auto target = fs::canonical(live, ec); !ec) watch(target);
  }
}

void NetworkMonitor::waitForFileEvents() {
  inotify_->async_wait(net::posix::stream_descriptor::wait_read,
                       [this, state = shared_](const error_code& ec) {
                         if (state->closed || ec == net::error::operation_aborted) return;
                         if (ec) {
                           logLine("network monitor: inotify: " + ec.message() + "; rewrites of " +
                                   options_.resolvConf + " are noticed at the next status read");
                           return;
                         }
                         if (readFileEvents()) {
                           watchResolvConf();  // the link may point elsewhere now
                           requestCall(shared_);
                         }
                         waitForFileEvents();
                       });
}

// Reads every queued event; true when one concerns a watched file (or the
// queue overflowed, which may have lost one).
bool NetworkMonitor::readFileEvents() {
  bool relevant = false;
  for (;;) {
    const ssize_t n = ::read(inotify_->native_handle(), eventBuffer_.data(), eventBuffer_.size());
    if (n <= 0) return relevant;  // EAGAIN: nothing left
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event{};
      std::memcpy(&event, eventBuffer_.data() + at, sizeof event);
      const char* name = eventBuffer_.data() + at + sizeof event;
      const std::string file =
          event.len > 0 ? std::string(name, ::strnlen(name, event.len)) : std::string();
      if ((event.mask & IN_Q_OVERFLOW) != 0) relevant = true;
      for (const auto& [wd, watched] : watchedFiles_) {
        if (wd == event.wd && watched == file) relevant = true;
      }
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
}

void NetworkMonitor::receive() {
  // The shared state outlives the monitor: a completion queued before
  // close() finds it closed and never touches the monitor.
  netlink_.async_receive(net::buffer(buffer_), [this, state = shared_](const error_code& ec,
                                                                       std::size_t n) {
    if (state->closed || ec == net::error::operation_aborted) return;
    // A full receive queue (ENOBUFS) lost messages: count it as a change.
    if (ec ? ec.value() == ENOBUFS
           : isNetworkChange(buffer_.data(), n,
                             {::if_nametoindex(options_.tunnelInterface.c_str())})) {
      drain();
      requestCall(shared_);
    } else if (ec) {
      logLine("network monitor: netlink: " + ec.message() + "; network changes are not watched");
      return;
    }
    receive();
  });
}

// Reads, without waiting, what else has come: it is part of the same change.
void NetworkMonitor::drain() {
  for (;;) {
    error_code ec;
    netlink_.receive(net::buffer(buffer_), 0, ec);
    if (ec && ec.value() != ENOBUFS) return;  // would_block: nothing left
  }
}

void NetworkMonitor::waitForBus() {
  busFd_->async_wait(
      net::posix::stream_descriptor::wait_read, [this, state = shared_](const error_code& ec) {
        if (state->closed || ec == net::error::operation_aborted) return;
        if (ec || !processBus()) {
          logLine(
              "network monitor: the system bus went away; resume from suspend is noticed "
              "through the network changes only");
          return;
        }
        waitForBus();
      });
}

bool NetworkMonitor::processBus() {
  resumed_ = false;
  for (;;) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return false;
    if (r == 0) break;
  }
  if (resumed_) {
    logLine("network monitor: resumed from suspend; reading the tunnel's status");
    requestCall(shared_);
  }
  return true;
}

}  // namespace vantelmoor::daemon
