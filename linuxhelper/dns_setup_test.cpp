/*
 * Checks the DNS code from text in, value out, up to real file swaps. The parsing, choice and
 * command cases only compare returned values; the probe and file cases work in a temporary
 * directory, which they hand over as path arguments or through ResolvConfPaths. In the file cases
 * the order of steps matters: a replace leaves a copy or a marker beside the live file, the next
 * restore uses it up, and later steps start from the files that earlier ones left.
 */
#include "dns_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_temp_dir.h"

namespace vantelmoor::linuxhelper {
namespace {

// Truncates an existing file and writes it in place, byte for byte. The temporary stream is closed
// at the end of the statement, so the next one already sees the text.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
// A missing file reads as an empty string, just like an empty one, so absence has to be checked
// with exists().
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Uses lstat so that a symbolic link counts by itself, even when its target is gone.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(DnsSetup, SplitsDnsValuesAsWgQuickDoes) {
  struct Row {
    std::string name;
    std::string config;
    DnsSettings expected;
  };
  // An expected {} means neither servers nor search domains. The second row mixes comma and space,
  // a bare comma and two spaces: none of these may yield an empty value. The third shows that
  // repeated keys add up in file order and that a trailing # comment is dropped.
  const std::vector<Row> rows = {
      {"none", "[Interface]\nAddress = 10.0.0.2/32\n", {}},
      {"servers and search domains",
       "[Interface]\nDNS = 10.0.0.1, fd00::53,corp.example  lab.example\n",
       {{"10.0.0.1", "fd00::53"}, {"corp.example", "lab.example"}}},
      {"several lines, any case",
       "[interface]\ndns = 1.1.1.1\nDns=9.9.9.9 # second\n",
       {{"1.1.1.1", "9.9.9.9"}, {}}},
      {"only in Interface", "[Interface]\n[Peer]\nDNS = 1.1.1.1\n", {}},
      {"search domain only", "[Interface]\nDNS = example.org\n", {{}, {"example.org"}}},
  };
  for (const auto& r : rows) EXPECT_EQ(interfaceDns(r.config), r.expected) << r.name;
}

TEST(DnsSetup, ChoosesResolvedThenResolvconfThenTheFile) {
  const DnsSettings some{{"10.0.0.1"}, {}};
  // Both resolvers are offered here, so kNone can only come from the empty settings.
  EXPECT_EQ(chooseDnsMethod({}, {true, true}), DnsMethod::kNone);
  EXPECT_EQ(chooseDnsMethod(some, {true, true}), DnsMethod::kResolved);
  EXPECT_EQ(chooseDnsMethod(some, {false, true}), DnsMethod::kResolvconf);
  EXPECT_EQ(chooseDnsMethod(some, {false, false}), DnsMethod::kResolvConfFile);
  // Round trip: two methods sharing a word, or a word that does not read back, would fail here.
  for (auto m : {DnsMethod::kNone, DnsMethod::kResolved, DnsMethod::kResolvconf,
                 DnsMethod::kResolvConfFile}) {
    EXPECT_EQ(dnsMethodFromWord(dnsMethodWord(m)), m);
  }
  EXPECT_FALSE(dnsMethodFromWord("bogus"));
}

TEST(DnsSetup, ProbesResolvedBySocketAndResolvectl) {
  TempDir dir("dns-test");
  // With an empty path, bin would become "/bin" and the writes below would land in the host's own
  // directories.
  ASSERT_FALSE(dir.path().empty());
  const std::string bin = dir.path() + "/bin";
  const std::string run = dir.path() + "/resolve";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(run);
  EXPECT_EQ(probeResolverHost(bin, run).resolvedRunning, false);
  for (const char* tool : {"resolvectl", "resolvconf"}) {
    writeFile(bin + "/" + tool, "#!/bin/sh\n");
    ::chmod((bin + "/" + tool).c_str(), 0755);
  }
  // Both programs are in place but the run directory is still empty, so the program alone must not
  // be enough.
  EXPECT_FALSE(probeResolverHost(bin, run).resolvedRunning)
      << "resolvectl without a running resolved";
  EXPECT_TRUE(probeResolverHost(bin, run).hasResolvconf);
  // A plain empty file stands in for the socket, so this passes only while the probe looks for the
  // name and does not try to connect.
  writeFile(run + "/io.systemd.Resolve", "");
  EXPECT_TRUE(probeResolverHost(bin, run).resolvedRunning);
}

TEST(DnsSetup, ResolvectlRoutesEveryDomainThroughTheTunnel) {
  const auto commands =
      resolvectlApplyCommands("wg7", {{"10.0.0.1", "fd00::53"}, {"corp.example"}});
  // Compared as whole lists, so the order of the commands and of their arguments counts, with "~."
  // ahead of the search domains.
  const std::vector<std::vector<std::string>> expected = {
      {"resolvectl", "dns", "wg7", "10.0.0.1", "fd00::53"},
      {"resolvectl", "domain", "wg7", "~.", "corp.example"},
      {"resolvectl", "default-route", "wg7", "yes"}};
  EXPECT_EQ(commands, expected);
  EXPECT_EQ(resolvectlRevertCommand("wg7"),
            (std::vector<std::string>{"resolvectl", "revert", "wg7"}));
}

TEST(DnsSetup, ResolvConfTextCarriesServersAndSearch) {
  const auto text = resolvConfText({{"10.0.0.1", "10.0.0.2"}, {"a.example", "b.example"}}, "wg7");
  // The leading line break proves that the first nameserver starts a line of its own, and both
  // domains must share a single search line.
  EXPECT_NE(text.find("\nnameserver 10.0.0.1\nnameserver 10.0.0.2\nsearch a.example b.example\n"),
            std::string::npos)
      << text;
  // A restore recognises the helper's file by this first line.
  EXPECT_TRUE(text.starts_with("# Written by VantelmoorNetworkHost")) << text;
}

// The file method end to end on a file of the test's own, including the
// paths a crash leaves: a second replace keeps the first original.
TEST(DnsSetup, ReplacesAndRestoresResolvConfByteForByte) {
  TempDir dir("dns-test");
  ASSERT_FALSE(dir.path().empty());
  auto paths = resolvConfPathsFor(dir.path(), "wg7");
  paths.resolvConf = dir.path() + "/resolv.conf";
  // A carriage return, a tab, a byte that is not valid UTF-8 and no final line break: any
  // text-mode or line-by-line copying would alter at least one of them.
  const std::string original = "# odd bytes\r\nnameserver 192.0.2.1\n\toptions edns0\xff";
  writeFile(paths.resolvConf, original);
  ::chmod(paths.resolvConf.c_str(), 0640);
  const std::string ours = resolvConfText({{"10.0.0.1"}, {}}, "wg7");

  ASSERT_EQ(replaceResolvConf(paths, ours), std::nullopt);
  EXPECT_EQ(readFile(paths.resolvConf), ours);
  EXPECT_EQ(readFile(paths.backup), original);
  // A connect after a crash replaces again: the copy stays the original.
  ASSERT_EQ(replaceResolvConf(paths, ours), std::nullopt);
  // By now the live file holds the helper's text; copying it again would overwrite the only record
  // of the original.
  EXPECT_EQ(readFile(paths.backup), original);

  const auto restored = restoreResolvConf(paths);
  EXPECT_TRUE(restored.hadBackup);
  EXPECT_EQ(restored.problem, std::nullopt);
  EXPECT_EQ(readFile(paths.resolvConf), original);
  struct stat st {};
  ASSERT_EQ(::stat(paths.resolvConf.c_str(), &st), 0);
  // The mask drops the file type bits. 0640 is not what a new file gets under the usual umask of
  // 022, so a lost mode would show.
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "rewritten in place, so its mode stays";
  EXPECT_FALSE(exists(paths.backup));
  EXPECT_FALSE(restoreResolvConf(paths).hadBackup) << "a second restore has nothing to do";
}

TEST(DnsSetup, ResolvConfEdgeCases) {
  TempDir dir("dns-test");
  ASSERT_FALSE(dir.path().empty());
  auto paths = resolvConfPathsFor(dir.path(), "wg7");
  paths.resolvConf = dir.path() + "/resolv.conf";
  const std::string ours = resolvConfText({{"10.0.0.1"}, {}}, "wg7");

  // None before: created, then removed again.
  ASSERT_EQ(replaceResolvConf(paths, ours), std::nullopt);
  // The marker records that there was no file, which tells the restore to delete rather than to
  // put something back.
  EXPECT_TRUE(exists(paths.absentMarker));
  EXPECT_EQ(restoreResolvConf(paths).problem, std::nullopt);
  EXPECT_FALSE(exists(paths.resolvConf));
  EXPECT_FALSE(exists(paths.absentMarker));

  // Rewritten by someone else while up: theirs is kept, with a note.
  writeFile(paths.resolvConf, "nameserver 192.0.2.1\n");
  ASSERT_EQ(replaceResolvConf(paths, ours), std::nullopt);
  // This text lacks the helper's first line, so the restore must take it for someone else's file.
  writeFile(paths.resolvConf, "nameserver 198.51.100.1\n");
  const auto outcome = restoreResolvConf(paths);
  EXPECT_EQ(outcome.problem, std::nullopt);
  // Finding a newer file is reported as a note, not as a failure.
  EXPECT_TRUE(outcome.note.has_value());
  EXPECT_EQ(readFile(paths.resolvConf), "nameserver 198.51.100.1\n");
  // A copy left behind would be taken for the original by the next replace.
  EXPECT_FALSE(exists(paths.backup));

  // A symbolic link belongs to another program: refused, left as it is.
  ::unlink(paths.resolvConf.c_str());
  writeFile(dir.path() + "/stub.conf", "nameserver 127.0.0.53\n");
  // The link target is relative, and the refusal below has to quote it as the link stores it.
  ASSERT_EQ(::symlink("stub.conf", paths.resolvConf.c_str()), 0);
  const auto refused = replaceResolvConf(paths, ours);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("is a symbolic link to stub.conf"), std::string::npos) << *refused;
  EXPECT_EQ(readFile(dir.path() + "/stub.conf"), "nameserver 127.0.0.53\n");
  // The refusal must come before anything is kept aside, or a later restore would act on a copy of
  // a file that was never replaced.
  EXPECT_FALSE(exists(paths.backup));
}

}  // namespace
}  // namespace vantelmoor::linuxhelper
