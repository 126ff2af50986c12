// A helper killed (SIGKILL) at any moment of the DNS part of connect or
// disconnect never leaves resolv.conf empty or half-written, and the next
// disconnect puts the original back. Each step runs in a child process, as
// in the helper, and is killed after a random number of microseconds within
// the step's own duration; the file is checked after every kill.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "leak_guard.h"
#include "test_temp_dir.h"

namespace vantelmoor::linuxhelper {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> readIfThere(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs `step` in a child and, when `delay` is given, kills it that long
// after the fork unless it has ended by then. Returns once the child is gone.
void runInChild(const std::function<void()>& step,
                std::optional<std::chrono::microseconds> delay = std::nullopt) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    step();
    ::_exit(0);
  }
  ASSERT_GT(pid, 0) << "fork failed";
  if (delay) {
    // Not an ordering wait: the pause is the random moment of the kill.
    std::this_thread::sleep_for(*delay);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// How the live file looks: as it must be at every moment.
enum class Mode { kPlainFile, kMountPoint };

struct Row {
  std::string name;
  std::optional<std::string> original;  // nothing: no resolv.conf at first
  Mode mode;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ResolvConfKill : public ::testing::TestWithParam<Row> {};

const std::string kConfig = "[Interface]\nDNS = 10.213.0.2, corp.example\n";

TEST_P(ResolvConfKill, FileIsAlwaysWholeAndTheOriginalComesBack) {
  const Row& row = GetParam();
  // tmpfs: the steps' fsyncs cost nothing, so hundreds of rounds take
  // seconds (the order of the writes is what is under test, not the disk).
  TempDir dir("resolv-kill", "/dev/shm");
  ASSERT_FALSE(dir.path().empty());
  const std::string live = dir.path() + "/resolv.conf";
  const std::string runtimeDir = dir.path() + "/run";
  ASSERT_EQ(::mkdir(runtimeDir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/bin").c_str(), 0700), 0);

  if (row.mode == Mode::kMountPoint) {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) {
      GTEST_SKIP() << "needs root to bind-mount a file in a mount namespace of its own";
    }
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const std::string source = dir.path() + "/mounted";
    writeFile(source, *row.original);
    writeFile(live, "");
    ASSERT_EQ(::mount(source.c_str(), live.c_str(), nullptr, MS_BIND, nullptr), 0);
  } else if (row.original) {
    writeFile(live, *row.original);
  }

  LeakSettings settings;
  settings.resolvConf = live;
  // No system bus, so no systemd-resolved, whatever runs on this machine.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.path() + "/no-bus").c_str(), 1);
  SpawnSettings spawn;
  spawn.environment = {"PATH=" + dir.path() + "/bin"};  // no resolvconf, no resolvectl
  const LeakContext ctx{settings, spawn, runtimeDir, "vmtest0"};
  const std::string ours = resolvConfText(interfaceDns(kConfig), "vmtest0");
  auto connectStep = [&] { (void)prepareConnect(ctx, kConfig, true); };
  auto disconnectStep = [&] {
    std::string notes;
    (void)undoDns(ctx, false, notes);
  };

  // Whole: the old or the new file. On a mount point a write cut short
  // between its one pwrite and the cut may also leave the new text whole at
  // the start with the old one's tail after it.
  auto whole = [&](const std::optional<std::string>& text) {
    // The helper's file is its text followed by the original it keeps.
    if (text == row.original || (text && text->starts_with(ours))) return true;
    if (row.mode != Mode::kMountPoint || !text) return false;
    return text->starts_with(*row.original);
  };
  auto clean = [&] {
    return readIfThere(live) == row.original &&
           !exists(resolvConfPathsFor(runtimeDir, "vmtest0").backup) &&
           !exists(resolvConfPathsFor(runtimeDir, "vmtest0").absentMarker);
  };

  // The steps' own durations bound the random kill moments.
  auto timed = [&](const std::function<void()>& step) {
    const auto start = Clock::now();
    runInChild(step);
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  };
  const auto connectSpan = timed(connectStep);
  ASSERT_TRUE(readIfThere(live).value_or("").starts_with(ours))
      << "the connect step does not write the file";
  const auto disconnectSpan = timed(disconnectStep);
  ASSERT_TRUE(clean()) << "the disconnect step does not restore the file";

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  int killedMidway = 0;  // kills that found the connect's file in place
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    std::uniform_int_distribution<long> connectAt(0, connectSpan.count() * 3 / 2);
    runInChild(connectStep, std::chrono::microseconds(connectAt(random)));
    const auto afterConnect = readIfThere(live);
    ASSERT_TRUE(whole(afterConnect))
        << "seed " << seed << ", round " << round << ", after a killed connect: '"
        << afterConnect.value_or("(absent)") << "'";
    if (afterConnect != row.original) ++killedMidway;
    std::uniform_int_distribution<long> disconnectAt(0, disconnectSpan.count() * 3 / 2);
    runInChild(disconnectStep, std::chrono::microseconds(disconnectAt(random)));
    const auto afterDisconnect = readIfThere(live);
    ASSERT_TRUE(whole(afterDisconnect))
        << "seed " << seed << ", round " << round << ", after a killed disconnect: '"
        << afterDisconnect.value_or("(absent)") << "'";
    disconnectStep();  // the next disconnect, not killed
    ASSERT_TRUE(clean()) << "seed " << seed << ", round " << round
                         << ": the original is not back: '"
                         << readIfThere(live).value_or("(absent)") << "'";
  }
  // The kills landed both before and after the file was replaced.
  EXPECT_GT(killedMidway, 0) << "seed " << seed;
  EXPECT_LT(killedMidway, kRounds) << "seed " << seed;
  if (row.mode == Mode::kMountPoint) ::umount2(live.c_str(), MNT_DETACH);
}

// A repair (status writing the helper's file again over the manager's
// rewrite) killed at any moment: the file is always whole, the manager's
// version or the helper's, and the disconnect after it puts the manager's
// version back.
TEST_P(ResolvConfKill, RepairIsAlwaysWholeAndTheManagersVersionComesBack) {
  const Row& row = GetParam();
  TempDir dir("resolv-kill", "/dev/shm");
  ASSERT_FALSE(dir.path().empty());
  const std::string live = dir.path() + "/resolv.conf";
  const std::string runtimeDir = dir.path() + "/run";
  ASSERT_EQ(::mkdir(runtimeDir.c_str(), 0700), 0);
  if (row.mode == Mode::kMountPoint) {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) {
      GTEST_SKIP() << "needs root to bind-mount a file in a mount namespace of its own";
    }
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const std::string source = dir.path() + "/mounted";
    writeFile(source, row.original.value_or(""));
    writeFile(live, "");
    ASSERT_EQ(::mount(source.c_str(), live.c_str(), nullptr, MS_BIND, nullptr), 0);
  } else if (row.original) {
    writeFile(live, *row.original);
  }
  auto paths = resolvConfPathsFor(runtimeDir, "vmtest0");
  paths.resolvConf = live;
  const std::string ours = resolvConfText(interfaceDns(kConfig), "vmtest0");
  const std::string manager = "# Generated by NetworkManager\nnameserver 192.0.2.99\n";
  auto whole = [&](const std::optional<std::string>& text) {
    // The helper's file is its text followed by the original it keeps; on
    // a mount point a write cut short between its pwrite and its cut
    // leaves the whole new text first, too.
    return text == manager || (text && text->starts_with(ours));
  };
  auto repairStep = [&] { (void)repairResolvConf(paths, ours); };
  auto timedRepair = [&] {
    const auto start = Clock::now();
    runInChild(repairStep);
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  };
  // The median of a few runs: the first, cold one takes longer than the
  // rest, and the kills are to land around the write.
  std::vector<std::chrono::microseconds> spans;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(replaceResolvConf(paths, ours), std::nullopt);
    writeFile(live, manager);
    spans.push_back(timedRepair());
    ASSERT_TRUE(readIfThere(live).value_or("").starts_with(ours))
        << "the repair step does not write the file";
  }
  std::sort(spans.begin(), spans.end());
  const auto span = spans[spans.size() / 2];

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  int killedMidway = 0;  // kills that found the helper's file written again
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(replaceResolvConf(paths, ours), std::nullopt);
    writeFile(live, manager);  // the manager's rewrite, in place
    std::uniform_int_distribution<long> at(0, span.count() * 3 / 2);
    runInChild(repairStep, std::chrono::microseconds(at(random)));
    const auto afterRepair = readIfThere(live);
    ASSERT_TRUE(whole(afterRepair))
        << "seed " << seed << ", round " << round << ", after a killed repair: '"
        << afterRepair.value_or("(absent)") << "'";
    if (afterRepair != manager) ++killedMidway;
    const auto restored = restoreResolvConf(paths);
    ASSERT_EQ(restored.problem, std::nullopt) << "seed " << seed << ", round " << round;
    ASSERT_EQ(readIfThere(live), manager)
        << "seed " << seed << ", round " << round << ": the manager's version is not back";
    ASSERT_FALSE(exists(paths.backup) || exists(paths.absentMarker))
        << "seed " << seed << ", round " << round;
  }
  EXPECT_GT(killedMidway, 0) << "seed " << seed;
  EXPECT_LT(killedMidway, kRounds) << "seed " << seed;
  if (row.mode == Mode::kMountPoint) ::umount2(live.c_str(), MNT_DETACH);
}

// The original is longer than the helper's file in one mount-point row and
// shorter in the other, so a cut-short write leaves a tail either way.
const std::string kLongOriginal =
    "# the host's own resolv.conf, longer than the helper's\n"
    "nameserver 192.0.2.53\nnameserver 192.0.2.54\nnameserver 2001:db8::53\n"
    "search one.example two.example three.example four.example five.example\n"
    "options timeout:1 attempts:1 rotate edns0 trust-ad\n";
const std::string kShortOriginal = "nameserver 192.0.2.53\n";

INSTANTIATE_TEST_SUITE_P(
    Layouts, ResolvConfKill,
    ::testing::Values(Row{"PlainFile", kLongOriginal, Mode::kPlainFile},
                      Row{"NoFileAtFirst", std::nullopt, Mode::kPlainFile},
                      Row{"MountPointLongOriginal", kLongOriginal, Mode::kMountPoint},
                      Row{"MountPointShortOriginal", kShortOriginal, Mode::kMountPoint}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace vantelmoor::linuxhelper
