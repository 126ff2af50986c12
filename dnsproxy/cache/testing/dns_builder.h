// DNS messages with records, for the cache's tests: queries with an OPT
// record and answers with answer, authority and additional sections.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "testing/dns_query.h"

namespace vantelmoor::dnsproxy::testing {

// Messages are built by appending to one byte vector: dnsMessage writes the header, one question
// and then every record through putRr, while queryWith, optRecord and soaData prepare its input.
// The section counts come from the vectors' sizes, so header and body agree. The order of Rr's
// members matters, because optRecord fills them by position.
struct Rr {
  std::string owner;  // dotted; "" for the root
  std::uint16_t type = 1;
  std::uint32_t ttl = 300;
  Bytes rdata{192, 0, 2, 1};
  std::uint16_t klass = 1;
};

inline void put16(Bytes& m, std::uint16_t v) {
  m.push_back(static_cast<std::uint8_t>(v >> 8));
  m.push_back(static_cast<std::uint8_t>(v & 0xFF));
}
inline void put32(Bytes& m, std::uint32_t v) {
  put16(m, static_cast<std::uint16_t>(v >> 16));
  put16(m, static_cast<std::uint16_t>(v & 0xFFFF));
}
// Big-endian, the inverse of put32: bytes 0, 0, 1, 44 give 300. The caller must make sure that at
// + 3 lies inside m, since operator[] does not check.
inline std::uint32_t get32(const Bytes& m, std::size_t at) {
  return (std::uint32_t{m[at]} << 24) | (std::uint32_t{m[at + 1]} << 16) |
         (std::uint32_t{m[at + 2]} << 8) | m[at + 3];
}

inline void putRr(Bytes& m, const Rr& rr) {
  // The root name is a single zero length byte, so it is written directly.
  const Bytes owner = rr.owner.empty() ? Bytes{0} : dnsName(rr.owner);
  m.insert(m.end(), owner.begin(), owner.end());
  put16(m, rr.type);
  put16(m, rr.klass);
  put32(m, rr.ttl);
  // RDLENGTH is taken from the data itself; rdata must stay within 65,535 bytes for the 16-bit
  // field to match.
  put16(m, static_cast<std::uint16_t>(rr.rdata.size()));
  m.insert(m.end(), rr.rdata.begin(), rr.rdata.end());
}

// An OPT record: payload size, DO bit, options given as raw bytes.
inline Rr optRecord(bool dnssecOk = false, Bytes options = {}, std::uint16_t payload = 1232) {
  // OPT reuses the fixed fields: klass carries the payload size and ttl the flags, with DO as
  // 0x8000 in the lower half. The upper half (extended RCODE and version) stays zero.
  return Rr{"", 41, dnssecOk ? 0x8000u : 0u, std::move(options), payload};
}

// flags: header bytes 2 and 3.
inline Bytes dnsMessage(std::uint16_t id, std::uint16_t flags, const std::string& name,
                        std::uint16_t type, const std::vector<Rr>& answers,
                        const std::vector<Rr>& authority = {},
                        const std::vector<Rr>& additional = {}) {
  Bytes m;
  put16(m, id);
  put16(m, flags);
  put16(m, 1);
  put16(m, static_cast<std::uint16_t>(answers.size()));
  put16(m, static_cast<std::uint16_t>(authority.size()));
  put16(m, static_cast<std::uint16_t>(additional.size()));
  const Bytes question = dnsName(name);
  m.insert(m.end(), question.begin(), question.end());
  put16(m, type);
  put16(m, 1);
  // The sections must follow in the order of their counts, since a reader tells them apart only by
  // counting records.
  for (const auto* section : {&answers, &authority, &additional}) {
    for (const Rr& rr : *section) putRr(m, rr);
  }
  return m;
}

inline Bytes queryWith(std::uint16_t id, const std::string& name, std::uint16_t type,
                       const std::vector<Rr>& additional, std::uint16_t flags = 0x0100) {
  return dnsMessage(id, flags, name, type, {}, {}, additional);
}

// An SOA record's data with the given MINIMUM.
inline Bytes soaData(std::uint32_t minimum) {
  Bytes rdata = dnsName("ns.example.test");
  const Bytes mbox = dnsName("hostmaster.example.test");
  rdata.insert(rdata.end(), mbox.begin(), mbox.end());
  for (std::uint32_t v : {1u, 3600u, 600u, 86400u}) put32(rdata, v);
  // MINIMUM is the last of the five numbers, so it occupies the final four bytes of the data.
  put32(rdata, minimum);
  return rdata;
}

constexpr std::uint16_t kAnswerFlags = 0x8180;  // QR RD RA, NOERROR
inline std::uint16_t answerFlags(std::uint8_t rcode) {
  // The code goes into the low four bits: 3 gives 0x8183. A value above 15 would spill into the
  // flag bits.
  return static_cast<std::uint16_t>(kAnswerFlags | rcode);
}

}  // namespace vantelmoor::dnsproxy::testing
