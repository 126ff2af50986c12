/*
 * Builds request headers in memory and checks what makeRequest returns for them, with no socket or
 * parser involved. Two tests follow accepted headers into the Request's fields; the two table
 * tests walk the Host and Transfer-Encoding rules and compare refusals by status and text. They
 * share a builder that sets the method, target, version and Host fields, and tests add whatever
 * else they need.
 */
#include "http_request.h"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <string>
#include <vector>

namespace vantelmoor::daemon {
namespace {

namespace http = boost::beast::http;

HttpMessage message(unsigned version, int hosts) {
  HttpMessage m{http::verb::post, "/v1/wireguard/config/import?x=1", version};
  // insert adds a further field where set would replace the earlier one, so hosts = 2 really gives
  // two Host fields.
  for (int i = 0; i < hosts; ++i) m.insert(http::field::host, "127.0.0.1");
  return m;
}

TEST(MakeRequest, CarriesMethodTargetAndFirstAuthorizationButNotTheBody) {
  HttpMessage m = message(11, 1);
  // The two spaces show that the value is carried as it stands, without being split or normalised.
  m.insert(http::field::authorization, "Bearer  tok");
  m.insert(http::field::authorization, "Bearer other");
  m.body() = "{\"name\":\"a.conf\"}";
  auto made = makeRequest(m);
  // Stops the test before std::get, which throws if the variant holds a refusal.
  ASSERT_TRUE(std::holds_alternative<Request>(made));
  const Request& r = std::get<Request>(made);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/wireguard/config/import?x=1");
  EXPECT_EQ(r.authorization, "Bearer  tok");
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.headerOnly);
}

TEST(MakeRequest, AMissingAuthorizationStaysAbsentAndAnUnknownMethodPassesThrough) {
  HttpMessage m = message(11, 1);
  // Sets the method by its text, which makeRequest copies without checking it against a list.
  m.method_string("PURGE");
  auto made = makeRequest(m);
  ASSERT_TRUE(std::holds_alternative<Request>(made));
  EXPECT_EQ(std::get<Request>(made).method, "PURGE");
  EXPECT_EQ(std::get<Request>(made).authorization, std::nullopt);
}

TEST(MakeRequest, RefusesWhatBreaksTheHostRules) {
  struct Case {
    unsigned version;
    int hosts;
    // Empty when the request has to be accepted.
    std::optional<HttpRefusal> refusal;
  };
  const Case cases[] = {
      {11, 0, HttpRefusal{400, "400 Bad Request: missing required Host header"}},
      {10, 0, std::nullopt},  // HTTP/1.0 needs no Host
      {11, 1, std::nullopt},
      {11, 2, HttpRefusal{400, "400 Bad Request: too many Host headers"}},
      {10, 2, HttpRefusal{400, "400 Bad Request: too many Host headers"}},
  };
  for (const Case& c : cases) {
    HttpMessage m = message(c.version, c.hosts);
    auto made = makeRequest(m);
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<HttpRefusal>(made)) << c.version << " " << c.hosts;
      EXPECT_EQ(std::get<HttpRefusal>(made), *c.refusal);
    } else {
      EXPECT_TRUE(std::holds_alternative<Request>(made)) << c.version << " " << c.hosts;
    }
  }
}

TEST(MakeRequest, TakesNoTransferCodingButChunked) {
  struct Case {
    std::vector<std::string> codings;  // one Transfer-Encoding field each
    bool taken;
  };
  // An empty list means no Transfer-Encoding field and is taken, while a single empty value is a
  // field that does not say chunked and is refused.
  const Case cases[] = {
      {{}, true},        {{"chunked"}, true},        {{" \tChunked\t "}, true},
      {{"gzip"}, false}, {{"gzip, chunked"}, false}, {{"chunked", "chunked"}, false},
      {{""}, false},
  };
  for (const Case& c : cases) {
    HttpMessage m = message(11, 1);
    for (const std::string& coding : c.codings) m.insert(http::field::transfer_encoding, coding);
    auto made = makeRequest(m);
    std::string shown;
    // The brackets keep empty values and surrounding blanks visible in a failure message.
    for (const std::string& coding : c.codings) shown += "[" + coding + "]";
    if (c.taken) {
      EXPECT_TRUE(std::holds_alternative<Request>(made)) << shown;
    } else {
      ASSERT_TRUE(std::holds_alternative<HttpRefusal>(made)) << shown;
      EXPECT_EQ(std::get<HttpRefusal>(made),
                (HttpRefusal{501, "501 Not Implemented: unsupported transfer coding"}))
          << shown;
    }
  }
  // The Host rules come first.
  HttpMessage m = message(11, 0);
  // This request breaks both rules, so the status tells which check answered: 400 for Host, 501
  // for the coding.
  m.insert(http::field::transfer_encoding, "gzip");
  auto made = makeRequest(m);
  ASSERT_TRUE(std::holds_alternative<HttpRefusal>(made));
  EXPECT_EQ(std::get<HttpRefusal>(made).status, 400u);
}

}  // namespace
}  // namespace vantelmoor::daemon
