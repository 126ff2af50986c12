// The client's time-outs against a daemon that never says a word: a Unix
// socket that takes connections (the kernel's backlog) but never answers.
#include "daemon_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/unique_fd.h"

namespace vantelmoor::ctl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SilentDaemon {
 public:
  SilentDaemon() {
    char dir[] = "/tmp/ctl-silent-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = dir;
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path().c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 4) != 0) {
      throw std::runtime_error("listen");
    }
  }
  ~SilentDaemon() { std::filesystem::remove_all(dir_); }
  std::string path() const { return dir_ + "/control.sock"; }

 private:
  std::string dir_;
  common::UniqueFd listener_;
};

TEST(CtlWatch, ASilentDaemonGetsTheWholeSilenceLimitAndTheTextSaysHowLong) {
  // The answer time-out is shorter than the silence limit, as by default
  // (30 s and 45 s): watch must wait for the longer one, and say so.
  SilentDaemon silent;
  ClientOptions o;
  o.socketPath = silent.path();
  o.answerTimeout = 100ms;
  o.silenceLimit = 400ms;
  const DaemonClient client(o, "token");
  const auto start = Clock::now();
  const ExchangeResult r = client.watch([](const std::string&) { return true; }, std::nullopt);
  const auto waited = Clock::now() - start;
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->what, ClientFailure::Kind::kNoAnswer);
  EXPECT_EQ(r.failure->text, "the stream stayed silent for 0.4 s");
  EXPECT_GE(waited, o.silenceLimit) << "gave up before the silence limit";

  // A request waits for the answer time-out, and says so too.
  const ExchangeResult a = client.request("GET", "/v1/wireguard/status", "", std::nullopt);
  ASSERT_TRUE(a.failure);
  EXPECT_EQ(a.failure->what, ClientFailure::Kind::kNoAnswer);
  EXPECT_EQ(a.failure->text, "no answer within 0.1 s");
}

}  // namespace
}  // namespace vantelmoor::ctl
