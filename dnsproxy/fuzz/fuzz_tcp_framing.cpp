// Drives the TCP relay through a scripted flow whose stream bytes and read
// boundaries come from the fuzzer, and checks every flow operation, every
// query and every log line against a plain model of the framing: messages
// are cut at their two-byte big-endian prefix wherever the reads split them,
// answered one at a time in stream order, and the flow ends as the stream,
// the resolver or the write says.
//
// Frames that hold no plausible DNS query are dropped, as the relay's own
// DNS check says (that check has its own tests and fuzz target); the
// throttled "dropped" line depends on the clock and is left out of the
// comparison of log lines.
//
// Input: one flags byte (bit 0: the stream ends with a read error instead of
// the client closing; bits 1-7: which write fails, if below 4), then chunks
// of 1 to 512 bytes, each one read.
//
// The resolver answers a query q with 0xAB followed by q; q starting with
// 0xFF fails; q starting with 0xFE gets a 65,536-byte answer, one byte too
// long for the prefix (as does any q of 65,535 bytes).
//
// One input runs synchronously on the fuzzer's thread: the task runtime, the
// resolver and the flow all queue their work (spawned tasks, completions) on
// one plain FIFO that the input drains, so nothing runs inside the call that
// started it and no thread, lock or socket is involved. The scripted flow is
// a lean one of its own (the relay tests' FakeTCPFlow formats a description
// of every call, which would dominate the run): it serves the scripted reads
// and records what the relay did, and the checks compare that record with
// the model.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dns_message.h"
#include "provider.h"

namespace {

using namespace vantelmoor::dnsproxy;  // NOLINT

// A connection reset as the Linux host reports it: domain "POSIX", ECONNRESET.
const FlowError kReadError{"POSIX", ECONNRESET, "Connection reset by peer"};
const FlowError kWriteError{"POSIX", EPIPE, "Broken pipe"};
const FlowError kTooLong{"VantelmoorDNSProxy", 3, "DNS answer too long for TCP framing"};
const DoHError kRefused{DoHError::Kind::kTransport, "refused"};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tcp framing: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

QueryResult respond(const Bytes& query) {
  // Built once: filling 64 KiB per query would dominate the run.
  static const Bytes kOversized(65536, 0xFE);
  if (!query.empty() && query[0] == 0xFF) return QueryResult{{}, kRefused};
  if (!query.empty() && query[0] == 0xFE) return QueryResult{kOversized, {}};
  Bytes answer{0xAB};
  answer.insert(answer.end(), query.begin(), query.end());
  return QueryResult{std::move(answer), {}};
}

// The work of one input, run in FIFO order on the fuzzer's thread.
std::deque<std::function<void()>>& queue() {
  static auto* q = new std::deque<std::function<void()>>;
  return *q;
}

void drain() {
  while (!queue().empty()) {
    auto item = std::move(queue().front());
    queue().pop_front();
    item();
  }
}

class QueuedTasks : public TaskRuntime {
 public:
  void spawn(std::function<void()> task) override { queue().push_back(std::move(task)); }
};

// Answers through respond(), completing on the queue (never inside query).
class QueuedResolver : public Resolver {
 public:
  void query(Bytes message, std::function<void(QueryResult)> done) override {
    QueryResult result = respond(message);
    queries.push_back(std::move(message));
    queue().push_back([result = std::move(result), done = std::move(done)]() mutable {
      done(std::move(result));
    });
  }
  std::vector<Bytes> queries;
};

// What the relay did to the flow.
struct Record {
  std::size_t reads = 0;      // reads issued
  std::vector<Bytes> writes;  // frames written, in order
  std::vector<OptError> readClosed;
  std::vector<OptError> writeClosed;
  std::vector<std::string> order;  // "closeRead"/"closeWrite" in call order
};

// Serves the scripted reads and the write results; records the rest. Checks
// the platform contract as it goes: open first and once, one operation
// outstanding at a time, nothing issued on a closed direction.
class ScriptedFlow : public TCPFlow {
 public:
  // record must outlive the flow (it is checked after the flow is gone).
  ScriptedFlow(const std::vector<Bytes>& reads, bool endWithError,
               std::optional<std::size_t> failingWrite, Record& record)
      : record(record), reads_(reads), endWithError_(endWithError), failingWrite_(failingWrite) {}

  void open(std::function<void(OptError)> done) override {
    check(!opened_, "open called twice");
    opened_ = true;
    start();
    queue().push_back([this, done = std::move(done)] {
      --outstanding_;
      done(std::nullopt);
    });
  }

  void readData(ReadHandler done) override {
    check(opened_ && record.readClosed.empty(), "read before open or after closeRead");
    start();
    const std::size_t n = record.reads++;
    std::optional<Bytes> bytes;
    OptError error;
    if (n < reads_.size()) {
      bytes = reads_[n];
    } else {
      check(n == reads_.size(), "read after the end of the stream");
      if (endWithError_) error = kReadError;
    }
    queue().push_back([this, bytes = std::move(bytes), error, done = std::move(done)]() mutable {
      --outstanding_;
      done(std::move(bytes), std::move(error));
    });
  }

  void writeData(Bytes data, std::function<void(OptError)> done) override {
    check(opened_ && record.writeClosed.empty(), "write before open or after closeWrite");
    start();
    const std::size_t n = record.writes.size();
    record.writes.push_back(std::move(data));
    OptError result;
    if (failingWrite_ && n == *failingWrite_) result = kWriteError;
    queue().push_back([this, result, done = std::move(done)] {
      --outstanding_;
      done(result);
    });
  }

  void closeRead(OptError error) override {
    record.readClosed.push_back(std::move(error));
    record.order.emplace_back("closeRead");
  }
  void closeWrite(OptError error) override {
    record.writeClosed.push_back(std::move(error));
    record.order.emplace_back("closeWrite");
  }

  Record& record;

 private:
  void start() {
    check(outstanding_ == 0, "a second operation while one is outstanding");
    ++outstanding_;
  }

  const std::vector<Bytes>& reads_;
  const bool endWithError_;
  const std::optional<std::size_t> failingWrite_;
  bool opened_ = false;
  int outstanding_ = 0;
};

struct Expected {
  Record record;
  std::vector<Bytes> queries;
  std::vector<std::string> logs;
};

// The model: a plain buffer, erased from the front as frames are cut.
Expected model(const std::vector<Bytes>& reads, bool endWithError,
               std::optional<std::size_t> failingWrite) {
  Expected out;
  Record& r = out.record;
  auto closeBoth = [&](const OptError& error) {
    r.readClosed.push_back(error);
    r.writeClosed.push_back(error);
    r.order = {"closeRead", "closeWrite"};
  };
  Bytes buffer;
  for (const auto& chunk : reads) {
    ++r.reads;
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    while (buffer.size() >= 2) {
      const std::size_t length = buffer[0] * 256u + buffer[1];
      if (buffer.size() < length + 2) break;
      Bytes query(buffer.begin() + 2, buffer.begin() + 2 + static_cast<std::ptrdiff_t>(length));
      buffer.erase(buffer.begin(), buffer.begin() + 2 + static_cast<std::ptrdiff_t>(length));
      if (!dns::inspectQuery(query)) continue;   // dropped, never sent
      if (!query.empty() && query[0] == 0xFE) {  // the oversized answer, without copying it
        out.queries.push_back(std::move(query));
        out.logs.push_back("tcp frame: " + kTooLong.localizedDescription + " (65536 bytes)");
        closeBoth(kTooLong);
        return out;
      }
      QueryResult result = respond(query);
      out.queries.push_back(std::move(query));
      if (result.error) {
        out.logs.push_back("tcp doh: " + result.error->errorDescription());
        closeBoth(result.error->toFlowError());
        return out;
      }
      const Bytes& answer = *result.answer;
      if (answer.size() > 65535) {
        out.logs.push_back("tcp frame: " + kTooLong.localizedDescription + " (" +
                           std::to_string(answer.size()) + " bytes)");
        closeBoth(kTooLong);
        return out;
      }
      Bytes frame{static_cast<std::uint8_t>(answer.size() >> 8),
                  static_cast<std::uint8_t>(answer.size() & 0xFF)};
      frame.insert(frame.end(), answer.begin(), answer.end());
      const bool failed = failingWrite && r.writes.size() == *failingWrite;
      r.writes.push_back(std::move(frame));
      if (failed) {
        r.writeClosed.push_back(kWriteError);
        r.order = {"closeWrite"};
        return out;
      }
    }
  }
  ++r.reads;  // the read that finds the end of the stream
  closeBoth(endWithError ? OptError(kReadError) : std::nullopt);
  return out;
}

// One provider, started once, serves every input's flow (as in the
// extension, where flows come and go under one provider).
struct Harness {
  Harness() {
    Logger::setSink([this](Logger::Level level, const std::string&, const std::string& message) {
      if (level == Logger::Level::kError && !message.starts_with("dropped ")) {
        logs.push_back(message);
      }
    });
    provider = DNSProxyProvider::create(
        std::make_shared<QueuedTasks>(),
        [r = resolver](const std::string&, double,
                       const UpstreamOptions&) -> std::shared_ptr<Resolver> { return r; });
    provider->startProxy(Options{{"dohUrl", "https://resolver.test/dns-query"}}, [](OptError) {});
    drain();
    logs.clear();
  }

  std::vector<std::string> logs;
  std::shared_ptr<QueuedResolver> resolver = std::make_shared<QueuedResolver>();
  std::shared_ptr<DNSProxyProvider> provider;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness;  // lives for the whole process

  FuzzedDataProvider input(data, size);
  const std::uint8_t flags = input.ConsumeIntegral<std::uint8_t>();
  const bool endWithError = flags & 1;
  std::optional<std::size_t> failingWrite;
  if ((flags >> 1) < 4) failingWrite = flags >> 1;
  std::vector<Bytes> reads;
  while (input.remaining_bytes() > 0 && reads.size() < 256) {
    const auto length = input.ConsumeIntegralInRange<std::size_t>(1, 512);
    Bytes chunk = input.ConsumeBytes<std::uint8_t>(length);
    if (chunk.empty()) break;
    reads.push_back(std::move(chunk));
  }
  const Expected expected = model(reads, endWithError, failingWrite);

  harness->resolver->queries.clear();
  harness->logs.clear();
  Record got;
  auto flow = std::make_shared<ScriptedFlow>(reads, endWithError, failingWrite, got);
  std::weak_ptr<ScriptedFlow> watch = flow;
  check(harness->provider->handleNewFlow(flow), "flow declined");
  flow.reset();
  drain();

  // Every step has run and let go of the flow: nothing is left pending.
  check(watch.expired(), "the relay still holds the flow after its last step");
  check(got.reads == expected.record.reads, "reads differ from the model");
  check(got.writes == expected.record.writes, "written frames differ from the model");
  check(got.readClosed == expected.record.readClosed, "closeRead differs from the model");
  check(got.writeClosed == expected.record.writeClosed, "closeWrite differs from the model");
  check(got.order == expected.record.order, "close order differs from the model");
  check(harness->resolver->queries == expected.queries, "queries differ from the model");
  check(harness->logs == expected.logs, "log lines differ from the model");
  return 0;
}
