// Tests of the host-helper runtime backend, run against the real substitute
// helper program (its test controls are described in hosthelper/).

#include "helper_backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper_status.h"
#include "logger.h"

namespace vantelmoor::daemon {
namespace {

namespace fs = std::filesystem;

const std::string kHelper = SUBSTITUTE_HELPER_PATH;
// Put on PATH where a test wants the lookup to find the helper.
const std::string kHelperDir = fs::path(kHelper).parent_path().string();
// Written out again, since the backend's constants are local to its source file; a change of
// wording there makes these tests fail.
const std::string kMissingReason =
    "VantelmoorNetworkHost helper is missing. Rebuild native/macos before connecting.";
const std::string kNotFoundReason =
    "VantelmoorNetworkHost helper is unavailable. Build native/macos and provide "
    "VANTELMOOR_HOST_PATH.";

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied before apply(), because setenv may invalidate the pointer from getenv. A variable
    // that was unset leaves old_ empty, so the destructor unsets it instead of setting it to "".
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  // A copy would restore the old value a second time, possibly over a newer one.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // nullopt and "" differ here: the first removes the variable, the second leaves it set but
  // empty.
  void apply(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Changes the working directory of the whole process for one scope, which decides what relative
// PATH entries refer to. old_ is initialised before the change.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Collects the daemon's log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds this object's address, so the object must stay in place until the destructor
    // removes the sink. The mutex allows logging from a thread other than the reader's.
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  // Returns a copy, so later log lines do not change what a test is comparing.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A file that cannot be opened reads as an empty string, so loggedCommands() returns an empty list
// when no helper has run.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the text is in the file when
  // this returns.
  std::ofstream(p, std::ios::binary) << text;
}

// True when the test process has no child left, reaped or not.
bool noChildrenLeft() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// A zombie keeps its /proc entry until it is reaped, so true means reaped and not merely dead.
bool processGone(pid_t pid) {
  struct stat st;
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

// Each test gets a fresh directory, the substitute's state inside it, and
// neither VANTELMOOR_HOST_PATH nor any substitute control set.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantelmoor-runtime-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    stateDir_.emplace("VANTELMOOR_SUBSTITUTE_STATE_DIR", (dir_ / "state").string());
    log_.emplace("VANTELMOOR_SUBSTITUTE_LOG", logPath().string());
    hostPath_.emplace("VANTELMOOR_HOST_PATH", std::nullopt);
    // The space, quotes and command substitution would be split or expanded by a shell; passed
    // directly, the path stays one argument.
    config_ = dir_ / "wg0 $(touch pwned) 'x'.conf";
    // The endpoint is the value that the connect test expects back in the status.
    writeFile(config_,
              "[Interface]\nPrivateKey = k\n\n[Peer]\nPublicKey = p\n"
              "Endpoint = 198.51.100.7:51820\n");
  }
  void TearDown() override {
    // Undone in reverse order: guards made during the test may have saved values that SetUp put in
    // place, so they must restore first, and the SetUp guards then bring back the original
    // environment.
    env_.clear();
    hostPath_.reset();
    log_.reset();
    stateDir_.reset();
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the teardown.
    fs::remove_all(dir_, ec);
  }

  // Sets an environment variable until the end of the test.
  void setEnv(const std::string& name, std::optional<std::string> value) {
    // Held by pointer because a ScopedEnv can be neither copied nor moved, which a growing vector
    // would need.
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }
  fs::path logPath() const { return dir_ / "argv.log"; }
  // Each helper run adds one line with its full command line, so the result shows the runs in
  // order as well as their arguments.
  std::vector<std::string> loggedCommands() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(logPath()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The variable must be set before construction, since the backend looks for its helper only in
  // its constructor.
  std::unique_ptr<HelperBackend> helperRuntime(const std::string& name = "vantelmoor") {
    setEnv("VANTELMOOR_HOST_PATH", kHelper);
    return std::make_unique<HelperBackend>(name);
  }

  fs::path dir_;
  fs::path config_;
  std::optional<ScopedEnv> stateDir_, log_, hostPath_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// ---------------------------------------------------------------------------
// Finding the helper

TEST_F(RuntimeTest, HostPathThatDoesNotExistIsMissingEvenWithHelperOnPath) {
  // A usable helper is within reach here, so only the rule that a set host path is final can make
  // the backend unavailable.
  setEnv("PATH", kHelperDir);
  std::string path = (dir_ / "no-such-helper").string();
  setEnv("VANTELMOOR_HOST_PATH", path);
  HelperBackend rt("vantelmoor");
  EXPECT_FALSE(rt.available());
  EXPECT_EQ(rt.controlPath(), path);
  EXPECT_EQ(rt.unavailableReason(), kMissingReason);
  // The operation returns the stored reason itself, without the "failed:" wrapping of a run that
  // was tried.
  EXPECT_EQ(rt.queryStatus().err.text(), kMissingReason);
}

TEST_F(RuntimeTest, EmptyHostPathSearchesPath) {
  // Set but empty must behave like unset. The first PATH entry does not exist, so the search also
  // has to go on past it.
  setEnv("VANTELMOOR_HOST_PATH", "");
  setEnv("PATH", (dir_ / "nothing-here").string() + ":" + kHelperDir);
  HelperBackend rt("vantelmoor");
  ASSERT_TRUE(rt.available());
  EXPECT_EQ(rt.controlPath(), kHelperDir + "/VantelmoorNetworkHost");
  EXPECT_EQ(rt.name(), "network-extension");
  // An available backend has stored no reason, so the default text comes back.
  EXPECT_EQ(rt.unavailableReason(), "Vantelmoor macOS Network Extension runtime is unavailable.");
  RuntimeResult r = rt.queryStatus();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.status, (RuntimeStatus{"disconnected", std::nullopt, std::nullopt}));
}

TEST_F(RuntimeTest, PathSearchSkipsDirectoriesAndFilesWithoutExecutePermission) {
  // Three entries hold the right name: in a a file without execute permission, in b a directory,
  // in c a link to the real helper. Only c may be chosen.
  fs::create_directories(dir_ / "a");
  writeFile(dir_ / "a/VantelmoorNetworkHost", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir_ / "a/VantelmoorNetworkHost", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir_ / "b/VantelmoorNetworkHost");
  fs::create_directories(dir_ / "c");
  fs::create_symlink(kHelper, dir_ / "c/VantelmoorNetworkHost");
  // The slash after the last entry must not be doubled in the resulting path.
  setEnv("PATH",
         (dir_ / "a").string() + ":" + (dir_ / "b").string() + ":" + (dir_ / "c").string() + "/");
  HelperBackend rt("vantelmoor");
  ASSERT_TRUE(rt.available());
  // The link's own path is reported, not the target it resolves to.
  EXPECT_EQ(rt.controlPath(), (dir_ / "c/VantelmoorNetworkHost").string());
  EXPECT_FALSE(rt.queryStatus().err);
}

TEST_F(RuntimeTest, HostPathNamingDirectoryIsAvailableButFailsToStart) {
  fs::create_directories(dir_ / "helperdir");
  std::string path = (dir_ / "helperdir").string();
  setEnv("VANTELMOOR_HOST_PATH", path);
  HelperBackend rt("vantelmoor");
  // The constructor checks only that the path exists, so the fault shows up at the first run.
  ASSERT_TRUE(rt.available());
  EXPECT_EQ(rt.controlPath(), path);
  RuntimeResult r = rt.queryStatus();
  EXPECT_FALSE(r.status);
  // No helper ran, so there is no stderr and the text ends in ": " after the cause.
  EXPECT_EQ(r.err.text(), "helperdir status --tunnel-name vantelmoor failed: fork/exec " + path +
                              ": permission denied: ");
  EXPECT_TRUE(noChildrenLeft());
}

TEST_F(RuntimeTest, HelperNowhereMakesEveryOperationFailWithoutStartingAProcess) {
  // Helpers reachable only through relative PATH entries, or not at all.
  fs::create_directories(dir_ / "bin");
  fs::create_symlink(kHelper, dir_ / "bin/VantelmoorNetworkHost");
  fs::create_symlink(kHelper, dir_ / "VantelmoorNetworkHost");
  // With this working directory "bin", "./bin" and the empty entry before ":/nonexistent" do lead
  // to a helper, so they are refused for being relative and not for finding nothing.
  ScopedCwd cwd(dir_);
  // nullopt stands for an unset PATH and "" for an empty one; both leave nothing to search.
  const std::optional<std::string> paths[] = {
      std::nullopt, "", (dir_ / "empty").string(), "bin", "./bin:/nonexistent", ":/nonexistent",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.value_or("(unset)"));
    // Scoped to the loop body, so each case starts from the original PATH.
    ScopedEnv env("PATH", path);
    HelperBackend rt("vantelmoor");
    EXPECT_FALSE(rt.available());
    // Unlike a host path that names a missing file, a failed search leaves no path to report.
    EXPECT_EQ(rt.controlPath(), "");
    EXPECT_EQ(rt.name(), "network-extension");
    EXPECT_EQ(rt.unavailableReason(), kNotFoundReason);
    RuntimeResult c = rt.connect(config_.string());
    EXPECT_FALSE(c.status);
    EXPECT_EQ(c.err.text(), kNotFoundReason);
    EXPECT_EQ(rt.disconnect(config_.string()).text(), kNotFoundReason);
    RuntimeResult q = rt.queryStatus();
    EXPECT_FALSE(q.status);
    EXPECT_EQ(q.err.text(), kNotFoundReason);
  }
  // The log would exist if one of the operations had started the substitute.
  EXPECT_FALSE(fs::exists(logPath())) << "a helper was started";
}

// ---------------------------------------------------------------------------
// Command lines and results

TEST_F(RuntimeTest, RunsTheExactCommandLinesWithoutAShell) {
  auto rt = helperRuntime();
  RuntimeResult c = rt->connect(config_.string());
  ASSERT_FALSE(c.err) << c.err.text();
  ASSERT_TRUE(c.status);
  EXPECT_EQ(c.status->state, "connected");
  EXPECT_EQ(c.status->endpoint, "198.51.100.7:51820");
  ASSERT_TRUE(c.status->latestHandshakeAt);
  // The time differs from run to run, so only the length of its format, 20 characters, is
  // compared.
  EXPECT_EQ(c.status->latestHandshakeAt->size(), std::string("2026-12-16T13:30:00Z").size());

  RuntimeResult q = rt->queryStatus();
  ASSERT_FALSE(q.err) << q.err.text();
  // Each operation is a new process, so equal results show that the tunnel state outlives the
  // connect run.
  EXPECT_EQ(q.status, c.status);

  // An Error that tests false means success. The path given here must not show up in the command
  // line logged below.
  EXPECT_FALSE(rt->disconnect("/ignored/by/disconnect.conf"));
  q = rt->queryStatus();
  ASSERT_FALSE(q.err) << q.err.text();
  EXPECT_EQ(q.status, (RuntimeStatus{"disconnected", std::nullopt, std::nullopt}));

  EXPECT_EQ(loggedCommands(),
            (std::vector<std::string>{
                kHelper + " connect --tunnel-name vantelmoor --config-path " + config_.string(),
                kHelper + " status --tunnel-name vantelmoor",
                kHelper + " disconnect --tunnel-name vantelmoor",
                kHelper + " status --tunnel-name vantelmoor",
            }));
  // A shell expanding the config name would have run the touch command in it.
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_TRUE(noChildrenLeft());
}

TEST_F(RuntimeTest, FailedRunsGiveTheFormattedErrorAndLogNothing) {
  // The env keys are suffixes: "EXIT" becomes VANTELMOOR_SUBSTITUTE_STATUS_EXIT, which acts on the
  // status command only.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
  };
  const std::string prefix = "VantelmoorNetworkHost status --tunnel-name vantelmoor failed: ";
  // Trimming works on the ends alone: in the white space case the newline between "bad" and
  // "thing" stays. Where stderr is empty, the expected text keeps the space after the last colon.
  const Case cases[] = {
      {"exit with stderr", {{"EXIT", "2"}, {"STDERR", "boom\n"}}, prefix + "exit status 2: boom"},
      {"exit without stderr", {{"EXIT", "2"}}, prefix + "exit status 2: "},
      {"unicode white space trimmed",
       {{"EXIT", "1"}, {"STDERR", "\xC2\xA0 \tbad\nthing\xE3\x80\x80\r\n"}},
       prefix + "exit status 1: bad\nthing"},
      {"output dropped on failure",
       {{"EXIT", "3"}, {"STDOUT", "{\"state\":\"connected\"}"}},
       prefix + "exit status 3: "},
      {"killed by SIGTERM",
       {{"KILL_SELF", "15"}, {"STDERR", "bye"}},
       prefix + "signal: terminated: bye"},
      {"killed by SIGKILL", {{"KILL_SELF", "9"}}, prefix + "signal: killed: "},
      {"killed by SIGHUP", {{"KILL_SELF", "1"}}, prefix + "signal: hangup: "},
  };
  // One backend serves all cases, because each child inherits the environment as it is when the
  // child starts.
  auto rt = helperRuntime();
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Destroyed at the end of each round, so no setting leaks into the next case.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : c.env) {
      env.push_back(std::make_unique<ScopedEnv>("VANTELMOOR_SUBSTITUTE_STATUS_" + k, v));
    }
    RuntimeResult r = rt->queryStatus();
    EXPECT_FALSE(r.status);
    EXPECT_EQ(r.err.text(), c.want);
  }
  // The stderr of a failed run goes into its error only; logging it as well would report it twice.
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  EXPECT_TRUE(noChildrenLeft());
}

TEST_F(RuntimeTest, ConnectReportsTheHelpersOwnFailure) {
  auto rt = helperRuntime();
  std::string missing = (dir_ / "missing.conf").string();
  // The backend does not look at the config file itself. The helper exits with 1, and its stderr
  // becomes the end of the error.
  RuntimeResult r = rt->connect(missing);
  EXPECT_FALSE(r.status);
  EXPECT_EQ(r.err.text(), "VantelmoorNetworkHost connect --tunnel-name vantelmoor --config-path " +
                              missing + " failed: exit status 1: Cannot read WireGuard config " +
                              missing + ": No such file or directory.");
}

TEST_F(RuntimeTest, StandardErrorOnSuccessIsLogged) {
  auto rt = helperRuntime();
  LogCapture log;
  {
    // The blank before and the newline after the word must be gone from the logged line.
    ScopedEnv warn("VANTELMOOR_SUBSTITUTE_STATUS_STDERR", " warn\n");
    RuntimeResult r = rt->queryStatus();
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.status->state, "disconnected");
  }
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[runCommand] VantelmoorNetworkHost stderr: warn"});
  // White space alone trims to nothing, so this run succeeds without a second log line and the
  // count stays at 1.
  ScopedEnv blank("VANTELMOOR_SUBSTITUTE_STATUS_STDERR", " \n\t");
  ASSERT_FALSE(rt->queryStatus().err);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(RuntimeTest, OutputThatIsNotAStatusFailsTheQuery) {
  auto rt = helperRuntime();
  // The helper exits with 0 and prints nothing, so the run itself succeeds and the error comes
  // from decoding.
  ScopedEnv out("VANTELMOOR_SUBSTITUTE_STATUS_STDOUT", "");
  RuntimeResult r = rt->queryStatus();
  EXPECT_FALSE(r.status);
  // Compared with the decoder's own result, so the exact parser wording need not be repeated here.
  EXPECT_EQ(r.err.text(), decodeHelperStatus("").err.text());
  EXPECT_NE(r.err.text().find("parse error"), std::string::npos) << r.err.text();
}

TEST_F(RuntimeTest, MegabytesOnBothStreamsAreReadInFull) {
  // The helper alternates 16 KiB pieces of each stream, so a runner that
  // drained one stream before the other would deadlock here.
  std::string outPiece(1000, 'o'), errPiece(999, 'e');
  // A distinct character at one end of each piece makes lost or shifted bytes visible. Neither end
  // of the stderr piece is white space, so trimming leaves the whole text for the comparison
  // below.
  outPiece.back() = '\n';
  errPiece.front() = 'E';
  // 4000 pieces of 1000 bytes give 4,000,000 bytes on stdout; 3000 of 999 give 2,997,000 on
  // stderr.
  ScopedEnv o("VANTELMOOR_SUBSTITUTE_STATUS_STDOUT", outPiece);
  ScopedEnv on("VANTELMOOR_SUBSTITUTE_STATUS_STDOUT_REPEAT", "4000");
  ScopedEnv e("VANTELMOOR_SUBSTITUTE_STATUS_STDERR", errPiece);
  ScopedEnv en("VANTELMOOR_SUBSTITUTE_STATUS_STDERR_REPEAT", "3000");
  LogCapture log;
  // The success log line (3 MB) also goes to standard error; keep it out of
  // the test's output.
  int savedErr = ::dup(STDERR_FILENO);
  int devNull = ::open("/dev/null", O_WRONLY);
  // Both descriptors are checked before the redirection, since without a saved copy stderr could
  // not be restored.
  ASSERT_GE(savedErr, 0);
  ASSERT_GE(devNull, 0);
  ::dup2(devNull, STDERR_FILENO);
  // Calls the runner directly, because this output is not a status and the decoder would reject
  // it.
  CommandResult r = runCommand(kHelper, {"status", "--tunnel-name", "big"});
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  ::close(devNull);

  ASSERT_FALSE(r.err) << r.err.text().substr(0, 200);
  std::string wantOut;
  for (int i = 0; i < 4000; ++i) wantOut += outPiece;
  // A plain comparison with the size as message; EXPECT_EQ would print megabytes on a mismatch.
  EXPECT_TRUE(r.output == wantOut) << "output of " << r.output.size() << " bytes differs";
  std::string wantErr;
  for (int i = 0; i < 3000; ++i) wantErr += errPiece;
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0] == "[runCommand] VantelmoorNetworkHost stderr: " + wantErr);
}

TEST_F(RuntimeTest, ChildGetsNullStdinAndNoOtherDescriptorOfOurs) {
  // Descriptors opened without O_CLOEXEC (as some libraries do) must not
  // reach the helper either.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // $$ is the shell's own pid, so the listing shows what the shell inherited and not the
  // descriptor that ls opens for reading the directory. pwd shows that the working directory is
  // inherited.
  CommandResult r = runCommand("/bin/sh", {"-c", "ls /proc/$$/fd; readlink /proc/$$/fd/0; pwd"});
  ::close(leaky);
  ASSERT_FALSE(r.err) << r.err.text();
  // Only 0, 1 and 2 may be listed; a leaked descriptor would add a line.
  EXPECT_EQ(r.output, "0\n1\n2\n/dev/null\n" + fs::current_path().string() + "\n");
}

// ---------------------------------------------------------------------------
// Cancellation (label "concurrency")

class RuntimeCancelTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    fifo_ = dir_ / "gate";
    // Opening one end of a FIFO normally blocks until the other end is opened, which lets a test
    // wait for the helper without sleeping.
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    pidFile_ = dir_ / "connect.pid";
  }

  // Starts fn on a thread, then blocks until the helper it runs has opened
  // the gate FIFO (having written its pid file before). If fn returns
  // without a helper reaching the gate, the thread opens the FIFO itself so
  // that this never hangs. Returns the write end of the gate.
  template <typename Fn>
  int startGated(std::thread& thread, Fn fn) {
    thread = std::thread([this, fn] {
      fn();
      // A non-blocking open for reading succeeds even without a writer, and it releases a writer
      // still waiting in open. It also runs after a normal end, and TearDown closes the
      // descriptor.
      unblock_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    });
    // Returns once a reader exists. While the caller keeps this end open and writes nothing, a
    // helper reading from the gate stays blocked there.
    return ::open(fifo_.c_str(), O_WRONLY);
  }
  void TearDown() override {
    if (unblock_ >= 0) ::close(unblock_);
    RuntimeTest::TearDown();
  }
  // Call this only after startGated() has returned; before that the file may be missing or empty,
  // and stol would throw.
  pid_t helperPid() { return static_cast<pid_t>(std::stol(readFile(pidFile_))); }

  fs::path fifo_, pidFile_;
  int unblock_ = -1;
};

TEST_F(RuntimeCancelTest, PendingCancelRefusesConnectWithoutStartingTheHelper) {
  setEnv("VANTELMOOR_SUBSTITUTE_CONNECT_PIDFILE", pidFile_.string());
  auto rt = helperRuntime();
  // No connect is running, so this call can only set the flag.
  rt->cancelConnect();
  for (int i = 0; i < 2; ++i) {  // stays cancelled until resetCancel
    RuntimeResult r = rt->connect(config_.string());
    EXPECT_FALSE(r.status);
    EXPECT_TRUE(r.err.is(errConnectCanceled()));
    EXPECT_EQ(r.err.text(), "connect canceled");
  }
  // Neither a pid file nor a log means that the helper was never started.
  EXPECT_FALSE(fs::exists(pidFile_));
  EXPECT_FALSE(fs::exists(logPath()));

  rt->resetCancel();
  // The same backend works again, so a cancel does no lasting damage to it.
  RuntimeResult r = rt->connect(config_.string());
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.status->state, "connected");
  EXPECT_TRUE(fs::exists(pidFile_));
}

TEST_F(RuntimeCancelTest, CancelKillsTheRunningConnectAndReapsIt) {
  setEnv("VANTELMOOR_SUBSTITUTE_CONNECT_PIDFILE", pidFile_.string());
  setEnv("VANTELMOOR_SUBSTITUTE_CONNECT_WAIT_FIFO", fifo_.string());
  // Connect must replace the whole error of the killed helper, so this text may not surface.
  setEnv("VANTELMOOR_SUBSTITUTE_CONNECT_STDERR", "should not be seen\n");
  auto rt = helperRuntime();
  RuntimeResult result;
  std::thread t;
  // The thread writes result by reference, so it may be read only after the join.
  int gate = startGated(t, [&] { result = rt->connect(config_.string()); });
  ASSERT_GE(gate, 0);
  pid_t pid = helperPid();
  // Shows that the helper was alive before the cancel; otherwise its absence afterwards would
  // prove nothing.
  EXPECT_FALSE(processGone(pid));
  rt->cancelConnect();
  t.join();
  ::close(gate);

  EXPECT_FALSE(result.status);
  EXPECT_TRUE(result.err.is(errConnectCanceled())) << result.err.text();
  EXPECT_TRUE(processGone(pid)) << "helper " << pid << " still exists (unreaped?)";
  EXPECT_TRUE(noChildrenLeft());
  // The cancelled helper recorded nothing.
  rt->resetCancel();
  // Asks a new helper process, which would answer "connected" if the killed one had saved its
  // state.
  RuntimeResult q = rt->queryStatus();
  ASSERT_FALSE(q.err) << q.err.text();
  EXPECT_EQ(q.status->state, "disconnected");
}

TEST_F(RuntimeCancelTest, CancelledRunFailsWithTheKillSignal) {
  setEnv("VANTELMOOR_SUBSTITUTE_STATUS_PIDFILE", pidFile_.string());
  setEnv("VANTELMOOR_SUBSTITUTE_STATUS_WAIT_FIFO", fifo_.string());
  // Must outlive the run, which keeps a pointer to it; the join below comes before its end.
  common::CancelContext ctx;
  CommandResult result;
  std::thread t;
  int gate = startGated(t, [&] {
    result = runCommandContext(&ctx, kHelper, {"status", "--tunnel-name", "t"});
  });
  ASSERT_GE(gate, 0);
  pid_t pid = helperPid();
  ctx.cancel();
  ctx.cancel();  // repeated cancels are harmless
  t.join();
  ::close(gate);
  EXPECT_EQ(result.output, "");
  // Called without connect(), the runner shows the plain kill signal instead of "connect
  // canceled".
  EXPECT_EQ(result.err.text(),
            "VantelmoorNetworkHost status --tunnel-name t failed: signal: killed: ");
  EXPECT_TRUE(processGone(pid));
  EXPECT_TRUE(noChildrenLeft());
}

TEST_F(RuntimeCancelTest, GrandchildHoldingThePipesDoesNotDelayACancelledRun) {
  // The shell leaves a background grandchild with both pipes open, then
  // waits at the gate; after the cancel only the shell is ours to reap.
  fs::path grandchildPid = dir_ / "grandchild.pid";
  common::CancelContext ctx;
  CommandResult result;
  std::thread t;
  int gate = startGated(t, [&] {
    // The sleeper inherits stdout and stderr, so neither pipe reaches its end while it lives. A
    // runner that waited for the end of both streams after the kill would hang for 1000 seconds.
    result = runCommandContext(&ctx, "/bin/sh",
                               {"-c", "sleep 1000 & echo $! > '" + grandchildPid.string() +
                                          "'; read line < '" + fifo_.string() + "'"});
  });
  ASSERT_GE(gate, 0);
  ctx.cancel();
  t.join();
  ::close(gate);
  EXPECT_EQ(result.err.text(), "sh -c " + std::string("sleep 1000 & echo $! > '") +
                                   grandchildPid.string() + "'; read line < '" + fifo_.string() +
                                   "' failed: signal: killed: ");
  // The sleeper still runs but is not a child of this process, so it does not count here.
  EXPECT_TRUE(noChildrenLeft());
  // The cancel killed the shell alone, so the test ends the sleeper itself.
  pid_t sleeper = static_cast<pid_t>(std::stol(readFile(grandchildPid)));
  ::kill(sleeper, SIGKILL);
}

TEST_F(RuntimeCancelTest, RacingCancelsEndEachConnectCleanly) {
  // Whenever the cancel lands (before the check, during the run, after it),
  // Connect either succeeds or returns errConnectCanceled itself, never the
  // killed helper's failure, and leaves no child behind.
  auto rt = helperRuntime();
  // Repeated because the moment at which the cancel lands depends on thread scheduling.
  for (int i = 0; i < 30; ++i) {
    // Must come before the thread starts; a later reset could wipe out the cancel of this round.
    rt->resetCancel();
    std::thread t([&] { rt->cancelConnect(); });
    RuntimeResult result = rt->connect(config_.string());
    // Joined in every round, so that a late cancel cannot land after the next reset and disturb
    // the following connect.
    t.join();
    if (result.err) {
      EXPECT_TRUE(result.err.is(errConnectCanceled())) << result.err.text();
      EXPECT_FALSE(result.status);
    } else {
      ASSERT_TRUE(result.status);
      // An uncancelled run must deliver a complete status, not merely the absence of an error.
      EXPECT_EQ(result.status->state, "connected");
    }
    EXPECT_TRUE(noChildrenLeft());
  }
}

}  // namespace
}  // namespace vantelmoor::daemon
