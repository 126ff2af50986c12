#include "resolved_links.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "leak_guard.h"
#include "quick_config.h"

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

// A full tunnel's link gets the servers, every name ("~.") plus the search
// domains, and the default route; a split tunnel's only its search domains
// (as search and routing domains) and no default route, so the other names
// stay where they went. The first refusal ends the set-up with its sentence.
TEST(ResolvedLinks, AppliesServersThenDomainsThenTheDefaultRoute) {
  struct Row {
    std::string name;
    DnsSettings dns;
    DnsRouting routing;
    std::string failing;
    std::vector<std::string> calls;
  };
  const std::vector<Row> rows = {
      {"full: servers and search domains",
       {{"10.0.0.1", "fd00::53"}, {"corp.example", "lab.example"}},
       DnsRouting::kFull,
       "",
       {"SetLinkDNS 7 10.0.0.1 fd00::53", "SetLinkDomains 7 ~. corp.example lab.example",
        "SetLinkDefaultRoute 7 yes"}},
      {"full: servers only",
       {{"10.0.0.1"}, {}},
       DnsRouting::kFull,
       "",
       {"SetLinkDNS 7 10.0.0.1", "SetLinkDomains 7 ~.", "SetLinkDefaultRoute 7 yes"}},
      {"split: the search domains alone, not the default route",
       {{"10.77.0.1"}, {"corp.test"}},
       DnsRouting::kSplit,
       "",
       {"SetLinkDNS 7 10.77.0.1", "SetLinkDomains 7 corp.test", "SetLinkDefaultRoute 7 no"}},
      {"split: two domains, two servers",
       {{"10.77.0.1", "fd77::1"}, {"corp.test", "lab.corp.test"}},
       DnsRouting::kSplit,
       "",
       {"SetLinkDNS 7 10.77.0.1 fd77::1", "SetLinkDomains 7 corp.test lab.corp.test",
        "SetLinkDefaultRoute 7 no"}},
      {"domains refused",
       {{"10.0.0.1"}, {}},
       DnsRouting::kFull,
       "SetLinkDomains",
       {"SetLinkDNS 7 10.0.0.1", "SetLinkDomains 7 ~."}},
      {"split default route refused",
       {{"10.77.0.1"}, {"corp.test"}},
       DnsRouting::kSplit,
       "SetLinkDefaultRoute",
       {"SetLinkDNS 7 10.77.0.1", "SetLinkDomains 7 corp.test", "SetLinkDefaultRoute 7 no"}},
      {"servers refused",
       {{"10.0.0.1"}, {}},
       DnsRouting::kFull,
       "SetLinkDNS",
       {"SetLinkDNS 7 10.0.0.1"}},
  };
  for (const auto& r : rows) {
    RecordingLinks links;
    links.failing = r.failing;
    const auto problem = applyLinkDns(links, 7, r.dns, r.routing);
    EXPECT_EQ(links.calls, r.calls) << r.name;
    if (r.failing.empty()) {
      EXPECT_EQ(problem, std::nullopt) << r.name;
    } else {
      EXPECT_EQ(problem, r.failing + " refused") << r.name;
    }
  }
}

// From the configuration to the link: a split tunnel (no default route in
// AllowedIPs) with `DNS = 10.77.0.1, corp.test` gives resolved only
// corp.test and no default route; a full one "~." and the default route; a
// split tunnel without a domain stays full (its servers would get nothing
// otherwise), and so does one under the kill switch (no other server can be
// reached). resolvconf and resolv.conf cannot route by name: they keep
// what they did, and the connect's line says so.
TEST(ResolvedLinks, SplitOrFullFromTheConfiguration) {
  struct Row {
    std::string name;
    std::string allowed;
    std::string dns;
    ResolverHost host;
    bool killSwitch;
    DnsRouting routing;
    std::vector<std::string> calls;  // resolved's, when it is the method
    std::string noteHas;
  };
  const ResolverHost resolved{true, false, false};
  const ResolverHost resolvconf{false, true, false};
  const ResolverHost file{};
  const std::vector<Row> rows = {
      {"split on resolved",
       "10.77.0.0/16",
       "10.77.0.1, corp.test",
       resolved,
       false,
       DnsRouting::kSplit,
       {"SetLinkDNS 9 10.77.0.1", "SetLinkDomains 9 corp.test", "SetLinkDefaultRoute 9 no"},
       "for corp.test only (split DNS"},
      {"split on resolved with the kill switch",
       "10.77.0.0/16",
       "10.77.0.1, corp.test",
       resolved,
       true,
       DnsRouting::kFull,
       {"SetLinkDNS 9 10.77.0.1", "SetLinkDomains 9 ~. corp.test", "SetLinkDefaultRoute 9 yes"},
       "with the kill switch on no other DNS server can be reached"},
      {"full on resolved",
       "10.77.0.0/16, 0.0.0.0/0",
       "10.77.0.1, corp.test",
       resolved,
       false,
       DnsRouting::kFull,
       {"SetLinkDNS 9 10.77.0.1", "SetLinkDomains 9 ~. corp.test", "SetLinkDefaultRoute 9 yes"},
       "which now answers every domain."},
      {"split without a domain on resolved",
       "10.77.0.0/16",
       "10.77.0.1",
       resolved,
       false,
       DnsRouting::kFull,
       {"SetLinkDNS 9 10.77.0.1", "SetLinkDomains 9 ~.", "SetLinkDefaultRoute 9 yes"},
       "which now answers every domain."},
      {"split with resolvconf",
       "10.77.0.0/16",
       "10.77.0.1, corp.test",
       resolvconf,
       false,
       DnsRouting::kFull,
       {},
       "resolv.conf cannot route names by domain"},
      {"split with the file",
       "10.77.0.0/16",
       "10.77.0.1, corp.test",
       file,
       false,
       DnsRouting::kFull,
       {},
       "resolv.conf cannot route names by domain, so every name goes to these servers, not only "
       "corp.test"},
  };
  for (const auto& r : rows) {
    const std::string text =
        "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nDNS = " + r.dns +
        "\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nAllowedIPs = " +
        r.allowed + "\n";
    const auto parsed = parseQuickConfig(text);
    ASSERT_TRUE(std::holds_alternative<QuickConfig>(parsed)) << r.name;
    const auto plan = planDns(interfaceDns(text), r.host,
                              routesEverything(std::get<QuickConfig>(parsed)), r.killSwitch);
    EXPECT_EQ(plan.routing, r.routing) << r.name;
    RecordingLinks links;
    if (plan.method == DnsMethod::kResolved) {
      EXPECT_EQ(applyLinkDns(links, 9, plan.dns, plan.routing), std::nullopt) << r.name;
    }
    EXPECT_EQ(links.calls, r.calls) << r.name;
    const auto note = dnsAppliedNote(plan, "wg9", "/etc/resolv.conf", "/run/vantelmoor");
    EXPECT_NE(note.find(r.noteHas), std::string::npos) << r.name << ": " << note;
    EXPECT_EQ(note.find("cannot route") != std::string::npos,
              plan.method != DnsMethod::kResolved && r.allowed == "10.77.0.0/16" && !r.killSwitch)
        << r.name << ": " << note;
  }
}

// The record of the connect says method and routing; a record of an
// earlier helper (the method's word alone) reads as full.
TEST(ResolvedLinks, RecordKeepsTheRouting) {
  for (const DnsRecord record : {DnsRecord{DnsMethod::kResolved, DnsRouting::kSplit},
                                 DnsRecord{DnsMethod::kResolvConfFile, DnsRouting::kFull}}) {
    const auto back = parseDnsRecord(dnsRecordText(record));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->method, record.method);
    EXPECT_EQ(back->routing, record.routing);
  }
  const auto old = parseDnsRecord("systemd-resolved");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->method, DnsMethod::kResolved);
  EXPECT_EQ(old->routing, DnsRouting::kFull);
  EXPECT_FALSE(parseDnsRecord("systemd-resolved\nsideways\n").has_value());
  EXPECT_FALSE(parseDnsRecord("bind\n").has_value());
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
