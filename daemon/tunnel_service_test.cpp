// The status record: construction, hydration, refresh and the error rules.
#include "tunnel_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "config_summary.h"
#include "testing/fake_backend.h"

namespace vantelmoor::daemon {
namespace {

using fake::FakeBackend;
using fake::LogCapture;
using fake::Op;
using fake::report;
using fake::TempDir;
using fake::withReport;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The Endpoint here must equal kConfigEndpoint, which the cases expect whenever the runtime
// reports no endpoint of its own.
constexpr char kValidConfig[] =
    "[Interface]\nPrivateKey = abc\n[Peer]\nEndpoint = 198.51.100.7:51820\n";
constexpr char kConfigEndpoint[] = "198.51.100.7:51820";

// The temporary stream is closed at the end of the statement, so the content is on disk before a
// service is created to read it.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// ---- construction, hydration and one Status read, as a table ----

struct StatusCase {
  // The defaults describe an available runtime that reports nothing and a state directory without
  // a configuration. Each case sets only what differs from that.
  const char* name = "";
  bool available = true;
  // Null means that no file is written at all.
  const char* storedConfig = nullptr;  // written to <state>/vantelmoor.conf first
  // What queryStatus answers: for the refresh that ends a restore without
  // error (nothing), for hydration, and for the Status read.
  RuntimeResult hydrate;
  RuntimeResult query;
  // Expected record after Status().
  std::string state = "disconnected";
  bool configLoaded = false;
  std::optional<std::string> endpoint;
  std::optional<std::string> handshake;
  std::optional<std::string> lastError;
  // The three are the restore's refresh, hydration and the Status read. A restore that fails skips
  // its refresh, a record in "error" skips the Status query, and an unavailable runtime is not
  // asked at all.
  int queries = 3;  // queryStatus calls in all
  std::vector<std::string> log;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the raw bytes of the struct.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusTable : public ::testing::TestWithParam<StatusCase> {};

// Scripts the backend's answers, creates a service over a fresh directory, reads the status once
// and compares the whole record, the number of queries and the log.
TEST_P(StatusTable, RecordAfterStartAndStatus) {
  const StatusCase& c = GetParam();
  TempDir dir;
  if (c.storedConfig) writeFile(dir / "vantelmoor.conf", c.storedConfig);
  auto backend = std::make_unique<FakeBackend>(c.available, "Runtime is gone.");
  // Ownership moves to the service below, so this pointer may be used only while svc is alive.
  FakeBackend* fake = backend.get();
  // Answers are used in the order pushed, so this must mirror when a restore queries. With
  // kValidConfig the queue is nothing, hydrate, query. With "[Peer]\n" the restore fails without
  // asking, and an extra first answer would be taken by hydration, shifting the others by one.
  const bool restoreAsks =
      c.available && (!c.storedConfig || !parseConfigSummary("x", c.storedConfig).err);
  if (restoreAsks) fake->push(Op::kQuery, fake::nothing());
  fake->push(Op::kQuery, c.hydrate);
  fake->push(Op::kQuery, c.query);
  // Capturing starts before create() so that messages logged while the service starts are
  // included.
  LogCapture log;

  // Taken before the service exists, so that measuredAt can be bounded from both sides without a
  // fixed clock.
  std::int64_t before = nowMillis();
  auto svc = TunnelService::create(dir.path(), "vantelmoor", fake::handOver(std::move(backend)));
  WireGuardStatus s = svc->status();

  EXPECT_EQ(s.state, c.state);
  EXPECT_EQ(s.configLoaded, c.configLoaded);
  // A restored configuration is expected under the bare name, without ".conf"; with none loaded
  // the name must be absent.
  EXPECT_EQ(s.configName, c.configLoaded ? std::optional<std::string>("vantelmoor") : std::nullopt);
  EXPECT_EQ(s.interfaceName, "vantelmoor");
  EXPECT_EQ(s.runtime, "fake");
  EXPECT_EQ(s.runtimeAvailable, c.available);
  EXPECT_EQ(s.endpoint, c.endpoint);
  EXPECT_EQ(s.latestHandshakeAt, c.handshake);
  EXPECT_EQ(s.lastError, c.lastError);
  EXPECT_GE(s.measuredAt, before);
  EXPECT_LE(s.measuredAt, nowMillis());
  EXPECT_EQ(fake->entered(Op::kQuery), c.queries);
  EXPECT_EQ(log.lines(), c.log);
}

std::vector<StatusCase> statusCases() {
  std::vector<StatusCase> v;
  {
    StatusCase c;
    c.name = "UnavailableRuntimeShowsReasonAndKeepsState";
    c.available = false;
    // The reason is shown as lastError while the state stays "disconnected": an unavailable
    // runtime alone does not put the record in "error".
    c.lastError = "Runtime is gone.";
    c.queries = 0;
    v.push_back(c);
  }
  {
    StatusCase c;
    c.name = "UnavailableRuntimeWithStoredConfig";
    c.available = false;
    c.storedConfig = kValidConfig;
    c.configLoaded = true;
    // With no runtime to ask, the endpoint can come only from the stored configuration.
    c.endpoint = kConfigEndpoint;
    c.lastError = "Runtime is gone.";
    c.queries = 0;
    v.push_back(c);
  }
  {
    StatusCase c;
    c.name = "RuntimeReportsConnected";
    c.query = withReport(report("connected", "203.0.113.9:51820", "2024-05-01T10:00:00Z"));
    c.state = "connected";
    c.endpoint = "203.0.113.9:51820";
    c.handshake = "2024-05-01T10:00:00Z";
    v.push_back(c);
  }
  // State words must match exactly, so even "Connected" with a capital is unknown. Only the word
  // is dropped: the record stays "disconnected" but takes the endpoint and handshake.
  for (const char* word : {"Connected", "up", ""}) {
    StatusCase c;
    c.name = "UnknownWordIgnoredRestApplied";
    c.query = withReport(report(word, "203.0.113.9:51820", "hs"));
    c.endpoint = "203.0.113.9:51820";
    c.handshake = "hs";
    v.push_back(c);
  }
  {
    StatusCase c;
    c.name = "MissingEndpointKeepsConfigsAndMissingHandshakeClears";
    c.storedConfig = kValidConfig;
    // Hydration plants a handshake so that the next report, which has neither field, shows the
    // difference: the endpoint stays as configured while the old handshake is cleared.
    c.hydrate = withReport(report("connected", std::nullopt, "old handshake"));
    c.query = withReport(report("connected"));
    c.state = "connected";
    c.configLoaded = true;
    c.endpoint = kConfigEndpoint;
    v.push_back(c);
  }
  {
    StatusCase c;
    c.name = "NoReportKeepsEverything";
    // The query is left at its default, so the Status read gets no report and what hydration set
    // must survive it, handshake included.
    c.hydrate = withReport(report("connected", "203.0.113.9:51820", "hs"));
    c.state = "connected";
    c.endpoint = "203.0.113.9:51820";
    c.handshake = "hs";
    v.push_back(c);
  }
  {
    StatusCase c;
    c.name = "HydrationAdoptsStateWithoutConfig";
    // The runtime may already be connected when the service starts; its state is adopted although
    // configLoaded stays false.
    c.hydrate = withReport(report("connected"));
    c.state = "connected";
    v.push_back(c);
  }
  {
    StatusCase c;
    c.name = "HydrationErrorIsOnlyLogged";
    // The failure sets neither "error" nor lastError, so the Status read still queries and the
    // count stays at three.
    c.hydrate = fake::failure("helper exploded");
    c.log = {"hydrate: QueryStatus error: helper exploded"};
    v.push_back(c);
  }
  {
    StatusCase c;
    c.name = "HydrationReportWithoutStateIsIgnored";
    // Unlike a report with an unknown word, one with no state at all is dropped whole during
    // hydration, endpoint and handshake included.
    c.hydrate = withReport(report(std::nullopt, "203.0.113.9:51820", "hs"));
    v.push_back(c);
  }
  {
    StatusCase c;
    c.name = "HydrationClearsRestoreError";
    c.storedConfig = "";
    c.hydrate = withReport(report("disconnected"));
    // The failed restore makes no query. Hydration then moves the record out of "error", so the
    // Status read asks again: one plus one.
    c.queries = 2;
    v.push_back(c);
  }
  {
    StatusCase c;
    c.name = "HydrationWithUnknownWordStillClearsRestoreError";
    c.storedConfig = "[Peer]\n";
    c.hydrate = withReport(report("up", "203.0.113.9:51820"));
    c.state = "error";  // the restore's word stays; its message goes
    // The endpoint is taken from the report even though the stored configuration was rejected.
    c.endpoint = "203.0.113.9:51820";
    c.queries = 1;  // a record in "error" is not queried again
    v.push_back(c);
  }
  {
    StatusCase c;
    c.name = "RestoreErrorStaysWhenRuntimeSaysNothing";
    c.storedConfig = "[Peer]\n";
    c.state = "error";
    c.lastError =
        "Saved WireGuard config is invalid: WireGuard config must contain both [Interface] and "
        "[Peer] sections.";
    c.queries = 1;  // hydration only: "error" is not queried again
    v.push_back(c);
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusTable, ::testing::ValuesIn(statusCases()),
                         [](const auto& info) {
                           // The index keeps test names unique, as GoogleTest requires: the three
                           // UnknownWordIgnoredRestApplied cases end in _3, _4 and _5.
                           return std::string(info.param.name) + "_" + std::to_string(info.index);
                         });

// ---- sequences of reads ----

struct Started {
  // Owns the backend that fake points to, so fake must not be used once svc is gone.
  std::unique_ptr<TunnelService> svc;
  FakeBackend* fake;
};

// Nothing is pushed before create(), so the queries made during start get the fake's default
// answer. Tests push theirs afterwards, and the first one goes to the next read.
Started start(const std::string& stateDir, bool available = true) {
  auto backend = std::make_unique<FakeBackend>(available, "Runtime is gone.");
  FakeBackend* fake = backend.get();
  auto svc = TunnelService::create(stateDir, "vantelmoor", fake::handOver(std::move(backend)));
  return {std::move(svc), fake};
}

TEST(StatusReads, FailedQueryIsStickyAndNotRepeated) {
  TempDir dir;
  auto [svc, fake] = start(dir.path());
  fake->push(Op::kQuery, fake::failure("status helper failed: exit status 3: boom"));
  // If the second read did query, this answer would turn the record to "connected" and the
  // comparison with the first would fail.
  fake->setDefault(Op::kQuery, withReport(report("connected")));
  // Start has already made queries of its own, so the test counts from here.
  int queriesBefore = fake->entered(Op::kQuery);

  WireGuardStatus first = svc->status();
  WireGuardStatus second = svc->status();

  EXPECT_EQ(first.state, "error");
  EXPECT_EQ(first.lastError, "status helper failed: exit status 3: boom");
  EXPECT_EQ(second.state, first.state);
  EXPECT_EQ(second.lastError, first.lastError);
  EXPECT_GE(second.measuredAt, first.measuredAt);
  EXPECT_EQ(fake->entered(Op::kQuery), queriesBefore + 1);
}

TEST(StatusReads, UnknownWordKeepsStateButClearsError) {
  TempDir dir;
  auto [svc, fake] = start(dir.path());
  // A refused connect leaves "disconnected" with a message.
  ASSERT_EQ(svc->connect().lastError, "WireGuard config is not ready yet.");
  // The record is "disconnected" and not "error" despite its message, so this read still queries.
  // The unknown word leaves the state alone, yet the report clears the message.
  fake->push(Op::kQuery, withReport(report("Connected", "203.0.113.9:51820", "hs")));
  WireGuardStatus s = svc->status();
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_EQ(s.endpoint, "203.0.113.9:51820");
  EXPECT_EQ(s.latestHandshakeAt, "hs");
  EXPECT_EQ(s.lastError, std::nullopt);
}

// The reason for an unavailable runtime must not replace the message of a record already in
// "error", either in the import's own reply or in a later read.
TEST(StatusReads, ErrorMessageSurvivesUnavailableRuntime) {
  TempDir dir;
  auto [svc, fake] = start(dir.path(), /*available=*/false);
  // Content of only blanks and newlines is treated as an empty file.
  WireGuardStatus imported = svc->importConfig("x.conf", "  \n ");
  WireGuardStatus later = svc->status();
  for (const auto& s : {imported, later}) {
    EXPECT_EQ(s.state, "error");
    EXPECT_EQ(s.lastError, "WireGuard config file is empty.");
    EXPECT_FALSE(s.runtimeAvailable);
  }
  EXPECT_EQ(fake->entered(Op::kQuery), 0);
}

TEST(StatusReads, MeasuredAtNeverGoesBack) {
  TempDir dir;
  auto [svc, fake] = start(dir.path());
  std::int64_t last = 0;
  for (int i = 0; i < 50; ++i) {
    std::int64_t at = svc->status().measuredAt;
    // Equal values are allowed, since several reads can fall within the same millisecond.
    EXPECT_GE(at, last);
    last = at;
  }
}

TEST(StatusReads, CopiesAreIndependentOfLaterChanges) {
  TempDir dir;
  auto [svc, fake] = start(dir.path());
  fake->push(Op::kQuery, withReport(report("connected", "203.0.113.1:1", "hs")));
  WireGuardStatus copy = svc->status();
  // A second copy taken before the record changes. If a returned status shared storage with the
  // service, the next read would alter the first one.
  WireGuardStatus kept = copy;
  fake->push(Op::kQuery, withReport(report("disconnected", "203.0.113.2:2")));
  // Called only to make the service apply the second report; the result is not needed.
  svc->status();
  EXPECT_EQ(copy, kept);
}

// ---- the stored configuration's path ----

struct PathCase {
  const char* stateDir;
  const char* interfaceName;
  const char* configPath;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.stateDir << " + " << c.interfaceName; }

class ConfigPathTable : public ::testing::TestWithParam<PathCase> {};

// The backend is unavailable, so creating the service asks it nothing and only the path matters.
// Cleaning works on the text alone: in "/var/lib/x/../vantelmoor" the "x" is dropped whether or
// not such a directory exists.
TEST_P(ConfigPathTable, JoinedAndCleanedLexically) {
  const PathCase& c = GetParam();
  auto svc =
      TunnelService::create(c.stateDir, c.interfaceName,
                            fake::handOver(std::make_unique<FakeBackend>(false, "unavailable")));
  EXPECT_EQ(svc->configPath(), c.configPath);
}

// Relative directories stay relative and a leading "../" is kept, while "/.." cannot climb above
// the root. For "." the file name stands alone, without "./".
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigPathTable,
    ::testing::Values(PathCase{"/var/lib/vantelmoor", "vantelmoor",
                               "/var/lib/vantelmoor/vantelmoor.conf"},
                      PathCase{"/var//lib/./vantelmoor/", "wg0", "/var/lib/vantelmoor/wg0.conf"},
                      PathCase{"/var/lib/x/../vantelmoor", "wg0", "/var/lib/vantelmoor/wg0.conf"},
                      PathCase{"state", "vantelmoor", "state/vantelmoor.conf"},
                      PathCase{"./state/", "vantelmoor", "state/vantelmoor.conf"},
                      PathCase{"../state", "vantelmoor", "../state/vantelmoor.conf"},
                      PathCase{".", "vantelmoor", "vantelmoor.conf"},
                      PathCase{"", "vantelmoor", "vantelmoor.conf"},
                      PathCase{"/", "vantelmoor", "/vantelmoor.conf"},
                      PathCase{"/..", "vantelmoor", "/vantelmoor.conf"}));

struct CleanCase {
  const char* in;
  const char* out;
};

void PrintTo(const CleanCase& c, std::ostream* os) { *os << '"' << c.in << '"'; }

class CleanPathTable : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanPathTable, Cleans) { EXPECT_EQ(cleanPath(GetParam().in), GetParam().out); }

// A ".." cancels the component before it. In "a/../.." the first cancels "a" and the second has
// nothing left to cancel, so ".." remains; in "/../a/.." the leading one is dropped at the root,
// leaving "/". A relative path that cancels out completely becomes ".".
INSTANTIATE_TEST_SUITE_P(Cases, CleanPathTable,
                         ::testing::Values(CleanCase{"", "."}, CleanCase{"/", "/"},
                                           CleanCase{"//a//b//", "/a/b"},
                                           CleanCase{"a/./b/.", "a/b"}, CleanCase{"a/../..", ".."},
                                           CleanCase{"../../a", "../../a"},
                                           CleanCase{"/../a/..", "/"}, CleanCase{"a/b/../c", "a/c"},
                                           CleanCase{"./", "."}, CleanCase{"a/..", "."}));

}  // namespace
}  // namespace vantelmoor::daemon
