// Fuzzes the command-line parser: arguments are the input split at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "cli.h"

using namespace vantelmoor::daemon;

// Parses one argument list per input and aborts when the result breaks the contract of its kind: a
// run carries no output, help is exactly the usage text, both help and version exit with 0, and an
// error exits with 2.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  while (!input.empty()) {
    const auto nul = input.find('\0');
    args.push_back(input.substr(0, nul));
    // A NUL ends an argument, so "a\0\0b" gives "a", "" and "b", while "a\0" gives just "a" and
    // empty input gives no arguments.
    input = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);
  }
  const CommandLineResult r = parseCommandLine(args);
  const std::string usage = usageText();
  switch (r.kind) {
    case CommandLineResult::Kind::kRun:
      if (!r.output.empty() || r.exitCode != 0) std::abort();
      break;
    case CommandLineResult::Kind::kHelp:
      if (r.output != usage || r.exitCode != 0) std::abort();
      break;
    case CommandLineResult::Kind::kVersion:
      if (!r.output.starts_with("vantelmoor-daemon ") || r.exitCode != 0) std::abort();
      break;
    case CommandLineResult::Kind::kError: {
      // The error line (flag names are echoed as given), then the usage.
      bool known = false;
      for (std::string_view prefix :
           {"flag provided but not defined: -", "flag needs an argument: -", "bad flag syntax: -",
            "invalid value \"", "invalid boolean value \""}) {
        known = known || r.output.starts_with(prefix);
      }
      // The size test must come before compare(), as the unsigned subtraction would wrap on a
      // shorter output. With a 100-byte usage and 130 bytes of output, the last 101 bytes, from
      // offset 29, must be a line feed and the usage.
      if (!known || r.exitCode != 2 || r.output.size() <= usage.size() + 1 ||
          r.output.compare(r.output.size() - usage.size() - 1, usage.size() + 1, "\n" + usage) !=
              0) {
        std::abort();
      }
      break;
    }
  }
  return 0;
}
