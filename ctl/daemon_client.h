// The daemon's HTTP API as vantelmoorctl uses it: one request per
// connection, on the daemon's Unix control socket or on 127.0.0.1, and the
// status event stream. Blocking calls, each bounded in time and in memory;
// built on Boost.Beast. Every vantelmoorctl command talks to the daemon
// through this class.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantelmoor::ctl {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The most one answer's body or one event may hold; beyond it the
// connection is dropped (ClientFailure::kTooLarge).
inline constexpr std::size_t kRecordLimit = 1 << 20;

// Why a call did not produce an answer.
struct ClientFailure {
  enum class Kind {
    kUnreachable,  // no connection could be made
    kLost,         // the connection broke or the daemon closed it early
    kTimedOut,     // the caller's deadline passed
    kNoAnswer,     // the daemon did not answer within the time-out, or the
                   // event stream stayed silent for too long
    kTooLarge,     // an answer or an event beyond kRecordLimit
    kUntrusted,    // the listener is not the daemon's user: the token was not sent
  };
  Kind what;
  std::string text;  // the system's error text, or what happened
};

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

// One HTTP/1.1 exchange's outcome: an answer, or a failure.
struct ExchangeResult {
  std::optional<HttpAnswer> answer;
  std::optional<ClientFailure> failure;
};

// Where the daemon listens and how long to wait for it.
struct ClientOptions {
  std::string socketPath;  // the Unix control socket; empty: TCP on 127.0.0.1
  std::uint16_t port = 49172;
  std::chrono::milliseconds connectTimeout{5000};
  // A request's whole answer must arrive within this time of the connect.
  std::chrono::milliseconds answerTimeout{30000};
  // watch: the stream may stay silent (no complete line) this long, from
  // the connection on (a daemon that sends no header is silent too); three
  // of the daemon's 15 s keep-alive periods.
  std::chrono::milliseconds silenceLimit{45000};
  // The users the token may be sent to: the peer's uid on the Unix socket
  // (SO_PEERCRED), on TCP the owner of the socket that accepted this very
  // connection (peer_owner.h). When that owner cannot be told, nothing is
  // sent (ClientFailure::kUntrusted). Empty: no check.
  std::vector<uid_t> trustedUids;
};

class DaemonClient {
 public:
  DaemonClient(ClientOptions options, std::string token);

  // "unix:PATH" or "127.0.0.1:PORT", for messages.
  std::string where() const;

  // Sends one request ("GET"/"POST", JSON body if not empty) and reads the
  // whole answer, within the answer time-out or by until when that is set.
  ExchangeResult request(const std::string& method, const std::string& target,
                         const std::string& body, Deadline until) const;

  // Opens GET /v1/wireguard/events and calls onRecord with the data of each
  // "status" event (the record's JSON, without its line feed) as it
  // arrives, on the calling thread, until onRecord returns false (then the
  // result has neither answer nor failure), the stream ends (failure kLost),
  // stays silent beyond the silence limit (kNoAnswer), brings an event
  // beyond kRecordLimit (kTooLarge) or the deadline passes (kTimedOut). A
  // refused stream gives the answer (status and body) instead.
  ExchangeResult watch(const std::function<bool(const std::string&)>& onRecord,
                       Deadline until) const;

 private:
  ClientOptions options_;
  std::string token_;
};

// Splits text/event-stream input into events. Feed it bytes as they come;
// it calls onEvent(type, data) for every complete event ("message" when the
// event names no type). Comment lines are skipped. A line or an event
// beyond limit bytes stops the parser (tooLarge()).
class EventStreamParser {
 public:
  explicit EventStreamParser(std::function<bool(const std::string&, const std::string&)> onEvent,
                             std::size_t limit = kRecordLimit)
      : onEvent_(std::move(onEvent)), limit_(limit) {}
  // False once onEvent returned false or the limit was passed.
  bool feed(const char* data, std::size_t size);
  bool tooLarge() const { return tooLarge_; }
  // Complete lines seen so far (events, comments, blank lines).
  std::uint64_t lines() const { return lines_; }

 private:
  std::function<bool(const std::string&, const std::string&)> onEvent_;
  std::size_t limit_;
  std::string line_;
  std::string type_;
  std::string data_;
  std::uint64_t lines_ = 0;
  bool hasData_ = false;
  bool tooLarge_ = false;
};

}  // namespace vantelmoor::ctl
