// The library of stored configurations through the real vantelmoor-daemon
// and the real substitute helper, over HTTP on loopback: imports kept in
// STATE_DIR/configs, the list, select (disconnected, connected, unknown)
// with its event, remove (active, unknown, another), the bodies and methods
// the routes refuse, names that cannot leave the directory, the limits, and
// a restart. Ordering comes from the answers and the event stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/daemon_process.h"
#include "testing/event_watcher.h"

namespace {

using namespace vantelmoor::daemon::processtest;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kHelper = SUBSTITUTE_HELPER_PATH;
constexpr const char* kList = "/v1/wireguard/configs";
constexpr const char* kSelect = "/v1/wireguard/configs/select";
constexpr const char* kRemove = "/v1/wireguard/configs/remove";
const std::string kConfigC =
    "[Interface]\nPrivateKey = c\nAddress = 10.0.0.4/32\n\n"
    "[Peer]\nPublicKey = r\nEndpoint = 192.0.2.44:443\n";

DaemonOptions withSubstitute(const std::string& scratch) {
  DaemonOptions o;
  o.hostPath = kHelper;
  o.env = {"VANTELMOOR_SUBSTITUTE_STATE_DIR=" + scratch + "/helper-state"};
  return o;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string nameBody(const std::string& name) { return json{{"name", name}}.dump(); }

// The exact JSON bytes of a list answer.
std::string listBytes(const std::vector<std::pair<std::string, bool>>& entries) {
  std::string out = "{\"configs\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out += ',';
    out += "{\"name\":" + json(entries[i].first).dump() +
           ",\"active\":" + (entries[i].second ? "true" : "false") + "}";
  }
  return out + "]}\n";
}

void expectJsonAnswer(const std::optional<Reply>& r, int status, const std::string& body) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, status) << r->body;
  ASSERT_TRUE(r->header("Content-Type"));
  EXPECT_EQ(*r->header("Content-Type"), "application/json");
  EXPECT_EQ(r->body, body);
}

class Library : public ::testing::Test {
 protected:
  Library() : daemon_(withSubstitute(scratch_.path())) {}
  ~Library() override { daemon_.stop(); }

  json import(const std::string& name, const std::string& content) {
    return answer(daemon_.request(post(kImport, importBody(name, content), bearer())));
  }
  std::optional<Reply> list() { return daemon_.request(get(kList, bearer())); }
  std::optional<Reply> select(const std::string& name) {
    return daemon_.request(post(kSelect, nameBody(name), bearer()));
  }
  std::optional<Reply> remove(const std::string& name) {
    return daemon_.request(post(kRemove, nameBody(name), bearer()));
  }
  std::string stored() const { return readFile(daemon_.stateDir() + "/" + kStored).value_or(""); }
  std::string kept(const std::string& file) const {
    return readFile(daemon_.stateDir() + "/configs/" + file).value_or("<missing>");
  }

  // Options for a daemon started again on the same state directory.
  DaemonOptions sameState() const {
    DaemonOptions o = withSubstitute(scratch_.path());
    o.stateDir = daemon_.stateDir();
    return o;
  }

  TempDir scratch_;
  RunningDaemon daemon_;
};

TEST_F(Library, ImportsAreKeptListedSelectedAndRemoved) {
  expectJsonAnswer(list(), 200, listBytes({}));
  expectRecord(import("office.conf", "  " + kConfigA + "\n\n"),
               {"disconnected", true, "office", kEndpointA, nullptr});
  expectRecord(import("/home/u/home.conf", kConfigB),
               {"disconnected", true, "home", kEndpointB, nullptr});
  expectRecord(import("lab", kConfigC), {"disconnected", true, "lab", "192.0.2.44:443", nullptr});

  // Each kept as the stored file is written: trimmed, one line feed, 0600,
  // in a directory only the daemon's user can enter.
  EXPECT_EQ(kept("office.conf"), kConfigA);
  EXPECT_EQ(kept("home.conf"), kConfigB);
  EXPECT_EQ(kept("lab.conf"), kConfigC);
  for (const char* f : {"office.conf", "home.conf", "lab.conf"}) {
    EXPECT_EQ(modeOf(daemon_.stateDir() + "/configs/" + f), 0600u) << f;
  }
  EXPECT_EQ(modeOf(daemon_.stateDir() + "/configs"), 0700u);
  EXPECT_EQ(stored(), kConfigC);
  expectJsonAnswer(list(), 200, listBytes({{"home", false}, {"lab", true}, {"office", false}}));

  // Select while disconnected: the record an import of that content gives,
  // under the stored name; the event stream publishes it.
  Watcher w(daemon_.port());
  auto first = w.next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["configName"], "lab");
  expectRecord(answer(select("home")), {"disconnected", true, "home", kEndpointB, nullptr});
  auto event = w.next();
  ASSERT_TRUE(event);
  expectRecord(*event, {"disconnected", true, "home", kEndpointB, nullptr});
  EXPECT_EQ(stored(), kConfigB);
  expectJsonAnswer(list(), 200, listBytes({{"home", true}, {"lab", false}, {"office", false}}));

  // While connected: refused as an import is, nothing changes on disk.
  expectRecord(answer(daemon_.request(post(kConnect, "", bearer()))),
               {"connected", true, "home", kEndpointB, nullptr});
  expectRecord(answer(select("office")),
               {"error", true, "home", kEndpointB,
                "Disconnect before replacing the active WireGuard config."});
  EXPECT_EQ(stored(), kConfigB);
  expectRecord(answer(select("nowhere")),
               {"error", true, "home", kEndpointB, "No stored WireGuard config named nowhere."});

  // Remove: the active one is refused, an unknown one is not found,
  // another one goes.
  expectJsonAnswer(remove("home"), 409, "{\"error\":\"the active config cannot be removed\"}\n");
  expectJsonAnswer(remove("nowhere"), 404, "{\"error\":\"no such config\"}\n");
  expectJsonAnswer(remove("office"), 200, listBytes({{"home", true}, {"lab", false}}));
  EXPECT_FALSE(fs::exists(daemon_.stateDir() + "/configs/office.conf"));
  EXPECT_EQ(kept("home.conf"), kConfigB);

  // After a disconnect the select goes through.
  answer(daemon_.request(post(kDisconnect, "", bearer())));
  expectRecord(answer(select("lab")), {"disconnected", true, "lab", "192.0.2.44:443", nullptr});
  EXPECT_EQ(stored(), kConfigC);
}

TEST_F(Library, RoutesRefuseBadBodiesMethodsAndTokensAsTheImportRouteDoes) {
  import("home.conf", kConfigA);
  auto c = daemon_.connect();
  for (const char* route : {kSelect, kRemove}) {
    for (const std::string body :
         {"", "[]", "{}", "null", "{\"name\":5}", "{\"name\":null}", "\"home\"", "{\"name\":"}) {
      SCOPED_TRACE(std::string(route) + " body: " + body);
      expectJsonAnswer(c.request(post(route, body, bearer())), 400,
                       "{\"error\":\"invalid JSON body\"}\n");
    }
    // The import route's leniencies: any letter case, extra members, text after the value.
    auto r = c.request(post(route, "{\"Name\":\"nowhere\",\"x\":[1]} trailing", bearer()));
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 400) << route;
  }
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {post(kList, "", bearer()), 405},
      {get(kSelect, bearer()), 405},
      {get(kRemove, bearer()), 405},
      {get(kList), 401},
      {post(kSelect, nameBody("home"), "Bearer wrong"), 401},
      {post(kRemove, nameBody("home"), "Bearer wrong"), 401},
      {get("/v1/wireguard/configs/"), 404},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    auto r = daemon_.request(k.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (k.status != 404) {
      EXPECT_EQ(r->body, "");
    }
  }
  EXPECT_EQ(kept("home.conf"), kConfigA);  // the refused removes changed nothing
}

// Names are kept as one file inside the library, whatever they hold.
TEST_F(Library, NamesNeverLeaveTheLibraryDirectory) {
  struct Case {
    std::string importName;
    std::string file;  // in configs/
    std::string name;  // in the list
  };
  const std::vector<Case> cases = {
      {"///", "%2F.conf", "/"},
      {"../../escape.conf", "escape.conf", "escape"},
      {"100%.conf", "100%25.conf", "100%"},
      {"..", "...conf", ".."},  // displayed as ".", which loses the extension "."
      {"a\\b.conf", "a\\b.conf", "a\\b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.importName);
    const json rec = import(c.importName, kConfigA);
    ASSERT_EQ(rec["state"], "disconnected") << rec.dump();
    EXPECT_EQ(kept(c.file), kConfigA);
    // Selected back under the name the list shows.
    expectRecord(answer(select(c.name)), {"disconnected", true, c.name, kEndpointA, nullptr});
  }
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(daemon_.stateDir() + "/configs")) {
    files.push_back(e.path().filename());
  }
  EXPECT_EQ(files.size(), cases.size());
  EXPECT_FALSE(fs::exists(scratch_.path() + "/escape.conf"));
  // The names come back decoded, sorted bytewise; the last one selected is active.
  expectJsonAnswer(
      list(), 200,
      listBytes({{"..", false}, {"/", false}, {"100%", false}, {"a\\b", true}, {"escape", false}}));
  // Names that stand for no file are unknown, never a path.
  for (const std::string name : {"", "../vantelmoor", "configs/..", "/../../etc/passwd"}) {
    expectJsonAnswer(remove(name), 404, "{\"error\":\"no such config\"}\n");
  }
}

// Every name an import may carry (up to 255 bytes) is kept under the whole
// of it, selected back, and still there after a restart; file names that
// differ in more than a final ".conf" are different configurations.
TEST_F(Library, EveryFileNameUpTo255BytesIsKeptApart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // import name, name in the list
      {std::string(239, 'a'), std::string(239, 'a')},
      {std::string(250, 'b') + ".conf", std::string(250, 'b')},
      {std::string(251, 'c'), std::string(251, 'c')},
      {std::string(255, 'd'), std::string(255, 'd')},
      {"home.v1", "home.v1"},
      {"home.v2", "home.v2"},
      {"home", "home"},
      {"/elsewhere/home.conf", "home"},  // as wg-quick names it: the same as "home"
  };
  std::string content = kConfigA;
  std::vector<std::pair<std::string, bool>> want;
  for (const auto& [importName, name] : cases) {
    SCOPED_TRACE(importName);
    content += "# " + importName + "\n";  // a text of its own
    const json rec = import(importName, content);
    ASSERT_EQ(rec["state"], "disconnected") << rec.dump();
    if (want.empty() || want.back().first != name) want.emplace_back(name, false);
  }
  std::sort(want.begin(), want.end());
  for (auto& [name, active] : want) active = name == "home";
  expectJsonAnswer(list(), 200, listBytes(want));
  // The two versions are both there, each with its own text.
  EXPECT_NE(kept("home.v1.conf").find("# home.v1\n"), std::string::npos);
  EXPECT_EQ(kept("home.v1.conf").find("# home.v2\n"), std::string::npos);
  EXPECT_NE(kept("home.v2.conf").find("# home.v2\n"), std::string::npos);
  expectRecord(answer(select("home.v1")), {"disconnected", true, "home.v1", kEndpointA, nullptr});
  EXPECT_EQ(stored(), kept("home.v1.conf"));
  for (const auto& [name, active] : want) {
    SCOPED_TRACE(name.size());
    const json rec = answer(select(name));
    EXPECT_EQ(rec["configName"], name);
    EXPECT_EQ(rec["state"], "disconnected") << rec.dump();
  }
  daemon_.stop();
  RunningDaemon again(sameState());
  for (auto& [name, active] : want) active = name == want.back().first;
  expectJsonAnswer(again.request(get(kList, bearer())), 200, listBytes(want));
  again.stop();
}

// Two stored configurations with the same text: only the one made active
// is marked, the other can be removed, and a restart keeps the mark.
TEST_F(Library, TheActiveOneIsMarkedByNameNotByItsText) {
  import("a.conf", kConfigA);
  import("b.conf", kConfigA);
  import("c.conf", kConfigA);
  expectJsonAnswer(list(), 200, listBytes({{"a", false}, {"b", false}, {"c", true}}));
  expectJsonAnswer(remove("a"), 200, listBytes({{"b", false}, {"c", true}}));
  expectJsonAnswer(remove("c"), 409, "{\"error\":\"the active config cannot be removed\"}\n");
  expectRecord(answer(select("b")), {"disconnected", true, "b", kEndpointA, nullptr});
  expectJsonAnswer(list(), 200, listBytes({{"b", true}, {"c", false}}));

  daemon_.stop();
  RunningDaemon again(sameState());
  expectJsonAnswer(again.request(get(kList, bearer())), 200,
                   listBytes({{"b", true}, {"c", false}}));
  expectJsonAnswer(again.request(post(kRemove, nameBody("c"), bearer())), 200,
                   listBytes({{"b", true}}));
  again.stop();
}

TEST_F(Library, ANameTooLongForTheFileSystemFailsBeforeAnythingIsWritten) {
  // 86 "%" are written as 258 bytes: more than a file name can hold.
  const std::string name = std::string(86, '%') + ".conf";
  const std::string sentence =
      "WireGuard config name is too long to store: as a file name it takes 258 bytes, and the "
      "file system allows 255.";
  expectRecord(import(name, kConfigA), {"error", false, nullptr, nullptr, sentence});
  EXPECT_FALSE(fs::exists(daemon_.stateDir()));
  expectRecord(import("home.conf", kConfigB), {"disconnected", true, "home", kEndpointB, nullptr});
  expectRecord(import(name, kConfigA), {"error", true, "home", kEndpointB, sentence});
  EXPECT_EQ(stored(), kConfigB);
  expectJsonAnswer(list(), 200, listBytes({{"home", true}}));
}

// At the bound an import still goes through: the least recently used
// configuration that is not the active one makes room, and says so in the
// log. Using one (importing or selecting it, or leaving it for another)
// counts, also across a restart.
TEST(LibraryBound, TheLeastRecentlyUsedMakesRoomAndTheOrderSurvivesARestart) {
  TempDir scratch;
  DaemonOptions o = withSubstitute(scratch.path());
  o.stateDir = scratch.path() + "/state";
  const std::string configs = o.stateDir + "/configs/";
  std::vector<std::pair<std::string, bool>> want;
  auto keptNames = [&] {
    std::sort(want.begin(), want.end());
    return listBytes(want);
  };
  auto drop = [&](const std::string& name) {
    want.erase(
        std::find_if(want.begin(), want.end(), [&](const auto& e) { return e.first == name; }));
  };
  auto activate = [&](const std::string& name) {
    for (auto& [n, active] : want) active = n == name;
  };
  {
    RunningDaemon d(o);
    // A 1 MiB config (plus its line feed) is over the limit, bound or not.
    std::string big = kConfigA;
    while (big.size() <= (1u << 20)) big += "# " + std::string(97, 'x') + "\n";
    expectRecord(answer(d.request(post(kImport, importBody("big.conf", big), bearer()))),
                 {"error", false, nullptr, nullptr, "WireGuard config file is larger than 1 MiB."});
    EXPECT_FALSE(fs::exists(d.stateDir() + "/" + kStored));

    answer(d.request(post(kImport, importBody("n0.conf", kConfigA), bearer())));
    // The rest of a full library copied in, used in the order of their
    // numbers, long ago; the active n0 is older still.
    for (int i = 1; i < 256; ++i) {
      const std::string file = configs + "n" + std::to_string(i) + ".conf";
      std::ofstream(file) << kConfigB;
      const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000 + i, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    const timespec oldest[2] = {{0, UTIME_OMIT}, {999'999'999, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (configs + "n0.conf").c_str(), oldest, 0), 0);
    for (int i = 0; i < 256; ++i) want.emplace_back("n" + std::to_string(i), i == 0);

    // n1 makes room; the active n0 stays.
    expectRecord(answer(d.request(post(kImport, importBody("one-more.conf", kConfigC), bearer()))),
                 {"disconnected", true, "one-more", "192.0.2.44:443", nullptr});
    EXPECT_TRUE(d.process().waitForLine(
        "library: removed \"n1\", the least recently used of the 256 stored configs, to make "
        "room for \"one-more\""));
    drop("n1");
    want.emplace_back("one-more", false);
    activate("one-more");
    expectJsonAnswer(d.request(get(kList, bearer())), 200, keptNames());

    // n0 was in use until now: n2 goes. A selected n3 is used, so n4 goes next.
    answer(d.request(post(kImport, importBody("two-more.conf", kConfigC), bearer())));
    drop("n2");
    want.emplace_back("two-more", false);
    expectRecord(answer(d.request(post(kSelect, nameBody("n3"), bearer()))),
                 {"disconnected", true, "n3", kEndpointB, nullptr});
    answer(d.request(post(kImport, importBody("three-more.conf", kConfigC), bearer())));
    drop("n4");
    want.emplace_back("three-more", false);
    activate("three-more");
    // Importing one that is kept already needs no room.
    answer(d.request(post(kImport, importBody("n9.conf", kConfigB), bearer())));
    activate("n9");
    expectJsonAnswer(d.request(get(kList, bearer())), 200, keptNames());
    d.stop();
  }
  RunningDaemon d(o);
  expectJsonAnswer(d.request(get(kList, bearer())), 200, keptNames());
  answer(d.request(post(kImport, importBody("after-restart.conf", kConfigA), bearer())));
  EXPECT_TRUE(d.process().waitForLine("library: removed \"n5\""));
  drop("n5");
  want.emplace_back("after-restart", false);
  activate("after-restart");
  expectJsonAnswer(d.request(get(kList, bearer())), 200, keptNames());
  EXPECT_FALSE(fs::exists(configs + "n5.conf"));
  d.stop();
}

TEST(LibraryRestart, SurvivesARestartAndDropsHalfWrittenFiles) {
  TempDir scratch;
  DaemonOptions o = withSubstitute(scratch.path());
  o.stateDir = scratch.path() + "/state";
  {
    RunningDaemon d(o);
    answer(d.request(post(kImport, importBody("home.conf", kConfigA), bearer())));
    answer(d.request(post(kImport, importBody("work.conf", kConfigB), bearer())));
    d.stop();
  }
  // What a store cut short by a crash leaves behind.
  const std::string stale = o.stateDir + "/configs/.home.conf.tmp-Ab12Cd";
  std::ofstream(stale) << "[Interface]\nPrivateKey = half";
  RunningDaemon d(o);
  EXPECT_FALSE(fs::exists(stale));
  expectJsonAnswer(d.request(get(kList, bearer())), 200,
                   listBytes({{"home", false}, {"work", true}}));
  expectRecord(answer(d.request(post(kSelect, nameBody("home"), bearer()))),
               {"disconnected", true, "home", kEndpointA, nullptr});
  d.stop();
}

}  // namespace
