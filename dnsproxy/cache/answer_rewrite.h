// What the answer cache reads and writes of DNS messages (RFC 1035 4.1,
// RFC 2308, RFC 6891, RFC 7830, RFC 8467): a query's cache key, whether an
// answer may be kept and for how long, a kept answer rewritten for another
// client's query (its ID, its spelling of the name, the TTLs lowered by the
// time spent in the cache), and EDNS(0) padding of queries.
//
// Written by hand for the same reason as dns_message.h: the proxy needs a
// bounds-checked look at untrusted messages and a few byte edits in place,
// which none of the DNS libraries Debian ships offers without parsing the
// whole message into records of its own.
//
// All functions are pure and safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantelmoor::dnsproxy::cache {

using Bytes = std::vector<std::uint8_t>;

// A query the cache may answer: opcode QUERY, one question whose name is
// written out (no compression), no records but an optional OPT record at
// the root whose options are at most COOKIE and Padding (other options,
// e.g. client subnet, may change the answer).
struct QueryKey {
  // The name lower-cased (ASCII), type, class, and the bits that change
  // the answer: RD, CD, an OPT record present, DO.
  std::string key;
  std::size_t questionEnd = 0;  // the offset just after the question
  bool hasOpt = false;
};
std::optional<QueryKey> queryKey(std::span<const std::uint8_t> query);

// How long an answer may be kept.
struct TtlRules {
  std::chrono::seconds minTtl{0};
  std::chrono::seconds maxTtl{86400};
  std::chrono::seconds servfailTtl{5};

  bool operator==(const TtlRules&) const = default;
};

// A keepable answer: where its TTLs are (every record's but the OPT
// record's) and for how long it is fresh.
struct Keepable {
  std::vector<std::uint16_t> ttlOffsets;
  std::chrono::seconds lifetime{0};
  std::uint8_t rcode = 0;
};

// The rcode of an answer (the header's four bits), or none for a message
// shorter than a header.
std::optional<std::uint8_t> rcodeOf(std::span<const std::uint8_t> answer);

// Whether `answer` (to a query with key `key`) may be kept, and how long:
// a response (QR) to a QUERY without TC, with the key's question, whose
// every record parses, none of whose names reads the header or a record's
// fixed fields through a compression pointer (the ID and TTLs rewritten
// would change it), and whose OPT record, if any, carries no extended
// rcode and no COOKIE. NOERROR with answers: the least TTL of its records;
// NXDOMAIN, and NOERROR without answers (NODATA): the least of that and the
// SOA's MINIMUM field, none without an SOA in the authority section (RFC
// 2308); both clamped to [minTtl, maxTtl]. SERVFAIL: servfailTtl (at most
// maxTtl). Anything else, or a lifetime of 0: none.
std::optional<Keepable> keepable(std::span<const std::uint8_t> answer, const QueryKey& key,
                                 const TtlRules& rules);

// Every TTL at `ttlOffsets` (from keepable) lowered to at most `maxTtl`;
// one with the top bit set, which counts as 0, set to 0. Offsets beyond
// the answer are skipped.
void capTtls(Bytes& answer, const std::vector<std::uint16_t>& ttlOffsets, std::uint32_t maxTtl);

// A kept answer as it goes to `query` (whose key equals the one the answer
// was kept under): the query's ID and its spelling of the question, every
// TTL at `ttlOffsets` lowered by `age` seconds (not below 0), or set to
// `fixedTtl` when given. None when the question lengths differ (the keys
// did not match).
std::optional<Bytes> rewriteAnswer(std::span<const std::uint8_t> kept,
                                   const std::vector<std::uint16_t>& ttlOffsets,
                                   std::span<const std::uint8_t> query, std::size_t questionEnd,
                                   std::uint32_t age, std::optional<std::uint32_t> fixedTtl = {});

// An answer shared by identical queries in flight, for one of the others:
// its ID and its spelling of the question. None when the answer's question
// is not the query's (ignoring case), when its records do not parse, or
// when one of its names reads the header or a record's fixed fields through
// a compression pointer (the new ID would change it).
std::optional<Bytes> answerForTwin(std::span<const std::uint8_t> answer,
                                   std::span<const std::uint8_t> query);

// Padding (RFC 7830, RFC 8467): the query with an EDNS(0) Padding option
// that brings its length to a multiple of kPaddingBlock, in its OPT record
// (an existing Padding option is replaced), or in an OPT record added for
// it (UDP payload size kPaddingPayloadSize) when it had none. `addedOpt`
// tells which. None when the query's records do not parse, when it is
// signed, and when one of its names reads the header or a record's fixed
// fields through a compression pointer (ARCOUNT, which padding may raise,
// would change that name); it is sent unpadded then.
inline constexpr std::size_t kPaddingBlock = 128;
inline constexpr std::uint16_t kPaddingPayloadSize = 1232;
struct Padded {
  Bytes message;
  bool addedOpt = false;
};
std::optional<Padded> padQuery(std::span<const std::uint8_t> query);

// The answer without its OPT record (for a client that sent none: RFC 6891
// forbids one in its answer). Unchanged when it has none or does not parse.
Bytes withoutOpt(Bytes answer);

}  // namespace vantelmoor::dnsproxy::cache
