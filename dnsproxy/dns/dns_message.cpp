#include "dns_message.h"

#include <algorithm>

namespace vantelmoor::dnsproxy::dns {

namespace {

constexpr std::size_t kMaxNameLength = 255;  // wire bytes, final zero included
// A name of 255 bytes has at most 127 labels, so a sound encoding never
// needs more pointers than that; a longer chain is refused early.
constexpr std::size_t kMaxPointers = 127;
constexpr std::uint16_t kTypeOpt = 41;
constexpr std::uint8_t kFlagQr = 0x80;  // byte 2
constexpr std::uint8_t kFlagTc = 0x02;  // byte 2

std::uint16_t read16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

void write16(std::vector<std::uint8_t>& m, std::size_t at, std::uint16_t value) {
  m[at] = static_cast<std::uint8_t>(value >> 8);
  m[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

}  // namespace

// The offset just after the name that starts at `at`, or none when the name
// runs off the end, uses a reserved label type, is longer than 255 bytes, or
// has a compression pointer that does not point to an earlier byte (which
// also rules out loops), or follows more than kMaxPointers pointers. Each
// pointer is followed, so the bytes it points to
// must form the rest of a valid name too.
std::optional<std::size_t> skipName(std::span<const std::uint8_t> m, std::size_t at) {
  std::optional<std::size_t> end;  // where the name ends in the original place
  std::size_t length = 0;
  std::size_t pointers = 0;
  std::size_t pos = at;
  for (;;) {
    if (pos >= m.size()) return std::nullopt;
    const std::uint8_t byte = m[pos];
    if ((byte & 0xC0) == 0xC0) {
      if (pos + 1 >= m.size()) return std::nullopt;
      const std::size_t target = ((byte & 0x3F) << 8) | m[pos + 1];
      if (target >= pos || ++pointers > kMaxPointers) return std::nullopt;
      if (!end) end = pos + 2;
      pos = target;
      continue;
    }
    if ((byte & 0xC0) != 0) return std::nullopt;  // 0x40, 0x80: reserved label types
    length += 1 + byte;
    if (length > kMaxNameLength) return std::nullopt;
    if (byte == 0) return end ? *end : pos + 1;
    pos += 1 + byte;
  }
}

namespace {

// The offset after the question section (count entries from `at`), or none.
std::optional<std::size_t> skipQuestions(std::span<const std::uint8_t> m, std::size_t at,
                                         std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto next = skipName(m, at);
    if (!next || m.size() - *next < 4) return std::nullopt;  // QTYPE, QCLASS
    at = *next + 4;
  }
  return at;
}

// The UDP payload size of the first OPT record of the additional section,
// or none when there is none or the sections before it do not parse.
std::optional<std::uint16_t> advertisedPayloadSize(std::span<const std::uint8_t> m,
                                                   std::size_t at) {
  const std::size_t records =
      std::size_t{read16(m, 6)} + std::size_t{read16(m, 8)} + std::size_t{read16(m, 10)};
  const std::size_t firstAdditional = std::size_t{read16(m, 6)} + std::size_t{read16(m, 8)};
  for (std::size_t i = 0; i < records; ++i) {
    auto fixed = skipName(m, at);
    if (!fixed || m.size() - *fixed < 10) return std::nullopt;  // TYPE CLASS TTL RDLENGTH
    const std::uint16_t type = read16(m, *fixed);
    const std::uint16_t payloadSize = read16(m, *fixed + 2);
    const std::size_t rdLength = read16(m, *fixed + 8);
    if (m.size() - *fixed - 10 < rdLength) return std::nullopt;
    if (i >= firstAdditional && type == kTypeOpt) return payloadSize;
    at = *fixed + 10 + rdLength;
  }
  return std::nullopt;
}

}  // namespace

std::optional<QueryFacts> inspectQuery(std::span<const std::uint8_t> message) {
  if (message.size() < kHeaderSize) return std::nullopt;
  if ((message[2] & kFlagQr) != 0) return std::nullopt;
  const std::size_t questions = read16(message, 4);
  if (questions == 0) return std::nullopt;
  auto end = skipQuestions(message, kHeaderSize, questions);
  if (!end) return std::nullopt;

  QueryFacts facts;
  if (auto advertised = advertisedPayloadSize(message, *end)) {
    facts.udpAnswerLimit = std::clamp<std::size_t>(*advertised, kClassicUdpLimit, kMaxUdpPayload);
  }
  return facts;
}

std::vector<std::uint8_t> fitUdpAnswer(std::vector<std::uint8_t> answer, std::size_t limit) {
  if (answer.size() <= limit || answer.size() < kHeaderSize) return answer;
  std::size_t keep = kHeaderSize;
  std::uint16_t questions = read16(answer, 4);
  auto end = skipQuestions(answer, kHeaderSize, questions);
  if (end && *end <= limit) {
    keep = *end;
  } else {
    questions = 0;
  }
  answer.resize(keep);
  answer[2] |= kFlagTc;
  write16(answer, 4, questions);
  write16(answer, 6, 0);
  write16(answer, 8, 0);
  write16(answer, 10, 0);
  answer.shrink_to_fit();
  return answer;
}

}  // namespace vantelmoor::dnsproxy::dns
