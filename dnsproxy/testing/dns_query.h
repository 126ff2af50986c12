// DNS queries in wire format, for tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform.h"

namespace vantelmoor::dnsproxy::testing {

// A name in wire form, uncompressed: "www.example.test" -> 3www7example4test0.
inline Bytes dnsName(const std::string& dotted) {
  Bytes out;
  std::size_t start = 0;
  while (start < dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
               dotted.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// A query with recursion desired and one question, class IN, for `name`
// (dotted, no trailing dot) and `type` (1: A).
inline Bytes dnsQuery(std::uint16_t id, const std::string& name, std::uint16_t type = 1) {
  Bytes message{static_cast<std::uint8_t>(id >> 8),
                static_cast<std::uint8_t>(id & 0xff),
                0x01,
                0x00,
                0,
                1,
                0,
                0,
                0,
                0,
                0,
                0};
  const Bytes question = dnsName(name);
  message.insert(message.end(), question.begin(), question.end());
  message.insert(message.end(), {static_cast<std::uint8_t>(type >> 8),
                                 static_cast<std::uint8_t>(type & 0xff), 0, 1});
  return message;
}

}  // namespace vantelmoor::dnsproxy::testing
