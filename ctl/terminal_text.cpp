#include "terminal_text.h"

#include "common/text_escape.h"

namespace vantelmoor::ctl {
namespace {

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  common::appendEscaped(out, s, common::kTerminalJsonStyle);
  out += '"';
}

template <class Json>
void appendJson(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, key);
        out += ':';
        appendJson(out, member);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        appendJson(out, element);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      appendJsonString(out, value.template get_ref<const std::string&>());
      break;
    default:  // numbers, booleans, null: nothing in them to escape
      out += value.dump();
  }
}

}  // namespace

std::string terminalSafe(std::string_view text) {
  return common::escaped(text, common::kTerminalTextStyle);
}

std::string terminalJson(const nlohmann::json& value) {
  std::string out;
  appendJson(out, value);
  return out;
}

std::string terminalJson(const nlohmann::ordered_json& value) {
  std::string out;
  appendJson(out, value);
  return out;
}

}  // namespace vantelmoor::ctl
