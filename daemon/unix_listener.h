// The control API's Unix socket: a local client reaches the daemon through
// a path that only root can create (the unit's runtime directory), so no
// other user can squat it while the daemon is down, and each connection
// tells who is at the other end (SO_PEERCRED).
#pragma once

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <optional>
#include <string>

namespace vantelmoor::daemon {

using StreamAcceptor = boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol>;

// The socket file's mode: the owner and the daemon's group.
inline constexpr unsigned kControlSocketMode = 0660;

// Binds acceptor to path and listens. A socket file left at path by an
// earlier run is replaced; anything else there is refused. The file gets
// mode 0660 (the process's group: the unit runs the daemon with
// Group=vantelmoor) before the socket listens, so nobody else can connect
// in between. On failure returns the error's text ("listen unix PATH: ...").
std::optional<std::string> listenUnix(StreamAcceptor& acceptor, const std::string& path);

// Removes the socket file at shutdown if it is still a socket.
void removeUnixSocket(const std::string& path);

// "uid U gid G pid P" of a Unix socket's peer; empty when it cannot be told.
std::string peerCredentials(int fd);

}  // namespace vantelmoor::daemon
