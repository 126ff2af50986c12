// The scriptable HTTP/2 test server: blocking OpenSSL on its own thread,
// nghttp2's server session for the framing.
#include "testing/h2_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vantelmoor::dnsproxy::testing {

// Plays a scripted HTTP/2 server over TLS, one connection after another on one thread. serve()
// feeds what it decrypts to an nghttp2 session, whose callbacks collect request bodies and put
// finished streams in held; answerHeld() turns these into responses once the script allows it.
// Both only queue frames, so a flush() has to follow to send them. The test's thread sees progress
// through atomic counters in owner and steers through two eventfds, one to release a held read and
// one to stop.
struct H2TestServer::Impl {
  Impl(H2TestServer& server, const H2ServerScript& serverScript)
      : owner(server), script(serverScript) {}

  H2TestServer& owner;
  H2ServerScript script;
  SSL_CTX* ctx = nullptr;
  int stop = -1;          // eventfd: the destructor wakes the thread
  int release = -1;       // eventfd: releaseReading() lets a held connection go on
  bool heldOnce = false;  // over all connections

  // Per connection.
  nghttp2_session* session = nullptr;
  // nghttp2 keeps a pointer to an entry while its answer is being sent, which works because map
  // elements stay put when others come and go.
  std::map<std::int32_t, std::string> bodies;  // request bodies, then answers
  std::vector<std::int32_t> held;
  std::size_t open = 0;
  // The first acknowledges the initial SETTINGS, the second the lowered limit.
  std::size_t settingsAcks = 0;
  bool loweringSent = false;
  bool firstRequestSeen = false;
  std::size_t requests = 0;                         // on this connection
  std::int32_t goawayLastStream = 0;                // 0 until GOAWAY is sent
  std::size_t refused = 0;                          // over all connections
  std::chrono::steady_clock::time_point heldSince;  // the first held request's arrival
  bool breakNow = false;                            // breakConnectionAt reached

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    self->bodies[frame->hd.stream_id].clear();
    ++self->open;
    // Before the second acknowledgement the client may still use the old limit of 100, so its
    // streams are not measured. Load then store is enough, since only this thread writes the
    // maximum.
    if (self->loweringSent && self->settingsAcks >= 2) {
      auto& max = self->owner.maxOpenAfterLowering_;
      max.store(std::max(max.load(), self->open));
    }
    return 0;
  }
  static int onData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                    std::size_t length, void* user) {
    static_cast<Impl*>(user)->bodies[id].append(reinterpret_cast<const char*>(data), length);
    return 0;
  }
  static int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
      ++self->settingsAcks;
    }
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && ends) {
      if (self->held.empty()) self->heldSince = std::chrono::steady_clock::now();
      self->held.push_back(frame->hd.stream_id);
      // Counts from 1, so a script value of 0 never matches. The break itself waits for serve(),
      // outside nghttp2's callback.
      if (++self->owner.requests_ == self->script.breakConnectionAt) self->breakNow = true;
      if (!self->firstRequestSeen && self->script.lowerMaxStreamsTo != 0) {
        const nghttp2_settings_entry lower{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
                                           self->script.lowerMaxStreamsTo};
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &lower, 1);
        self->loweringSent = true;
      }
      self->firstRequestSeen = true;
      if (self->refused < self->script.refuseFirst) {
        ++self->refused;
        ++self->owner.refused_;
        // Takes back the stream just pushed. Refused requests do not reach the GOAWAY count below:
        // with refuseFirst 1 and goawayAfter 2, streams 1, 3 and 5 give one refusal, then counts 1
        // and 2, and GOAWAY names stream 5.
        self->held.pop_back();
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                  NGHTTP2_REFUSED_STREAM);
      } else if (self->goawayLastStream != 0 && frame->hd.stream_id > self->goawayLastStream) {
        self->held.pop_back();
      } else if (++self->requests == self->script.goawayAfter &&
                 self->owner.connections_.load() == 1) {
        // connections_ is raised before serve() runs, so 1 means the first connection. A nonzero
        // value here also lifts the batch condition in answerHeld().
        self->goawayLastStream = frame->hd.stream_id;
        nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR,
                              nullptr, 0);
      }
    }
    return 0;
  }
  static int onClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    // A stream that never had an entry leaves open unchanged.
    if (self->bodies.erase(id) > 0) --self->open;
    return 0;
  }
  static ssize_t readAnswer(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                            std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                            void*) {
    auto* answer = static_cast<std::string*>(source->ptr);
    // Called until the answer is used up: for 20000 bytes and room for 16384 at a time, it hands
    // over 16384, then 3616 with the EOF flag, which ends the stream.
    const std::size_t n = std::min(length, answer->size());
    std::memcpy(buffer, answer->data(), n);
    answer->erase(0, n);
    if (answer->empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Answers the held requests, newest first, when the batch is complete.
  void answerHeld() {
    const std::size_t done = owner.answered_.load();
    // With a lowered limit, nothing is answered before the client has
    // acknowledged it (its second SETTINGS acknowledgement).
    if (script.lowerMaxStreamsTo != 0 && settingsAcks < 2) return;
    // A partial batch goes when it completes the expected total: with batch 4 and expected 10, 4
    // requests are answered, then 4 more, then the last 2, since 8 + 2 reaches 10. With expected 0
    // the sum is never below it, so batch holds nothing back.
    if (held.empty() || (goawayLastStream == 0 && held.size() < script.batch &&
                         done + held.size() < script.expected)) {
      return;
    }
    // The wait runs from the first request of the batch; serve() comes back here when it is over.
    if (std::chrono::steady_clock::now() < heldSince + script.answerAfter) return;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      std::string& body = bodies[*it];
      // The entry turns from request into answer in place and has to stay until onClose(), as
      // readAnswer() consumes it. Body abc becomes answer:abc, so content-length is 10.
      body = "answer:" + body;
      const std::string length = std::to_string(body.size());
      // nghttp2 copies names and values, so these locals may go out of scope before the headers
      // are sent.
      const nghttp2_nv headers[] = {
          {(std::uint8_t*)":status", (std::uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE},
          {(std::uint8_t*)"content-length", (std::uint8_t*)length.data(), 14, length.size(),
           NGHTTP2_NV_FLAG_NONE},
      };
      nghttp2_data_provider provider{};
      provider.source.ptr = &body;
      provider.read_callback = &Impl::readAnswer;
      nghttp2_submit_response(session, *it, headers, 2, &provider);
      ++owner.answered_;
    }
    held.clear();
  }

  // Sends everything nghttp2 has: in one SSL_write, or (recordPerFrame) one
  // SSL_write per frame into the memory BIO and then one write system call.
  // False if the peer is gone.
  bool flush(SSL* ssl, int fd) {
    std::string out;
    std::size_t records = 0;
    const std::uint8_t* data = nullptr;
    ssize_t n = 0;
    // The returned bytes are valid only until the next call, so each chunk is copied or written at
    // once.
    while ((n = nghttp2_session_mem_send(session, &data)) > 0) {
      if (!script.recordPerFrame) {
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      } else if (SSL_write(ssl, data, static_cast<int>(n)) > 0) {
        ++records;
      } else {
        return false;
      }
    }
    if (n != 0) return false;
    if (!script.recordPerFrame) {
      // Nothing queued counts as success; SSL_write is not given an empty buffer, which it would
      // not report as written.
      return out.empty() || SSL_write(ssl, out.data(), static_cast<int>(out.size())) > 0;
    }
    BIO* memory = SSL_get_wbio(ssl);
    char* pending = nullptr;
    const long size = BIO_get_mem_data(memory, &pending);
    // pending points into the BIO, so it is sent before the reset. With nothing collected no
    // system call is made.
    const bool sent = sendAll(fd, pending, static_cast<std::size_t>(size));
    BIO_reset(memory);
    auto& most = owner.mostRecordsInOneWrite_;
    most.store(std::max(most.load(), records));
    return sent;
  }

  static bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that ends the
      // process.
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Stops reading until releaseReading(); false when the server stops first.
  bool hold(int fd) {
    {
      std::lock_guard lock(owner.holdMu_);
      owner.holding_ = true;
    }
    owner.holdChanged_.notify_all();
    // Nothing reads release, so once written it stays readable, and a release that came first lets
    // this pass at once. When both are ready, stop wins.
    pollfd fds[2] = {{release, POLLIN, 0}, {stop, POLLIN, 0}};
    int ready = 0;
    while ((ready = ::poll(fds, 2, -1)) < 0 && errno == EINTR) {
    }
    if (ready < 0 || fds[1].revents != 0) return false;
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) != 0) pending = 0;
    owner.pendingWhenReleased_ = static_cast<std::size_t>(std::max(pending, 0));
    return true;
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Impl::onBeginHeaders);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Impl::onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Impl::onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Impl::onClose);
    nghttp2_session_server_new(&session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry initial{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &initial, 1);
    if (script.connectionWindow != 0) {
      nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, script.connectionWindow);
    }
    bool alive = SSL_accept(ssl) == 1;
    if (alive && script.recordPerFrame) {
      // Records collect in memory until flush() writes them at once.
      BIO* records = BIO_new(BIO_s_mem());
      alive = records != nullptr;
      // Swapped in after the handshake, whose messages had to reach the socket directly. ssl now
      // owns the BIO and frees it.
      if (alive) SSL_set0_wbio(ssl, records);
    }
    alive = alive && flush(ssl, fd);
    if (alive && SSL_session_reused(ssl) == 1) ++owner.resumed_;
    char buffer[16384];
    bool broken = false;  // breakConnectionAt happened here: nothing more is answered
    while (alive) {
      if (script.holdReading && !heldOnce && settingsAcks > 0) {
        heldOnce = true;
        if (!hold(fd)) break;
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      // Answers held for answerAfter wake the server when they are due.
      int wait = -1;
      if (!held.empty() && script.answerAfter.count() != 0) {
        const auto due = heldSince + script.answerAfter - std::chrono::steady_clock::now();
        // Rounded up, since waking early would find answers not yet due: 2.4 ms waits 3. An
        // overdue answer gives 0, as a negative timeout would wait forever.
        wait = static_cast<int>(
            std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(due).count()));
      }
      // Bytes OpenSSL has already decrypted are invisible to poll(), which could then block with a
      // request in hand.
      if (SSL_pending(ssl) == 0) {
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0 || fds[1].revents != 0) break;
        if (ready == 0) {
          answerHeld();
          alive = flush(ssl, fd);
          continue;
        }
      }
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      alive = nghttp2_session_mem_recv(session, reinterpret_cast<std::uint8_t*>(buffer),
                                       static_cast<std::size_t>(n)) >= 0;
      if (breakNow) {
        breakNow = false;
        broken = true;
        // Frames already queued go first. The bad frame is written past nghttp2, which would not
        // produce it; with recordPerFrame it lands in the memory BIO and the flush() at the end of
        // the pass sends it.
        alive = alive && flush(ssl, fd);
        static const std::uint8_t kDataOnStreamZero[9] = {0, 0, 0, NGHTTP2_DATA, 0, 0, 0, 0, 0};
        alive = alive && SSL_write(ssl, kDataOnStreamZero, sizeof kDataOnStreamZero) > 0;
      }
      // Later requests on this connection are still read, but no answer is made for them.
      if (broken) held.clear();
      answerHeld();
      alive = alive && flush(ssl, fd);
    }
    // The session goes before bodies, which its unfinished answers point into. heldOnce and
    // refused are not reset, as they hold over all connections.
    nghttp2_session_del(session);
    session = nullptr;
    bodies.clear();
    held.clear();
    open = settingsAcks = 0;
    loweringSent = firstRequestSeen = false;
    requests = 0;
    goawayLastStream = 0;
    SSL_free(ssl);
    ::close(fd);
  }
};

H2TestServer::H2TestServer(const TestCertificate& certificate, H2ServerScript script) {
  auto impl = std::make_shared<Impl>(*this, script);
  impl->ctx = SSL_CTX_new(TLS_server_method());
  BIO* certBio = BIO_new_mem_buf(certificate.certificatePem.data(),
                                 static_cast<int>(certificate.certificatePem.size()));
  BIO* keyBio = BIO_new_mem_buf(certificate.privateKeyPem.data(),
                                static_cast<int>(certificate.privateKeyPem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(certBio);
  BIO_free(keyBio);
  const bool loaded = cert != nullptr && key != nullptr &&
                      SSL_CTX_use_certificate(impl->ctx, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(impl->ctx, key) == 1;
  // The context holds its own references, and freeing null is allowed, so both are dropped whether
  // or not loading worked.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!loaded) throw std::runtime_error("test certificate did not load");
  SSL_CTX_set_alpn_select_cb(
      impl->ctx,
      [](SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
         unsigned int inLength, void*) {
        // The offer is a list of names, each after a length byte. With http/1.1 first, i goes from
        // 0 to 9, where the length 2 and h2 match.
        for (unsigned i = 0; i < inLength; i += 1 + in[i]) {
          if (in[i] == 2 && std::memcmp(in + i + 1, "h2", 2) == 0) {
            *out = in + i + 1;
            *outLength = 2;
            return SSL_TLSEXT_ERR_OK;
          }
        }
        return SSL_TLSEXT_ERR_ALERT_FATAL;
      },
      nullptr);
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so the system picks one and getsockname() reads it back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // SO_RCVBUF is set before listen(): accepted sockets inherit it, and the
  // window scaling agreed in the handshake fits it.
  if (listener_ < 0 ||
      (script.receiveBuffer != 0 &&
       ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &script.receiveBuffer,
                    sizeof script.receiveBuffer) != 0) ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("test server cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Never read, so one write keeps waking each later poll() too: in hold(), in serve() and in the
  // accept loop.
  impl->stop = ::eventfd(0, EFD_CLOEXEC);
  releaseFd_ = ::eventfd(0, EFD_CLOEXEC);
  impl->release = releaseFd_;
  if (impl->stop < 0 || releaseFd_ < 0) throw std::runtime_error("test server: no eventfd");
  thread_ = std::thread([this, impl] {
    while (!stopping_.load()) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {impl->stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) break;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      impl->serve(fd);
    }
    SSL_CTX_free(impl->ctx);
  });
  // Set after the thread has started, which is why the thread polls impl->stop instead.
  stopFd_ = impl->stop;
}

H2TestServer::~H2TestServer() {
  stopping_ = true;
  const std::uint64_t one = 1;
  if (::write(stopFd_, &one, sizeof one) != sizeof one) {
    // The thread is blocked in poll on this descriptor; a failed write
    // leaves nothing else to try.
  }
  thread_.join();
  ::close(stopFd_);  // closed only once the thread no longer polls it
  ::close(releaseFd_);
  ::close(listener_);
}

bool H2TestServer::waitUntilHolding() {
  std::unique_lock lock(holdMu_);
  // holding_ never goes back to false, so later calls return at once. Without holdReading this
  // waits out the minute.
  return holdChanged_.wait_for(lock, std::chrono::minutes(1), [this] { return holding_; });
}

void H2TestServer::releaseReading() {
  // Only adds to the counter, so a second call changes nothing for the server.
  const std::uint64_t one = 1;
  if (::write(releaseFd_, &one, sizeof one) != sizeof one) {
    // Only a full counter fails, and then the gate is open already.
  }
}

std::string H2TestServer::url() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/dns-query";
}

}  // namespace vantelmoor::dnsproxy::testing
