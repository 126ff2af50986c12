// DNS-over-HTTPS resolver on libcurl's multi interface.
//
// Layout: the DoHResolver object that callers hold is a thin handle on an
// Engine. The Engine is shared by that handle and by the resolver's one I/O
// thread, which owns the CURLM multi handle and every transfer. Other
// threads only append to the submission queue and wake the thread
// (curl_multi_wakeup); that queue, with the "released" flag, is the one
// lock of a resolver. When the handle goes, the thread finishes what was
// submitted and then ends on its own; dropping the last reference never
// joins and never blocks, also on the I/O thread itself. Finished threads
// are joined by the next one to finish (see IoThreads).
//
// libcurl does the HTTP/2, TLS and connection pooling; what is written here
// is only what no library does for this contract: the event loop, the
// bounded body buffer and the mapping of outcomes onto DoHError.

#include "doh_resolver.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vantelmoor::dnsproxy {

namespace {

// A DNS message is at most 65,535 bytes long; a body beyond that is no answer.
constexpr std::size_t kMaxMessage = 65535;
// What an answer buffer starts with when the length is not announced.
constexpr std::size_t kInitialBodyReserve = 512;
// Idle transfers kept for reuse; beyond this they are freed.
constexpr std::size_t kMaxIdleTransfers = 32;
// Answer buffers larger than this are not kept in an idle transfer.
constexpr std::size_t kMaxIdleBodyCapacity = 4096;
// Longest wait in curl_multi_poll when nothing is due; wake-ups end it early.
constexpr int kIdlePollMs = 30000;
constexpr double kDefaultRequestTimeout = 5.0;
// libcurl's per-transfer buffers; the upload one cannot be smaller.
constexpr long kTransferBufferSize = 4096;
constexpr long kUploadBufferSize = 16384;
// Exchanges handed to libcurl at once (all engines together; each gets an
// equal share); later queries wait in order. Each
// pass of libcurl's multi handle visits every transfer it holds, so more
// would cost time per event and memory without adding throughput (the
// upstream answers in well under a millisecond; a few dozen streams in
// flight keep it busy).
constexpr std::size_t kMaxActiveTransfers = 64;
// Upper bound on the time base, so that the millisecond values fit a long.
constexpr double kMaxRequestTimeout = 86400.0;

// Domain of a DoHError once it becomes a platform error object.
constexpr const char* kDoHErrorDomain = "VantelmoorDNSProxy.DoHError";

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

bool curlGlobalReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// The I/O threads of all resolvers. A thread cannot join itself, so one
// that has finished its work parks its own std::thread in `finished`; the
// next thread to finish joins it (so at most one is left unjoined), and so
// does waitForReleasedThreads(). Joining, not detaching, lets each thread's
// exit (OpenSSL's per-thread state included) complete before anyone waits
// on it.
struct IoThreads {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::thread::id, std::thread> live;
  std::vector<std::thread> finished;
  std::size_t releasedRunning = 0;  // handle gone, work not yet finished
};

IoThreads& ioThreads() {
  // Never destroyed: an I/O thread may still be finishing during static
  // destruction.
  static auto* registry = new IoThreads;
  return *registry;
}

void joinAll(std::vector<std::thread> threads) {
  for (std::thread& thread : threads) thread.join();
}

double sanitizeTimeout(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return kDefaultRequestTimeout;
  return std::min(seconds, kMaxRequestTimeout);
}

// One exchange: its easy handle and everything libcurl points into while
// the transfer runs. Reused for later exchanges once it is done.
struct Transfer {
  EasyHandle easy;
  Bytes request;
  Bytes body;
  std::function<void(QueryResult)> done;
  std::size_t received = 0;  // body bytes seen, kept or not
  bool sawBody = false;      // the first body bytes have been seen
  bool keepBody = false;     // status 200: the body is the answer
  bool aborted = false;      // the body passed kMaxMessage; reading stopped
  char errorBuffer[CURL_ERROR_SIZE] = {};

  void prepare(Bytes message, std::function<void(QueryResult)> handler) {
    request = std::move(message);
    done = std::move(handler);
    body.clear();
    received = 0;
    sawBody = keepBody = aborted = false;
    errorBuffer[0] = '\0';
  }

  void recycle() {
    request = Bytes{};
    if (body.capacity() > kMaxIdleBodyCapacity) {
      body = Bytes{};
    } else {
      body.clear();
    }
    done = nullptr;
  }
};

// CURLOPT_WRITEFUNCTION: collects the answer of a 200, counts and drops any
// other body, and stops the transfer once a body cannot be a DNS message.
std::size_t onBodyData(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!transfer->sawBody) {
    transfer->sawBody = true;
    long status = 0;
    curl_easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    transfer->keepBody = status == 200;
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > static_cast<curl_off_t>(kMaxMessage)) {
      transfer->aborted = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (transfer->keepBody) {
      transfer->body.reserve(announced > 0 ? static_cast<std::size_t>(announced)
                                           : kInitialBodyReserve);
    }
  }
  transfer->received += n;
  if (transfer->received > kMaxMessage) {
    transfer->aborted = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (transfer->keepBody) {
    Bytes& body = transfer->body;
    if (body.size() + n > body.capacity()) {
      body.reserve(std::min(kMaxMessage, std::max(body.size() + n, 2 * body.capacity())));
    }
    body.insert(body.end(), data, data + n);
  }
  return n;
}

}  // namespace

std::string DoHError::errorDescription() const {
  return (kind == Kind::transport ? "DoH transport error: " : "DoH response error: ") + payload;
}

FlowError DoHError::toFlowError() const {
  return FlowError{kDoHErrorDomain, kind == Kind::transport ? 1 : 2, errorDescription()};
}

class DoHResolver::Engine {
 public:
  Engine(const std::string& endpoint, double requestTimeout, long maxConnections,
         std::size_t maxActive)
      : endpoint_(endpoint),
        requestTimeout_(requestTimeout),
        maxActive_(maxActive),
        logger_(kLogSubsystem, "doh") {
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
      caBundle_ = bundle;
    }
    if (!curlGlobalReady()) {
      brokenReason_ = "libcurl could not be initialised";
      return;
    }
    headers_.reset(curl_slist_append(nullptr, "Content-Type: application/dns-message"));
    curl_slist* tail =
        headers_ ? curl_slist_append(headers_.get(), "Accept: application/dns-message") : nullptr;
    // An empty "Expect:" stops curl from ever adding "Expect: 100-continue".
    tail = tail ? curl_slist_append(headers_.get(), "Expect:") : nullptr;
    multi_.reset(curl_multi_init());
    if (tail == nullptr || !multi_) {
      multi_.reset();
      brokenReason_ = "could not set up the HTTP client";
      return;
    }
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, maxConnections);
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Queries submitted and not yet completed (any thread; a hint for
  // choosing an engine). It drops just before the completion handler runs,
  // so a handler that queries again sees its own engine as free.
  std::size_t load() const { return load_.load(std::memory_order_relaxed); }

  // Any thread: queue one query for the I/O thread.
  void submit(Bytes message, std::function<void(QueryResult)> done) {
    load_.fetch_add(1, std::memory_order_relaxed);
    auto counted = [this, done = std::move(done)](QueryResult result) {
      load_.fetch_sub(1, std::memory_order_relaxed);
      done(std::move(result));
    };
    std::lock_guard lock(mu_);
    pending_.push_back(Submission{std::move(message), std::move(counted)});
    // A busy thread looks at the queue before it sleeps again; only a
    // sleeping one needs the wake-up (one per sleep is enough).
    if (!multi_ || (sleeping_ && !wakeSent_)) {
      wakeSent_ = true;
      wakeLocked();
    }
  }

  // The handle is gone: finish what was submitted, then end the thread.
  void release() {
    {
      IoThreads& registry = ioThreads();
      std::lock_guard lock(registry.mu);
      ++registry.releasedRunning;
    }
    std::lock_guard lock(mu_);
    released_ = true;
    wakeLocked();
  }

  // Starts the I/O thread for `engine`. Throws std::system_error if no
  // thread can be started.
  static void startThread(const std::shared_ptr<Engine>& engine) {
    IoThreads& registry = ioThreads();
    std::lock_guard lock(registry.mu);  // the thread looks itself up under it
    std::thread thread(&Engine::run, engine);
    const std::thread::id id = thread.get_id();
    registry.live.emplace(id, std::move(thread));
  }

  // The I/O thread's body. `self` keeps the engine alive until it returns.
  static void run(std::shared_ptr<Engine> self) {
    self->loop();
    self->teardown();
    self.reset();
    std::vector<std::thread> predecessors;
    {
      IoThreads& registry = ioThreads();
      std::lock_guard lock(registry.mu);
      predecessors.swap(registry.finished);
      auto own = registry.live.find(std::this_thread::get_id());
      registry.finished.push_back(std::move(own->second));
      registry.live.erase(own);
      --registry.releasedRunning;
      registry.changed.notify_all();
    }
    joinAll(std::move(predecessors));
  }

 private:
  struct Submission {
    Bytes message;
    std::function<void(QueryResult)> done;
    std::chrono::steady_clock::time_point submitted = std::chrono::steady_clock::now();
  };

  // Wakes the I/O thread. Called with mu_ held, so the thread cannot have
  // dropped the multi handle in between (it leaves its loop under mu_).
  void wakeLocked() {
    if (multi_) curl_multi_wakeup(multi_.get());
    wake_.notify_one();
  }

  void loop() {
    std::vector<Submission> batch;
    while (true) {
      {
        std::unique_lock lock(mu_);
        if (!multi_) {
          wake_.wait(lock, [&] { return released_ || !pending_.empty(); });
        }
        batch.swap(pending_);
        if (released_ && batch.empty() && waiting_.empty() && active_.empty()) return;
      }
      for (Submission& submission : batch) waiting_.push_back(std::move(submission));
      batch.clear();
      startWaiting();
      if (!multi_) continue;
      int running = 0;
      CURLMcode code = curl_multi_perform(multi_.get(), &running);
      // After completions, look at the queue and the exit condition again
      // before sleeping: a handler may have queried or dropped the resolver.
      if (code == CURLM_OK && collectFinished() > 0) continue;
      if (code == CURLM_OK) code = sleep();
      if (code != CURLM_OK) breakDown(curl_multi_strerror(code));
    }
  }

  // Waits in curl_multi_poll for socket activity, curl's next time-out or a
  // wake-up, unless a query was submitted meanwhile.
  CURLMcode sleep() {
    {
      std::lock_guard lock(mu_);
      if (!pending_.empty()) return CURLM_OK;
      sleeping_ = true;
    }
    const CURLMcode code = curl_multi_poll(multi_.get(), nullptr, 0, kIdlePollMs, nullptr);
    std::lock_guard lock(mu_);
    sleeping_ = wakeSent_ = false;
    return code;
  }

  // Hands waiting queries to libcurl, oldest first, while fewer than
  // maxActive_ are in flight. A query that already waited out its
  // whole time limit fails without being sent; the others get what is left
  // of it, so a query never takes longer than its limit from submission.
  void startWaiting() {
    while (!waiting_.empty() && (active_.size() < maxActive_ || !multi_)) {
      Submission submission = std::move(waiting_.front());
      waiting_.pop_front();
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - submission.submitted);
      const long left = totalTimeoutMs() - static_cast<long>(waited.count());
      if (multi_ && left <= 0) {
        failTransport(std::move(submission.done), "timed out after " +
                                                      std::to_string(waited.count()) +
                                                      " milliseconds waiting for a free stream");
        continue;
      }
      start(std::move(submission), left);
    }
  }

  long totalTimeoutMs() const { return 2 * std::lround(requestTimeout_ * 1000.0); }

  // Starts one exchange with at most `timeoutMs` for the whole of it, or
  // fails it at once if that is impossible.
  void start(Submission submission, long timeoutMs) {
    if (!multi_) {
      failTransport(std::move(submission.done), brokenReason_);
      return;
    }
    std::unique_ptr<Transfer> transfer = acquireTransfer();
    if (!transfer) {
      failTransport(std::move(submission.done), lastSetupError_);
      return;
    }
    transfer->prepare(std::move(submission.message), std::move(submission.done));
    // POSTFIELDS points into the transfer's own copy-free request buffer;
    // a null pointer would make curl read the body from stdin instead.
    static const char kNoBody[] = "";
    CURL* easy = transfer->easy.get();
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(transfer->request.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                     transfer->request.empty()
                         ? kNoBody
                         : reinterpret_cast<const char*>(transfer->request.data()));
    if (CURLMcode code = curl_multi_add_handle(multi_.get(), easy); code != CURLM_OK) {
      auto done = std::move(transfer->done);
      recycleTransfer(std::move(transfer));
      failTransport(std::move(done), curl_multi_strerror(code));
      return;
    }
    active_.push_back(easy);
    transfer.release();  // owned through the multi handle until it is done
  }

  // Hands every finished exchange's outcome to its caller; returns how many.
  std::size_t collectFinished() {
    std::size_t finished = 0;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      ++finished;
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;
      std::unique_ptr<Transfer> transfer = detach(easy);
      QueryResult outcome = conclude(*transfer, result);
      auto done = std::move(transfer->done);
      recycleTransfer(std::move(transfer));
      done(std::move(outcome));
    }
    return finished;
  }

  // Takes a transfer back from the multi handle.
  std::unique_ptr<Transfer> detach(CURL* easy) {
    Transfer* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
    curl_multi_remove_handle(multi_.get(), easy);
    active_.erase(std::find(active_.begin(), active_.end(), easy));
    return std::unique_ptr<Transfer>(raw);
  }

  // Maps a finished exchange onto the answer or a DoHError, logging as it goes.
  QueryResult conclude(Transfer& transfer, CURLcode result) {
    if (result != CURLE_OK && !transfer.aborted) {
      std::string description =
          transfer.errorBuffer[0] != '\0' ? transfer.errorBuffer : curl_easy_strerror(result);
      return transportError(std::move(description));
    }
    long status = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) return invalid("non-HTTP response");
    if (status != 200) {
      logger_.error("doh status " + std::to_string(status));
      return invalid("HTTP " + std::to_string(status));
    }
    if (transfer.aborted) return invalid("oversized body");
    if (transfer.body.empty()) return invalid("empty body");
    return QueryResult{std::move(transfer.body), std::nullopt};
  }

  static QueryResult invalid(std::string reason) {
    return QueryResult{std::nullopt, DoHError{DoHError::Kind::invalidResponse, std::move(reason)}};
  }

  QueryResult transportError(std::string description) {
    logger_.error("doh transport error: " + description);
    return QueryResult{std::nullopt, DoHError{DoHError::Kind::transport, std::move(description)}};
  }

  void failTransport(std::function<void(QueryResult)> done, const std::string& description) {
    done(transportError(description));
  }

  // The multi handle stopped working (poll failure): fail every exchange in
  // flight and every later query with the reason, instead of spinning.
  void breakDown(const std::string& reason) {
    std::vector<std::unique_ptr<Transfer>> stranded;
    while (!active_.empty()) stranded.push_back(detach(active_.back()));
    idle_.clear();
    {
      std::lock_guard lock(mu_);
      brokenReason_ = reason;
      multi_.reset();
    }
    for (auto& transfer : stranded) {
      auto done = std::move(transfer->done);
      transfer.reset();
      failTransport(std::move(done), reason);
    }
    startWaiting();  // without a multi handle this fails them all
  }

  std::unique_ptr<Transfer> acquireTransfer() {
    if (!idle_.empty()) {
      std::unique_ptr<Transfer> transfer = std::move(idle_.back());
      idle_.pop_back();
      return transfer;
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->easy.reset(curl_easy_init());
    if (!transfer->easy) {
      lastSetupError_ = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
      return nullptr;
    }
    if (CURLcode code = configure(*transfer); code != CURLE_OK) {
      lastSetupError_ = curl_easy_strerror(code);
      return nullptr;
    }
    return transfer;
  }

  void recycleTransfer(std::unique_ptr<Transfer> transfer) {
    transfer->recycle();
    if (multi_ && idle_.size() < kMaxIdleTransfers) idle_.push_back(std::move(transfer));
  }

  // The fixed settings of every exchange, set once per easy handle.
  CURLcode configure(Transfer& transfer) {
    CURL* easy = transfer.easy.get();
    const long timeoutMs = std::lround(requestTimeout_ * 1000.0);
    const long lowSpeedSeconds = std::max(1L, static_cast<long>(std::ceil(requestTimeout_)));
    const auto set = [easy](CURLoption option, auto value) {
      return curl_easy_setopt(easy, option, value);
    };
    const CURLcode codes[] = {
        set(CURLOPT_URL, endpoint_.c_str()),
        // Only HTTPS: a DNS answer never travels unprotected.
        set(CURLOPT_PROTOCOLS_STR, "https"),
        set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)),
        set(CURLOPT_PIPEWAIT, 1L),
        set(CURLOPT_TCP_NODELAY, 1L),
        set(CURLOPT_NOSIGNAL, 1L),
        // The resolver talks to its URL directly, never through a proxy
        // named in the environment (a proxy's name would need DNS itself).
        set(CURLOPT_PROXY, ""),
        set(CURLOPT_SSL_VERIFYPEER, 1L),
        set(CURLOPT_SSL_VERIFYHOST, 2L),
        caBundle_.empty() ? CURLE_OK : set(CURLOPT_CAINFO, caBundle_.c_str()),
        set(CURLOPT_CONNECTTIMEOUT_MS, timeoutMs),
        set(CURLOPT_LOW_SPEED_LIMIT, 1L),
        set(CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds),
        set(CURLOPT_HTTPHEADER, headers_.get()),
        set(CURLOPT_WRITEFUNCTION, &onBodyData),
        set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer)),
        set(CURLOPT_PRIVATE, static_cast<void*>(&transfer)),
        set(CURLOPT_ERRORBUFFER, transfer.errorBuffer),
        // DNS messages are small: libcurl's default per-transfer buffers
        // (16 KB down, 64 KB up) would dominate memory with many queries in
        // flight. Larger answers simply take more reads.
        set(CURLOPT_BUFFERSIZE, kTransferBufferSize),
        set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize),
    };
    for (CURLcode code : codes) {
      if (code != CURLE_OK) return code;
    }
    return CURLE_OK;
  }

  // Frees the curl resources on the I/O thread, before it ends.
  void teardown() {
    idle_.clear();
    std::lock_guard lock(mu_);
    multi_.reset();
  }

  const std::string endpoint_;
  const double requestTimeout_;
  const std::size_t maxActive_;  // exchanges handed to libcurl at once
  const Logger logger_;
  std::string caBundle_;
  HeaderList headers_;

  // Guarded by mu_: the queue, the flag, and multi_ being non-null (the
  // handle itself is used by the I/O thread only, and by wakeLocked()).
  std::atomic<std::size_t> load_{0};

  std::mutex mu_;
  std::condition_variable wake_;  // used while there is no multi handle
  std::vector<Submission> pending_;
  bool released_ = false;
  bool sleeping_ = false;  // the I/O thread is (about to be) in curl_multi_poll
  bool wakeSent_ = false;  // ...and has been woken since
  MultiHandle multi_;
  std::string brokenReason_;

  // I/O thread only.
  std::vector<std::unique_ptr<Transfer>> idle_;
  std::deque<Submission> waiting_;  // submitted, not yet handed to libcurl (oldest first)
  std::vector<CURL*> active_;       // easy handles in flight (added to the multi handle)
  std::string lastSetupError_;
};

DoHResolver::DoHResolver(std::string endpoint, double requestTimeout)
    : endpoint_(std::move(endpoint)), requestTimeout_(sanitizeTimeout(requestTimeout)) {
  const std::size_t count = engineCount();
  const long connectionsEach = static_cast<long>(kMaxConnections / count);
  engines_.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) {
      auto engine = std::make_shared<Engine>(endpoint_, requestTimeout_, connectionsEach,
                                             kMaxActiveTransfers / count);
      Engine::startThread(engine);
      engines_.push_back(std::move(engine));
    }
  } catch (...) {
    for (auto& engine : engines_) engine->release();
    throw;
  }
}

DoHResolver::~DoHResolver() {
  for (auto& engine : engines_) engine->release();
}

std::size_t DoHResolver::engineCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, kMaxConnections);
}

void DoHResolver::query(Bytes message, std::function<void(QueryResult)> done) {
  // The least loaded engine, the first on a tie: queries one at a time all
  // go to the first engine (and its one connection); under load they spread.
  Engine* chosen = engines_.front().get();
  std::size_t least = chosen->load();
  for (std::size_t i = 1; i < engines_.size() && least > 0; ++i) {
    if (const std::size_t load = engines_[i]->load(); load < least) {
      least = load;
      chosen = engines_[i].get();
    }
  }
  chosen->submit(std::move(message), std::move(done));
}

void DoHResolver::waitForReleasedThreads() {
  IoThreads& registry = ioThreads();
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(registry.mu);
    registry.changed.wait(lock, [&] { return registry.releasedRunning == 0; });
    finished.swap(registry.finished);
  }
  joinAll(std::move(finished));
}

std::shared_ptr<Resolver> makeDoHResolver(const std::string& endpoint, double requestTimeout) {
  return std::make_shared<DoHResolver>(endpoint, requestTimeout);
}

}  // namespace vantelmoor::dnsproxy
