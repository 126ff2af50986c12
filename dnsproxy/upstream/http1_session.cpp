// HTTP/1.1 client session: the request written by hand (a fixed head), the
// response read by Boost.Beast's parser.
#include "http1_session.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace vantelmoor::dnsproxy::upstream {

namespace http = boost::beast::http;

// Carries one exchange at a time over a connection whose bytes the caller moves. start() takes the
// exchange, produce() hands out its request once, and receive() feeds the answer through parse()
// until finish() or close() reports the outcome to the sink. current_ is null whenever no answer
// is awaited, and once closing_ is set nothing here clears it.
Http1Session::Http1Session(const Target& target, ExchangeSink& sink)
    : target_(target), sink_(sink) {}

void Http1Session::start(Exchange& exchange) {
  current_ = &exchange;
  pending_.clear();
  exchange.onConnection = true;
  requestPending_ = true;
  // A parser reads a single message, so each exchange gets a new one. Eager lets one put() go on
  // from the header into the body.
  parser_.emplace();
  parser_->eager(true);
  parser_->body_limit(boost::none);  // Exchange::addBody enforces the cap
}

void Http1Session::produce(Bytes& out, std::size_t) {
  // An exchange abandoned before its request was written leaves current_ null, so nothing is sent
  // for it.
  if (!requestPending_ || current_ == nullptr) return;
  requestPending_ = false;
  const std::string head = "POST " + target_.path + " HTTP/1.1\r\nHost: " + target_.authority +
                           "\r\nContent-Type: application/dns-message"
                           "\r\nAccept: application/dns-message\r\nContent-Length: " +
                           std::to_string(current_->request.size()) + "\r\n\r\n";
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), current_->request.begin(), current_->request.end());
}

bool Http1Session::abandon(Exchange& exchange) {
  if (current_ == &exchange) {
    exchange.onConnection = false;
    current_ = nullptr;
  }
  closing_ = true;  // the answer may still come: this connection is spent
  return false;
}

void Http1Session::finish() {
  Exchange& exchange = *current_;
  exchange.onConnection = false;
  // Cleared before the sink is told, so the session no longer points at the exchange during that
  // call.
  current_ = nullptr;
  sink_.answered(exchange);
}

bool Http1Session::receive(const std::uint8_t* data, std::size_t size, std::string& error) {
  if (current_ == nullptr) {
    if (size == 0) return true;
    error = "unexpected bytes from the server after a response";
    closing_ = true;
    return false;
  }
  std::size_t used = 0;
  if (pending_.empty()) {  // the usual case: whole elements, nothing copied
    if (!parse(data, size, used, error)) return false;
    // Keeps only what the parser left, such as half a header line: of 100 bytes with 80 used, the
    // last 20 wait for the next call.
    if (current_ != nullptr) pending_.assign(data + used, data + size);
  } else {
    pending_.insert(pending_.end(), data, data + size);
    if (!parse(pending_.data(), pending_.size(), used, error)) return false;
    if (current_ == nullptr) {
      pending_.clear();  // a finished response left nothing
    } else {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    }
  }
  if (pending_.size() > kMaxPending) {
    closing_ = true;
    error =
        "malformed HTTP/1.1 response: a line longer than " + std::to_string(kMaxPending) + " bytes";
    return false;
  }
  return true;
}

bool Http1Session::parse(const std::uint8_t* data, std::size_t size, std::size_t& used,
                         std::string& error) {
  used = 0;
  while (current_ != nullptr) {
    // The parser advances data and lowers size as it writes, so both are set again before each
    // put(). The drop in size is the body count: 300 less than sizeof chunk_ means got is 300.
    auto& body = parser_->get().body();
    body.data = chunk_;
    body.size = sizeof chunk_;
    boost::beast::error_code ec;
    const std::size_t taken =
        size > used ? parser_->put(boost::asio::buffer(data + used, size - used), ec) : 0;
    used += taken;
    const std::size_t got = sizeof chunk_ - parser_->get().body().size;
    // A full chunk_ is no failure: its bytes go to addBody() and the loop comes round with the
    // buffer empty again.
    if (ec == http::error::need_buffer) ec = {};
    if (ec && ec != http::error::need_more) {
      closing_ = true;
      error = parser_->is_header_done()
                  ? "malformed HTTP/1.1 response: " + ec.message()
                  : "not an HTTP/1.x response (" + ec.message() + "; HTTP/0.9 is not accepted)";
      return false;
    }
    if (parser_->is_header_done() && current_->status == 0) {
      current_->status = parser_->get().result_int();
    }
    if (got > 0 && !current_->addBody(chunk_, got)) {
      closing_ = true;  // the rest of the body is not read
      used = size;
      finish();
      return true;
    }
    if (parser_->is_done()) {
      const unsigned status = current_->status;
      if (status >= 100 && status < 200) {  // an interim response: the real one follows
        // Back to 0 so that the next header's status is stored. A 100 and a 200 arriving together
        // are both read in this loop, as used already stands at the start of the second.
        current_->status = 0;
        parser_.emplace();
        parser_->eager(true);
        parser_->body_limit(boost::none);
        continue;
      }
      // Read before finish(), so closing_ is already right when the sink hears of the answer.
      if (!parser_->keep_alive()) closing_ = true;
      finish();
      // The exchange has been answered by now; the error concerns the connection alone.
      if (used < size) {
        closing_ = true;
        error = "unexpected bytes from the server after a response";
        return false;
      }
      return true;
    }
    // The parser wants more than there is: what it left waits for it.
    if (used == size || ec == http::error::need_more || (taken == 0 && got == 0)) return true;
  }
  return true;
}

void Http1Session::close(const std::string& reason, CloseKind kind) {
  closing_ = true;
  if (current_ == nullptr) return;
  // Without a length or chunking, the peer's close is what ends the body. If 40 of 100 announced
  // bytes came, put_eof() reports an error and the exchange is refused or failed below.
  if (kind == CloseKind::kByPeer && parser_ && parser_->is_header_done()) {
    boost::beast::error_code ec;
    parser_->put_eof(ec);
    if (!ec && parser_->is_done()) {  // a body delimited by the close
      finish();
      return;
    }
  }
  Exchange& exchange = *current_;
  exchange.onConnection = false;
  current_ = nullptr;
  if (exchange.resendAfter(kind)) {
    sink_.refused(exchange);
  } else {
    sink_.failed(exchange, reason);
  }
}

}  // namespace vantelmoor::dnsproxy::upstream
