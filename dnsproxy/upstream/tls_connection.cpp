// TLS connection to the DoH server, driven by hand on a non-blocking socket.
#include "tls_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include "common/errno_text.h"
#include "h2_session.h"
#include "happy_eyeballs.h"
#include "http1_session.h"
#include "proxy_metrics.h"

namespace vantelmoor::dnsproxy::upstream {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

namespace {

// Bytes produced per pass before they are written; more waits for the next.
constexpr std::size_t kOutputLimit = 64 * 1024;
// One SSL_read: a full TLS record.
constexpr std::size_t kReadChunk = 16 * 1024;

// The cast through unsigned char is needed because tolower is undefined for a negative char; an
// empty text comes back as it is.
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

// The context keeps a bare pointer to this cache, so the cache must stay at its address for as
// long as connections use the context. With the internal store off, new sessions are kept through
// onNewSession() alone.
void SessionCache::attach(SSL_CTX* ctx) {
  SSL_CTX_set_app_data(ctx, this);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &SessionCache::onNewSession);
}

int SessionCache::onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* cache = static_cast<SessionCache*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (cache == nullptr) return 0;
  // A server may issue several sessions on one connection; the latest replaces the one before.
  // Returning 1 keeps the reference OpenSSL passed in, while 0 above leaves it to OpenSSL to
  // release.
  cache->newest_.reset(session);
  return 1;  // the cache owns it now
}

TlsConnection::TlsConnection(asio::io_context& ioc, SSL_CTX* ctx, const Target& target,
                             ExchangeSink& sink, ConnectionEvents& events, Clock::duration timeout,
                             std::string timeoutText, const ConnectionHealth& health,
                             std::shared_ptr<HostAddresses> addresses, Now now)
    : ioc_(ioc),
      ctx_(ctx),
      target_(target),
      sink_(sink),
      events_(events),
      timeout_(timeout),
      timeoutText_(std::move(timeoutText)),
      addresses_(std::move(addresses)),
      socket_(ioc),
      attemptTimer_(ioc),
      health_(health),
      now_(std::move(now)) {}

TlsConnection::~TlsConnection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

// Frees the SSL of an attempt that did not win; win() nulls the pointer when it moves the SSL to
// the connection, so there is one owner at a time.
TlsConnection::Attempt::~Attempt() {
  if (ssl != nullptr) SSL_free(ssl);
}

void TlsConnection::open() {
  // One deadline spans the look-up, all connection attempts and the handshake; checkTimeouts()
  // enforces it, and a later attempt does not extend it.
  deadline_ = now_() + timeout_;
  auto self = shared_from_this();
  if (target_.hostIsAddress) {
    // An address needs no look-up.
    boost::system::error_code ec;
    return connect({asio::ip::make_address(target_.host, ec)});
  }
  addresses_->resolve(ioc_, target_.host,
                      [self](const HostAddresses::Addresses& addresses, const std::string& error) {
                        // The time limit may have closed the connection while the look-up was
                        // running; its late answer must not start attempts.
                        if (self->state_ == State::kClosed) return;
                        if (addresses.empty()) {
                          return self->close("cannot resolve " + self->target_.host + ": " + error);
                        }
                        self->connect(addresses);
                      });
}

void TlsConnection::connect(const HostAddresses::Addresses& addresses) {
  order_ = interleaveFamilies(addresses);
  nextAddress_ = 0;
  startAttempt();
}

// Starts one attempt and arms the timer for the next, so attempts overlap. With three addresses
// and no answers, they start at zero, one and two delays; a failure brings the next start forward.
void TlsConnection::startAttempt() {
  if (nextAddress_ >= order_.size()) return;
  // The port must be decimal text, since stoul throws on anything else.
  const auto port = static_cast<std::uint16_t>(std::stoul(target_.port));
  auto attempt = std::make_shared<Attempt>(ioc_);
  attempt->address = order_[nextAddress_++];
  attempts_.push_back(attempt);
  attempt->socket.async_connect(
      Tcp::endpoint(attempt->address, port),
      [self = shared_from_this(), attempt](const boost::system::error_code& ec) {
        // Closing a socket still completes its pending wait, later and with an error. The `over`
        // mark keeps that completion from being counted as another failure.
        if (attempt->over || self->state_ != State::kConnecting) return;
        if (ec) return self->attemptFailed(attempt, lowerFirst(ec.message()));
        self->handshake(attempt);
      });
  if (nextAddress_ >= order_.size()) return;
  // No answer yet: the next address gets its turn after the delay, the
  // first attempt still running.
  attemptTimer_.expires_after(kConnectionAttemptDelay);
  attemptTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->state_ != State::kConnecting) return;
    self->startAttempt();
  });
}

// Drops one attempt and moves on to the next address. With two addresses both under way, the first
// failure just leaves the other running; the second closes the connection and supplies the reason
// reported.
void TlsConnection::attemptFailed(const std::shared_ptr<Attempt>& attempt,
                                  const std::string& reason) {
  attempt->over = true;
  boost::system::error_code ignored;
  attempt->socket.close(ignored);
  std::erase(attempts_, attempt);
  if (nextAddress_ < order_.size()) {
    attemptTimer_.cancel();  // a failure hands over at once
    return startAttempt();
  }
  if (attempts_.empty()) close(reason);  // the last one: every address failed
}

void TlsConnection::endAttempts() {
  attemptTimer_.cancel();
  for (const auto& attempt : attempts_) {
    // Marked before the socket closes, so handlers still to come for these attempts return at
    // once. The handlers hold their own references, so clearing the list does not destroy an
    // attempt under them.
    attempt->over = true;
    boost::system::error_code ignored;
    attempt->socket.close(ignored);
  }
  attempts_.clear();
}

void TlsConnection::handshake(const std::shared_ptr<Attempt>& attempt) {
  // Stays set once any attempt has got this far, even if that attempt fails; it selects the
  // wording of the time-out text in checkTimeouts().
  handshaking_ = true;
  attempt->handshakeStarted = now_();
  boost::system::error_code ignored;
  attempt->socket.set_option(Tcp::no_delay(true), ignored);
  // SSL_do_handshake() works on the raw descriptor and would otherwise block the event loop
  // instead of asking to wait.
  attempt->socket.non_blocking(true, ignored);
  // Stored in the attempt straight away, so its destructor frees the SSL on every early return
  // below.
  SSL* ssl = attempt->ssl = SSL_new(ctx_);
  if (ssl == nullptr || SSL_set_fd(ssl, attempt->socket.native_handle()) != 1) {
    return attemptFailed(attempt, "TLS setup failed");
  }
  if (target_.hostIsAddress) {
    // For an address, the certificate is matched against its IP entries, and no server name is
    // sent, as SNI carries DNS names only.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, target_.host.c_str());
    SSL_set1_host(ssl, target_.host.c_str());
  }
  if (auto* cache = static_cast<SessionCache*>(SSL_CTX_get_app_data(ctx_));
      cache != nullptr && cache->newest() != nullptr) {
    SSL_set_session(ssl, cache->newest());  // a fresh connection resumes the last session
  }
  SSL_set_connect_state(ssl);
  // Step the handshake whenever the socket is ready for what OpenSSL wants.
  struct Stepper {
    std::shared_ptr<TlsConnection> self;
    std::shared_ptr<Attempt> attempt;
    // Each wait is given a copy of this object, whose pointers keep the connection and the attempt
    // alive until it fires. The default argument lets the first step run directly, without waiting
    // for the socket.
    void operator()(const boost::system::error_code& ec = {}) const {
      TlsConnection& c = *self;
      if (attempt->over || c.state_ != State::kConnecting) return;
      if (ec) return c.attemptFailed(attempt, "TLS handshake failed: " + lowerFirst(ec.message()));
      // SSL_get_error() also looks at the thread's error queue, so an entry left by another
      // connection could be taken for a failure of this one.
      ERR_clear_error();
      const int result = SSL_do_handshake(attempt->ssl);
      // Saved at once, because the calls that follow may overwrite errno before tlsFailure()
      // describes it.
      const int savedErrno = errno;
      if (result == 1) return c.win(attempt);
      const int error = SSL_get_error(attempt->ssl, result);
      if (error == SSL_ERROR_WANT_READ) {
        return attempt->socket.async_wait(Tcp::socket::wait_read, *this);
      }
      if (error == SSL_ERROR_WANT_WRITE) {
        return attempt->socket.async_wait(Tcp::socket::wait_write, *this);
      }
      c.attemptFailed(attempt,
                      tlsFailure(attempt->ssl, "TLS handshake failed", result, savedErrno));
    }
  };
  Stepper{shared_from_this(), attempt}();
}

// Several handshakes may run side by side; the first to complete comes here. The winner must leave
// attempts_ before endAttempts(), which would otherwise close its socket. Moving the socket keeps
// its descriptor, so the one set in the SSL remains valid.
void TlsConnection::win(const std::shared_ptr<Attempt>& attempt) {
  attempt->over = true;
  std::erase(attempts_, attempt);
  endAttempts();  // the others lose
  socket_ = std::move(attempt->socket);
  ssl_ = attempt->ssl;
  handshakeStarted_ = attempt->handshakeStarted;
  attempt->ssl = nullptr;
  // The next connection to the host tries first the address that answered.
  if (!target_.hostIsAddress && addresses_) addresses_->prefer(target_.host, attempt->address);
  becomeOpen();
}

// Picks the most specific cause available: the certificate check, then OpenSSL's queued error,
// then an end of stream, and last errno. A rejected certificate thus reads "TLS handshake failed:
// certificate verify failed: ..." rather than as a general handshake error.
std::string TlsConnection::tlsFailure(SSL* ssl, const char* step, int result, int error) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return std::string(step) +
           ": certificate verify failed: " + X509_verify_cert_error_string(verify);
  }
  if (const unsigned long code = ERR_peek_last_error(); code != 0) {
    const char* reason = ERR_reason_error_string(code);
    return std::string(step) + ": " + (reason != nullptr ? reason : "TLS error");
  }
  if (result == 0) return std::string(step) + ": connection closed by the server";
  return std::string(step) + ": " + common::errnoTextLower(error);
}

void TlsConnection::becomeOpen() {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_, &protocol, &length);
  // The ALPN name is not null-terminated, so its length is checked before its bytes. If the server
  // chose no protocol the length is 0 and HTTP/1.1 is used.
  http2_ = length == 2 && protocol[0] == 'h' && protocol[1] == '2';
  try {
    if (http2_) {
      session_ = std::make_unique<H2Session>(target_, sink_,
                                             health_.streamsPerConnection != 0
                                                 ? health_.streamsPerConnection
                                                 : H2Session::kStreamLimit,
                                             now_);
    } else {
      session_ = std::make_unique<Http1Session>(target_, sink_);
    }
  } catch (const std::bad_alloc&) {
    // session_ is still null here, so close() does not subtract a connection that the metrics have
    // not yet counted.
    return close("out of memory");
  }
  metrics::add(http2_ ? metrics::Counter::kUpstreamConnectionsHttp2
                      : metrics::Counter::kUpstreamConnectionsHttp1);
  // Must precede waitReadable(), which does nothing unless the connection is open.
  state_ = State::kOpen;
  everReady_ = true;
  lastData_ = now_();
  // A TLS 1.3 handshake is one round trip (1.2: two, an overestimate on the
  // safe side) plus the server's signature.
  sampleRoundTrip(lastData_ - handshakeStarted_);
  waitReadable();
  events_.pass(*this);
}

void TlsConnection::start(Exchange& exchange) {
  // While nothing was in flight, silence meant nothing. The idle time is measured first, then
  // lastData_ is reset; otherwise a request after ten idle minutes would look ten minutes late at
  // the next checkTimeouts().
  if (session_->active() == 0) {
    const Clock::time_point now = now_();
    // Long idle: whatever was between us and the server (a NAT, a suspend,
    // another network) may have dropped it without a word.
    if (http2_ && started_ > 0 && now - lastData_ > health_.idleBeforePing) {
      sendPing(now, now + health_.pingTimeout);
    }
    lastData_ = now;
  }
  ++started_;
  exchange.session = session_.get();
  session_->start(exchange);
}

// At most one PING is outstanding. checkTimeouts() may ask again on every call during a silence,
// and returning early keeps the first deadline from being pushed back each time.
void TlsConnection::sendPing(Clock::time_point, Clock::time_point deadline) {
  if (pingPending_ || !session_->ping()) return;
  pingPending_ = true;
  pingDeadline_ = deadline;
}

// A moving average that gives a new sample one eighth of the weight; zero means no sample yet.
// After 40 ms, a sample of 80 ms gives (7 * 40 + 80) / 8 = 45 ms.
void TlsConnection::sampleRoundTrip(Clock::duration sample) {
  smoothedRoundTrip_ = smoothedRoundTrip_ == Clock::duration::zero()
                           ? sample
                           : (7 * smoothedRoundTrip_ + sample) / 8;
}

bool TlsConnection::unacknowledgedFor(Clock::duration wait) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return false;  // no evidence: the request time-out still applies
  }
  // The kernel reports tcpi_rtt in microseconds and tcpi_last_ack_recv in milliseconds. With a
  // wait of 1 s and a kernel round trip of 400 ms, the last acknowledgement must be at least 1.2 s
  // old.
  const auto kernelWait =
      std::max(wait, std::chrono::duration_cast<Clock::duration>(
                         std::chrono::microseconds(3 * static_cast<std::int64_t>(info.tcpi_rtt))));
  return info.tcpi_unacked > 0 && std::chrono::milliseconds(info.tcpi_last_ack_recv) >= kernelWait;
}

void TlsConnection::retire(const std::string& reason) {
  // Set before close(), which reports to events_ before it returns, so that the mark is already
  // visible there.
  retired_ = true;
  close(reason, CloseKind::kRetired);
}

void TlsConnection::waitReadable() {
  // One read wait at a time; the handler clears the mark first so that drain() can arm the next.
  if (readArmed_ || state_ != State::kOpen) return;
  readArmed_ = true;
  socket_.async_wait(Tcp::socket::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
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
  // Makes flush() return at once if it is called while received bytes are being handled. Every way
  // out of the loop has to clear it, or nothing more would be written.
  inPass_ = true;
  // The state is checked again each time round, since receive() may have led to close().
  while (state_ == State::kOpen) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
    const int savedErrno = errno;
    if (n > 0) {
      lastData_ = now_();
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
    // A TLS close_notify, a bare end of stream and a reset are all reported as kByPeer, unlike
    // other read failures, which go through tlsFailure().
    if (error == SSL_ERROR_ZERO_RETURN ||
        (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0 &&
         (n == 0 || savedErrno == ECONNRESET))) {
      return close(n == 0 || error == SSL_ERROR_ZERO_RETURN ? "connection closed by the server"
                                                            : "connection reset by the server",
                   CloseKind::kByPeer);
    }
    return close(tlsFailure(ssl_, "TLS read failed", n, savedErrno));
  }
  inPass_ = false;
  if (state_ != State::kOpen) return;
  waitReadable();
  events_.pass(*this);
}

void TlsConnection::flush() {
  if (state_ != State::kOpen || inPass_) return;
  // After a blocked write out_ must stay as it is, because OpenSSL expects the retry to present
  // the same data; producing more would change it.
  if (!writeBlocked_) session_->produce(out_, kOutputLimit);
  while (!out_.empty()) {
    ERR_clear_error();
    const int n = SSL_write(ssl_, out_.data(), static_cast<int>(out_.size()));
    const int savedErrno = errno;
    if (n > 0) {
      writeBlocked_ = false;
      // Clearing everything relies on SSL_write() having taken the whole buffer, which holds as
      // long as partial writes are not enabled on the context. The session then refills out_ until
      // it has no more to send.
      out_.clear();
      session_->produce(out_, kOutputLimit);
      continue;
    }
    const int error = SSL_get_error(ssl_, n);
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
      // OpenSSL keeps the record it built: offer the same bytes again.
      writeBlocked_ = true;
      // WANT_READ needs no wait of its own: becomeOpen() and drain() leave a read wait armed while
      // the connection is open.
      if (error == SSL_ERROR_WANT_WRITE) waitWritable();
      return;
    }
    // A reset met by a write: the server closed the connection while it
    // was idle, as a read would have shown.
    const bool reset = error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0 &&
                       (savedErrno == ECONNRESET || savedErrno == EPIPE);
    return close(tlsFailure(ssl_, "TLS write failed", n, savedErrno),
                 reset ? CloseKind::kByPeer : CloseKind::kByClient);
  }
  // Reached once all output is written, so a session that takes no more exchanges still gets its
  // last bytes out.
  if (session_->finished() && session_->active() == 0) close("connection closed");
}

void TlsConnection::close(const std::string& reason, CloseKind kind) {
  if (state_ == State::kClosed) return;
  // Set before anything else, so a call to close() from the session or from events_ returns at
  // once. `self` keeps the object alive if the owner drops its reference during closed().
  state_ = State::kClosed;
  auto self = shared_from_this();
  endAttempts();
  boost::system::error_code ignored;
  socket_.close(ignored);
  // A session exists only if becomeOpen() counted the connection, so this balances its add(). The
  // session learns of the end before the owner does.
  if (session_) {
    metrics::sub(http2_ ? metrics::Counter::kUpstreamConnectionsHttp2
                        : metrics::Counter::kUpstreamConnectionsHttp1);
    session_->close(reason, kind);
  }
  events_.closed(*this, reason, everReady_);
}

// Acts only when called, as no timer is armed here; the caller's interval sets how promptly a
// limit takes effect.
void TlsConnection::checkTimeouts(Clock::time_point now) {
  if (state_ == State::kConnecting && now >= deadline_) {
    return close(std::string(handshaking_ ? "TLS handshake" : "connect") + " timed out after " +
                 timeoutText_);
  }
  if (state_ != State::kOpen) return;
  // Checked before the idle return below, so an unanswered PING retires the connection even after
  // its last exchange has ended.
  if (pingPending_ && now >= pingDeadline_) return retire("no answer to a PING");
  if (session_->active() == 0) return;
  const Clock::duration silence = now - lastData_;
  // With a smoothed round trip of 200 ms, a PING goes out after 800 ms of silence, or after
  // silenceBeforePing if that is longer.
  if (http2_ &&
      silence >= std::max<Clock::duration>(4 * smoothedRoundTrip_, health_.silenceBeforePing)) {
    sendPing(now,
             now + std::max<Clock::duration>(3 * smoothedRoundTrip_, health_.silencePingTimeout));
  }
  // HTTP/1.1 has no PING: the kernel tells a dead path from a slow server.
  // A live server's kernel acknowledges the request's bytes however long
  // its answer takes; bytes left unacknowledged while nothing at all came
  // back for 3 round trips (at least silencePingTimeout) mean the path or
  // the host is gone.
  if (!http2_) {
    const Clock::duration wait =
        std::max<Clock::duration>(3 * smoothedRoundTrip_, health_.silencePingTimeout);
    // The silence test comes first, which spares the system call while data is flowing.
    if (silence >= wait && unacknowledgedFor(wait)) {
      return retire("request unacknowledged by the server's host");
    }
  }
  // The limit applies to silence, not to an exchange's total time: any received bytes restart it,
  // so a slow answer that keeps arriving is not cut off.
  if (silence >= timeout_) close("no data for " + timeoutText_);
}

}  // namespace vantelmoor::dnsproxy::upstream
