// HTTP/1.1 client session for DoH exchanges, for servers that do not speak
// HTTP/2: one exchange at a time, the connection kept alive between them.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "upstream_exchange.h"

namespace vantelmoor::dnsproxy::upstream {

// Boost.Beast's parser reads the response (Content-Length, chunked, or
// delimited by the close); this class writes the request and maps the
// parser's outcome onto the exchange. All on the owning connection's thread.
//
// The parser takes a status line, the header, a chunk-size line or the
// trailers only once they are whole: until then it consumes nothing and
// wants the same bytes again with what follows. Those bytes wait here, so
// a response reads the same however the server's records split it.
class Http1Session final : public Session {
 public:
  // The most bytes kept for the parser to see again; a response element
  // longer than this (the header is held to 8 KiB by the parser itself, a
  // chunk-size line or the trailers are not) ends the connection.
  static constexpr std::size_t kMaxPending = 16 * 1024;

  // target and sink must outlive the session.
  Http1Session(const Target& target, ExchangeSink& sink);

  bool canStart() const override { return current_ == nullptr && !closing_; }
  void start(Exchange& exchange) override;
  bool abandon(Exchange& exchange) override;
  bool receive(const std::uint8_t* data, std::size_t size, std::string& error) override;
  void produce(Bytes& out, std::size_t limit) override;
  std::size_t active() const override { return current_ != nullptr ? 1 : 0; }
  bool finished() const override { return closing_; }
  void close(const std::string& reason, CloseKind kind) override;

 private:
  using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

  // Feeds bytes to the parser; false on a response that cannot be read.
  // `used` is how many it took: the rest must be offered again, followed
  // by the next bytes.
  bool parse(const std::uint8_t* data, std::size_t size, std::size_t& used, std::string& error);
  void finish();

  const Target& target_;
  ExchangeSink& sink_;
  Exchange* current_ = nullptr;
  bool requestPending_ = false;  // current_'s request not yet produced
  bool closing_ = false;         // no further exchange on this connection
  std::optional<Parser> parser_;
  std::vector<std::uint8_t> pending_;  // received, not yet taken by the parser
  std::uint8_t chunk_[4096];           // where the parser puts body bytes
};

}  // namespace vantelmoor::dnsproxy::upstream
