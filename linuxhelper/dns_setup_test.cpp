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
  EXPECT_EQ(chooseDnsMethod({}, {true, true, false}), DnsMethod::kNone);
  EXPECT_EQ(chooseDnsMethod(some, {true, true, false}), DnsMethod::kResolved);
  EXPECT_EQ(chooseDnsMethod(some, {false, true, false}), DnsMethod::kResolvconf);
  EXPECT_EQ(chooseDnsMethod(some, {false, false, false}), DnsMethod::kResolvConfFile);
  for (auto m : {DnsMethod::kNone, DnsMethod::kResolved, DnsMethod::kResolvconf,
                 DnsMethod::kResolvConfFile}) {
    EXPECT_EQ(dnsMethodFromWord(dnsMethodWord(m)), m);
  }
  EXPECT_FALSE(dnsMethodFromWord("bogus"));
}

// Debian's systemd-resolved ships /sbin/resolvconf as a link to resolvectl,
// which fails while resolved is stopped: that is no resolvconf, and the file
// method is used.
TEST(DnsSetup, TellsResolvedsResolvconfLinkFromResolvconf) {
  TempDir dir("dns-test");
  ASSERT_FALSE(dir.path().empty());
  const std::string shim = dir.path() + "/shim";
  const std::string real = dir.path() + "/real";
  for (const auto& bin : {shim, real}) std::filesystem::create_directories(bin);
  for (const auto& tool : {shim + "/resolvectl", real + "/resolvconf"}) {
    writeFile(tool, "#!/bin/sh\n");
    ::chmod(tool.c_str(), 0755);
  }
  ASSERT_EQ(::symlink("resolvectl", (shim + "/resolvconf").c_str()), 0);
  const DnsSettings some{{"10.0.0.1"}, {}};

  const auto none = probeResolvconf(dir.path());
  EXPECT_FALSE(none.hasResolvconf);
  const auto stopped = probeResolvconf(shim);
  EXPECT_FALSE(stopped.hasResolvconf);
  EXPECT_TRUE(stopped.resolvconfIsResolvectl);
  EXPECT_EQ(chooseDnsMethod(some, stopped), DnsMethod::kResolvConfFile);
  auto running = stopped;
  running.resolvedRunning = true;
  EXPECT_EQ(chooseDnsMethod(some, running), DnsMethod::kResolved);
  const auto openresolv = probeResolvconf(real);
  EXPECT_TRUE(openresolv.hasResolvconf);
  EXPECT_FALSE(openresolv.resolvconfIsResolvectl);
  EXPECT_EQ(chooseDnsMethod(some, openresolv), DnsMethod::kResolvconf);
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
  const std::string original = "# odd bytes\r\nnameserver 192.0.2.1\n\toptions edns0\xff";
  writeFile(paths.resolvConf, original);
  ::chmod(paths.resolvConf.c_str(), 0640);
  const std::string ours = resolvConfText({{"10.0.0.1"}, {}}, "wg7");

  ASSERT_EQ(replaceResolvConf(paths, ours), std::nullopt);
  EXPECT_TRUE(readFile(paths.resolvConf).starts_with(ours)) << readFile(paths.resolvConf);
  EXPECT_EQ(readFile(paths.backup), original);
  // A connect after a crash replaces again: the copy stays the original.
  ASSERT_EQ(replaceResolvConf(paths, ours), std::nullopt);
  EXPECT_EQ(readFile(paths.backup), original);

  const auto restored = restoreResolvConf(paths);
  EXPECT_TRUE(restored.hadBackup);
  EXPECT_EQ(restored.problem, std::nullopt);
  EXPECT_EQ(readFile(paths.resolvConf), original);
  struct stat st {};
  ASSERT_EQ(::stat(paths.resolvConf.c_str(), &st), 0);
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
  EXPECT_TRUE(exists(paths.absentMarker));
  EXPECT_EQ(restoreResolvConf(paths).problem, std::nullopt);
  EXPECT_FALSE(exists(paths.resolvConf));
  EXPECT_FALSE(exists(paths.absentMarker));

  // Rewritten by someone else while up: theirs is kept, with a note.
  writeFile(paths.resolvConf, "nameserver 192.0.2.1\n");
  ASSERT_EQ(replaceResolvConf(paths, ours), std::nullopt);
  writeFile(paths.resolvConf, "nameserver 198.51.100.1\n");
  const auto outcome = restoreResolvConf(paths);
  EXPECT_EQ(outcome.problem, std::nullopt);
  EXPECT_TRUE(outcome.note.has_value());
  EXPECT_EQ(readFile(paths.resolvConf), "nameserver 198.51.100.1\n");
  EXPECT_FALSE(exists(paths.backup));

  // A symbolic link belongs to another program: refused, left as it is.
  ::unlink(paths.resolvConf.c_str());
  writeFile(dir.path() + "/stub.conf", "nameserver 127.0.0.53\n");
  ASSERT_EQ(::symlink("stub.conf", paths.resolvConf.c_str()), 0);
  const auto refused = replaceResolvConf(paths, ours);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("is a symbolic link to stub.conf"), std::string::npos) << *refused;
  EXPECT_EQ(readFile(dir.path() + "/stub.conf"), "nameserver 127.0.0.53\n");
  EXPECT_FALSE(exists(paths.backup));

  // A stopped systemd-resolved's stub file: the sentence says to start it.
  ::unlink(paths.resolvConf.c_str());
  ASSERT_EQ(::symlink("../run/systemd/resolve/stub-resolv.conf", paths.resolvConf.c_str()), 0);
  const auto stopped = replaceResolvConf(paths, ours);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_NE(stopped->find("systemd-resolved is not running; start it"), std::string::npos)
      << *stopped;
}

// A power cycle with the tunnel up empties the runtime directory, copy and
// all, and leaves the helper's resolv.conf: the connect after the boot (the
// daemon's auto-connect) and a disconnect without one still put back the
// original that file keeps, byte for byte, or remove a file that was not
// there before.
TEST(DnsSetup, RestoresTheOriginalAfterAPowerCycle) {
  const std::string ours = resolvConfText({{"10.0.0.1"}, {}}, "wg7");
  const std::string lan = "# the administrator's\nnameserver 192.0.2.1\n\toptions edns0";
  const std::string repaired = "nameserver 198.51.100.1\n";
  struct Row {
    std::string name;
    std::optional<std::string> before;   // nothing: no file
    std::optional<std::string> rewrite;  // another program's, repaired before the power cycle
    bool connectAfterBoot;
    std::optional<std::string> afterDisconnect;
  };
  const std::vector<Row> rows = {
      {"connect after the boot", lan, std::nullopt, true, lan},
      {"disconnect alone after the boot", lan, std::nullopt, false, lan},
      {"no file before", std::nullopt, std::nullopt, true, std::nullopt},
      {"no file before, disconnect alone", std::nullopt, std::nullopt, false, std::nullopt},
      {"the version a repair kept", lan, repaired, true, repaired},
      {"a trailing newline", "nameserver 192.0.2.1\n\n", std::nullopt, true,
       "nameserver 192.0.2.1\n\n"},
  };
  for (const auto& r : rows) {
    TempDir dir("dns-test");
    ASSERT_FALSE(dir.path().empty());
    const std::string live = dir.path() + "/resolv.conf";
    auto bootPaths = [&](int boot) {
      auto paths = resolvConfPathsFor(dir.path() + "/run" + std::to_string(boot), "wg7");
      std::filesystem::create_directories(dir.path() + "/run" + std::to_string(boot));
      paths.resolvConf = live;
      return paths;
    };
    if (r.before) writeFile(live, *r.before);
    ASSERT_EQ(replaceResolvConf(bootPaths(1), ours), std::nullopt) << r.name;
    if (r.rewrite) {
      writeFile(live, *r.rewrite);
      ASSERT_TRUE(repairResolvConf(bootPaths(1), ours).rewritten) << r.name;
    }
    // The power cycle: a new, empty runtime directory.
    const auto paths = bootPaths(2);
    if (r.connectAfterBoot) {
      ASSERT_EQ(replaceResolvConf(paths, ours), std::nullopt) << r.name;
      EXPECT_TRUE(readFile(live).starts_with(ours)) << r.name;
    }
    const auto restored = restoreResolvConf(paths);
    EXPECT_TRUE(restored.hadBackup) << r.name;
    EXPECT_EQ(restored.problem, std::nullopt) << r.name;
    EXPECT_EQ(restored.note, std::nullopt) << r.name;
    if (r.afterDisconnect) {
      EXPECT_EQ(readFile(live), *r.afterDisconnect) << r.name;
    } else {
      EXPECT_FALSE(exists(live)) << r.name;
    }
    EXPECT_FALSE(exists(paths.backup) || exists(paths.absentMarker)) << r.name;
  }
}

// NetworkManager (rc-manager=file, or its own file behind a link) and DHCP
// clients rewrite resolv.conf while the tunnel is up: the repair writes the
// helper's file again and keeps their version for the disconnect, so that
// the host afterwards resolves as its manager now says.
TEST(DnsSetup, RepairsAResolvConfRewrittenByAnotherProgram) {
  const std::string ours = resolvConfText({{"10.0.0.1"}, {}}, "wg7");
  const std::string lan = "# Generated by NetworkManager\nnameserver 192.168.1.1\n";
  const std::string lanNext = "# Generated by NetworkManager\nnameserver 192.168.1.2\n";
  struct Row {
    std::string name;
    std::optional<std::string> before;   // before the connect; nothing: no file
    std::optional<std::string> rewrite;  // the other program's; nothing: it removed the file
    bool rewritten;
    std::optional<std::string> afterDisconnect;
  };
  const std::vector<Row> rows = {
      {"the LAN's server written back", lan, lan, true, lan},
      {"another LAN server (a new lease)", lan, lanNext, true, lanNext},
      {"written with no server at all", lan, "# Generated by NetworkManager\n", true,
       "# Generated by NetworkManager\n"},
      {"removed", lan, std::nullopt, true, lan},
      {"none before, then the manager's", std::nullopt, lanNext, true, lanNext},
      {"still ours", lan, ours, false, lan},
  };
  for (const auto& r : rows) {
    TempDir dir("dns-test");
    ASSERT_FALSE(dir.path().empty());
    auto paths = resolvConfPathsFor(dir.path(), "wg7");
    paths.resolvConf = dir.path() + "/resolv.conf";
    if (r.before) writeFile(paths.resolvConf, *r.before);
    ASSERT_EQ(replaceResolvConf(paths, ours), std::nullopt) << r.name;
    ::unlink(paths.resolvConf.c_str());
    if (r.rewrite) {
      writeFile(paths.resolvConf + ".tmp", *r.rewrite);
      ::rename((paths.resolvConf + ".tmp").c_str(), paths.resolvConf.c_str());
    }
    const auto repaired = repairResolvConf(paths, ours);
    EXPECT_EQ(repaired.problem, std::nullopt) << r.name;
    EXPECT_EQ(repaired.rewritten, r.rewritten) << r.name;
    EXPECT_TRUE(readFile(paths.resolvConf).starts_with(ours)) << r.name;
    EXPECT_FALSE(repairResolvConf(paths, ours).rewritten) << r.name << ": a second repair";
    const auto restored = restoreResolvConf(paths);
    EXPECT_EQ(restored.problem, std::nullopt) << r.name;
    EXPECT_EQ(restored.note, std::nullopt) << r.name;
    EXPECT_EQ(readFile(paths.resolvConf), r.afterDisconnect.value_or("")) << r.name;
    EXPECT_FALSE(exists(paths.backup) || exists(paths.absentMarker)) << r.name;
  }

  // A file that became a symbolic link belongs to the program that made it.
  TempDir dir("dns-test");
  ASSERT_FALSE(dir.path().empty());
  auto paths = resolvConfPathsFor(dir.path(), "wg7");
  paths.resolvConf = dir.path() + "/resolv.conf";
  writeFile(paths.resolvConf, lan);
  ASSERT_EQ(replaceResolvConf(paths, ours), std::nullopt);
  ::unlink(paths.resolvConf.c_str());
  writeFile(dir.path() + "/stub.conf", "nameserver 127.0.0.53\n");
  ASSERT_EQ(::symlink("stub.conf", paths.resolvConf.c_str()), 0);
  const auto refused = repairResolvConf(paths, ours);
  EXPECT_FALSE(refused.rewritten);
  ASSERT_TRUE(refused.problem.has_value());
  EXPECT_NE(refused.problem->find("became a symbolic link"), std::string::npos) << *refused.problem;
  EXPECT_EQ(readFile(dir.path() + "/stub.conf"), "nameserver 127.0.0.53\n");
}

// resolv.conf as a link to NetworkManager's own file is written through the
// link; any other link is not followed.
TEST(DnsSetup, WritesNetworkManagersFileBehindTheLink) {
  TempDir dir("dns-test");
  ASSERT_FALSE(dir.path().empty());
  const std::string manager = dir.path() + "/nm/resolv.conf";
  std::filesystem::create_directories(dir.path() + "/nm");
  writeFile(manager, "nameserver 192.168.1.1\n");
  writeFile(dir.path() + "/stub.conf", "nameserver 127.0.0.53\n");
  const std::string plain = dir.path() + "/plain.conf";
  writeFile(plain, "nameserver 192.168.1.1\n");
  const std::string toManager = dir.path() + "/to-nm.conf";
  const std::string toStub = dir.path() + "/to-stub.conf";
  ASSERT_EQ(::symlink("nm/resolv.conf", toManager.c_str()), 0);
  ASSERT_EQ(::symlink("stub.conf", toStub.c_str()), 0);
  EXPECT_EQ(resolvConfTarget(plain, manager), plain);
  EXPECT_EQ(resolvConfTarget(toStub, manager), toStub);
  EXPECT_EQ(resolvConfTarget(toManager, manager), manager);
  EXPECT_EQ(resolvConfTarget(dir.path() + "/none", manager), dir.path() + "/none");
}

}  // namespace
}  // namespace vantelmoor::linuxhelper
