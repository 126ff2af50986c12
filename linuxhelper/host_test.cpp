// The command line and the environment of the helper: usage errors and the
// children's environment.
#include "host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_temp_dir.h"

namespace vantelmoor::linuxhelper {
namespace {

// Uses the temporary directory as the runtime directory, so a test does not touch /run/vantelmoor,
// and builds the children's environment from nothing, independent of the machine's own.
HostEnvironment testEnvironment(const TempDir& dir) {
  HostEnvironment env;
  env.runtimeDir = dir.path();
  env.spawn.environment = childEnvironment({});
  return env;
}

HostResult run(const HostEnvironment& env, std::vector<std::string_view> args) {
  return runCommandLine(env, args);
}

TEST(ChildEnvironment, KeepsTheCallersButNotWhatWouldConfuseTheTools) {
  const auto env = childEnvironment({"HOME=/root", "LOG_LEVEL=debug", "WG_PROCESS_FOREGROUND=1",
                                     "WG_TUN_FD=3", "WG_UAPI_FD=4", "LC_ALL=de_DE.UTF-8",
                                     "PATH=/opt/wg/bin:/usr/bin", "LANG=C.UTF-8"});
  // The whole vector is compared, so order matters: kept entries first, in the caller's order,
  // then PATH, LC_ALL and the implementation. /usr/bin was already in the caller's PATH and is
  // therefore not appended again.
  EXPECT_EQ(env,
            (std::vector<std::string>{
                "HOME=/root", "LANG=C.UTF-8",
                "PATH=/opt/wg/bin:/usr/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/sbin:/bin",
                "LC_ALL=C", "WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go"}));
}

TEST(ChildEnvironment, PathAndUserspaceImplementation) {
  struct Row {
    std::vector<std::string> own;
    std::string path;
    std::string implementation;
  };
  // The rows cover an absent and an empty PATH, which give the same result without a leading
  // colon; a PATH that already has every system directory and keeps its own order; and an
  // implementation that is chosen or empty, where empty falls back to the default.
  const std::vector<Row> rows = {
      {{}, "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "wireguard-go"},
      {{"PATH="}, "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "wireguard-go"},
      {{"PATH=/bin:/usr/local/sbin:/usr/sbin:/usr/local/bin:/usr/bin:/sbin"},
       "/bin:/usr/local/sbin:/usr/sbin:/usr/local/bin:/usr/bin:/sbin",
       "wireguard-go"},
      {{"WG_QUICK_USERSPACE_IMPLEMENTATION=boringtun-cli", "PATH=/usr/bin"},
       "/usr/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/sbin:/bin",
       "boringtun-cli"},
      {{"WG_QUICK_USERSPACE_IMPLEMENTATION="},
       "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
       "wireguard-go"},
  };
  for (const auto& r : rows) {
    const auto env = childEnvironment(r.own);
    EXPECT_EQ(environmentValue(env, "PATH"), r.path);
    EXPECT_EQ(environmentValue(env, "WG_QUICK_USERSPACE_IMPLEMENTATION"), r.implementation);
    // environmentValue returns a single value, so a duplicate PATH entry would go unnoticed
    // without this count.
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) { return e.starts_with("PATH="); }),
              1);
  }
}

TEST(HostEnvironment, ReadsTheHelpersVariables) {
  // Named strings are needed because envp holds pointers to writable characters; the null pointer
  // ends the list, as in main. The doubled slash at the end checks that the path is cleaned.
  std::string a = "VANTELMOOR_HOST_RUNTIME_DIR=/tmp/x//";
  std::string b = "VANTELMOOR_ALLOW_CONFIG_HOOKS=1";
  char* envp[] = {a.data(), b.data(), nullptr};
  const auto env = hostEnvironmentFromProcess(envp);
  EXPECT_EQ(env.runtimeDir, "/tmp/x");
  EXPECT_TRUE(env.allowConfigHooks);
  // hostEnvironmentFromProcess does not set this itself, so the check guards the default in
  // SpawnSettings.
  EXPECT_TRUE(env.spawn.diesWithParent);

  char* none[] = {nullptr};
  const auto defaults = hostEnvironmentFromProcess(none);
  EXPECT_EQ(defaults.runtimeDir, kDefaultRuntimeDir);
  EXPECT_FALSE(defaults.allowConfigHooks);
}

TEST(CommandLineRun, UsageErrorsExitTwoWithASentenceAndTheUsage) {
  TempDir dir("host-test");
  ASSERT_FALSE(dir.path().empty());
  // The slash makes the name invalid. The run ends in the parser, so the test needs neither a
  // tunnel nor privileges.
  const auto r = run(testEnvironment(dir), {"status", "--tunnel-name", "bad/name"});
  EXPECT_EQ(r.exitCode, kExitUsage);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Invalid tunnel name \"bad/name\"")) << r.err;
  EXPECT_NE(r.err.find("Usage: VantelmoorNetworkHost connect"), std::string::npos);
  EXPECT_TRUE(r.err.ends_with("\n"));
}

}  // namespace
}  // namespace vantelmoor::linuxhelper
