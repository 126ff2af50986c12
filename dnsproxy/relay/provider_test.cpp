// The provider's configuration, start, stop and flow dispatch, driven with
// scripted flows, a fake resolver and a test-driven task runtime.
#include "provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/dns_query.h"
#include "testing/fake_flows.h"
#include "testing/fake_resolver.h"
#include "testing/manual_tasks.h"

namespace vantelmoor::dnsproxy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace testing;  // the fakes

// Tests the configuration readers with tables of JSON inputs, then drives whole providers through
// a fixture. Flows, resolvers and tasks in the fixture share one queue, and accepted flows are
// carried through when run() drains it, so a test can stop or restart the provider between
// accepting a flow and serving it. Each fake resolver writes its build number into its answers,
// and the scripted flows expect that text, which shows which resolver served which flow. The last
// test leaves the fixture and calls the provider from real threads.
const char* const kStartError =
    "startProxy: no DoH config in options.VendorData. Host must call enable-dns-proxy (sets "
    "providerConfiguration + saveToPreferences) before activating the sysext.";

// Copies the characters without a terminating zero. Answers in these tests are plain texts such as
// "r1:q1", not DNS messages.
Bytes b(const std::string& text) { return Bytes(text.begin(), text.end()); }
// A DNS query (one question of type A) for the one-label name `label`.
Bytes q(const std::string& label) { return dnsQuery(1, label); }
// The label of a query made by q().
std::string labelOf(const Bytes& query) {
  // A DNS header takes 12 bytes, so byte 12 is the length of the first label and its text starts
  // at byte 13. For q("q1") byte 12 is 2 and bytes 13 and 14 are returned.
  return std::string(query.begin() + 13, query.begin() + 13 + query[12]);
}
Endpoint ep(int n) { return Endpoint{"127.0.0." + std::to_string(n), 53}; }
// Dereferences the optional unchecked, so the message must fit in 65,535 bytes. The five bytes of
// "r1:q2" become seven: 0, 5, then the text.
Bytes framed(const Bytes& bytes) { return *DNSProxyProvider::framedTCP(bytes); }

// --- Reading the resolver URL from the options

struct EndpointCase {
  // Becomes the suffix of the generated test name, so it must be unique in its table and hold only
  // characters that are valid in a test name.
  std::string name;
  // No value stands for a start without any options, which is a different input from an empty JSON
  // object.
  std::optional<Options> options;
  std::optional<std::string> expected;
};

class ResolveDohEndpointTest : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(ResolveDohEndpointTest, PicksTheUsableUrl) {
  EXPECT_EQ(DNSProxyProvider::resolveDohEndpoint(GetParam().options), GetParam().expected);
}

// parse throws on malformed JSON, so a typing mistake in a table surfaces as an exception and is
// not taken for an absent configuration.
Options json(const char* text) { return Options::parse(text); }

// The cases cover three rules: a usable URL in VendorData wins, an unusable one there gives way to
// the top level, and the text is neither repaired nor normalized. The last case shows that a
// custom port, path, query and fragment come back unchanged, since completing the path is a
// separate step.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveDohEndpointTest,
    ::testing::Values(
        EndpointCase{"Absent", std::nullopt, std::nullopt},
        EndpointCase{"EmptyDictionary", json("{}"), std::nullopt},
        EndpointCase{"NotADictionary", json(R"(["https://a/dns-query"])"), std::nullopt},
        EndpointCase{"VendorData", json(R"({"VendorData": {"dohUrl": "https://a/dns-query"}})"),
                     "https://a/dns-query"},
        EndpointCase{"TopLevel", json(R"({"dohUrl": "https://b"})"), "https://b"},
        EndpointCase{"VendorDataWinsOverTopLevel",
                     json(R"({"dohUrl": "https://b", "VendorData": {"dohUrl": "https://a"}})"),
                     "https://a"},
        EndpointCase{"VendorHttpAlone", json(R"({"VendorData": {"dohUrl": "http://a"}})"),
                     std::nullopt},
        EndpointCase{"VendorHttpFallsBackToTopLevel",
                     json(R"({"VendorData": {"dohUrl": "http://a"}, "dohUrl": "https://b"})"),
                     "https://b"},
        EndpointCase{"VendorDataNotADictionary",
                     json(R"({"VendorData": "https://a", "dohUrl": "https://b"})"), "https://b"},
        EndpointCase{"VendorDataArray",
                     json(R"({"VendorData": [{"dohUrl": "https://a"}], "dohUrl": "https://b"})"),
                     "https://b"},
        EndpointCase{"VendorUrlNotAText",
                     json(R"({"VendorData": {"dohUrl": 443}, "dohUrl": "https://b"})"),
                     "https://b"},
        EndpointCase{"VendorUrlDictionary",
                     json(R"({"VendorData": {"dohUrl": {"url": "https://a"}}})"), std::nullopt},
        EndpointCase{"TopLevelNotAText", json(R"({"dohUrl": ["https://b"]})"), std::nullopt},
        EndpointCase{"VendorDataWithoutUrl",
                     json(R"({"VendorData": {"url": "https://a"}, "dohUrl": "https://b"})"),
                     "https://b"},
        EndpointCase{"SchemeUpperCase", json(R"({"dohUrl": "HTTPS://b/dns-query"})"), std::nullopt},
        EndpointCase{"SchemeMixedCase", json(R"({"VendorData": {"dohUrl": "Https://a"}})"),
                     std::nullopt},
        EndpointCase{"NotTrimmed", json(R"({"dohUrl": " https://b"})"), std::nullopt},
        EndpointCase{"NoHost", json(R"({"dohUrl": "https://"})"), std::nullopt},
        EndpointCase{"NotAUrl", json(R"({"dohUrl": "dns.example"})"), std::nullopt},
        EndpointCase{"EmptyText", json(R"({"dohUrl": ""})"), std::nullopt},
        EndpointCase{"EmbeddedNul", json(R"({"dohUrl": "https://b/\u0000x"})"), std::nullopt},
        EndpointCase{"AnyHostPortPathQueryKeptAsWritten",
                     json(R"({"dohUrl": "https://[::1]:8443/Custom/Path?x=1#f"})"),
                     "https://[::1]:8443/Custom/Path?x=1#f"}),
    [](const auto& info) { return info.param.name; });

// --- Reading the bootstrap DNS servers from the options

struct BootstrapCase {
  std::string name;
  std::optional<Options> options;
  // Comparing variants also compares which alternative is held, so an empty server list never
  // equals an error text.
  std::variant<std::vector<std::string>, std::string> expected;
};

class ResolveBootstrapServersTest : public ::testing::TestWithParam<BootstrapCase> {};

TEST_P(ResolveBootstrapServersTest, TakesTheListBesideTheUrlOrSaysWhyNot) {
  EXPECT_EQ(DNSProxyProvider::resolveBootstrapServers(GetParam().options), GetParam().expected);
}

using Servers = std::vector<std::string>;
// Expected both when the value is no array and when an entry of the array is no text; the reader
// gives the same message for the two.
const std::string kNotAList = "expected an array of \"ADDR[:PORT]\" texts";

// An absent key and an empty list both mean no servers. Once the key is present in VendorData it
// is binding: the bad value there is reported although the top level holds a good list. In the
// HostName case the first entry is valid, yet the whole list is refused because of the second.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveBootstrapServersTest,
    ::testing::Values(
        BootstrapCase{"NoOptions", std::nullopt, Servers{}},
        BootstrapCase{"Absent", json(R"({"dohUrl": "https://a"})"), Servers{}},
        BootstrapCase{"EmptyList", json(R"({"bootstrapDns": []})"), Servers{}},
        BootstrapCase{
            "VendorDataInCanonicalForm",
            json(R"({"VendorData": {"bootstrapDns": ["192.0.2.1", "::1", "[::2]:5353"]}})"),
            Servers{"192.0.2.1:53", "[::1]:53", "[::2]:5353"}},
        BootstrapCase{"TopLevel", json(R"({"bootstrapDns": ["192.0.2.2:5353"]})"),
                      Servers{"192.0.2.2:5353"}},
        BootstrapCase{"VendorDataWinsOverTopLevel",
                      json(R"({"VendorData": {"bootstrapDns": ["192.0.2.1"]},
                               "bootstrapDns": ["192.0.2.2"]})"),
                      Servers{"192.0.2.1:53"}},
        BootstrapCase{
            "VendorDataWithoutItFallsBackToTopLevel",
            json(R"({"VendorData": {"dohUrl": "https://a"}, "bootstrapDns": ["192.0.2.2"]})"),
            Servers{"192.0.2.2:53"}},
        BootstrapCase{"VendorDataNotADictionary",
                      json(R"({"VendorData": "x", "bootstrapDns": ["192.0.2.2"]})"),
                      Servers{"192.0.2.2:53"}},
        // A value that is there but unusable is refused, not skipped.
        BootstrapCase{"VendorValueBadDespiteGoodTopLevel",
                      json(R"({"VendorData": {"bootstrapDns": "192.0.2.1"},
                               "bootstrapDns": ["192.0.2.2"]})"),
                      kNotAList},
        BootstrapCase{"EntryNotAText", json(R"({"bootstrapDns": [53]})"), kNotAList},
        BootstrapCase{"Null", json(R"({"bootstrapDns": null})"), kNotAList},
        BootstrapCase{"HostName", json(R"({"bootstrapDns": ["192.0.2.1", "dns.example"]})"),
                      "\"dns.example\": not a numeric IP address"},
        BootstrapCase{"PortZero", json(R"({"bootstrapDns": ["192.0.2.1:0"]})"),
                      "\"192.0.2.1:0\": the port must be a number from 1 to 65535"}),
    [](const auto& info) { return info.param.name; });

// --- Completing the path

struct PathCase {
  std::string name;
  std::string url;
  std::string expected;
};

class CompleteDohPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(CompleteDohPathTest, AppendsDnsQueryUnlessPresent) {
  EXPECT_EQ(DNSProxyProvider::completeDohPath(GetParam().url), GetParam().expected);
  // Completing twice changes nothing more.
  EXPECT_EQ(DNSProxyProvider::completeDohPath(GetParam().expected), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompleteDohPathTest,
    ::testing::Values(
        PathCase{"EmptyPath", "https://h", "https://h/dns-query"},
        PathCase{"EmptyPathWithPort", "https://127.0.0.1:1", "https://127.0.0.1:1/dns-query"},
        PathCase{"EmptyPathIPv6", "https://[::1]:8443", "https://[::1]:8443/dns-query"},
        PathCase{"RootPath", "https://h/", "https://h/dns-query"},
        PathCase{"AlreadyDnsQuery", "https://h/dns-query", "https://h/dns-query"},
        PathCase{"DnsQueryWithTrailingSlash", "https://h/dns-query/", "https://h/dns-query/"},
        PathCase{"DnsQueryAfterSegments", "https://h/a/b/dns-query", "https://h/a/b/dns-query"},
        PathCase{"OtherSegments", "https://h/a/b", "https://h/a/b/dns-query"},
        PathCase{"OtherSegmentsTrailingSlash", "https://h/a/b/", "https://h/a/b/dns-query"},
        PathCase{"DoubleTrailingSlash", "https://h/a//", "https://h/a//dns-query"},
        PathCase{"PercentEncodedDnsQuery", "https://h/dns%2Dquery", "https://h/dns%2Dquery"},
        PathCase{"SuffixWithoutSlash", "https://h/my-dns-query",
                 "https://h/my-dns-query/dns-query"},
        PathCase{"CaseMatters", "https://h/DNS-QUERY", "https://h/DNS-QUERY/dns-query"},
        PathCase{"QueryKept", "https://h/a?x=1", "https://h/a/dns-query?x=1"},
        PathCase{"QueryNotPartOfPath", "https://h?p=/dns-query",
                 "https://h/dns-query?p=/dns-query"},
        PathCase{"FragmentKept", "https://h/#f", "https://h/dns-query#f"},
        PathCase{"QueryAndFragmentKept", "https://h/a/?x=1#f", "https://h/a/dns-query?x=1#f"},
        PathCase{"OtherBytesAsWritten", "https://Example.COM:443/P%41th",
                 "https://Example.COM:443/P%41th/dns-query"}),
    [](const auto& info) { return info.param.name; });

// --- Reading the fallback URLs beside the resolver URL

struct FallbackCase {
  std::string name;
  Options options;
  std::vector<std::string> urls;
  // Empty when the options are accepted. The test compares both this and the URL list, so a
  // refused case must also leave no partial list behind.
  std::string error;
};

class ResolveFallbackEndpointsTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(ResolveFallbackEndpointsTest, TakesTheArrayBesideTheDohUrlOrNamesTheProblem) {
  const auto fallbacks = DNSProxyProvider::resolveFallbackEndpoints(GetParam().options);
  EXPECT_EQ(fallbacks.urls, GetParam().urls);
  EXPECT_EQ(fallbacks.error, GetParam().error);
}

// The array is looked up only in the dictionary that supplied dohUrl. In
// VendorDataIgnoredWhenTheUrlIsAtTopLevel the number 1 in VendorData would be refused if it were
// read, so success proves that it was skipped. The refused cases fix the exact message, including
// the VendorData prefix and the zero-based index of the entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveFallbackEndpointsTest,
    ::testing::Values(
        FallbackCase{"Absent", json(R"({"dohUrl": "https://a"})"), {}, ""},
        FallbackCase{
            "EmptyArray", json(R"({"dohUrl": "https://a", "fallbackDohUrls": []})"), {}, ""},
        FallbackCase{
            "TopLevelBesideTopLevelUrl",
            json(R"({"dohUrl": "https://a", "fallbackDohUrls": ["https://b", "https://c/x"]})"),
            {"https://b", "https://c/x"},
            ""},
        FallbackCase{
            "InVendorDataBesideItsUrl",
            json(R"({"VendorData": {"dohUrl": "https://a", "fallbackDohUrls": ["https://b"]},
                              "fallbackDohUrls": ["https://top"]})"),
            {"https://b"},
            ""},
        FallbackCase{
            "TopLevelIgnoredWhenTheUrlIsInVendorData",
            json(R"({"VendorData": {"dohUrl": "https://a"}, "fallbackDohUrls": ["https://b"]})"),
            {},
            ""},
        FallbackCase{"VendorDataIgnoredWhenTheUrlIsAtTopLevel",
                     json(R"({"VendorData": {"dohUrl": "http://a", "fallbackDohUrls": 1},
                              "dohUrl": "https://a", "fallbackDohUrls": ["https://b"]})"),
                     {"https://b"},
                     ""},
        FallbackCase{"NoUsableDohUrl", json(R"({"fallbackDohUrls": ["https://b"]})"), {}, ""},
        FallbackCase{
            "NotAnArray",
            json(R"({"dohUrl": "https://a", "fallbackDohUrls": "https://b"})"),
            {},
            "startProxy: fallbackDohUrls must be an array of https URLs, not \"https://b\""},
        FallbackCase{
            "ObjectInVendorData",
            json(R"({"VendorData": {"dohUrl": "https://a", "fallbackDohUrls": {"u": 1}}})"),
            {},
            "startProxy: VendorData.fallbackDohUrls must be an array of https URLs, not "
            "{\"u\":1}"},
        FallbackCase{
            "HttpEntry",
            json(R"({"dohUrl": "https://a", "fallbackDohUrls": ["https://b", "http://c"]})"),
            {},
            "startProxy: fallbackDohUrls[1] is not an https URL: \"http://c\""},
        FallbackCase{"UpperCaseScheme",
                     json(R"({"dohUrl": "https://a", "fallbackDohUrls": ["HTTPS://b"]})"),
                     {},
                     "startProxy: fallbackDohUrls[0] is not an https URL: \"HTTPS://b\""},
        FallbackCase{"NumberEntry",
                     json(R"({"dohUrl": "https://a", "fallbackDohUrls": [443]})"),
                     {},
                     "startProxy: fallbackDohUrls[0] is not an https URL: 443"},
        FallbackCase{"NoHost",
                     json(R"({"dohUrl": "https://a", "fallbackDohUrls": ["https://"]})"),
                     {},
                     "startProxy: fallbackDohUrls[0] is not an https URL: \"https://\""},
        FallbackCase{"TooMany",
                     json(R"({"dohUrl": "https://a", "fallbackDohUrls": ["https://1", "https://2",
                              "https://3", "https://4", "https://5", "https://6", "https://7",
                              "https://8", "https://9"]})"),
                     {},
                     "startProxy: fallbackDohUrls holds 9 URLs, at most 8 are allowed"}),
    [](const auto& info) { return info.param.name; });

// --- Lifecycle

// Members public, as the tests read them directly.
class ProviderTest : public ::testing::Test {
 public:
  ProviderTest() {
    provider = DNSProxyProvider::create(
        tasks, [this](const std::string& url, double timeout, const UpstreamOptions& upstream) {
          // Recorded on each factory call, so an empty list proves that a start was refused before
          // any resolver was built.
          built.push_back({url, timeout});
          // Kept in step with built and resolvers: the same index in all three describes one
          // factory call.
          upstreams.push_back(upstream);
          auto resolver = std::make_shared<FakeResolver>(queue);
          // The number is captured by value after the push_back above, so the first resolver is 1
          // and keeps that number when later ones are built. A start refused before the factory
          // runs uses up no number.
          resolver->respondWith([n = built.size()](const Bytes& query) {
            // Answers name the resolver that gave them: "r<n>:<label>".
            std::string text = "r" + std::to_string(n) + ":" + labelOf(query);
            return answerResult(b(text));
          });
          resolvers.push_back(resolver);
          return resolver;
        });
  }

  // Starts the proxy; returns what the handler got. The handler must have
  // run exactly once, before startProxy returned.
  OptError start(const std::optional<Options>& options) {
    int calls = 0;
    OptError result;
    // Capturing locals by reference is sound because startProxy calls the handler before it
    // returns; the count below checks exactly that.
    provider->startProxy(options, [&](OptError error) {
      ++calls;
      result = std::move(error);
    });
    EXPECT_EQ(calls, 1);
    return result;
  }

  void stop(std::int64_t reason) {
    int calls = 0;
    provider->stopProxy(reason, [&] { ++calls; });
    // A handler that ran later, or twice, would fail here.
    EXPECT_EQ(calls, 1);
  }

  // A UDP flow scripted for one query (for the name `query`) and the end of
  // the flow.
  std::shared_ptr<FakeUDPFlow> udpFlow(const std::string& query, const std::string& answer) {
    auto flow = std::make_shared<FakeUDPFlow>(queue);
    // The steps are listed in the order the relay must perform them: open, read one datagram,
    // write the answer from the endpoint the query was sent to, read again, then close both
    // directions. The second read has absent lists and no error, which means the flow has ended.
    flow->expect(Step::open())
        .expect(Step::udpRead({{q(query)}}, {{ep(1)}}))
        .expect(Step::udpWrite({b(answer)}, {ep(1)}))
        .expect(Step::udpRead(std::nullopt, std::nullopt))
        .expect(closeBoth());
    return flow;
  }

  std::shared_ptr<FakeTCPFlow> tcpFlow(const std::string& query, const std::string& answer) {
    auto flow = std::make_shared<FakeTCPFlow>(queue);
    // The same exchange as for UDP, with the query and the answer each carrying the two-byte
    // length prefix. The closing read delivers empty bytes, the stream's sign that the peer has
    // finished sending.
    flow->expect(Step::open())
        .expect(Step::tcpRead(framed(q(query))))
        .expect(Step::tcpWrite(framed(b(answer))))
        .expect(Step::tcpRead(Bytes{}))
        .expect(closeBoth());
    return flow;
  }

  // Does the work that handleNewFlow started. Tests that stop or restart the provider first rely
  // on a flow not being served before this call.
  void run() { queue->runUntilIdle(); }

  std::vector<std::string> infoLines() const {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
      // Checks the category of every captured line, errors included, before filtering by level.
      EXPECT_EQ(line.category, "provider");
      if (line.level == Logger::Level::kInfo) out.push_back(line.message);
    }
    return out;
  }

  // Declared before tasks, whose initializer uses it; members are initialized in declaration
  // order.
  std::shared_ptr<DeferredQueue> queue = std::make_shared<DeferredQueue>();
  std::shared_ptr<ManualTasks> tasks = std::make_shared<ManualTasks>(queue);
  // The URL and the timeout given to the factory, one pair for each resolver built.
  std::vector<std::pair<std::string, double>> built;
  std::vector<UpstreamOptions> upstreams;  // what each built resolver was given
  std::vector<std::shared_ptr<FakeResolver>> resolvers;
  LogCapture logs;
  // Declared last and so destroyed first, while the vectors and the queue that its factory reaches
  // through the captured this still exist.
  std::shared_ptr<DNSProxyProvider> provider;
};

// Adds the parameter through WithParamInterface because ProviderTest is already a gtest fixture;
// TestWithParam would bring in a second Test base.
class RefusedStartTest : public ProviderTest,
                         public ::testing::WithParamInterface<std::optional<Options>> {};

TEST_P(RefusedStartTest, ReportsCodeOneAndBuildsNoResolver) {
  OptError error = start(GetParam());
  ASSERT_TRUE(error.has_value());
  // Compares domain, code and text together, since FlowError equality covers all its members.
  EXPECT_EQ(*error, (FlowError{"VantelmoorDNSProxy", 1, kStartError}));
  EXPECT_THAT(logs.errors(), ElementsAre(kStartError));
  EXPECT_THAT(infoLines(), IsEmpty());
  EXPECT_THAT(built, IsEmpty());
  // Carries no script: the flow must be declined, and the empty call list below shows that it was
  // not even opened.
  auto flow = std::make_shared<FakeUDPFlow>(queue);
  EXPECT_FALSE(provider->handleNewFlow(flow));
  run();
  EXPECT_THAT(flow->script().calls(), IsEmpty());
}

// The inputs are unusable in different ways: no options, an empty object, a plain http URL, an
// uppercase scheme and a URL that is not a text. All must end in the same error with code 1.
INSTANTIATE_TEST_SUITE_P(Options, RefusedStartTest,
                         ::testing::Values(std::nullopt, json("{}"),
                                           json(R"({"VendorData": {"dohUrl": "http://a"}})"),
                                           json(R"({"dohUrl": "HTTPS://a/dns-query"})"),
                                           json(R"({"VendorData": {"dohUrl": 1}})")));

TEST_F(ProviderTest, StartBuildsOneResolverForTheCompletedUrl) {
  EXPECT_EQ(start(json(R"({"VendorData": {"dohUrl": "https://127.0.0.1:1"}})")), std::nullopt);
  ASSERT_EQ(built.size(), 1u);
  // The configured URL has no path, so the factory receives the completed form and not the text
  // from the options.
  EXPECT_EQ(built[0].first, "https://127.0.0.1:1/dns-query");
  // Exact comparison works because the constant is passed on without arithmetic and 5.0 has an
  // exact binary form.
  EXPECT_EQ(built[0].second, 5.0);
  EXPECT_THAT(infoLines(), ElementsAre("startProxy ok endpoint=https://127.0.0.1:1/dns-query"));
  EXPECT_THAT(logs.errors(), IsEmpty());
}

// Counterpart of the completed URL above: a path that already ends in the suffix must not get it
// twice, and the host and port must show up in the log unchanged.
TEST_F(ProviderTest, UrlEndingInDnsQueryIsLoggedExactlyAsConfigured) {
  EXPECT_EQ(start(json(R"({"VendorData": {"dohUrl": "https://dns.example:8443/dns-query"}})")),
            std::nullopt);
  EXPECT_THAT(infoLines(),
              ElementsAre("startProxy ok endpoint=https://dns.example:8443/dns-query"));
}

TEST_F(ProviderTest, FallbackUrlsAreCompletedLoggedAndGivenToTheResolverInOrder) {
  EXPECT_EQ(start(json(R"({"VendorData": {"dohUrl": "https://a",
                           "fallbackDohUrls": ["https://b/custom", "https://c/dns-query"]}})")),
            std::nullopt);
  ASSERT_EQ(upstreams.size(), 1u);
  // The first URL gains the suffix after its own path while the second already has it. Order
  // matters, as the list is handed over as configured.
  EXPECT_EQ(upstreams[0].fallbackEndpoints,
            (std::vector<std::string>{"https://b/custom/dns-query", "https://c/dns-query"}));
  // The fallback lines come first because each is logged while the options are assembled; the
  // success line waits until the resolver has been installed.
  EXPECT_THAT(infoLines(), ElementsAre("startProxy fallback endpoint=https://b/custom/dns-query",
                                       "startProxy fallback endpoint=https://c/dns-query",
                                       "startProxy ok endpoint=https://a/dns-query"));
}

TEST_F(ProviderTest, MalformedFallbacksRefuseTheStartAndARestartKeepsTheRunningResolver) {
  const std::string problem = "startProxy: fallbackDohUrls[0] is not an https URL: \"http://b\"";
  const Options bad = json(R"({"dohUrl": "https://a", "fallbackDohUrls": ["http://b"]})");
  EXPECT_EQ(start(bad), (FlowError{"VantelmoorDNSProxy", 3, problem}));
  // The fallbacks are checked before the factory is called, so a refused first start builds
  // nothing.
  EXPECT_THAT(built, IsEmpty());

  ASSERT_EQ(start(json(R"({"dohUrl": "https://a"})")), std::nullopt);
  // The same bad options again, now with a resolver running, to show that the refusal does not
  // depend on the provider's state.
  EXPECT_EQ(start(bad), (FlowError{"VantelmoorDNSProxy", 3, problem}));
  EXPECT_THAT(logs.errors(), ElementsAre(problem, problem));
  // The "r1" in the expected answer identifies the resolver of the one successful start.
  auto flow = udpFlow("q1", "r1:q1");
  EXPECT_TRUE(provider->handleNewFlow(flow));
  run();
  EXPECT_THAT(flow->verify(), IsEmpty());
  EXPECT_EQ(built.size(), 1u);
}

TEST_F(ProviderTest, FlowsAreDeclinedBeforeStartWithoutBeingTouched) {
  auto udp = std::make_shared<FakeUDPFlow>(queue);
  auto tcp = std::make_shared<FakeTCPFlow>(queue);
  EXPECT_FALSE(provider->handleNewFlow(udp));
  EXPECT_FALSE(provider->handleNewFlow(tcp));
  // Drains the queue first, so that work wrongly scheduled by a declined flow would show up in the
  // checks below.
  run();
  EXPECT_THAT(udp->script().calls(), IsEmpty());
  EXPECT_THAT(tcp->script().calls(), IsEmpty());
  // Declining must not cost a worker-pool task either.
  EXPECT_EQ(tasks->spawned(), 0u);
}

TEST_F(ProviderTest, RunningProviderServesUdpAndTcpAndDeclinesOtherFlows) {
  ASSERT_EQ(start(json(R"({"dohUrl": "https://a"})")), std::nullopt);
  auto udp = udpFlow("q1", "r1:q1");
  // Both answers start with "r1" because the two flows share the single resolver built by this
  // start.
  auto tcp = tcpFlow("q2", "r1:q2");
  // A flow that is neither UDP nor TCP. It must be declined even with a resolver running, and
  // without a call to any of its operations.
  auto other = std::make_shared<FakeOtherFlow>();
  EXPECT_TRUE(provider->handleNewFlow(udp));
  EXPECT_TRUE(provider->handleNewFlow(tcp));
  EXPECT_FALSE(provider->handleNewFlow(other));
  run();
  EXPECT_THAT(udp->verify(), IsEmpty());
  EXPECT_THAT(tcp->verify(), IsEmpty());
  EXPECT_EQ(other->calls, 0);
}

TEST_F(ProviderTest, StopLogsReasonAndDeclinesNewFlowsWhileAcceptedOnesKeepTheirResolver) {
  ASSERT_EQ(start(json(R"({"dohUrl": "https://a"})")), std::nullopt);
  auto accepted = udpFlow("q1", "r1:q1");
  // Accepted but not yet served: its steps are still to come when stop() is called below.
  ASSERT_TRUE(provider->handleNewFlow(accepted));

  stop(7);
  // The reason appears as a plain number, and stopping adds just this one line.
  EXPECT_THAT(infoLines(),
              ElementsAre("startProxy ok endpoint=https://a/dns-query", "stopProxy reason=7"));
  auto udp = std::make_shared<FakeUDPFlow>(queue);
  auto tcp = std::make_shared<FakeTCPFlow>(queue);
  // Declined as soon as stop() has returned, although the earlier flow is still unfinished and
  // holds its resolver.
  EXPECT_FALSE(provider->handleNewFlow(udp));
  EXPECT_FALSE(provider->handleNewFlow(tcp));

  run();  // the flow accepted before the stop is served to its end
  EXPECT_THAT(accepted->verify(), IsEmpty());
  EXPECT_THAT(udp->script().calls(), IsEmpty());
  EXPECT_THAT(tcp->script().calls(), IsEmpty());

  // The next successful start serves new flows again.
  ASSERT_EQ(start(json(R"({"dohUrl": "https://b"})")), std::nullopt);
  // The answer starts with "r2" because the restart built a second resolver; the first one is not
  // brought back.
  auto again = udpFlow("q2", "r2:q2");
  EXPECT_TRUE(provider->handleNewFlow(again));
  run();
  EXPECT_THAT(again->verify(), IsEmpty());
}

TEST_F(ProviderTest, SecondStartReplacesTheResolverForNewFlowsOnly) {
  ASSERT_EQ(start(json(R"({"dohUrl": "https://a"})")), std::nullopt);
  // Accepted before the restart but served after it, so its answer shows whether a flow keeps the
  // resolver it was given at acceptance.
  auto first = udpFlow("q1", "r1:q1");
  ASSERT_TRUE(provider->handleNewFlow(first));
  ASSERT_EQ(start(json(R"({"dohUrl": "https://b/dns-query"})")), std::nullopt);
  // Uses TCP so that the switch to the new resolver is checked for the other relay as well.
  auto second = tcpFlow("q2", "r2:q2");
  ASSERT_TRUE(provider->handleNewFlow(second));
  run();
  EXPECT_THAT(first->verify(), IsEmpty());
  EXPECT_THAT(second->verify(), IsEmpty());
  ASSERT_EQ(resolvers.size(), 2u);
  // The resolvers' own records confirm the answers: each saw exactly one query and none meant for
  // the other.
  EXPECT_THAT(resolvers[0]->messages(), ElementsAre(q("q1")));
  EXPECT_THAT(resolvers[1]->messages(), ElementsAre(q("q2")));
}

TEST_F(ProviderTest, RefusedRestartKeepsTheRunningResolver) {
  ASSERT_EQ(start(json(R"({"dohUrl": "https://a"})")), std::nullopt);
  // Refused with the code for a missing URL, where the malformed fallback test covers the code for
  // a bad value; both must leave the resolver alone.
  ASSERT_TRUE(start(json(R"({"dohUrl": "http://b"})")).has_value());
  auto flow = udpFlow("q1", "r1:q1");
  EXPECT_TRUE(provider->handleNewFlow(flow));
  run();
  EXPECT_THAT(flow->verify(), IsEmpty());
  // Still one: the refused restart did not build a resolver that was then thrown away.
  EXPECT_EQ(built.size(), 1u);
}

TEST_F(ProviderTest, BootstrapServersReachTheResolverAndAreLogged) {
  EXPECT_EQ(start(json(R"({"VendorData": {"dohUrl": "https://dns.example",
                                          "bootstrapDns": ["192.0.2.1", "[::1]:5353"]}})")),
            std::nullopt);
  ASSERT_EQ(upstreams.size(), 1u);
  // The factory receives canonical forms: the first entry gains port 53, the second already names
  // its port and stays as it is.
  EXPECT_THAT(upstreams[0].bootstrapServers, ElementsAre("192.0.2.1:53", "[::1]:5353"));
  // The servers are joined with a comma and no space, on a line that follows the success line.
  // Without servers that line is absent, as the earlier start tests show.
  EXPECT_THAT(infoLines(), ElementsAre("startProxy ok endpoint=https://dns.example/dns-query",
                                       "bootstrap DNS 192.0.2.1:53,[::1]:5353"));
}

TEST_F(ProviderTest, UnusableBootstrapServersRefuseTheStartAndKeepTheRunningResolver) {
  const std::string error =
      "startProxy: invalid bootstrapDns: \"10.0.0.1:99999\": the port "
      "must be a number from 1 to 65535";
  // The resolver URL is valid, so the port alone causes the refusal: 99999 lies above the limit of
  // 65535.
  OptError refused = start(json(R"({"dohUrl": "https://a", "bootstrapDns": ["10.0.0.1:99999"]})"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, (FlowError{"VantelmoorDNSProxy", 3, error}));
  EXPECT_THAT(logs.errors(), ElementsAre(error));
  EXPECT_THAT(built, IsEmpty());

  ASSERT_EQ(start(json(R"({"dohUrl": "https://a"})")), std::nullopt);
  // A different kind of bad value, a bare text instead of an array, this time against a running
  // provider.
  ASSERT_TRUE(start(json(R"({"dohUrl": "https://b", "bootstrapDns": "192.0.2.1"})")).has_value());
  auto flow = udpFlow("q1", "r1:q1");
  EXPECT_TRUE(provider->handleNewFlow(flow));
  run();
  EXPECT_THAT(flow->verify(), IsEmpty());
  EXPECT_EQ(built.size(), 1u);
}

TEST_F(ProviderTest, ALayerInFrontOfEachResolverServesTheFlowsOrRefusesTheStart) {
  std::vector<std::vector<std::string>> layered;
  // Replaces the fixture's provider, since the layer can only be given at creation. The fixture's
  // own factory is therefore not used here, and its lists of built resolvers stay empty.
  provider = DNSProxyProvider::create(
      tasks,
      [this](const std::string&, double, const UpstreamOptions&) {
        auto inner = std::make_shared<FakeResolver>(queue);
        // Answers with a prefix of its own, so a flow that bypassed the layer would receive
        // "inner:q1" and fail its script.
        inner->respondWith(
            [](const Bytes& query) { return answerResult(b("inner:" + labelOf(query))); });
        return inner;
      },
      [&](std::shared_ptr<Resolver>, const std::optional<Options>& options,
          const std::vector<std::string>& urls)
          -> std::variant<std::shared_ptr<Resolver>, std::string> {
        // Recorded before the refusal check, so a refused start also adds an entry.
        layered.push_back(urls);
        // Stands for a layer that rejects the configuration. It returns the bare reason, and
        // startProxy puts its own prefix in front.
        if (options->contains("refuse")) return std::string("refuse is not a key");
        auto outer = std::make_shared<FakeResolver>(queue);
        outer->respondWith(
            [](const Bytes& query) { return answerResult(b("layer:" + labelOf(query))); });
        // This resolver does not forward to the inner one, so the answer's prefix alone tells
        // which of them the flow was given.
        return outer;
      });
  ASSERT_EQ(start(json(R"({"dohUrl": "https://a", "fallbackDohUrls": ["https://b"]})")),
            std::nullopt);
  ASSERT_EQ(layered.size(), 1u);
  // The layer sees completed URLs, the primary first and the fallbacks after it.
  EXPECT_THAT(layered[0], ElementsAre("https://a/dns-query", "https://b/dns-query"));

  // The layer runs after the factory, so unlike the other refusals this one happens when a new
  // resolver has already been built. It still comes before the swap.
  OptError refused = start(json(R"({"dohUrl": "https://c", "refuse": 1})"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, (FlowError{"VantelmoorDNSProxy", 3, "startProxy: refuse is not a key"}));
  // The running (layered) resolver stays.
  auto flow = udpFlow("q1", "layer:q1");
  EXPECT_TRUE(provider->handleNewFlow(flow));
  run();
  EXPECT_THAT(flow->verify(), IsEmpty());
}

// Start, stop and flow dispatch called from several threads at once (the
// platform may deliver them concurrently).
TEST(ProviderConcurrentTest, ConcurrentStartStopAndDispatchAreSafe) {
  auto queue = std::make_shared<DeferredQueue>();
  auto tasks = std::make_shared<ManualTasks>(queue);
  // Atomic because startProxy calls the factory on the calling thread, and two threads start the
  // provider at once.
  std::atomic<int> builtCount{0};
  auto provider =
      DNSProxyProvider::create(tasks, [&](const std::string&, double, const UpstreamOptions&) {
        builtCount.fetch_add(1);
        return std::make_shared<FakeResolver>(queue);
      });
  // Collects lines from both starting threads; they are read only after all threads have been
  // joined.
  LogCapture logs;
  constexpr int kRounds = 200;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        provider->startProxy(json(R"({"dohUrl": "https://a"})"), [](OptError) {});
        // Each round ends with a stop, so the last change to resolver_ made by either thread
        // leaves it empty.
        provider->stopProxy(1, [] {});
      }
    });
  }
  threads.emplace_back([&] {
    // A flow of an unsupported kind is declined whether or not a resolver is running. The calls
    // still compete for the lock and copy the resolver, but no relay starts and the queue gets no
    // work from several threads.
    auto other = std::make_shared<FakeOtherFlow>();
    // Makes 800 calls, to overlap with the 400 start and stop pairs of the other two threads.
    for (int i = 0; i < kRounds * 4; ++i) {
      if (provider->handleNewFlow(other)) accepted.fetch_add(1);
    }
  });
  for (auto& thread : threads) thread.join();
  // Two threads with 200 rounds each give 400 resolvers: no start is skipped or merged with
  // another that runs at the same time.
  EXPECT_EQ(builtCount.load(), 2 * kRounds);
  EXPECT_EQ(accepted.load(), 0);
  // Each round logs one line for the start and one for the stop: 2 threads times 200 rounds times
  // 2 lines is 800, or 4 * kRounds. Declined flows log nothing.
  EXPECT_EQ(logs.lines().size(), static_cast<std::size_t>(4 * kRounds));
  // Stopped last by both threads: declined.
  EXPECT_FALSE(provider->handleNewFlow(std::make_shared<FakeUDPFlow>(queue)));
}

}  // namespace
}  // namespace vantelmoor::dnsproxy
