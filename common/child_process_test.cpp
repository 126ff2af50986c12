#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vantelmoor::common {
namespace {

ChildRun shell(const std::string& script, const ChildOptions& options = {}) {
  return runChild("/bin/sh", {"sh", "-c", script}, options);
}

TEST(RunChild, CapturesBothStreamsAndTheExitStatus) {
  const ChildRun run = shell("printf out; printf err >&2; read -r line || exit 3");
  EXPECT_TRUE(run.failedStep.empty()) << run.failedStep;
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.out, "out");
  EXPECT_EQ(run.err, "err");
  ASSERT_TRUE(WIFEXITED(run.waitStatus));
  EXPECT_EQ(WEXITSTATUS(run.waitStatus), 3);  // standard input is /dev/null: read fails
}

TEST(RunChild, UsesTheGivenEnvironment) {
  char x[] = "X=given";
  char* envp[] = {x, nullptr};
  const ChildRun run = shell("printf %s \"$X\"", {.envp = envp});
  EXPECT_EQ(run.out, "given");
}

TEST(RunChild, ReportsAFailedExecWithItsErrno) {
  const ChildRun run = runChild("/nonexistent/program", {"program"});
  EXPECT_FALSE(run.started);
  EXPECT_EQ(run.failedStep, "fork/exec");
  EXPECT_EQ(run.failureErrno, ENOENT);
}

TEST(RunChild, KeepsAtMostTheCaptureLimitAndDrainsTheRest) {
  const ChildRun run =
      runChild("/usr/bin/head", {"head", "-c", "300000", "/dev/zero"}, {.captureLimit = 1000});
  EXPECT_TRUE(WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 0);
  EXPECT_EQ(run.out, std::string(1000, '\0'));
}

TEST(RunChild, StopAtExitDoesNotWaitForAGrandchildHoldingThePipes) {
  // The grandchild keeps both pipes open for as long as it lives; the run
  // must end when the child exits.
  const ChildRun run = shell("sleep 1000 & echo $!", {.stopAtExit = true});
  ASSERT_TRUE(WIFEXITED(run.waitStatus));
  const pid_t grandchild = std::stoi(run.out);
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(::kill(grandchild, SIGKILL), 0);
}

// A process that runs a child and dies by SIGKILL while the child runs:
// with a parent-death signal the child goes with it, without one it lives on.
TEST(RunChild, AParentDeathSignalEndsTheChildWhenItsParentIsKilled) {
  for (const int deathSignal : {SIGKILL, 0}) {
    SCOPED_TRACE(deathSignal);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    UniqueFd readEnd(p[0]), writeEnd(p[1]);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      // The child's descriptor 3 tells the test its pid.
      if (::dup2(writeEnd.get(), 3) < 0) ::_exit(1);
      shell("echo $$ >&3; exec sleep 1000",
            {.inheritDescriptors = true, .parentDeathSignal = deathSignal});
      ::_exit(0);
    }
    writeEnd.reset();
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ::read(readEnd.get(), &c, 1) == 1) line += c;
    const pid_t child = static_cast<pid_t>(std::stol(line));
    const UniqueFd pidfd = openPidFd(child);
    ASSERT_TRUE(pidfd);
    ASSERT_EQ(::kill(parent, SIGKILL), 0);
    ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
    pollfd exited{pidfd.get(), POLLIN, 0};
    if (deathSignal != 0) {
      EXPECT_EQ(::poll(&exited, 1, 30000), 1) << "the child outlived its parent";
    } else {
      EXPECT_EQ(::poll(&exited, 1, 0), 0);
    }
    ::kill(child, SIGKILL);
  }
}

class RunChildCancel : public testing::Test {
 protected:
  void SetUp() override {
    fifo_ = std::filesystem::temp_directory_path() /
            ("vantelmoor-child-test-" + std::to_string(::getpid()));
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override { std::filesystem::remove(fifo_); }
  std::filesystem::path fifo_;
};

TEST_F(RunChildCancel, ACancelBeforeTheStartRunsNothing) {
  CancelContext ctx;
  ctx.cancel();
  const ChildRun run = shell("echo ran > " + fifo_.string(), {.cancel = &ctx});
  EXPECT_EQ(run.failedStep, "context canceled");
  EXPECT_FALSE(run.started);
}

TEST_F(RunChildCancel, ACancelKillsTheRunningChildAndReapsIt) {
  CancelContext ctx;
  ChildRun run;
  std::thread runner(
      [&] { run = shell("echo up > " + fifo_.string() + "; exec sleep 1000", {.cancel = &ctx}); });
  // The child is running once it has written to the fifo.
  const int fd = ::open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buf[8];
  EXPECT_GT(::read(fd, buf, sizeof buf), 0);
  ::close(fd);
  ctx.cancel();
  ctx.cancel();  // any number of times
  runner.join();
  EXPECT_TRUE(run.failedStep.empty()) << run.failedStep;
  ASSERT_TRUE(WIFSIGNALED(run.waitStatus));
  EXPECT_EQ(WTERMSIG(run.waitStatus), SIGKILL);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
  EXPECT_EQ(errno, ECHILD);
}

// A stop shared by two runs: the child that SIGTERM ends goes at once, the
// one that ignores it is killed after the grace period; a later run never
// starts.
TEST_F(RunChildCancel, AStopSendsSigtermThenSigkillAfterTheGrace) {
  CancelContext stop;
  struct TestCase {
    const char* script;
    int signal;
  };
  const TestCase cases[] = {
      {"echo up > FIFO; exec sleep 1000", SIGTERM},
      {"trap '' TERM; echo up > FIFO; exec sleep 1000", SIGKILL},  // still ignored after exec
  };
  ChildRun runs[2];
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) {
    runners.emplace_back([&, i] {
      std::string script = cases[i].script;
      script.replace(script.find("FIFO"), 4, fifo_.string());
      runs[i] = shell(script, {.stop = &stop, .stopGrace = std::chrono::milliseconds(200)});
    });
    // Read to the end, so that this child has closed the fifo before the
    // next one is waited for.
    const int fd = ::open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string got;
    char buf[8];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(got, "up\n");
  }
  stop.cancel();
  for (auto& t : runners) t.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].script);
    EXPECT_TRUE(runs[i].failedStep.empty()) << runs[i].failedStep;
    ASSERT_TRUE(WIFSIGNALED(runs[i].waitStatus));
    EXPECT_EQ(WTERMSIG(runs[i].waitStatus), cases[i].signal);
  }
  const ChildRun later = shell("echo ran", {.stop = &stop});
  EXPECT_EQ(later.failedStep, "context canceled");
  EXPECT_FALSE(later.started);
}

}  // namespace
}  // namespace vantelmoor::common
