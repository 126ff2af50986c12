// The DNS proxy under floods and faults on real sockets: ten thousand UDP
// client addresses, thousands of idle TCP connections, garbage datagrams and
// frames, and an upstream that is down, silent, garbled or oversized. Each
// test asserts what survives: descriptors and flows within their caps, the
// process still up, and well-formed queries still answered.
//
// The upstream is the in-process HTTPS test server. UDP tests run the proxy
// in-process (LinuxHost + provider) so that flows can be counted; TCP and
// upstream tests run the real program, whose descriptors are its own.
// Ordering comes from answers, ends of stream, log lines and flow events;
// every wait has a safety deadline that only turns a hang into a failure.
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

#include "doh_resolver.h"
#include "linux_host.h"
#include "provider.h"
#include "testing/https_test_server.h"
#include "testing/test_certificate.h"

extern char** environ;

namespace vantelmoor::dnsproxy {
namespace {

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

// Turns a hang into a failure; never a timing assertion.
constexpr auto kSafetyDeadline = std::chrono::seconds(60);

// Client connections to the upstream that the resolver may hold open.
constexpr std::size_t kUpstreamConnections = 4;

std::string dnsQuery(std::uint16_t id, const std::string& name) {
  std::string message{
      static_cast<char>(id >> 8), static_cast<char>(id & 0xff), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = std::min(name.find('.', start), name.size());
    message.push_back(static_cast<char>(dot - start));
    message.append(name, start, dot - start);
    start = dot + 1;
  }
  message.append({0, 0, 1, 0, 1});
  return message;
}

// The upstream's answer: the query with its answer flag (QR) flipped, same
// length, so a test can tell an answer from an echo; messages too short to
// have flags come back unchanged, and an empty one gets an empty 200 (which
// the resolver refuses as "empty body").
std::string answerTo(std::string query) {
  if (query.size() > 2) query[2] = static_cast<char>(query[2] ^ 0x80);
  return query;
}
Reply upstreamAnswer(const RecordedRequest& request) { return Reply::ok(answerTo(request.body)); }

std::string framed(const std::string& message) {
  return std::string{static_cast<char>(message.size() >> 8),
                     static_cast<char>(message.size() & 0xff)} +
         message;
}

std::string randomBytes(std::mt19937& rng, std::size_t n) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(byte(rng));
  return out;
}

// Open descriptors of a process (0: this one, not counting the directory
// stream used to list them).
std::size_t openDescriptors(pid_t pid = 0) {
  const std::string path = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    ADD_FAILURE() << path << ": " << std::strerror(errno);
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
rlim_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// A descriptor (RAII).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

sockaddr_in loopback(const std::string& host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  return address;
}

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// --- UDP clients

// A UDP socket bound to host (any port).
Fd udpSocketOn(const std::string& host) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return fd;
  }
  sockaddr_in address = loopback(host, 0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "bind " << host << ": " << std::strerror(errno);
  }
  return fd;
}

void sendDatagram(int fd, std::uint16_t port, const std::string& data) {
  sockaddr_in to = loopback("127.0.0.1", port);
  ssize_t n =
      ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ASSERT_EQ(n, static_cast<ssize_t>(data.size())) << std::strerror(errno);
}

struct Datagram {
  std::string data;
  std::string from;  // "ip:port"
};

std::optional<Datagram> readDatagram(int fd) {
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
std::vector<std::optional<Datagram>> firstDatagrams(const std::vector<int>& fds) {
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
bool nothingReceived(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// --- TCP clients

Fd tcpConnect(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A proxy that stops accepting fills its backlog; connect then waits for
  // SYN retries. Bounded, so that shows as a failure rather than a hang.
  timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in to = loopback("127.0.0.1", port);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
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
std::string askTcp(int fd, const std::string& query) {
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
    provider_ = DNSProxyProvider::create(host_.tasks());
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

// --- the real program

// VantelmoorDNSProxy as a child process, its standard error collected line
// by line by a reader thread (so that a chatty child never blocks on a full
// pipe). Optionally with a descriptor limit (soft = hard) set before exec.
// RAII: a child still running at destruction is killed and reaped.
class ProxyProcess {
 public:
  ProxyProcess(const std::vector<std::string>& args, const std::string& trustFile,
               std::optional<rlim_t> descriptorLimit = std::nullopt) {
    std::vector<std::string> argv{VANTELMOOR_PROXY_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& arg : argv) cargv.push_back(arg.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "SSL_CERT_FILE=", 14) != 0) env.emplace_back(*e);
    }
    env.push_back("SSL_CERT_FILE=" + trustFile);
    std::vector<char*> cenv;
    for (auto& entry : env) cenv.push_back(entry.data());
    cenv.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec.
      if (descriptorLimit) {
        rlimit limit{*descriptorLimit, *descriptorLimit};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      ::dup2(pipeFds[1], STDOUT_FILENO);
      ::dup2(pipeFds[1], STDERR_FILENO);
      ::close_range(3, ~0U, 0);  // nothing of the test's leaks into the proxy
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    Fd output(pipeFds[0]);
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      return;
    }
    reader_ = std::thread([this, output = std::move(output)] { readLines(output.get()); });
  }

  ~ProxyProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The port it listens on (from its "listening on" line), or 0.
  std::uint16_t port() {
    const std::string marker = "listening on udp+tcp 127.0.0.1:";
    if (!waitForLines(marker, 1)) return 0;
    std::lock_guard lock(mu_);
    for (const auto& line : lines_) {
      auto at = line.find(marker);
      if (at != std::string::npos) {
        return static_cast<std::uint16_t>(std::stoi(line.substr(at + marker.size())));
      }
    }
    return 0;
  }

  // Waits until `count` lines contain `text`; false if the output ended or
  // the safety deadline passed first.
  bool waitForLines(const std::string& text, std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kSafetyDeadline, [&] {
      return countLocked(text) >= count || ended_;
    }) && countLocked(text) >= count;
  }

  std::size_t countLines(const std::string& text) {
    std::lock_guard lock(mu_);
    return countLocked(text);
  }

  std::string output() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

  // True while the process has not exited.
  bool running() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  // SIGTERM, then its exit status (-1 if it did not exit normally).
  int terminate() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    pid_t waited = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    if (waited < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  std::size_t countLocked(const std::string& text) const {
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  void readLines(int fd) {
    std::string partial;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buffer, static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = partial.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(partial.substr(0, newline));
        partial.erase(0, newline + 1);
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    if (!partial.empty()) lines_.push_back(partial);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// Resident memory of a process in KiB (0 if unknown).
std::size_t residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// --- fixture: the trusted test certificate and the upstream

class ProxyFloodTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificate_ = new TestCertificate(testing::makeSelfSignedCertificate());
    trustFile_ = new TempFile(certificate_->certificatePem);
  }
  static void TearDownTestSuite() {
    delete trustFile_;
    delete certificate_;
  }

  static TestCertificate* certificate_;
  static TempFile* trustFile_;
  ScopedEnv trust_{"SSL_CERT_FILE", trustFile_->path()};
};

TestCertificate* ProxyFloodTest::certificate_ = nullptr;
TempFile* ProxyFloodTest::trustFile_ = nullptr;

// Asks one UDP query from a fresh socket on host and checks the answer.
void expectUdpAnswered(std::uint16_t port, const std::string& host, std::uint16_t id) {
  Fd client = udpSocketOn(host);
  const std::string query = dnsQuery(id, "fresh.flood.test");
  sendDatagram(client.get(), port, query);
  auto answer = firstDatagram(client.get());
  ASSERT_TRUE(answer) << "no answer from " << host;
  EXPECT_EQ(answer->data, answerTo(query));
  EXPECT_EQ(answer->from, "127.0.0.1:" + std::to_string(port));
}

// --- 1. UDP: ten thousand client addresses

TEST_F(ProxyFloodTest, TenThousandUdpClientAddressesKeepFlowsAndDescriptorsWithinTheCap) {
  constexpr std::size_t kCap = 256;
  constexpr std::size_t kBatch = 100;  // clients open at once; well within socket buffers
  const std::size_t clients = scaled(10000, 2000);
  HttpsTestServer upstream(*certificate_, upstreamAnswer);
  LinuxHostOptions options;
  options.maxUdpFlows = kCap;
  options.shards = 2;
  InProcessProxy proxy(upstream.url(), options);

  expectUdpAnswered(proxy.port(), "127.0.0.1", 1);  // the resolver's first connection
  const std::size_t baseline = openDescriptors();

  // Distinct client addresses: 127.1.x.y, each with its own port.
  for (std::size_t first = 0; first < clients; first += kBatch) {
    std::vector<Fd> sockets;
    std::vector<int> fds;
    std::vector<std::string> queries;
    for (std::size_t i = first; i < std::min(clients, first + kBatch); ++i) {
      const std::string host =
          "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
      sockets.push_back(udpSocketOn(host));
      fds.push_back(sockets.back().get());
      queries.push_back(dnsQuery(static_cast<std::uint16_t>(i), "c" + std::to_string(i) + ".test"));
      sendDatagram(fds.back(), proxy.port(), queries.back());
    }
    auto answers = firstDatagrams(fds);
    for (std::size_t k = 0; k < answers.size(); ++k) {
      ASSERT_TRUE(answers[k]) << "client " << first + k << " got no answer";
      ASSERT_EQ(answers[k]->data, answerTo(queries[k])) << "client " << first + k;
    }
  }

  // Evicted flows end once their relay sees the end: at most the cap remain
  // served, and the host keeps no more than that.
  FlowCensus& census = proxy.census();
  EXPECT_TRUE(census.waitFor([&] { return census.served <= kCap; }))
      << census.served << " flows still served";
  expectUdpAnswered(proxy.port(), "127.0.0.3", 2);
  EXPECT_LE(census.offeredAlive(), kCap);
  {
    std::lock_guard lock(census.mu);
    EXPECT_EQ(census.offered.size(), clients + 2);
  }
  EXPECT_EQ(upstream.requests().size(), clients + 2) << "each query exactly one exchange";
  // UDP flows hold no descriptors; only the resolver's connections (both
  // ends in this process) may have been added.
  EXPECT_LE(openDescriptors(), baseline + 2 * kUpstreamConnections);
}

// --- 3a. UDP garbage against the real program

// Messages that are not DNS queries, one of each kind the proxy must keep
// from the upstream (where one of them can cost every query that shares its
// connection).
struct Garbage {
  std::string name;
  std::string bytes;
};
std::vector<Garbage> garbageMessages(std::mt19937& rng) {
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
std::size_t droppedCount(const std::string& output) {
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

TEST_F(ProxyFloodTest, MalformedDatagramsNeverReachTheUpstreamAndOthersAreServed) {
  HttpsTestServer upstream(*certificate_, upstreamAnswer);
  ProxyProcess proxy({"--doh-url", upstream.url(), "--listen", "127.0.0.1:0"}, trustFile_->path());
  const std::uint16_t port = proxy.port();
  ASSERT_NE(port, 0) << proxy.output();
  std::mt19937 rng(20261216);
  Fd a = udpSocketOn("127.0.0.1");
  Fd b = udpSocketOn("127.0.0.2");
  std::vector<std::string> queries;  // every well-formed query sent
  auto ask = [&](int fd, const std::string& name) {
    const std::string query = dnsQuery(static_cast<std::uint16_t>(queries.size() + 1), name);
    queries.push_back(query);
    sendDatagram(fd, port, query);
    // The first thing back is this answer: nothing of earlier garbage.
    auto answer = firstDatagram(fd);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, answerTo(query));
  };

  const auto garbage = garbageMessages(rng);
  for (const Garbage& g : garbage) {
    SCOPED_TRACE(g.name);
    sendDatagram(a.get(), port, g.bytes);
    ask(a.get(), "same-client.test");  // the client's flow goes on
    ask(b.get(), "other-client.test");
  }

  // A burst of one-byte datagrams mixed with queries from the same client:
  // only the queries are answered, in order.
  std::vector<std::string> burstQueries;
  for (int i = 0; i < 200; ++i) {
    sendDatagram(a.get(), port, "\x01");
    if (i % 20 == 0) {
      burstQueries.push_back(dnsQuery(static_cast<std::uint16_t>(1000 + i), "burst.test"));
      queries.push_back(burstQueries.back());
      sendDatagram(a.get(), port, burstQueries.back());
    }
  }
  for (const std::string& query : burstQueries) {
    auto answer = firstDatagram(a.get());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, answerTo(query));
  }
  ask(b.get(), "after-burst.test");

  // The upstream saw exactly the queries, none of the garbage.
  // (Queries of one batch reach it in any order.)
  std::vector<std::string> bodies;
  for (const auto& request : upstream.requests()) bodies.push_back(request.body);
  std::sort(bodies.begin(), bodies.end());
  std::sort(queries.begin(), queries.end());
  EXPECT_TRUE(bodies == queries) << bodies.size() << " requests for " << queries.size()
                                 << " queries";
  EXPECT_TRUE(nothingReceived(a.get()));
  EXPECT_TRUE(nothingReceived(b.get()));

  // Logged as counts, at most one line per 10 s: the first drop at once.
  ASSERT_TRUE(proxy.waitForLines("malformed DNS queries (not sent to the resolver)", 1))
      << proxy.output();
  const std::size_t logged = droppedCount(proxy.output());
  EXPECT_GE(logged, 1u);
  EXPECT_LE(logged, garbage.size() + 200);
  EXPECT_TRUE(proxy.running());
  EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
}

// --- 2. TCP: thousands of idle connections against the real program

struct IdleRow {
  std::string name;
  std::vector<std::string> args;
  std::optional<rlim_t> descriptorLimit;
  std::size_t maxOpen;               // connections the proxy may keep at most
  bool exhaustsDescriptors = false;  // the proxy runs out of descriptors on the way
};

void PrintTo(const IdleRow& row, std::ostream* out) { *out << row.name; }

class ProxyIdleTcpTest : public ProxyFloodTest, public ::testing::WithParamInterface<IdleRow> {};

TEST_P(ProxyIdleTcpTest, IdleConnectionsStayWithinTheCapAndNewClientsAreServed) {
  const IdleRow& row = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  // The address build includes UBSan, whose vptr check probes memory through
  // a pipe: with no descriptor left that probe fails and UBSan reports a
  // false "invalid vptr" (on Boost's system_category) and aborts.
  if (row.exhaustsDescriptors) GTEST_SKIP() << "UBSan needs a spare descriptor";
#endif
  const rlim_t ours = raiseDescriptorLimit();
  const std::size_t idle = std::min<std::size_t>(scaled(5000, 2000), ours - 500);
  HttpsTestServer upstream(*certificate_, upstreamAnswer);
  std::vector<std::string> args{"--doh-url", upstream.url(), "--listen", "127.0.0.1:0"};
  args.insert(args.end(), row.args.begin(), row.args.end());
  ProxyProcess proxy(args, trustFile_->path(), row.descriptorLimit);
  const std::uint16_t port = proxy.port();
  ASSERT_NE(port, 0) << proxy.output();
  expectUdpAnswered(port, "127.0.0.1", 1);  // the resolver's connection, kept for reuse
  const std::size_t baseline = openDescriptors(proxy.pid());

  std::vector<Fd> connections;
  connections.reserve(idle);
  for (std::size_t i = 0; i < idle; ++i) {
    connections.push_back(tcpConnect(port));
    ASSERT_TRUE(connections.back()) << "connection " << i;
  }

  // A new client is served: accepted, its query resolved and answered.
  Fd fresh = tcpConnect(port);
  const std::string query = dnsQuery(1, "fresh.test");
  ASSERT_EQ(askTcp(fresh.get(), query), framed(answerTo(query))) << proxy.output();
  EXPECT_LE(openDescriptors(proxy.pid()), baseline + row.maxOpen + kUpstreamConnections);

  // The least recently active connections were closed by the proxy: every
  // idle one beyond what it may keep (the fresh client holds one place).
  const std::size_t mustEnd = idle - (row.maxOpen - 1);
  std::vector<pollfd> polls;
  for (const Fd& fd : connections) polls.push_back(pollfd{fd.get(), POLLRDHUP, 0});
  std::size_t ended = 0;
  const auto deadline = Clock::now() + kSafetyDeadline;
  while (ended<mustEnd&& ::poll(polls.data(), polls.size(), msLeft(deadline))> 0) {
    for (pollfd& p : polls) {
      if (p.fd >= 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        p.fd = -1;
        ++ended;
      }
    }
  }
  EXPECT_GE(ended, mustEnd);

  // Every idle client leaves; the proxy gives their descriptors back.
  connections.clear();
  Fd after = tcpConnect(port);
  ASSERT_EQ(askTcp(after.get(), query), framed(answerTo(query)));
  std::size_t left = openDescriptors(proxy.pid());
  for (int i = 0; i < 20 && left > baseline + 1 + kUpstreamConnections; ++i) {
    askTcp(after.get(), query);  // each round trip lets the proxy's I/O thread catch up
    left = openDescriptors(proxy.pid());
  }
  EXPECT_LE(left, baseline + 1 + kUpstreamConnections);

  EXPECT_EQ(proxy.countLines("tcp accept:"), 0u) << "ran out of descriptors";
  EXPECT_TRUE(proxy.running());
  EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
}

INSTANTIATE_TEST_SUITE_P(
    Caps, ProxyIdleTcpTest,
    ::testing::Values(IdleRow{"CapOf64", {"--max-tcp-connections", "64"}, std::nullopt, 64},
                      // The default cap (1024) does not fit 256 descriptors: the
                      // proxy keeps its connections below the limit, with room
                      // for its listeners and its resolver.
                      IdleRow{"DefaultCapUnder256Descriptors", {}, 256, 256},
                      // So few descriptors that they run out before the cap is
                      // reached: accepting still makes room by ending the least
                      // recently active connection.
                      IdleRow{"DescriptorsRunOutBeforeTheCap", {}, 16, 16, true}),
    [](const auto& info) { return info.param.name; });

// --- 3b. TCP garbage frames against the real program

TEST_F(ProxyFloodTest, GarbageFramesLeaveTheProxyServingAndLeakNoDescriptor) {
  HttpsTestServer upstream(*certificate_, upstreamAnswer);
  ProxyProcess proxy({"--doh-url", upstream.url(), "--listen", "127.0.0.1:0"}, trustFile_->path());
  const std::uint16_t port = proxy.port();
  ASSERT_NE(port, 0) << proxy.output();
  std::mt19937 rng(4711);

  Fd other = tcpConnect(port);  // a well-behaved client throughout
  std::uint16_t id = 1;
  auto otherStillServed = [&] {
    const std::string query = dnsQuery(id++, "other.test");
    EXPECT_EQ(askTcp(other.get(), query), framed(answerTo(query)));
  };
  otherStillServed();
  const std::size_t baseline = openDescriptors(proxy.pid());

  struct Case {
    std::string name;
    std::string bytes;
    bool endSending;       // the client ends its side after the bytes
    bool reset;            // the client aborts (RST) after the bytes
    std::string expected;  // what the proxy sends back before its end
    bool keepsServing;     // the connection answers a query afterwards
  };
  std::vector<Case> cases = {
      {"PrefixThenEnd", std::string("\x00\x40", 2) + "0123456789", true, false, "", false},
      {"HalfPrefixThenEnd", std::string(1, '\0'), true, false, "", false},
      {"PrefixThenReset", std::string("\x01\x00", 2) + "abc", false, true, "", false},
  };
  // Every kind of malformed message, and an empty one: dropped, never
  // answered; the connection goes on to the next frame.
  cases.push_back({"LengthZero", std::string(2, '\0'), false, false, "", true});
  for (const Garbage& g : garbageMessages(rng)) {
    cases.push_back({g.name, framed(g.bytes), false, false, "", true});
  }

  // Pipelined garbage: random frames (with QR set, so none is a query) mixed
  // with queries; only the queries are answered, in order, and the cut-off
  // tail is dropped when the client ends its side.
  auto burst = [&](std::size_t bytes, std::size_t maxFrame) {
    std::string out;
    std::string expected;
    std::uniform_int_distribution<std::size_t> length(1, maxFrame);
    while (out.size() < bytes) {
      std::string message = randomBytes(rng, length(rng));
      if (message.size() > 2) message[2] = static_cast<char>(message[2] | 0x80);
      out += framed(message);
      if (out.size() % 7 == 0) {
        const std::string query = dnsQuery(static_cast<std::uint16_t>(out.size()), "burst.test");
        out += framed(query);
        expected += framed(answerTo(query));
      }
    }
    out += std::string("\x12\x34", 2) + "tail";  // never completed
    return std::make_pair(out, expected);
  };
  auto [bigFrames, bigAnswers] = burst(scaled(1 << 20, 256 << 10), 0xFFFF);
  cases.push_back({"PipelinedBigFrames", bigFrames, true, false, bigAnswers, false});
  auto [tinyFrames, tinyAnswers] = burst(scaled(5000, 500) * 22, 40);
  cases.push_back({"PipelinedTinyFrames", tinyFrames, true, false, tinyAnswers, false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd connection = tcpConnect(port);
    StreamResult result;
    if (c.reset) {
      ASSERT_EQ(::send(connection.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.bytes.size()));
      linger abort{1, 0};
      ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      connection.reset();
    } else if (c.keepsServing) {
      // The first bytes back answer the query that follows the garbage.
      const std::string query = dnsQuery(id++, "same.test");
      EXPECT_EQ(
          converse(connection.get(), c.bytes + framed(query), false, framed(answerTo(query)).size())
              .received,
          framed(answerTo(query)));
    } else {
      result = converse(connection.get(), c.bytes, c.endSending);
      EXPECT_TRUE(result.ended) << "the proxy did not end the stream";
      EXPECT_TRUE(result.received == c.expected) << result.received.size() << " bytes back";
    }
    connection.reset();
    otherStillServed();
  }
  EXPECT_TRUE(proxy.waitForLines("malformed DNS queries (not sent to the resolver)", 1))
      << proxy.output();
  // The upstream saw only the queries.
  for (const auto& request : upstream.requests()) {
    const std::string& body = request.body;
    ASSERT_GE(body.size(), 2u) << "garbage reached the upstream";
    const auto bodyId = static_cast<std::uint16_t>((static_cast<std::uint8_t>(body[0]) << 8) |
                                                   static_cast<std::uint8_t>(body[1]));
    EXPECT_TRUE(body == dnsQuery(bodyId, "other.test") || body == dnsQuery(bodyId, "same.test") ||
                body == dnsQuery(bodyId, "burst.test"))
        << "garbage reached the upstream: " << body.size() << " bytes";
  }
  EXPECT_EQ(proxy.countLines("tcp doh:"), 0u) << proxy.output();

  // Every garbage connection is gone; so are its descriptors. Round trips on
  // the remaining client let the proxy's I/O thread finish its closes.
  std::size_t left = openDescriptors(proxy.pid());
  for (int i = 0; i < 20 && left > baseline + kUpstreamConnections; ++i) {
    otherStillServed();
    left = openDescriptors(proxy.pid());
  }
  EXPECT_LE(left, baseline + kUpstreamConnections);
  EXPECT_TRUE(proxy.running());
  EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
}

// --- 3c. UDP answers fitted to each client

// dnsQuery with an OPT record advertising a UDP payload size.
std::string dnsQueryWithEdns(std::uint16_t id, const std::string& name, std::uint16_t payload) {
  std::string message = dnsQuery(id, name);
  message[11] = 1;  // ARCOUNT
  message.append({0, 0, 41, static_cast<char>(payload >> 8), static_cast<char>(payload & 0xff), 0,
                  0, 0, 0, 0, 0});
  return message;
}

// The upstream's answer when the query's ID is the answer's size: header
// (QR set, one answer record counted), the query's question, filler.
std::string answerOfIdSize(const std::string& query) {
  const std::size_t size =
      (static_cast<std::uint8_t>(query[0]) << 8) | static_cast<std::uint8_t>(query[1]);
  const std::size_t questionEnd = query.find('\0', 12) + 5;
  std::string answer = query.substr(0, questionEnd);
  answer[2] = static_cast<char>(answer[2] | 0x80);
  answer[7] = 1;
  answer[10] = answer[11] = 0;
  answer.resize(size, 'x');
  return answer;
}

TEST_F(ProxyFloodTest, UdpAnswersAreFittedToWhatEachClientTakes) {
  HttpsTestServer upstream(*certificate_, [](const RecordedRequest& request) {
    return Reply::ok(answerOfIdSize(request.body));
  });
  ProxyProcess proxy({"--doh-url", upstream.url(), "--listen", "127.0.0.1:0"}, trustFile_->path());
  const std::uint16_t port = proxy.port();
  ASSERT_NE(port, 0) << proxy.output();

  struct Client {
    std::string name;
    std::string query;  // its ID is the size of the upstream's answer
    bool truncated;
  };
  const std::vector<Client> clients = {
      {"NoEdnsAnswerOf512", dnsQuery(512, "fit.test"), false},
      {"NoEdnsAnswerOf1251", dnsQuery(1251, "fit.test"), true},
      {"Edns512AnswerOf1262", dnsQueryWithEdns(1262, "fit.test", 512), true},
      {"EdnsBelow512AnswerOf512", dnsQueryWithEdns(512, "fit.test", 100), false},
      {"Edns1232AnswerOf1232", dnsQueryWithEdns(1232, "fit.test", 1232), false},
      {"Edns1232AnswerOf1233", dnsQueryWithEdns(1233, "fit.test", 1232), true},
      {"Edns4096AnswerOf4000", dnsQueryWithEdns(4000, "fit.test", 4096), false},
      // More than one datagram can carry: cut down, not lost.
      {"Edns65535AnswerOf65535", dnsQueryWithEdns(65535, "fit.test", 65535), true},
  };
  for (const Client& client : clients) {
    SCOPED_TRACE(client.name);
    Fd udp = udpSocketOn("127.0.0.1");
    sendDatagram(udp.get(), port, client.query);
    auto answer = firstDatagram(udp.get());
    ASSERT_TRUE(answer);
    const std::string full = answerOfIdSize(client.query);
    if (!client.truncated) {
      EXPECT_TRUE(answer->data == full) << answer->data.size() << " bytes";
      continue;
    }
    // Header (QR and TC set, no records counted) and the question.
    std::string expected = full.substr(0, client.query.find('\0', 12) + 5);
    expected[2] = static_cast<char>(expected[2] | 0x02);
    expected[7] = 0;
    EXPECT_TRUE(answer->data == expected) << answer->data.size() << " bytes";

    // Over TCP the same query gets the whole answer.
    Fd tcp = tcpConnect(port);
    EXPECT_TRUE(converse(tcp.get(), framed(client.query), false, full.size() + 2).received ==
                framed(full));
  }
  EXPECT_EQ(proxy.countLines("udp write:"), 0u) << proxy.output();
  EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
}

// --- 4. Upstream faults at the program level

// One fault: what the upstream does, and the log line that tells the test
// the TCP query's exchange has failed (the UDP one fails the same way).
struct UpstreamFault {
  std::string name;
  std::function<Reply(const RecordedRequest&)> reply;  // none: the upstream is down
  std::string tcpLine;       // the TCP relay's line for the failed exchange
  std::string resolverLine;  // the resolver's own line, once per failed exchange, if any
};

TEST_F(ProxyFloodTest, UpstreamFaultsCostOnlyTheirQueriesAndTheProxyRecovers) {
  auto upstream = std::make_unique<HttpsTestServer>(*certificate_, upstreamAnswer);
  const std::uint16_t upstreamPort = upstream->port();
  ProxyProcess proxy({"--doh-url", upstream->url(), "--listen", "127.0.0.1:0"}, trustFile_->path());
  const std::uint16_t port = proxy.port();
  ASSERT_NE(port, 0) << proxy.output();
  expectUdpAnswered(port, "127.0.0.1", 1);
  const std::size_t baseline = openDescriptors(proxy.pid());
  std::mt19937 rng(99);
  const std::string garbage = randomBytes(rng, 300);

  const std::vector<UpstreamFault> faults = {
      {"Down", nullptr, "tcp doh: DoH transport error:", "doh transport error:"},
      {"NotHttp",
       [garbage](const RecordedRequest&) {
         return Reply::rawBytes("SSH-2.0-garbage\r\n" + garbage);
       },
       "tcp doh: DoH transport error:", "doh transport error:"},
      {"ClosesMidResponse",
       [](const RecordedRequest& r) {
         return Reply::cutOff(answerTo(r.body) + std::string(200, 'x'));
       },
       "tcp doh: DoH transport error:", "doh transport error:"},
      {"BodyOf65536Bytes",
       [](const RecordedRequest&) { return Reply::ok(std::string(65536, 'a')); },
       "tcp doh: DoH response error: oversized body", ""},
      {"Status503", [](const RecordedRequest&) { return Reply::withStatus(503, "busy"); },
       "tcp doh: DoH response error: HTTP 503", "doh status 503"},
      // Silent until the resolver's time limit (5 s without data).
      {"NeverAnswers", [](const RecordedRequest&) { return Reply::never(); },
       "tcp doh: DoH transport error:", "doh transport error:"},
  };

  // Fast faults are repeated, so that growth of descriptors or memory shows.
  const int rounds = kSanitized ? 1 : 20;
  std::size_t residentAfterFirst = 0;
  std::uint16_t id = 100;
  for (int round = 0; round < rounds; ++round) {
    for (const UpstreamFault& fault : faults) {
      if (round > 0 && fault.name == "NeverAnswers") continue;
      SCOPED_TRACE(fault.name + ", round " + std::to_string(round));
      if (fault.reply) {
        upstream->setHandler(fault.reply);
      } else {
        upstream.reset();
      }
      const std::size_t failuresBefore = proxy.countLines(fault.tcpLine);
      const std::size_t resolverLinesBefore =
          fault.resolverLine.empty() ? 0 : proxy.countLines(fault.resolverLine);

      Fd udp = udpSocketOn("127.0.0.5");
      const std::string udpQuery = dnsQuery(id++, "fault.test");
      sendDatagram(udp.get(), port, udpQuery);
      Fd tcp = tcpConnect(port);
      StreamResult tcpResult = converse(tcp.get(), framed(dnsQuery(id++, "fault.test")), false);
      // TCP: no answer, the connection ends (with the resolver's error).
      EXPECT_TRUE(tcpResult.ended);
      EXPECT_EQ(tcpResult.received, "");
      EXPECT_TRUE(proxy.waitForLines(fault.tcpLine, failuresBefore + 1)) << proxy.output();
      if (!fault.resolverLine.empty()) {  // both exchanges, UDP and TCP, have failed
        EXPECT_TRUE(proxy.waitForLines(fault.resolverLine, resolverLinesBefore + 2))
            << proxy.output();
      }

      // Healthy again: a new client is answered at once.
      if (!upstream) {
        upstream = std::make_unique<HttpsTestServer>(*certificate_, upstreamAnswer, upstreamPort);
      }
      upstream->setHandler(upstreamAnswer);
      expectUdpAnswered(port, "127.0.0.6", id++);
      Fd healthy = tcpConnect(port);
      const std::string query = dnsQuery(id++, "healthy.test");
      EXPECT_EQ(askTcp(healthy.get(), query), framed(answerTo(query)));
      // UDP: the failed query got nothing (no made-up answer).
      EXPECT_TRUE(nothingReceived(udp.get()));
    }
    if (round == 0) residentAfterFirst = residentKiB(proxy.pid());
  }

  // An answer of 65,535 bytes fits TCP framing but not the UDP client (no
  // EDNS: 512 bytes): that client gets a 12-byte header with TC set (the
  // random bytes hold no question to keep), the TCP client all of it.
  const std::string largest = randomBytes(rng, 0xFFFF);
  upstream->setHandler([largest](const RecordedRequest&) { return Reply::ok(largest); });
  {
    Fd udp = udpSocketOn("127.0.0.8");
    sendDatagram(udp.get(), port, dnsQuery(id++, "large.test"));
    auto answer = firstDatagram(udp.get());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->data.size(), 12u);
    EXPECT_EQ(answer->data.substr(0, 2), largest.substr(0, 2));
    EXPECT_NE(answer->data[2] & 0x02, 0) << "TC not set";
    Fd tcp = tcpConnect(port);
    EXPECT_TRUE(converse(tcp.get(), framed(dnsQuery(id++, "large.test")), false, largest.size() + 2)
                    .received == framed(largest));
    upstream->setHandler(upstreamAnswer);
    expectUdpAnswered(port, "127.0.0.9", id++);
    EXPECT_EQ(proxy.countLines("udp write:"), 0u) << proxy.output();
  }

  // A 200 with garbage in it is an answer like any other: passed on as is.
  upstream->setHandler([garbage](const RecordedRequest&) { return Reply::ok(garbage); });
  {
    Fd udp = udpSocketOn("127.0.0.7");
    sendDatagram(udp.get(), port, dnsQuery(id++, "garbage.test"));
    auto answer = firstDatagram(udp.get());
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->data == garbage);
  }
  upstream->setHandler(upstreamAnswer);

  EXPECT_LE(openDescriptors(proxy.pid()), baseline + kUpstreamConnections);
  if (!kSanitized) {
    // Nineteen more rounds of every fast fault may not grow the process by
    // more than a few pages of allocator slack.
    EXPECT_LE(residentKiB(proxy.pid()), residentAfterFirst + 4096)
        << "resident memory grew from " << residentAfterFirst << " KiB";
  }
  EXPECT_TRUE(proxy.running());
  EXPECT_EQ(proxy.terminate(), 0) << proxy.output();
}

}  // namespace
}  // namespace vantelmoor::dnsproxy
