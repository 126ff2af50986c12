/*
 * Sets up the daemon's listening Unix socket, removes its file again, and names the process at the
 * other end of a connection. Setup runs in a fixed order: clear an old socket file, open, bind,
 * set the mode, listen. The first step that fails ends it with its error text, and an acceptor
 * already opened stays open for the caller to deal with.
 */
#include "unix_listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <cerrno>

#include "common/errno_text.h"

namespace vantelmoor::daemon {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

std::string lower(std::string m) {
  // A leading acronym keeps its capitals: "Permission denied" becomes "permission denied", but "IO
  // error" stays.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] + 32);
  }
  return m;
}

}  // namespace

std::optional<std::string> listenUnix(StreamAcceptor& acceptor, const std::string& path) {
  const std::string prefix = "listen unix " + path + ": ";
  net::local::stream_protocol::endpoint local;
  // The endpoint's constructor throws when path is too long for a socket address.
  try {
    local = net::local::stream_protocol::endpoint(path);
  } catch (const boost::system::system_error& e) {
    return prefix + lower(e.code().message());
  }
  struct stat st {};
  // lstat does not follow links, so a symlink is refused even when it leads to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return prefix + "a file that is not a socket is in the way";
    if (::unlink(path.c_str()) != 0) return prefix + "unlink: " + common::errnoTextLower(errno);
  }
  const net::generic::stream_protocol::endpoint endpoint(local);
  error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); ec) return prefix + "socket: " + lower(ec.message());
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (acceptor.bind(endpoint, ec); ec) return prefix + "bind: " + lower(ec.message());
  if (::chmod(path.c_str(), kControlSocketMode) != 0) {
    return prefix + "chmod: " + common::errnoTextLower(errno);
  }
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return prefix + "listen: " + lower(ec.message());
  }
  return std::nullopt;
}

void removeUnixSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

std::string peerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return "";
  return "uid " + std::to_string(cred.uid) + " gid " + std::to_string(cred.gid) + " pid " +
         std::to_string(cred.pid);
}

}  // namespace vantelmoor::daemon
