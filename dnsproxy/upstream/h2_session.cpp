// HTTP/2 client session: nghttp2 callbacks mapped onto DoH exchanges.
//
// Requests are submitted with static header arrays (names and fixed values
// not copied), the exchange as stream user data and the request body read
// straight from the exchange. Output is produced with
// nghttp2_session_mem_send into the connection's one buffer, so that every
// frame produced in one event-loop pass leaves in one TLS record.
#include "h2_session.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace vantelmoor::dnsproxy::upstream {

namespace {

// Large windows: the server never waits for a WINDOW_UPDATE on DNS answers.
constexpr std::int32_t kWindow = (1 << 30) - 1;

nghttp2_nv header(std::string_view name, std::string_view value, std::uint8_t flags) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), flags};
}

constexpr std::uint8_t kStatic = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
constexpr std::uint8_t kStaticName = NGHTTP2_NV_FLAG_NO_COPY_NAME;

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* callbacks) const {
    nghttp2_session_callbacks_del(callbacks);
  }
};

std::string errorCodeText(std::uint32_t code) { return std::string(nghttp2_http2_strerror(code)); }

}  // namespace

H2Session::H2Session(const Target& target, ExchangeSink& sink, std::uint32_t streamLimit, Now now)
    : target_(target),
      sink_(sink),
      streamLimit_(std::min(streamLimit, kStreamLimit)),
      now_(std::move(now)) {
  nghttp2_session_callbacks* raw = nullptr;
  if (nghttp2_session_callbacks_new(&raw) != 0) throw std::bad_alloc();
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw);
  nghttp2_session_callbacks_set_on_header_callback(raw, &H2Session::onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw, &H2Session::onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(raw, &H2Session::onStreamClose);
  nghttp2_session_callbacks_set_on_frame_recv_callback(raw, &H2Session::onFrame);
  if (nghttp2_session_client_new(&session_, raw, this) != 0) throw std::bad_alloc();
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWindow)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindow);
}

H2Session::~H2Session() { nghttp2_session_del(session_); }

bool H2Session::canStart() const {
  if (broken_ || finished()) return false;
  const std::uint32_t allowed = std::min(
      kMaxStreams,
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
  return active_ < allowed;
}

bool H2Session::finished() const {
  // After a GOAWAY either way, or once stream ids run out, nghttp2 accepts
  // no new stream.
  // Client stream ids are 1, 3, 5, ...: the next id tells the streams opened.
  return broken_ || goaway_ || nghttp2_session_get_next_stream_id(session_) / 2 >= streamLimit_ ||
         (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_));
}

void H2Session::start(Exchange& exchange) {
  contentLength_ = std::to_string(exchange.request.size());
  const nghttp2_nv headers[] = {
      header(":method", "POST", kStatic),
      header(":scheme", "https", kStatic),
      header(":authority", target_.authority, kStatic),
      header(":path", target_.path, kStatic),
      header("content-type", "application/dns-message", kStatic),
      header("accept", "application/dns-message", kStatic),
      header("content-length", contentLength_, kStaticName),
  };
  nghttp2_data_provider body{};
  body.source.ptr = &exchange;
  body.read_callback = &H2Session::readBody;
  const std::int32_t id =
      nghttp2_submit_request(session_, nullptr, headers, std::size(headers),
                             exchange.request.empty() ? nullptr : &body, &exchange);
  if (id < 0) {
    broken_ = true;
    sink_.failed(exchange, std::string("HTTP/2: ") + nghttp2_strerror(id));
    return;
  }
  exchange.streamId = id;
  exchange.onConnection = true;
  exchange.prev = nullptr;
  exchange.next = first_;
  if (first_ != nullptr) first_->prev = &exchange;
  first_ = &exchange;
  ++active_;
}

bool H2Session::abandon(Exchange& exchange) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, exchange.streamId, NGHTTP2_CANCEL);
  detach(exchange);
  return true;
}

void H2Session::detach(Exchange& exchange) {
  if (!exchange.onConnection) return;
  nghttp2_session_set_stream_user_data(session_, exchange.streamId, nullptr);
  exchange.onConnection = false;
  if (exchange.prev != nullptr) exchange.prev->next = exchange.next;
  if (exchange.next != nullptr) exchange.next->prev = exchange.prev;
  if (first_ == &exchange) first_ = exchange.next;
  exchange.prev = exchange.next = nullptr;
  --active_;
}

bool H2Session::receive(const std::uint8_t* data, std::size_t size, std::string& error) {
  const ssize_t used = nghttp2_session_mem_recv(session_, data, size);
  // An error of the whole connection (a fatal one, or one that nghttp2
  // answers with GOAWAY: then it takes no request and reads nothing once
  // that has left, though the server sent no GOAWAY) ends every stream,
  // whichever of them caused it.
  if (used < 0 ||
      (active_ > 0 && !goaway_ && nghttp2_session_check_request_allowed(session_) == 0)) {
    broken_ = true;
    connectionError_ = true;
    error = std::string("HTTP/2 protocol error: ") +
            (used < 0 ? nghttp2_strerror(static_cast<int>(used)) : "connection error");
    return false;
  }
  return true;
}

void H2Session::produce(Bytes& out, std::size_t limit) {
  while (out.size() < limit) {
    const std::uint8_t* frame = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &frame);
    if (n < 0) {
      broken_ = true;
      return;
    }
    if (n == 0) return;
    out.insert(out.end(), frame, frame + n);
  }
}

bool H2Session::ping() {
  if (broken_) return false;
  // The server echoes the payload: the send time, for the round trip.
  const std::int64_t sent = now_().time_since_epoch().count();
  std::uint8_t payload[8];
  static_assert(sizeof sent == sizeof payload);
  std::memcpy(payload, &sent, sizeof payload);
  return nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, payload) == 0;
}

Clock::duration H2Session::takePingRoundTrip() { return std::exchange(pingRoundTrip_, {}); }

void H2Session::close(const std::string& reason, CloseKind kind) {
  broken_ = true;
  // After an error of the connection the exchanges on it go again as a
  // dead connection's do: once, and one of them may be the cause.
  if (connectionError_) kind = CloseKind::kRetired;
  // Streams still open fail with the connection's reason; the exchanges
  // are detached first so that a later callback cannot reach them.
  while (first_ != nullptr) {
    Exchange& exchange = *first_;
    detach(exchange);
    if (exchange.resendAfter(kind)) {
      sink_.refused(exchange);
    } else {
      sink_.failed(exchange, reason);
    }
  }
}

int H2Session::onHeader(nghttp2_session* session, const nghttp2_frame* frame,
                        const std::uint8_t* name, std::size_t nameLength, const std::uint8_t* value,
                        std::size_t valueLength, std::uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_RESPONSE) return 0;
  auto* exchange =
      static_cast<Exchange*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (exchange == nullptr) return 0;
  if (nameLength == 7 && std::memcmp(name, ":status", 7) == 0) {
    unsigned status = 0;
    for (std::size_t i = 0; i < valueLength && i < 3; ++i) status = status * 10 + (value[i] - '0');
    exchange->status = status;
  }
  return 0;
}

int H2Session::onData(nghttp2_session* session, std::uint8_t, std::int32_t streamId,
                      const std::uint8_t* data, std::size_t length, void* user) {
  auto* self = static_cast<H2Session*>(user);
  auto* exchange = static_cast<Exchange*>(nghttp2_session_get_stream_user_data(session, streamId));
  if (exchange == nullptr) return 0;
  if (!exchange->addBody(data, length)) {
    // Longer than any DNS message: the status decides, the rest is unwanted.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_CANCEL);
    self->detach(*exchange);
    self->sink_.answered(*exchange);
  }
  return 0;
}

int H2Session::onStreamClose(nghttp2_session* session, std::int32_t streamId,
                             std::uint32_t errorCode, void* user) {
  auto* self = static_cast<H2Session*>(user);
  auto* exchange = static_cast<Exchange*>(nghttp2_session_get_stream_user_data(session, streamId));
  if (exchange == nullptr) return 0;
  self->detach(*exchange);
  if (errorCode == NGHTTP2_NO_ERROR && exchange->status != 0) {
    self->sink_.answered(*exchange);
  } else if (errorCode == NGHTTP2_REFUSED_STREAM) {
    self->sink_.refusedStream(*exchange);
  } else if (errorCode == NGHTTP2_NO_ERROR) {
    self->sink_.failed(*exchange, "HTTP/2 stream ended without a response");
  } else {
    self->sink_.failed(*exchange, "HTTP/2 stream reset: " + errorCodeText(errorCode));
  }
  return 0;
}

int H2Session::onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Session*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) self->goaway_ = true;
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
    std::int64_t sent = 0;
    std::memcpy(&sent, frame->ping.opaque_data, sizeof sent);
    const Clock::duration roundTrip = self->now_() - Clock::time_point(Clock::duration(sent));
    // An echo of something else than our clock is no sample.
    if (roundTrip > Clock::duration::zero() && roundTrip < std::chrono::minutes(1)) {
      self->pingRoundTrip_ = roundTrip;
    }
  }
  return 0;
}

ssize_t H2Session::readBody(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                            std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                            void*) {
  // The whole body fits one DATA frame in nearly every case.
  auto* exchange = static_cast<Exchange*>(source->ptr);
  const std::size_t n = std::min(length, exchange->request.size() - exchange->sent);
  std::memcpy(buffer, exchange->request.data() + exchange->sent, n);
  exchange->sent += n;
  if (exchange->sent == exchange->request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace vantelmoor::dnsproxy::upstream
