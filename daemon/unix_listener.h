// The control API's Unix socket: a local client reaches the daemon through
// a path that only root can create (the unit's runtime directory), so no
// other user can squat it while the daemon is down, and each connection
// tells who is at the other end (SO_PEERCRED).
#pragma once

#include <sys/types.h>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <optional>
#include <string>

namespace vantelmoor::daemon {

using StreamAcceptor = boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol>;

// The socket file's mode: the owner and the daemon's group.
inline constexpr unsigned kControlSocketMode = 0660;

// The socket file a listener bound: its path and which file it is, so that
// it is removed only while it is still this one.
struct SocketFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  bool bound = false;
};

// Binds acceptor to path and listens. A socket file left at path by an
// earlier run (nobody listens: connect() is refused) is replaced; a socket
// someone still listens on (another daemon) and anything that is not a
// socket are refused. The file gets mode 0660 (the process's group: the unit
// runs the daemon with Group=vantelmoor) before the socket listens, so
// nobody else can connect in between. On success bound describes the file;
// on failure returns the error's text ("listen unix PATH: ...").
std::optional<std::string> listenUnix(StreamAcceptor& acceptor, const std::string& path,
                                      SocketFile& bound);

// Removes the socket file at shutdown if it is still the one bound (another
// daemon may have put its own there meanwhile).
void removeUnixSocket(const SocketFile& file);

// "uid U gid G pid P" of a Unix socket's peer; empty when it cannot be told.
std::string peerCredentials(int fd);

}  // namespace vantelmoor::daemon
