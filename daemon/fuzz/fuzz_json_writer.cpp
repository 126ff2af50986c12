// Fuzzes the JSON string encoder: the output must always be one valid JSON
// string of safe characters, and text that is valid UTF-8 must round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "json_writer.h"

using namespace vantelmoor::daemon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string out;
  appendJSONString(out, input);
  for (char c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '&') std::abort();
  }
  if (out.find("\xe2\x80\xa8") != std::string::npos ||
      out.find("\xe2\x80\xa9") != std::string::npos) {
    std::abort();
  }
  nlohmann::json parsed = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_string()) std::abort();
  bool validUtf8 = true;
  try {
    (void)nlohmann::json(input).dump();
  } catch (const nlohmann::json::exception&) {
    validUtf8 = false;
  }
  if (validUtf8 && parsed.get<std::string>() != input) std::abort();
  return 0;
}
