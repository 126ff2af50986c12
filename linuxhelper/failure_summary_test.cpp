/*
 * Pins the sentences made from the output of failed wg-quick runs. The table puts noise ahead of
 * the line that matters and compares the whole result, so the choice of line, the prefix, the
 * withheld key text and the closing full stop are checked together. The later cases cover the
 * fall-back to standard output, the length limit and asSentence by itself.
 */
#include "failure_summary.h"

#include <gtest/gtest.h>

namespace vantelmoor::linuxhelper {
namespace {

// Each line starts with the bytes e2 94, which the skip list matches, so the wording inside the
// box is dropped along with its frame.
constexpr std::string_view kBanner =
    "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x80\xe2\x94\x90\n"
    "\xe2\x94\x82   Running wireguard-go is not required because this  \xe2\x94\x82\n"
    "\xe2\x94\x94\xe2\x94\x80\xe2\x94\x80\xe2\x94\x98\n";
// All four lines are skipped as noise. The "[!] Missing" line also matters for the verdict: with
// it present, "Unknown device type" no longer counts as a missing module, because wg-quick went on
// with wireguard-go.
constexpr std::string_view kFallback =
    "[#] ip link add wg0 type wireguard\n"
    "Error: Unknown device type.\n"
    "[!] Missing WireGuard kernel module. Falling back to slow userspace implementation.\n"
    "[#] wireguard-go wg0\n";

// Standard error of real wg-quick runs that failed.
TEST(FailureSummary, OneSentenceFromWgQuickOutput) {
  struct Row {
    std::string name;
    std::string err;
    std::string expected;
  };
  // Quoted text is cut when "key" occurs anywhere in the line, in any case: in the first row it is
  // in the message, in the second only inside the quotes. "Colour=blue" and the endpoint have no
  // "key" and stay. In the shell row the search resumes after ": line ", so "32: " is the end of
  // the prefix and the colon after resolvconf survives. The last two rows have no line left: one
  // lacks the "[!]" note and gets the module advice, the other falls back to the exit status.
  const std::vector<Row> rows = {
      {"bad private key, key text withheld",
       std::string(kFallback) + std::string(kBanner) +
           "[#] wg setconf wg0 /dev/fd/63\nKey is not the correct length or format: "
           "`c2VjcmV0IGtleSBtYXRlcmlhbA'\nConfiguration parsing error\n"
           "[#] ip link delete dev wg0\n",
       "WireGuard rejected the configuration: Key is not the correct length or format."},
      {"unrecognised key line, key text withheld",
       std::string(kFallback) +
           "[#] wg setconf wg0 /dev/fd/63\nLine unrecognized: `privatekeyc2VjcmV0'\n"
           "Configuration parsing error\n",
       "WireGuard rejected the configuration: Line unrecognized."},
      {"unrecognised other line, shown",
       std::string(kFallback) + "[#] wg setconf wg0 /dev/fd/63\nLine unrecognized: `Colour=blue'\n"
                                "Configuration parsing error\n",
       "WireGuard rejected the configuration: Line unrecognized: `Colour=blue'."},
      {"unresolvable endpoint",
       std::string(kFallback) +
           "[#] wg setconf wg0 /dev/fd/63\nName or service not known: `vpn.invalid:51820'\n"
           "Configuration parsing error\n",
       "WireGuard rejected the configuration: Name or service not known: "
       "`vpn.invalid:51820'."},
      {"bad address from ip",
       std::string(kFallback) +
           "[#] ip -4 address add 10.0.0.300/24 dev wg0\nError: any valid prefix is expected "
           "rather than \"10.0.0.300/24\".\n[#] ip link delete dev wg0\n",
       "Failed to bring up WireGuard interface wg0: Error: any valid prefix is expected rather "
       "than \"10.0.0.300/24\"."},
      {"wg-quick's own complaint",
       "Warning: `/run/vantelmoor/wg0.conf' is world accessible\nwg-quick: `wg0' already exists\n",
       "Failed to bring up WireGuard interface wg0: `wg0' already exists."},
      {"shell error prefix dropped",
       std::string(kFallback) + "[#] resolvconf -a wg0 -m 0 -x\n"
                                "/usr/bin/wg-quick: line 32: resolvconf: command not found\n",
       "Failed to bring up WireGuard interface wg0: resolvconf: command not found."},
      {"no module and no wireguard-go",
       "[#] ip link add wg0 type wireguard\nError: Unknown device type.\n",
       "Failed to bring up WireGuard interface wg0: this kernel has no WireGuard module and "
       "wireguard-go is not installed (install the wireguard-go package)."},
      {"nothing said", "[#] ip link add wg0 type wireguard\n\n",
       "Failed to bring up WireGuard interface wg0: wg-quick exited with status 1."},
  };
  for (const auto& r : rows) {
    // Standard output is empty here, so the status text can appear only when standard error has
    // nothing relevant.
    EXPECT_EQ(summarizeWgQuickFailure("wg0", r.err, "", "wg-quick exited with status 1"),
              r.expected)
        << r.name;
  }
}

TEST(FailureSummary, FallsBackToStandardOutputAndBoundsTheLength) {
  // "boom" keeps its small letter because only the first letter of the whole sentence is
  // capitalised.
  EXPECT_EQ(summarizeWgQuickFailure("wg0", "", "boom\n", "x"),
            "Failed to bring up WireGuard interface wg0: boom.");
  const std::string longLine(5000, 'e');
  const auto sentence = summarizeWgQuickFailure("wg0", longLine, "", "x");
  // The line is cut to 300 bytes plus "...", and the prefix for wg0 adds 44, which makes 347.
  EXPECT_LT(sentence.size(), 400U);
  EXPECT_TRUE(sentence.ends_with("...")) << sentence;
}

TEST(FailureSummary, AsSentence) {
  // Both changes are needed here; the two cases below already start with a capital and end in a
  // mark that must not be doubled.
  EXPECT_EQ(asSentence("no such file"), "No such file.");
  EXPECT_EQ(asSentence("Done."), "Done.");
  EXPECT_EQ(asSentence("Why?"), "Why?");
}

}  // namespace
}  // namespace vantelmoor::linuxhelper
