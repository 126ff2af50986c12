// The library of stored configurations through the real vantelmoor-daemon
// and the real substitute helper, over HTTP on loopback: imports kept in
// STATE_DIR/configs, the list, select (disconnected, connected, unknown)
// with its event, remove (active, unknown, another), the bodies and methods
// the routes refuse, names that cannot leave the directory, the limits, and
// a restart. Ordering comes from the answers and the event stream.
#include <gtest/gtest.h>
#include <sys/stat.h>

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
  const std::vector<std::pair<std::string, std::string>> cases = {
      // import name, file in configs/
      {"///", "%2F.conf"},
      {"../../escape.conf", "escape.conf"},
      {"100%.conf", "100%25.conf"},
      {"..", "..conf"},  // the name is ".": ".." loses its extension "."
      {"a\\b.conf", "a\\b.conf"},
  };
  for (const auto& [importName, file] : cases) {
    SCOPED_TRACE(importName);
    const json rec = import(importName, kConfigA);
    ASSERT_EQ(rec["state"], "disconnected") << rec.dump();
    EXPECT_EQ(kept(file), kConfigA);
    // Selected back under the name the record shows.
    const std::string name = rec["configName"];
    expectRecord(answer(select(name)), {"disconnected", true, name, kEndpointA, nullptr});
  }
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(daemon_.stateDir() + "/configs")) {
    files.push_back(e.path().filename());
  }
  EXPECT_EQ(files.size(), cases.size());
  EXPECT_FALSE(fs::exists(scratch_.path() + "/escape.conf"));
  // The names come back decoded, sorted bytewise.
  expectJsonAnswer(
      list(), 200,
      listBytes({{".", true}, {"/", true}, {"100%", true}, {"a\\b", true}, {"escape", true}}));
  // Names that stand for no file are unknown, never a path.
  for (const std::string name : {"", "../vantelmoor", "configs/..", "/../../etc/passwd"}) {
    expectJsonAnswer(remove(name), 404, "{\"error\":\"no such config\"}\n");
  }
}

TEST_F(Library, AtMost256ConfigsOfAtMostOneMebibyte) {
  // A 1 MiB config (plus its line feed) is over the limit.
  std::string big = kConfigA;
  while (big.size() <= (1u << 20)) big += "# " + std::string(97, 'x') + "\n";
  expectRecord(import("big.conf", big),
               {"error", false, nullptr, nullptr, "WireGuard config file is larger than 1 MiB."});
  EXPECT_FALSE(fs::exists(daemon_.stateDir() + "/" + kStored));

  // A full library, filled behind the daemon's back.
  import("n0.conf", kConfigA);
  for (int i = 1; i < 256; ++i) {
    std::ofstream(daemon_.stateDir() + "/configs/n" + std::to_string(i) + ".conf") << kConfigB;
  }
  expectRecord(import("one-more.conf", kConfigB),
               {"error", true, "n0", kEndpointA,
                "At most 256 WireGuard configs can be stored; remove one before importing "
                "another."});
  EXPECT_EQ(stored(), kConfigA);
  // Replacing one that is stored already is no new one.
  expectRecord(import("n7.conf", kConfigC),
               {"disconnected", true, "n7", "192.0.2.44:443", nullptr});
  ASSERT_EQ(remove("n8")->status, 200);
  expectRecord(import("one-more.conf", kConfigB),
               {"disconnected", true, "one-more", kEndpointB, nullptr});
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
