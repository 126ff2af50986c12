// Faults against the real vantelmoor-daemon binary over real HTTP: a state
// directory that turns read-only, fills up or is removed; the daemon killed
// with SIGKILL in the middle of imports. Each test asserts what survives:
// the stored file, the answers, the process itself. No answer and no log
// line may show the token. (Floods and helper faults: daemon_flood_test.)
//
// The state-directory tests mount small tmpfs file systems and are skipped
// where mounting is not permitted. Random delays in the SIGKILL test are the
// injected fault, not a way of ordering the test; everything else waits for
// events (log lines, answers, closed connections), with hang guards only.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/daemon_process.h"

namespace {

using namespace vantelmoor::daemon::processtest;
using nlohmann::json;

constexpr const char* kHelper = SUBSTITUTE_HELPER_PATH;

// The log lines may not show the token either.
void expectNoTokenIn(const DaemonProcess& p) {
  EXPECT_EQ(p.stderrText().find(kToken), std::string::npos) << p.stderrText();
}

// Our temporary files left in dir.
std::vector<std::string> tempFilesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename();
    if (name.rfind(kTempPrefix, 0) == 0) out.push_back(name);
  }
  return out;
}

// Options for a daemon whose helper does not exist: imports and restores
// need no helper, and none is left running when the daemon is killed.
DaemonOptions withoutHelper(const std::string& stateDir) {
  DaemonOptions o;
  o.hostPath = stateDir + "-no-such-helper";
  o.stateDir = stateDir;
  return o;
}

// A tmpfs mounted on a fresh directory, unmounted and removed at
// destruction. error() says why mounting failed (typically: not permitted).
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& options) {
    std::string tmpl = std::filesystem::temp_directory_path() / "vantelmoor-faults-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      error_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    path_ = tmpl;
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

  // Makes the file system read-only, or writable again.
  bool setReadOnly(bool readOnly) {
    const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
    return ::mount(nullptr, path_.c_str(), nullptr, flags, nullptr) == 0;
  }

 private:
  std::string path_;
  std::string error_;
  bool mounted_ = false;
};

#define MOUNT_OR_SKIP(m)                                                  \
  if (!(m).ok()) {                                                        \
    GTEST_SKIP() << "needs permission to mount a tmpfs: " << (m).error(); \
  }

// --------------------------------------------------------------------------
// The state directory read-only, full, removed

struct ReadOnlyCase {
  const char* what;
  std::string stateSubdir;  // below the mount
  bool storedBefore;        // config A imported before the file system turns read-only
  std::string lastError;    // prefix of the import's message
};

TEST(DaemonStateDirFaults, ReadOnlyStateDirFailsTheImportAndKeepsTheStoredFile) {
  const std::vector<ReadOnlyCase> cases = {
      {"stored file present", "state", true, kPersistFailed},
      {"state directory still to be made", "new/state", false, kPrepareFailed},
  };
  for (const auto& rc : cases) {
    SCOPED_TRACE(rc.what);
    TmpfsMount mnt("size=256k,mode=0755");
    MOUNT_OR_SKIP(mnt);
    const DaemonOptions options = withoutHelper(mnt.path() + "/" + rc.stateSubdir);
    const std::string stored = options.stateDir + "/" + kStored;
    std::optional<RunningDaemon> daemon(options);
    auto c = daemon->connect();
    if (rc.storedBefore) {
      expectRecord(answer(c.request(post(kImport, importBody("a.conf", kConfigA), bearer()))),
                   {"disconnected", true, "a", kEndpointA, kHelperMissing});
    }
    ASSERT_TRUE(mnt.setReadOnly(true)) << std::strerror(errno);

    const View failed{"error", rc.storedBefore, rc.storedBefore ? json("a") : json(),
                      rc.storedBefore ? json(kEndpointA) : json(), rc.lastError + "..."};
    expectRecord(answer(c.request(post(kImport, importBody("b.conf", kConfigB), bearer()))),
                 failed);
    // The error stays on show; the daemon goes on answering, also on new
    // connections.
    expectRecord(answer(c.request(get(kStatus, bearer()))), failed);
    expectRecord(answer(daemon->request(get(kStatus, bearer()))), failed);
    EXPECT_EQ(answer(daemon->request(get("/healthz", bearer()))), json({{"ok", true}}));
    if (rc.storedBefore) {
      EXPECT_EQ(readFile(stored), kConfigA);
      EXPECT_EQ(tempFilesIn(options.stateDir), std::vector<std::string>{});
    } else {
      EXPECT_FALSE(std::filesystem::exists(mnt.path() + "/new"));
    }

    // A restart on the read-only directory restores what was stored.
    daemon->stop();
    daemon.emplace(options);
    expectRecord(answer(daemon->request(get(kStatus, bearer()))),
                 rc.storedBefore
                     ? View{"disconnected", true, "vantelmoor", kEndpointA, kHelperMissing}
                     : View{"disconnected", false, nullptr, nullptr, kHelperMissing});

    // Writable again: the next import goes through.
    ASSERT_TRUE(mnt.setReadOnly(false)) << std::strerror(errno);
    expectRecord(answer(daemon->request(post(kImport, importBody("b.conf", kConfigB), bearer()))),
                 {"disconnected", true, "b", kEndpointB, kHelperMissing});
    EXPECT_EQ(readFile(stored), kConfigB);
    daemon->stop();
  }
}

// Fills the file system that holds dir to the last byte; returns the filler's
// path.
std::string fillUp(const std::string& dir) {
  const std::string filler = dir + "/filler";
  Fd f(::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_GE(f.get(), 0) << std::strerror(errno);
  const std::string block(4096, 'x');
  // Whole pages first, then single bytes into the last page.
  for (std::size_t chunk : {block.size(), std::size_t{1}}) {
    while (::write(f.get(), block.data(), chunk) == static_cast<ssize_t>(chunk)) {
    }
    EXPECT_EQ(errno, ENOSPC);
  }
  return filler;
}

TEST(DaemonStateDirFaults, FullStateDirFailsTheImportUntilSpaceIsFreed) {
  TmpfsMount mnt("size=64k,mode=0755");
  MOUNT_OR_SKIP(mnt);
  const DaemonOptions options = withoutHelper(mnt.path() + "/state");
  const std::string stored = options.stateDir + "/" + kStored;
  std::optional<RunningDaemon> daemon(options);
  auto c = daemon->connect();
  expectRecord(answer(c.request(post(kImport, importBody("a.conf", kConfigA), bearer()))),
               {"disconnected", true, "a", kEndpointA, kHelperMissing});

  const std::string filler = fillUp(options.stateDir);
  const View failed{"error", true, "a", kEndpointA, std::string(kPersistFailed) + "..."};
  const json full = answer(c.request(post(kImport, importBody("b.conf", kConfigB), bearer())));
  expectRecord(full, failed);
  EXPECT_NE(full.value("lastError", "").find("no space left on device"), std::string::npos)
      << full.dump();
  EXPECT_EQ(readFile(stored), kConfigA);
  EXPECT_EQ(tempFilesIn(options.stateDir), std::vector<std::string>{});
  expectRecord(answer(daemon->request(get(kStatus, bearer()))), failed);
  EXPECT_EQ(answer(daemon->request(get("/healthz", bearer()))), json({{"ok", true}}));

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  expectRecord(answer(c.request(post(kImport, importBody("b.conf", kConfigB), bearer()))),
               {"disconnected", true, "b", kEndpointB, kHelperMissing});
  EXPECT_EQ(readFile(stored), kConfigB);
  daemon->stop();

  daemon.emplace(options);
  expectRecord(answer(daemon->request(get(kStatus, bearer()))),
               {"disconnected", true, "vantelmoor", kEndpointB, kHelperMissing});
  daemon->stop();
}

struct RemovedCase {
  const char* what;
  std::string removed;  // relative to the scratch directory
  bool importAfter;     // import B after the removal
};

TEST(DaemonStateDirFaults, RemovedStateDirIsMadeAgainByTheNextImport) {
  const std::vector<RemovedCase> cases = {
      {"state directory removed, then an import", "top/state", true},
      {"state directory and its parents removed, then an import", "top", true},
      {"state directory and its parents removed, no import before the restart", "top", false},
  };
  const mode_t mask = ::umask(022);
  ::umask(mask);
  for (const auto& rc : cases) {
    SCOPED_TRACE(rc.what);
    TempDir scratch;
    const DaemonOptions options = withoutHelper(scratch.path() + "/top/state");
    const std::string stored = options.stateDir + "/" + kStored;
    std::optional<RunningDaemon> daemon(options);
    auto c = daemon->connect();
    expectRecord(answer(c.request(post(kImport, importBody("a.conf", kConfigA), bearer()))),
                 {"disconnected", true, "a", kEndpointA, kHelperMissing});
    std::filesystem::remove_all(scratch.path() + "/" + rc.removed);
    ASSERT_FALSE(std::filesystem::exists(options.stateDir));

    // Nothing is read back while running: the record is unchanged.
    expectRecord(answer(c.request(get(kStatus, bearer()))),
                 {"disconnected", true, "a", kEndpointA, kHelperMissing});
    if (rc.importAfter) {
      expectRecord(answer(c.request(post(kImport, importBody("b.conf", kConfigB), bearer()))),
                   {"disconnected", true, "b", kEndpointB, kHelperMissing});
      EXPECT_EQ(readFile(stored), kConfigB);
      for (const std::string& dir : {scratch.path() + "/top", options.stateDir}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask) << dir;
      }
    }
    daemon->stop();

    daemon.emplace(options);
    expectRecord(answer(daemon->request(get(kStatus, bearer()))),
                 rc.importAfter
                     ? View{"disconnected", true, "vantelmoor", kEndpointB, kHelperMissing}
                     : View{"disconnected", false, nullptr, nullptr, kHelperMissing});
    daemon->stop();
  }
}

// --------------------------------------------------------------------------
// SIGKILL in the middle of imports

// A valid configuration of some hundred kilobytes, so that a kill lands
// inside the write often enough.
std::string bigConfig(const std::string& key, const std::string& endpoint, char fill) {
  std::string s = "[Interface]\nPrivateKey = " + key + "\nAddress = 10.0.0.2/32\n";
  for (int i = 0; i < 1000; ++i) s += "# " + std::string(200, fill) + "\n";
  return s + "[Peer]\nPublicKey = p\nEndpoint = " + endpoint + "\n";
}

TEST(DaemonKilled, StoredFileIsAlwaysOneWholeImportAndComesBack) {
  const std::string configs[2] = {bigConfig("a", kEndpointA, 'a'), bigConfig("b", kEndpointB, 'b')};
  const std::string endpoints[2] = {kEndpointA, kEndpointB};
  TempDir scratch;
  const DaemonOptions options = withoutHelper(scratch.path() + "/state");
  const std::string stored = options.stateDir + "/" + kStored;

  std::random_device seeder;
  const unsigned seed = seeder();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  constexpr int kRounds = 40;
  int next = 0;               // which config the next import carries
  std::optional<int> expect;  // what the stored file holds, as far as we know
  int killedMidWrite = 0;     // kills that left a temporary file behind
  // How long an import has taken here lately: the kill falls anywhere in
  // such a span after the request, whatever the machine's load.
  long importMicros = 4000;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The kill decides which of the two is stored; either is whole.
    const auto content = readFile(stored);
    if (expect || content) {
      ASSERT_TRUE(content == configs[0] || content == configs[1])
          << "stored file is neither A nor B: " << (content ? content->size() : 0) << " bytes";
      expect = content == configs[0] ? 0 : 1;
    }

    RunningDaemon daemon(options);
    // Start-up cleared our stale temporary files and restored the whole file.
    EXPECT_EQ(tempFilesIn(options.stateDir), std::vector<std::string>{});
    auto c = daemon.connect();
    expectRecord(answer(c.request(get(kStatus, bearer()))),
                 expect
                     ? View{"disconnected", true, "vantelmoor", endpoints[*expect], kHelperMissing}
                     : View{"disconnected", false, nullptr, nullptr, kHelperMissing});

    // A few imports that finish, then one that the kill interrupts.
    const int finished = static_cast<int>(rng() % 3);
    for (int i = 0; i < finished; ++i, next ^= 1) {
      const auto start = ClockType::now();
      expectRecord(answer(c.request(post(kImport, importBody("x.conf", configs[next]), bearer()))),
                   {"disconnected", true, "x", endpoints[next], kHelperMissing});
      importMicros =
          std::chrono::duration_cast<std::chrono::microseconds>(ClockType::now() - start).count();
      expect = next;
    }
    ASSERT_TRUE(c.send(post(kImport, importBody("x.conf", configs[next]), bearer())));
    next ^= 1;
    const auto delay = std::chrono::microseconds(rng() % (importMicros * 5 / 4 + 1));
    std::this_thread::sleep_for(delay);  // the fault
    daemon.process().signal(SIGKILL);
    EXPECT_EQ(daemon.process().wait(), 128 + SIGKILL);
    expectNoTokenIn(daemon.process());
    if (!tempFilesIn(options.stateDir).empty()) ++killedMidWrite;
  }
  const auto content = readFile(stored);
  if (expect || content) {
    EXPECT_TRUE(content == configs[0] || content == configs[1]);
  }
  RecordProperty("kills_leaving_a_temp_file", killedMidWrite);
  std::printf("kills that left a temporary file: %d of %d\n", killedMidWrite, kRounds);
}

TEST(DaemonKilled, StartUpRemovesOnlyOurOwnStaleTempFiles) {
  TempDir scratch;
  const DaemonOptions options = withoutHelper(scratch.path() + "/state");
  ASSERT_TRUE(std::filesystem::create_directories(options.stateDir));
  const std::string dir = options.stateDir + "/";
  std::ofstream(dir + kStored) << kConfigA;
  const std::vector<std::string> ours = {".vantelmoor.conf.tmp-a1B2c3",
                                         ".vantelmoor.conf.tmp-ZZZZZZ"};
  const std::vector<std::string> others = {
      ".vantelmoor.conf.tmp-12345",    // five characters: not made by us
      ".vantelmoor.conf.tmp-1234567",  // seven
      ".vantelmoor.conf.tmp-ab.cd-",   // characters mkstemp never uses
      ".wg0.conf.tmp-ABCDEF",          // another interface's
      "vantelmoor.conf.tmp-ABCDEF",    // not hidden
      "notes.txt",
  };
  for (const auto& name : ours) std::ofstream(dir + name) << "[Interface]\nPrivateKey = half";
  for (const auto& name : others) std::ofstream(dir + name) << "keep";
  // A directory and a symbolic link with our pattern are not ours either.
  ASSERT_TRUE(std::filesystem::create_directory(dir + ".vantelmoor.conf.tmp-DIRDIR"));
  std::filesystem::create_symlink(dir + "notes.txt", dir + ".vantelmoor.conf.tmp-LINKLN");

  RunningDaemon daemon(options);
  for (const auto& name : ours) EXPECT_FALSE(std::filesystem::exists(dir + name)) << name;
  for (const auto& name : others) EXPECT_EQ(readFile(dir + name), "keep") << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir + ".vantelmoor.conf.tmp-DIRDIR"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir + ".vantelmoor.conf.tmp-LINKLN"));
  EXPECT_EQ(readFile(dir + kStored), kConfigA);
  expectRecord(answer(daemon.request(get(kStatus, bearer()))),
               {"disconnected", true, "vantelmoor", kEndpointA, kHelperMissing});
  daemon.stop();
}

}  // namespace
