#include "daemon_client.h"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <utility>

namespace vantelmoor::ctl {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::uint64_t kBodyLimit = 1 << 20;

// One connection: each step starts an asynchronous operation under the
// deadline and runs the io_context until it completes, so a blocking caller
// gets Beast's time-outs.
class Connection {
 public:
  explicit Connection(Deadline until) : stream_(ioc_), until_(until) {}

  template <class Start>
  error_code step(Start start) {
    if (until_) {
      stream_.expires_at(*until_);
    } else {
      stream_.expires_never();
    }
    error_code result;
    start([&result](const error_code& ec, auto&&...) { result = ec; });
    ioc_.restart();
    ioc_.run();
    return result;
  }

  beast::tcp_stream& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buffer_; }

 private:
  net::io_context ioc_{1};
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  Deadline until_;
};

ClientFailure failureOf(const error_code& ec, ClientFailure::Kind otherwise) {
  if (ec == beast::error::timeout) return {ClientFailure::Kind::kTimedOut, "timed out"};
  return {otherwise, ec.message()};
}

http::request<http::string_body> makeRequest(http::verb verb, const std::string& target,
                                             const std::string& token) {
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::user_agent, "vantelmoorctl");
  req.set(http::field::authorization, "Bearer " + token);
  return req;
}

}  // namespace

DaemonClient::DaemonClient(std::uint16_t port, std::string token)
    : port_(port), token_(std::move(token)) {}

ExchangeResult DaemonClient::request(const std::string& method, const std::string& target,
                                     const std::string& body, Deadline until) const {
  Connection c(until);
  const Tcp::endpoint ep(net::ip::address_v4::loopback(), port_);
  if (auto ec = c.step([&](auto h) { c.stream().async_connect(ep, h); })) {
    return {std::nullopt, failureOf(ec, ClientFailure::Kind::kUnreachable)};
  }
  auto req = makeRequest(http::string_to_verb(method), target, token_);
  req.keep_alive(false);
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  req.prepare_payload();
  if (auto ec = c.step([&](auto h) { http::async_write(c.stream(), req, h); })) {
    return {std::nullopt, failureOf(ec, ClientFailure::Kind::kLost)};
  }
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  if (auto ec = c.step([&](auto h) { http::async_read(c.stream(), c.buffer(), parser, h); })) {
    return {std::nullopt, failureOf(ec, ClientFailure::Kind::kLost)};
  }
  auto& res = parser.get();
  return {HttpAnswer{res.result_int(), std::move(res.body())}, std::nullopt};
}

ExchangeResult DaemonClient::watch(const std::function<bool(const std::string&)>& onRecord,
                                   Deadline until) const {
  Connection c(until);
  const Tcp::endpoint ep(net::ip::address_v4::loopback(), port_);
  if (auto ec = c.step([&](auto h) { c.stream().async_connect(ep, h); })) {
    return {std::nullopt, failureOf(ec, ClientFailure::Kind::kUnreachable)};
  }
  auto req = makeRequest(http::verb::get, "/v1/wireguard/events", token_);
  req.set(http::field::accept, "text/event-stream");
  req.prepare_payload();
  if (auto ec = c.step([&](auto h) { http::async_write(c.stream(), req, h); })) {
    return {std::nullopt, failureOf(ec, ClientFailure::Kind::kLost)};
  }
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);  // the stream has no end
  if (auto ec =
          c.step([&](auto h) { http::async_read_header(c.stream(), c.buffer(), parser, h); })) {
    return {std::nullopt, failureOf(ec, ClientFailure::Kind::kLost)};
  }
  const unsigned status = parser.get().result_int();
  std::array<char, 4096> chunk;
  bool keepGoing = true;
  EventStreamParser events([&](const std::string& type, const std::string& data) {
    if (type != "status") return true;
    keepGoing = onRecord(data);
    return keepGoing;
  });
  std::string refusedBody;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    error_code ec =
        c.step([&](auto h) { http::async_read_some(c.stream(), c.buffer(), parser, h); });
    const std::size_t got = chunk.size() - parser.get().body().size;
    if (status != 200) {
      if (refusedBody.size() < kBodyLimit) refusedBody.append(chunk.data(), got);
    } else if (!events.feed(chunk.data(), got)) {
      return {};
    }
    if (ec == http::error::need_buffer) continue;
    if (ec) {
      if (status != 200 && ec == http::error::end_of_stream) break;
      return {std::nullopt, failureOf(ec, ClientFailure::Kind::kLost)};
    }
  }
  if (status != 200) return {HttpAnswer{status, refusedBody}, std::nullopt};
  return {std::nullopt, ClientFailure{ClientFailure::Kind::kLost, "the daemon ended the stream"}};
}

bool EventStreamParser::feed(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const char ch = data[i];
    if (ch != '\n') {
      if (line_.size() < kBodyLimit) line_.push_back(ch);
      continue;
    }
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (line_.empty()) {  // a blank line ends the event
      if (hasData_ && !onEvent_(type_.empty() ? "message" : type_, data_)) return false;
      type_.clear();
      data_.clear();
      hasData_ = false;
    } else if (line_[0] != ':') {
      const auto colon = line_.find(':');
      std::string field = line_.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : line_.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      if (field == "event") {
        type_ = value;
      } else if (field == "data") {
        if (hasData_) data_.push_back('\n');
        data_ += value;
        hasData_ = true;
      }
    }
    line_.clear();
  }
  return true;
}

}  // namespace vantelmoor::ctl
