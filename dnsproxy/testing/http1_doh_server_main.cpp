// http1_doh_server: an HTTP/1.1-only DoH server for scripts, answering every
// query with itself marked as a response (QR set, no records, NOERROR).
//
// Usage: http1_doh_server CA_FILE
// Writes the self-signed certificate it presents (for 127.0.0.1) to
// CA_FILE, prints the port it listens on (127.0.0.1), and serves until its
// standard input ends.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "testing/https_test_server.h"
#include "testing/test_certificate.h"

int main(int argc, char** argv) {
  namespace testing = vantelmoor::dnsproxy::testing;
  if (argc != 2) {
    std::fprintf(stderr, "usage: http1_doh_server CA_FILE\n");
    return 2;
  }
  const testing::TestCertificate certificate = testing::makeSelfSignedCertificate();
  std::ofstream(argv[1], std::ios::trunc) << certificate.certificatePem;
  testing::HttpsTestServer server(certificate, [](const testing::RecordedRequest& request) {
    std::string answer = request.body;
    if (answer.size() >= 12) answer[2] = static_cast<char>(answer[2] | 0x80);
    return testing::Reply::ok(answer);
  });
  std::cout << server.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
