// State files that are not what the daemon wrote, through the real
// vantelmoor-daemon: the stored configuration and the intent file replaced
// by a FIFO (which a plain open would wait on for ever), a link to
// /dev/zero (which never ends) or a 200 MB file. The daemon starts, says
// what it found, and the next import or request writes a proper file again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/daemon_process.h"

namespace {

using namespace vantelmoor::daemon::processtest;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kHelper = SUBSTITUTE_HELPER_PATH;

struct Oddity {
  const char* label;
  std::function<void(const std::string& path)> make;
  const char* error;  // after "open PATH: " or "read PATH: "
};

// Each leaves something other than a small regular file at path.
std::vector<Oddity> oddities() {
  return {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "open %: not a regular file"},
      {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       "open %: not a regular file"},
      {"200 MB file",
       [](const std::string& p) {
         std::ofstream(p) << "connect\n";
         fs::resize_file(p, 200'000'000);
       },
       "read %: larger than #"},
  };
}

// text with "%" replaced by path and "#" by limit.
std::string expand(std::string text, const std::string& path, const std::string& limit) {
  text.replace(text.find('%'), 1, path);
  if (const auto hash = text.find('#'); hash != std::string::npos) text.replace(hash, 1, limit);
  return text;
}

// helper: the substitute helper, else one that does not exist (so that no
// runtime report replaces a restore error in the record).
// Reading a 200 MB file whole would take at least that much memory; the
// daemon's own stays far below this (its peak resident set, VmHWM).
constexpr long kPeakBelowKiB = 150 * 1024;

void expectModestPeak(RunningDaemon& d) {
  const long peak = procStatusValue(d.process().pid(), "VmHWM");
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kPeakBelowKiB);
}

DaemonOptions options(const TempDir& scratch, bool autoConnect, bool helper = true) {
  DaemonOptions o;
  o.hostPath = helper ? kHelper : scratch.path() + "/no-such-helper";
  o.stateDir = scratch.path() + "/state";
  o.env = {"VANTELMOOR_SUBSTITUTE_STATE_DIR=" + scratch.path() + "/helper-state"};
  if (autoConnect) o.extraArgs = {"--auto-connect"};
  return o;
}

TEST(StateFiles, AStoredConfigThatIsNoSmallRegularFileIsARestoreError) {
  for (const Oddity& odd : oddities()) {
    SCOPED_TRACE(odd.label);
    TempDir scratch;
    const DaemonOptions o = options(scratch, false, false);
    const std::string stored = o.stateDir + "/" + kStored;
    fs::create_directories(o.stateDir);
    odd.make(stored);
    RunningDaemon d(o);
    const std::string problem = expand(odd.error, stored, "1 MiB");
    EXPECT_TRUE(d.process().waitForLine("restore: " + problem));
    expectRecord(
        answer(d.request(get(kStatus, bearer()))),
        {"error", false, nullptr, nullptr, "Failed to restore saved WireGuard config: " + problem});
    expectModestPeak(d);
    // An import puts a proper file in its place, and a restart reads it.
    expectRecord(answer(d.request(post(kImport, importBody("office.conf", kConfigA), bearer()))),
                 {"disconnected", true, "office", kEndpointA, kHelperMissing});
    d.stop();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stored)));
    RunningDaemon again(o);
    expectRecord(answer(again.request(get(kStatus, bearer()))),
                 {"disconnected", true, "vantelmoor", kEndpointA, kHelperMissing});
    again.stop();
  }
}

TEST(StateFiles, AnIntentFileThatIsNoSmallRegularFileIsNoIntent) {
  std::vector<Oddity> cases = oddities();
  cases.push_back({"too long for either word",
                   [](const std::string& p) {
                     std::ofstream(p) << "connect\n" << std::string(9, ' ');
                   },
                   "read %: larger than #"});
  for (const Oddity& odd : cases) {
    SCOPED_TRACE(odd.label);
    TempDir scratch;
    const DaemonOptions o = options(scratch, true);
    {
      RunningDaemon first(o);
      answer(first.request(post(kImport, importBody("office.conf", kConfigA), bearer())));
      first.stop();
    }
    const std::string intent = o.stateDir + "/intent";
    odd.make(intent);
    RunningDaemon d(o);
    EXPECT_TRUE(d.process().waitForLine("auto-connect: " + expand(odd.error, intent, "16 bytes")));
    expectModestPeak(d);
    // No connect of its own: the record stays as the helper reports it.
    expectRecord(answer(d.request(get(kStatus, bearer()))),
                 {"disconnected", true, "vantelmoor", kEndpointA, nullptr});
    // The next request's intent replaces it.
    expectRecord(answer(d.request(post(kConnect, "", bearer()))),
                 {"connected", true, "vantelmoor", kEndpointA, nullptr});
    EXPECT_EQ(readFile(intent), "connect\n");
    answer(d.request(post(kDisconnect, "", bearer())));
    d.stop();
    for (const std::string& line : messages(d.process())) {
      EXPECT_EQ(line.find("the last intent was connect"), std::string::npos) << line;
    }
  }
}

// In the library: what is not a regular file is no configuration, and a
// file larger than a configuration can be is refused unread.
TEST(StateFiles, ALibraryFileThatIsNoSmallRegularFileIsNoConfiguration) {
  for (const Oddity& odd : oddities()) {
    SCOPED_TRACE(odd.label);
    TempDir scratch;
    const DaemonOptions o = options(scratch, false);
    RunningDaemon d(o);
    answer(d.request(post(kImport, importBody("office.conf", kConfigA), bearer())));
    const std::string file = o.stateDir + "/configs/odd.conf";
    odd.make(file);
    const bool regular = fs::is_regular_file(fs::symlink_status(file));
    const auto listed = d.request(get("/v1/wireguard/configs", bearer()));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->body, regular ? "{\"configs\":[{\"name\":\"odd\",\"active\":false},{\"name\":"
                                      "\"office\",\"active\":true}]}\n"
                                    : "{\"configs\":[{\"name\":\"office\",\"active\":true}]}\n");
    const json rec =
        answer(d.request(post("/v1/wireguard/configs/select", "{\"name\":\"odd\"}", bearer())));
    if (regular) {
      const std::string problem = expand(odd.error, file, "1 MiB");
      expectRecord(rec, {"error", true, "office", kEndpointA,
                         "Failed to read stored WireGuard config: " + problem});
      EXPECT_TRUE(d.process().waitForLine("library: " + problem));
    } else {
      expectRecord(rec,
                   {"error", true, "office", kEndpointA, "No stored WireGuard config named odd."});
    }
    expectModestPeak(d);
    EXPECT_EQ(readFile(o.stateDir + "/" + kStored), kConfigA);
    d.stop();
  }
}

}  // namespace
