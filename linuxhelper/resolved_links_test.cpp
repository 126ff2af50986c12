#include "resolved_links.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace vantelmoor::linuxhelper {
namespace {

// Records every call as a line; the call named `failing` fails.
class RecordingLinks final : public ResolvedLinks {
 public:
  std::vector<std::string> calls;
  std::string failing;

  std::optional<std::string> setDns(int ifindex, const std::vector<std::string>& servers) override {
    std::string line = "SetLinkDNS " + std::to_string(ifindex);
    for (const auto& s : servers) line += " " + s;
    return record(line);
  }
  std::optional<std::string> setDomains(int ifindex,
                                        const std::vector<LinkDomain>& domains) override {
    std::string line = "SetLinkDomains " + std::to_string(ifindex);
    for (const auto& d : domains) line += " " + std::string(d.routeOnly ? "~" : "") + d.name;
    return record(line);
  }
  std::optional<std::string> setDefaultRoute(int ifindex, bool enable) override {
    return record("SetLinkDefaultRoute " + std::to_string(ifindex) + (enable ? " yes" : " no"));
  }
  std::optional<std::string> revert(int ifindex) override {
    return record("RevertLink " + std::to_string(ifindex));
  }

 private:
  std::optional<std::string> record(const std::string& line) {
    calls.push_back(line);
    if (line.starts_with(failing + " ") && !failing.empty()) return failing + " refused";
    return std::nullopt;
  }
};

// The link gets the servers, every name ("~.") plus the search domains, and
// the default route, in that order; the first refusal ends the set-up with
// its sentence.
TEST(ResolvedLinks, AppliesServersThenEveryDomainThenTheDefaultRoute) {
  struct Row {
    std::string name;
    DnsSettings dns;
    std::string failing;
    std::vector<std::string> calls;
  };
  const std::vector<Row> rows = {
      {"servers and search domains",
       {{"10.0.0.1", "fd00::53"}, {"corp.example", "lab.example"}},
       "",
       {"SetLinkDNS 7 10.0.0.1 fd00::53", "SetLinkDomains 7 ~. corp.example lab.example",
        "SetLinkDefaultRoute 7 yes"}},
      {"servers only",
       {{"10.0.0.1"}, {}},
       "",
       {"SetLinkDNS 7 10.0.0.1", "SetLinkDomains 7 ~.", "SetLinkDefaultRoute 7 yes"}},
      {"domains refused",
       {{"10.0.0.1"}, {}},
       "SetLinkDomains",
       {"SetLinkDNS 7 10.0.0.1", "SetLinkDomains 7 ~."}},
      {"servers refused", {{"10.0.0.1"}, {}}, "SetLinkDNS", {"SetLinkDNS 7 10.0.0.1"}},
  };
  for (const auto& r : rows) {
    RecordingLinks links;
    links.failing = r.failing;
    const auto problem = applyLinkDns(links, 7, r.dns);
    EXPECT_EQ(links.calls, r.calls) << r.name;
    if (r.failing.empty()) {
      EXPECT_EQ(problem, std::nullopt) << r.name;
    } else {
      EXPECT_EQ(problem, r.failing + " refused") << r.name;
    }
  }
}

// Without a system bus (none at that address) resolved counts as absent and
// says why, instead of a resolvconf or resolvectl being tried.
TEST(ResolvedLinks, NoSystemBusMeansNoResolved) {
  const char* old = ::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vantelmoor-test-bus", 1);
  const auto connection = connectResolved();
  if (old != nullptr) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  EXPECT_EQ(connection.links, nullptr);
  EXPECT_NE(connection.why.find("no system bus"), std::string::npos) << connection.why;
}

}  // namespace
}  // namespace vantelmoor::linuxhelper
