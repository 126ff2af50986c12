// Feeds arbitrary queries and answers to the cache's message handling and
// checks what must hold for every input (the first two bytes say where the
// query ends and the answer begins, the third is the age in seconds):
// - an answer kept for a query's key and rewritten for that query, fresh
//   or stale, has the answer's length, the query's ID and exactly the
//   query's question bytes;
// - an answer shared with an identical query in flight likewise;
// - a padded query is a multiple of 128 bytes long and still a plausible
//   query when the original was; taking the OPT record out never grows a
//   message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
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
      }
    }
  }
  if (auto twin = cache::answerForTwin(answer, query)) {
    auto end = dns::skipName(query, 12);
    check(end.has_value(), "twin answer for a query without a question");
    checkForQuery(*twin, query, *end + 4);
  }
  if (auto padded = cache::padQuery(query)) {
    check(padded->message.size() % cache::kPaddingBlock == 0, "padded query not a block multiple");
    if (dns::inspectQuery(query)) {
      check(dns::inspectQuery(padded->message).has_value(), "padding broke a query");
    }
    const auto bare = cache::withoutOpt(padded->message);
    check(bare.size() <= padded->message.size(), "taking OPT out grew the message");
  }
  const std::vector<std::uint8_t> whole(answer.begin(), answer.end());
  check(cache::withoutOpt(whole).size() <= whole.size(), "taking OPT out grew the answer");
  return 0;
}
