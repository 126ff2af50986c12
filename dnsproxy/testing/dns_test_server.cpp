// The scripted DNS server for look-up tests.
#include "testing/dns_test_server.h"

#include <arpa/inet.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <future>
#include <memory>
#include <sstream>

namespace vantelmoor::dnsproxy::testing {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using Udp = asio::ip::udp;

// Opens both sockets, arms the first receive and the first accept, and only then starts the I/O
// thread. That order matters because ioc_.run() returns as soon as it has no work, so a thread
// started before them could end at once.
DnsTestServer::DnsTestServer() : udp_(ioc_), acceptor_(ioc_) {
  // A free UDP port whose number is also free for TCP: a few tries.
  const auto loopback = asio::ip::make_address("127.0.0.1");
  for (int attempt = 0;; ++attempt) {
    // Port 0 lets the system pick a free port. On a retry the assignment closes the previous UDP
    // socket and picks again.
    udp_ = Udp::socket(ioc_, Udp::endpoint(loopback, 0));
    port_ = udp_.local_endpoint().port();
    const Tcp::endpoint endpoint(loopback, port_);
    boost::system::error_code ec;
    acceptor_ = Tcp::acceptor(ioc_);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(Tcp::acceptor::reuse_address(true));
    if (!acceptor_.bind(endpoint, ec) &&
        !acceptor_.listen(Tcp::acceptor::max_listen_connections, ec)) {
      break;
    }
    // attempt counts from 0, so the 21st failed try throws the last bind or listen error.
    if (attempt == 20) throw boost::system::system_error(ec, "no port free for UDP and TCP");
  }
  receiveUdp();
  accept();
  thread_ = std::thread([this] { ioc_.run(); });
}

// Pending handlers are abandoned, not run. The join must finish before the sockets, buffers and
// maps the handlers use are destroyed.
DnsTestServer::~DnsTestServer() {
  ioc_.stop();
  thread_.join();
}

// Lower-cases the name because reply() looks it up in lower case. The address text is stored as
// given and split only when a question arrives; a second call for the same name replaces the
// first.
void DnsTestServer::answer(const std::string& name, const std::string& ipv4, std::uint32_t ttl) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::lock_guard lock(mu_);
  records_[lower] = {ipv4, ttl};
}

void DnsTestServer::truncateUdp(bool on) {
  std::lock_guard lock(mu_);
  truncate_ = on;
}

void DnsTestServer::silent(bool on) {
  std::lock_guard lock(mu_);
  silent_ = on;
}

// Closes the sockets on the I/O thread, which is the one using them, and waits until that is done.
// The wait also keeps `closed` alive for the lambda that refers to it. Calling this from the I/O
// thread would block forever.
void DnsTestServer::stop() {
  std::promise<void> closed;
  asio::post(ioc_, [&] {
    boost::system::error_code ignored;
    udp_.close(ignored);
    acceptor_.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

// The match is exact against the name as reply() stores it: lower case, labels joined by dots, no
// trailing dot. A pair never asked for gives 0.
std::size_t DnsTestServer::questions(const std::string& name, std::uint16_t type) const {
  std::lock_guard lock(mu_);
  auto it = questions_.find({name, type});
  return it == questions_.end() ? 0 : it->second;
}

std::size_t DnsTestServer::questions(Transport transport) const {
  std::lock_guard lock(mu_);
  return transport == Transport::kUdp ? udpQuestions_ : tcpQuestions_;
}

// Keeps one receive outstanding. datagram_ and peer_ are shared by all receives, so the next one
// is armed only after the reply went out to peer_. An error, such as the close in stop(), ends the
// loop.
void DnsTestServer::receiveUdp() {
  udp_.async_receive_from(
      asio::buffer(datagram_), peer_, [this](const boost::system::error_code& ec, std::size_t n) {
        if (ec) return;
        auto answer =
            std::make_shared<std::string>(reply(std::string(datagram_.data(), n), Transport::kUdp));
        if (!answer->empty()) {
          boost::system::error_code ignored;
          udp_.send_to(asio::buffer(*answer), peer_, 0, ignored);
        }
        receiveUdp();
      });
}

void DnsTestServer::accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, Tcp::socket socket) {
    if (ec) return;
    serveTcp(std::make_shared<Tcp::socket>(std::move(socket)));
    accept();
  });
}

// Handles one length-prefixed message, then calls itself for the next on the same connection. The
// handlers hold the socket and buffers through shared_ptr; on an error or end of stream no new
// handler is queued, and the last reference closes the socket.
void DnsTestServer::serveTcp(std::shared_ptr<Tcp::socket> socket) {
  auto length = std::make_shared<std::array<unsigned char, 2>>();
  asio::async_read(
      *socket, asio::buffer(*length),
      [this, socket, length](const boost::system::error_code& ec, std::size_t) {
        if (ec) return;
        // The prefix is big-endian: bytes 1 and 2 mean 1 * 256 + 2 = 258 bytes.
        auto message = std::make_shared<std::string>((*length)[0] * 256 + (*length)[1], '\0');
        asio::async_read(
            *socket, asio::buffer(*message),
            [this, socket, message](const boost::system::error_code& error, std::size_t) {
              if (error) return;
              const std::string answer = reply(*message, Transport::kTcp);
              // With no reply the connection stays open, so the client sees silence and not a
              // close.
              if (answer.empty()) return serveTcp(socket);
              auto framed = std::make_shared<std::string>();
              framed->push_back(static_cast<char>(answer.size() >> 8));
              framed->push_back(static_cast<char>(answer.size() & 0xff));
              *framed += answer;
              asio::async_write(
                  *socket, asio::buffer(*framed),
                  [this, socket, framed](const boost::system::error_code& e, std::size_t) {
                    if (!e) serveTcp(socket);
                  });
            });
      });
}

// Parses the question, counts it, then builds the answer from a copy of the query. It runs on the
// I/O thread and takes mu_ only once parsing has succeeded, so malformed queries are not counted.
std::string DnsTestServer::reply(const std::string& query, Transport transport) {
  // Header, then one question: labels, type, class.
  if (query.size() < 12 || (query[2] & 0x80) != 0) return {};
  std::size_t at = 12;
  std::string name;
  while (at < query.size() && query[at] != 0) {
    const auto length = static_cast<unsigned char>(query[at]);
    // A length above 63 is not a plain label; compression pointers are refused here too.
    if (length > 63 || at + 1 + length > query.size()) return {};
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < length; ++i) {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(query[at + 1 + i])));
    }
    at += 1 + length;
  }
  // Five bytes must remain: the closing zero, two of type and two of class. This also catches a
  // name that ran to the end without its zero.
  if (at + 5 > query.size()) return {};
  const std::size_t questionEnd = at + 5;
  const auto type = static_cast<std::uint16_t>(static_cast<unsigned char>(query[at + 1]) * 256 +
                                               static_cast<unsigned char>(query[at + 2]));
  std::lock_guard lock(mu_);
  // Counting comes before the silent check, so tests can see questions that got no reply.
  ++questions_[{name, type}];
  ++(transport == Transport::kUdp ? udpQuestions_ : tcpQuestions_);
  if (silent_) return {};

  // The copy keeps the id and the question as sent. Whatever followed the question is cut off,
  // which is why the remaining section counts are zeroed below.
  std::string answer = query.substr(0, questionEnd);
  answer[2] = static_cast<char>(0x84 | (query[2] & 0x01));  // QR, AA, RD as asked
  answer[3] = static_cast<char>(0x80);                      // RA, NOERROR
  answer[4] = 0;
  answer[5] = 1;
  for (std::size_t i = 6; i < 12; ++i) answer[i] = 0;  // no records yet
  auto record = records_.find(name);
  if (record == records_.end()) {
    answer[3] = static_cast<char>(0x83);  // NXDOMAIN
    return answer;
  }
  if (transport == Transport::kUdp && truncate_) {
    answer[2] = static_cast<char>(answer[2] | 0x02);  // TC
    return answer;
  }
  if (type != 1) return answer;  // no data of that type
  const std::uint32_t ttl = record->second.second;
  std::istringstream list(record->second.first);
  std::string text;
  unsigned count = 0;
  while (list >> text) {
    std::array<unsigned char, 4> address{};
    ::inet_pton(AF_INET, text.c_str(), address.data());
    ++count;
    // The bytes c0 0c are a compression pointer to offset 12, where the question's name starts.
    // The braced list keeps the zero bytes, which a C string would end at.
    answer += std::string{'\xc0', '\x0c', 0, 1, 0, 1};  // the question's name, A, IN
    // The TTL goes out high byte first: 300 becomes 00 00 01 2c.
    answer += static_cast<char>(ttl >> 24);
    answer += static_cast<char>((ttl >> 16) & 0xff);
    answer += static_cast<char>((ttl >> 8) & 0xff);
    answer += static_cast<char>(ttl & 0xff);
    // The data length, 4, as two bytes. The braces make a string of the two characters 0 and 4,
    // not a count and a fill character.
    answer += std::string{0, 4};
    answer.append(reinterpret_cast<const char*>(address.data()), address.size());
  }
  answer[7] = static_cast<char>(count);
  return answer;
}

}  // namespace vantelmoor::dnsproxy::testing
