// The little the proxy reads of a DNS message (RFC 1035 4.1, RFC 6891 6.1):
// whether a client's message is plausibly a query at all, how large an
// answer the client takes over UDP, and how to cut an answer down to that
// size. Everything else passes through as opaque bytes.
//
// Written by hand: the proxy needs a bounds-checked look at the header, the
// question section and an OPT record of untrusted input, and a truncated
// copy of an answer; the DNS libraries Debian ships (ldns, libunbound,
// c-ares) parse whole messages into their own records for their own uses,
// and none offers this exact check.
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantelmoor::dnsproxy::dns {

inline constexpr std::size_t kHeaderSize = 12;
// The UDP answer size every client takes (RFC 1035 4.2.1), and so the least
// a client may be held to even when its OPT record advertises less.
inline constexpr std::size_t kClassicUdpLimit = 512;
// The largest payload one UDP datagram can carry over IPv4.
inline constexpr std::size_t kMaxUdpPayload = 65507;

// What the proxy takes from a plausible query.
struct QueryFacts {
  // The largest answer the client accepts over UDP: 512 without an OPT
  // record in the additional section, otherwise the UDP payload size it
  // advertises there, never below 512 nor above kMaxUdpPayload.
  std::size_t udpAnswerLimit = kClassicUdpLimit;
};

// A message is plausibly a query when it has a whole 12-byte header, the QR
// bit clear (a question, not a response), QDCOUNT of at least one and a
// well-formed question section: QDCOUNT entries of a name (labels of at
// most 63 bytes, at most 255 bytes in all, compression pointers only to
// earlier bytes) followed by QTYPE and QCLASS. Bytes after the question
// section are not checked beyond looking for the OPT record.
// Returns none for anything else.
std::optional<QueryFacts> inspectQuery(std::span<const std::uint8_t> message);

// The answer as it may go to a UDP client whose limit is `limit` bytes:
// unchanged when it fits; otherwise its header with TC set and the answer,
// authority and additional counts cleared, followed by its question section
// (QDCOUNT kept) when that parses and fits, or the header alone with QDCOUNT
// cleared when it does not. An answer shorter than a header that does not
// fit (never the case for limit >= 512) is returned unchanged.
std::vector<std::uint8_t> fitUdpAnswer(std::vector<std::uint8_t> answer, std::size_t limit);

// The offset just after the name that starts at `at`, or none when the name
// runs off the end, uses a reserved label type, is longer than 255 bytes, or
// has a compression pointer that does not point to an earlier byte (which
// also rules out loops). Each pointer is followed, so the bytes it points to
// must form the rest of a valid name too.
std::optional<std::size_t> skipName(std::span<const std::uint8_t> message, std::size_t at);

}  // namespace vantelmoor::dnsproxy::dns
