// The fastest DNS "server" this machine can run: every datagram goes back
// at once as its own answer (QR set, nothing looked up), read and written
// in batches of 64 with recvmmsg/sendmmsg on blocking sockets, one thread
// per core in an SO_REUSEPORT group. What dnsperf gets from it is the
// ceiling for any UDP server measured with dnsperf on the same cores: the
// kernel's cost per datagram and dnsperf's own.
//
//   build/bench/udp_reflect PORT [THREADS]     (127.0.0.1; runs until killed)
//
// Written here because no packaged tool answers DNS queries without doing
// any work for them.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace {

constexpr unsigned kBatch = 64;
constexpr std::size_t kSize = 4096;

void serve(int fd) {
  std::vector<std::array<unsigned char, kSize>> buffers(kBatch);
  std::array<sockaddr_storage, kBatch> peers{};
  std::array<iovec, kBatch> iovs{};
  std::array<mmsghdr, kBatch> headers{};
  for (;;) {
    for (unsigned i = 0; i < kBatch; ++i) {
      iovs[i] = iovec{buffers[i].data(), kSize};
      headers[i].msg_hdr = msghdr{};
      headers[i].msg_hdr.msg_name = &peers[i];
      headers[i].msg_hdr.msg_namelen = sizeof peers[i];
      headers[i].msg_hdr.msg_iov = &iovs[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    // Blocks for the first datagram, then takes whatever else is waiting.
    const int n = ::recvmmsg(fd, headers.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("recvmmsg");
      return;
    }
    for (int i = 0; i < n; ++i) {
      iovs[i].iov_len = headers[i].msg_len;
      if (headers[i].msg_len > 2) buffers[i][2] |= 0x80;  // QR: an answer
    }
    for (int sent = 0; sent < n;) {
      const int r = ::sendmmsg(fd, headers.data() + sent, static_cast<unsigned>(n - sent), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;  // dropped, as a congested network would
      }
      sent += r;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2]))
                              : std::max(1u, std::thread::hardware_concurrency());
  std::vector<vantelmoor::common::UniqueFd> sockets;
  for (unsigned t = 0; t < threads; ++t) {
    vantelmoor::common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    const int one = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("udp_reflect: socket");
      return 1;
    }
    sockets.push_back(std::move(fd));
  }
  std::vector<std::thread> workers;
  for (auto& fd : sockets) workers.emplace_back(serve, fd.get());
  for (auto& worker : workers) worker.join();
  return 0;
}
