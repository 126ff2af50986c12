// The daemon's HTTP API as vantelmoorctl uses it: one request per
// connection on 127.0.0.1, and the status event stream. Blocking calls, each
// with an optional deadline; built on Boost.Beast.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vantelmoor::ctl {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Why a call did not produce an answer.
struct ClientFailure {
  enum class Kind {
    kUnreachable,  // no connection could be made
    kLost,         // the connection broke or the daemon closed it early
    kTimedOut,     // the deadline passed
  };
  Kind what;
  std::string text;  // the system's error text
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

class DaemonClient {
 public:
  DaemonClient(std::uint16_t port, std::string token);

  // Sends one request ("GET"/"POST", JSON body if not empty) and reads the
  // whole answer.
  ExchangeResult request(const std::string& method, const std::string& target,
                         const std::string& body, Deadline until) const;

  // Opens GET /v1/wireguard/events and calls onRecord with the data of each
  // "status" event (the record's JSON, without its line feed) as it
  // arrives, on the calling thread, until onRecord returns false (then the
  // result has neither answer nor failure), the stream ends (failure kLost),
  // or the deadline passes (kTimedOut). A refused stream gives the answer
  // (status and body) instead.
  ExchangeResult watch(const std::function<bool(const std::string&)>& onRecord,
                       Deadline until) const;

 private:
  std::uint16_t port_;
  std::string token_;
};

// Splits text/event-stream input into events. Feed it bytes as they come;
// it calls onEvent(type, data) for every complete event ("message" when the
// event names no type). Comment lines are skipped.
class EventStreamParser {
 public:
  explicit EventStreamParser(std::function<bool(const std::string&, const std::string&)> onEvent)
      : onEvent_(std::move(onEvent)) {}
  // False once onEvent returned false.
  bool feed(const char* data, std::size_t size);

 private:
  std::function<bool(const std::string&, const std::string&)> onEvent_;
  std::string line_;
  std::string type_;
  std::string data_;
  bool hasData_ = false;
};

}  // namespace vantelmoor::ctl
