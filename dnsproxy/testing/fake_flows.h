// Scripted in-memory UDP and TCP flows for relay tests.
//
// The test lists, in order, every operation it expects the relay to call on
// the flow and what each one yields: open -> result; read -> datagrams and
// endpoints, or bytes, and/or an error; write -> the expected datagrams and
// endpoints, or bytes, then a result; closeRead/closeWrite -> the expected
// error (or none). The flow checks each call against the next step:
// - a call of another kind, a call after the script is used up, different
//   write contents or close errors, and an operation issued while another one
//   of the same flow is still outstanding are recorded as failures;
// - a completion either goes to the DeferredQueue (Completion::kDeferred: it
//   runs when the test pumps the queue) or waits until the test releases it
//   (Completion::kHeld). Either way it never runs inside the call that started
//   the operation, and it runs exactly once.
// verify() lists every failure, every step not reached and every completion
// still held; an empty list means the relay did exactly what was scripted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "testing/manual_tasks.h"

namespace vantelmoor::dnsproxy::testing {

enum class Completion { kDeferred, kHeld };

// One expected flow operation and what it yields.
struct Step {
  enum class Kind { kOpen, kRead, kWrite, kCloseRead, kCloseWrite };

  Kind kind = Kind::kOpen;
  // open/write: the result delivered; read: the error delivered with the
  // data; closeRead/closeWrite: the error the relay must pass.
  OptError error;
  // UDP read: delivered; UDP write: expected.
  std::optional<std::vector<Bytes>> datagrams;
  std::optional<std::vector<Endpoint>> endpoints;
  // TCP read: delivered; TCP write: expected.
  std::optional<Bytes> data;
  Completion completion = Completion::kDeferred;

  static Step open(OptError result = {});
  static Step udpRead(std::optional<std::vector<Bytes>> datagrams,
                      std::optional<std::vector<Endpoint>> endpoints, OptError error = {});
  static Step udpWrite(std::vector<Bytes> datagrams, std::vector<Endpoint> endpoints,
                       OptError result = {});
  static Step tcpRead(std::optional<Bytes> data, OptError error = {});
  static Step tcpWrite(Bytes expected, OptError result = {});
  static Step closeRead(OptError expected = {});
  static Step closeWrite(OptError expected = {});

  // The same step, its completion held until the test releases it.
  Step held() const;

  std::string describe() const;
};

// closeRead then closeWrite with the same error: how the relays end a flow.
std::vector<Step> closeBoth(OptError expected = {});

// The script and bookkeeping shared by both fake flow kinds. Thread-safe.
// Owned through shared_ptr so that queued completions keep it alive.
class Script : public std::enable_shared_from_this<Script> {
 public:
  Script(std::string name, std::shared_ptr<DeferredQueue> queue);

  void add(Step step);

  // Matches a call against the next step. Records a failure and returns none
  // when the call does not fit (wrong kind, script used up).
  std::optional<Step> take(Step::Kind kind, const std::string& call);

  // Schedules an operation's completion as the step says. While it has not
  // run, the flow counts one outstanding operation.
  void complete(Completion how, std::function<void()> completion);

  void fail(const std::string& what);

  // Steps consumed so far.
  std::size_t consumed() const;
  // Blocks until at least n steps were consumed (true) or the safety deadline
  // passes (false). For tests where other threads drive the flow.
  bool waitForConsumed(std::size_t n,
                       std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

  std::size_t heldCount() const;
  // Runs the oldest held completion on the caller's thread; false if none.
  bool releaseHeld();
  // Drops held completions without running them.
  void dropHeld();

  std::vector<std::string> failures() const;
  std::vector<std::string> verify() const;
  // Every call the flow saw, in order, e.g. "read", "closeWrite(none)".
  std::vector<std::string> calls() const;

 private:
  const std::string name_;
  std::shared_ptr<DeferredQueue> queue_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::size_t outstanding_ = 0;
  std::deque<std::function<void()>> held_;
  std::vector<std::string> failures_;
  std::vector<std::string> calls_;
};

class FakeUDPFlow : public UDPFlow {
 public:
  explicit FakeUDPFlow(std::shared_ptr<DeferredQueue> queue, std::vector<Step> steps = {});

  FakeUDPFlow& expect(Step step);
  FakeUDPFlow& expect(const std::vector<Step>& steps);

  void open(std::function<void(OptError)> done) override;
  void closeRead(OptError error) override;
  void closeWrite(OptError error) override;
  void readDatagrams(ReadHandler done) override;
  void writeDatagrams(std::vector<Bytes> datagrams, std::vector<Endpoint> endpoints,
                      std::function<void(OptError)> done) override;

  Script& script() { return *script_; }
  std::vector<std::string> verify() const { return script_->verify(); }
  bool releaseHeld() { return script_->releaseHeld(); }

 private:
  std::shared_ptr<Script> script_;
};

class FakeTCPFlow : public TCPFlow {
 public:
  explicit FakeTCPFlow(std::shared_ptr<DeferredQueue> queue, std::vector<Step> steps = {});

  FakeTCPFlow& expect(Step step);
  FakeTCPFlow& expect(const std::vector<Step>& steps);

  void open(std::function<void(OptError)> done) override;
  void closeRead(OptError error) override;
  void closeWrite(OptError error) override;
  void readData(ReadHandler done) override;
  void writeData(Bytes data, std::function<void(OptError)> done) override;

  Script& script() { return *script_; }
  std::vector<std::string> verify() const { return script_->verify(); }
  bool releaseHeld() { return script_->releaseHeld(); }

 private:
  std::shared_ptr<Script> script_;
};

// A flow of neither kind (the provider must decline it).
class FakeOtherFlow : public Flow {
 public:
  void open(std::function<void(OptError)>) override { ++calls; }
  void closeRead(OptError) override { ++calls; }
  void closeWrite(OptError) override { ++calls; }
  int calls = 0;
};

// Collects the log lines of every Logger while alive (installs a sink;
// restores the default output on destruction). Thread-safe.
class LogCapture {
 public:
  struct Line {
    Logger::Level level;
    std::string category;
    std::string message;
  };
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  // Messages of the error-level lines, in order.
  std::vector<std::string> errors() const;
  // Forgets the lines collected so far.
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Hex text of bytes for failure messages ("0a 0b ..."), shortened when long.
std::string hex(const Bytes& bytes);
std::string describe(const OptError& error);

}  // namespace vantelmoor::dnsproxy::testing
