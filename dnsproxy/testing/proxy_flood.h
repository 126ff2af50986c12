// Shared by the proxy's flood and fault tests: DNS messages, UDP and TCP
// clients on loopback, descriptor counts, the proxy in this process with its
// UDP flows counted, and the fixture with the trusted test certificate (the
// real program as a child process is in proxy_process.h).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/errno_text.h"
#include "common/unique_fd.h"
#include "doh_resolver.h"
#include "linux_host.h"
#include "provider.h"
#include "testing/certificate_fixture.h"
#include "testing/dns_query.h"
#include "testing/https_test_server.h"
#include "testing/proxy_process.h"
#include "testing/test_certificate.h"

namespace vantelmoor::dnsproxy::flood {

using testing::HttpsTestServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::ScopedEnv;
using testing::TempFile;
using testing::TestCertificate;
using Clock = std::chrono::steady_clock;

// Sanitizer builds run the same tests with smaller floods.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr std::size_t scaled(std::size_t full, std::size_t sanitized) {
  return kSanitized ? sanitized : full;
}

// Client connections to the upstream that the resolver may hold open.
constexpr std::size_t kUpstreamConnections = 4;

// The query as the sockets carry it.
inline std::string dnsQuery(std::uint16_t id, const std::string& name) {
  const Bytes message = testing::dnsQuery(id, name);
  return std::string(message.begin(), message.end());
}

// The upstream's answer: the query with its answer flag (QR) flipped, same
// length, so a test can tell an answer from an echo; messages too short to
// have flags come back unchanged, and an empty one gets an empty 200 (which
// the resolver refuses as "empty body").
inline std::string answerTo(std::string query) {
  if (query.size() > 2) query[2] = static_cast<char>(query[2] ^ 0x80);
  return query;
}
Reply upstreamAnswer(const RecordedRequest& request) { return Reply::ok(answerTo(request.body)); }

inline std::string framed(const std::string& message) {
  return std::string{static_cast<char>(message.size() >> 8),
                     static_cast<char>(message.size() & 0xff)} +
         message;
}

inline std::string randomBytes(std::mt19937& rng, std::size_t n) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(byte(rng));
  return out;
}

// Open descriptors of a process (0: this one, not counting the directory
// stream used to list them).
inline std::size_t openDescriptors(pid_t pid = 0) {
  const std::string path = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    ADD_FAILURE() << path << ": " << common::errnoText(errno);
    return 0;
  }
  std::size_t count = 0;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (pid == 0 && std::atoi(entry->d_name) == own) continue;
    ++count;
  }
  ::closedir(dir);
  return count;
}

// Raises this process's soft descriptor limit to the hard one; returns it.
inline rlim_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

using Fd = common::UniqueFd;

inline sockaddr_in loopback(const std::string& host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  return address;
}

inline int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// --- UDP clients

// A UDP socket bound to host (any port).
inline Fd udpSocketOn(const std::string& host) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    ADD_FAILURE() << "socket: " << common::errnoText(errno);
    return fd;
  }
  sockaddr_in address = loopback(host, 0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "bind " << host << ": " << common::errnoText(errno);
  }
  return fd;
}

inline void sendDatagram(int fd, std::uint16_t port, const std::string& data) {
  sockaddr_in to = loopback("127.0.0.1", port);
  ssize_t n =
      ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ASSERT_EQ(n, static_cast<ssize_t>(data.size())) << common::errnoText(errno);
}

struct Datagram {
  std::string data;
  std::string from;  // "ip:port"
};

inline std::optional<Datagram> readDatagram(int fd) {
  std::vector<char> buffer(65536);
  sockaddr_in from{};
  socklen_t length = sizeof from;
  ssize_t n =
      ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
  if (n < 0) return std::nullopt;
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
  return Datagram{std::string(buffer.data(), static_cast<std::size_t>(n)),
                  std::string(host) + ":" + std::to_string(ntohs(from.sin_port))};
}

// The first datagram arriving on each socket; none for a socket that got
// nothing before the safety deadline.
inline std::vector<std::optional<Datagram>> firstDatagrams(const std::vector<int>& fds) {
  std::vector<std::optional<Datagram>> got(fds.size());
  std::vector<pollfd> waiting;
  for (int fd : fds) waiting.push_back(pollfd{fd, POLLIN, 0});
  std::size_t left = fds.size();
  const auto deadline = Clock::now() + kSafetyDeadline;
  while (left > 0) {
    int ready = ::poll(waiting.data(), waiting.size(), msLeft(deadline));
    if (ready <= 0) break;  // deadline: the missing ones stay empty
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].fd < 0 || (waiting[i].revents & POLLIN) == 0) continue;
      got[i] = readDatagram(waiting[i].fd);
      waiting[i].fd = -1;  // poll ignores negative descriptors
      --left;
    }
  }
  return got;
}

std::optional<Datagram> firstDatagram(int fd) { return firstDatagrams({fd})[0]; }

// True when nothing is waiting on the socket right now.
inline bool nothingReceived(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// --- TCP clients

inline Fd tcpConnect(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A proxy that stops accepting fills its backlog; connect then waits for
  // SYN retries. Bounded, so that shows as a failure rather than a hang.
  timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in to = loopback("127.0.0.1", port);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ADD_FAILURE() << "connect: " << common::errnoText(errno);
    return Fd();
  }
  return fd;
}

// Sends `out` (then, if asked, ends the sending side) while reading
// everything the peer sends until it ends the stream. Returns the bytes
// read; `reset` tells whether the stream ended with a reset instead of an
// orderly end, `ended` whether it ended before the safety deadline.
struct StreamResult {
  std::string received;
  bool ended = false;
  bool reset = false;
};
StreamResult converse(int fd, const std::string& out, bool endSending,
                      std::size_t stopAfter = std::string::npos) {
  StreamResult result;
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::size_t sent = 0;
  bool shut = false;
  const auto deadline = Clock::now() + kSafetyDeadline;
  std::vector<char> buffer(65536);
  while (!result.ended && result.received.size() < stopAfter) {
    if (sent == out.size() && endSending && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, POLLIN, 0};
    if (sent < out.size()) p.events |= POLLOUT;
    if (::poll(&p, 1, msLeft(deadline)) <= 0) break;
    if ((p.revents & POLLOUT) != 0) {
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = out.size();  // peer gone
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        result.received.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0) {
        result.ended = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        result.ended = true;
        result.reset = true;
      }
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return result;
}

// One framed query on an open connection: the framed answer, or what came
// before the stream ended.
inline std::string askTcp(int fd, const std::string& query) {
  const std::string expected = framed(answerTo(query));
  return converse(fd, framed(query), false, expected.size()).received;
}

// --- the proxy in this process, with its UDP flows counted

// Every UDP flow the host offered, and every one the provider serves (each
// wrapped in a CountedUdpFlow); the write-side closes the relay made.
struct FlowCensus {
  std::mutex mu;
  std::condition_variable changed;
  std::size_t served = 0;  // CountedUdpFlow objects alive
  std::vector<std::weak_ptr<Flow>> offered;
  std::vector<OptError> writeCloses;

  void update(const std::function<void()>& change) {
    std::lock_guard lock(mu);
    change();
    changed.notify_all();
  }
  bool waitFor(const std::function<bool()>& condition) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kSafetyDeadline, condition);
  }
  std::size_t offeredAlive() {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count_if(
        offered.begin(), offered.end(), [](const auto& flow) { return !flow.expired(); }));
  }
};

// The host's UDP flow, as the provider sees it: forwards every operation and
// reports its own lifetime and the write-side closes to the census.
class CountedUdpFlow final : public UDPFlow {
 public:
  CountedUdpFlow(std::shared_ptr<UDPFlow> inner, std::shared_ptr<FlowCensus> census)
      : inner_(std::move(inner)), census_(std::move(census)) {
    census_->update([&] { ++census_->served; });
  }
  ~CountedUdpFlow() override {
    census_->update([&] { --census_->served; });
  }
  void open(std::function<void(OptError)> done) override { inner_->open(std::move(done)); }
  void closeRead(OptError error) override { inner_->closeRead(std::move(error)); }
  void closeWrite(OptError error) override {
    inner_->closeWrite(error);
    census_->update([&] { census_->writeCloses.push_back(error); });
  }
  void readDatagrams(ReadHandler done) override { inner_->readDatagrams(std::move(done)); }
  void writeDatagrams(std::vector<Bytes> datagrams, std::vector<Endpoint> endpoints,
                      std::function<void(OptError)> done) override {
    inner_->writeDatagrams(std::move(datagrams), std::move(endpoints), std::move(done));
  }

 private:
  std::shared_ptr<UDPFlow> inner_;
  std::shared_ptr<FlowCensus> census_;
};

class InProcessProxy {
 public:
  InProcessProxy(const std::string& dohUrl, LinuxHostOptions options) : host_(options) {
    auto error = host_.bind("127.0.0.1:0");
    EXPECT_EQ(error, std::nullopt);
    port_ = host_.localEndpoint().port;
    provider_ = DNSProxyProvider::create(host_.tasks(), makeDoHResolver);
    OptError startError = FlowError{"test", -1, "not called"};
    provider_->startProxy(Options{{"dohUrl", dohUrl}}, [&](OptError e) { startError = e; });
    EXPECT_EQ(startError, std::nullopt);
    host_.serve([provider = provider_, census = census_](const std::shared_ptr<Flow>& flow) {
      auto udp = std::dynamic_pointer_cast<UDPFlow>(flow);
      if (!udp) return provider->handleNewFlow(flow);
      census->update([&] { census->offered.push_back(flow); });
      return provider->handleNewFlow(std::make_shared<CountedUdpFlow>(udp, census));
    });
  }
  ~InProcessProxy() {
    host_.stop();
    provider_.reset();
    DoHResolver::waitForReleasedThreads();
  }

  std::uint16_t port() const { return port_; }
  FlowCensus& census() { return *census_; }

 private:
  std::shared_ptr<FlowCensus> census_ = std::make_shared<FlowCensus>();
  LinuxHost host_;
  std::shared_ptr<DNSProxyProvider> provider_;
  std::uint16_t port_ = 0;
};

// --- fixture: the trusted test certificate and the upstream

class ProxyFloodTest : public testing::CertificateFixture {};

// Asks one UDP query from a fresh socket on host and checks the answer.
inline void expectUdpAnswered(std::uint16_t port, const std::string& host, std::uint16_t id) {
  Fd client = udpSocketOn(host);
  const std::string query = dnsQuery(id, "fresh.flood.test");
  sendDatagram(client.get(), port, query);
  auto answer = firstDatagram(client.get());
  ASSERT_TRUE(answer) << "no answer from " << host;
  EXPECT_EQ(answer->data, answerTo(query));
  EXPECT_EQ(answer->from, "127.0.0.1:" + std::to_string(port));
}

// Messages that are not DNS queries, one of each kind the proxy must keep
// from the upstream (where one of them can cost every query that shares its
// connection).
struct Garbage {
  std::string name;
  std::string bytes;
};
inline std::vector<Garbage> garbageMessages(std::mt19937& rng) {
  const std::string query = dnsQuery(0x4242, "garbage.test");
  std::string noQuestion = query;
  noQuestion[5] = 0;  // QDCOUNT 0
  std::string reservedLabel = query;
  reservedLabel[12] = 0x40;
  std::string randomWithQr = randomBytes(rng, 1500);
  randomWithQr[2] = static_cast<char>(randomWithQr[2] | 0x80);
  std::string largestWithQr = randomBytes(rng, 65507);
  largestWithQr[2] = static_cast<char>(largestWithQr[2] | 0x80);
  return {{"Empty", ""},
          {"OneByte", "\x7f"},
          {"ElevenBytes", query.substr(0, 11)},
          {"HeaderOnly", query.substr(0, 12)},
          {"Response", answerTo(query)},
          {"NoQuestion", noQuestion},
          {"NameCutShort", query.substr(0, 16)},
          {"ReservedLabelType", reservedLabel},
          {"RandomWithQr", randomWithQr},
          {"LargestWithQr", largestWithQr}};
}

// The sum of the counts in the proxy's "dropped N malformed DNS queries"
// lines.
inline std::size_t droppedCount(const std::string& output) {
  const std::string marker = "dropped ";
  std::size_t total = 0;
  std::size_t at = 0;
  while ((at = output.find(marker, at)) != std::string::npos) {
    at += marker.size();
    const std::size_t end = output.find(' ', at);
    if (output.compare(end, 24, " malformed DNS queries (") == 0) {
      total += std::stoul(output.substr(at, end - at));
    }
  }
  return total;
}

}  // namespace vantelmoor::dnsproxy::flood
