/*
 * Answers HTTP requests for the metrics text from a single thread running one io_context. start()
 * parses the address, binds and queues the first accept on the caller's thread, then gives the
 * loop to the new thread; accept, read, answer and write follow as completion handlers. Accepting
 * and serving share a count of open connections: the accept chain pauses at the limit and a
 * finished connection restarts it. The handlers own the state that contains their loop, so the
 * destructor stops, joins and drains in that order.
 */
#include "metrics_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <utility>

#include "linux_host.h"

namespace vantelmoor::dnsproxy::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;

struct MetricsServer::Impl : std::enable_shared_from_this<Impl> {
  Impl() : acceptor(io) {}

  void acceptNext() {
    if (open >= kMaxConnections) {
      acceptWaiting = true;  // resumed when a connection ends
      return;
    }
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, Tcp::socket socket) {
      // Closing the acceptor ends the chain here; accepting again would queue new work on a closed
      // socket. After another error the chain goes on without serving.
      if (ec == asio::error::operation_aborted) return;
      if (!ec) self->serve(std::move(socket));
      self->acceptNext();
    });
  }

  // One request, one answer, then the connection ends.
  void serve(Tcp::socket socket) {
    // Counted before the accept handler calls acceptNext(), so the eighth open connection already
    // pauses accepting. A failed read and a finished write each call ended() once to balance it.
    ++open;
    struct Exchange {
      explicit Exchange(Tcp::socket s) : stream(std::move(s)) {}
      beast::tcp_stream stream;
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::response<http::string_body> response;
    };
    auto exchange = std::make_shared<Exchange>(std::move(socket));
    // Set once and not renewed, so the read and the write share the same five seconds.
    exchange->stream.expires_after(std::chrono::seconds(5));
    http::async_read(exchange->stream, exchange->buffer, exchange->request,
                     [self = shared_from_this(), exchange](beast::error_code ec, std::size_t) {
                       if (ec) {
                         self->ended();
                         return;
                       }
                       self->answer(*exchange);
                       http::async_write(exchange->stream, exchange->response,
                                         [self, exchange](beast::error_code, std::size_t) {
                                           beast::error_code ignored;
                                           exchange->stream.socket().shutdown(
                                               Tcp::socket::shutdown_send, ignored);
                                           self->ended();
                                         });
                     });
  }

  template <class Exchange>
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

  void ended() {
    --open;
    if (acceptWaiting) {
      acceptWaiting = false;
      acceptNext();
    }
  }

  asio::io_context io{1};
  Tcp::acceptor acceptor;
  Render render;
  std::size_t open = 0;  // the server's thread only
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
  // The first step that fails leaves ec set and the later ones are skipped, so the message names
  // that first failure.
  const Tcp::endpoint endpoint(asio::ip::make_address(where->host, ec), where->port);
  if (!ec) impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "cannot listen for metrics on " + listen + ": " + ec.message();
  const Tcp::endpoint local = impl->acceptor.local_endpoint(ec);
  server->local_ = (local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                            : local.address().to_string()) +
                   ":" + std::to_string(local.port());
  // Queued before the thread starts, because run() returns at once when the loop has no work.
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
  // A stopped loop runs nothing until it is restarted; poll() then runs the handlers that are
  // ready without waiting for more.
  impl_->io.restart();
  impl_->io.poll();
}

}  // namespace vantelmoor::dnsproxy::metrics
