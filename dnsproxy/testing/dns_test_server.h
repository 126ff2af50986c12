// A scripted DNS server for tests of name look-ups: UDP and TCP on one
// loopback port, its own I/O thread. It answers A questions for the names
// it was given (AAAA and other types: no data; unknown names: NXDOMAIN),
// counts every question, can truncate its UDP answers (TC=1) so that the
// client comes back over TCP, can stay silent, and can be stopped (its
// sockets closed) while the test goes on.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace vantelmoor::dnsproxy::testing {

class DnsTestServer {
 public:
  DnsTestServer();
  ~DnsTestServer();
  DnsTestServer(const DnsTestServer&) = delete;
  DnsTestServer& operator=(const DnsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", as a bootstrap server entry.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // `name` (no trailing dot, any letter case) has the A record ipv4 with
  // ttl; several addresses separated by spaces give one record each, in
  // that order.
  void answer(const std::string& name, const std::string& ipv4, std::uint32_t ttl);
  // Every UDP answer is cut to its header and question, with TC set.
  void truncateUdp(bool on);
  // Questions are counted but never answered.
  void silent(bool on);
  // Closes both sockets: from now on nothing answers (UDP: port unreachable).
  void stop();

  enum class Transport { kUdp, kTcp };
  // Questions received for name (lower case) and type (1 = A, 28 = AAAA).
  std::size_t questions(const std::string& name, std::uint16_t type) const;
  std::size_t questions(Transport transport) const;

 private:
  void receiveUdp();
  void accept();
  void serveTcp(std::shared_ptr<boost::asio::ip::tcp::socket> socket);
  // The reply to `query`, or empty for none (not a query, or silent).
  std::string reply(const std::string& query, Transport transport);

  boost::asio::io_context ioc_;
  boost::asio::ip::udp::socket udp_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  boost::asio::ip::udp::endpoint peer_;
  std::array<char, 4096> datagram_{};
  mutable std::mutex mu_;  // guards what follows
  std::map<std::string, std::pair<std::string, std::uint32_t>> records_;
  std::map<std::pair<std::string, std::uint16_t>, std::size_t> questions_;
  std::size_t udpQuestions_ = 0;
  std::size_t tcpQuestions_ = 0;
  bool truncate_ = false;
  bool silent_ = false;
  std::thread thread_;
};

}  // namespace vantelmoor::dnsproxy::testing
