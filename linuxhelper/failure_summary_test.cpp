/*
 * Checks how a failed child program's output becomes one user-facing sentence. The table test
 * drives summarizeWgFailure from stderr to the finished text, and the later tests take line
 * selection, the stdout fallback, the length bound and the final punctuation separately. The tests
 * share only the constant banner, so their order is free.
 */
#include "failure_summary.h"

#include <gtest/gtest.h>

namespace vantelmoor::linuxhelper {
namespace {

// Each row opens with the bytes e2 94 and differs only from the third byte on, so one two-byte
// prefix skips corners and sides alike.
constexpr std::string_view kBanner =
    "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x80\xe2\x94\x90\n"
    "\xe2\x94\x82   Running wireguard-go is not required because this  \xe2\x94\x82\n"
    "\xe2\x94\x94\xe2\x94\x80\xe2\x94\x80\xe2\x94\x98\n";

// Standard error of real `wg setconf` runs that failed.
TEST(FailureSummary, OneSentenceFromWgOutput) {
  struct Row {
    std::string name;
    std::string err;
    std::string expected;
  };
  // The trailer anywhere in stderr selects the "rejected" wording. A quote is cut when "key"
  // occurs anywhere in the lowercased line, even inside the quote: `privatekey...' goes,
  // `Colour=blue' stays.
  const std::vector<Row> rows = {
      {"bad private key, key text withheld",
       "Key is not the correct length or format: `c2VjcmV0IGtleSBtYXRlcmlhbA'\n"
       "Configuration parsing error\n",
       "WireGuard rejected the configuration: Key is not the correct length or format."},
      {"unrecognised key line, key text withheld",
       "Line unrecognized: `privatekeyc2VjcmV0'\nConfiguration parsing error\n",
       "WireGuard rejected the configuration: Line unrecognized."},
      {"unrecognised other line, shown",
       "Line unrecognized: `Colour=blue'\nConfiguration parsing error\n",
       "WireGuard rejected the configuration: Line unrecognized: `Colour=blue'."},
      {"unresolvable endpoint, after a warning",
       "Warning: AllowedIP has nonzero host part: 10.0.0.1/24\n"
       "Name or service not known: `vpn.invalid:51820'\nConfiguration parsing error\n",
       "WireGuard rejected the configuration: Name or service not known: "
       "`vpn.invalid:51820'."},
      {"interface refused", "wg: Unable to modify interface: Protocol not supported\n",
       "Failed to bring up WireGuard interface wg0: Unable to modify interface: Protocol not "
       "supported."},
      {"nothing said", "\n\n",
       "Failed to bring up WireGuard interface wg0: wg exited with status 1."},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(summarizeWgFailure("wg0", r.err, "", "wg exited with status 1"), r.expected)
        << r.name;
  }
}

// What the other children print: wireguard-go's banner and notes, a hook's
// shell error.
TEST(FailureSummary, FirstRelevantLineOfTheOtherPrograms) {
  EXPECT_EQ(firstRelevantLine(std::string(kBanner) + "INFO: (wg0) 2027/01/05 starting\n"
                                                     "Failed to create TUN device: no such file\n"),
            "Failed to create TUN device: no such file");
  // Only the shell's own prefix goes; the name of the command that was not found must survive.
  EXPECT_EQ(firstRelevantLine("bash: line 1: resolvconf: command not found\n"),
            "resolvconf: command not found");
  EXPECT_EQ(firstRelevantLine(std::string(kBanner)), "");
}

TEST(FailureSummary, FallsBackToStandardOutputAndBoundsTheLength) {
  EXPECT_EQ(summarizeWgFailure("wg0", "", "boom\n", "x"),
            "Failed to bring up WireGuard interface wg0: boom.");
  // With no newline the whole text is one line: 300 bytes kept, 3 dots and a 44-byte prefix make
  // 347. The dots also serve as the full stop.
  const std::string longLine(5000, 'e');
  const auto sentence = summarizeWgFailure("wg0", longLine, "", "x");
  EXPECT_LT(sentence.size(), 400U);
  EXPECT_TRUE(sentence.ends_with("...")) << sentence;
}

TEST(FailureSummary, AsSentence) {
  EXPECT_EQ(asSentence("no such file"), "No such file.");
  EXPECT_EQ(asSentence("Done."), "Done.");
  EXPECT_EQ(asSentence("Why?"), "Why?");
}

}  // namespace
}  // namespace vantelmoor::linuxhelper
