/*
 * Runs tables of argument lists through the parser, one for lists that must give an exact
 * CommandLine and one for lists that must give an error. The errors are matched by a fragment, so
 * their wording can grow without breaking a row.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace vantelmoor::linuxhelper {
namespace {

// Lets a row's vector be passed where the parser takes a span. The result holds its own strings,
// so it does not depend on args after the return.
std::variant<CommandLine, std::string> parse(std::vector<std::string_view> args) {
  return parseCommandLine(args);
}

// Besides the plain forms, the rows show that flag order is free, that a path may contain a space,
// and that a value after a flag may itself start with "--".
TEST(CommandLine, ParsesTheSubcommands) {
  // The rows leave out portalSeconds, which then keeps its default of 0 and is compared as well.
  struct Row {
    std::vector<std::string_view> args;
    CommandLine expected;
  };
  const std::vector<Row> rows = {
      {{"connect", "--tunnel-name", "wg0", "--config-path", "/var/lib/v/wg0.conf"},
       {Subcommand::kConnect, "wg0", "/var/lib/v/wg0.conf", std::nullopt}},
      {{"connect", "--config-path=/tmp/a b.conf", "--tunnel-name=vantelmoor"},
       {Subcommand::kConnect, "vantelmoor", "/tmp/a b.conf", std::nullopt}},
      {{"connect", "--tunnel-name", "wg0", "--config-path", "--odd-but-a-path"},
       {Subcommand::kConnect, "wg0", "--odd-but-a-path", std::nullopt}},
      {{"disconnect", "--tunnel-name", "vantelmoor"},
       {Subcommand::kDisconnect, "vantelmoor", std::nullopt, std::nullopt}},
      {{"status", "--tunnel-name=wg0"}, {Subcommand::kStatus, "wg0", std::nullopt, std::nullopt}},
      {{"boot-kill-switch", "--state-dir", "/var/lib/vantelmoor"},
       {Subcommand::kBootKillSwitch, "", std::nullopt, "/var/lib/vantelmoor"}},
      {{"boot-kill-switch", "--state-dir=/s"},
       {Subcommand::kBootKillSwitch, "", std::nullopt, "/s"}},
  };
  for (const auto& r : rows) {
    const auto got = parse(r.args);
    // The streamed std::get runs only when the assertion fails, which is when the variant does
    // hold the string; on success it would throw.
    ASSERT_TRUE(std::holds_alternative<CommandLine>(got)) << std::get<std::string>(got);
    EXPECT_EQ(std::get<CommandLine>(got), r.expected);
  }
}

// The rows cover a flag of another subcommand, a single dash, a stray word, a repeated flag, and a
// value that is absent or empty. "--config-path=" and "--state-dir=" must read as missing, not as
// an empty path.
TEST(CommandLine, RejectsWithASentence) {
  struct Row {
    std::vector<std::string_view> args;
    std::string_view mentions;
  };
  const std::vector<Row> rows = {
      {{}, "Missing subcommand"},
      {{"up", "--tunnel-name", "wg0"}, "Unknown subcommand \"up\""},
      {{"status"}, "Missing --tunnel-name"},
      {{"status", "--tunnel-name"}, "--tunnel-name needs a value"},
      {{"status", "--tunnel-name", "a", "--tunnel-name", "b"}, "more than once"},
      {{"status", "--tunnel-name", "wg0", "--config-path", "x"}, "Unexpected argument"},
      {{"disconnect", "--tunnel-name", "wg0", "extra"}, "Unexpected argument \"extra\""},
      {{"connect", "--tunnel-name", "wg0"}, "Missing --config-path"},
      {{"connect", "--tunnel-name", "wg0", "--config-path="}, "Missing --config-path"},
      {{"connect", "--tunnel-name", "../x", "--config-path", "p"}, "Invalid tunnel name"},
      {{"status", "--tunnel-name", "much-too-long-name"}, "Invalid tunnel name"},
      {{"status", "-tunnel-name", "wg0"}, "Unexpected argument"},
      {{"boot-kill-switch"}, "Missing --state-dir"},
      {{"boot-kill-switch", "--state-dir="}, "Missing --state-dir"},
      {{"boot-kill-switch", "--state-dir", "/s", "--tunnel-name", "wg0"}, "Unexpected argument"},
      {{"status", "--tunnel-name", "wg0", "--state-dir", "/s"}, "Unexpected argument"},
  };
  for (const auto& r : rows) {
    const auto got = parse(r.args);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << r.mentions;
    const auto& sentence = std::get<std::string>(got);
    EXPECT_NE(sentence.find(r.mentions), std::string::npos) << sentence;
    // Holds the parser to the full stop its header promises, for each kind of error listed here.
    EXPECT_TRUE(sentence.ends_with(".")) << sentence;
  }
}

}  // namespace
}  // namespace vantelmoor::linuxhelper
