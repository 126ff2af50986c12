// A watcher of the daemon's status event stream for process tests: a raw
// socket that asked for GET /v1/wireguard/events and reads its events.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "testing/daemon_process.h"

namespace vantelmoor::daemon::processtest {

// One watcher: a raw socket that asked for the stream. next() returns the
// data of the next "status" event (keep-alive comments skipped).
class Watcher {
 public:
  // receiveBuffer: a small SO_RCVBUF makes a watcher that does not read
  // stall the daemon's writes to it early.
  explicit Watcher(int port, int receiveBuffer = 0) {
    sock_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receiveBuffer > 0) {
      ::setsockopt(sock_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(sock_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const std::string req = get("/v1/wireguard/events", bearer());
    ok_ = ok_ && ::send(sock_.get(), req.data(), req.size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(req.size());
  }

  bool ok() const { return ok_; }

  // The response header block ("HTTP/1.1 200 OK\r\n...\r\n\r\n").
  std::optional<std::string> header() {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string h = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    return h;
  }

  std::optional<nlohmann::json> next() {
    if (!headerRead_) {
      if (!header()) return std::nullopt;
      headerRead_ = true;
    }
    for (;;) {
      std::size_t end;
      while ((end = pending_.find("\n\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      std::string event = pending_.substr(0, end + 2);
      pending_.erase(0, end + 2);
      if (event[0] == ':') continue;  // a comment
      constexpr std::string_view kHead = "event: status\ndata: ";
      EXPECT_EQ(event.rfind(kHead, 0), 0u) << event;
      // The data is writeJSON's bytes: one JSON object and its line feed.
      return nlohmann::json::parse(event.substr(kHead.size(), event.size() - kHead.size() - 1));
    }
  }

  // True once the daemon has closed the stream (what was sent before is
  // dropped).
  bool waitClosed() {
    for (;;) {
      pending_.clear();
      if (!fill()) return eof_;
    }
  }

  int nativeHandle() const { return sock_.get(); }

 private:
  bool fill() {
    const auto deadline = ClockType::now() + kGuard;
    pollfd p{sock_.get(), POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
    char buf[16384];
    const ssize_t n = ::recv(sock_.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  Fd sock_;
  std::string pending_;
  bool ok_ = false;
  bool headerRead_ = false;
  bool eof_ = false;
};

}  // namespace vantelmoor::daemon::processtest
