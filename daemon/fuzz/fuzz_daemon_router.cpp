// Fuzzes the control API's request handling from the raw bytes a client
// sends up to the service call. The bytes go through Beast's request parser
// with the server's header and body limits and its bounded read buffer, one
// request after another on the same connection while the requests keep it
// alive; each parsed request goes through the server's makeRequest (the Host
// and transfer-coding checks and the Request), is routed once on its header
// alone as the server does (a refusal there ends the connection) and then
// with its body by the real handler of newControlApi. The service itself is
// never called: a route that would call it hands back a job, and the
// input's path ends there.
//
// Checked for every input besides crashes: a header-only decision is either
// "proceed" or an answer; exactly one of answer, job and
// event stream (the stream only for an authorized GET of its path);
// every redirect leads to a clean path that routes without another redirect;
// only a request whose trimmed "Authorization" value is "Bearer tok" gets
// past the token check (a job, the health answer or 405); a job comes only
// for the method its route accepts (GET for the status and the library's
// list, POST for the others), for an import only with a body the import
// decoder takes, and for the library's select and remove only with a body
// naming a configuration.
//
// The session's reading steps (limits, read errors, keep-alive) are repeated
// here because they live inside the server's connection class; keep them in
// step with http_session.cpp.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "common/utf8.h"
#include "config_summary.h"
#include "control_api.h"
#include "http_request.h"
#include "http_server.h"
#include "import_request.h"
#include "tunnel_service.h"

namespace {

using namespace vantelmoor::daemon;  // NOLINT
namespace http = boost::beast::http;
using boost::system::error_code;

// The server reads from its socket in pieces of at most this size.
constexpr std::size_t kReadChunk = 512;

// The input as the client's side of the connection: each read gets the next
// bytes, at most kReadChunk, then end of stream.
class WireStream {
 public:
  explicit WireStream(std::string_view bytes) : rest_(bytes) {}

  // read_some: the name Beast's SyncReadStream requirement calls.
  template <class MutableBufferSequence>
  std::size_t read_some(  // NOLINT(readability-identifier-naming)
      const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    if (rest_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    const std::size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(rest_.data(), std::min(rest_.size(), kReadChunk)));
    rest_.remove_prefix(n);
    return n;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(  // NOLINT(readability-identifier-naming)
      const MutableBufferSequence& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view rest_;
};

// A runtime that is never available: the service is built but never called.
class NoRuntime : public RuntimeBackend {
 public:
  bool available() const override { return false; }
  RuntimeResult connect(const std::string&) override { std::abort(); }
  Error disconnect(const std::string&) override { std::abort(); }
  std::string name() const override { return "fuzz"; }
  RuntimeResult queryStatus() override { std::abort(); }
  std::string unavailableReason() const override { return "Not available while fuzzing."; }
};

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kToken = "tok";

// The request path as the router sees it: origin form "/p?q" or absolute
// form "http://host/p?q".
std::string_view pathOf(std::string_view target) {
  if (!target.starts_with('/')) {
    const auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return {};
    target.remove_prefix(scheme + 3);
    const auto start = target.find_first_of("/?");
    if (start == std::string_view::npos) return {};
    target.remove_prefix(start);
  }
  return target.substr(0, target.find('?'));
}

void checkDecision(const ControlApi& handler, const Request& req, const Decision& d) {
  check(int{d.immediate.has_value()} + int{static_cast<bool>(d.job)} + int{d.eventStream} == 1);
  const bool authorized =
      req.authorization && vantelmoor::common::trimUnicodeSpace(*req.authorization) == "Bearer tok";
  if (d.eventStream) {
    check(authorized && req.method == "GET" && pathOf(req.target) == "/v1/wireguard/events");
    return;
  }
  if (d.job) {
    check(authorized);
    const std::string_view path = pathOf(req.target);
    if (path == "/v1/wireguard/status" || path == "/v1/wireguard/configs") {
      check(req.method == "GET");
    } else {
      check(path == "/v1/wireguard/config/import" || path == "/v1/wireguard/connect" ||
            path == "/v1/wireguard/disconnect" || path == "/v1/wireguard/configs/select" ||
            path == "/v1/wireguard/configs/remove");
      check(req.method == "POST");
      if (path == "/v1/wireguard/config/import") check(decodeImportRequest(req.body).has_value());
      if (path.starts_with("/v1/wireguard/configs/")) {
        check(decodeNameRequest(req.body).has_value());
      }
    }
    return;
  }
  const Response& r = *d.immediate;
  if (r.status == 405 || (r.status == 200 && r.body == "{\"ok\":true}\n")) check(authorized);
  if (r.status == 301) {
    const std::string* location = r.header("Location");
    check(location != nullptr && !location->empty() && (*location)[0] == '/');
    const std::string path = location->substr(0, location->find('?'));
    check(cleanRequestPath(path) == path);
    Request again = req;
    again.target = *location;
    const Decision next = handler.route(again);
    check(!next.immediate || next.immediate->status != 301);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ServerOptions kOptions;
  static TunnelService* service =
      TunnelService::create("/nonexistent/vantelmoor-fuzz", "fuzz0", [](const std::string&) {
        return std::make_unique<NoRuntime>();
      }).release();
  static const ControlApi* handler = newControlApi(*service, std::string(kToken)).release();

  WireStream stream(std::string_view(reinterpret_cast<const char*>(data), size));
  boost::beast::flat_buffer buffer(kOptions.headerLimit + 64 * 1024);
  for (;;) {
    // Wait for the first byte of the next request.
    if (buffer.size() == 0) {
      error_code ec;
      const std::size_t n = stream.read_some(buffer.prepare(kReadChunk), ec);
      if (ec) return 0;
      buffer.commit(n);
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kOptions.headerLimit));
    parser.body_limit(kOptions.bodyLimit);
    error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (!ec && !parser.is_done()) http::read(stream, buffer, parser, ec);
    if (ec) return 0;  // answered with 431, 413 or 400 and closed, or the client left

    auto& req = parser.get();
    const bool keepAlive = req.keep_alive();
    auto made = makeRequest(req);
    if (std::holds_alternative<HttpRefusal>(made)) return 0;  // 400 or 501, closed
    Request request = std::move(std::get<Request>(made));

    // The header alone: a refusal ends the connection with its answer.
    request.headerOnly = true;
    const Decision early = handler->route(request);
    request.headerOnly = false;
    if (!early.proceed) {
      check(early.immediate.has_value() && !early.job && !early.eventStream);
      return 0;
    }
    request.body = std::move(req.body());

    const Request kept = request;
    const Decision d = handler->route(std::move(request));
    checkDecision(*handler, kept, d);
    if (!keepAlive || (d.immediate && d.immediate->close)) return 0;
  }
}
