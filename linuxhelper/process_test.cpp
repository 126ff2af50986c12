#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace vantelmoor::linuxhelper {
namespace {

SpawnSettings settings() {
  SpawnSettings s;
  s.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  return s;  // children die with the test (diesWithParent)
}

TEST(RunChild, CapturesBothStreamsAndTheExitStatus) {
  const auto r = runChild({"sh", "-c", "echo out; echo err >&2; exit 3"}, settings());
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(RunChild, PassesArgumentsUnchangedWithoutAShell) {
  const auto r = runChild({"printf", "[%s]", "a b", "$HOME", "*", "'q'", ""}, settings());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "[a b][$HOME][*]['q'][]");
}

TEST(RunChild, GivesTheChildExactlyTheEnvironmentAndAnEmptyStdin) {
  auto s = settings();
  s.environment.push_back("VANTELMOOR_PROBE=x y");
  const auto env = runChild({"env"}, s);
  EXPECT_EQ(env.out, "PATH=/usr/bin:/bin\nLC_ALL=C\nVANTELMOOR_PROBE=x y\n");
  const auto cat = runChild({"cat"}, s);
  EXPECT_TRUE(cat.ok());
  EXPECT_EQ(cat.out, "");
}

// A runner that read one stream to its end before the other would deadlock
// here: the child fills the stderr pipe first and blocks.
TEST(RunChild, ReadsLargeOutputOnBothStreamsWithoutDeadlock) {
  const auto r =
      runChild({"sh", "-c", "head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero; echo end >&2"},
               settings());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), 200000U);
  EXPECT_EQ(r.err.size(), 300004U);
  EXPECT_TRUE(r.err.ends_with("end\n"));
}

TEST(RunChild, BoundsWhatItKeeps) {
  const auto r =
      runChild({"head", "-c", std::to_string(3 * kCaptureLimit), "/dev/zero"}, settings());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), kCaptureLimit);
}

TEST(RunChild, ReportsDeathBySignal) {
  const auto r = runChild({"sh", "-c", "kill -9 $$"}, settings());
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_FALSE(r.ok());
}

TEST(RunChild, ReportsAProgramThatIsNotThere) {
  const auto r = runChild({"vantelmoor-no-such-program"}, settings());
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.startError, "vantelmoor-no-such-program was not found on PATH");
}

TEST(RunChild, ReportsAProgramThatCannotBeExecuted) {
  char path[] = "/tmp/vantelmoor-not-a-program-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "\x7f\x01\x02", 3), 3);
  ::fchmod(fd, 0755);
  ::close(fd);

  // Tied to the helper's life or not, the exec's failure is the start's.
  for (const bool diesWithParent : {true, false}) {
    auto spawn = settings();
    spawn.diesWithParent = diesWithParent;
    const auto r = runChild({path}, spawn);
    EXPECT_FALSE(r.started) << diesWithParent;
    EXPECT_NE(r.startError.find("xec format error"), std::string::npos) << r.startError;
  }
  ::unlink(path);
}

// wireguard-go daemonises and may keep the pipes it inherited; the runner
// must return when the child itself has exited.
TEST(RunChild, DoesNotWaitForADescendantHoldingThePipes) {
  const auto r = runChild({"sh", "-c", "sleep 600 & echo $!"}, settings());
  EXPECT_TRUE(r.ok());
  pid_t pid = 0;
  std::from_chars(r.out.data(), r.out.data() + r.out.size(), pid);
  ASSERT_GT(pid, 0);
  auto pinned = openPidFd(pid);
  EXPECT_TRUE(killPinnedAndAwait(pinned, 30000));
}

// The child goes when the process that started it dies (SIGKILL included).
TEST(RunChild, ChildDiesWithItsParent) {
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    // Fd 3 (inherited, not close-on-exec) reaches the grandchild: it writes
    // its pid there and keeps the pipe open for as long as it lives.
    ::dup2(gate[1], 3);
    ::fcntl(3, F_SETFD, 0);
    runChild({"sh", "-c", "echo $$ >&3; exec sleep 600"}, settings());
    ::_exit(0);
  }
  ::close(gate[1]);
  char buf[32] = {};
  const ssize_t n = ::read(gate[0], buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  ::kill(runner, SIGKILL);
  ::waitpid(runner, nullptr, 0);

  // End of file on the gate: every holder of its write end, the grandchild
  // included, is gone. The bound only keeps a failing run from hanging.
  pollfd p{gate[0], POLLIN, 0};
  const int ready = ::poll(&p, 1, 30000);
  char rest;
  const bool gone = ready == 1 && ::read(gate[0], &rest, 1) == 0;
  if (!gone) {
    pid_t pid = 0;
    std::from_chars(buf, buf + n, pid);
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  ::close(gate[0]);
  EXPECT_TRUE(gone);
}

TEST(FindExecutable, SearchesAbsoluteDirectoriesOnly) {
  EXPECT_EQ(findExecutable("sh", "/nonexistent:/bin"), "/bin/sh");
  EXPECT_EQ(findExecutable("sh", "/usr/bin/:/bin"), "/usr/bin/sh");
  EXPECT_EQ(findExecutable("sh", "bin:.:"), std::nullopt);
  EXPECT_EQ(findExecutable("passwd", "/etc"), std::nullopt);  // /etc/passwd: not executable
  EXPECT_EQ(findExecutable("/bin/sh", ""), "/bin/sh");
  EXPECT_EQ(findExecutable("bin", "/"), std::nullopt);  // a directory
  EXPECT_EQ(findExecutable("", "/bin"), std::nullopt);
}

TEST(EnvironmentValue, FindsExactNames) {
  const std::vector<std::string> env = {"PATHX=1", "PATH=/bin", "EMPTY="};
  EXPECT_EQ(environmentValue(env, "PATH"), "/bin");
  EXPECT_EQ(environmentValue(env, "PAT"), std::nullopt);
  EXPECT_EQ(environmentValue(env, "EMPTY"), "");
  EXPECT_EQ(environmentValue(env, "NONE"), std::nullopt);
}

}  // namespace
}  // namespace vantelmoor::linuxhelper
