// Status of a tunnel that is not up, which needs neither root nor a tunnel:
// disconnected, a stored copy counted as loaded, and the operation that holds
// the tunnel's lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "host.h"
#include "test_temp_dir.h"

namespace vantelmoor::linuxhelper {
namespace {

// An interface name that no machine running the tests has.
constexpr std::string_view kAbsent = "vmt-absent-q7";

HostEnvironment testEnvironment(const TempDir& dir) {
  HostEnvironment env;
  env.runtimeDir = dir.path();
  env.spawn.environment = childEnvironment({});
  return env;
}

// `status --tunnel-name kAbsent` through the command line, as the daemon runs it.
HostResult runStatusOfAbsent(const HostEnvironment& env) {
  const std::vector<std::string_view> args = {"status", "--tunnel-name", kAbsent};
  return runCommandLine(env, args);
}

TEST(Status, ATunnelThatIsNotUpIsDisconnected) {
  TempDir dir("host-test");
  ASSERT_FALSE(dir.path().empty());
  const auto r = runStatusOfAbsent(testEnvironment(dir));
  ASSERT_EQ(r.exitCode, kExitOk) << r.err;
  EXPECT_EQ(r.err, "");
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["state"], "disconnected");
  EXPECT_EQ(j["configLoaded"], false);
  EXPECT_TRUE(j["configName"].is_null());
  EXPECT_TRUE(j["endpoint"].is_null());
  EXPECT_TRUE(j["latestHandshakeAt"].is_null());
  EXPECT_GT(j["measuredAt"].get<std::int64_t>(), 0);
}

TEST(Status, AStoredCopyCountsAsALoadedConfig) {
  TempDir dir("host-test");
  ASSERT_FALSE(dir.path().empty());
  {
    std::FILE* f = std::fopen((dir.path() + "/" + std::string(kAbsent) + ".conf").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  const auto r = runStatusOfAbsent(testEnvironment(dir));
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["state"], "disconnected");
  EXPECT_EQ(j["configLoaded"], true);
  EXPECT_EQ(j["configName"], kAbsent);
}

// While a connect or disconnect holds the tunnel's lock, status says so
// instead of reading a half-built interface.
TEST(Status, ReportsTheOperationHoldingTheLock) {
  TempDir dir("host-test");
  ASSERT_FALSE(dir.path().empty());
  const std::string lockPath = dir.path() + "/" + std::string(kAbsent) + ".lock";
  for (const auto& [operation, state] :
       {std::pair{"connect", "connecting"}, std::pair{"disconnect", "disconnecting"}}) {
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    ASSERT_EQ(::write(fd, operation, std::strlen(operation)), ssize_t(std::strlen(operation)));
    const auto held = runStatusOfAbsent(testEnvironment(dir));
    ::close(fd);
    const auto released = runStatusOfAbsent(testEnvironment(dir));
    EXPECT_EQ(nlohmann::json::parse(held.out)["state"], state);
    EXPECT_EQ(nlohmann::json::parse(released.out)["state"], "disconnected");
  }
}

}  // namespace
}  // namespace vantelmoor::linuxhelper
