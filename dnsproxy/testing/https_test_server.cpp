// Boost.Beast does the HTTP/1.1 parsing and serialising and Asio/OpenSSL the
// TLS; what is written here is the scripting of misbehaviour (held, silent,
// cut-off and non-HTTP replies), which no library offers.
#include "testing/https_test_server.h"

#include <strings.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>
#include <sstream>

namespace vantelmoor::dnsproxy::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;

std::size_t RecordedRequest::headerCount(std::string_view name) const {
  return headerValues(name).size();
}

std::vector<std::string> RecordedRequest::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    // Lengths are compared first because strncasecmp looks at name.size() bytes only: without that
    // check, "Content" would match "Content-Type" on its first 7 characters.
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      values.push_back(value);
    }
  }
  return values;
}

Reply Reply::ok(std::string body, std::string contentType) {
  Reply reply;
  reply.body = std::move(body);
  reply.contentType = std::move(contentType);
  return reply;
}

Reply Reply::withStatus(unsigned status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

Reply Reply::never() {
  Reply reply;
  reply.kind = Kind::kNeverAnswer;
  return reply;
}

Reply Reply::cutOff(std::string body) {
  Reply reply;
  reply.kind = Kind::kCloseMidResponse;
  reply.body = std::move(body);
  return reply;
}

Reply Reply::rawBytes(std::string bytes) {
  Reply reply;
  reply.kind = Kind::kRaw;
  reply.body = std::move(bytes);
  return reply;
}

namespace {
// Impl stores Session pointers while Session's inline methods need Impl complete, so Session is
// only declared here and defined after Impl.
class Session;

// A response as bytes, for writing in pieces: the head as Beast writes it,
// and a chunked body framed by Beast's chunk and last-chunk writers (the
// trailers included).
std::string serialize(const http::response<http::string_body>& response, const Reply& reply) {
  std::ostringstream head;
  head << response.base();
  std::string bytes = head.str();
  const std::string& body = response.body();
  if (!reply.chunked) return bytes + body;
  const std::size_t count = std::max<std::size_t>(1, reply.chunks);
  // The size is rounded down and the last chunk takes the rest: 10 bytes in 3 chunks go out as 3,
  // 3 and 4. With more chunks than bytes each chunk has one byte, so 2 bytes in 5 chunks make just
  // 2. An empty body skips the loop, since a chunk of size zero would already mark the end of the
  // body.
  const std::size_t each = std::max<std::size_t>(1, body.size() / count);
  std::size_t at = 0;
  for (std::size_t i = 0; i < count && at < body.size(); ++i) {
    const std::size_t size = i + 1 == count ? body.size() - at : std::min(each, body.size() - at);
    bytes += beast::buffers_to_string(http::make_chunk(asio::buffer(body.data() + at, size)));
    at += size;
  }
  http::fields trailer;
  for (const std::string& field : reply.trailers) {
    const std::size_t colon = field.find(':');
    // Finds the value after the colon and its spaces. When nothing follows, the result is npos,
    // which must become an empty value because substr(npos) throws.
    const std::size_t value = field.find_first_not_of(' ', colon + 1);
    trailer.insert(field.substr(0, colon),
                   value == std::string::npos ? std::string() : field.substr(value));
  }
  bytes += beast::buffers_to_string(http::make_chunk_last(trailer));
  return bytes;
}
}  // namespace

// Everything that lives on the server's thread. Declaration order matters:
// held sessions and the acceptor are destroyed before the io_context.
class HttpsTestServer::Impl {
 public:
  // The acceptor's constructor binds and listens at once, so a port that cannot be opened throws
  // here. Asio turns on address reuse by default, which lets a fixed port be taken again while old
  // connections linger in TIME_WAIT.
  Impl(HttpsTestServer& owner, const TestCertificate& certificate, std::uint16_t port)
      : owner(owner),
        tls(asio::ssl::context::tls_server),
        acceptor(ioc, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
    tls.use_certificate_chain(asio::buffer(certificate.certificatePem));
    tls.use_private_key(asio::buffer(certificate.privateKeyPem), asio::ssl::context::pem);
  }

  void accept();
  Reply handle(RecordedRequest request) { return owner.record(std::move(request)); }
  void hold(std::shared_ptr<Session> session, Reply reply);
  void openGate();

  HttpsTestServer& owner;
  asio::io_context ioc;
  asio::ssl::context tls;
  Tcp::acceptor acceptor;
  // Read and written only on the server's thread, by onRequest() and openGate(), so it needs no
  // lock. Nothing sets it back to false.
  bool gateOpen = false;
  std::vector<std::pair<std::shared_ptr<Session>, Reply>> held;
};

namespace {

// One TLS connection: reads requests one after another and answers each as
// the handler says. Kept alive by the handler of its pending operation (or
// by the server's list of held replies).
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpsTestServer::Impl& server, Tcp::socket socket, std::size_t index)
      : server_(server), stream_(std::move(socket), server.tls), index_(index) {}

  // Separate from the constructor because shared_from_this() needs a shared_ptr that already owns
  // the object. If the handshake fails, no further operation starts and the session goes away with
  // its last reference.
  void start() {
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this()](beast::error_code ec) {
                              if (!ec) self->readRequest();
                            });
  }

  // Called straight from onRequest() or later from openGate(). Either way request_ still holds the
  // request being answered, because the next read starts only after this write completes. Version
  // and keep-alive come from it, so a client that sent "Connection: close" is closed after its
  // answer.
  void send(const Reply& reply) {
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(request_.version());
    response->result(reply.status);
    if (!reply.contentType.empty()) response->set(http::field::content_type, reply.contentType);
    response->keep_alive(request_.keep_alive());
    response->body() = reply.body;
    if (reply.chunked) {
      response->chunked(true);
    } else {
      response->prepare_payload();
    }
    if (!reply.trailers.empty()) {
      std::string names;
      for (const std::string& field : reply.trailers) {
        names += (names.empty() ? "" : ", ") + field.substr(0, field.find(':'));
      }
      response->set(http::field::trailer, names);
    }
    // Beast's message writer below gives no say over record size, chunk boundaries or trailer
    // fields, so such replies are laid out as bytes first. keepAlive is copied out because the
    // response does not outlive this call.
    if (reply.recordSize != 0 || reply.chunks > 1 || !reply.trailers.empty()) {
      const bool keepAlive = response->keep_alive();
      return writeInRecords(std::make_shared<std::string>(serialize(*response, reply)), 0,
                            reply.recordSize,
                            [self = shared_from_this(), keepAlive](beast::error_code ec) {
                              if (ec) return;
                              if (keepAlive) {
                                self->readRequest();
                              } else {
                                self->close();
                              }
                            });
    }
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        if (response->keep_alive()) {
                          self->readRequest();
                        } else {
                          self->close();
                        }
                      });
  }

 private:
  void readRequest() {
    // An empty message keeps anything of the previous request from carrying over. buffer_ is not
    // cleared, as it may already hold the first bytes of the next request.
    request_ = {};
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->onRequest();
                     });
  }

  void onRequest() {
    RecordedRequest recorded;
    recorded.method = std::string(request_.method_string());
    recorded.target = std::string(request_.target());
    for (const auto& field : request_) {
      recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    recorded.body = request_.body();
    recorded.connection = index_;
    Reply reply = server_.handle(std::move(recorded));
    switch (reply.kind) {
      case Reply::Kind::kRespond:
        // A held session has no operation pending, so a client that leaves meanwhile goes
        // unnoticed until the reply is written.
        if (reply.gated && !server_.gateOpen) {
          server_.hold(shared_from_this(), std::move(reply));
        } else {
          send(reply);
        }
        break;
      case Reply::Kind::kNeverAnswer:
        readRequest();  // nothing more comes; this keeps the connection open
        break;
      case Reply::Kind::kCloseMidResponse: {
        // The head announces the full length but half is sent: a 10-byte body is announced as 10
        // and stops after 5. Halving rounds down, so a 1-byte body sends the head alone. The
        // status is 200 whatever reply.status says.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + reply.contentType +
                                 "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                                 "\r\n\r\n";
        writeThenClose(head + reply.body.substr(0, reply.body.size() / 2));
        break;
      }
      case Reply::Kind::kRaw:
        writeThenClose(std::move(reply.body), reply.closeNotify, reply.recordSize);
        break;
    }
  }

  // closeNotify: TLS's orderly end first (what ends a close-delimited
  // body); without it the peer sees the connection cut.
  void writeThenClose(std::string bytes, bool closeNotify = false, std::size_t recordSize = 0) {
    writeInRecords(std::make_shared<std::string>(std::move(bytes)), 0, recordSize,
                   [self = shared_from_this(), closeNotify](beast::error_code ec) {
                     if (ec || !closeNotify) return self->close();
                     self->stream_.async_shutdown([self](beast::error_code) { self->close(); });
                   });
  }

  // Writes data from `offset` in writes of at most recordSize bytes (0:
  // one write), one after another: each write is one TLS record.
  void writeInRecords(std::shared_ptr<std::string> data, std::size_t offset, std::size_t recordSize,
                      std::function<void(beast::error_code)> done) {
    // With 10 bytes and recordSize 4, the writes start at offsets 0, 4 and 8 and carry 4, 4 and 2
    // bytes. Empty data reports success at once without writing.
    const std::size_t left = data->size() - offset;
    const std::size_t size = recordSize == 0 ? left : std::min(recordSize, left);
    if (size == 0) return done({});
    asio::async_write(stream_, asio::buffer(data->data() + offset, size),
                      [self = shared_from_this(), data, offset, size, recordSize,
                       done = std::move(done)](beast::error_code ec, std::size_t) mutable {
                        if (ec || offset + size == data->size()) return done(ec);
                        // The next write starts from the completion of the last, since two
                        // async_write operations on one stream must not overlap. data travels
                        // along because the buffers point into it.
                        self->writeInRecords(std::move(data), offset + size, recordSize,
                                             std::move(done));
                      });
  }

  // Drops the TCP connection without a TLS close_notify.
  void close() {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(Tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
  }

  HttpsTestServer::Impl& server_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::size_t index_;
};

}  // namespace

void HttpsTestServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, Tcp::socket socket) {
    if (ec) return;  // closed at shutdown, or out of descriptors: stop accepting
    // fetch_add returns the old value, so the first connection gets index 0. Counting happens
    // before the TLS handshake, so a connection whose handshake fails counts too.
    const std::size_t index = owner.connections_.fetch_add(1);
    std::make_shared<Session>(*this, std::move(socket), index)->start();
    accept();
  });
}

void HttpsTestServer::Impl::hold(std::shared_ptr<Session> session, Reply reply) {
  held.emplace_back(std::move(session), std::move(reply));
}

void HttpsTestServer::Impl::openGate() {
  gateOpen = true;
  // Starting a write never runs its completion handler inside the call, so held cannot grow during
  // this loop. send() copies what it needs from the reply, so the list can be cleared while writes
  // are under way.
  for (auto& [session, reply] : held) session->send(reply);
  held.clear();
}

HttpsTestServer::HttpsTestServer(const TestCertificate& certificate, Handler handler,
                                 std::uint16_t port)
    : handler_(std::move(handler)), impl_(std::make_unique<Impl>(*this, certificate, port)) {
  port_ = impl_->acceptor.local_endpoint().port();
  // Must come before run(), which returns at once when the io_context has no work; the thread
  // would then end.
  impl_->accept();
  thread_ = std::thread([this] { impl_->ioc.run(); });
}

HttpsTestServer::~HttpsTestServer() {
  // The order matters: stop() makes run() return, join() ensures no handler is still using Impl or
  // this object, and only then is Impl destroyed, dropping unfinished handlers and their sessions.
  impl_->ioc.stop();
  thread_.join();
  impl_.reset();
}

std::string HttpsTestServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpsTestServer::setHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void HttpsTestServer::openGate() {
  // Posted because the gate and the held replies belong to the server's thread; the call returns
  // without waiting for the replies to be sent.
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->openGate(); });
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HttpsTestServer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Counts requests since the server started, not since the call: after 2 requests, waiting for
  // one more takes n = 3.
  return requestSeen_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

Reply HttpsTestServer::record(RecordedRequest request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    // Copied under the lock but called outside it, so the handler may itself use requests() or
    // setHandler(), which take the same non-recursive mutex. Waiters are woken before it runs, so
    // waitForRequests() can return before the reply is chosen.
    handler = handler_;
  }
  requestSeen_.notify_all();
  return handler ? handler(request) : Reply::ok(std::move(request.body));
}

}  // namespace vantelmoor::dnsproxy::testing
