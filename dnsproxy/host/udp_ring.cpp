/*
 * Runs a UDP socket's receives and answers through one io_uring and watches an event loop's
 * descriptor in the same wait. create() fills a ring of receive buffers, receiveFrom() arms one
 * lasting receive that draws on it, and send() parks answers in slots. These mostly queue entries,
 * which reach the kernel when wait() submits them and blocks. wait() then sorts completions by tag
 * into datagrams, loop readiness and freed slots. receiving_, pollArmed_ and the free slots track
 * what the kernel still holds, and the destructor drains by them before the memory goes.
 */
#include "udp_ring.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace vantelmoor::dnsproxy {

namespace {

constexpr unsigned kRingEntries = 256;
constexpr std::uint16_t kBufferGroup = 0;
constexpr unsigned kBuffers = 128;  // a power of two
// Each buffer: io_uring_recvmsg_out, the client's address, the packet
// information, then a payload as large as any UDP datagram.
// The room for the address is rounded up so that the packet information
// after it (and each buffer) starts aligned for cmsghdr.
constexpr std::size_t kControlRoom =
    CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));
constexpr std::size_t kNameRoom = CMSG_ALIGN(sizeof(sockaddr_in6));
// On a 64-bit build this is 16 + 32 + 72 + 65536 = 65656 bytes, a multiple of 8, so consecutive
// buffers stay aligned. The 128 buffers take about 8 MB.
constexpr std::size_t kBufferSize = sizeof(io_uring_recvmsg_out) + kNameRoom + kControlRoom + 65536;
static_assert(sizeof(io_uring_recvmsg_out) % alignof(cmsghdr) == 0 &&
              kBufferSize % alignof(cmsghdr) == 0);
constexpr std::size_t kSendSlots = 64;

// What a completion is for; answers carry their slot's address instead.
constexpr std::uint64_t kReceiveTag = 1;
constexpr std::uint64_t kPollTag = 2;
// The tags must stay below any slot address, since completions with data above this last one are
// taken for SendSlot pointers.
constexpr std::uint64_t kCancelTag = 3;

std::string errorText(int err) { return std::strerror(err); }

// Multishot recvmsg came with Linux 6.0.
bool kernelHasMultishotRecvmsg() {
  // A release such as "6.1.0-generic" parses to 6 and 1. A string without two leading numbers
  // counts as too old.
  utsname name{};
  if (::uname(&name) != 0) return false;
  int major = 0;
  int minor = 0;
  if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 0);
}

}  // namespace

// Holds all the memory a queued sendmsg refers to. msg points into the slot itself, so a slot must
// neither move nor be reused until its completion arrives.
struct UdpRing::SendSlot {
  Bytes answer;
  sockaddr_storage client{};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo))]{};
  iovec iov{};
  msghdr msg{};
};

// Tries a small throwaway ring and returns nothing when the kernel can do the job, else the reason
// it cannot.
std::optional<std::string> UdpRing::probe() {
  io_uring ring{};
  const int rc = io_uring_queue_init(8, &ring, 0);
  if (rc < 0) return "io_uring_setup: " + errorText(-rc);
  std::optional<std::string> why;
  io_uring_probe* ops = io_uring_get_probe_ring(&ring);
  if (ops == nullptr) {
    why = "io_uring: no opcode probe";
  } else {
    for (int op :
         {IORING_OP_RECVMSG, IORING_OP_SENDMSG, IORING_OP_POLL_ADD, IORING_OP_ASYNC_CANCEL}) {
      if (!io_uring_opcode_supported(ops, op))
        why = "io_uring: an operation the listeners use is missing";
    }
    io_uring_free_probe(ops);
  }
  if (!why && !kernelHasMultishotRecvmsg()) why = "io_uring: no multishot recvmsg before Linux 6.0";
  io_uring_queue_exit(&ring);
  return why;
}

// On failure fills why and returns null. The half-built object's destructor then undoes just the
// steps that ringMade_ and buffers_ record.
std::unique_ptr<UdpRing> UdpRing::create(int loopFd, std::string& why) {
  std::unique_ptr<UdpRing> ring(new UdpRing());
  int rc = io_uring_queue_init(kRingEntries, &ring->ring_, 0);
  if (rc < 0) {
    why = "io_uring_setup: " + errorText(-rc);
    return nullptr;
  }
  ring->ringMade_ = true;
  ring->loopFd_ = loopFd;
  // The provided-buffer ring, mapped and registered by hand.
  ring->buffersMapped_ = std::max<std::size_t>(kBuffers * sizeof(io_uring_buf), 4096);
  void* mapped = ::mmap(nullptr, ring->buffersMapped_, PROT_READ | PROT_WRITE,
                        MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (mapped == MAP_FAILED) {
    why = "buffer ring: " + errorText(errno);
    ring->buffersMapped_ = 0;
    return nullptr;
  }
  ring->buffers_ = static_cast<io_uring_buf_ring*>(mapped);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<std::uintptr_t>(mapped);
  reg.ring_entries = kBuffers;
  reg.bgid = kBufferGroup;
  rc = io_uring_register_buf_ring(&ring->ring_, &reg, 0);
  if (rc < 0) {
    why = "io_uring_register_buf_ring: " + errorText(-rc);
    return nullptr;
  }
  io_uring_buf_ring_init(ring->buffers_);
  ring->bufferMemory_.reset(new std::uint8_t[kBuffers * kBufferSize]);
  for (unsigned i = 0; i < kBuffers; ++i) {
    // Buffer i lives at i * kBufferSize and carries id i, the mapping that wait() and recycle()
    // rely on. The last argument is the offset from the ring's tail, which the advance below
    // publishes in one go.
    io_uring_buf_ring_add(ring->buffers_, ring->bufferMemory_.get() + i * kBufferSize, kBufferSize,
                          static_cast<unsigned short>(i), io_uring_buf_ring_mask(kBuffers),
                          static_cast<int>(i));
  }
  io_uring_buf_ring_advance(ring->buffers_, kBuffers);
  // These lengths fix where the kernel puts the address, control data and payload in every buffer,
  // so the parsing in wait() must use the same template.
  ring->receiveTemplate_.msg_namelen = kNameRoom;
  ring->receiveTemplate_.msg_controllen = kControlRoom;
  ring->slots_.reserve(kSendSlots);
  for (std::size_t i = 0; i < kSendSlots; ++i) {
    // Allocated one by one so that a slot's address holds even if the vector moves its elements.
    ring->slots_.push_back(std::make_unique<SendSlot>());
    ring->freeSlots_.push_back(ring->slots_.back().get());
  }
  return ring;
}

UdpRing::~UdpRing() {
  if (ringMade_) {
    drain();
    // The ring goes before its buffer mapping, and bufferMemory_ and slots_ are freed only after
    // this body.
    io_uring_queue_exit(&ring_);
  }
  if (buffers_ != nullptr) ::munmap(buffers_, buffersMapped_);
}

// Ends the receive and lets the sends finish before the buffers and slots
// they use are freed (bounded: a second at most).
void UdpRing::drain() {
  fd_ = -1;
  loopFd_ = -1;
  if (receiving_) {
    if (io_uring_sqe* entry = sqe()) {
      io_uring_prep_cancel64(entry, kReceiveTag, IORING_ASYNC_CANCEL_ALL);
      io_uring_sqe_set_data64(entry, kCancelTag);
    }
  }
  if (pollArmed_) {
    if (io_uring_sqe* entry = sqe()) {
      io_uring_prep_poll_remove(entry, kPollTag);
      io_uring_sqe_set_data64(entry, kCancelTag);
    }
  }
  io_uring_submit(&ring_);
  __kernel_timespec limit{1, 0};
  while (receiving_ || pollArmed_ || freeSlots_.size() < slots_.size()) {
    io_uring_cqe* cqe = nullptr;
    if (io_uring_wait_cqe_timeout(&ring_, &cqe, &limit) < 0) break;
    const std::uint64_t tag = io_uring_cqe_get_data64(cqe);
    // A multishot receive completes many times; only the completion without the MORE flag is its
    // last.
    if (tag == kReceiveTag && (cqe->flags & IORING_CQE_F_MORE) == 0) receiving_ = false;
    if (tag == kPollTag) pollArmed_ = false;
    if (tag > kCancelTag)
      freeSlots_.push_back(reinterpret_cast<SendSlot*>(io_uring_cqe_get_data(cqe)));
    io_uring_cqe_seen(&ring_, cqe);
  }
}

io_uring_sqe* UdpRing::sqe() {
  io_uring_sqe* entry = io_uring_get_sqe(&ring_);
  if (entry == nullptr) {  // the submission queue is full: hand it over now
    io_uring_submit(&ring_);
    entry = io_uring_get_sqe(&ring_);
  }
  return entry;
}

void UdpRing::receiveFrom(int fd) {
  fd_ = fd;
  armReceive();
}

void UdpRing::armReceive() {
  io_uring_sqe* entry = sqe();
  if (entry == nullptr) return;  // tried again after the next wait
  io_uring_prep_recvmsg_multishot(entry, fd_, &receiveTemplate_, 0);
  entry->flags |= IOSQE_BUFFER_SELECT;
  entry->buf_group = kBufferGroup;
  io_uring_sqe_set_data64(entry, kReceiveTag);
  receiving_ = true;
}

void UdpRing::cancelReceive() {
  if (fd_ < 0) return;
  // Cleared first, so that wait() drops datagrams already completed and does not arm the receive
  // again. receiving_ stays set until the final completion arrives.
  fd_ = -1;
  if (!receiving_) return;
  io_uring_sqe* entry = sqe();
  if (entry == nullptr) return;
  io_uring_prep_cancel64(entry, kReceiveTag, 0);
  io_uring_sqe_set_data64(entry, kCancelTag);
}

void UdpRing::armPoll() {
  io_uring_sqe* entry = sqe();
  if (entry == nullptr) return;
  // The poll fires once; wait() arms it anew whenever pollArmed_ is clear.
  io_uring_prep_poll_add(entry, loopFd_, POLLIN);
  io_uring_sqe_set_data64(entry, kPollTag);
  pollArmed_ = true;
}

void UdpRing::send(Bytes answer, const sockaddr* client, socklen_t clientLength,
                   std::span<const std::uint8_t> control) {
  SendSlot now;  // used when every slot is in flight: this one goes at once
  SendSlot* slot = &now;
  io_uring_sqe* entry = nullptr;
  // The entry is fetched before a slot is taken, so a full submission queue costs no slot. With
  // all 64 slots in flight, the 65th answer takes the direct path.
  if (!freeSlots_.empty()) entry = sqe();
  if (entry != nullptr) {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
  }
  slot->answer = std::move(answer);
  std::memcpy(&slot->client, client, std::min<std::size_t>(clientLength, sizeof slot->client));
  slot->iov = iovec{slot->answer.data(), slot->answer.size()};
  // Clears the control pointer left by the slot's previous answer, which would otherwise go out
  // with this one.
  slot->msg = msghdr{};
  slot->msg.msg_name = &slot->client;
  slot->msg.msg_namelen = clientLength;
  slot->msg.msg_iov = &slot->iov;
  slot->msg.msg_iovlen = 1;
  if (!control.empty() && control.size() <= sizeof slot->control) {
    std::memcpy(slot->control, control.data(), control.size());
    slot->msg.msg_control = slot->control;
    slot->msg.msg_controllen = control.size();
  }
  if (entry == nullptr) {
    // Lost when the kernel has no room, as on a congested network.
    (void)::sendmsg(fd_, &slot->msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    return;
  }
  io_uring_prep_sendmsg(entry, fd_, &slot->msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  io_uring_sqe_set_data(entry, slot);
}

// Gives a buffer back to the kernel, which may overwrite it at once, so nothing may still read it.
void UdpRing::recycle(std::uint16_t id) {
  io_uring_buf_ring_add(buffers_, bufferMemory_.get() + std::size_t{id} * kBufferSize, kBufferSize,
                        id, io_uring_buf_ring_mask(kBuffers), 0);
  io_uring_buf_ring_advance(buffers_, 1);
}

// Entries are released only at the end, so onDatagram must not call wait() again: it would see the
// same completions twice.
void UdpRing::wait(const OnDatagram& onDatagram, const std::function<void()>& onLoopReady) {
  if (!pollArmed_ && loopFd_ >= 0) armPoll();
  io_uring_submit_and_wait(&ring_, 1);  // interrupted: whatever completed is handled
  bool rearm = false;
  unsigned head = 0;
  unsigned seen = 0;
  io_uring_cqe* cqe = nullptr;
  // Looks for the poll without consuming anything, so the loop's handlers run before this batch's
  // datagrams. If they cancel the receive, those datagrams are dropped.
  io_uring_for_each_cqe(&ring_, head, cqe) {
    if (io_uring_cqe_get_data64(cqe) == kPollTag) {
      pollArmed_ = false;
      onLoopReady();
      break;
    }
  }
  io_uring_for_each_cqe(&ring_, head, cqe) {
    ++seen;
    const std::uint64_t tag = io_uring_cqe_get_data64(cqe);
    if (tag == kPollTag) {
      // Also covers a poll that completed after the first pass: the next wait() arms it again, and
      // it fires at once if the loop is still ready.
      pollArmed_ = false;
    } else if (tag == kReceiveTag) {
      if ((cqe->flags & IORING_CQE_F_MORE) == 0) {
        receiving_ = false;
        // Out of buffers, or the socket reported an error: arm again.
        // Cancelled: done.
        if (cqe->res != -ECANCELED && fd_ >= 0) rearm = true;
        if (cqe->res < 0 && cqe->res != -ENOBUFS && cqe->res != -ECANCELED) {
          receiveError_ = -cqe->res;
          // A real socket error stops the receive until receiveFrom() is called again;
          // takeReceiveError() reports it.
          rearm = false;
        }
      }
      if ((cqe->flags & IORING_CQE_F_BUFFER) != 0) {
        const auto id = static_cast<std::uint16_t>(cqe->flags >> IORING_CQE_BUFFER_SHIFT);
        if (cqe->res > 0 && fd_ >= 0) {
          std::uint8_t* buffer = bufferMemory_.get() + std::size_t{id} * kBufferSize;
          io_uring_recvmsg_out* out =
              io_uring_recvmsg_validate(buffer, cqe->res, &receiveTemplate_);
          // Cut datagrams (or cut packet information) are malformed: dropped.
          if (out != nullptr && (out->flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 &&
              out->namelen <= receiveTemplate_.msg_namelen) {
            msghdr control{};
            // The control data follows the full room for the address, not the length used: an IPv4
            // address fills 16 of 32 bytes, yet control data starts at 16 + 32 = 48 on a 64-bit
            // build.
            control.msg_control = static_cast<std::uint8_t*>(io_uring_recvmsg_name(out)) +
                                  receiveTemplate_.msg_namelen;
            control.msg_controllen = out->controllen;
            const auto* payload =
                static_cast<const std::uint8_t*>(io_uring_recvmsg_payload(out, &receiveTemplate_));
            // The result counts the whole layout, so 160 bytes with 120 ahead of the payload leave
            // a 40-byte datagram.
            const unsigned length =
                io_uring_recvmsg_payload_length(out, cqe->res, &receiveTemplate_);
            // The address, control data and payload all point into the buffer and hold only during
            // this call.
            onDatagram(static_cast<const sockaddr*>(io_uring_recvmsg_name(out)), out->namelen,
                       control, std::span<const std::uint8_t>(payload, length));
          }
        }
        // Reached for dropped datagrams too; a buffer not returned here would be lost to the ring.
        recycle(id);
      }
    } else if (tag > kCancelTag) {
      freeSlots_.push_back(reinterpret_cast<SendSlot*>(io_uring_cqe_get_data(cqe)));
    }
  }
  io_uring_cq_advance(&ring_, seen);
  // Done after the buffers are recycled, so a receive that ended with ENOBUFS finds some again.
  if (rearm) armReceive();
}

std::optional<int> UdpRing::takeReceiveError() {
  if (receiveError_ == 0) return std::nullopt;
  // Reading clears the error, so each one is reported once.
  return std::exchange(receiveError_, 0);
}

}  // namespace vantelmoor::dnsproxy
