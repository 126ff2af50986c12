#include "answer_rewrite.h"

#include <algorithm>
#include <limits>

#include "dns_message.h"

namespace vantelmoor::dnsproxy::cache {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::uint16_t kTypeOpt = 41;
constexpr std::uint16_t kTypeSoa = 6;
constexpr std::uint16_t kTypeSig = 24;
constexpr std::uint16_t kTypeTsig = 250;
constexpr std::uint16_t kOptionCookie = 10;
constexpr std::uint16_t kOptionPadding = 12;
constexpr std::uint8_t kRcodeNoError = 0;
constexpr std::uint8_t kRcodeServFail = 2;
constexpr std::uint8_t kRcodeNxDomain = 3;
// Byte 2 of the header: QR, opcode (4 bits), AA, TC, RD.
constexpr std::uint8_t kFlagQr = 0x80;
// Masking byte 2 with this leaves 0 for opcode QUERY, so a nonzero result means some other opcode.
constexpr std::uint8_t kOpcodeMask = 0x78;
constexpr std::uint8_t kFlagTc = 0x02;
constexpr std::uint8_t kFlagRd = 0x01;
// Byte 3: RA, Z, AD, CD, rcode (4 bits).
constexpr std::uint8_t kFlagCd = 0x10;
constexpr std::uint8_t kRcodeMask = 0x0F;
constexpr std::uint8_t kFlagDo = 0x80;  // first byte of the OPT record's flags
// Key flag bits.
constexpr char kKeyRd = 1;
constexpr char kKeyCd = 2;
constexpr char kKeyOpt = 4;
constexpr char kKeyDo = 8;

// Big-endian, as DNS sends its integers. There is no bounds check here: the caller must know that
// `at + 1` lies inside the message.
std::uint16_t read16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}
std::uint32_t read32(std::span<const std::uint8_t> m, std::size_t at) {
  return (std::uint32_t{m[at]} << 24) | (std::uint32_t{m[at + 1]} << 16) |
         (std::uint32_t{m[at + 2]} << 8) | m[at + 3];
}
void write16(Bytes& m, std::size_t at, std::uint16_t value) {
  m[at] = static_cast<std::uint8_t>(value >> 8);
  m[at + 1] = static_cast<std::uint8_t>(value);
}
void write32(Bytes& m, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) m[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}
// Label lengths are at most 63, below 'A' (65), so a name written out can be passed through byte
// by byte without its length bytes changing.
std::uint8_t lower(std::uint8_t c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + ('a' - 'A')) : c;
}

// The end of a name written out at `at` (labels only, no pointer), or none.
std::optional<std::size_t> plainNameEnd(std::span<const std::uint8_t> m, std::size_t at) {
  auto end = dns::skipName(m, at);
  if (!end) return std::nullopt;
  // Steps from one length byte to the next; the root's 0 moves on by one and lands on the end. For
  // "a.test" at offset 12 the length bytes are at 12, 14 and 19, and the end is 20. Either of the
  // two top bits set means the byte is no plain label length.
  for (std::size_t pos = at; pos < *end; pos += 1 + m[pos]) {
    if ((m[pos] & 0xC0) != 0) return std::nullopt;
  }
  return end;
}

// One resource record.
struct Record {
  std::size_t start = 0;    // owner name
  std::size_t fixedAt = 0;  // TYPE
  std::uint16_t type = 0;
  std::size_t rdataAt = 0;
  std::uint16_t rdLength = 0;
  int section = 0;  // 0 answer, 1 authority, 2 additional
};

// Every record after the question (which ends at `at`); none unless all
// parse and the last one ends the message.
std::optional<std::vector<Record>> parseRecords(std::span<const std::uint8_t> m, std::size_t at) {
  // The header's answer, authority and additional counts, in the order of Record::section.
  const std::size_t counts[3] = {read16(m, 6), read16(m, 8), read16(m, 10)};
  std::vector<Record> records;
  records.reserve(counts[0] + counts[1] + counts[2]);
  for (int section = 0; section < 3; ++section) {
    for (std::size_t i = 0; i < counts[section]; ++i) {
      Record record;
      record.start = at;
      record.section = section;
      auto fixed = dns::skipName(m, at);
      // Ten bytes follow the owner name: TYPE, CLASS, a 4-byte TTL and RDLENGTH. They must all be
      // there before read16 touches them.
      if (!fixed || m.size() - *fixed < 10) return std::nullopt;
      record.fixedAt = *fixed;
      record.type = read16(m, *fixed);
      record.rdLength = read16(m, *fixed + 8);
      record.rdataAt = *fixed + 10;
      // The length comes from the message itself, so it is checked against the bytes left before
      // `at` moves past the data.
      if (m.size() - record.rdataAt < record.rdLength) return std::nullopt;
      at = record.rdataAt + record.rdLength;
      records.push_back(record);
    }
  }
  // Bytes left over mean the counts and the contents disagree, so the whole message is refused.
  if (at != m.size()) return std::nullopt;
  return records;
}

// Whether a name of the message reads bytes where no name lives: the
// header, the question's type and class, and every record's TYPE, CLASS,
// TTL and RDLENGTH. A compression pointer must lead to an earlier name (RFC
// 1035 4.1.4); one that leads into those fields reads them as labels, and
// the name changes whenever one of them is written (the ID and the TTLs of
// a kept answer, ARCOUNT of a padded query). The names looked at are the
// question's, every record's owner, and those in the data of the types
// whose data is compressed (those of RFC 1035; RFC 3597 4 rules
// compression out in any other type's data). A name that does not parse
// counts too. The question ends at `questionEnd`.
bool anyNameReadsFields(std::span<const std::uint8_t> m, std::size_t questionEnd,
                        const std::vector<Record>& records) {
  std::vector<bool> field(m.size(), false);
  std::fill_n(field.begin(), kHeaderSize, true);
  std::fill_n(field.begin() + static_cast<std::ptrdiff_t>(questionEnd - 4), 4, true);
  for (const Record& record : records) {
    std::fill_n(field.begin() + static_cast<std::ptrdiff_t>(record.fixedAt), 10, true);
  }
  auto readsField = [&](std::size_t at) {
    if (!dns::skipName(m, at)) return true;
    // skipName has checked this very walk: it stays in bounds and ends.
    for (std::size_t pos = at;;) {
      const std::uint8_t byte = m[pos];
      if ((byte & 0xC0) == 0xC0) {
        if (field[pos] || field[pos + 1]) return true;
        pos = static_cast<std::size_t>((byte & 0x3F) << 8 | m[pos + 1]);
        continue;
      }
      for (std::size_t i = pos; i <= pos + byte; ++i) {
        if (field[i]) return true;
      }
      if (byte == 0) return false;
      pos += 1 + byte;
    }
  };
  if (readsField(kHeaderSize)) return true;
  for (const Record& record : records) {
    if (readsField(record.start)) return true;
    if (record.rdLength == 0) continue;  // e.g. an UPDATE deleting an RRset
    std::size_t names = 0;               // how many names the data starts with
    std::size_t at = record.rdataAt;
    switch (record.type) {
      case 2:   // NS
      case 3:   // MD
      case 4:   // MF
      case 5:   // CNAME
      case 7:   // MB
      case 8:   // MG
      case 9:   // MR
      case 12:  // PTR
        names = 1;
        break;
      case kTypeSoa:
      case 14:  // MINFO
        names = 2;
        break;
      case 15:  // MX: a 16-bit preference first
        names = 1;
        at += 2;
        break;
      default:
        break;
    }
    for (std::size_t i = 0; i < names; ++i) {
      if (at >= record.rdataAt + record.rdLength || readsField(at)) return true;
      at = *dns::skipName(m, at);
    }
  }
  return false;
}

// Whether every option of an OPT record's data is one of the allowed kinds
// (and the options parse).
bool optionsOnly(std::span<const std::uint8_t> m, const Record& opt,
                 std::initializer_list<std::uint16_t> allowed) {
  // Each option is a 2-byte code, a 2-byte length and the data. A record with no options passes,
  // as the loop never starts.
  std::size_t at = opt.rdataAt;
  const std::size_t end = opt.rdataAt + opt.rdLength;
  while (at < end) {
    if (end - at < 4) return false;
    const std::uint16_t code = read16(m, at);
    const std::size_t length = read16(m, at + 2);
    if (end - at - 4 < length) return false;
    if (std::find(allowed.begin(), allowed.end(), code) == allowed.end()) return false;
    at += 4 + length;
  }
  return true;
}

// The question's name, type and class equal (name ignoring ASCII case);
// both questions start at the header's end and are written out.
bool sameQuestion(std::span<const std::uint8_t> a, std::size_t aEnd,
                  std::span<const std::uint8_t> b, std::size_t bEnd) {
  // Equal ends are needed before the loop, which uses one index for both messages.
  if (aEnd != bEnd) return false;
  for (std::size_t i = kHeaderSize; i < aEnd; ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<QueryKey> queryKey(std::span<const std::uint8_t> query) {
  if (query.size() < kHeaderSize) return std::nullopt;
  // One test covers two conditions: the message is not a response, and its opcode is QUERY.
  if ((query[2] & (kFlagQr | kOpcodeMask)) != 0) return std::nullopt;
  if (read16(query, 4) != 1 || read16(query, 6) != 0 || read16(query, 8) != 0 ||
      read16(query, 10) > 1) {
    return std::nullopt;
  }
  auto nameEnd = plainNameEnd(query, kHeaderSize);
  // The 4 bytes after the name are the type and class, which the key includes.
  if (!nameEnd || query.size() - *nameEnd < 4) return std::nullopt;
  QueryKey key;
  key.questionEnd = *nameEnd + 4;
  char flags = 0;
  if ((query[2] & kFlagRd) != 0) flags |= kKeyRd;
  if ((query[3] & kFlagCd) != 0) flags |= kKeyCd;
  auto records = parseRecords(query, key.questionEnd);
  if (!records) return std::nullopt;
  if (!records->empty()) {
    const Record& opt = records->front();
    // Owner byte 0 is the root name. The count check above allows one additional record at most,
    // so front() is the only one.
    if (opt.type != kTypeOpt || query[opt.start] != 0) return std::nullopt;
    // Cookie and Padding are accepted but left out of the key, so queries that differ only in them
    // share an entry.
    if (!optionsOnly(query, opt, {kOptionCookie, kOptionPadding})) return std::nullopt;
    key.hasOpt = true;
    flags |= kKeyOpt;
    // Offset 6 from TYPE skips TYPE, CLASS, the extended rcode and the version, which leads to the
    // flags whose top bit is DO.
    if ((query[opt.fixedAt + 6] & kFlagDo) != 0) flags |= kKeyDo;
  }
  key.key.reserve(key.questionEnd - kHeaderSize + 1);
  for (std::size_t i = kHeaderSize; i < key.questionEnd; ++i) {
    key.key.push_back(static_cast<char>(lower(query[i])));
  }
  // The flags take one byte at the very end; keepable relies on this when it compares lengths. RD
  // with an OPT record and DO gives 1 + 4 + 8 = 13.
  key.key.push_back(flags);
  return key;
}

std::optional<std::uint8_t> rcodeOf(std::span<const std::uint8_t> answer) {
  if (answer.size() < kHeaderSize) return std::nullopt;
  return static_cast<std::uint8_t>(answer[3] & kRcodeMask);
}

std::optional<Keepable> keepable(std::span<const std::uint8_t> answer, const QueryKey& key,
                                 const TtlRules& rules) {
  if (answer.size() < kHeaderSize) return std::nullopt;
  if ((answer[2] & kFlagQr) == 0 || (answer[2] & (kOpcodeMask | kFlagTc)) != 0) {
    return std::nullopt;
  }
  if (read16(answer, 4) != 1) return std::nullopt;
  auto nameEnd = plainNameEnd(answer, kHeaderSize);
  if (!nameEnd || answer.size() - *nameEnd < 4) return std::nullopt;
  const std::size_t questionEnd = *nameEnd + 4;
  // The key holds the lower-cased question bytes, then one flag byte.
  if (key.key.size() != questionEnd - kHeaderSize + 1) return std::nullopt;
  for (std::size_t i = kHeaderSize; i < questionEnd; ++i) {
    if (lower(answer[i]) != static_cast<std::uint8_t>(key.key[i - kHeaderSize])) {
      return std::nullopt;
    }
  }
  auto records = parseRecords(answer, questionEnd);
  if (!records) return std::nullopt;
  // Its ID and TTLs are rewritten for every client: no name may read them.
  if (anyNameReadsFields(answer, questionEnd, *records)) return std::nullopt;

  Keepable result;
  result.rcode = answer[3] & kRcodeMask;
  std::uint32_t least = std::numeric_limits<std::uint32_t>::max();
  std::optional<std::uint32_t> soaMinimum;
  std::size_t answers = 0;
  for (const Record& record : *records) {
    if (record.type == kTypeOpt) {
      if (record.section != 2 || answer[record.fixedAt + 4] != 0) return std::nullopt;
      if (!optionsOnly(answer, record, {kOptionPadding})) return std::nullopt;
      continue;
    }
    if (record.fixedAt + 4 > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    result.ttlOffsets.push_back(static_cast<std::uint16_t>(record.fixedAt + 4));
    // A TTL with the top bit set counts as 0 (RFC 2181 8).
    const std::uint32_t ttl = read32(answer, record.fixedAt + 4);
    least = std::min(least, ttl > 0x7FFFFFFFu ? 0u : ttl);
    if (record.section == 0) ++answers;
    if (record.section == 1 && record.type == kTypeSoa && record.rdLength >= 22) {
      soaMinimum = read32(answer, record.rdataAt + record.rdLength - 4);
    }
  }

  std::chrono::seconds lifetime{0};
  if (result.rcode == kRcodeServFail) {
    lifetime = std::min(rules.servfailTtl, rules.maxTtl);
  } else if (result.rcode == kRcodeNoError && answers > 0) {
    lifetime = std::chrono::seconds(least);
  } else if (result.rcode == kRcodeNxDomain || result.rcode == kRcodeNoError) {
    if (!soaMinimum) return std::nullopt;
    lifetime = std::chrono::seconds(std::min(least, *soaMinimum));
  } else {
    return std::nullopt;
  }
  if (result.rcode != kRcodeServFail) {
    lifetime = std::clamp(lifetime, rules.minTtl, std::max(rules.minTtl, rules.maxTtl));
  }
  if (lifetime.count() <= 0) return std::nullopt;
  result.lifetime = lifetime;
  return result;
}

void capTtls(Bytes& answer, const std::vector<std::uint16_t>& ttlOffsets, std::uint32_t maxTtl) {
  for (std::uint16_t at : ttlOffsets) {
    if (std::size_t{at} + 4 > answer.size()) continue;
    const std::uint32_t ttl = read32(answer, at);
    if (ttl > 0x7FFFFFFFu || ttl > maxTtl) write32(answer, at, ttl > 0x7FFFFFFFu ? 0 : maxTtl);
  }
}

std::optional<Bytes> rewriteAnswer(std::span<const std::uint8_t> kept,
                                   const std::vector<std::uint16_t>& ttlOffsets,
                                   std::span<const std::uint8_t> query, std::size_t questionEnd,
                                   std::uint32_t age, std::optional<std::uint32_t> fixedTtl) {
  if (kept.size() < questionEnd || query.size() < questionEnd || questionEnd < kHeaderSize) {
    return std::nullopt;
  }
  auto keptEnd = plainNameEnd(kept, kHeaderSize);
  // The questions must end at the same offset: the query's is copied over the kept one, and a
  // different length would shift the records that ttlOffsets points at.
  if (!keptEnd || *keptEnd + 4 != questionEnd) return std::nullopt;
  Bytes out(kept.begin(), kept.end());
  out[0] = query[0];
  out[1] = query[1];
  std::copy(query.begin() + kHeaderSize, query.begin() + static_cast<std::ptrdiff_t>(questionEnd),
            out.begin() + kHeaderSize);
  // The offsets are checked again against this message before each write, as they arrive
  // separately from the bytes.
  for (std::uint16_t at : ttlOffsets) {
    if (std::size_t{at} + 4 > out.size()) return std::nullopt;
    std::uint32_t ttl = read32(out, at);
    if (fixedTtl) {
      ttl = *fixedTtl;
    } else {
      // Comparing first avoids unsigned wrap-around: at age 30 a TTL of 300 becomes 270 and one of
      // 20 becomes 0. A TTL with its top bit set becomes 0 too.
      ttl = ttl > 0x7FFFFFFFu || ttl < age ? 0 : ttl - age;
    }
    write32(out, at, ttl);
  }
  return out;
}

std::optional<Bytes> answerForTwin(std::span<const std::uint8_t> answer,
                                   std::span<const std::uint8_t> query) {
  if (answer.size() < kHeaderSize || query.size() < kHeaderSize) return std::nullopt;
  auto answerEnd = plainNameEnd(answer, kHeaderSize);
  auto queryEnd = plainNameEnd(query, kHeaderSize);
  if (!answerEnd || !queryEnd || answer.size() - *answerEnd < 4 || query.size() - *queryEnd < 4) {
    return std::nullopt;
  }
  if (!sameQuestion(answer, *answerEnd + 4, query, *queryEnd + 4)) return std::nullopt;
  // A name that reads the ID would change with it; in an answer whose
  // records do not parse, the names cannot all be found.
  auto records = parseRecords(answer, *answerEnd + 4);
  if (!records || anyNameReadsFields(answer, *answerEnd + 4, *records)) return std::nullopt;
  return rewriteAnswer(answer, {}, query, *queryEnd + 4, 0);
}

std::optional<Padded> padQuery(std::span<const std::uint8_t> query) {
  if (query.size() < kHeaderSize) return std::nullopt;
  auto questionEnd = dns::skipName(query, kHeaderSize);
  if (!questionEnd || query.size() - *questionEnd < 4 || read16(query, 4) != 1) {
    return std::nullopt;
  }
  auto records = parseRecords(query, *questionEnd + 4);
  if (!records) return std::nullopt;
  Padded padded;
  const Record* opt = nullptr;
  for (const Record& record : *records) {
    // A signed query (TSIG, SIG(0)) is not touched.
    if (record.type == kTypeTsig || record.type == kTypeSig) return std::nullopt;
    if (record.type == kTypeOpt && record.section == 2) opt = &record;
  }
  // The OPT record must come last, where the option is appended.
  if (opt != nullptr && opt != &records->back()) return std::nullopt;
  // A name that reads those fields could change with ARCOUNT: such a query
  // goes as the client wrote it.
  if (anyNameReadsFields(query, *questionEnd + 4, *records)) return std::nullopt;
  Bytes& out = padded.message;
  std::size_t optDataAt = 0;  // where the OPT record's data starts in `out`
  if (opt == nullptr) {
    if (read16(query, 10) == 0xFFFF) return std::nullopt;
    out.assign(query.begin(), query.end());
    write16(out, 10, static_cast<std::uint16_t>(read16(query, 10) + 1));
    // Root owner, TYPE OPT, CLASS = payload size, TTL 0, RDLENGTH 0.
    out.insert(out.end(),
               {0, 0, 41, static_cast<std::uint8_t>(kPaddingPayloadSize >> 8),
                static_cast<std::uint8_t>(kPaddingPayloadSize & 0xFF), 0, 0, 0, 0, 0, 0});
    optDataAt = out.size();
    padded.addedOpt = true;
  } else {
    // The OPT record's options but Padding are kept.
    out.assign(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(opt->rdataAt));
    optDataAt = out.size();
    std::size_t at = opt->rdataAt;
    const std::size_t end = opt->rdataAt + opt->rdLength;
    while (end - at >= 4) {
      const std::uint16_t code = read16(query, at);
      const std::size_t length = std::min<std::size_t>(read16(query, at + 2), end - at - 4);
      if (code != kOptionPadding) {
        out.insert(out.end(), query.begin() + static_cast<std::ptrdiff_t>(at),
                   query.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
      }
      at += 4 + length;
    }
  }
  // The Padding option: 4 bytes of code and length, then zeros.
  const std::size_t unpadded = out.size() + 4;
  const std::size_t fill = (kPaddingBlock - unpadded % kPaddingBlock) % kPaddingBlock;
  if (out.size() - optDataAt + 4 + fill > 0xFFFF) return std::nullopt;
  out.insert(out.end(),
             {0, static_cast<std::uint8_t>(kOptionPadding), static_cast<std::uint8_t>(fill >> 8),
              static_cast<std::uint8_t>(fill & 0xFF)});
  out.resize(out.size() + fill, 0);
  write16(out, optDataAt - 2, static_cast<std::uint16_t>(out.size() - optDataAt));
  return padded;
}

Bytes withoutOpt(Bytes answer) {
  if (answer.size() < kHeaderSize) return answer;
  auto questionEnd = dns::skipName(answer, kHeaderSize);
  if (!questionEnd || answer.size() - *questionEnd < 4 || read16(answer, 4) != 1) return answer;
  auto records = parseRecords(answer, *questionEnd + 4);
  if (!records) return answer;
  // Goes from the back, so that erasing a record leaves the offsets of those still to be visited
  // valid.
  for (auto record = records->rbegin(); record != records->rend(); ++record) {
    if (record->type != kTypeOpt || record->section != 2) continue;
    answer.erase(answer.begin() + static_cast<std::ptrdiff_t>(record->start),
                 answer.begin() + static_cast<std::ptrdiff_t>(record->rdataAt + record->rdLength));
    write16(answer, 10, static_cast<std::uint16_t>(read16(answer, 10) - 1));
  }
  return answer;
}

}  // namespace vantelmoor::dnsproxy::cache
