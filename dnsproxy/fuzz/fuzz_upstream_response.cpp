// Feeds arbitrary server bytes, as they would arrive after the TLS
// handshake, into the DoH client's HTTP/2 session (nghttp2) or HTTP/1.1
// session (Beast's parser), with a few exchanges in flight, and checks the
// sessions' contract with their connection: every exchange is reported
// exactly once (answered, failed or refused), never after the session let
// it go, a kept body is never longer than a DNS message, and a closed
// session holds no exchange.
//
// Input: one flags byte (bit 0: HTTP/2, else HTTP/1.1; bit 1: HTTP/2 input
// starts with a valid empty SETTINGS frame, so the fuzzer reaches frames
// beyond the preface; bits 2-3: exchanges started, 1 to 4; bit 4: the
// server closes at the end, else the client does), then chunks of 1 to
// 1,024 bytes, each one read.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "h2_session.h"
#include "http1_session.h"

namespace {

using vantelmoor::dnsproxy::Bytes;
using namespace vantelmoor::dnsproxy::upstream;

void check(bool condition) {
  if (!condition) std::abort();
}

class CountingSink final : public ExchangeSink {
 public:
  std::array<Exchange, 4> exchanges;
  std::array<int, 4> reports{};

  void answered(Exchange& exchange) override {
    check(exchange.body.size() <= kMaxMessage);
    check(exchange.oversized || exchange.status != 200 ||
          exchange.body.size() == exchange.received);
    report(exchange);
  }
  void failed(Exchange& exchange, const std::string& reason) override {
    check(!reason.empty());
    report(exchange);
  }
  void refused(Exchange& exchange) override { report(exchange); }

 private:
  void report(Exchange& exchange) {
    check(!exchange.onConnection);
    const auto index = static_cast<std::size_t>(&exchange - exchanges.data());
    check(index < exchanges.size());
    ++reports[index];
    check(reports[index] == 1);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint8_t flags = input.ConsumeIntegral<std::uint8_t>();
  const bool http2 = (flags & 1) != 0;
  const std::size_t started = http2 ? 1 + ((flags >> 2) & 3) : 1;
  const bool byPeer = (flags & 16) != 0;

  Target target{"doh.example", "443", "doh.example", "/dns-query", false};
  CountingSink sink;
  std::unique_ptr<Session> session;
  if (http2) {
    session = std::make_unique<H2Session>(target, sink);
  } else {
    session = std::make_unique<Http1Session>(target, sink);
  }
  Bytes out;
  std::size_t running = 0;
  for (; running < started && session->canStart(); ++running) {
    Exchange& exchange = sink.exchanges[running];
    exchange.request = Bytes{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    session->start(exchange);
  }
  check(running == started);
  session->produce(out, 64 * 1024);
  check(!out.empty());

  if (http2 && (flags & 2) != 0) {
    static const std::uint8_t kSettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
    std::string error;
    check(session->receive(kSettings, sizeof kSettings, error));
  }
  bool alive = true;
  while (alive && input.remaining_bytes() > 0) {
    const std::size_t chunk = input.ConsumeIntegralInRange<std::size_t>(1, 1024);
    const std::string bytes = input.ConsumeBytesAsString(chunk);
    std::string error;
    alive =
        session->receive(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), error);
    if (!alive) check(!error.empty());
    out.clear();
    session->produce(out, 64 * 1024);
  }
  session->close(alive ? "connection closed by the server" : "protocol error",
                 byPeer && alive ? CloseKind::kByPeer : CloseKind::kByClient);
  check(session->active() == 0);
  for (std::size_t i = 0; i < started; ++i) check(sink.reports[i] == 1);
  return 0;
}
