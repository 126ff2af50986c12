// What of a resolver URL may be shown in labels and log lines.
#include "doh_url.h"

#include <gtest/gtest.h>

namespace vantelmoor::dnsproxy {
namespace {

TEST(RedactedUrlTest, SecretsAreReplacedAndEverythingElseKept) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"https://dns.example/dns-query", "https://dns.example/dns-query"},
      {"https://[::1]:8443/a/./dns-query", "https://[::1]:8443/a/./dns-query"},  // as written
      {"https://user:s3cr3tpass@dns.example/dns-query", "https://***@dns.example/dns-query"},
      {"https://user@dns.example:444/dns-query", "https://***@dns.example:444/dns-query"},
      {"https://:s3cr3tpass@dns.example/dns-query", "https://***@dns.example/dns-query"},
      {"https://dns.example/dns-query?token=s3cr3t&debug",
       "https://dns.example/dns-query?token=***&***"},
      {"https://dns.example/dns-query#s3cr3t", "https://dns.example/dns-query"},
      {"https://u:p@dns.example/q?a=1#f", "https://***@dns.example/q?a=***"},
      {"not a URL", "(unreadable URL)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redactedUrl(c.url), c.shown) << c.url;
  }
}

}  // namespace
}  // namespace vantelmoor::dnsproxy
