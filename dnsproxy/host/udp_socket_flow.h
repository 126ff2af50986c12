// One UDP client address's datagrams as a flow of the Linux host (see
// linux_host.h for the contract). Internal to the host.
#pragma once

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <deque>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "host_shard.h"

namespace vantelmoor::dnsproxy {

class UdpSocketFlow final : public UDPFlow, public std::enable_shared_from_this<UdpSocketFlow> {
 public:
  UdpSocketFlow(std::shared_ptr<HostShard> shard, boost::asio::ip::udp::endpoint client);
  ~UdpSocketFlow() override;

  void open(std::function<void(OptError)> done) override;
  void closeRead(OptError error) override;
  void closeWrite(OptError error) override;
  void readDatagrams(ReadHandler done) override;
  // Sends at once on the calling thread (the socket is safe to send on
  // from any thread); the completion follows on the shard's thread.
  void writeDatagrams(std::vector<Bytes> datagrams, std::vector<Endpoint> endpoints,
                      std::function<void(OptError)> done) override;

  // The rest runs on the shard's thread only.

  // Queues a datagram, or drops it when this flow's queue or the shard's
  // budget of queued bytes is full (as a congested network would).
  void enqueue(Bytes datagram, Endpoint local);
  bool readPending() const { return static_cast<bool>(pendingRead_); }
  // Whether the flow has handed out a batch and not asked for the next one
  // yet (or reads no more): its client's next datagram would wait here.
  bool busy() const { return inBatch_ || readClosed_; }
  std::size_t queued() const { return queue_.size(); }
  // Completes a pending read with what is queued.
  void deliverQueued();
  // Ends the flow (idle, evicted, declined, stopped): forgets it; a pending
  // read completes as the end of the flow, or with `error` when one is given
  // (the host stops; queued datagrams are then discarded). Without an error,
  // datagrams already queued stay readable before the end.
  void end(OptError error);

  const boost::asio::ip::udp::endpoint& client() const { return client_; }

  bool registered = false;
  HostClock::time_point lastActivity = HostClock::now();
  std::list<std::shared_ptr<UdpSocketFlow>>::iterator lruPosition;

 private:
  void startRead(ReadHandler done);
  void deliver(const ReadHandler& done);
  void clearQueue();
  void afterClose();
  OptError send(const std::vector<Bytes>& datagrams, const std::vector<Endpoint>& endpoints);

  const std::shared_ptr<HostShard> shard_;
  const boost::asio::ip::udp::endpoint client_;
  std::atomic<bool> readClosed_{false};
  std::atomic<bool> writeClosed_{false};
  // The shard's thread only.
  std::deque<std::pair<Bytes, Endpoint>> queue_;
  std::size_t queuedBytes_ = 0;  // bytes of the datagrams in queue_, charges included
  ReadHandler pendingRead_;
  bool inBatch_ = false;  // delivered a batch; no read since
  bool ended_ = false;
};

}  // namespace vantelmoor::dnsproxy
