// The UDP side of a shard. Datagrams are received with recvmmsg (epoll) or
// a multishot recvmsg (io_uring, udp_ring.h) and sent with sendmmsg by hand
// because Asio has no way to read or set a datagram's local address
// (IP_PKTINFO / IPV6_PKTINFO), nor to batch datagrams.
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>

#include "dns_message.h"
#include "host_shard.h"
#include "loop_access.h"
#include "proxy_metrics.h"
#include "udp_ring.h"
#include "udp_socket_flow.h"

namespace vantelmoor::dnsproxy {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxDatagramsPerWakeup = 256;
constexpr std::size_t kSendBatch = 64;  // datagrams per send call

struct ReceiveControl {
  alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(in6_pktinfo)) +
                                       CMSG_SPACE(sizeof(in_pktinfo))];
};

bool isTransientSendError(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

// The loop's handlers run (io_context::poll) when its epoll descriptor
// became readable, or after a datagram went to a flow (whose handler may
// have posted work); a hit answered at once needs neither, so it costs the
// one io_uring_enter. The loop ends as io_context::run would: once the
// context has stopped (no work left after finish()); the ring goes with it.
void HostShard::runRing() {
  const UdpRing::OnDatagram onDatagram = [this](const sockaddr* client, socklen_t clientLength,
                                                msghdr& control,
                                                std::span<const std::uint8_t> payload) {
    onRingDatagram(client, clientLength, control, payload);
  };
  // Work posted before a datagram arrived runs before it is handed out (a
  // flow's read asked for, say), as on the epoll path.
  const std::function<void()> runLoop = [this] { io_->poll(); };
  bool loopDue = true;
  for (;;) {
    if (loopDue) io_->poll();
    loopDue = false;
    if (io_->stopped()) break;
    if (!armWakeIfIdle(*io_)) {  // posted meanwhile: run it first
      loopDue = true;
      continue;
    }
    ring_->wait(onDatagram, runLoop);
    disarmWake(*io_);
    if (auto err = ring_->takeReceiveError(); err && !shuttingDown_) {
      log_.error("udp receive: " + systemError(*err).localizedDescription);
      receiveRetryTimer_.expires_after(kAcceptRetryDelay);
      receiveRetryTimer_.async_wait([self = shared_from_this()](const error_code& timerError) {
        if (!timerError && !self->shuttingDown_ && self->udpSocket_) {
          self->ring_->receiveFrom(self->udpSocket_->native_handle());
        }
      });
      loopDue = true;
    }
    if (!ringReady_.empty()) {
      auto ready = std::exchange(ringReady_, {});
      for (auto& flow : ready) flow->deliverQueued();
      loopDue = true;
    }
  }
  ring_.reset();
}

void HostShard::onRingDatagram(const sockaddr* client, socklen_t clientLength, msghdr& control,
                               std::span<const std::uint8_t> payload) {
  if (shuttingDown_) return;
  udp::endpoint from;
  if (clientLength > from.capacity()) return;
  std::memcpy(from.data(), client, clientLength);
  from.resize(clientLength);
  if (quickAnswer_) {
    if (auto answer = answerAtOnce(payload)) {
      SendControl source;
      msghdr header{};
      if (wildcard_)
        setSource(header, source, localAddressOf(control).value_or(udpLocal_.address()));
      ring_->send(std::move(*answer), from.data(), static_cast<socklen_t>(from.size()),
                  std::span<const std::uint8_t>(source.bytes, header.msg_controllen));
      return;
    }
  }
  receiveDatagram(from, Bytes(payload.begin(), payload.end()), localEndpointOf(control),
                  ringReady_);
}

void HostShard::waitForDatagrams() {
  udpSocket_->async_wait(udp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    self->onDatagramsReady(ec);
  });
}

void HostShard::onDatagramsReady(const error_code& ec) {
  if (shuttingDown_ || ec == asio::error::operation_aborted) return;
  if (ec) {
    log_.error("udp receive: " + ec.message());
    receiveRetryTimer_.expires_after(kAcceptRetryDelay);
    receiveRetryTimer_.async_wait([self = shared_from_this()](const error_code& timerError) {
      if (!timerError && !self->shuttingDown_) self->waitForDatagrams();
    });
    return;
  }
  std::vector<std::shared_ptr<UdpSocketFlow>> ready;
  const int fd = udpSocket_->native_handle();
  // Up to kReceiveSlots datagrams per system call, each slot large enough
  // for any UDP payload (pages of a slot become resident only as far as
  // datagrams reach into it).
  std::array<udp::endpoint, kReceiveSlots> clients;
  std::array<iovec, kReceiveSlots> iovs;
  std::array<ReceiveControl, kReceiveSlots> controls;
  std::array<mmsghdr, kReceiveSlots> headers;
  for (std::size_t received = 0; received < kMaxDatagramsPerWakeup;) {
    for (std::size_t i = 0; i < kReceiveSlots; ++i) {
      iovs[i] = iovec{receiveBuffer_.get() + i * kReceiveBufferSize, kReceiveBufferSize};
      msghdr& msg = headers[i].msg_hdr;
      msg = msghdr{};
      msg.msg_name = clients[i].data();
      msg.msg_namelen = static_cast<socklen_t>(clients[i].capacity());
      msg.msg_iov = &iovs[i];
      msg.msg_iovlen = 1;
      msg.msg_control = controls[i].bytes;
      msg.msg_controllen = sizeof controls[i].bytes;
      headers[i].msg_len = 0;
    }
    const int n = ::recvmmsg(fd, headers.data(), kReceiveSlots, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN: drained (or another shard sharing a passed socket took the
      // datagrams). Anything else (an ICMP error reported on the socket,
      // ENOMEM) concerns one datagram: wait for the next one.
      break;
    }
    for (int i = 0; i < n; ++i) {
      msghdr& msg = headers[i].msg_hdr;
      if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) continue;  // malformed: dropped
      clients[i].resize(msg.msg_namelen);
      const auto* data = static_cast<const std::uint8_t*>(iovs[i].iov_base);
      const std::span<const std::uint8_t> received(data, headers[i].msg_len);
      if (quickAnswer_) {
        if (auto answer = answerAtOnce(received)) {
          quickReplies_.push_back(QuickReply{std::move(*answer), clients[i],
                                             localAddressOf(msg).value_or(udpLocal_.address())});
          continue;
        }
      }
      Bytes datagram(received.begin(), received.end());
      receiveDatagram(clients[i], std::move(datagram), localEndpointOf(msg), ready);
      if (shuttingDown_) return;
    }
    if (!quickReplies_.empty()) sendQuickAnswers();
    received += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < kReceiveSlots) break;  // nothing more waiting
  }
  for (auto& flow : ready) flow->deliverQueued();
  waitForDatagrams();
}

std::optional<asio::ip::address> HostShard::localAddressOf(msghdr& msg) const {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &info.ipi_addr, bytes.size());
      return asio::ip::address_v4(bytes);
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
      asio::ip::address_v6 address(bytes);
      if (address.is_link_local()) address.scope_id(info.ipi6_ifindex);
      return address;
    }
  }
  return std::nullopt;
}

Endpoint HostShard::localEndpointOf(msghdr& msg) const {
  if (auto address = localAddressOf(msg)) return Endpoint{address->to_string(), udpLocal_.port()};
  return local_;  // no packet info: the bound address
}

// What the relay would make of a hit, without the trip through a flow:
// only a plausible query is offered, and the answer is fitted to the
// client's UDP limit and counted the same way.
std::optional<Bytes> HostShard::answerAtOnce(std::span<const std::uint8_t> datagram) {
  auto facts = dns::inspectQuery(datagram);
  if (!facts) return std::nullopt;
  auto answer = quickAnswer_(datagram);
  if (!answer) return std::nullopt;
  metrics::add(metrics::Counter::kQueriesUdp);
  Bytes fitted = dns::fitUdpAnswer(std::move(*answer), facts->udpAnswerLimit);
  metrics::countAnswer(fitted);
  return fitted;
}

// One sendmmsg for the answers of one receive call (at most kReceiveSlots).
// A datagram the kernel has no room for is lost, as on a congested
// network; other errors concern one client (an ICMP error of an earlier
// datagram) and are skipped the same way. Shard thread: shutdown, which
// closes the socket, runs there too.
void HostShard::sendQuickAnswers() {
  std::array<iovec, kReceiveSlots> iovs;
  std::array<SendControl, kReceiveSlots> controls;
  std::array<mmsghdr, kReceiveSlots> headers;
  const std::size_t count = std::min(quickReplies_.size(), kReceiveSlots);
  for (std::size_t i = 0; i < count; ++i) {
    QuickReply& reply = quickReplies_[i];
    iovs[i] = iovec{reply.answer.data(), reply.answer.size()};
    msghdr& msg = headers[i].msg_hdr;
    msg = msghdr{};
    msg.msg_name = reply.client.data();
    msg.msg_namelen = static_cast<socklen_t>(reply.client.size());
    msg.msg_iov = &iovs[i];
    msg.msg_iovlen = 1;
    if (wildcard_) setSource(msg, controls[i], reply.source);
    headers[i].msg_len = 0;
  }
  const int fd = udpSocket_->native_handle();
  for (std::size_t base = 0; base < count;) {
    const int sent = ::sendmmsg(fd, headers.data() + base, static_cast<unsigned>(count - base),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    base += sent < 0 ? 1 : static_cast<std::size_t>(sent);
  }
  quickReplies_.clear();
}

// A client's datagram goes to the first of its flows that is not busy with
// a batch (a fresh flow, or one waiting for its next read). When every one
// is busy, the client gets one more flow, up to maxUdpFlowsPerClient, so a
// query never waits for the previous batch's round trip to the upstream;
// beyond that, the flow with the shortest queue takes it.
void HostShard::receiveDatagram(const udp::endpoint& client, Bytes datagram, Endpoint localEndpoint,
                                std::vector<std::shared_ptr<UdpSocketFlow>>& ready) {
  std::shared_ptr<UdpSocketFlow> flow;
  std::size_t lanes = 0;
  if (auto it = udpFlows_.find(client); it != udpFlows_.end()) {
    lanes = it->second.size();
    std::shared_ptr<UdpSocketFlow> shortest;
    for (const auto& lane : it->second) {
      if (!lane->busy()) {
        flow = lane;
        break;
      }
      if (!shortest || lane->queued() < shortest->queued()) shortest = lane;
    }
    if (!flow && lanes >= std::max<std::size_t>(1, options_.maxUdpFlowsPerClient)) {
      flow = std::move(shortest);
    }
  }
  if (!flow) {
    if (udpLru_.size() >= std::max<std::size_t>(1, options_.maxUdpFlows)) {
      auto oldest = udpLru_.front();  // may be one of this client's own flows
      oldest->end(std::nullopt);
    }
    flow = std::make_shared<UdpSocketFlow>(shared_from_this(), client);
    flow->registered = true;
    udpFlows_[client].push_back(flow);
    flow->lruPosition = udpLru_.insert(udpLru_.end(), flow);
    bool accepted = onNewFlow_ && onNewFlow_(flow);
    if (!accepted) {
      flow->end(std::nullopt);  // its datagram is dropped
      return;
    }
    if (!flow->registered) return;  // closed by the handler already
  }
  touchUdp(*flow);
  flow->enqueue(std::move(datagram), std::move(localEndpoint));
  if (flow->readPending() && std::find(ready.begin(), ready.end(), flow) == ready.end()) {
    ready.push_back(flow);
  }
}

// Fills `control` with the packet information that makes a datagram leave
// from `source` (the address the client sent its query to).
void HostShard::setSource(msghdr& msg, SendControl& control,
                          const asio::ip::address& source) const {
  control = SendControl{};
  msg.msg_control = control.bytes;
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control.bytes);
  if (udpLocal_.address().is_v4()) {
    in_pktinfo info{};
    auto bytes = source.to_v4().to_bytes();
    std::memcpy(&info.ipi_spec_dst, bytes.data(), bytes.size());
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    msg.msg_controllen = CMSG_SPACE(sizeof info);
  } else {
    in6_pktinfo info{};
    asio::ip::address_v6 v6 = source.is_v4()
                                  ? asio::ip::make_address_v6(asio::ip::v4_mapped, source.to_v4())
                                  : source.to_v6();
    auto bytes = v6.to_bytes();
    std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
    info.ipi6_ifindex = v6.scope_id();
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    msg.msg_controllen = CMSG_SPACE(sizeof info);
  }
}

OptError HostShard::sendDatagrams(const std::vector<Bytes>& datagrams,
                                  const std::vector<asio::ip::address>& sources,
                                  const udp::endpoint& client) {
  std::shared_lock lock(udpSendMu_);
  if (udpSendStopped_) return makeHostError(HostError::kStopped);
  if (!udpSocket_ || !udpSocket_->is_open()) return systemError(EBADF);
  std::array<iovec, kSendBatch> iovs;
  std::array<SendControl, kSendBatch> controls;
  std::array<mmsghdr, kSendBatch> headers;
  int firstError = 0;
  for (std::size_t base = 0; base < datagrams.size();) {
    const std::size_t count = std::min(kSendBatch, datagrams.size() - base);
    for (std::size_t i = 0; i < count; ++i) {
      const Bytes& datagram = datagrams[base + i];
      iovs[i] = iovec{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
      msghdr& msg = headers[i].msg_hdr;
      msg = msghdr{};
      msg.msg_name = const_cast<sockaddr*>(client.data());
      msg.msg_namelen = static_cast<socklen_t>(client.size());
      msg.msg_iov = &iovs[i];
      msg.msg_iovlen = 1;
      // A socket bound to one address answers from it anyway: no packet
      // information to build, nor for the kernel to look up.
      if (wildcard_) setSource(msg, controls[i], sources[base + i]);
      headers[i].msg_len = 0;
    }
    const int sent = ::sendmmsg(udpSocket_->native_handle(), headers.data(),
                                static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // The first datagram of the call failed. A datagram the kernel has no
      // room for is lost, as on a congested network (the client retries);
      // any other error is reported. Either way the rest are still tried.
      if (!isTransientSendError(errno) && firstError == 0) firstError = errno;
      base += 1;
      continue;
    }
    base += static_cast<std::size_t>(sent);
  }
  if (firstError != 0) return systemError(firstError);
  return std::nullopt;
}

void HostShard::forgetUdp(UdpSocketFlow& flow) {
  if (!flow.registered) return;
  flow.registered = false;
  auto keep = *flow.lruPosition;  // the list may hold the last reference
  udpLru_.erase(flow.lruPosition);
  if (auto it = udpFlows_.find(flow.client()); it != udpFlows_.end()) {
    auto& lanes = it->second;
    lanes.erase(std::remove(lanes.begin(), lanes.end(), keep), lanes.end());
    if (lanes.empty()) udpFlows_.erase(it);
  }
}

void HostShard::touchUdp(UdpSocketFlow& flow) {
  flow.lastActivity = HostClock::now();
  udpLru_.splice(udpLru_.end(), udpLru_, flow.lruPosition);
}

}  // namespace vantelmoor::dnsproxy
