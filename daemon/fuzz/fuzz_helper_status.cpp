// Fuzzes the decoder of the host helper's status output. Besides crashes it
// checks that the decoder never accepts text the JSON parser rejects, and
// that an accepted text was an object or null.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "helper_status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vantelmoor::daemon::RuntimeResult r = vantelmoor::daemon::decodeHelperStatus(text);
  if (r.err) {
    if (r.status) std::abort();
    return 0;
  }
  if (!r.status) std::abort();
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() && !doc.is_null()) std::abort();  // also catches "discarded"
  if (r.status->state && r.status->state->empty()) std::abort();
  return 0;
}
