// Drives the TCP relay through a scripted flow whose stream bytes and read
// boundaries come from the fuzzer, and checks every flow operation, every
// query and every log line against a plain model of the framing: messages
// are cut at their two-byte big-endian prefix wherever the reads split them,
// answered one at a time in stream order, and the flow ends as the stream,
// the resolver or the write says.
//
// Input: one flags byte (bit 0: the stream ends with a read error instead of
// the client closing; bits 1-7: which write fails, if below 4), then chunks
// of 1 to 512 bytes, each one read.
//
// The fake resolver answers a query q with 0xAB followed by q; q starting
// with 0xFF fails; q starting with 0xFE gets a 65,536-byte answer, one byte
// too long for the prefix (as does any q of 65,535 bytes).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "provider.h"
#include "testing/fake_flows.h"
#include "testing/fake_resolver.h"
#include "testing/manual_tasks.h"

namespace {

using namespace vantelmoor::dnsproxy;           // NOLINT
using namespace vantelmoor::dnsproxy::testing;  // NOLINT

const FlowError kReadError{"NSPOSIXErrorDomain", 54, "Connection reset by peer"};
const FlowError kWriteError{"NSPOSIXErrorDomain", 32, "Broken pipe"};
const FlowError kTooLong{"VantelmoorDNSProxy", 3, "DNS answer too long for TCP framing"};
const DoHError kRefused{DoHError::Kind::transport, "refused"};

QueryResult respond(const Bytes& query) {
  if (!query.empty() && query[0] == 0xFF) return errorResult(kRefused);
  if (!query.empty() && query[0] == 0xFE) return answerResult(Bytes(65536, 0xFE));
  Bytes answer{0xAB};
  answer.insert(answer.end(), query.begin(), query.end());
  return answerResult(std::move(answer));
}

struct Expected {
  std::vector<Step> script;
  std::vector<Bytes> queries;
  std::vector<std::string> logs;
};

// The model: a plain buffer, erased from the front as frames are cut.
Expected model(const std::vector<Bytes>& reads, bool endWithError,
               std::optional<std::size_t> failingWrite) {
  Expected out;
  out.script.push_back(Step::open());
  Bytes buffer;
  std::size_t writes = 0;
  auto closeWith = [&](const OptError& error) {
    for (auto& step : closeBoth(error)) out.script.push_back(step);
  };
  for (const auto& chunk : reads) {
    out.script.push_back(Step::tcpRead(chunk));
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    while (buffer.size() >= 2) {
      const std::size_t length = buffer[0] * 256u + buffer[1];
      if (buffer.size() < length + 2) break;
      Bytes query(buffer.begin() + 2, buffer.begin() + 2 + static_cast<std::ptrdiff_t>(length));
      buffer.erase(buffer.begin(), buffer.begin() + 2 + static_cast<std::ptrdiff_t>(length));
      out.queries.push_back(query);
      QueryResult result = respond(query);
      if (result.error) {
        out.logs.push_back("tcp doh: " + result.error->errorDescription());
        closeWith(result.error->toFlowError());
        return out;
      }
      const Bytes& answer = *result.answer;
      if (answer.size() > 65535) {
        out.logs.push_back("tcp frame: " + kTooLong.localizedDescription + " (" +
                           std::to_string(answer.size()) + " bytes)");
        closeWith(kTooLong);
        return out;
      }
      Bytes frame{static_cast<std::uint8_t>(answer.size() >> 8),
                  static_cast<std::uint8_t>(answer.size() & 0xFF)};
      frame.insert(frame.end(), answer.begin(), answer.end());
      if (failingWrite && writes == *failingWrite) {
        out.script.push_back(Step::tcpWrite(frame, kWriteError));
        out.script.push_back(Step::closeWrite(kWriteError));
        return out;
      }
      out.script.push_back(Step::tcpWrite(frame));
      ++writes;
    }
  }
  if (endWithError) {
    out.script.push_back(Step::tcpRead(std::nullopt, kReadError));
    closeWith(kReadError);
  } else {
    out.script.push_back(Step::tcpRead(std::nullopt));
    closeWith(std::nullopt);
  }
  return out;
}

[[noreturn]] void fail(const std::vector<std::string>& problems) {
  for (const auto& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
  std::abort();
}

// One provider, started once, serves every input's flow (as in the
// extension, where flows come and go under one provider); each input checks
// only the queries and log lines its own flow produced.
struct Harness {
  Harness() {
    resolver->respondWith(respond);
    provider = DNSProxyProvider::create(
        tasks,
        [r = resolver](const std::string&, double) -> std::shared_ptr<Resolver> { return r; });
    provider->startProxy(Options{{"dohUrl", "https://resolver.test/dns-query"}}, [](OptError) {});
  }

  LogCapture logs;
  std::shared_ptr<DeferredQueue> queue = std::make_shared<DeferredQueue>();
  std::shared_ptr<ManualTasks> tasks = std::make_shared<ManualTasks>(queue);
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>(queue);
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

  harness->resolver->takeMessages();
  harness->logs.clear();
  auto flow = std::make_shared<FakeTCPFlow>(harness->queue, expected.script);
  if (!harness->provider->handleNewFlow(flow)) fail({"flow declined"});
  harness->queue->runUntilIdle();

  std::vector<std::string> problems = flow->verify();
  if (harness->resolver->messages() != expected.queries) {
    problems.push_back("queries differ from the model");
  }
  if (harness->logs.errors() != expected.logs) {
    problems.push_back("log lines differ from the model");
  }
  if (!problems.empty()) fail(problems);
  return 0;
}
