// The DoH resolver's engine: one event loop's queue and connections.
//
// HTTP/2 framing is nghttp2's (h2_session), HTTP/1.1 parsing Beast's
// (http1_session), TLS OpenSSL's (tls_connection). Written here is what no
// library does for this contract: the queue in order with a time limit per
// exchange, the connection pool within its limit, the event-loop pass
// (take every submission, start what fits, flush each connection once) and
// the mapping of outcomes onto DoHError.
#include "doh_engine.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cmath>
#include <cstdio>
#include <utility>

#include "io_threads.h"

namespace vantelmoor::dnsproxy {

namespace asio = boost::asio;
using upstream::Clock;
using upstream::Exchange;
using upstream::TlsConnection;

namespace {

// Answer buffers larger than this are not kept in an idle exchange.
constexpr std::size_t kMaxIdleBodyCapacity = 4096;

// "5 s", "0.3 s".
std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

}  // namespace

void DoHResolver::waitForReleasedThreads() { upstream::IoThreads::process().waitForReleased(); }

DoHResolver::Engine::Engine(std::shared_ptr<UpstreamSelector> selector, double requestTimeout,
                            std::size_t maxConnections, const ConnectionHealth& health,
                            const UpstreamOptions& upstream,
                            std::shared_ptr<upstream::HostAddresses> addresses,
                            std::shared_ptr<boost::asio::io_context> loop, Now now)
    : requestTimeout_(requestTimeout),
      maxConnections_(std::max<std::size_t>(1, maxConnections)),
      timeout_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(requestTimeout))),
      totalTimeout_(2 * timeout_),
      timeoutText_(secondsText(requestTimeout)),
      totalText_(secondsText(2 * requestTimeout)),
      logger_(kLogSubsystem, "doh"),
      now_(std::move(now)),
      health_(health),
      windowText_(secondsText(std::chrono::duration<double>(health.twoDeathsWithin).count())),
      selector_(std::move(selector)),
      addresses_(std::move(addresses)),
      ownLoop_(loop == nullptr),
      ioc_(ownLoop_ ? std::make_shared<boost::asio::io_context>(1) : std::move(loop)) {
  // A context (and so a session cache) per upstream: a TLS session is only
  // ever resumed with the host that issued it.
  upstreams_.reserve(selector_->size());
  for (std::size_t i = 0; i < selector_->size(); ++i) {
    auto& up = *upstreams_.emplace_back(std::make_unique<Upstream>(health));
    up.meter = metrics::upstreamMeter(selector_->endpoint(i));
    up.target = upstream::parseTarget(selector_->endpoint(i), up.brokenReason);
    if (up.target) up.ctx = upstream::makeSslContext(up.brokenReason);
    if (up.ctx && !addresses_) {
      auto servers = parseBootstrapServers(upstream.bootstrapServers);
      up.brokenReason = "invalid bootstrap DNS server " + std::get<std::string>(servers);
      up.ctx.reset();
    }
    if (up.ctx) up.sessions.attach(up.ctx.get());
  }
  if (ownLoop_) work_.emplace(ioc_->get_executor());
  timer_.emplace(*ioc_);
  connectTimer_.emplace(*ioc_);
  probeTimer_.emplace(*ioc_);
}

DoHResolver::Engine::~Engine() = default;

void DoHResolver::Engine::submit(Bytes message, std::function<void(QueryResult)> done) {
  load_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  pending_.push_back(Submission{std::move(message), std::move(done), now_()});
  if (!wakePosted_) {
    wakePosted_ = true;
    asio::post(*ioc_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->takeSubmissions();
    });
  }
}

void DoHResolver::Engine::release() {
  if (ownLoop_) upstream::IoThreads::process().released();
  std::lock_guard lock(mu_);
  released_ = true;
  asio::post(*ioc_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->finishIfReleased();
  });
}

void DoHResolver::Engine::retireAll() {
  // Weakly held: the caller (the network watcher's thread) may hold the
  // engine's last reference only for this call, and on a loop of someone
  // else's the engine may be let go before this handler runs.
  asio::post(*ioc_, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self || self->shutDown_) return;
    self->retireConnectionsNow();
  });
}

void DoHResolver::Engine::retireConnectionsNow() {
  retiringForNetwork_ = true;
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    if (connections_[i].connection->state() != TlsConnection::State::kClosed) {
      connections_[i].connection->retire("network changed");
    }
  }
  retiringForNetwork_ = false;
  // A change of network is no failure of the servers: connect at once,
  // and see whether the primary can be reached now.
  for (auto& up : upstreams_) {
    up->backoff.reset();
    up->nextConnect = {};
    up->died = false;
  }
  if (upstreams_.size() > 1) selector_->networkChanged();
  runPass();
  finishIfReleased();
}

void DoHResolver::Engine::startThread(const std::shared_ptr<Engine>& engine) {
  upstream::IoThreads::process().start([engine]() mutable { Engine::run(std::move(engine)); });
}

void DoHResolver::Engine::keepOnLoop(const std::shared_ptr<Engine>& engine) {
  engine->self_ = engine;
}

void DoHResolver::Engine::run(std::shared_ptr<Engine> self) {
  self->ioc_->run();
  // Free the connections and OpenSSL state on this thread, before it ends.
  self->connections_.clear();
  self.reset();
}

void DoHResolver::Engine::takeSubmissions() {
  {
    std::lock_guard lock(mu_);
    batch_.swap(pending_);
    wakePosted_ = false;
  }
  for (Submission& submission : batch_) {
    Exchange& exchange = acquire();
    exchange.retried = false;
    exchange.refusedBy = nullptr;
    exchange.request = std::move(submission.message);
    exchange.done = std::move(submission.done);
    exchange.deadline = submission.submitted + totalTimeout_;
    if (upstreams_.size() == 1 && !upstreams_[0]->usable()) {
      complete(exchange, transportError(upstreams_[0]->brokenReason));
      continue;
    }
    waiting_.pushBack(exchange);
  }
  batch_.clear();
  runPass();
  finishIfReleased();
}

void DoHResolver::Engine::schedulePass() {
  if (passPosted_ || shutDown_) return;
  passPosted_ = true;
  asio::post(*ioc_, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    self->passPosted_ = false;
    self->runPass();
    self->finishIfReleased();
  });
}

void DoHResolver::Engine::runPass() {
  std::erase_if(connections_, [](const Link& link) {
    return link.connection->state() == TlsConnection::State::kClosed;
  });
  dispatch();
  // Connections to an upstream no longer in use end once they are idle.
  const std::size_t current = selector_->current();
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    TlsConnection& connection = *connections_[i].connection;
    if (connections_[i].upstream != current && &connection != probe_ &&
        connection.state() == TlsConnection::State::kOpen && connection.session()->active() == 0) {
      connection.close("upstream switched");
    }
  }
  for (std::size_t i = 0; i < connections_.size(); ++i) connections_[i].connection->flush();
  scheduleProbe();
  // The time-outs run while exchanges exist, and while the primary's probe
  // connects (it carries none).
  if (!waiting_.empty() || slots_.size() > idle_.size() || probe_ != nullptr) armTimer();
}

void DoHResolver::Engine::dispatch() {
  const std::size_t current = selector_->current();
  while (!waiting_.empty()) {
    // The first connection with room, unless the exchange was refused on
    // it and another has room.
    const upstream::Session* avoid = waiting_.front().refusedBy;
    TlsConnection* chosen = nullptr;
    for (const Link& link : connections_) {
      const TlsConnection& connection = *link.connection;
      if (link.upstream == current && connection.state() == TlsConnection::State::kOpen &&
          !connection.spent() && connection.session()->canStart()) {
        if (chosen == nullptr) chosen = link.connection.get();
        if (connection.session() != avoid) {
          chosen = link.connection.get();
          break;
        }
      }
    }
    if (chosen == nullptr) break;
    Exchange& exchange = waiting_.front();
    waiting_.popFront();
    exchange.reset();
    exchange.upstream = current;
    chosen->start(exchange);
  }
  if (!waiting_.empty() || needsReplacement(current)) openConnectionIfNeeded(current);
}

bool DoHResolver::Engine::needsReplacement(std::size_t current) const {
  bool carrying = false;
  for (const Link& link : connections_) {
    if (link.upstream != current) continue;
    const auto& connection = link.connection;
    if (connection->state() == TlsConnection::State::kConnecting) return false;
    if (connection->state() != TlsConnection::State::kOpen) continue;
    if (!connection->spent()) return false;
    if (connection->session()->active() > 0) carrying = true;
  }
  return carrying;
}

void DoHResolver::Engine::openConnectionIfNeeded(std::size_t current) {
  std::size_t usable = 0;
  std::size_t live = 0;
  for (const Link& link : connections_) {
    const TlsConnection& connection = *link.connection;
    if (connection.state() == TlsConnection::State::kClosed) continue;
    ++live;
    if (link.upstream != current) continue;
    if (connection.state() == TlsConnection::State::kConnecting) return;  // it takes the queue
    if (!connection.spent()) ++usable;
  }
  // A spent connection still finishing its exchanges (GOAWAY, stream ids
  // used up) counts against the limit only twice over: it closes once they
  // are done or their time is up.
  if (usable >= maxConnections_ || live >= 2 * maxConnections_) return;
  Upstream& up = *upstreams_[current];
  if (!up.usable()) {
    connectFailed(current, up.brokenReason, nullptr);
    return schedulePass();  // the queue, if any is left, goes on to the next upstream
  }
  if (now_() < up.nextConnect) {
    // Backing off after a failed connect: the queue waits for the next
    // attempt (its deadlines still hold); a failed attempt fails it.
    if (!connectTimerArmed_ && !shutDown_) {
      connectTimerArmed_ = true;
      connectTimer_->expires_after(up.nextConnect - now_());
      connectTimer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        const auto self = weak.lock();
        if (!self) return;
        self->connectTimerArmed_ = false;
        if (ec || self->shutDown_) return;
        self->runPass();
        self->finishIfReleased();
      });
    }
    return;
  }
  addConnection(current).open();
}

TlsConnection& DoHResolver::Engine::addConnection(std::size_t index) {
  const Upstream& up = *upstreams_[index];
  auto connection =
      std::make_shared<TlsConnection>(*ioc_, up.ctx.get(), *up.target, *this, *this, timeout_,
                                      timeoutText_, health_, addresses_, now_);
  connections_.push_back(Link{connection, index, now_()});
  return *connection;
}

DoHResolver::Engine::Link* DoHResolver::Engine::linkOf(const TlsConnection& connection) {
  const auto it = std::find_if(connections_.begin(), connections_.end(), [&](const Link& link) {
    return link.connection.get() == &connection;
  });
  return it == connections_.end() ? nullptr : &*it;
}

void DoHResolver::Engine::pass(TlsConnection& connection) {
  const Link* link = linkOf(connection);
  if (link != nullptr && connection.state() == TlsConnection::State::kOpen) {
    Upstream& up = *upstreams_[link->upstream];
    up.backoff.reset();
    up.nextConnect = {};
    if (&connection == probe_) {
      probe_ = nullptr;
      selector_->probeEnded(true, false);  // the primary is back: it takes the traffic
    }
  }
  runPass();
}

void DoHResolver::Engine::closed(TlsConnection& connection, const std::string& reason,
                                 bool everReady) {
  const Link* link = linkOf(connection);
  if (&connection == probe_) {
    probe_ = nullptr;
    selector_->probeEnded(false, shutDown_);
  } else if (link == nullptr) {
    // Not ours any more: nothing to count.
  } else if (!everReady && !shutDown_ && !connection.retired()) {
    connectFailed(link->upstream, reason, &connection);
  } else if (connection.retired() && !retiringForNetwork_ && !shutDown_) {
    noteDeath(*link, reason);
  }
  schedulePass();
}

void DoHResolver::Engine::connectFailed(std::size_t index, const std::string& reason,
                                        const TlsConnection* except) {
  Upstream& up = *upstreams_[index];
  up.nextConnect = now_() + up.backoff.fail();
  const UpstreamSelector::Left left = selector_->leave(index, "cannot be reached (" + reason + ")");
  if (!left.roundEnded) return;  // another upstream takes the queue
  // Nothing could be sent: unless another connection is up, the queue
  // fails with the reason rather than retrying the same failure.
  const bool otherOpen = std::any_of(connections_.begin(), connections_.end(), [&](const Link& l) {
    return l.connection.get() != except && l.upstream == left.current &&
           l.connection->state() == TlsConnection::State::kOpen;
  });
  if (!otherOpen) {
    for (Exchange* exchange : waiting_.takeAll()) complete(*exchange, transportError(reason));
  }
}

void DoHResolver::Engine::noteDeath(const Link& link, const std::string& reason) {
  Upstream& up = *upstreams_[link.upstream];
  if (up.died && link.opened < up.lastDeath) return;  // died with the first one
  const Clock::time_point now = now_();
  if (up.died && now - up.lastDeath <= health_.twoDeathsWithin) {
    up.died = false;
    selector_->leave(link.upstream, "died twice within " + windowText_ + " (" + reason + ")");
    return;
  }
  up.died = true;
  up.lastDeath = now;
}

void DoHResolver::Engine::scheduleProbe() {
  if (shutDown_ || upstreams_.size() < 2 || probe_ != nullptr || probeTimerArmed_ ||
      selector_->current() == 0) {
    return;
  }
  const UpstreamSelector::ProbeTurn turn = selector_->claimProbe(now_());
  if (turn.probeNow) return startProbe();
  if (!turn.askAt) return;  // another engine is probing
  probeTimerArmed_ = true;
  probeTimer_->expires_after(*turn.askAt - now_());
  probeTimer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    const auto self = weak.lock();
    if (!self) return;
    self->probeTimerArmed_ = false;
    if (ec || self->shutDown_) return;
    self->scheduleProbe();
  });
}

void DoHResolver::Engine::startProbe() {
  Upstream& primary = *upstreams_[0];
  if (!primary.usable()) {
    selector_->probeEnded(false, false);
    return scheduleProbe();
  }
  // A connection like any other: once ready it carries the traffic. Its
  // connect time-out runs on the timer, which nothing else may be running
  // when the probe starts from its own timer with no exchange about.
  probe_ = &addConnection(0);
  probe_->open();
  armTimer();
}

void DoHResolver::Engine::armTimer() {
  if (timerArmed_ || shutDown_) return;
  timerArmed_ = true;
  // Fine enough for the time-outs and the health checks (a fifth of the
  // shortest of their times).
  const Clock::duration shortest = std::min<Clock::duration>(
      {timeout_ / 2, health_.pingTimeout, health_.silenceBeforePing, health_.silencePingTimeout});
  const auto tick = std::clamp<Clock::duration>(shortest / 5, std::chrono::milliseconds(10),
                                                std::chrono::milliseconds(500));
  timer_->expires_after(tick);
  timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    const auto self = weak.lock();
    if (!self) return;
    self->timerArmed_ = false;
    if (ec || self->shutDown_) return;
    self->onTick();
  });
}

void DoHResolver::Engine::onTick() {
  const Clock::time_point now = now_();
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    connections_[i].connection->checkTimeouts(now);
  }
  for (Exchange* exchange : waiting_.takeExpired(now)) {
    complete(*exchange, transportError("no answer within " + totalText_));
  }
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Exchange& exchange = *slots_[i];
    if (!exchange.onConnection || exchange.deadline > now) continue;
    upstream::Session* session = exchange.session;
    if (!session->abandon(exchange)) {
      for (std::size_t c = 0; c < connections_.size(); ++c) {
        TlsConnection& connection = *connections_[c].connection;
        if (connection.session() == session) connection.close("request abandoned");
      }
    }
    complete(exchange, transportError("no answer within " + totalText_));
  }
  runPass();
  finishIfReleased();
}

void DoHResolver::Engine::finishIfReleased() {
  if (shutDown_ || !waiting_.empty() || slots_.size() > idle_.size()) return;
  {
    std::lock_guard lock(mu_);
    if (!released_ || !pending_.empty()) return;
  }
  shutDown_ = true;
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    connections_[i].connection->close("resolver released");
  }
  if (timer_) timer_->cancel();
  if (connectTimer_) connectTimer_->cancel();
  if (probeTimer_) probeTimer_->cancel();
  work_.reset();
  // On a loop of someone else's: let go of the engine after the handlers
  // already queued for it (the timer's cancellation among them) have run.
  if (self_) asio::post(*ioc_, [keep = std::move(self_)] {});
}

Exchange& DoHResolver::Engine::acquire() {
  if (idle_.empty()) {
    slots_.push_back(std::make_unique<Exchange>());
    return *slots_.back();
  }
  Exchange* exchange = idle_.back();
  idle_.pop_back();
  return *exchange;
}

void DoHResolver::Engine::complete(Exchange& exchange, QueryResult result) {
  const std::size_t upstream =
      exchange.upstream != Exchange::kNotHanded ? exchange.upstream : selector_->current();
  if (metrics::UpstreamMeter* meter = upstreams_[upstream]->meter) {
    meter->count(metrics::UpstreamMeter::outcomeOf(result));
  }
  auto done = std::move(exchange.done);
  exchange.done = nullptr;
  exchange.upstream = Exchange::kNotHanded;
  exchange.reset();
  if (exchange.request.capacity() > kMaxIdleBodyCapacity) {
    exchange.request = Bytes{};
  } else {
    exchange.request.clear();
  }
  if (exchange.body.capacity() > kMaxIdleBodyCapacity) exchange.body = Bytes{};
  exchange.session = nullptr;
  idle_.push_back(&exchange);
  load_.fetch_sub(1, std::memory_order_relaxed);
  done(std::move(result));
}

void DoHResolver::Engine::answered(Exchange& exchange) { complete(exchange, conclude(exchange)); }

void DoHResolver::Engine::failed(Exchange& exchange, const std::string& reason) {
  complete(exchange, transportError(reason));
}

void DoHResolver::Engine::refused(Exchange& exchange) {
  // Not processed by the server: it goes again, first in line.
  exchange.reset();
  waiting_.pushFront(exchange);
  schedulePass();
}

void DoHResolver::Engine::refusedStream(Exchange& exchange) {
  // Once more, on another connection when there is one; a server that
  // refuses it again will not take it.
  if (exchange.retried) {
    return complete(exchange, transportError("HTTP/2 stream refused by the server"));
  }
  exchange.retried = true;
  exchange.refusedBy = exchange.session;
  refused(exchange);
}

QueryResult DoHResolver::Engine::conclude(Exchange& exchange) {
  const auto invalid = [](std::string reason) {
    return QueryResult{std::nullopt, DoHError{DoHError::Kind::kInvalidResponse, std::move(reason)}};
  };
  if (exchange.status == 0) return invalid("non-HTTP response");
  if (exchange.status != 200) {
    logger_.error("doh status " + std::to_string(exchange.status));
    return invalid("HTTP " + std::to_string(exchange.status));
  }
  if (exchange.oversized) return invalid("oversized body");
  if (exchange.body.empty()) return invalid("empty body");
  return QueryResult{std::move(exchange.body), std::nullopt};
}

QueryResult DoHResolver::Engine::transportError(const std::string& description) {
  logger_.error("doh transport error: " + description);
  return QueryResult{std::nullopt, DoHError{DoHError::Kind::kTransport, description}};
}

}  // namespace vantelmoor::dnsproxy
