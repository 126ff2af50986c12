// The real daemon against hostile local clients: bodies it must not read,
// bodies that never come, transfer codings it does not know, a token hidden
// in a chunked trailer, and a flood of large bodies without the token. Every
// wait is for the daemon's answer or its close; the only time limits are
// hang guards.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/daemon_process.h"

namespace {

using namespace vantelmoor::daemon::processtest;

// Resident and peak resident memory of a process, in KiB.
struct Memory {
  long rss = 0;
  long peak = 0;
};
Memory memoryOf(pid_t pid) {
  return {procStatusValue(pid, "VmRSS"), procStatusValue(pid, "VmHWM")};
}

class DaemonHostileClient : public DaemonWithoutHelper {};

struct HeaderCase {
  const char* what;
  std::string head;  // request line and header fields, no blank line
  int status;
};

// Decided from the header alone: the body (announced, never sent) is not
// waited for, and the connection is closed after the answer.
TEST_F(DaemonHostileClient, AnswersFromTheHeaderWithoutReadingTheBodyAndCloses) {
  const std::string eightMiB = "Content-Length: 8388608\r\n";
  const std::vector<HeaderCase> cases = {
      {"no token", std::string("POST ") + kImport + " HTTP/1.1\r\nHost: x\r\n" + eightMiB, 401},
      {"wrong token",
       std::string("POST ") + kImport + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nope\r\n" +
           eightMiB,
       401},
      {"unknown path", "POST /v1/nope HTTP/1.1\r\nHost: x\r\n" + eightMiB, 404},
      {"wrong method",
       std::string("PUT ") + kImport + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + bearer() +
           "\r\n" + eightMiB,
       405},
      {"no token, chunked",
       "POST /v1/wireguard/connect HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n", 401},
  };
  for (const auto& hc : cases) {
    SCOPED_TRACE(hc.what);
    auto c = daemon_->connect();
    auto r = c.request(hc.head + "\r\n");
    ASSERT_TRUE(r) << "no answer before the body";
    EXPECT_EQ(r->status, hc.status);
    EXPECT_TRUE(c.waitClosed());
  }
  // Without a body to wait for, a keep-alive client that has not shown the
  // token is not kept either.
  auto c = daemon_->connect();
  auto r = c.request(get("/healthz"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_TRUE(c.waitClosed());
}

TEST_F(DaemonHostileClient, TokenInAChunkedTrailerDoesNotCount) {
  auto r = daemon_->request(
      "POST /v1/wireguard/connect HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Trailer: Authorization\r\n\r\n0\r\nAuthorization: " +
      bearer() + "\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST_F(DaemonHostileClient, UnknownTransferCodingIsRefusedAndTheBodyNeverRunsAsARequest) {
  for (const char* coding : {"xchunked", "gzip", "chunked, gzip"}) {
    SCOPED_TRACE(coding);
    auto c = daemon_->connect();
    const std::string smuggled = get("/healthz", bearer());
    auto r = c.request(std::string("POST ") + kImport + " HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                       bearer() + "\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + smuggled);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status == 501 || r->status == 400) << r->status;
    EXPECT_TRUE(c.waitClosed()) << "a second answer (the smuggled request) or no close";
  }
}

TEST_F(DaemonHostileClient, BodyThatStopsComingGets408AndClose) {
  auto c = daemon_->connect();
  auto r = c.request(std::string("POST ") + kImport + " HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                     bearer() + "\r\nContent-Length: 100\r\n\r\n{\"name\":");
  ASSERT_TRUE(r) << "no answer within the hang guard";
  EXPECT_EQ(r->status, 408);
  EXPECT_TRUE(c.waitClosed());
  // Others are served meanwhile and afterwards.
  auto ok = daemon_->request(get("/healthz", bearer()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

// A kept-alive connection that sends nothing more is closed after 120 s
// (the guard here is longer; the limit itself is not timed).
TEST_F(DaemonHostileClient, IdleKeepAliveConnectionIsClosedAfterTwoMinutes) {
  auto c = daemon_->connect();
  auto r = c.request(get("/healthz", bearer()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  pollfd p{c.nativeHandle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 200 * 1000), 1) << "still open after 200 s";
  char byte;
  EXPECT_EQ(::recv(c.nativeHandle(), &byte, 1, 0), 0) << "closed without an answer";
}

// 100 clients each announce 8 MiB without the token and send it all: none
// of it is kept. The figures go to the test's output (RSS before, at the
// peak, and after the clients have gone).
TEST_F(DaemonHostileClient, FloodOfLargeBodiesWithoutTheTokenTakesNoMemory) {
  const pid_t pid = daemon_->process().pid();
  const Memory before = memoryOf(pid);
  const std::string body(8 << 20, 'a');
  std::vector<Client> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(daemon_->connect());
    ASSERT_TRUE(clients.back().send(std::string("POST ") + kImport +
                                    " HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n\r\n"));
    auto r = clients.back().read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    clients.back().send(body);  // the daemon has closed: this fails part-way, or lands nowhere
  }
  const Memory peak = memoryOf(pid);
  clients.clear();
  auto ok = daemon_->request(get("/healthz", bearer()));
  ASSERT_TRUE(ok);
  const Memory after = memoryOf(pid);
  std::printf("daemon RSS: before %ld KiB, peak %ld KiB, after %ld KiB\n", before.rss, peak.peak,
              after.rss);
  EXPECT_LT(peak.peak, before.rss + 64 * 1024) << "the bodies were read into memory";
}

}  // namespace
