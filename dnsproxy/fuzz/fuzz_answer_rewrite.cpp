// Feeds arbitrary queries and answers to the cache's message handling and
// checks what must hold for every input (the first two bytes say where the
// query ends and the answer begins, the third is the age in seconds):
// - an answer kept for a query's key and rewritten for that query, fresh
//   or stale, has the answer's length, the query's ID and exactly the
//   query's question bytes, and every record owner's name reads as in the
//   answer (ASCII case aside), compression pointers followed;
// - an answer shared with an identical query in flight likewise (as far as
//   its records parse);
// - a kept answer with its TTLs capped (at 1000 × the age byte) keeps its
//   length and names, and no TTL is above the cap;
// - a padded query is a multiple of 128 bytes long, still a plausible query
//   when the original was, and asks what the original asked: the same
//   header but for ARCOUNT (one more when an OPT record was added), and the
//   question's and every record owner's name read the same, compression
//   pointers followed; taking the OPT record out never grows a message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "answer_rewrite.h"
#include "dns_message.h"

namespace {

namespace cache = vantelmoor::dnsproxy::cache;
namespace dns = vantelmoor::dnsproxy::dns;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
  }
}

// The rewritten answer carries the query's ID and question.
void checkForQuery(const std::vector<std::uint8_t>& out, std::span<const std::uint8_t> query,
                   std::size_t questionEnd) {
  check(out.size() >= questionEnd, "rewritten answer shorter than the question");
  check(out[0] == query[0] && out[1] == query[1], "rewritten answer has another ID");
  for (std::size_t i = 12; i < questionEnd; ++i) {
    check(out[i] == query[i], "rewritten answer has another question");
  }
}

// The name at `at` with its pointers followed, as length-prefixed labels;
// none when it does not parse.
std::optional<std::string> readName(std::span<const std::uint8_t> m, std::size_t at) {
  if (!dns::skipName(m, at)) return std::nullopt;
  std::string name;
  for (std::size_t pos = at; m[pos] != 0;) {
    if ((m[pos] & 0xC0) == 0xC0) {
      pos = static_cast<std::size_t>((m[pos] & 0x3F) << 8 | m[pos + 1]);
      continue;
    }
    name.append(reinterpret_cast<const char*>(&m[pos]), 1 + m[pos]);
    pos += 1 + m[pos];
  }
  return name;
}

std::uint16_t read16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
}

std::optional<std::string> lowered(std::optional<std::string> name) {
  if (name) {
    for (char& c : *name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return name;
}

// Every record owner's name in `after` reads as in `before` (ASCII case
// aside), as far as `before`'s records parse; they start at `at`.
void checkSameOwners(std::span<const std::uint8_t> before, std::span<const std::uint8_t> after,
                     std::size_t at, const char* what) {
  const std::size_t records =
      std::size_t{read16(before, 6)} + read16(before, 8) + read16(before, 10);
  for (std::size_t i = 0; i < records; ++i) {
    auto owner = lowered(readName(before, at));
    if (!owner) return;
    check(lowered(readName(after, at)) == owner, what);
    at = *dns::skipName(before, at) + 10;
    if (at > before.size()) return;
    at += read16(before, at - 2);
  }
}

// The padded query asks what the original asked (see the top).
void checkSameQuestion(std::span<const std::uint8_t> query, const cache::Padded& padded) {
  const std::vector<std::uint8_t>& out = padded.message;
  for (std::size_t i = 0; i < 10; ++i) check(out[i] == query[i], "padding changed the header");
  check(read16(out, 10) == read16(query, 10) + (padded.addedOpt ? 1 : 0),
        "padding miscounted the additional records");
  auto name = readName(query, dns::kHeaderSize);
  check(name.has_value(), "padded a query whose question does not parse");
  check(readName(out, dns::kHeaderSize) == name, "padding changed the question's name");
  std::size_t at = *dns::skipName(query, dns::kHeaderSize);
  check(read16(out, at) == read16(query, at) && read16(out, at + 2) == read16(query, at + 2),
        "padding changed the question's type or class");
  at += 4;
  const std::size_t records = std::size_t{read16(query, 6)} + read16(query, 8) + read16(query, 10);
  for (std::size_t i = 0; i < records; ++i) {
    auto owner = readName(query, at);
    check(owner.has_value(), "padded a query whose records do not parse");
    check(readName(out, at) == owner, "padding changed a record's owner name");
    at = *dns::skipName(query, at) + 10;
    at += read16(query, at - 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t split = std::min<std::size_t>((data[0] << 8 | data[1]), size - 3);
  const std::uint32_t age = data[2];
  const std::span<const std::uint8_t> query(data + 3, split);
  const std::span<const std::uint8_t> answer(data + 3 + split, size - 3 - split);

  if (auto key = cache::queryKey(query)) {
    check(key->questionEnd <= query.size() && key->questionEnd >= 17, "question end out of range");
    if (auto keep = cache::keepable(answer, *key, cache::TtlRules{})) {
      check(keep->lifetime.count() > 0, "kept with no lifetime");
      for (std::optional<std::uint32_t> fixed :
           {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{30}}) {
        auto out =
            cache::rewriteAnswer(answer, keep->ttlOffsets, query, key->questionEnd, age, fixed);
        check(out.has_value(), "a kept answer could not be rewritten for its key's query");
        check(out->size() == answer.size(), "rewriting changed the length");
        checkForQuery(*out, query, key->questionEnd);
        checkSameOwners(answer, *out, key->questionEnd, "rewriting changed a record's name");
      }
      // The bound on what is handed out: every TTL at most the maximum, the
      // names and the length as they were.
      const std::uint32_t maxTtl = age * 1000u;
      std::vector<std::uint8_t> capped(answer.begin(), answer.end());
      cache::capTtls(capped, keep->ttlOffsets, maxTtl);
      check(capped.size() == answer.size(), "capping TTLs changed the length");
      for (std::uint16_t at : keep->ttlOffsets) {
        const std::uint32_t ttl =
            static_cast<std::uint32_t>(read16(capped, at)) << 16 | read16(capped, at + 2u);
        check(ttl <= maxTtl, "a capped TTL is above the maximum");
      }
      checkSameOwners(answer, capped, key->questionEnd, "capping TTLs changed a record's name");
    }
  }
  if (auto twin = cache::answerForTwin(answer, query)) {
    auto end = dns::skipName(query, 12);
    check(end.has_value(), "twin answer for a query without a question");
    checkForQuery(*twin, query, *end + 4);
    checkSameOwners(answer, *twin, *end + 4, "sharing changed a record's name");
  }
  if (auto padded = cache::padQuery(query)) {
    check(padded->message.size() % cache::kPaddingBlock == 0, "padded query not a block multiple");
    if (dns::inspectQuery(query)) {
      check(dns::inspectQuery(padded->message).has_value(), "padding broke a query");
    }
    checkSameQuestion(query, *padded);
    const auto bare = cache::withoutOpt(padded->message);
    check(bare.size() <= padded->message.size(), "taking OPT out grew the message");
  }
  const std::vector<std::uint8_t> whole(answer.begin(), answer.end());
  check(cache::withoutOpt(whole).size() <= whole.size(), "taking OPT out grew the answer");
  return 0;
}
