/*
 * Gathers the datagrams of one client address into batches for a single reader and sends answers
 * back to that address. On the shard's thread, enqueue() fills the queue and deliverQueued() hands
 * all of it to a waiting read; a read that finds datagrams queued takes them at once. Writes leave
 * from the caller's thread, before their completion is posted. Queued bytes are counted both here
 * and in a shard-wide total, which must change together.
 */
#include "udp_socket_flow.h"

#include <boost/asio/ip/address.hpp>

namespace vantelmoor::dnsproxy {

namespace asio = boost::asio;
using asio::ip::udp;

UdpSocketFlow::UdpSocketFlow(std::shared_ptr<HostShard> shard, udp::endpoint client)
    : shard_(std::move(shard)), client_(std::move(client)) {}

// Returns what is still queued to the shard's byte budget, which would otherwise stay reduced
// after the flow is gone.
UdpSocketFlow::~UdpSocketFlow() { clearQueue(); }

void UdpSocketFlow::open(std::function<void(OptError)> done) {
  shard_->post([shard = shard_, done = std::move(done)] {
    done(shard->shuttingDown() ? OptError(makeHostError(HostError::kStopped)) : std::nullopt);
  });
}

void UdpSocketFlow::closeRead(OptError) {
  if (readClosed_.exchange(true)) return;
  shard_->post([self = shared_from_this()] { self->afterClose(); });
}

void UdpSocketFlow::closeWrite(OptError) {
  if (writeClosed_.exchange(true)) return;
  shard_->post([self = shared_from_this()] { self->afterClose(); });
}

void UdpSocketFlow::readDatagrams(ReadHandler done) {
  shard_->post([self = shared_from_this(), done = std::move(done)]() mutable {
    self->startRead(std::move(done));
  });
}

void UdpSocketFlow::writeDatagrams(std::vector<Bytes> datagrams, std::vector<Endpoint> endpoints,
                                   std::function<void(OptError)> done) {
  if (writeClosed_) {
    shard_->post([done = std::move(done)] { done(makeHostError(HostError::kClosed)); });
    return;
  }
  // The answers leave at once, from the calling thread: no hop on the way
  // to the client. The completion and the flow's bookkeeping follow on the
  // shard's thread.
  OptError result = send(datagrams, endpoints);
  shard_->post(
      [self = shared_from_this(), result = std::move(result), done = std::move(done)]() mutable {
        // Only a successful send counts as activity. The flow may have been forgotten since the
        // send, hence the check of registered.
        if (!result && self->registered) self->shard_->touchUdp(*self);
        done(std::move(result));
      });
}

void UdpSocketFlow::enqueue(Bytes datagram, Endpoint local) {
  if (queue_.size() >= shard_->options().maxQueuedDatagrams) return;
  // The fixed charge makes even empty datagrams use up budget. A 40-byte datagram costs 40 plus
  // kQueuedDatagramCharge, and one that lands exactly on the limit is still accepted.
  const std::size_t size = datagram.size() + kQueuedDatagramCharge;
  auto& shardBytes = shard_->queuedBytes();
  if (shardBytes.load(std::memory_order_relaxed) + size > shard_->options().maxQueuedBytes) {
    return;
  }
  shardBytes.fetch_add(size, std::memory_order_relaxed);
  queuedBytes_ += size;
  queue_.emplace_back(std::move(datagram), std::move(local));
}

void UdpSocketFlow::deliverQueued() {
  if (!pendingRead_ || queue_.empty()) return;
  ReadHandler done = std::move(pendingRead_);
  // A moved-from std::function has an unspecified value, so it is cleared explicitly; otherwise
  // readPending() could stay true and the next read be refused as busy.
  pendingRead_ = nullptr;
  deliver(done);
}

void UdpSocketFlow::end(OptError error) {
  ended_ = true;
  if (error) clearQueue();
  if (registered) shard_->forgetUdp(*this);
  if (pendingRead_) {
    ReadHandler done = std::move(pendingRead_);
    pendingRead_ = nullptr;
    done(std::nullopt, std::nullopt, std::move(error));
  }
}

void UdpSocketFlow::startRead(ReadHandler done) {
  // Cleared ahead of every return, so even a refused read ends the batch for busy().
  inBatch_ = false;
  if (shard_->shuttingDown()) {
    return done(std::nullopt, std::nullopt, makeHostError(HostError::kStopped));
  }
  if (pendingRead_) return done(std::nullopt, std::nullopt, makeHostError(HostError::kBusy));
  if (registered) shard_->touchUdp(*this);
  if (readClosed_) return done(std::nullopt, std::nullopt, std::nullopt);
  // Tested before ended_ so that queued datagrams come out ahead of the end, but after
  // readClosed_, since a closed reader gets none.
  if (!queue_.empty()) return deliver(done);
  if (ended_) return done(std::nullopt, std::nullopt, std::nullopt);
  pendingRead_ = std::move(done);
}

void UdpSocketFlow::deliver(const ReadHandler& done) {
  std::vector<Bytes> datagrams;
  std::vector<Endpoint> endpoints;
  datagrams.reserve(queue_.size());
  endpoints.reserve(queue_.size());
  for (auto& [datagram, endpoint] : queue_) {
    datagrams.push_back(std::move(datagram));
    endpoints.push_back(std::move(endpoint));
  }
  // Frees the budget before the handler runs. The elements are moved-from by now, so their sizes
  // can no longer be added up; clearQueue() relies on queuedBytes_ instead.
  clearQueue();
  inBatch_ = true;
  done(std::move(datagrams), std::move(endpoints), std::nullopt);
}

void UdpSocketFlow::clearQueue() {
  queue_.clear();
  shard_->queuedBytes().fetch_sub(queuedBytes_, std::memory_order_relaxed);
  queuedBytes_ = 0;
}

// A flow whose write side is closed can answer nothing more, so it is
// forgotten at once: the client's next datagram starts a new flow. What was
// queued stays readable, then reads return the end.
void UdpSocketFlow::afterClose() {
  if (readClosed_) clearQueue();
  if (writeClosed_) {
    ended_ = true;
    if (registered) shard_->forgetUdp(*this);
  }
  // With only the write side closed and datagrams still queued, the read is left pending for
  // deliverQueued() to complete.
  if (pendingRead_ && (readClosed_ || (ended_ && queue_.empty()))) {
    ReadHandler done = std::move(pendingRead_);
    pendingRead_ = nullptr;
    done(std::nullopt, std::nullopt, std::nullopt);
  }
}

// Runs on the caller's thread and so leaves the queue state alone. Every endpoint is checked
// before anything is sent: with three datagrams and a bad third endpoint, none leaves.
OptError UdpSocketFlow::send(const std::vector<Bytes>& datagrams,
                             const std::vector<Endpoint>& endpoints) {
  if (datagrams.size() != endpoints.size()) return makeHostError(HostError::kInvalidArgument);
  const udp::endpoint& local = shard_->udpLocal();
  std::vector<asio::ip::address> sources;
  sources.reserve(endpoints.size());
  for (const Endpoint& endpoint : endpoints) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(endpoint.host, ec);
    // The source port is fixed by the bound socket: if that is 53, an endpoint with port 5353 is
    // refused.
    if (ec || endpoint.port != local.port()) return makeHostError(HostError::kInvalidArgument);
    if (local.address().is_v4() && !address.is_v4()) {
      return makeHostError(HostError::kInvalidArgument);
    }
    sources.push_back(address);
  }
  return shard_->sendDatagrams(datagrams, sources, client_);
}

}  // namespace vantelmoor::dnsproxy
