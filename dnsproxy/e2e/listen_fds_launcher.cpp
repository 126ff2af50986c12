// Test tool: starts a program with listening sockets handed over the way
// systemd's socket activation does it. Binds a TCP listener and a UDP
// socket on 127.0.0.1:PORT, puts them at descriptors 3 and 4 (TCP first,
// so the program must sort them by type, not by position), sets
// LISTEN_FDS=2 and LISTEN_PID to its own process id, and executes the
// program in its place (same process id).
//
// Usage: listen_fds_launcher [--wrong-pid] [--extra-file PATH] PORT PROGRAM [ARGS...]
//   --wrong-pid       LISTEN_PID names another process (must be ignored)
//   --extra-file PATH a regular file is passed as a third descriptor
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int fail(const char* what) {
  std::perror(what);
  return 1;
}

int boundSocket(int type, int port) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (type == SOCK_STREAM && ::listen(fd, SOMAXCONN) != 0) return -1;
  return fd;
}

// The descriptor moved to a number of 10 or more, out of the way of 3 to 5.
int above(int fd) {
  if (fd < 0) return -1;
  const int moved = ::fcntl(fd, F_DUPFD, 10);
  ::close(fd);
  return moved;
}

// Moves fd to the descriptor number target (clearing FD_CLOEXEC).
bool moveTo(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  if (::dup2(fd, target) < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool wrongPid = false;
  const char* extraFile = nullptr;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    if (std::strcmp(argv[i], "--wrong-pid") == 0) {
      wrongPid = true;
    } else if (std::strcmp(argv[i], "--extra-file") == 0 && i + 1 < argc) {
      extraFile = argv[++i];
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (argc - i < 2) {
    std::fprintf(stderr, "usage: %s [--wrong-pid] [--extra-file PATH] PORT PROGRAM [ARGS...]\n",
                 argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[i]);
  const int tcp = above(boundSocket(SOCK_STREAM, port));
  if (tcp < 0) return fail("tcp");
  const int udp = above(boundSocket(SOCK_DGRAM, port));
  if (udp < 0) return fail("udp");
  int count = 2;
  int extra = -1;
  if (extraFile != nullptr) {
    extra = above(::open(extraFile, O_RDONLY));
    if (extra < 0) return fail(extraFile);
    count = 3;
  }
  if (!moveTo(tcp, 3) || !moveTo(udp, 4) || (extra >= 0 && !moveTo(extra, 5))) {
    return fail("dup2");
  }
  const long pid = wrongPid ? static_cast<long>(::getppid()) : static_cast<long>(::getpid());
  ::setenv("LISTEN_PID", std::to_string(pid).c_str(), 1);
  ::setenv("LISTEN_FDS", std::to_string(count).c_str(), 1);
  ::execv(argv[i + 1], argv + i + 1);
  return fail(argv[i + 1]);
}
