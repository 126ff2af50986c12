// Decoding the helper's status JSON: the object "VantelmoorNetworkHost
// status" (and connect) writes on standard output.
#include "helper_status.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/helper_contract.h"
#include "common/utf8.h"

namespace vantelmoor::daemon {

namespace {

// The helper's status object, as decoded (its decode errors name it
// networkExtensionControlStatus, a name callers match on).
struct ControlStatus {
  bool configLoaded = false;
  std::optional<std::string> configName;
  std::optional<std::string> endpoint;
  std::optional<std::string> latestHandshakeAt;
  std::int64_t measuredAt = 0;
  std::string state;
  // The Linux helper's own members (not the contract's): taken when they
  // are strings, ignored otherwise.
  std::optional<std::string> dns;
  std::optional<std::string> dnsRouting;
  std::optional<std::string> dnsDomains;
};

// The helper's own members, matched exactly.
enum class Extra { kNone, kDns, kDnsRouting, kDnsDomains };

Extra matchExtra(std::string_view key) {
  if (key == "dns") return Extra::kDns;
  if (key == "dnsRouting") return Extra::kDnsRouting;
  if (key == "dnsDomains") return Extra::kDnsDomains;
  return Extra::kNone;
}

enum class Member {
  kNone,
  kConfigLoaded,
  kConfigName,
  kEndpoint,
  kLatestHandshakeAt,
  kMeasuredAt,
  kState
};

struct MemberName {
  std::string_view key;
  Member member;
  std::string_view type;
};
constexpr MemberName kMembers[] = {
    {common::kMemberConfigLoaded, Member::kConfigLoaded, "bool"},
    {common::kMemberConfigName, Member::kConfigName, "string"},
    {common::kMemberEndpoint, Member::kEndpoint, "string"},
    {common::kMemberLatestHandshakeAt, Member::kLatestHandshakeAt, "string"},
    {common::kMemberMeasuredAt, Member::kMeasuredAt, "int64"},
    {common::kMemberState, Member::kState, "string"},
};

// Matches a key exactly, or else under Unicode simple case folding. For
// these keys (all ASCII) folding means: ASCII letters match regardless of
// case, and the two non-ASCII letters that fold into ASCII ones also match
// theirs (U+017F LONG S as "s", U+212A KELVIN SIGN as "k"). Any other
// non-ASCII character never matches.
Member matchMember(std::string_view key) {
  for (const MemberName& m : kMembers) {
    if (key == m.key) return m.member;
  }
  std::string folded;
  for (std::size_t i = 0; i < key.size();) {
    char32_t cp;
    std::size_t n = common::decodeUtf8(key, i, cp);
    if (n == 0) return Member::kNone;
    i += n;
    if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
    if (cp == 0x17F) cp = 's';
    if (cp == 0x212A) cp = 'k';
    if (cp >= 0x80) return Member::kNone;
    folded += static_cast<char>(cp);
  }
  for (const MemberName& m : kMembers) {
    if (folded.size() != m.key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < folded.size() && same; ++i) {
      char c = m.key[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = folded[i] == c;
    }
    if (same) return m.member;
  }
  return Member::kNone;
}

std::string_view memberType(Member m) {
  for (const MemberName& n : kMembers) {
    if (n.member == m) return n.type;
  }
  return "";
}

std::string_view memberKey(Member m) {
  for (const MemberName& n : kMembers) {
    if (n.member == m) return n.key;
  }
  return "";
}

// SAX handler decoding one status object. The rules depend
// on member order and duplicates (later values win; null leaves a
// non-nullable member untouched), which a parsed DOM object would hide. A
// member of the wrong type is remembered and parsing goes on, so that a
// syntax error anywhere in the text is reported in preference to it.
class ControlStatusSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  ControlStatus status;
  std::string syntaxError;  // the parser's own message
  std::string typeError;    // the first member of a wrong type

  bool null() override {
    if (Member m = takeMember(); m != Member::kNone) {
      if (m == Member::kConfigName) status.configName.reset();
      if (m == Member::kEndpoint) status.endpoint.reset();
      if (m == Member::kLatestHandshakeAt) status.latestHandshakeAt.reset();
      // configLoaded, measuredAt and state keep their current value.
    }
    return true;
  }
  bool boolean(bool val) override {
    if (topLevelScalar("bool")) return true;
    if (Member m = takeMember(); m == Member::kConfigLoaded) {
      status.configLoaded = val;
    } else if (m != Member::kNone) {
      wrongType("bool", m);
    }
    return true;
  }
  bool number_integer(number_integer_t val) override {
    if (topLevelScalar("number")) return true;
    if (Member m = takeMember(); m == Member::kMeasuredAt) {
      status.measuredAt = val;
    } else if (m != Member::kNone) {
      wrongType("number", m);
    }
    return true;
  }
  bool number_unsigned(number_unsigned_t val) override {
    if (topLevelScalar("number")) return true;
    if (Member m = takeMember(); m == Member::kMeasuredAt) {
      if (val <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        status.measuredAt = static_cast<std::int64_t>(val);
      } else {
        wrongType("number " + std::to_string(val), m);
      }
    } else if (m != Member::kNone) {
      wrongType("number", m);
    }
    return true;
  }
  bool number_float(number_float_t, const string_t& text) override {
    if (topLevelScalar("number")) return true;
    // Only measuredAt is a number, and it must be an integer: 1.5 and 1e3 fail.
    if (Member m = takeMember(); m == Member::kMeasuredAt) {
      wrongType("number " + text, m);
    } else if (m != Member::kNone) {
      wrongType("number", m);
    }
    return true;
  }
  bool string(string_t& val) override {
    if (topLevelScalar("string")) return true;
    switch (takeExtra()) {
      case Extra::kNone:
        break;
      case Extra::kDns:
        status.dns = val;
        break;
      case Extra::kDnsRouting:
        status.dnsRouting = val;
        break;
      case Extra::kDnsDomains:
        status.dnsDomains = val;
        break;
    }
    switch (Member m = takeMember()) {
      case Member::kNone:
        break;
      case Member::kConfigName:
        status.configName = std::move(val);
        break;
      case Member::kEndpoint:
        status.endpoint = std::move(val);
        break;
      case Member::kLatestHandshakeAt:
        status.latestHandshakeAt = std::move(val);
        break;
      case Member::kState:
        status.state = std::move(val);
        break;
      case Member::kConfigLoaded:
      case Member::kMeasuredAt:
        wrongType("string", m);
        break;
    }
    return true;
  }
  bool binary(binary_t&) override { return true; }  // never produced by JSON text
  bool start_object(std::size_t) override { return startContainer("object"); }
  bool end_object() override { return endContainer(); }
  bool start_array(std::size_t) override { return startContainer("array"); }
  bool end_array() override { return endContainer(); }
  bool key(string_t& val) override {
    if (depth_ == 1 && topIsObject_) {
      pending_ = matchMember(val);
      pendingExtra_ = matchExtra(val);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    syntaxError = ex.what();
    return false;
  }

 private:
  // The helper's own member whose value is being read, if any. Every value
  // at the top level reaches takeMember; only string() asks for this, and
  // key() sets both anew for the next member.
  Extra takeExtra() {
    if (depth_ != 1 || !topIsObject_) return Extra::kNone;
    return std::exchange(pendingExtra_, Extra::kNone);
  }
  // The member whose value is being read, if the value belongs to one.
  Member takeMember() {
    if (depth_ != 1 || !topIsObject_) return Member::kNone;
    return std::exchange(pending_, Member::kNone);
  }
  bool topLevelScalar(std::string_view kind) {
    if (depth_ != 0) return false;
    setTypeError("json: cannot unmarshal " + std::string(kind) +
                 " into value of type networkExtensionControlStatus");
    return true;
  }
  void wrongType(const std::string& kind, Member m) {
    setTypeError("json: cannot unmarshal " + kind + " into field networkExtensionControlStatus." +
                 std::string(memberKey(m)) + " of type " + std::string(memberType(m)));
  }
  void setTypeError(std::string text) {
    if (typeError.empty()) typeError = std::move(text);
  }
  bool startContainer(std::string_view kind) {
    if (depth_ == 0) {
      if (kind == "object") {
        topIsObject_ = true;
      } else {
        topLevelScalar(kind);
      }
    } else if (Member m = takeMember(); m != Member::kNone) {
      wrongType(std::string(kind), m);
    }
    ++depth_;  // contents below the top level are skipped
    return true;
  }
  bool endContainer() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool topIsObject_ = false;
  Member pending_ = Member::kNone;
  Extra pendingExtra_ = Extra::kNone;
};

}  // namespace

// Decoding rules: keys match exactly, else case-insensitively (see
// matchMember); unknown members of any type are ignored; a later duplicate
// wins; null makes configName, endpoint or latestHandshakeAt absent and
// leaves the other members as they are (their defaults unless an earlier
// duplicate set them); a top-level null gives all defaults. A known member
// of the wrong type, malformed JSON, empty input, a top-level value other
// than an object or null, or anything but white space after the value fails
// with the decoder's text. Strings must be valid UTF-8 (the parser rejects
// anything else); a leading UTF-8 byte order mark is skipped by the parser.
RuntimeResult decodeHelperStatus(std::string_view output) {
  ControlStatusSax sax;
  bool ok = nlohmann::json::sax_parse(output, &sax, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    return {std::nullopt,
            Error::make(sax.syntaxError.empty() ? "json: decode failed" : sax.syntaxError)};
  }
  if (!sax.typeError.empty()) return {std::nullopt, Error::make(sax.typeError)};
  RuntimeStatus rs;
  if (!sax.status.state.empty()) rs.state = std::move(sax.status.state);
  rs.endpoint = std::move(sax.status.endpoint);
  rs.latestHandshakeAt = std::move(sax.status.latestHandshakeAt);
  if (sax.status.dns && !sax.status.dns->empty()) {
    DnsReport dns;
    dns.method = std::move(*sax.status.dns);
    dns.routing = sax.status.dnsRouting.value_or("full");
    const std::string domains = sax.status.dnsDomains.value_or("");
    std::string_view rest = domains;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (const auto one = rest.substr(0, comma); !one.empty()) dns.domains.emplace_back(one);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    rs.dns = std::move(dns);
  }
  return {std::move(rs), Error{}};
}

}  // namespace vantelmoor::daemon
