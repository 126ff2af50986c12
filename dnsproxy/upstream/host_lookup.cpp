// Name look-ups for the upstream connections. The DNS protocol is c-ares's;
// written here is only its coupling to an Asio loop (socket-state callback,
// readiness waits, its time-out as a timer), which c-ares leaves to its user.
//
// c-ares runs on the loop of the engine that needs the name, one channel per
// look-up: look-ups are rare (once per name and TTL), so a channel's set-up
// costs nothing worth sharing, and no thread of its own is needed.
#include "host_lookup.h"

#include <ares.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace vantelmoor::dnsproxy::upstream {

namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;

void addUnique(std::vector<ip::address>& addresses, const ip::address& address) {
  if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
    addresses.push_back(address);
  }
}

// One c-ares channel with one getaddrinfo on it. Owned through shared_ptr:
// every pending wait holds it.
class AresLookup : public std::enable_shared_from_this<AresLookup> {
 public:
  AresLookup(asio::io_context& ioc, std::function<void(LookupResult)> done)
      : ioc_(ioc), timer_(ioc), done_(std::move(done)) {}

  ~AresLookup() { destroyChannel(); }
  AresLookup(const AresLookup&) = delete;
  AresLookup& operator=(const AresLookup&) = delete;

  void start(const std::vector<BootstrapServer>& servers, const std::string& host) {
    static std::once_flag initialised;
    static int initStatus = ARES_SUCCESS;
    std::call_once(initialised, [] { initStatus = ares_library_init(ARES_LIB_INIT_ALL); });
    if (initStatus != ARES_SUCCESS) return fail(ares_strerror(initStatus));

    ares_options options{};
    // No search domains, no HOSTALIASES, no /etc/hosts ("b": DNS only).
    options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    options.timeout = static_cast<int>(kLookupTryTimeout.count());
    options.tries = 2;
    char lookups[] = "b";
    options.lookups = lookups;
    options.sock_state_cb = &AresLookup::onSocketState;
    options.sock_state_cb_data = this;
    const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS |
                     ARES_OPT_SOCK_STATE_CB;
    if (const int status = ares_init_options(&channel_, &options, mask); status != ARES_SUCCESS) {
      channel_ = nullptr;
      return fail(ares_strerror(status));
    }
    std::vector<ares_addr_port_node> nodes(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
      ares_addr_port_node& node = nodes[i];
      node.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
      if (servers[i].address.is_v4()) {
        node.family = AF_INET;
        const auto bytes = servers[i].address.to_v4().to_bytes();
        std::memcpy(&node.addr.addr4, bytes.data(), bytes.size());
      } else {
        node.family = AF_INET6;
        const auto bytes = servers[i].address.to_v6().to_bytes();
        std::memcpy(&node.addr.addr6, bytes.data(), bytes.size());
      }
      node.udp_port = servers[i].port;
      node.tcp_port = servers[i].port;
    }
    if (const int status = ares_set_servers_ports(channel_, nodes.empty() ? nullptr : nodes.data());
        status != ARES_SUCCESS) {
      return fail(ares_strerror(status));
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &AresLookup::onResult, this);
    // c-ares may have answered at once (a bad name).
    if (result_) return finish();
    arm();
    armTimer();
  }

 private:
  struct Watch {
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    std::uint64_t id = 0;
    bool read = false;
    bool write = false;
    bool readArmed = false;
    bool writeArmed = false;
  };

  void fail(const char* why) {
    result_ = LookupResult{{}, std::nullopt, why};
    finish();
  }

  static void onResult(void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
    auto* self = static_cast<AresLookup*>(arg);
    LookupResult result;
    if (status != ARES_SUCCESS || info == nullptr) {
      result.error = status == ARES_SUCCESS ? "no addresses" : ares_strerror(status);
    } else {
      int ttl = -1;
      for (const ares_addrinfo_node* node = info->nodes; node != nullptr; node = node->ai_next) {
        if (node->ai_family == AF_INET && node->ai_addr != nullptr) {
          const auto* in = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
          addUnique(result.addresses, ip::address_v4(ntohl(in->sin_addr.s_addr)));
        } else if (node->ai_family == AF_INET6 && node->ai_addr != nullptr) {
          const auto* in6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
          ip::address_v6::bytes_type bytes{};
          std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
          addUnique(result.addresses, ip::address_v6(bytes));
        } else {
          continue;
        }
        ttl = ttl < 0 ? node->ai_ttl : std::min(ttl, node->ai_ttl);
      }
      if (result.addresses.empty()) result.error = "no addresses";
      result.ttl = std::chrono::seconds(std::max(ttl, 0));
    }
    if (info != nullptr) ares_freeaddrinfo(info);
    if (!self->finished_) self->result_ = std::move(result);
  }

  static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<AresLookup*>(data);
    if (self->finished_) return;
    if (readable == 0 && writable == 0) {
      auto it = self->watches_.find(fd);
      if (it == self->watches_.end()) return;
      // c-ares closes the socket itself: let go of it without closing.
      (void)it->second.descriptor->release();
      self->watches_.erase(it);
      return;
    }
    Watch& watch = self->watches_[fd];
    if (!watch.descriptor) {
      watch.descriptor = std::make_unique<asio::posix::stream_descriptor>(self->ioc_, fd);
      watch.id = ++self->nextWatchId_;
    }
    watch.read = readable != 0;
    watch.write = writable != 0;
    // Waits are armed once the call into c-ares has returned (arm()).
  }

  // Arms a readiness wait for every socket c-ares wants one for.
  void arm() {
    for (auto& [fd, watch] : watches_) {
      if (watch.read && !watch.readArmed) wait(fd, watch, true);
      if (watch.write && !watch.writeArmed) wait(fd, watch, false);
    }
  }

  void wait(int fd, Watch& watch, bool read) {
    (read ? watch.readArmed : watch.writeArmed) = true;
    watch.descriptor->async_wait(
        read ? asio::posix::stream_descriptor::wait_read
             : asio::posix::stream_descriptor::wait_write,
        [self = shared_from_this(), fd, id = watch.id, read](const boost::system::error_code& ec) {
          auto it = self->watches_.find(fd);
          const bool current = it != self->watches_.end() && it->second.id == id;
          if (current) (read ? it->second.readArmed : it->second.writeArmed) = false;
          if (self->finished_ || ec || !current) return;
          const bool wanted = read ? it->second.read : it->second.write;
          if (!wanted) return self->arm();
          ares_process_fd(self->channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
          self->afterProcess();
        });
  }

  void armTimer() {
    if (channel_ == nullptr) return;
    timeval tv{};
    if (ares_timeout(channel_, nullptr, &tv) == nullptr) return;
    timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->finished_) return;
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->afterProcess();
    });
  }

  void afterProcess() {
    if (result_) return finish();
    arm();
    armTimer();
  }

  void finish() {
    if (finished_) return;
    destroyChannel();
    finished_ = true;
    auto done = std::move(done_);
    done(std::move(*result_));
  }

  void destroyChannel() {
    timer_.cancel();
    for (auto& [fd, watch] : watches_) (void)watch.descriptor->release();
    watches_.clear();
    finished_ = true;  // the callbacks of ares_destroy change nothing
    if (channel_ != nullptr) ares_destroy(channel_);
    channel_ = nullptr;
    finished_ = false;
  }

  asio::io_context& ioc_;
  ares_channel channel_ = nullptr;
  asio::steady_timer timer_;
  std::map<int, Watch> watches_;
  std::uint64_t nextWatchId_ = 0;
  bool finished_ = false;
  std::optional<LookupResult> result_;
  std::function<void(LookupResult)> done_;
};

}  // namespace

void lookUpWithServers(asio::io_context& ioc, const std::vector<BootstrapServer>& servers,
                       const std::string& host, std::function<void(LookupResult)> done) {
  // Started on the loop: every step of the look-up runs on its thread.
  auto lookup = std::make_shared<AresLookup>(ioc, std::move(done));
  asio::post(ioc, [lookup, servers, host] { lookup->start(servers, host); });
}

void lookUpWithSystem(asio::io_context& ioc, const std::string& host,
                      std::function<void(LookupResult)> done) {
  auto resolver = std::make_shared<ip::tcp::resolver>(ioc);
  // The completion runs on the loop (Asio's resolver thread only waits in
  // getaddrinfo).
  resolver->async_resolve(
      host, "443", ip::tcp::resolver::numeric_service,
      [resolver, done = std::move(done)](const boost::system::error_code& ec,
                                         const ip::tcp::resolver::results_type& results) {
        LookupResult result;
        if (ec) {
          result.error = ec.message();
        } else {
          for (const auto& entry : results) addUnique(result.addresses, entry.endpoint().address());
          if (result.addresses.empty()) result.error = "no addresses";
        }
        done(std::move(result));
      });
}

}  // namespace vantelmoor::dnsproxy::upstream
