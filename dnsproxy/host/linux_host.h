// The Linux host: serves DNS flows from real UDP and TCP sockets on one
// listen address, on a few shards.
//
// Threads: the host runs `shards` shards (default one per core, at most
// four), each one thread with its own event loop (Boost.Asio io_context)
// that owns its own UDP socket and TCP listener on the listen address (an
// SO_REUSEPORT group: the kernel spreads clients over the shards), its
// flows, and whatever is put on its loop (loops(): the resolver's
// connections). A flow lives on one shard: its completions run on that
// shard's thread, and tasks given to tasks()->spawn() from that thread run
// on the same loop. So a query crosses no thread from datagram in to answer
// out. Nothing else starts threads: no thread per flow or query.
//
// Sockets passed in (socket activation: one UDP and one TCP socket) are
// shared by the shards: each waits on the same socket, and the kernel hands
// each datagram and each connection to the one shard whose receive or
// accept takes it (the others find nothing and wait again).
//
// Flows:
// - UDP: the datagrams of one client address (ip:port) to one shard form
//   that client's flows (the kernel picks the shard by the address pair, so
//   a client sending to two local addresses of a wildcard listener may have
//   flows on each of two shards). A datagram goes to the client's first flow
//   that is not busy, that is, not between handing out a batch and the next
//   read (a relay resolving a batch): a fresh flow, or one whose read is
//   pending. When all of them are busy, or the client has none, a new flow
//   is created and offered to the flow handler, up to maxUdpFlowsPerClient
//   flows per client; beyond that the datagram queues on the client's flow
//   with the shortest queue. So a client that sends every query from one
//   socket never has a query wait for the previous batch's answers. A
//   declined flow is forgotten and its datagram dropped.
//   Each datagram's endpoint is the local address the client sent it to
//   (host text and port); answers leave from that address to the client.
// - TCP: one accepted connection is one flow. A declined connection is
//   closed at once.
//
// Bounds, each shard an equal share (rounded up) of: at most maxUdpFlows
// live UDP flows and maxTcpConnections live TCP connections (the latter
// also kept below RLIMIT_NOFILE); a new flow at the cap first ends the
// least recently active one of its shard, and so does a connection that
// cannot be accepted for want of descriptors before the cap is reached.
// A flow with no activity (no datagram, bytes or operation) for idleTimeout
// ends: a UDP flow's pending or next read completes as the end of the flow
// and the flow is forgotten; a TCP connection is closed, its pending or next
// read completes as the end of the stream and its writes fail. A TCP
// connection whose write fails (the client reset it) ends the same way at
// once: its descriptor is released before the write's handler runs. Each
// UDP flow queues at most maxQueuedDatagrams datagrams, and all flows
// together at most maxQueuedBytes (each datagram counted with
// kQueuedDatagramCharge bytes of bookkeeping on top of its payload, so that
// floods of tiny datagrams are bounded too); more are dropped, as a
// congested network would.
//
// Answers at once (serve()'s quickAnswer): each datagram that is a
// plausible query is first offered to quickAnswer on the shard's thread, as
// it is received; an answer it gives (fitted to the client's UDP limit,
// counted in the proxy's metrics as a UDP query and its answer) is sent
// from that thread with the other answers of the same receive call, in one
// sendmmsg, and the datagram goes to no flow. So a cache hit costs a
// receive and a send and no hop through the loop. Datagrams it declines go
// to the flows as above.
//
// Waiting: by default each shard's thread waits in its event loop's epoll,
// and a hit costs four system calls (epoll_wait, recvmmsg, sendmmsg and
// Asio's epoll_ctl re-arm). With io_uring (UdpIo::kIoUring, or
// kUdpIoEnvironment set to "io_uring"; taken when the kernel allows it:
// not disabled by kernel.io_uring_disabled nor refused by a seccomp
// filter, Linux 6.0 or later) it waits in io_uring_enter, for its UDP
// socket's datagrams (one multishot recvmsg into provided buffers) and for
// its event loop (a poll on it) at once; answers given at once are
// submitted by the same call that waits for the next datagram, so a hit
// one at a time costs one system call. It is not the default because under
// load it answers fewer hits per second than epoll's batches (see
// BENCHMARKS.md). The host logs which path it uses when it starts.
//
// UDP writes send their datagrams at once, on the calling thread; their
// completions follow as below.
//
// Completions: every completion handler of the flows is called exactly once,
// never inside the call that started the operation, on the flow's shard
// thread. Each flow has at most one read and one write outstanding; a
// second one completes with HostError::kBusy. Flow objects stay valid while
// handlers are pending (each pending handler holds its flow).
//
// Closing: closeRead ends reading (a pending or later read completes as the
// end; queued datagrams are discarded); closeWrite makes later writes fail
// with HostError::kClosed. A UDP flow whose write side is closed is forgotten
// at once (it can answer nothing more): the client's next datagram starts a
// new flow, and this flow's reads return what was queued, then the end. A
// TCP connection's socket is closed once both directions are.
//
// Stopping (stop() or the destructor): operations pending when stop() begins
// complete with HostError::kStopped, and so do operations started by tasks
// queued before it. Operations started later (while the shards wind down,
// or after stop() has returned) are dropped: their handlers are destroyed
// without being called. Tasks spawned after stop() began are dropped the
// same way; tasks already queued run before stop() returns. stop() returns
// once every shard's loop has no work left: whatever else runs on loops()
// (a resolver) must have been released first, or its work finished.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform.h"

namespace vantelmoor::dnsproxy {

// What one queued UDP datagram costs beyond its payload (buffer and
// endpoint bookkeeping), for the maxQueuedBytes budget.
inline constexpr std::size_t kQueuedDatagramCharge = 128;

// Shards (threads) a host runs at most.
inline constexpr unsigned kMaxShards = 4;
// The shards a host runs when asked for `asked` (0: one per core), 1 to
// kMaxShards.
unsigned shardCount(unsigned asked);

// How the shards receive UDP datagrams (see "Waiting" above).
enum class UdpIo {
  kDefault,  // as kUdpIoEnvironment says: "io_uring" is kIoUring, else kEpoll
  kEpoll,    // epoll, always
  kIoUring,  // io_uring where the kernel allows it, else epoll
};
// The environment variable that picks the path when the options do not:
// "io_uring" or "epoll" (the default).
inline constexpr const char* kUdpIoEnvironment = "VANTELMOOR_DNSPROXY_UDP_IO";

struct LinuxHostOptions {
  std::size_t maxUdpFlows = 4096;
  // Flows one client address may have at once (see Flows above).
  std::size_t maxUdpFlowsPerClient = 16;
  std::size_t maxTcpConnections = 1024;
  // Per UDP flow: while a client's batch is being resolved, its next queries
  // wait here (a stub resolver may keep hundreds outstanding).
  std::size_t maxQueuedDatagrams = 1024;
  std::size_t maxQueuedBytes = 16 << 20;  // queued in all UDP flows together, charges included
  std::size_t tcpReadSize = 16 * 1024;    // bytes one TCP read delivers at most
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
  unsigned shards = 0;  // 0: one per core, at most kMaxShards
  UdpIo udpIo = UdpIo::kDefault;
  // Sockets bound and listening already (socket activation): when either
  // list is non-empty, bind() adopts them, one of each kind, instead of
  // binding its address, and the host closes them when it stops.
  std::vector<int> udpListenFds;
  std::vector<int> tcpListenFds;
};

// Errors the host hands to flow handlers: domain kHostErrorDomain with a
// HostError code, or, for errors of the system, domain "POSIX" with the
// errno value and its text.
inline constexpr const char* kHostErrorDomain = "VantelmoorDNSProxy.LinuxHost";
enum class HostError : std::int64_t {
  kStopped = 1,          // the host has stopped
  kClosed = 2,           // write after closeWrite
  kBusy = 3,             // another read (or write) of the flow is outstanding
  kInvalidArgument = 4,  // endpoint not one of ours, or lists of different lengths
  kEnded = 5,            // TCP connection ended (idle or evicted)
};
FlowError makeHostError(HostError code);

// "ip:port" or "[ipv6]:port" with a numeric address and a port 0-65535
// (0: any free port). None when the text is not of that form.
std::optional<Endpoint> parseListenAddress(const std::string& text);

class HostShard;
class ShardTasks;

class LinuxHost {
 public:
  // Called on a shard's thread for every new flow; true = the flow is
  // served. Must return at once and must not call stop().
  using FlowHandler = std::function<bool(const std::shared_ptr<Flow>& flow)>;
  // Called on a shard's thread with a plausible DNS query as received: its
  // answer now, or none to hand the query to a flow. Must return at once
  // (no I/O) and must not call stop().
  using QuickAnswer = std::function<std::optional<Bytes>(std::span<const std::uint8_t> query)>;

  // Starts the shards' threads. Throws std::system_error if a thread cannot
  // be started.
  explicit LinuxHost(LinuxHostOptions options = {});
  // stop(), then releases everything. Must not run on a shard's thread.
  ~LinuxHost();
  LinuxHost(const LinuxHost&) = delete;
  LinuxHost& operator=(const LinuxHost&) = delete;

  // The task runtime of the flows: spawn() posts the task to the loop of
  // the shard whose thread calls it, or, from any other thread, to the
  // shards in turn; never runs it inside the call. Stays usable (dropping
  // tasks) after the host stops.
  std::shared_ptr<TaskRuntime> tasks() const;

  // The shards' event loops, one per shard, for work that should run beside
  // the flows (the resolver's connections). Whatever is put on them must be
  // done (no pending operation) before stop() can return.
  std::vector<std::shared_ptr<boost::asio::io_context>> loops() const;

  // Binds every shard's UDP socket and TCP listener on the address (see
  // parseListenAddress). Nothing is received before serve(). Returns an
  // error text, or none. Call once, before serve().
  std::optional<std::string> bind(const std::string& listenAddress);
  // The bound address, with the actual port when 0 was asked for.
  Endpoint localEndpoint() const;

  // Starts receiving datagrams and accepting connections; new flows go to
  // onNewFlow, UDP queries first to quickAnswer when given (see "Answers at
  // once" above). Call once, after a successful bind().
  void serve(FlowHandler onNewFlow, QuickAnswer quickAnswer = nullptr);

  // Closes the sockets, ends every flow and waits for the shards to finish
  // (see "Stopping" above). Idempotent. Must not run on a shard's thread.
  void stop();

 private:
  std::optional<std::string> bindShards(const Endpoint& where);
  std::optional<std::string> adoptPassed();

  std::vector<std::shared_ptr<HostShard>> shards_;
  std::shared_ptr<ShardTasks> tasks_;
  std::vector<int> passedUdp_;  // until bind() hands them to the shards
  std::vector<int> passedTcp_;
  bool bound_ = false;
  bool stopped_ = false;
};

}  // namespace vantelmoor::dnsproxy
