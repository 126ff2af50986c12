/*
 * Opens the control socket and later takes its file away again. listenUnix checks the path, probes
 * and clears a leftover socket, then binds, records the new file's device and inode, sets its mode
 * and listens, in that order. removeUnixSocket compares that record with what is at the path.
 * listenUnix returns failures as text, and nullopt means success.
 */
#include "unix_listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <cerrno>
#include <cstring>

#include "common/errno_text.h"
#include "common/unique_fd.h"

namespace vantelmoor::daemon {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// Lowers an initial ASCII capital unless a second one follows: "Permission denied" becomes
// "permission denied", while "EOF" stays as it is.
std::string lower(std::string m) {
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] + 32);
  }
  return m;
}

// Whether something listens on the socket at path: connect() gets through
// (or finds its queue full). Refused means a file left by a run that ended.
// On another error returns its text.
std::optional<std::string> probeListener(const std::string& path, bool& listening) {
  listening = false;
  common::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.get() < 0) return "socket: " + common::errnoTextLower(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);  // the caller checked the length
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
      errno == EAGAIN || errno == EINPROGRESS) {
    listening = true;
    return std::nullopt;
  }
  // ENOENT means the file went away after the caller's lstat(). Both cases leave listening false
  // with no error, so the caller goes on to replace the file.
  if (errno == ECONNREFUSED || errno == ENOENT) return std::nullopt;
  return "connect: " + common::errnoTextLower(errno);
}

}  // namespace

std::optional<std::string> listenUnix(StreamAcceptor& acceptor, const std::string& path,
                                      SocketFile& bound) {
  const std::string prefix = "listen unix " + path + ": ";
  net::local::stream_protocol::endpoint local;
  try {
    // Throws when path does not fit sun_path, which on Linux holds 107 characters and the
    // terminating zero. The memcpy in probeListener relies on this check.
    local = net::local::stream_protocol::endpoint(path);
  } catch (const boost::system::system_error& e) {
    return prefix + lower(e.code().message());
  }
  struct stat st {};
  // lstat() does not follow links, so a symbolic link is refused even when it points to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return prefix + "a file that is not a socket is in the way";
    bool listening = false;
    if (auto problem = probeListener(path, listening)) return prefix + *problem;
    if (listening) {
      return prefix +
             "another process is listening on this socket (is another vantelmoor-daemon "
             "running?); stop it or choose another --control-socket";
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return prefix + "unlink: " + common::errnoTextLower(errno);
    }
  }
  const net::generic::stream_protocol::endpoint endpoint(local);
  error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); ec) return prefix + "socket: " + lower(ec.message());
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (acceptor.bind(endpoint, ec); ec) return prefix + "bind: " + lower(ec.message());
  if (::lstat(path.c_str(), &st) != 0) return prefix + "stat: " + common::errnoTextLower(errno);
  // Filled in before chmod() and listen(), so when either fails the caller can still hand it to
  // removeUnixSocket.
  bound = SocketFile{path, st.st_dev, st.st_ino, true};
  if (::chmod(path.c_str(), kControlSocketMode) != 0) {
    return prefix + "chmod: " + common::errnoTextLower(errno);
  }
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return prefix + "listen: " + lower(ec.message());
  }
  return std::nullopt;
}

void removeUnixSocket(const SocketFile& file) {
  if (!file.bound) return;
  struct stat st {};
  // An inode number is unique only within its filesystem, so the device must match too.
  if (::lstat(file.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == file.device &&
      st.st_ino == file.inode) {
    ::unlink(file.path.c_str());
  }
}

std::string peerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // For an accepted connection these are the IDs the kernel noted when the peer called connect(),
  // not its present ones.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return "";
  return "uid " + std::to_string(cred.uid) + " gid " + std::to_string(cred.gid) + " pid " +
         std::to_string(cred.pid);
}

}  // namespace vantelmoor::daemon
