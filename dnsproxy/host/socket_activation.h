// Listening sockets passed in by a service manager (systemd's socket
// activation: LISTEN_PID, LISTEN_FDS and descriptors from 3 on).
#pragma once

#include <string>
#include <vector>

namespace vantelmoor::dnsproxy {

struct ActivatedSockets {
  bool activated = false;   // LISTEN_FDS was meant for this process
  std::vector<int> udpFds;  // datagram sockets (DNS over UDP)
  std::vector<int> tcpFds;  // listening stream sockets (DNS over TCP)
  std::string error;        // set when a passed descriptor cannot be used
};

// Takes the sockets passed to this process, once, at start-up (it reads
// and unsets LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES, so children do not
// see them). Not activated when LISTEN_PID is not this process's id or
// LISTEN_FDS is absent. Every passed descriptor must be an AF_INET or
// AF_INET6 datagram socket or a listening stream socket; otherwise error
// names the first that is not, and all passed descriptors are closed. The
// caller owns the descriptors it is given (they carry FD_CLOEXEC).
ActivatedSockets takeActivatedSockets();

}  // namespace vantelmoor::dnsproxy
