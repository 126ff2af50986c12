// Feeds arbitrary bytes to the DNS message checks and checks what must hold
// for every input:
// - a message taken as a query has a whole header, QR clear, QDCOUNT >= 1,
//   and a UDP answer limit between 512 and the largest UDP payload;
// - fitting an answer (the input, with a limit taken from its first two
//   bytes) leaves one that fits unchanged; one that does not becomes at most
//   `limit` bytes: the same ID and flags with TC set, answer, authority and
//   additional counts zero, and the original bytes after the header as far as
//   it goes; fitting again changes nothing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dns_message.h"

namespace {

namespace dns = vantelmoor::dnsproxy::dns;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> message(data, data + size);

  if (auto facts = dns::inspectQuery(message)) {
    check(size >= dns::kHeaderSize, "a query shorter than a header");
    check((message[2] & 0x80) == 0, "a response taken as a query");
    check(message[4] != 0 || message[5] != 0, "a query without a question");
    check(facts->udpAnswerLimit >= dns::kClassicUdpLimit &&
              facts->udpAnswerLimit <= dns::kMaxUdpPayload,
          "UDP answer limit out of range");
  }

  std::size_t limit = dns::kClassicUdpLimit;
  if (size >= 2) limit = std::max<std::size_t>(limit, (std::size_t{data[0]} << 8) | data[1]);
  const std::vector<std::uint8_t> fitted = dns::fitUdpAnswer(message, limit);
  if (size <= limit) {
    check(fitted == message, "an answer that fits was changed");
    return 0;
  }
  check(fitted.size() >= dns::kHeaderSize && fitted.size() <= limit, "truncated size");
  check(std::equal(fitted.begin(), fitted.begin() + 2, message.begin()), "ID changed");
  check(fitted[2] == (message[2] | 0x02) && fitted[3] == message[3], "flags other than TC changed");
  check(std::all_of(fitted.begin() + 6, fitted.begin() + 12, [](auto b) { return b == 0; }),
        "record counts not cleared");
  const bool keptQuestions = fitted.size() > dns::kHeaderSize;
  check(keptQuestions ? (fitted[4] == message[4] && fitted[5] == message[5])
                      : (fitted[4] == 0 && fitted[5] == 0),
        "QDCOUNT does not match what was kept");
  check(std::equal(fitted.begin() + dns::kHeaderSize, fitted.end(),
                   message.begin() + dns::kHeaderSize),
        "question bytes changed");
  check(dns::fitUdpAnswer(fitted, limit) == fitted, "fitting twice changed the answer");
  return 0;
}
