#include "import_request.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace vantelmoor::daemon {
namespace {

using Json = nlohmann::json;

// Deepest nesting of arrays and objects accepted anywhere in the value.
constexpr std::size_t kMaxDepth = 10000;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of four hex digits at text[at], or -1.
long hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  long v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    if (!isHex(c)) return -1;
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Whether token is a number by the JSON grammar.
bool isJsonNumber(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// Rewrites the body so that nlohmann's strict parser judges it the way the
// import contract needs. Written by hand because no JSON library offers these
// three leniencies, each of which it would otherwise refuse:
//  - inside strings, every byte that is not part of valid UTF-8 becomes
//    U+FFFD, one per byte;
//  - inside strings, a \u escape of a surrogate that is not the first half of
//    a valid pair becomes \ufffd;
//  - every valid number token becomes 0: numbers are never kept (a number for
//    "name" or "content" is refused whatever its value), and a number beyond
//    double range in an ignored member must not fail the body.
// Anything malformed is copied unchanged for the parser to refuse. Text after
// the first value is rewritten too, harmlessly: the parser never reads it.
std::string prepareForParser(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool inString = false;
  std::size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (!inString) {
      if (c == '-' || (c >= '0' && c <= '9')) {
        std::size_t j = i;
        while (j < in.size() && isNumberChar(in[j])) ++j;
        std::string_view token = in.substr(i, j - i);
        if (isJsonNumber(token)) {
          out += '0';
        } else {
          out += token;
        }
        i = j;
        continue;
      }
      if (c == '"') inString = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      ++i;
    } else if (c == '\\') {
      long unit = (i + 1 < in.size() && in[i + 1] == 'u') ? hex4(in, i + 2) : -1;
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        long low = (unit <= 0xDBFF && i + 7 < in.size() && in[i + 6] == '\\' && in[i + 7] == 'u')
                       ? hex4(in, i + 8)
                       : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out += in.substr(i, 12);
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
      } else {
        // Any other escape: the backslash and the byte after it, unjudged.
        std::size_t n = i + 1 < in.size() ? 2 : 1;
        out += in.substr(i, n);
        i += n;
      }
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
    } else if (char32_t cp = 0; std::size_t n = common::decodeUtf8(in, i, cp)) {
      out += in.substr(i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

enum class Field { kNone, kContent, kName };

// Exact key first, else ignoring case. Unicode simple case folding adds
// nothing for these two names: only "k" (U+212A) and "s" (U+017F) have
// non-ASCII fold partners, and neither letter occurs in "content" or "name".
Field fieldFor(const std::string& key) {
  auto foldEquals = [&](std::string_view target) {
    if (key.size() != target.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
      char c = key[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != target[i]) return false;
    }
    return true;
  };
  if (key == "content" || foldEquals("content")) return Field::kContent;
  if (key == "name" || foldEquals("name")) return Field::kName;
  return Field::kNone;
}

// SAX handler for the body's first value. Returning false from any event
// stops the parse and fails the decode.
class ImportRequestSax {
 public:
  ImportConfigRequest request;
  bool nameGiven = false;  // "name" held a string

  bool null() { return scalar(/*isString=*/false, /*isNull=*/true, nullptr); }
  bool boolean(bool) { return scalar(false, false, nullptr); }
  bool number_integer(Json::number_integer_t) { return scalar(false, false, nullptr); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(false, false, nullptr); }
  bool number_float(Json::number_float_t, const Json::string_t&) {
    return scalar(false, false, nullptr);
  }
  bool string(Json::string_t& value) { return scalar(true, false, &value); }
  bool binary(Json::binary_t&) { return false; }  // never produced by JSON text

  bool start_object(std::size_t) { return open(/*isObject=*/true); }
  bool key(Json::string_t& key) {
    if (depth_ == 1) field_ = fieldFor(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(/*isObject=*/false); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // A member value (or the top-level value) that is not an object or array.
  bool scalar(bool isString, bool isNull, Json::string_t* value) {
    if (depth_ == 0) return isNull;  // top level: only null besides an object
    if (depth_ > 1) return true;     // inside an ignored member
    Field field = std::exchange(field_, Field::kNone);
    if (field == Field::kNone || isNull) return true;  // null leaves the field as it is
    if (!isString) return false;
    (field == Field::kContent ? request.content : request.name) = std::move(*value);
    if (field == Field::kName) nameGiven = true;
    return true;
  }

  bool open(bool isObject) {
    if (depth_ == 0 && !isObject) return false;
    if (depth_ == 1 && std::exchange(field_, Field::kNone) != Field::kNone) return false;
    return ++depth_ <= kMaxDepth;
  }

  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  Field field_ = Field::kNone;
};

}  // namespace

namespace {

bool decodeInto(std::string_view body, ImportRequestSax& sax) {
  // nlohmann skips a leading byte-order mark; JSON text must not start with one.
  if (body.starts_with("\xEF\xBB\xBF")) return false;
  std::string text = prepareForParser(body);
  // strict=false: the parse ends after the first complete value and nothing
  // after it is read.
  return Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json,
                         /*strict=*/false);
}

}  // namespace

std::optional<ImportConfigRequest> decodeImportRequest(std::string_view body) {
  ImportRequestSax sax;
  if (!decodeInto(body, sax)) return std::nullopt;
  return std::move(sax.request);
}

std::optional<std::string> decodeNameRequest(std::string_view body) {
  ImportRequestSax sax;
  if (!decodeInto(body, sax) || !sax.nameGiven) return std::nullopt;
  return std::move(sax.request.name);
}

}  // namespace vantelmoor::daemon
