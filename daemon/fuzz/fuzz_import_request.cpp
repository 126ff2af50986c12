// Fuzzes the import body decoder. Whatever it accepts must survive a round
// trip: the decoded fields written back as a JSON object decode to the same
// fields.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "import_request.h"

using namespace vantelmoor::daemon;

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<ImportConfigRequest> r = decodeImportRequest(body);
  if (!r) return 0;
  // Decoded strings are valid UTF-8 (invalid bytes became U+FFFD), so dump
  // must not throw.
  nlohmann::json j = {{"content", r->content}, {"name", r->name}};
  std::string again = j.dump();
  std::optional<ImportConfigRequest> r2 = decodeImportRequest(again + "trailing");
  check(r2.has_value());
  check(r2->content == r->content && r2->name == r->name);
  return 0;
}
