// The platform operations the DNS proxy is written against: the provider's
// callbacks, UDP and TCP flows, the shared worker pool, and the log.
//
// Two implementations exist: the Linux host (linux_host.h: real sockets) and
// in-memory scripted flows for tests (testing/fake_flows.h).
//
// Completion handler contract, for every asynchronous operation below unless
// it says otherwise: the handler is called exactly once; on a thread of the
// platform's choosing; never from inside the call that started the
// operation (not re-entrantly). Handlers should not block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vantelmoor::dnsproxy {

using Bytes = std::vector<std::uint8_t>;

// An error object handed to or received from the platform.
struct FlowError {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;

  bool operator==(const FlowError&) const = default;
};
using OptError = std::optional<FlowError>;

// The error domain of the errors the proxy itself creates.
inline constexpr const char* kErrorDomain = "VantelmoorDNSProxy";

// A network endpoint as the platform delivers it. The relays never look
// inside; they hand it back to the flow it came from.
struct Endpoint {
  std::string host;  // numeric address text, e.g. "127.0.0.1" or "::1"
  std::uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
  std::string description() const;  // "host:port" or "[v6]:port"
};

// The provider configuration dictionary (string keys, values of any kind).
using Options = nlohmann::json;

// Operations shared by both kinds of flow.
class Flow {
 public:
  virtual ~Flow() = default;

  // Opens the flow (no local endpoint). done(nullopt) = ready for reads and
  // writes; done(error) = unusable.
  virtual void open(std::function<void(OptError)> done) = 0;

  // End one direction of the flow, with an error or none for an orderly end.
  // Synchronous, no completion; idempotent; safe from any thread.
  virtual void closeRead(OptError error) = 0;
  virtual void closeWrite(OptError error) = 0;
};

class UDPFlow : public Flow {
 public:
  // Reads the next batch of datagrams. done(datagrams, endpoints, error):
  // endpoint i is the endpoint of datagram i (the address the client sent it
  // to). No error with absent or empty lists = the flow has ended.
  using ReadHandler =
      std::function<void(std::optional<std::vector<Bytes>> datagrams,
                         std::optional<std::vector<Endpoint>> endpoints, OptError error)>;
  virtual void readDatagrams(ReadHandler done) = 0;

  // Writes answers, answer i sent by endpoints[i]. done(error).
  virtual void writeDatagrams(std::vector<Bytes> datagrams, std::vector<Endpoint> endpoints,
                              std::function<void(OptError)> done) = 0;
};

class TCPFlow : public Flow {
 public:
  // Reads the next bytes of the stream, cut anywhere. No error with absent
  // or empty bytes = the peer closed its side.
  using ReadHandler = std::function<void(std::optional<Bytes> data, OptError error)>;
  virtual void readData(ReadHandler done) = 0;

  // Writes bytes; done(nullopt) means all were accepted.
  virtual void writeData(Bytes data, std::function<void(OptError)> done) = 0;
};

// The shared worker pool on which independent tasks run. spawn() never runs
// the task inside the call; tasks run concurrently on the pool's threads.
class TaskRuntime {
 public:
  virtual ~TaskRuntime() = default;
  virtual void spawn(std::function<void()> task) = 0;
};

// Unified-log stand-in: one handle per (subsystem, category).
class Logger {
 public:
  enum class Level { kInfo, kWarning, kError };
  Logger(std::string subsystem, std::string category);
  void info(const std::string& message) const;
  void warning(const std::string& message) const;
  void error(const std::string& message) const;
  const std::string& category() const { return category_; }

  // Where lines go: by default one line per message on standard error,
  // "<level> <subsystem> [<category>] <message>" (level "info",
  // "warning" or "error"). Tests install a sink that
  // receives every message (thread-safe); nullptr restores the default.
  using Sink = std::function<void(Level, const std::string& category, const std::string& message)>;
  static void setSink(Sink sink);

 private:
  void write(Level level, const std::string& message) const;
  std::string subsystem_;
  std::string category_;
};

// The extension's log subsystem identifier.
inline constexpr const char* kLogSubsystem = "net.vantelmoor.dnsproxy";

}  // namespace vantelmoor::dnsproxy
