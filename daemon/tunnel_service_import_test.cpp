// ImportConfig with its stored file (modes, checks, failed writes), and the
// restore of the stored configuration at start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/utf8.h"
#include "import_request.h"
#include "testing/fake_backend.h"
#include "tunnel_service.h"

namespace vantelmoor::daemon {
namespace {

namespace fs = std::filesystem;
using fake::FakeBackend;
using fake::Op;
using fake::report;
using fake::TempDir;
using fake::withReport;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Import shows these two texts bare, while the restore puts "Saved WireGuard config is invalid: "
// in front of the same text, so both groups of tests build on them.
constexpr char kBoth[] = "WireGuard config must contain both [Interface] and [Peer] sections.";
constexpr char kTooLong[] = "failed to read WireGuard config: line too long";

// ---- ImportConfig and the stored file ----

std::string readFile(const std::string& path) {
  // A path that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison in the test, not as an error here.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the content is in the file before a
// following start() reads it.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Keeps the permission bits with setuid, setgid and sticky and drops the file type, so a
// comparison with 0600 also proves that none of the special bits is set. If stat fails, the zeroed
// struct yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The service owns the backend; fake only borrows it and must not be used after svc is gone.
struct Started {
  std::unique_ptr<TunnelService> svc;
  FakeBackend* fake;
};

// queries: what queryStatus answers at start-up, in order (the refresh that
// ends a restore without error, then hydration); nothing after those.
Started start(const std::string& stateDir, const std::string& interfaceName = "vantelmoor",
              bool available = true, std::vector<RuntimeResult> queries = {}) {
  // The raw pointer is taken before ownership moves away, and the answers are queued before
  // create(), because create() itself already queries the runtime.
  auto backend = std::make_unique<FakeBackend>(available, "Runtime is gone.");
  FakeBackend* fake = backend.get();
  for (auto& q : queries) fake->push(Op::kQuery, std::move(q));
  auto svc = TunnelService::create(stateDir, interfaceName, fake::handOver(std::move(backend)));
  return {std::move(svc), fake};
}

// Has no final newline, so the stored form is this text plus "\n". That makes 123 bytes, and
// FailedWriteKeepsOldFile needs it to be longer than its limit of 64.
constexpr char kOffice[] =
    "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n\n[Peer]\nPublicKey = p\n"
    "Endpoint = 203.0.113.5:51820\nAllowedIPs = 0.0.0.0/0";

// Process-wide umask for one scope.
class ScopedUmask {
 public:
  // umask() can only be read by setting it, so the constructor keeps the value returned, and the
  // destructor puts it back even when an ASSERT leaves the test early.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Starts from a state directory whose parents don't exist either, so the import has to create
// three levels as well as the file.
TEST(Import, StoresTrimmedTextWithModesAndReportsSummary) {
  TempDir dir;
  ScopedUmask mask(0);  // the modes are checked before any mask
  const std::string state = dir / "deep/er/state";
  auto [svc, fake] = start(state);

  WireGuardStatus s = svc->importConfig("office.conf", std::string("\n \t") + kOffice + "\n\n  ");

  EXPECT_EQ(s.state, "disconnected");
  EXPECT_TRUE(s.configLoaded);
  EXPECT_EQ(s.configName, "office");
  EXPECT_EQ(s.endpoint, "203.0.113.5:51820");
  EXPECT_EQ(s.latestHandshakeAt, std::nullopt);
  EXPECT_EQ(s.lastError, std::nullopt);
  EXPECT_EQ(readFile(state + "/vantelmoor.conf"), std::string(kOffice) + "\n");
  EXPECT_EQ(modeOf(state + "/vantelmoor.conf"), 0600u);
  // With a usual mask of 022, a directory made with 0777 would also end up as 0755; the zero mask
  // is what lets these checks tell the two apart.
  EXPECT_EQ(modeOf(dir / "deep"), 0755u);
  EXPECT_EQ(modeOf(dir / "deep/er"), 0755u);
  EXPECT_EQ(modeOf(state), 0755u);
  // Nothing else is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
}

TEST(Import, KeepsCarriageReturnsInside) {
  TempDir dir;
  auto [svc, fake] = start(dir.path());
  // Trimming takes the "\r" after [Peer] along with the blank lines behind it, and one "\n" is
  // then added. The last line therefore ends in a bare "\n" while the inner ones keep "\r\n".
  svc->importConfig("a.conf", "\r\n\r\n[Interface]\r\nA = b\r\n[Peer]\r\n \r\n\t");
  EXPECT_EQ(readFile(dir / "vantelmoor.conf"), "[Interface]\r\nA = b\r\n[Peer]\n");
}

// The import is judged by the state before it, here not connected, and ends by asking the runtime.
// The queued answer is used up there and overrides the endpoint taken from the text.
TEST(Import, RuntimeReportAfterImportWins) {
  TempDir dir;
  auto [svc, fake] = start(dir.path());
  fake->push(Op::kQuery, withReport(report("connected", "198.51.100.1:1", "hs")));
  WireGuardStatus s = svc->importConfig("office.conf", kOffice);
  EXPECT_EQ(s.state, "connected");
  EXPECT_EQ(s.endpoint, "198.51.100.1:1");
  EXPECT_EQ(s.latestHandshakeAt, "hs");
  EXPECT_EQ(s.configName, "office");
}

// An absent runtime shows only in lastError: the state stays "disconnected", and the file is
// stored as usual.
TEST(Import, UnavailableRuntimeStillImports) {
  TempDir dir;
  auto [svc, fake] = start(dir.path(), "vantelmoor", /*available=*/false);
  WireGuardStatus s = svc->importConfig("office.conf", kOffice);
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_TRUE(s.configLoaded);
  EXPECT_EQ(s.lastError, "Runtime is gone.");
  EXPECT_EQ(readFile(dir / "vantelmoor.conf"), std::string(kOffice) + "\n");
}

TEST(Import, EmptyLastEndpointClearsEarlierOne) {
  TempDir dir;
  auto [svc, fake] = start(dir.path());
  ASSERT_EQ(svc->importConfig("a.conf", kOffice).endpoint, "203.0.113.5:51820");
  // The last Endpoint line counts even when it is empty: a:1 from the first peer is dropped, and
  // the endpoint of the import before must not linger in the record.
  WireGuardStatus s =
      svc->importConfig("b.conf", "[Interface]\n[Peer]\nEndpoint = a:1\n[Peer]\nEndpoint =");
  EXPECT_EQ(s.endpoint, std::nullopt);
  EXPECT_EQ(s.configName, "b");
}

TEST(Import, NamesWithoutUsableTextGetDefaultName) {
  TempDir dir;
  auto [svc, fake] = start(dir.path());
  // ".conf" belongs here because removing the suffix leaves nothing. One service can take all
  // three imports, as none of them leaves a state that blocks the next.
  for (const char* name : {"", " \t ", ".conf"})
    EXPECT_EQ(svc->importConfig(name, kOffice).configName, "Imported Config") << name;
}

TEST(Import, NullBodyEndsAsEmptyConfig) {
  TempDir dir;
  auto [svc, fake] = start(dir.path());
  // A JSON null body is decoded into a request, not rejected; it is the import's own check for
  // empty content that turns it down.
  std::optional<ImportConfigRequest> req = decodeImportRequest("null");
  ASSERT_TRUE(req);
  WireGuardStatus s = svc->importConfig(req->name, req->content);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.lastError, "WireGuard config file is empty.");
}

// The checks run in order; the runtime's state word sets the record's state.
struct CheckCase {
  const char* label;
  // Brought into the record through a status read before the import under test.
  const char* runtimeState;
  std::string content;
  std::string lastError;  // empty: accepted
};

// GoogleTest finds this by argument-dependent lookup and prints the label of a failing case
// instead of its raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.label; }

class ImportChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ImportChecks, FirstFailingCheckDecides) {
  const CheckCase& c = GetParam();
  TempDir dir;
  auto [svc, fake] = start(dir.path());
  // A first import gives the record and the file known old values, so the end of the test can show
  // that a refused import left them alone.
  ASSERT_EQ(svc->importConfig("old.conf", "[Interface]\n[Peer]\nEndpoint = old:1").lastError,
            std::nullopt);
  fake->push(Op::kQuery, withReport(report(c.runtimeState)));
  ASSERT_EQ(svc->status().state, c.runtimeState);

  WireGuardStatus s = svc->importConfig("new.conf", c.content);

  if (c.lastError.empty()) {
    EXPECT_EQ(s.lastError, std::nullopt);
    EXPECT_EQ(s.configName, "new");
    // For example, "\n[Interface]\n[Peer]\n" is trimmed to "[Interface]\n[Peer]" and stored with
    // one newline at its end.
    EXPECT_EQ(readFile(dir / "vantelmoor.conf"),
              std::string(common::trimUnicodeSpace(c.content)) + "\n");
    return;
  }
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.lastError, c.lastError);
  // A stopped import changes nothing else.
  EXPECT_TRUE(s.configLoaded);
  EXPECT_EQ(s.configName, "old");
  EXPECT_EQ(s.endpoint, "old:1");
  EXPECT_EQ(readFile(dir / "vantelmoor.conf"), "[Interface]\n[Peer]\nEndpoint = old:1\n");
}

// The content is checked before the state: "[Peer]" while connected gets the message about
// sections, not the one about disconnecting. The overlong case has both sections, so that only its
// line of 70000 bytes can fail. Of the states, "connected" and "connecting" block a valid import,
// whereas "disconnecting" and "error" let it through.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportChecks,
    ::testing::Values(
        CheckCase{"EmptyWhileConnected", "connected", " \n\t ", "WireGuard config file is empty."},
        CheckCase{"InvalidWhileConnected", "connected", "[Peer]", kBoth},
        CheckCase{"TooLongWhileConnecting", "connecting",
                  "[Interface]\n[Peer]\n" + std::string(70000, 'x'), kTooLong},
        CheckCase{"ValidWhileConnected", "connected", "[Interface]\n[Peer]",
                  "Disconnect before replacing the active WireGuard config."},
        CheckCase{"ValidWhileConnecting", "connecting", "[Interface]\n[Peer]",
                  "Disconnect before replacing the active WireGuard config."},
        CheckCase{"ValidWhileDisconnecting", "disconnecting", "[Interface]\n[Peer]", ""},
        CheckCase{"ValidInError", "error", "[Interface]\n[Peer]", ""},
        CheckCase{"ValidWhileDisconnected", "disconnected", "\n[Interface]\n[Peer]\n", ""}),
    [](const auto& info) { return std::string(info.param.label); });

// The refusal itself moves the record from "connected" to "error", a state that admits imports.
// The same call therefore succeeds the second time, as no status read in between brings
// "connected" back.
TEST(Import, RefusedWhileConnectedThenAcceptedFromError) {
  TempDir dir;
  auto [svc, fake] = start(dir.path());
  svc->importConfig("old.conf", kOffice);
  fake->push(Op::kQuery, withReport(report("connected")));
  ASSERT_EQ(svc->status().state, "connected");
  ASSERT_EQ(svc->importConfig("new.conf", "[Interface]\n[Peer]").state, "error");
  WireGuardStatus s = svc->importConfig("new.conf", "[Interface]\n[Peer]");
  EXPECT_EQ(s.lastError, std::nullopt);
  EXPECT_EQ(s.configName, "new");
  EXPECT_EQ(readFile(dir / "vantelmoor.conf"), "[Interface]\n[Peer]\n");
}

TEST(Import, StateDirThatIsAFileFailsToPrepare) {
  TempDir dir;
  const std::string state = dir / "state";
  writeFile(state, "not a directory");
  // The restore already fails on this path (see StateDirIsAFile below), so the import begins in
  // "error" and its own message replaces the earlier one.
  auto [svc, fake] = start(state);
  WireGuardStatus s = svc->importConfig("office.conf", kOffice);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.lastError,
            "Failed to prepare daemon config directory: mkdir " + state + ": not a directory");
  EXPECT_FALSE(s.configLoaded);
}

TEST(Import, UnwritableTargetFailsToPersistAndLeavesNoTempFile) {
  TempDir dir;
  // The new text can still be written to a temporary file beside it; only the final rename onto a
  // directory fails, which is the step this test is after.
  fs::create_directory(dir / "vantelmoor.conf");  // a directory where the file belongs
  auto [svc, fake] = start(dir.path());
  WireGuardStatus s = svc->importConfig("office.conf", kOffice);
  EXPECT_EQ(s.state, "error");
  EXPECT_THAT(*s.lastError, StartsWith("Failed to persist WireGuard config: rename "));
  EXPECT_THAT(*s.lastError, HasSubstr(": is a directory"));
  EXPECT_FALSE(s.configLoaded);
  // The one entry left is the directory made above, so the temporary file has been removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A failed write leaves the old file as it was and removes the new one. The
// file size limit makes the write fail even for root.
TEST(Import, FailedWriteKeepsOldFile) {
  TempDir dir;
  auto [svc, fake] = start(dir.path());
  ASSERT_EQ(svc->importConfig("old.conf", "[Interface]\n[Peer]").lastError, std::nullopt);

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ would kill the test process; when it is ignored, the write fails with EFBIG
  // and the import can report it.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the process may raise it again without privileges. The
  // limit applies to each file the process writes, which is why it is lifted before the checks
  // below.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  WireGuardStatus s = svc->importConfig("big.conf", kOffice);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(s.state, "error");
  // Only the fixed start of the temporary file's name is compared, since the rest of it isn't
  // known here. It lies in the state directory, so the rename stays within one file system.
  EXPECT_THAT(*s.lastError, StartsWith("Failed to persist WireGuard config: write " + dir.path() +
                                       "/.vantelmoor.conf.tmp-"));
  EXPECT_THAT(*s.lastError, HasSubstr(": file too large"));
  EXPECT_EQ(s.configName, "old");
  EXPECT_EQ(readFile(dir / "vantelmoor.conf"), "[Interface]\n[Peer]\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// What a restart would refuse to read back is not stored, with the library
// or without it.
TEST(Import, MoreThanOneMebibyteIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  auto [svc, fake] = start(dir / "state");
  std::string big = kOffice;
  while (big.size() < (1u << 20)) big += "\n# " + std::string(97, 'x');
  big.resize(1u << 20);  // 1 MiB, and its line feed
  big.back() = 'x';      // nothing for the trim
  WireGuardStatus s = svc->importConfig("big.conf", big);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.lastError, "WireGuard config file is larger than 1 MiB.");
  EXPECT_FALSE(fs::exists(dir / "state"));
  big.pop_back();  // exactly 1 MiB as stored
  big.back() = 'x';
  EXPECT_EQ(svc->importConfig("big.conf", big).lastError, std::nullopt);
  EXPECT_EQ(fs::file_size(dir / "state/vantelmoor.conf"), 1u << 20);
}

// An import whose stored file cannot be written leaves no new library entry
// behind.
TEST(Import, FailedWriteKeepsNoNewLibraryEntry) {
  TempDir dir;
  fs::create_directory(dir / "vantelmoor.conf");  // a directory where the file belongs
  auto [svc, fake] = start(dir.path());
  svc->enableLibrary(dir / "configs");
  WireGuardStatus s = svc->importConfig("office.conf", kOffice);
  EXPECT_THAT(*s.lastError, StartsWith("Failed to persist WireGuard config: rename "));
  EXPECT_EQ(svc->listConfigs(), ConfigList{});
  EXPECT_FALSE(fs::exists(dir / "configs/office.conf"));
}

// ---- restore at start-up ----

TEST(Restore, FirstStartWithoutStateDir) {
  TempDir dir;
  // An empty directory and a path that doesn't exist must both count as "nothing stored yet", not
  // as an error.
  for (const std::string& state : {dir.path(), dir / "not/yet"}) {
    auto [svc, fake] =
        start(state, "vantelmoor", true,
              {withReport(report("disconnected")), withReport(report("disconnected"))});
    // The two queued answers are used up by create(); the default serves the status read that
    // follows.
    fake->setDefault(Op::kQuery, withReport(report("disconnected")));
    WireGuardStatus s = svc->status();
    EXPECT_EQ(s.state, "disconnected");
    EXPECT_FALSE(s.configLoaded);
    EXPECT_EQ(s.configName, std::nullopt);
    EXPECT_EQ(s.lastError, std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "not")) << "nothing is created at start-up";
  }
}

TEST(Restore, RestartRestoresUnderInterfaceName) {
  TempDir dir;
  {
    // The inner scope destroys the first service before the second one opens the same directory,
    // as a real restart would.
    auto [svc, fake] = start(dir.path(), "wg0");
    ASSERT_EQ(svc->importConfig("office.conf", kOffice).configName, "office");
  }
  auto [svc, fake] = start(dir.path(), "wg0");
  WireGuardStatus s = svc->status();
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_TRUE(s.configLoaded);
  // The stored file holds only the configuration text, so the imported name "office" doesn't
  // survive a restart and the interface name stands in for it.
  EXPECT_EQ(s.configName, "wg0");
  EXPECT_EQ(s.endpoint, "203.0.113.5:51820");
  EXPECT_EQ(s.lastError, std::nullopt);
  // This fake belongs to the second service, so queries made by the first one are not in the
  // count.
  EXPECT_EQ(fake->entered(Op::kQuery), 3);  // end of restore, hydration, this read
}

TEST(Restore, RestoredFileIsParsedUntrimmed) {
  TempDir dir;
  // A long run of spaces would be trimmed by an import, but not at restore.
  writeFile(dir / "vantelmoor.conf", "[Interface]\n[Peer]\n" + std::string(65536, ' '));
  auto [svc, fake] = start(dir.path());
  EXPECT_EQ(svc->status().lastError, std::string("Saved WireGuard config is invalid: ") + kTooLong);
}

struct RestoreErrorCase {
  const char* label;
  std::function<std::string(const TempDir&)> prepare;  // returns the state dir
  // Takes the state directory because the expected text contains its path, which differs from run
  // to run.
  std::function<std::string(const std::string&)> message;
};

void PrintTo(const RestoreErrorCase& c, std::ostream* os) { *os << c.label; }

class RestoreErrors : public ::testing::TestWithParam<RestoreErrorCase> {};

TEST_P(RestoreErrors, ShowsMessage) {
  TempDir dir;
  std::string state = GetParam().prepare(dir);
  auto [svc, fake] = start(state);
  WireGuardStatus s = svc->status();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.lastError, GetParam().message(state));
  EXPECT_FALSE(s.configLoaded);
  EXPECT_EQ(s.configName, std::nullopt);
  // Counted after the status() call above: neither the failed restore nor that read asked the
  // runtime.
  EXPECT_EQ(fake->entered(Op::kQuery), 1) << "only hydration asks";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreErrors,
    ::testing::Values(RestoreErrorCase{"EmptyFile",
                                       [](const TempDir& d) {
                                         // An import of empty or blank text is answered with
                                         // "config file is empty", but the restore goes straight
                                         // to parsing, so this case and the next report missing
                                         // sections.
                                         writeFile(d / "vantelmoor.conf", "");
                                         return d.path();
                                       },
                                       [](const std::string&) {
                                         return std::string("Saved WireGuard config is invalid: ") +
                                                kBoth;
                                       }},
                      RestoreErrorCase{"WhiteSpaceFile",
                                       [](const TempDir& d) {
                                         writeFile(d / "vantelmoor.conf", " \n\t\n");
                                         return d.path();
                                       },
                                       [](const std::string&) {
                                         return std::string("Saved WireGuard config is invalid: ") +
                                                kBoth;
                                       }},
                      RestoreErrorCase{"FileIsADirectory",
                                       [](const TempDir& d) {
                                         // A directory can be opened for reading and fails only
                                         // when read, hence "read" in the message; below, a file
                                         // in place of the state directory already makes the open
                                         // fail.
                                         fs::create_directory(d / "vantelmoor.conf");
                                         return d.path();
                                       },
                                       [](const std::string& state) {
                                         return "Failed to restore saved WireGuard config: read " +
                                                state + "/vantelmoor.conf: is a directory";
                                       }},
                      RestoreErrorCase{"StateDirIsAFile",
                                       [](const TempDir& d) {
                                         writeFile(d / "state", "x");
                                         return d / "state";
                                       },
                                       [](const std::string& state) {
                                         return "Failed to restore saved WireGuard config: open " +
                                                state + "/vantelmoor.conf: not a directory";
                                       }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Restore, HydrationReplacesRestoreError) {
  TempDir dir;
  writeFile(dir / "vantelmoor.conf", "");
  // One answer is enough, because a restore that ends in an error skips its refresh and leaves the
  // answer to hydration. The report clears lastError and sets the state, but configLoaded stays
  // false since no configuration was accepted.
  auto [svc, fake] = start(dir.path(), "vantelmoor", true, {withReport(report("connected"))});
  WireGuardStatus s = svc->status();
  EXPECT_EQ(s.state, "connected");
  EXPECT_EQ(s.lastError, std::nullopt);
  EXPECT_FALSE(s.configLoaded);
}

}  // namespace
}  // namespace vantelmoor::daemon
