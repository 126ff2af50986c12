// A shard's UDP listener on io_uring: one multishot recvmsg on the socket
// into a ring of provided buffers, answers queued as sendmsg requests, and
// a poll on the shard's event loop (Asio's epoll descriptor), so that the
// shard's thread waits in one place for datagrams and for the loop's work.
// A cache hit then costs one system call: the io_uring_enter that submits
// its answer also waits for the next datagram.
//
// Written by hand on liburing 2.3 (Debian 12), which has no helper to set
// up a provided-buffer ring: the ring's memory is mapped and registered
// here.
//
// Threads: everything but probe() runs on the shard's thread, the one that
// made the ring (the kernel completes a multishot receive through the task
// that armed it).
#pragma once

#include <liburing.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

class UdpRing {
 public:
  // Whether this kernel lets the process use the ring as the listeners do
  // (io_uring not disabled by kernel.io_uring_disabled or a seccomp filter,
  // multishot recvmsg and provided-buffer rings known): none, or why not.
  static std::optional<std::string> probe();

  // A ring whose poll watches `loopFd` (readable when the loop has work),
  // or why it cannot be made.
  static std::unique_ptr<UdpRing> create(int loopFd, std::string& why);
  ~UdpRing();
  UdpRing(const UdpRing&) = delete;
  UdpRing& operator=(const UdpRing&) = delete;

  // One received datagram: the client's address, the packet information
  // (as a msghdr whose control part is filled in; CMSG_FIRSTHDR works on
  // it) and the payload, valid during the call only.
  using OnDatagram = std::function<void(const sockaddr* client, socklen_t clientLength,
                                        msghdr& control, std::span<const std::uint8_t> payload)>;

  // Receives the datagrams of `fd` from now on (until cancelReceive()).
  void receiveFrom(int fd);
  // Stops receiving: queued now, done at the next wait().
  void cancelReceive();

  // Queues an answer to `client`, sent by the next wait(); `control` (may
  // be empty) is the packet information that picks its source address.
  // When every send slot is taken the answer goes at once with sendmsg.
  void send(Bytes answer, const sockaddr* client, socklen_t clientLength,
            std::span<const std::uint8_t> control);

  // Submits what is queued and waits for at least one completion. When the
  // loop's descriptor became readable, calls onLoopReady first (the poll is
  // armed again by the next wait()); then hands every received datagram to
  // onDatagram. Interrupted waits return at once.
  void wait(const OnDatagram& onDatagram, const std::function<void()>& onLoopReady);
  // The error that ended receiving (errno value), once; receiveFrom()
  // starts again.
  std::optional<int> takeReceiveError();

 private:
  struct SendSlot;
  UdpRing() = default;
  void armReceive();
  void armPoll();
  io_uring_sqe* sqe();
  void recycle(std::uint16_t id);
  void drain();

  io_uring ring_{};
  bool ringMade_ = false;
  int fd_ = -1;             // the UDP socket received from, -1: none
  int loopFd_ = -1;         // not owned
  bool receiving_ = false;  // a multishot receive is armed
  bool pollArmed_ = false;
  int receiveError_ = 0;
  io_uring_buf_ring* buffers_ = nullptr;
  std::size_t buffersMapped_ = 0;
  std::unique_ptr<std::uint8_t[]> bufferMemory_;
  msghdr receiveTemplate_{};  // name and control room per received datagram
  std::vector<std::unique_ptr<SendSlot>> slots_;
  std::vector<SendSlot*> freeSlots_;
};

}  // namespace vantelmoor::dnsproxy
