// The status event stream's hub and its watchers. Server-sent events are a
// few lines of text, so the framing is written here; the sockets and timers
// are Asio's.
#include "status_events.h"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "json_writer.h"
#include "logger.h"

namespace vantelmoor::daemon {

namespace net = boost::asio;
using boost::system::error_code;

std::string encodeStatusEvent(const WireGuardStatus& status) {
  std::string out = "event: status\ndata: ";
  out += encodeJSON(status);  // ends with its line feed
  out += '\n';
  return out;
}

namespace {
const auto kKeepAlive = std::make_shared<const std::string>(": keep-alive\n\n");
}  // namespace

// What other threads touch: the latest record, and whether a wake-up is on
// its way to the I/O thread. owner is read and written on the I/O thread only
// (or after it has stopped): posted handlers find the hub through it.
struct StatusEvents::Shared {
  std::mutex mu;
  std::shared_ptr<const std::string> latest;
  std::uint64_t change = 0;
  bool wakePosted = false;
  bool closed = false;  // no more posts: the I/O thread is going away
  net::any_io_executor executor;
  StatusEvents* owner = nullptr;

  // Posts fn to the I/O thread unless the hub has shut down. Holding mu
  // while posting orders it before shutdown's closing.
  template <class Fn>
  void postLocked(Fn&& fn) {
    if (!closed) net::post(executor, std::forward<Fn>(fn));
  }
};

// One stream. Every member runs on the I/O thread. At most one write is
// outstanding; a read stays pending to notice the client going away.
class StatusEvents::Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  Watcher(StatusEvents& hub, StreamSocket socket, unsigned httpVersion)
      : hub_(&hub), socket_(std::move(socket)) {
    std::string header = httpVersion >= 11 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n";
    header +=
        "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Connection: close\r\n\r\n";
    header_ = std::make_shared<const std::string>(std::move(header));
  }

  void start() {
    pump();
    read();
  }

  // The first event: the record as it was when the watcher joined.
  void first(std::shared_ptr<const std::string> event, std::uint64_t change) {
    if (closed_) return;
    firstEvent_ = std::move(event);
    sent_ = change;
    started_ = true;
    pump();
  }

  void keepAlive() {
    keepAliveDue_ = true;
    pump();
  }

  // Starts the next write if none is running: the header, the first event,
  // the newest record not yet sent, or a keep-alive comment, in that order.
  void pump() {
    if (closed_ || writing_) return;
    if (!headerSent_) {
      out_ = header_;
      headerSent_ = true;
    } else if (firstEvent_) {
      out_ = std::move(firstEvent_);
    } else if (!started_) {
      return;
    } else if (hub_->latest_ && hub_->latestChange_ > sent_) {
      out_ = hub_->latest_;
      sent_ = hub_->latestChange_;
    } else if (keepAliveDue_) {
      out_ = kKeepAlive;
      keepAliveDue_ = false;
    } else {
      return;
    }
    writing_ = true;
    net::async_write(socket_, net::buffer(*out_),
                     [self = shared_from_this()](const error_code& ec, std::size_t) {
                       self->writing_ = false;
                       self->out_.reset();
                       if (ec) return self->close();
                       self->lastActive_ = std::chrono::steady_clock::now();
                       self->pump();
                     });
  }

  // Closes the socket and leaves the hub. Idempotent.
  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    socket_.close(ignored);
    StatusEvents* hub = std::exchange(hub_, nullptr);
    if (hub != nullptr) hub->remove(this);
  }

  std::chrono::steady_clock::time_point lastActive() const { return lastActive_; }

  // Shutdown: the hub forgets all watchers itself.
  void detach() {
    hub_ = nullptr;
    close();
  }

 private:
  // Whatever the client sends after its request is read and dropped; end of
  // file or an error means it has gone.
  void read() {
    socket_.async_read_some(net::buffer(input_),
                            [self = shared_from_this()](const error_code& ec, std::size_t) {
                              if (self->closed_) return;
                              if (ec) return self->close();
                              self->read();
                            });
  }

  StatusEvents* hub_;
  StreamSocket socket_;
  std::chrono::steady_clock::time_point lastActive_ = std::chrono::steady_clock::now();
  std::shared_ptr<const std::string> header_;
  std::shared_ptr<const std::string> firstEvent_;
  std::shared_ptr<const std::string> out_;  // being written; shared with the hub
  std::array<char, 256> input_{};
  std::uint64_t sent_ = 0;  // change number of the last record sent
  bool headerSent_ = false;
  bool started_ = false;  // the first event is known
  bool writing_ = false;
  bool keepAliveDue_ = false;
  bool closed_ = false;
};

StatusEvents::StatusEvents(net::any_io_executor executor, Source src, BlockingRunner runBlocking,
                           StatusEventsOptions options)
    : executor_(executor),
      source_(std::move(src)),
      runBlocking_(std::move(runBlocking)),
      options_(options),
      shared_(std::make_shared<Shared>()),
      refreshTimer_(executor),
      keepAliveTimer_(executor) {
  shared_->executor = executor;
  shared_->owner = this;
}

StatusEvents::~StatusEvents() {
  shutdown();
  shared_->owner = nullptr;
}

std::function<void(const WireGuardStatus&, std::uint64_t)> StatusEvents::publisher() const {
  return [sh = shared_](const WireGuardStatus& status, std::uint64_t change) {
    auto event = std::make_shared<const std::string>(encodeStatusEvent(status));
    std::lock_guard lock(sh->mu);
    if (sh->latest && change <= sh->change) return;  // an older record
    sh->latest = std::move(event);
    sh->change = change;
    if (sh->wakePosted) return;  // the wake-up on its way reads the newest
    sh->wakePosted = true;
    sh->postLocked([sh] {
      if (sh->owner != nullptr) sh->owner->wakeAll();
    });
  };
}

void StatusEvents::wakeAll() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->wakePosted = false;
    latest_ = shared_->latest;
    latestChange_ = shared_->change;
  }
  // pump never closes synchronously, so the list stays as it is meanwhile.
  for (const auto& w : watchers_) w->pump();
}

void StatusEvents::addWatcher(StreamSocket socket, unsigned httpVersion) {
  if (stopped_) {
    error_code ignored;
    socket.close(ignored);
    return;
  }
  auto w = std::make_shared<Watcher>(*this, std::move(socket), httpVersion);
  watchers_.push_back(w);
  awaitingFirst_.push_back(w);
  w->start();
  startSnapshot();
  armRefresh();
  armKeepAlive();
}

void StatusEvents::startSnapshot() {
  if (snapshotRunning_ || awaitingFirst_.empty() || stopped_) return;
  snapshotRunning_ = true;
  auto batch = std::make_shared<std::vector<std::weak_ptr<Watcher>>>(std::move(awaitingFirst_));
  awaitingFirst_.clear();
  auto job = [sh = shared_, snapshot = source_.snapshot, batch] {
    std::optional<NumberedStatus> snap;
    try {
      snap = snapshot();
    } catch (const std::exception& e) {
      logError(std::string("events: status error: ") + e.what());
    }
    std::lock_guard lock(sh->mu);
    sh->postLocked([sh, batch, snap = std::move(snap)] {
      StatusEvents* hub = sh->owner;
      if (hub == nullptr) return;
      hub->snapshotRunning_ = false;
      if (snap) {
        auto event = std::make_shared<const std::string>(encodeStatusEvent(snap->status));
        for (auto& weak : *batch) {
          if (auto w = weak.lock()) w->first(event, snap->change);
        }
      } else {
        for (auto& weak : *batch) {
          if (auto w = weak.lock()) w->close();
        }
      }
      hub->startSnapshot();
    });
  };
  if (!runBlocking_(std::move(job))) {
    logError("events: no thread available for the status call");
    snapshotRunning_ = false;
    for (auto& weak : *batch) {
      if (auto w = weak.lock()) w->close();
    }
  }
}

void StatusEvents::armRefresh() {
  if (refreshArmed_ || refreshRunning_ || stopped_ || watchers_.empty()) return;
  refreshArmed_ = true;
  refreshTimer_.expires_after(options_.refreshPeriod);
  refreshTimer_.async_wait([sh = shared_](const error_code& ec) {
    StatusEvents* hub = sh->owner;
    if (hub == nullptr || ec) return;  // cancelled: whoever cancelled reset the flag
    hub->refreshArmed_ = false;
    if (hub->stopped_ || hub->refreshRunning_ || hub->watchers_.empty()) return;
    hub->refreshRunning_ = true;
    auto job = [sh, refresh = hub->source_.refresh] {
      try {
        refresh();
      } catch (const std::exception& e) {
        logError(std::string("events: refresh error: ") + e.what());
      }
      std::lock_guard lock(sh->mu);
      sh->postLocked([sh] {
        if (StatusEvents* h = sh->owner) {
          h->refreshRunning_ = false;
          h->armRefresh();
        }
      });
    };
    if (!hub->runBlocking_(std::move(job))) {
      hub->refreshRunning_ = false;
      hub->armRefresh();  // try again one period later
    }
  });
}

void StatusEvents::armKeepAlive() {
  if (keepAliveArmed_ || stopped_ || watchers_.empty()) return;
  keepAliveArmed_ = true;
  keepAliveTimer_.expires_after(options_.keepAlivePeriod);
  keepAliveTimer_.async_wait([sh = shared_](const error_code& ec) {
    StatusEvents* hub = sh->owner;
    if (hub == nullptr || ec) return;
    hub->keepAliveArmed_ = false;
    for (const auto& w : hub->watchers_) w->keepAlive();
    hub->armKeepAlive();
  });
}

void StatusEvents::remove(Watcher* w) {
  auto it = std::find_if(watchers_.begin(), watchers_.end(),
                         [w](const std::shared_ptr<Watcher>& p) { return p.get() == w; });
  if (it == watchers_.end()) return;
  // The caller (a handler of the watcher, or the hub) holds it alive.
  std::swap(*it, watchers_.back());
  watchers_.pop_back();
  if (watchers_.empty()) {
    // Nobody watches: no refresh, no keep-alive. A cancelled wait's handler
    // sees the error and leaves the flags alone.
    refreshArmed_ = false;
    refreshTimer_.cancel();
    keepAliveArmed_ = false;
    keepAliveTimer_.cancel();
  }
}

void StatusEvents::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
  }
  refreshTimer_.cancel();
  keepAliveTimer_.cancel();
  std::vector<std::shared_ptr<Watcher>> all = std::move(watchers_);
  watchers_.clear();
  for (auto& w : all) w->detach();
}

std::size_t StatusEvents::watchers() const { return watchers_.size(); }

bool StatusEvents::closeLeastRecentlyActive() {
  if (watchers_.empty()) return false;
  const auto it = std::min_element(
      watchers_.begin(), watchers_.end(),
      [](const auto& a, const auto& b) { return a->lastActive() < b->lastActive(); });
  std::shared_ptr<Watcher> w = *it;  // alive while it leaves the list
  w->close();
  return true;
}

}  // namespace vantelmoor::daemon
