#include "metrics_server.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <list>
#include <utility>

#include "linux_host.h"

namespace vantelmoor::dnsproxy::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;

struct MetricsServer::Impl : std::enable_shared_from_this<Impl> {
  Impl() : acceptor(io) {}

  struct Exchange {
    explicit Exchange(Tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> response;
    bool reading = true;  // still waiting for its request
    std::list<std::shared_ptr<Exchange>>::iterator at;
  };

  // Connections are always accepted while one of the open ones is still
  // waiting for its request: at the cap the oldest such one is closed, so
  // clients that connect and say nothing cannot keep a scrape out. Only
  // when every slot is writing an answer does accepting wait.
  void acceptNext() {
    if (!acceptor.is_open()) return;
    if (open.size() >= kMaxConnections && !anyReading()) {
      acceptWaiting = true;  // resumed when a connection ends
      return;
    }
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, Tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        if (self->open.size() >= kMaxConnections) self->closeOldestReading();
        self->serve(std::move(socket));
      }
      self->acceptNext();
    });
  }

  bool anyReading() const {
    return std::any_of(open.begin(), open.end(), [](const auto& e) { return e->reading; });
  }

  void closeOldestReading() {
    for (const auto& exchange : open) {  // oldest first
      if (!exchange->reading) continue;
      exchange->reading = false;
      // A copy: end() erases the list's own.
      end(std::shared_ptr<Exchange>(exchange));
      return;
    }
  }

  // Removes the exchange from the open list (once) and closes its socket;
  // its pending read then ends with an error. Takes its own reference: the
  // list's is erased here.
  void end(std::shared_ptr<Exchange> exchange) {
    if (exchange->at == open.end()) return;
    open.erase(exchange->at);
    exchange->at = open.end();
    beast::error_code ignored;
    exchange->stream.socket().close(ignored);
    if (acceptWaiting) {
      acceptWaiting = false;
      acceptNext();
    }
  }

  // One request, one answer, then the connection ends.
  void serve(Tcp::socket socket) {
    auto exchange = std::make_shared<Exchange>(std::move(socket));
    exchange->at = open.insert(open.end(), exchange);
    exchange->stream.expires_after(kRequestDeadline);
    http::async_read(exchange->stream, exchange->buffer, exchange->request,
                     [self = shared_from_this(), exchange](beast::error_code ec, std::size_t) {
                       if (ec || exchange->at == self->open.end()) {
                         self->end(exchange);
                         return;
                       }
                       exchange->reading = false;
                       self->answer(*exchange);
                       exchange->stream.expires_after(kAnswerDeadline);
                       http::async_write(exchange->stream, exchange->response,
                                         [self, exchange](beast::error_code, std::size_t) {
                                           beast::error_code ignored;
                                           exchange->stream.socket().shutdown(
                                               Tcp::socket::shutdown_send, ignored);
                                           self->end(exchange);
                                         });
                     });
  }

  void answer(Exchange& exchange) {
    auto& response = exchange.response;
    response.version(exchange.request.version());
    response.keep_alive(false);
    if (exchange.request.method() != http::verb::get) {
      response.result(http::status::method_not_allowed);
      response.set(http::field::allow, "GET");
    } else if (exchange.request.target() != "/metrics") {
      response.result(http::status::not_found);
    } else {
      response.result(http::status::ok);
      response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      response.body() = render();
    }
    // Derives Content-Length from the body, so it has to follow the choice of answer; the 404 and
    // 405 bodies stay empty.
    response.prepare_payload();
  }

  asio::io_context io{1};
  Tcp::acceptor acceptor;
  Render render;
  // The server's thread only; oldest first.
  std::list<std::shared_ptr<Exchange>> open;
  bool acceptWaiting = false;
};

std::variant<std::unique_ptr<MetricsServer>, std::string> MetricsServer::start(
    const std::string& listen, Render render) {
  std::string text = listen;
  if (!text.empty() && text.find(':') == std::string::npos) text = "127.0.0.1:" + text;
  auto where = parseListenAddress(text);
  if (!where) return "invalid metrics listen address \"" + listen + "\"";
  std::unique_ptr<MetricsServer> server(new MetricsServer);
  auto impl = std::make_shared<Impl>();
  impl->render = std::move(render);
  beast::error_code ec;
  const Tcp::endpoint endpoint(asio::ip::make_address(where->host, ec), where->port);
  if (!ec) impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "cannot listen for metrics on " + listen + ": " + ec.message();
  const Tcp::endpoint local = impl->acceptor.local_endpoint(ec);
  const asio::ip::address bound = local.address();
  server->loopback_ = bound.is_loopback() ||
                      (bound.is_v6() && bound.to_v6().is_v4_mapped() &&
                       asio::ip::make_address_v4(asio::ip::v4_mapped, bound.to_v6()).is_loopback());
  server->local_ = (local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                            : local.address().to_string()) +
                   ":" + std::to_string(local.port());
  impl->acceptNext();
  server->impl_ = impl;
  server->thread_ = std::thread([impl] { impl->io.run(); });
  return server;
}

MetricsServer::~MetricsServer() {
  if (impl_) impl_->io.stop();
  if (thread_.joinable()) thread_.join();
  if (!impl_) return;
  // The handlers still queued hold the server's state, which holds their
  // loop: closing the listener and running the loop once more lets them end
  // (operation_aborted), so the state is released with them.
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  for (const auto& exchange : impl_->open) exchange->stream.socket().close(ignored);
  impl_->io.restart();
  impl_->io.poll();
  impl_->open.clear();
}

}  // namespace vantelmoor::dnsproxy::metrics
