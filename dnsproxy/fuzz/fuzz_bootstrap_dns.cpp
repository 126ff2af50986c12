// Feeds arbitrary text to the bootstrap server parser and checks what must
// hold for every input: it is taken or refused, never crashes; a taken one
// has a port from 1 to 65535, and its canonical form parses back to the
// same server.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "bootstrap_dns.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantelmoor::dnsproxy;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parseBootstrapServer(text);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    check(!error->empty(), "a refusal says why");
    return 0;
  }
  const BootstrapServer& server = std::get<BootstrapServer>(parsed);
  check(server.port != 0, "port from 1");
  auto again = parseBootstrapServer(toString(server));
  check(std::holds_alternative<BootstrapServer>(again), "the canonical form parses");
  check(std::get<BootstrapServer>(again) == server, "the canonical form is the same server");
  return 0;
}
