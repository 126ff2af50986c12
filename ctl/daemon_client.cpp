/*
 * Carries out single HTTP exchanges with the daemon and follows its event stream, turning the
 * outcome into an answer, a failure or, when the caller stops the stream, neither. Both calls
 * build a fresh Connection, let open() connect it and check the listener's uid, and only then send
 * the request that carries the token. From there they drive the socket one step at a time, each
 * under an absolute deadline. For the stream, watch() passes body bytes to EventStreamParser,
 * which keeps partial lines between calls and hands finished events back through a callback.
 */
#include "daemon_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <utility>

#include "command_line.h"
#include "common/errno_text.h"
#include "peer_owner.h"

namespace vantelmoor::ctl {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Generic = net::generic::stream_protocol;
using Tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

std::string seconds(std::chrono::milliseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

// One connection: each step starts an asynchronous operation under its
// deadline and runs the io_context until it completes, so a blocking caller
// gets Beast's time-outs.
class Connection {
 public:
  Connection() : stream_(ioc_) {}

  // The handler writes into a local by reference, which holds because run() returns only once the
  // operation has finished and no work is left. The deadline is set first, since it applies to
  // operations started after it; when it passes, the stream closes its socket and the result is
  // beast::error::timeout.
  template <class Start>
  error_code step(Clock::time_point until, Start start) {
    stream_.expires_at(until);
    error_code result;
    start([&result](const error_code& ec, auto&&...) { result = ec; });
    // A run() that ends for lack of work leaves the context stopped, so without restart() the
    // second step would return at once and report success.
    ioc_.restart();
    ioc_.run();
    return result;
  }

  beast::basic_stream<Generic>& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buffer_; }

 private:
  net::io_context ioc_{1};
  beast::basic_stream<Generic> stream_;
  // Lives as long as the connection: reading the header may already pull in body bytes, which the
  // next read takes from here.
  beast::flat_buffer buffer_;
};

http::request<http::string_body> makeRequest(http::verb verb, const std::string& target,
                                             const std::string& token) {
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::user_agent, "vantelmoorctl");
  req.set(http::field::authorization, "Bearer " + token);
  return req;
}

Clock::time_point earliest(Clock::time_point t, Deadline until) {
  return until ? std::min(t, *until) : t;
}

}  // namespace

DaemonClient::DaemonClient(ClientOptions options, std::string token)
    : options_(std::move(options)), token_(std::move(token)) {}

std::string DaemonClient::where() const {
  if (!options_.socketPath.empty()) return "unix:" + options_.socketPath;
  return "127.0.0.1:" + std::to_string(options_.port);
}

namespace {

// Connects and checks who listens: the token goes only to a trusted user.
std::optional<ClientFailure> open(Connection& c, const ClientOptions& o, Deadline until) {
  Generic::endpoint ep;
  const bool unixSocket = !o.socketPath.empty();
  try {
    if (unixSocket) {
      ep = net::local::stream_protocol::endpoint(o.socketPath);
    } else {
      ep = Tcp::endpoint(net::ip::address_v4::loopback(), o.port);
    }
  } catch (const boost::system::system_error& e) {
    return ClientFailure{ClientFailure::Kind::kUnreachable, e.code().message()};
  }
  const auto connectBy = earliest(Clock::now() + o.connectTimeout, until);
  if (auto ec = c.step(connectBy, [&](auto h) { c.stream().async_connect(ep, h); })) {
    // The step only tells that time ran out, so the clock tells which bound it was. With a 5 s
    // connect time-out, a deadline 2 s away ends in kTimedOut, while one 8 s away ends in
    // kUnreachable with "no connection within 5 s".
    if (ec == beast::error::timeout) {
      if (until && Clock::now() >= *until) return ClientFailure{ClientFailure::Kind::kTimedOut, ""};
      return ClientFailure{ClientFailure::Kind::kUnreachable,
                           "no connection within " + seconds(o.connectTimeout)};
    }
    return ClientFailure{ClientFailure::Kind::kUnreachable, ec.message()};
  }
  if (o.trustedUids.empty()) return std::nullopt;
  const int fd = c.stream().socket().native_handle();
  // Stays empty when the owner cannot be found, and then the call fails below: an unknown owner is
  // refused just like a wrong one.
  std::optional<uid_t> uid;
  std::string unknown;
  if (unixSocket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      uid = cred.uid;
    } else {
      unknown = "SO_PEERCRED: " + common::errnoTextLower(errno);
    }
  } else {
    PeerOwner owner = tcpPeerOwner(fd, connectBy);
    uid = owner.uid;
    unknown = std::move(owner.problem);
  }
  if (!uid) {
    return ClientFailure{ClientFailure::Kind::kUntrusted,
                         "cannot tell who serves it (" + unknown +
                             "); the token was not sent; use the daemon's control socket "
                             "(--socket, default " +
                             std::string(kDefaultSocket) + ")"};
  }
  if (std::find(o.trustedUids.begin(), o.trustedUids.end(), *uid) == o.trustedUids.end()) {
    return ClientFailure{ClientFailure::Kind::kUntrusted,
                         "it is served by uid " + std::to_string(*uid) +
                             ", not by the daemon's user; the token was not sent"};
  }
  return std::nullopt;
}

}  // namespace

ExchangeResult DaemonClient::request(const std::string& method, const std::string& target,
                                     const std::string& body, Deadline until) const {
  Connection c;
  if (auto f = open(c, options_, until)) return {std::nullopt, std::move(f)};
  // A caller's deadline replaces the answer time-out, even when it lies later. The point is fixed
  // once and used for both the write and the read, so a slow write leaves less time for the
  // answer.
  const auto answerBy = until ? *until : Clock::now() + options_.answerTimeout;
  auto failure = [&](const error_code& ec) -> ExchangeResult {
    if (ec == beast::error::timeout) {
      if (until) return {std::nullopt, ClientFailure{ClientFailure::Kind::kTimedOut, ""}};
      return {std::nullopt, ClientFailure{ClientFailure::Kind::kNoAnswer,
                                          "no answer within " + seconds(options_.answerTimeout)}};
    }
    if (ec == http::error::body_limit || ec == http::error::header_limit ||
        ec == http::error::buffer_overflow) {
      return {std::nullopt,
              ClientFailure{ClientFailure::Kind::kTooLarge, "its answer is larger than 1 MiB"}};
    }
    return {std::nullopt, ClientFailure{ClientFailure::Kind::kLost, ec.message()}};
  };
  auto req = makeRequest(http::string_to_verb(method), target, token_);
  req.keep_alive(false);
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  // Derives Content-Length from the body, so it must come after the body is set.
  req.prepare_payload();
  if (auto ec = c.step(answerBy, [&](auto h) { http::async_write(c.stream(), req, h); })) {
    return failure(ec);
  }
  http::response_parser<http::string_body> parser;
  parser.body_limit(kRecordLimit);
  if (auto ec =
          c.step(answerBy, [&](auto h) { http::async_read(c.stream(), c.buffer(), parser, h); })) {
    return failure(ec);
  }
  auto& res = parser.get();
  return {HttpAnswer{res.result_int(), std::move(res.body())}, std::nullopt};
}

ExchangeResult DaemonClient::watch(const std::function<bool(const std::string&)>& onRecord,
                                   Deadline until) const {
  Connection c;
  if (auto f = open(c, options_, until)) return {std::nullopt, std::move(f)};
  auto timedOut = [&]() -> ExchangeResult {
    if (until && Clock::now() >= *until) {
      return {std::nullopt, ClientFailure{ClientFailure::Kind::kTimedOut, ""}};
    }
    return {std::nullopt,
            ClientFailure{ClientFailure::Kind::kNoAnswer,
                          "the stream stayed silent for " + seconds(options_.silenceLimit)}};
  };
  auto req = makeRequest(http::verb::get, "/v1/wireguard/events", token_);
  req.set(http::field::accept, "text/event-stream");
  req.prepare_payload();
  // Silence from the connection on: a daemon that sends no header is as
  // silent as one that sends no event.
  auto headerBy = earliest(Clock::now() + options_.silenceLimit, until);
  if (auto ec = c.step(headerBy, [&](auto h) { http::async_write(c.stream(), req, h); })) {
    if (ec == beast::error::timeout) return timedOut();
    return {std::nullopt, ClientFailure{ClientFailure::Kind::kLost, ec.message()}};
  }
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);  // the stream has no end; each event is bounded
  if (auto ec = c.step(
          headerBy, [&](auto h) { http::async_read_header(c.stream(), c.buffer(), parser, h); })) {
    if (ec == beast::error::timeout) return timedOut();
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return {std::nullopt,
              ClientFailure{ClientFailure::Kind::kTooLarge, "its answer's header is too large"}};
    }
    return {std::nullopt, ClientFailure{ClientFailure::Kind::kLost, ec.message()}};
  }
  const unsigned status = parser.get().result_int();
  std::array<char, 4096> chunk;
  EventStreamParser events([&](const std::string& type, const std::string& data) {
    if (type != "status") return true;
    return onRecord(data);
  });
  std::string refusedBody;
  // Moves forward only when a line is completed on an accepted stream. The body of a refusal never
  // moves it, so all of that body must arrive within one silence limit.
  auto lastLine = Clock::now();
  while (!parser.is_done()) {
    // The parser advances data and lowers size as it fills the chunk, so both are set anew before
    // each read.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    const auto readBy = earliest(lastLine + options_.silenceLimit, until);
    error_code ec =
        c.step(readBy, [&](auto h) { http::async_read_some(c.stream(), c.buffer(), parser, h); });
    // What is left of size tells how much came: 4000 bytes left of 4096 means 96 received. They
    // are used before ec is looked at, since a read can deliver bytes and an error together.
    const std::size_t got = chunk.size() - parser.get().body().size;
    if (status != 200) {
      if (refusedBody.size() < kRecordLimit) refusedBody.append(chunk.data(), got);
    } else {
      const auto linesBefore = events.lines();
      if (!events.feed(chunk.data(), got)) {
        if (!events.tooLarge()) return {};
        return {std::nullopt, ClientFailure{ClientFailure::Kind::kTooLarge,
                                            "it sent an event larger than 1 MiB"}};
      }
      // Bytes that complete no line do not count as a sign of life, so a daemon that trickles out
      // half a line still runs into the limit.
      if (events.lines() != linesBefore) lastLine = Clock::now();
    }
    if (ec == http::error::need_buffer) continue;
    if (ec == beast::error::timeout) return timedOut();
    if (ec) {
      // For a refusal, the closed connection merely ends the body, and what was gathered becomes
      // the answer.
      if (status != 200 && ec == http::error::end_of_stream) break;
      return {std::nullopt, ClientFailure{ClientFailure::Kind::kLost, ec.message()}};
    }
  }
  if (status != 200) return {HttpAnswer{status, refusedBody}, std::nullopt};
  return {std::nullopt, ClientFailure{ClientFailure::Kind::kLost, "the daemon ended the stream"}};
}

// Unfinished input is kept in members, so it may be cut anywhere: "da" in one call and "ta: x\n"
// in the next give the same line as both at once.
bool EventStreamParser::feed(const char* data, std::size_t size) {
  if (tooLarge_) return false;
  for (std::size_t i = 0; i < size; ++i) {
    const char ch = data[i];
    if (ch != '\n') {
      if (line_.size() >= limit_) {
        tooLarge_ = true;
        return false;
      }
      line_.push_back(ch);
      continue;
    }
    ++lines_;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (line_.empty()) {  // a blank line ends the event
      // An event without a data line is dropped, yet its type is still cleared so that it cannot
      // leak into the next event.
      if (hasData_ && !onEvent_(type_.empty() ? "message" : type_, data_)) return false;
      type_.clear();
      data_.clear();
      hasData_ = false;
    } else if (line_[0] != ':') {
      const auto colon = line_.find(':');
      // Without a colon the whole line is the field name and the value is empty. Only one space
      // after the colon belongs to the syntax: "data:  x" gives " x".
      std::string field = line_.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : line_.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      if (field == "event") {
        type_ = value;
      } else if (field == "data") {
        // The extra 1 allows for the line feed that joins data lines. With a limit of 10, "abcd"
        // and "efgh" make 9 bytes, and a further "i" would give 9 + 1 + 1 = 11 and is refused.
        if (data_.size() + value.size() + 1 > limit_) {
          tooLarge_ = true;
          return false;
        }
        // Two data lines a and b arrive as "a\nb". The flag decides, not data_.empty(), so an
        // empty first line still counts.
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
