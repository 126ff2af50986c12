// Differential check of the DoH client's HTTP/1.1 session (Beast's parser
// behind it): the same server bytes fed in one piece and split at the
// points the fuzzer picks must give the same outcome, as TLS records may
// cut a response anywhere: answered or not, and when answered the same
// status, body and length, the same keep-alive decision and the same
// verdict on bytes after the response. An exchange left unanswered may
// fail at once or only at the connection's end: the parser spots some
// faults in an unfinished header only when it sees them in one piece.
//
// Input: one flags byte (bit 0: the server closes at the end, else the
// client does), then the response as a length-prefixed string of at most
// Http1Session::kMaxPending bytes (longer lines end the connection only
// when they come in pieces), then the sizes of the pieces, 1 to 255 bytes
// each, the rest in one piece.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "http1_session.h"

namespace {

using vantelmoor::dnsproxy::Bytes;
using namespace vantelmoor::dnsproxy::upstream;

void check(bool condition) {
  if (!condition) std::abort();
}

// What became of the one exchange, and of the connection.
struct Outcome {
  int reports = 0;
  bool answered = false;
  unsigned status = 0;
  Bytes body;
  std::size_t received = 0;
  bool oversized = false;
  bool ended = false;     // receive() refused the bytes
  std::string error;      // ...and why
  bool finished = false;  // the session takes no further exchange

  bool operator==(const Outcome& other) const {
    if (!answered && !other.answered) return true;
    return std::tie(answered, status, body, received, oversized, ended, error, finished) ==
           std::tie(other.answered, other.status, other.body, other.received, other.oversized,
                    other.ended, other.error, other.finished);
  }
};

class RecordingSink final : public ExchangeSink {
 public:
  explicit RecordingSink(Outcome& outcome) : outcome_(outcome) {}
  void answered(Exchange& exchange) override {
    record(exchange);
    outcome_.answered = true;
    outcome_.status = exchange.status;
    outcome_.body = exchange.body;
    outcome_.received = exchange.received;
    outcome_.oversized = exchange.oversized;
  }
  void failed(Exchange& exchange, const std::string& reason) override {
    check(!reason.empty());
    record(exchange);
  }
  void refused(Exchange& exchange) override { record(exchange); }

 private:
  void record(const Exchange& exchange) {
    check(!exchange.onConnection);
    ++outcome_.reports;
  }
  Outcome& outcome_;
};

// One exchange on a fresh session, the response fed in pieces of the
// given sizes (the rest in one piece), then the connection's end.
Outcome run(const std::string& response, const std::vector<std::size_t>& pieces, bool byPeer) {
  Outcome outcome;
  RecordingSink sink(outcome);
  Target target{"doh.example", "443", "doh.example", "/dns-query", false};
  Http1Session session(target, sink);
  Exchange exchange;
  exchange.request = Bytes{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  session.start(exchange);
  Bytes out;
  session.produce(out, 64 * 1024);
  check(!out.empty());

  const auto* data = reinterpret_cast<const std::uint8_t*>(response.data());
  std::size_t at = 0;
  std::size_t piece = 0;
  while (!outcome.ended && at < response.size()) {
    const std::size_t size = piece < pieces.size() ? std::min(pieces[piece++], response.size() - at)
                                                   : response.size() - at;
    outcome.ended = !session.receive(data + at, size, outcome.error);
    check(outcome.ended != outcome.error.empty());
    at += size;
  }
  outcome.finished = session.finished();
  session.close(outcome.ended ? outcome.error : "connection closed by the server",
                byPeer && !outcome.ended ? CloseKind::kByPeer : CloseKind::kByClient);
  check(session.active() == 0);
  check(outcome.reports == 1);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool byPeer = (input.ConsumeIntegral<std::uint8_t>() & 1) != 0;
  const std::string response = input.ConsumeRandomLengthString(Http1Session::kMaxPending);
  std::vector<std::size_t> pieces;
  while (input.remaining_bytes() > 0) {
    pieces.push_back(input.ConsumeIntegralInRange<std::size_t>(1, 255));
  }
  const Outcome whole = run(response, {}, byPeer);
  const Outcome split = run(response, pieces, byPeer);
  check(whole == split);
  // One byte at a time, the hardest split.
  check(run(response, std::vector<std::size_t>(response.size(), 1), byPeer) == whole);
  return 0;
}
