/*
 * Plays back a scripted flow to the code under test and records where that code departs from the
 * script. Each call on a fake flow passes through Script::take(), which logs it and hands out the
 * next step if the kind fits; the flow then compares the arguments itself and reports differences
 * through fail(). Opens, reads and writes go on to Script::complete(), which queues or holds the
 * callback. The script's state sits behind one mutex that is released before any callback runs,
 * because callbacks usually issue the next operation. LogCapture is separate and gathers log lines
 * through the Logger sink.
 */
#include "testing/fake_flows.h"

#include <cstdio>
#include <utility>

namespace vantelmoor::dnsproxy::testing {

namespace {

const char* kindName(Step::Kind kind) {
  switch (kind) {
    case Step::Kind::kOpen:
      return "open";
    case Step::Kind::kRead:
      return "read";
    case Step::Kind::kWrite:
      return "write";
    case Step::Kind::kCloseRead:
      return "closeRead";
    case Step::Kind::kCloseWrite:
      return "closeWrite";
  }
  return "?";
}

// Opens, reads and writes take a callback and so can be outstanding; the two closes finish within
// the call.
bool hasCompletion(Step::Kind kind) {
  return kind == Step::Kind::kOpen || kind == Step::Kind::kRead || kind == Step::Kind::kWrite;
}

std::string describeList(const std::vector<Bytes>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + hex(list[i]);
  return out + "]";
}

std::string describeList(const std::vector<Endpoint>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    out += (i ? ", " : "") + list[i].host + ":" + std::to_string(list[i].port);
  }
  return out + "]";
}

}  // namespace

// Gives the full size but at most the first 24 bytes: {0x0a, 0xff} becomes "<2 bytes: 0a ff>", and
// a longer input ends in " ...".
std::string hex(const Bytes& bytes) {
  constexpr std::size_t kShown = 24;
  std::string out = "<" + std::to_string(bytes.size()) + " bytes:";
  // Exactly one space, two hex digits and the terminating zero.
  char buf[4];
  for (std::size_t i = 0; i < bytes.size() && i < kShown; ++i) {
    std::snprintf(buf, sizeof buf, " %02x", bytes[i]);
    out += buf;
  }
  if (bytes.size() > kShown) out += " ...";
  return out + ">";
}

// Formats as domain/code "description", or "none" without an error. This text also ends up in
// calls(), so tests that compare those strings depend on it.
std::string describe(const OptError& error) {
  if (!error) return "none";
  return error->domain + "/" + std::to_string(error->code) + " \"" + error->localizedDescription +
         "\"";
}

Step Step::open(OptError result) {
  Step s;
  s.kind = Kind::kOpen;
  s.error = std::move(result);
  return s;
}

// Both lists are optional so that a script can deliver "no data" as distinct from an empty list.
Step Step::udpRead(std::optional<std::vector<Bytes>> datagrams,
                   std::optional<std::vector<Endpoint>> endpoints, OptError error) {
  Step s;
  s.kind = Kind::kRead;
  s.datagrams = std::move(datagrams);
  s.endpoints = std::move(endpoints);
  s.error = std::move(error);
  return s;
}

Step Step::udpWrite(std::vector<Bytes> datagrams, std::vector<Endpoint> endpoints,
                    OptError result) {
  Step s;
  s.kind = Kind::kWrite;
  s.datagrams = std::move(datagrams);
  s.endpoints = std::move(endpoints);
  s.error = std::move(result);
  return s;
}

Step Step::tcpRead(std::optional<Bytes> data, OptError error) {
  Step s;
  s.kind = Kind::kRead;
  s.data = std::move(data);
  s.error = std::move(error);
  return s;
}

Step Step::tcpWrite(Bytes expected, OptError result) {
  Step s;
  s.kind = Kind::kWrite;
  s.data = std::move(expected);
  s.error = std::move(result);
  return s;
}

Step Step::closeRead(OptError expected) {
  Step s;
  s.kind = Kind::kCloseRead;
  s.error = std::move(expected);
  return s;
}

Step Step::closeWrite(OptError expected) {
  Step s;
  s.kind = Kind::kCloseWrite;
  s.error = std::move(expected);
  return s;
}

// Works on a copy, so the original step can still be used with a deferred completion.
Step Step::held() const {
  Step s = *this;
  s.completion = Completion::kHeld;
  return s;
}

// Prints only the fields that are set, so one function serves UDP, TCP and close steps.
std::string Step::describe() const {
  std::string out = kindName(kind);
  if (datagrams) out += " datagrams=" + describeList(*datagrams);
  if (endpoints) out += " endpoints=" + describeList(*endpoints);
  if (data) out += " data=" + hex(*data);
  out += " error=" + testing::describe(error);
  if (completion == Completion::kHeld) out += " (held)";
  return out;
}

std::vector<Step> closeBoth(OptError expected) {
  return {Step::closeRead(expected), Step::closeWrite(expected)};
}

// --- Script

Script::Script(std::string name, std::shared_ptr<DeferredQueue> queue)
    : name_(std::move(name)), queue_(std::move(queue)) {}

// Steps may be added while the flow is in use, but a call that arrives before its step is added
// counts as coming after the script's end.
void Script::add(Step step) {
  std::lock_guard lock(mu_);
  steps_.push_back(std::move(step));
}

// A call that does not fit leaves next_ where it is, so the same step is still expected of the
// next call. The callers then return without completing, and the callback of a misfit call never
// runs.
std::optional<Step> Script::take(Step::Kind kind, const std::string& call) {
  std::optional<Step> step;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    // An overlapping operation is recorded but still matched below, so the script carries on.
    // Closes are exempt: a flow may be closed while a read is pending.
    if (hasCompletion(kind) && outstanding_ > 0) {
      failures_.push_back(name_ + ": " + call + " issued while another operation is outstanding");
    }
    if (next_ >= steps_.size()) {
      failures_.push_back(name_ + ": unexpected " + call + " after the script ended");
    } else if (steps_[next_].kind != kind) {
      failures_.push_back(name_ + ": step " + std::to_string(next_) + " expected " +
                          steps_[next_].describe() + ", got " + call);
    } else {
      step = steps_[next_++];
    }
  }
  // Wakes waitForConsumed() after the lock is released; it checks next_ again itself, so waking it
  // for a failed match does no harm.
  cv_.notify_all();
  return step;
}

// Wraps the callback so that the operation stops counting as outstanding just before the callback
// runs. The wrapper holds a shared_ptr to the Script, which keeps it alive until a queued
// completion has run.
void Script::complete(Completion how, std::function<void()> completion) {
  auto run = [self = shared_from_this(), completion = std::move(completion)]() mutable {
    {
      std::lock_guard lock(self->mu_);
      // Must come before completion(): a read callback that at once issues the next read would
      // otherwise be reported as overlapping. The inner scope frees mu_ for that nested call.
      --self->outstanding_;
    }
    completion();
  };
  {
    std::lock_guard lock(mu_);
    ++outstanding_;
    if (how == Completion::kHeld) {
      held_.push_back(std::move(run));
      return;
    }
  }
  // Posted after mu_ is released, so the script's lock is never held while calling into the queue.
  queue_->post(std::move(run));
}

void Script::fail(const std::string& what) {
  std::lock_guard lock(mu_);
  failures_.push_back(name_ + ": " + what);
}

std::size_t Script::consumed() const {
  std::lock_guard lock(mu_);
  return next_;
}

// Returns true at once if n steps are already consumed. Only matched steps count; calls that
// failed to match do not.
bool Script::waitForConsumed(std::size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, deadline, [&] { return next_ >= n; });
}

std::size_t Script::heldCount() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

// Takes the completion out under the lock but runs it outside: the wrapper locks mu_ itself, and
// the mutex is not recursive.
bool Script::releaseHeld() {
  std::function<void()> run;
  {
    std::lock_guard lock(mu_);
    if (held_.empty()) return false;
    run = std::move(held_.front());
    held_.pop_front();
  }
  run();
  return true;
}

// Breaks the ownership cycle between the Script and the held wrappers that refer back to it. The
// callbacks are lost, so whoever issued those operations never hears back.
void Script::dropHeld() {
  // Declared before the lock so that it is destroyed after the unlock. Destroying a callback may
  // destroy objects it captured, and that should not happen under mu_.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mu_);
  // The wrappers would have lowered the count when run; since they never will, it is done here.
  outstanding_ -= held_.size();
  dropped.swap(held_);
}

std::vector<std::string> Script::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

// Starts from a copy of failures_, so repeated calls do not pile up entries. The result reflects
// this moment: pump the queue first, or completions still waiting there are listed.
std::vector<std::string> Script::verify() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out = failures_;
  for (std::size_t i = next_; i < steps_.size(); ++i) {
    out.push_back(name_ + ": step " + std::to_string(i) +
                  " never reached: " + steps_[i].describe());
  }
  if (!held_.empty()) {
    out.push_back(name_ + ": " + std::to_string(held_.size()) + " completion(s) still held");
  }
  // outstanding_ includes the held completions, so the surplus is what was queued: 3 outstanding
  // with 1 held means 2 not yet run.
  if (outstanding_ > held_.size()) {
    out.push_back(name_ + ": " + std::to_string(outstanding_ - held_.size()) +
                  " completion(s) queued but not run");
  }
  return out;
}

std::vector<std::string> Script::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// --- FakeUDPFlow

FakeUDPFlow::FakeUDPFlow(std::shared_ptr<DeferredQueue> queue, std::vector<Step> steps)
    : script_(std::make_shared<Script>("udp flow", std::move(queue))) {
  expect(steps);
}

FakeUDPFlow& FakeUDPFlow::expect(Step step) {
  script_->add(std::move(step));
  return *this;
}

FakeUDPFlow& FakeUDPFlow::expect(const std::vector<Step>& steps) {
  for (const auto& s : steps) script_->add(s);
  return *this;
}

// The result is copied into the callback, so it no longer depends on the step when it is delivered
// later.
void FakeUDPFlow::open(std::function<void(OptError)> done) {
  auto step = script_->take(Step::Kind::kOpen, "open");
  if (!step) return;
  script_->complete(step->completion,
                    [done = std::move(done), result = step->error] { done(result); });
}

void FakeUDPFlow::closeRead(OptError error) {
  auto step = script_->take(Step::Kind::kCloseRead, "closeRead(" + describe(error) + ")");
  // Without a step, take() has already recorded the failure, so a second entry is avoided. With
  // the wrong error the step still counts as consumed.
  if (step && step->error != error) {
    script_->fail("closeRead with " + describe(error) + ", expected " + describe(step->error));
  }
}

void FakeUDPFlow::closeWrite(OptError error) {
  auto step = script_->take(Step::Kind::kCloseWrite, "closeWrite(" + describe(error) + ")");
  if (step && step->error != error) {
    script_->fail("closeWrite with " + describe(error) + ", expected " + describe(step->error));
  }
}

void FakeUDPFlow::readDatagrams(ReadHandler done) {
  auto step = script_->take(Step::Kind::kRead, "read");
  if (!step) return;
  // The whole step moves into the callback, which owns the data until delivery. The completion
  // mode is an enum, so the move leaves its value intact.
  script_->complete(step->completion, [done = std::move(done), step = std::move(*step)] {
    done(step.datagrams, step.endpoints, step.error);
  });
}

void FakeUDPFlow::writeDatagrams(std::vector<Bytes> datagrams, std::vector<Endpoint> endpoints,
                                 std::function<void(OptError)> done) {
  // The contents are part of the call text, so they show up in calls() and in messages about a
  // misfit call.
  auto step = script_->take(Step::Kind::kWrite, "write datagrams=" + describeList(datagrams) +
                                                    " endpoints=" + describeList(endpoints));
  if (!step) return;
  // A content mismatch is recorded, yet the write still completes with the scripted result below,
  // so the relay goes on and later differences show up as well. An unset list in the step differs
  // from any list passed, even an empty one.
  if (step->datagrams != datagrams) {
    script_->fail("write datagrams " + describeList(datagrams) + ", expected " +
                  describeList(step->datagrams.value_or(std::vector<Bytes>{})));
  }
  if (step->endpoints != endpoints) {
    script_->fail("write endpoints " + describeList(endpoints) + ", expected " +
                  describeList(step->endpoints.value_or(std::vector<Endpoint>{})));
  }
  script_->complete(step->completion,
                    [done = std::move(done), result = step->error] { done(result); });
}

// --- FakeTCPFlow

FakeTCPFlow::FakeTCPFlow(std::shared_ptr<DeferredQueue> queue, std::vector<Step> steps)
    : script_(std::make_shared<Script>("tcp flow", std::move(queue))) {
  expect(steps);
}

FakeTCPFlow& FakeTCPFlow::expect(Step step) {
  script_->add(std::move(step));
  return *this;
}

FakeTCPFlow& FakeTCPFlow::expect(const std::vector<Step>& steps) {
  for (const auto& s : steps) script_->add(s);
  return *this;
}

void FakeTCPFlow::open(std::function<void(OptError)> done) {
  auto step = script_->take(Step::Kind::kOpen, "open");
  if (!step) return;
  script_->complete(step->completion,
                    [done = std::move(done), result = step->error] { done(result); });
}

void FakeTCPFlow::closeRead(OptError error) {
  auto step = script_->take(Step::Kind::kCloseRead, "closeRead(" + describe(error) + ")");
  if (step && step->error != error) {
    script_->fail("closeRead with " + describe(error) + ", expected " + describe(step->error));
  }
}

void FakeTCPFlow::closeWrite(OptError error) {
  auto step = script_->take(Step::Kind::kCloseWrite, "closeWrite(" + describe(error) + ")");
  if (step && step->error != error) {
    script_->fail("closeWrite with " + describe(error) + ", expected " + describe(step->error));
  }
}

// A TCP read step carries `data`; the UDP lists of the step are not looked at here.
void FakeTCPFlow::readData(ReadHandler done) {
  auto step = script_->take(Step::Kind::kRead, "read");
  if (!step) return;
  script_->complete(step->completion, [done = std::move(done), step = std::move(*step)] {
    done(step.data, step.error);
  });
}

void FakeTCPFlow::writeData(Bytes data, std::function<void(OptError)> done) {
  auto step = script_->take(Step::Kind::kWrite, "write " + hex(data));
  if (!step) return;
  // The comparison covers the whole buffer, so the relay must write the same chunks as the script:
  // two writes of 5 bytes do not match one step of 10.
  if (step->data != data) {
    script_->fail("write " + hex(data) + ", expected " + hex(step->data.value_or(Bytes{})));
  }
  script_->complete(step->completion,
                    [done = std::move(done), result = step->error] { done(result); });
}

// --- LogCapture

struct LogCapture::State {
  std::mutex mu;
  std::vector<Line> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  Logger::setSink([state = state_](Logger::Level level, const std::string& category,
                                   const std::string& message) {
    std::lock_guard lock(state->mu);
    state->lines.push_back(Line{level, category, message});
  });
}

LogCapture::~LogCapture() { Logger::setSink(nullptr); }

// Returns a copy taken under the lock, so the caller can walk it while other threads keep logging.
std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

// Keeps only the message text; level and category are available through lines().
std::vector<std::string> LogCapture::errors() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& line : state_->lines) {
    if (line.level == Logger::Level::kError) out.push_back(line.message);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mu);
  state_->lines.clear();
}

}  // namespace vantelmoor::dnsproxy::testing
