// TLS connection to the DoH server, driven by hand on a non-blocking socket.
#include "tls_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "h2_session.h"
#include "http1_session.h"

namespace vantelmoor::dnsproxy::upstream {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

namespace {

// Bytes produced per pass before they are written; more waits for the next.
constexpr std::size_t kOutputLimit = 64 * 1024;
// One SSL_read: a full TLS record.
constexpr std::size_t kReadChunk = 16 * 1024;

// Lets a system message follow a step name in mid-sentence: "Connection refused" becomes
// "connection refused". The cast to unsigned char is needed because std::tolower is undefined for
// negative values other than EOF.
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

// The context carries a bare pointer to this cache, so the cache must outlive its use there. With
// OpenSSL's internal store off, new sessions reach the cache through the callback alone.
void SessionCache::attach(SSL_CTX* ctx) {
  SSL_CTX_set_app_data(ctx, this);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &SessionCache::onNewSession);
}

int SessionCache::onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* cache = static_cast<SessionCache*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (cache == nullptr) return 0;
  // Returning 1 keeps the reference OpenSSL passed in, and reset() drops the previous session.
  // Returning 0 above leaves the reference with OpenSSL, which then frees it.
  cache->newest_.reset(session);
  return 1;  // the cache owns it now
}

TlsConnection::TlsConnection(asio::io_context& ioc, SSL_CTX* ctx, const Target& target,
                             ExchangeSink& sink, ConnectionEvents& events, Clock::duration timeout,
                             std::string timeoutText, const ConnectionHealth& health,
                             std::shared_ptr<HostAddresses> addresses)
    : ioc_(ioc),
      ctx_(ctx),
      target_(target),
      sink_(sink),
      events_(events),
      timeout_(timeout),
      timeoutText_(std::move(timeoutText)),
      addresses_(std::move(addresses)),
      socket_(ioc),
      health_(health) {}

TlsConnection::~TlsConnection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

void TlsConnection::open() {
  // One deadline spans look-up, connect and handshake; checkTimeouts() enforces it while the state
  // is kConnecting.
  deadline_ = Clock::now() + timeout_;
  auto self = shared_from_this();
  if (target_.hostIsAddress) {
    // An address needs no look-up.
    boost::system::error_code ec;
    return connect({asio::ip::make_address(target_.host, ec)});
  }
  addresses_->resolve(ioc_, target_.host,
                      [self](const HostAddresses::Addresses& addresses, const std::string& error) {
                        if (self->state_ == State::kClosed) return;
                        if (addresses.empty()) {
                          return self->close("cannot resolve " + self->target_.host + ": " + error);
                        }
                        self->connect(addresses);
                      });
}

void TlsConnection::connect(const HostAddresses::Addresses& addresses) {
  // In the given order: the next address when one fails.
  const auto port = static_cast<std::uint16_t>(std::stoul(target_.port));
  std::vector<Tcp::endpoint> endpoints;
  endpoints.reserve(addresses.size());
  for (const auto& address : addresses) endpoints.emplace_back(address, port);
  asio::async_connect(
      socket_, endpoints,
      [self = shared_from_this()](const boost::system::error_code& ec, const Tcp::endpoint&) {
        if (self->state_ == State::kClosed) return;
        if (ec) return self->close(lowerFirst(ec.message()));
        self->handshake();
      });
}

void TlsConnection::handshake() {
  handshakeStarted_ = Clock::now();
  boost::system::error_code ignored;
  socket_.set_option(Tcp::no_delay(true), ignored);
  // Without this, SSL_do_handshake(), SSL_read() and SSL_write() could block the event loop
  // instead of returning WANT_READ or WANT_WRITE.
  socket_.non_blocking(true, ignored);
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, socket_.native_handle()) != 1) {
    return close("TLS setup failed");
  }
  // The name or address set here is what the certificate is matched against, so it must be in
  // place before the handshake. An address is matched against IP entries and sent without SNI,
  // which allows host names only.
  if (target_.hostIsAddress) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), target_.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, target_.host.c_str());
    SSL_set1_host(ssl_, target_.host.c_str());
  }
  // SSL_set_session() takes its own reference, so the cache may swap in a newer session during
  // this handshake.
  if (auto* cache = static_cast<SessionCache*>(SSL_CTX_get_app_data(ctx_));
      cache != nullptr && cache->newest() != nullptr) {
    SSL_set_session(ssl_, cache->newest());  // a fresh connection resumes the last session
  }
  SSL_set_connect_state(ssl_);
  // Step the handshake whenever the socket is ready for what OpenSSL wants.
  struct Stepper {
    // Each wait gets a copy of the Stepper, whose shared_ptr keeps the connection alive until the
    // handler runs.
    std::shared_ptr<TlsConnection> self;
    void operator()(const boost::system::error_code& ec = {}) const {
      TlsConnection& c = *self;
      if (c.state_ == State::kClosed) return;
      if (ec) return c.close("TLS handshake failed: " + lowerFirst(ec.message()));
      // SSL_get_error() also looks at the thread's error queue, so a stale entry would misreport
      // this call.
      ERR_clear_error();
      const int result = SSL_do_handshake(c.ssl_);
      if (result == 1) return c.becomeOpen();
      const int error = SSL_get_error(c.ssl_, result);
      if (error == SSL_ERROR_WANT_READ) return c.socket_.async_wait(Tcp::socket::wait_read, *this);
      if (error == SSL_ERROR_WANT_WRITE) {
        return c.socket_.async_wait(Tcp::socket::wait_write, *this);
      }
      c.close(c.tlsFailure("TLS handshake failed", result));
    }
  };
  Stepper{shared_from_this()}();
}

// Picks the most specific cause first: certificate verification, then OpenSSL's error queue, then
// a plain end of stream, then errno. An expired certificate thus reads "TLS handshake failed:
// certificate verify failed: certificate has expired". Call it straight after the failed step,
// before other calls change errno or the queue.
std::string TlsConnection::tlsFailure(const char* step, int result) {
  const long verify = SSL_get_verify_result(ssl_);
  if (verify != X509_V_OK) {
    return std::string(step) +
           ": certificate verify failed: " + X509_verify_cert_error_string(verify);
  }
  if (const unsigned long code = ERR_peek_last_error(); code != 0) {
    const char* reason = ERR_reason_error_string(code);
    return std::string(step) + ": " + (reason != nullptr ? reason : "TLS error");
  }
  if (result == 0) return std::string(step) + ": connection closed by the server";
  return std::string(step) + ": " + lowerFirst(std::strerror(errno));
}

void TlsConnection::becomeOpen() {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_, &protocol, &length);
  // ALPN names are not null-terminated, hence the length test. With no protocol agreed the length
  // is 0 and HTTP/1 is used.
  http2_ = length == 2 && protocol[0] == 'h' && protocol[1] == '2';
  try {
    if (http2_) {
      session_ = std::make_unique<H2Session>(target_, sink_,
                                             health_.streamsPerConnection != 0
                                                 ? health_.streamsPerConnection
                                                 : H2Session::kStreamLimit);
    } else {
      session_ = std::make_unique<Http1Session>(target_, sink_);
    }
  } catch (const std::bad_alloc&) {
    return close("out of memory");
  }
  // Set before the calls below, since waitReadable() and flush() do nothing in another state.
  state_ = State::kOpen;
  everReady_ = true;
  lastData_ = Clock::now();
  // A TLS 1.3 handshake is one round trip (1.2: two, an overestimate on the
  // safe side) plus the server's signature.
  sampleRoundTrip(lastData_ - handshakeStarted_);
  waitReadable();
  events_.pass(*this);
}

void TlsConnection::start(Exchange& exchange) {
  // While no exchange is active, silence is normal. Restarting lastData_ here keeps an idle hour
  // from counting as silence in checkTimeouts(); the ping test comes first because it needs the
  // old value.
  if (session_->active() == 0) {
    const Clock::time_point now = Clock::now();
    // Long idle: whatever was between us and the server (a NAT, a suspend,
    // another network) may have dropped it without a word.
    if (http2_ && started_ > 0 && now - lastData_ > health_.idleBeforePing) {
      sendPing(now, now + health_.pingTimeout);
    }
    lastData_ = now;
  }
  // Read before the increment: false for the first exchange, true for later ones.
  reusedRequest_ = started_ > 0;
  ++started_;
  exchange.session = session_.get();
  session_->start(exchange);
}

void TlsConnection::sendPing(Clock::time_point, Clock::time_point deadline) {
  // One PING at a time: a second call must not push back the deadline of the first.
  if (pingPending_ || !session_->ping()) return;
  pingPending_ = true;
  pingDeadline_ = deadline;
}

void TlsConnection::sampleRoundTrip(Clock::duration sample) {
  // Zero means no sample yet, so the first is taken whole. Later ones count for an eighth: 80 ms
  // smoothed and a 160 ms sample give (560 + 160) / 8 = 90 ms.
  smoothedRoundTrip_ = smoothedRoundTrip_ == Clock::duration::zero()
                           ? sample
                           : (7 * smoothedRoundTrip_ + sample) / 8;
}

void TlsConnection::retire(const std::string& reason) {
  retired_ = true;
  close(reason, CloseKind::kRetired);
}

void TlsConnection::waitReadable() {
  if (readArmed_ || state_ != State::kOpen) return;
  readArmed_ = true;
  socket_.async_wait(Tcp::socket::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       // Cleared first so that drain() can arm the next wait; the flag keeps two
                       // read waits from being pending together.
                       self->readArmed_ = false;
                       if (self->state_ != State::kOpen || ec) return;
                       self->drain();
                     });
}

void TlsConnection::waitWritable() {
  if (writeArmed_ || state_ != State::kOpen) return;
  writeArmed_ = true;
  socket_.async_wait(Tcp::socket::wait_write,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       self->writeArmed_ = false;
                       if (self->state_ != State::kOpen || ec) return;
                       // A read that wanted to write is resumed the same way.
                       self->drain();
                     });
}

void TlsConnection::drain() {
  // SSL_read until OpenSSL has nothing buffered and the socket nothing
  // waiting: with read-ahead, decrypted bytes inside OpenSSL show no
  // readiness on the socket.
  std::array<std::uint8_t, kReadChunk> buffer;
  auto self = shared_from_this();  // the session may close us
  // While set, flush() returns at once, so a call to it from inside receive() cannot write in the
  // middle of this loop.
  inPass_ = true;
  while (state_ == State::kOpen) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
    if (n > 0) {
      lastData_ = Clock::now();
      pingPending_ = false;  // any byte from the server shows it is there
      std::string error;
      if (!session_->receive(buffer.data(), static_cast<std::size_t>(n), error)) {
        inPass_ = false;
        return close(error);
      }
      if (const Clock::duration sample = session_->takePingRoundTrip();
          sample != Clock::duration::zero()) {
        sampleRoundTrip(sample);
      }
      continue;
    }
    const int error = SSL_get_error(ssl_, n);
    if (error == SSL_ERROR_WANT_READ) break;
    if (error == SSL_ERROR_WANT_WRITE) {
      waitWritable();
      break;
    }
    inPass_ = false;
    // The server's endings: a close_notify, or a system-level failure with an empty error queue
    // that is an end of stream or a reset. They get kByPeer, apart from real TLS errors.
    if (error == SSL_ERROR_ZERO_RETURN ||
        (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0 &&
         (n == 0 || errno == ECONNRESET))) {
      return close(n == 0 || error == SSL_ERROR_ZERO_RETURN ? "connection closed by the server"
                                                            : "connection reset by the server",
                   CloseKind::kByPeer);
    }
    return close(tlsFailure("TLS read failed", n));
  }
  inPass_ = false;
  if (state_ != State::kOpen) return;
  waitReadable();
  events_.pass(*this);
}

void TlsConnection::flush() {
  if (state_ != State::kOpen || inPass_) return;
  // A blocked SSL_write() must be repeated with the same bytes, so nothing is added to out_ until
  // it succeeds.
  if (!writeBlocked_) session_->produce(out_, kOutputLimit);
  while (!out_.empty()) {
    ERR_clear_error();
    const int n = SSL_write(ssl_, out_.data(), static_cast<int>(out_.size()));
    if (n > 0) {
      writeBlocked_ = false;
      // Dropping the whole buffer relies on SSL_write() being all or nothing, as it is unless
      // partial writes are enabled on the context.
      out_.clear();
      session_->produce(out_, kOutputLimit);
      continue;
    }
    const int error = SSL_get_error(ssl_, n);
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
      // OpenSSL keeps the record it built: offer the same bytes again.
      writeBlocked_ = true;
      // WANT_READ needs no wait here: becomeOpen() and drain() keep a read wait armed.
      if (error == SSL_ERROR_WANT_WRITE) waitWritable();
      return;
    }
    // A reset met by a write: the server closed the connection while it
    // was idle, as a read would have shown.
    const bool reset = error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0 &&
                       (errno == ECONNRESET || errno == EPIPE);
    return close(tlsFailure("TLS write failed", n),
                 reset ? CloseKind::kByPeer : CloseKind::kByClient);
  }
  if (session_->finished() && session_->active() == 0) close("connection closed");
}

void TlsConnection::close(const std::string& reason, CloseKind kind) {
  if (state_ == State::kClosed) return;
  // Set first so that calls coming back from the session or the events return at once. self keeps
  // the object alive if they drop the last reference, and closing the socket ends pending waits
  // with an error.
  state_ = State::kClosed;
  auto self = shared_from_this();
  boost::system::error_code ignored;
  socket_.close(ignored);
  if (session_) session_->close(reason, kind);
  events_.closed(*this, reason, everReady_);
}

void TlsConnection::checkTimeouts(Clock::time_point now) {
  if (state_ == State::kConnecting && now >= deadline_) {
    return close(std::string(ssl_ != nullptr ? "TLS handshake" : "connect") + " timed out after " +
                 timeoutText_);
  }
  if (state_ != State::kOpen) return;
  if (pingPending_ && now >= pingDeadline_) return retire("no answer to a PING");
  if (session_->active() == 0) return;
  const Clock::duration silence = now - lastData_;
  // The configured values are floors for the measured ones. With a smoothed round trip of 50 ms,
  // silence counts from max(200 ms, silenceBeforePing), and the answer is due within max(150 ms,
  // silencePingTimeout).
  if (http2_ &&
      silence >= std::max<Clock::duration>(4 * smoothedRoundTrip_, health_.silenceBeforePing)) {
    sendPing(now,
             now + std::max<Clock::duration>(3 * smoothedRoundTrip_, health_.silencePingTimeout));
  }
  // HTTP/1 has no PING, so silence itself retires the connection, though not on its first request,
  // where the server may just be slow.
  if (!http2_ && reusedRequest_ && silence >= health_.http1Silence) {
    return retire("no response on a reused connection");
  }
  if (silence >= timeout_) close("no data for " + timeoutText_);
}

}  // namespace vantelmoor::dnsproxy::upstream
