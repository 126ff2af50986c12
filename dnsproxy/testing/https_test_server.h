// A scriptable HTTPS/1.1 server on 127.0.0.1 for tests of HTTP clients.
//
// It listens on a port the system picks, serves TLS with a given
// certificate (see test_certificate.h), records every request it reads and
// answers each one as the test's handler decides: a normal response, an
// answer held back until the test opens a gate, no answer at all, a
// response cut off in the middle, or raw bytes that are not HTTP; any
// answer may be written in TLS records as small as one byte.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/test_certificate.h"

namespace vantelmoor::dnsproxy::testing {

// One request as the server read it.
struct RecordedRequest {
  std::string method;
  std::string target;
  // Every header line in arrival order, duplicates kept, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t connection = 0;  // which connection carried it, 0-based in accept order

  // Header lines with this name (case-insensitive): how many, and values.
  std::size_t headerCount(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
};

// What the server does with one request.
struct Reply {
  enum class Kind {
    kRespond,           // status, Content-Type (unless empty) and body
    kNeverAnswer,       // say nothing; keep the connection until the client goes
    kCloseMidResponse,  // head announcing the whole body, half the body, then close
    kRaw,               // `body` as is, with no HTTP framing, then close
  };
  Kind kind = Kind::kRespond;
  unsigned status = 200;
  std::string body;
  std::string contentType = "application/dns-message";
  bool chunked = false;      // respond: chunked transfer coding instead of Content-Length
  bool gated = false;        // respond: held back until HttpsTestServer::openGate()
  bool closeNotify = false;  // raw: end with TLS close_notify (an orderly end) before closing
  // respond and raw: the answer in TLS records of at most this many bytes,
  // each written only once the previous one has left (0: as it comes).
  std::size_t recordSize = 0;
  // respond, chunked: the body in this many chunks (the last takes the
  // rest), then the last chunk with these trailer fields ("Name: value").
  std::size_t chunks = 1;
  std::vector<std::string> trailers;

  static Reply ok(std::string body, std::string contentType = "application/dns-message");
  static Reply withStatus(unsigned status, std::string body = {});
  static Reply never();
  static Reply cutOff(std::string body);
  static Reply rawBytes(std::string bytes);
};

class HttpsTestServer {
 public:
  // Called on the server's thread for every request, after it is recorded;
  // must not block (hold replies back with Reply::gated instead).
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Starts listening at once, on `port` or (0) one the system picks; the
  // default handler answers 200 with the request's body. A fixed port lets a
  // test bring a server back on the address a client already uses. Throws if
  // the port cannot be opened or the certificate does not load.
  explicit HttpsTestServer(const TestCertificate& certificate, Handler handler = nullptr,
                           std::uint16_t port = 0);
  // Stops serving and closes every connection, held ones included.
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path = "/dns-query") const;

  // Thread-safe; applies to requests read from now on.
  void setHandler(Handler handler);
  // Sends every held gated reply and lets later gated replies go at once.
  void openGate();

  // Thread-safe snapshots.
  std::vector<RecordedRequest> requests() const;
  std::size_t connectionsAccepted() const { return connections_.load(); }
  // Blocks until at least n requests were read; false if `limit` passes
  // first (a safety net against a hung test, not a timing check).
  bool waitForRequests(std::size_t n,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  class Impl;  // the part on the server's thread (https_test_server.cpp)

 private:
  friend class Impl;
  Reply record(RecordedRequest request);

  mutable std::mutex mu_;
  mutable std::condition_variable requestSeen_;
  std::vector<RecordedRequest> requests_;
  Handler handler_;
  std::atomic<std::size_t> connections_{0};
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace vantelmoor::dnsproxy::testing
