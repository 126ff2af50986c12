// Start-up and shutdown notices for systemd's Type=notify services. Each
// call sends one datagram to $NOTIFY_SOCKET (via libsystemd's sd_notify)
// and does nothing when the variable is unset, i.e. outside such a service.
// Failures are ignored: the notices are advisory and the daemon works
// without them.
#pragma once

namespace vantelmoor::daemon {

// "READY=1": the listening socket is open and connections are accepted.
void notifyReady();

// "STOPPING=1": the graceful shutdown has begun.
void notifyStopping();

}  // namespace vantelmoor::daemon
