/*
 * Sorts the descriptors handed over by the service manager into UDP and TCP lists by probing each
 * one, all or nothing: a single unusable descriptor empties both lists.
 */
#include "socket_activation.h"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstring>

namespace vantelmoor::dnsproxy {
namespace {

// sd_is_socket returns a negative errno when the probe itself fails, so only a result above 0
// counts as a match. A listening value of -1 skips that check, 1 requires it.
bool isInetSocket(int fd, int type, int listening) {
  return ::sd_is_socket(fd, AF_INET, type, listening) > 0 ||
         ::sd_is_socket(fd, AF_INET6, type, listening) > 0;
}

}  // namespace

ActivatedSockets takeActivatedSockets() {
  ActivatedSockets result;
  // libsystemd checks LISTEN_PID against getpid(), sets FD_CLOEXEC on every
  // descriptor and unsets the variables.
  const int count = ::sd_listen_fds(1);
  if (count < 0) {
    result.error = std::string("LISTEN_FDS: ") + std::strerror(-count);
    return result;
  }
  if (count == 0) return result;
  result.activated = true;
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
    if (isInetSocket(fd, SOCK_DGRAM, -1)) {
      result.udpFds.push_back(fd);
    } else if (isInetSocket(fd, SOCK_STREAM, 1)) {
      result.tcpFds.push_back(fd);
    } else if (result.error.empty()) {
      result.error = "passed descriptor " + std::to_string(fd) +
                     " is neither an IPv4/IPv6 datagram socket nor a listening stream socket";
    }
  }
  if (!result.error.empty()) {
    // Walks the whole passed range, not the two lists, because a rejected descriptor is in
    // neither.
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) ::close(fd);
    result.udpFds.clear();
    result.tcpFds.clear();
  }
  return result;
}

}  // namespace vantelmoor::dnsproxy
