// VantelmoorDNSProxy as a process: command line, configuration file,
// refused start, listen failures, the start and stop lines, and signals.
// Every wait is for the child's output or exit (the test's own timeout
// bounds a hang).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/errno_text.h"
#include "testing/temp_path.h"

// Runs the built proxy as a child process and judges it from outside, by its output lines and exit
// status. Proxy spawns it with both output streams on one pipe; a typical test calls waitForLine
// until a stage is reached, sends a signal, calls waitForExit and then checks countLines or
// output. Those last two see only what has been read so far, so exact counts belong after the
// exit. TempFile supplies the configuration and rewrites it between signals, and BusyPort occupies
// an address. The child inherits this process's environment through the variable declared here.
extern char** environ;

namespace {

using ::testing::HasSubstr;

// Compared byte for byte with the program's text. The adjacent literals join without a line break,
// so the message can be found within a single output line.
const char* const kStartError =
    "startProxy: no DoH config in options.VendorData. Host must call enable-dns-proxy (sets "
    "providerConfiguration + saveToPreferences) before activating the sysext.";

// The proxy as a child process with its standard error on a pipe (standard
// output too, for --help). RAII: a child still running at destruction is
// killed and reaped.
class Proxy {
 public:
  // Failures are recorded with ADD_FAILURE because the ASSERT macros return from the function and
  // cannot be used in a constructor. The object then stays usable: pid_ is -1 and the reads end at
  // once.
  explicit Proxy(std::vector<std::string> args) {
    int pipeFds[2];
    // Close-on-exec keeps the two original descriptors out of the child. The copies made by dup2
    // below do not carry the flag, so the child holds the pipe only as its standard output and
    // error, and the pipe ends when they close.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << vantelmoor::common::errnoText(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both streams share one pipe, so a test finds help text, log lines and plain error texts in
    // the same output.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    std::vector<std::string> argv{VANTELMOOR_PROXY_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // The pointers refer to the strings inside argv, so they are taken only once argv is complete;
    // growing it later could move the strings. argv has to live until the spawn returns.
    for (auto& arg : argv) cargv.push_back(arg.data());
    // The argument array has to end with a null pointer; that is how its length is known.
    cargv.push_back(nullptr);
    int rc =
        ::posix_spawn(&pid_, VANTELMOOR_PROXY_BINARY, &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // The parent's write end is closed by now. Were it still open, read would never report the end
    // of the output and waitForExit would hang.
    output_ = pipeFds[0];
    // posix_spawn returns the error number itself, which is why rc and not errno is turned into
    // text.
    if (rc != 0) {
      ADD_FAILURE() << "spawn: " << vantelmoor::common::errnoText(rc);
      // pid_ is unspecified after a failed spawn; -1 tells the destructor that there is no child
      // to kill.
      pid_ = -1;
    }
  }

  // waitForExit sets pid_ to -1, so only a child not yet reaped is killed here, for example after
  // a failed ASSERT left the test early. SIGKILL cannot be caught, so the wait ends.
  ~Proxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  // A copy would kill and reap the same child and close the same descriptor a second time.
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Reads output until a line containing `text` arrives (true) or the output
  // ends (false). Lines read so far are kept in output().
  bool waitForLine(const std::string& text) {
    for (;;) {
      // Goes on where the last call stopped, so successive waits must name lines in the order they
      // appear. A line passed over while looking for another text is not found by a later call.
      while (scanned_ < lines_.size()) {
        // The index moves on even for the matching line, so waiting twice for the same text needs
        // two such lines.
        if (lines_[scanned_++].find(text) != std::string::npos) return true;
      }
      // Blocks until the child writes more or closes its output. An unfinished line in partial_ is
      // not searched until its line break arrives.
      if (!readMore()) return false;
    }
  }

  // Reads the rest of the output, then waits for the exit; returns the exit
  // status, or -1 if the child did not exit normally.
  int waitForExit() {
    // The output is drained before the wait: a child blocked on a full pipe could not exit. It
    // also leaves the complete output for the checks that follow.
    while (readMore()) {
    }
    int status = 0;
    pid_t waited = ::waitpid(pid_, &status, 0);
    // Once reaped, the process id may be given to another process, so it is forgotten before the
    // destructor could signal it.
    pid_ = -1;
    // A child ended by a signal, as in a crash, gives -1, which no exit status (0 to 255) can
    // equal.
    if (waited < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  // Call it while the child is running, after a successful waitForLine: with pid_ at -1, kill
  // would address every process this one may signal. The ASSERT ends only this method, not the
  // test.
  void signal(int sig) { ASSERT_EQ(::kill(pid_, sig), 0); }

  // Includes the unfinished last line, so a message without a final line break still shows in
  // failures and comparisons.
  std::string output() const {
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all + partial_;
  }

  // Counts lines, not occurrences, among the complete lines read so far, whether or not
  // waitForLine has passed them.
  int countLines(const std::string& text) const {
    int n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  // Does one read and files what it brought; false means the output has ended or cannot be read.
  bool readMore() {
    char buffer[4096];
    ssize_t n;
    do {
      n = ::read(output_, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    partial_.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    // One chunk can hold several lines or end in the middle of one. With "x" left over and
    // "ab\ncd" arriving, "xab" becomes a line and "cd" stays in partial_.
    while ((newline = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, newline));
      partial_.erase(0, newline + 1);
    }
    return true;
  }

  // The child still to be reaped, or -1 for none.
  pid_t pid_ = -1;
  int output_ = -1;
  std::vector<std::string> lines_;
  // Index of the first line in lines_ that waitForLine has not yet looked at.
  std::size_t scanned_ = 0;
  // Text after the last line break; after readMore it holds no line break itself.
  std::string partial_;
};

using vantelmoor::testsupport::TempFile;

// A loopback TCP port held open, so nobody else can listen on it.
class BusyPort {
 public:
  BusyPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The zeroed address leaves the port at 0, so the kernel picks a free one at bind; getsockname
    // below reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Stays in the listening state until the destructor closes it, so the proxy's own attempt on
    // this address fails.
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t length = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
  }
  ~BusyPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// With port 0 each child gets a free port, so tests running side by side do not collide.
const std::string kAnyPort = "127.0.0.1:0";

TEST(ProxyProcessTest, StartsWithDohUrlAndStopsOnSigterm) {
  // The test sends no DNS query, so no resolver has to answer at this URL.
  Proxy proxy({"--doh-url", "https://127.0.0.1:1", "--listen", kAnyPort});
  ASSERT_TRUE(proxy.waitForLine("startProxy ok endpoint=https://127.0.0.1:1/dns-query"))
      << proxy.output();
  ASSERT_TRUE(proxy.waitForLine("listening on udp+tcp 127.0.0.1:")) << proxy.output();
  proxy.signal(SIGTERM);
  EXPECT_EQ(proxy.waitForExit(), 0) << proxy.output();
  // Counted after the exit, when the output is complete, so a second stop line would be noticed.
  EXPECT_EQ(proxy.countLines("info net.vantelmoor.dnsproxy [provider] stopProxy reason=1"), 1)
      << proxy.output();
}

TEST(ProxyProcessTest, SigintStopsLikeSigterm) {
  // The path already ends with "/dns-query", and the expected endpoint below shows that it is not
  // appended a second time.
  TempFile config(R"({"VendorData": {"dohUrl": "https://127.0.0.1:1/dns-query"}})");
  Proxy proxy({"--provider-config", config.path(), "--listen", kAnyPort});
  ASSERT_TRUE(proxy.waitForLine("startProxy ok endpoint=https://127.0.0.1:1/dns-query"))
      << proxy.output();
  proxy.signal(SIGINT);
  EXPECT_EQ(proxy.waitForExit(), 0) << proxy.output();
  EXPECT_EQ(proxy.countLines("stopProxy reason=1"), 1) << proxy.output();
}

struct RefusedCase {
  // Becomes part of the test's name, so it may hold only letters and digits.
  std::string name;
  std::string config;
};

class RefusedStartTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedStartTest, WritesTheStartErrorAndExitsOne) {
  TempFile config(GetParam().config);
  Proxy proxy({"--provider-config", config.path(), "--listen", kAnyPort});
  EXPECT_EQ(proxy.waitForExit(), 1) << proxy.output();
  // The error is expected twice: here as a log line with level and category in front, and below as
  // a plain line of its own.
  EXPECT_EQ(
      proxy.countLines(std::string("error net.vantelmoor.dnsproxy [provider] ") + kStartError), 1)
      << proxy.output();
  // The surrounding line breaks demand a whole line, so the prefixed log line cannot satisfy this
  // check.
  EXPECT_THAT(proxy.output(), HasSubstr(std::string("\n") + kStartError + "\n"));
  EXPECT_EQ(proxy.countLines("startProxy ok"), 0);
}

// Each case lacks a usable dohUrl in its own way: no key at all, a VendorData without it, the
// wrong scheme, and the right scheme in upper case. They share one error text, since a refused URL
// counts as none.
INSTANTIATE_TEST_SUITE_P(
    Configs, RefusedStartTest,
    ::testing::Values(RefusedCase{"EmptyObject", "{}"},
                      RefusedCase{"NoDohUrl", R"({"VendorData": {"other": 1}})"},
                      RefusedCase{"HttpScheme", R"({"VendorData": {"dohUrl": "http://a"}})"},
                      RefusedCase{"UpperCaseScheme", R"({"dohUrl": "HTTPS://a"})"}),
    [](const auto& info) { return info.param.name; });

// Malformed cache and padding keys refuse the start with the key named,
// wherever they sit (flags replace them).
TEST(ProxyProcessTest, MalformedCacheKeysAreNamedAndFlagsReplaceThem) {
  // Pairs of file contents and the expected error line. In the third case both numbers are valid
  // alone and only clash with each other (60 above 30); in the last, the number 1 does not pass
  // for true.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"dohUrl": "https://127.0.0.1:1", "cacheSize": -5})",
       "startProxy: cacheSize must be a whole number from 0 to 10000000"},
      {R"({"VendorData": {"dohUrl": "https://127.0.0.1:1", "cacheMaxTtl": "1d"}})",
       "startProxy: cacheMaxTtl must be a whole number from 0 to 2147483647"},
      {R"({"dohUrl": "https://127.0.0.1:1", "cacheMinTtl": 60, "cacheMaxTtl": 30})",
       "startProxy: cacheMinTtl must not be above cacheMaxTtl"},
      {R"({"dohUrl": "https://127.0.0.1:1", "padQueries": 1})",
       "startProxy: padQueries must be true or false"},
  };
  for (const auto& [json, problem] : cases) {
    TempFile config(json);
    Proxy proxy({"--provider-config", config.path(), "--listen", kAnyPort});
    EXPECT_EQ(proxy.waitForExit(), 1) << proxy.output();
    EXPECT_THAT(proxy.output(), HasSubstr(std::string("\n") + problem + "\n"));
  }
  // Both bad values sit in VendorData, which is looked in first. The start can succeed only if the
  // flags remove them there and do not merely add values at the top level.
  TempFile config(R"({"VendorData": {"dohUrl": "https://127.0.0.1:1", "cacheSize": "x",
                                     "padQueries": "x"}})");
  Proxy flagged({"--provider-config", config.path(), "--cache-size", "10", "--pad-queries",
                 "--listen", kAnyPort});
  ASSERT_TRUE(flagged.waitForLine("startProxy ok")) << flagged.output();
  flagged.signal(SIGTERM);
  EXPECT_EQ(flagged.waitForExit(), 0) << flagged.output();
}

// Fallback URLs from the file, the flag, or both (the flag's replace the
// file's): a malformed one refuses the start with its own problem named.
struct FallbackRefusal {
  std::string name;
  std::string config;  // the file; empty: none, --doh-url instead
  std::vector<std::string> flags;
  std::string problem;
};

class RefusedFallbackTest : public ::testing::TestWithParam<FallbackRefusal> {};

TEST_P(RefusedFallbackTest, NamesTheProblemAndExitsOne) {
  TempFile config(GetParam().config);
  std::vector<std::string> args{"--listen", kAnyPort};
  // With an empty config the temporary file still exists but is not named to the proxy.
  if (GetParam().config.empty()) {
    args.insert(args.end(), {"--doh-url", "https://127.0.0.1:1"});
  } else {
    args.insert(args.end(), {"--provider-config", config.path()});
  }
  args.insert(args.end(), GetParam().flags.begin(), GetParam().flags.end());
  Proxy proxy(args);
  EXPECT_EQ(proxy.waitForExit(), 1) << proxy.output();
  EXPECT_EQ(proxy.countLines("error net.vantelmoor.dnsproxy [provider] " + GetParam().problem), 1)
      << proxy.output();
  EXPECT_THAT(proxy.output(), HasSubstr("\n" + GetParam().problem + "\n"));
  EXPECT_EQ(proxy.countLines("startProxy ok"), 0);
}

// The index in a message is the entry's position: in HttpFlag the first URL is good, so the bad
// one is number 1. In FlagReplacesAGoodFileArray the flag's bad entry is number 0, which shows
// that the file's array was replaced and not extended.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedFallbackTest,
    ::testing::Values(
        FallbackRefusal{
            "HttpFlag",
            "",
            {"--fallback-doh-url", "https://127.0.0.1:2", "--fallback-doh-url=http://b"},
            "startProxy: fallbackDohUrls[1] is not an https URL: \"http://b\""},
        FallbackRefusal{
            "TextInsteadOfArray",
            R"({"VendorData": {"dohUrl": "https://a", "fallbackDohUrls": "https://b"}})",
            {},
            "startProxy: VendorData.fallbackDohUrls must be an array of https URLs, "
            "not \"https://b\""},
        FallbackRefusal{"FlagReplacesAGoodFileArray",
                        R"({"dohUrl": "https://a", "fallbackDohUrls": ["https://b"]})",
                        {"--fallback-doh-url", "b.example"},
                        "startProxy: fallbackDohUrls[0] is not an https URL: \"b.example\""}),
    [](const auto& info) { return info.param.name; });

TEST(ProxyProcessTest, FallbackFlagsReplaceTheFilesArrayBesideItsDohUrl) {
  // The 5 would refuse the start by itself, so a successful start proves that the flags overwrote
  // the array inside VendorData, beside the dohUrl in use.
  TempFile config(R"({"VendorData": {"dohUrl": "https://127.0.0.1:1", "fallbackDohUrls": 5}})");
  Proxy proxy({"--provider-config", config.path(), "--listen", kAnyPort, "--fallback-doh-url",
               "https://127.0.0.1:2", "--fallback-doh-url", "https://127.0.0.1:3/x"});
  ASSERT_TRUE(proxy.waitForLine("startProxy ok endpoint=https://127.0.0.1:1/dns-query"))
      << proxy.output();
  EXPECT_EQ(proxy.countLines("startProxy fallback endpoint=https://127.0.0.1:2/dns-query"), 1);
  EXPECT_EQ(proxy.countLines("startProxy fallback endpoint=https://127.0.0.1:3/x/dns-query"), 1);
  proxy.signal(SIGTERM);
  EXPECT_EQ(proxy.waitForExit(), 0) << proxy.output();
}

struct FailureCase {
  std::string name;
  std::vector<std::string> args;
  // 2 when parseCommandLine refuses the arguments, 1 when they are well formed but the
  // configuration, the provider or the listen address fails.
  int status;
  std::string message;
};

class CommandLineFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CommandLineFailureTest, ExplainsAndExits) {
  Proxy proxy(GetParam().args);
  EXPECT_EQ(proxy.waitForExit(), GetParam().status) << proxy.output();
  EXPECT_THAT(proxy.output(), HasSubstr(GetParam().message));
  // Holds for listen failures too: the provider must not report a start when the address is
  // unusable.
  EXPECT_EQ(proxy.countLines("startProxy ok"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineFailureTest,
    ::testing::Values(
        FailureCase{"NoConfiguration", {}, 2, "one of --provider-config FILE or --doh-url URL"},
        FailureCase{"BothConfigurations",
                    {"--provider-config", "/nonexistent", "--doh-url", "https://a"},
                    2,
                    "use either --provider-config or --doh-url"},
        FailureCase{
            "UnknownFlag", {"--doh-url", "https://a", "--bogus"}, 2, "unknown option --bogus"},
        FailureCase{"MissingValue", {"--doh-url"}, 2, "--doh-url needs a value"},
        FailureCase{"FallbackMissingValue",
                    {"--doh-url", "https://a", "--fallback-doh-url"},
                    2,
                    "--fallback-doh-url needs a value"},
        FailureCase{"BadCap",
                    {"--doh-url", "https://a", "--max-udp-flows", "0"},
                    2,
                    "--max-udp-flows needs a positive whole number"},
        FailureCase{"MissingFile",
                    {"--provider-config", "/nonexistent/vantelmoor.json"},
                    1,
                    "/nonexistent/vantelmoor.json: cannot open provider configuration"},
        FailureCase{"ConfigIsADirectory",
                    {"--provider-config", "/tmp"},
                    1,
                    "/tmp: the provider configuration is not a regular file"},
        FailureCase{"ConfigIsADevice",
                    {"--provider-config", "/dev/null"},
                    1,
                    "/dev/null: the provider configuration is not a regular file"},
        FailureCase{"MalformedListen",
                    {"--doh-url", "https://a", "--listen", "localhost:53"},
                    1,
                    "invalid listen address \"localhost:53\""},
        FailureCase{"ListenPortOutOfRange",
                    {"--doh-url", "https://a", "--listen", "127.0.0.1:70000"},
                    1,
                    "invalid listen address"},
        FailureCase{"BootstrapServerByName",
                    {"--doh-url", "https://a", "--bootstrap-dns", "127.0.0.1,dns.example:53",
                     "--listen", kAnyPort},
                    1,
                    "\nstartProxy: invalid bootstrapDns: \"dns.example:53\": not a numeric IP "
                    "address\n"},
        FailureCase{"BootstrapListWithEmptyEntry",
                    {"--doh-url", "https://a", "--bootstrap-dns=127.0.0.1,", "--listen", kAnyPort},
                    1,
                    "\nstartProxy: invalid bootstrapDns: empty server address\n"},
        FailureCase{
            "BootstrapPortOutOfRange",
            {"--doh-url", "https://a", "--bootstrap-dns", "[::1]:65536", "--listen", kAnyPort},
            1,
            "\nstartProxy: invalid bootstrapDns: \"[::1]:65536\": the port must be a "
            "number from 1 to 65535\n"},
        FailureCase{"BootstrapWithoutValue",
                    {"--doh-url", "https://a", "--bootstrap-dns"},
                    2,
                    "--bootstrap-dns needs a value"},
        FailureCase{"NegativeCacheSize",
                    {"--doh-url", "https://a", "--cache-size", "-1"},
                    2,
                    "--cache-size needs a whole number from 0 to 10000000"},
        FailureCase{
            "MetricsAddressByName",
            {"--doh-url", "https://a", "--metrics-listen", "localhost:9100", "--listen", kAnyPort},
            1,
            "invalid metrics listen address \"localhost:9100\""},
        FailureCase{"UrlNotUtf8",
                    {"--doh-url", "https://a.test/\xff\xfe"},
                    2,
                    "--doh-url needs a URL in UTF-8; this one holds bytes that are not"},
        FailureCase{"FallbackUrlNotUtf8",
                    {"--doh-url", "https://a", "--fallback-doh-url", "https://b.test/\xc3("},
                    2,
                    "--fallback-doh-url needs a URL in UTF-8"},
        FailureCase{"PadQueriesWithValue",
                    {"--doh-url", "https://a", "--pad-queries=yes"},
                    2,
                    "--pad-queries takes no value"}),
    [](const auto& info) { return info.param.name; });

TEST(ProxyProcessTest, MalformedConfigFileIsNamed) {
  // Cut off after the colon, so the parser itself fails, not the check for an object.
  TempFile config("{\"dohUrl\": ");
  Proxy proxy({"--provider-config", config.path(), "--listen", kAnyPort});
  EXPECT_EQ(proxy.waitForExit(), 1);
  EXPECT_THAT(proxy.output(), HasSubstr(config.path() + ": not valid JSON"));
}

TEST(ProxyProcessTest, ConfigThatIsNotAnObjectIsRefused) {
  // Valid JSON, so it gets past the parser and is stopped by the check of the top-level type.
  TempFile config(R"(["https://a"])");
  Proxy proxy({"--provider-config", config.path(), "--listen", kAnyPort});
  EXPECT_EQ(proxy.waitForExit(), 1);
  EXPECT_THAT(proxy.output(), HasSubstr(config.path() + ": the provider configuration must be"));
}

TEST(ProxyProcessTest, ListenAddressInUseFails) {
  // Declared before the proxy and so destroyed after it; the port stays taken for the child's
  // whole life.
  BusyPort busy;
  const std::string address = "127.0.0.1:" + std::to_string(busy.port());
  Proxy proxy({"--doh-url", "https://a", "--listen", address});
  EXPECT_EQ(proxy.waitForExit(), 1);
  EXPECT_THAT(proxy.output(), HasSubstr("cannot listen on " + address));
  EXPECT_EQ(proxy.countLines("startProxy ok"), 0);
}

TEST(ProxyProcessTest, SighupRereadsTheFileAndKeepsTheResolverOnRefusal) {
  TempFile config(R"({"dohUrl": "https://127.0.0.1:1"})");
  Proxy proxy({"--provider-config", config.path(), "--listen", kAnyPort});
  ASSERT_TRUE(proxy.waitForLine("startProxy ok endpoint=https://127.0.0.1:1/dns-query"))
      << proxy.output();

  // Written before the signal, because the child reads the file when the signal arrives. The URL
  // also moves from the top level into VendorData.
  config.write(R"({"VendorData": {"dohUrl": "https://127.0.0.1:2/custom"}})");
  proxy.signal(SIGHUP);
  // Waiting for the outcome before the next rewrite keeps the steps apart. Otherwise two pending
  // SIGHUPs could merge into one, or the child could read the following contents instead.
  ASSERT_TRUE(proxy.waitForLine("startProxy ok endpoint=https://127.0.0.1:2/custom/dns-query"))
      << proxy.output();

  // A configuration without a URL: the restart is refused and logged; the
  // proxy keeps running.
  config.write(R"({"VendorData": {}})");
  proxy.signal(SIGHUP);
  // The search goes on after the line last matched, so this can only be the answer to the latest
  // signal.
  ASSERT_TRUE(proxy.waitForLine(kStartError)) << proxy.output();

  // Malformed fallback URLs: refused with the problem named; still running.
  config.write(R"({"dohUrl": "https://127.0.0.1:3", "fallbackDohUrls": [true]})");
  proxy.signal(SIGHUP);
  ASSERT_TRUE(proxy.waitForLine("startProxy: fallbackDohUrls[0] is not an https URL: true"))
      << proxy.output();

  // A file that does not parse: logged with its name; still running.
  config.write("not json");
  proxy.signal(SIGHUP);
  ASSERT_TRUE(proxy.waitForLine(config.path() + ": not valid JSON")) << proxy.output();

  // A clean exit on this signal shows that the process outlived the three refused reloads.
  proxy.signal(SIGTERM);
  EXPECT_EQ(proxy.waitForExit(), 0) << proxy.output();
  // One for the first start and one for the accepted reload; the refused ones must not add any.
  EXPECT_EQ(proxy.countLines("startProxy ok"), 2) << proxy.output();
  EXPECT_EQ(proxy.countLines("stopProxy reason=1"), 1) << proxy.output();
}

TEST(ProxyProcessTest, BootstrapServersFromFileAndFlagAndTheirRefusalOnSighup) {
  // The flag replaces the file's list (here an unusable one).
  TempFile config(R"({"VendorData": {"dohUrl": "https://127.0.0.1:1", "bootstrapDns": ["x"]}})");
  {
    Proxy flagged({"--provider-config", config.path(), "--bootstrap-dns", "127.0.0.1:5353,::1",
                   "--listen", kAnyPort});
    // Shows the addresses as the provider understood them: the given port is kept, the missing one
    // becomes 53, and the IPv6 address gains brackets.
    ASSERT_TRUE(flagged.waitForLine("bootstrap DNS 127.0.0.1:5353,[::1]:53")) << flagged.output();
    flagged.signal(SIGTERM);
    EXPECT_EQ(flagged.waitForExit(), 0) << flagged.output();
  }
  // The same file without the flag: now "x" reaches the provider, which proves that the flag made
  // the difference above.
  Proxy refused({"--provider-config", config.path(), "--listen", kAnyPort});
  EXPECT_EQ(refused.waitForExit(), 1) << refused.output();
  EXPECT_THAT(refused.output(),
              HasSubstr("\nstartProxy: invalid bootstrapDns: \"x\": not a numeric IP address\n"));

  config.write(R"({"dohUrl": "https://127.0.0.1:1", "bootstrapDns": ["127.0.0.1"]})");
  Proxy proxy({"--provider-config", config.path(), "--listen", kAnyPort});
  ASSERT_TRUE(proxy.waitForLine("bootstrap DNS 127.0.0.1:53")) << proxy.output();
  // The new dohUrl is good, but bootstrapDns is a text and not an array, and that alone refuses
  // the whole reload.
  config.write(R"({"dohUrl": "https://127.0.0.1:2", "bootstrapDns": "127.0.0.2"})");
  proxy.signal(SIGHUP);
  ASSERT_TRUE(proxy.waitForLine(
      "error net.vantelmoor.dnsproxy [provider] startProxy: invalid bootstrapDns: expected an "
      "array of \"ADDR[:PORT]\" texts"))
      << proxy.output();
  proxy.signal(SIGTERM);
  EXPECT_EQ(proxy.waitForExit(), 0) << proxy.output();
  // Only the first start counts; the refused reload did not start the proxy with the second URL.
  EXPECT_EQ(proxy.countLines("startProxy ok"), 1) << proxy.output();
}

// A FIFO in place of the configuration file: refused at once, at start and
// on SIGHUP, instead of blocking the thread that also takes the signals
// until someone writes to it.
TEST(ProxyProcessTest, FifoInPlaceOfTheConfigIsRefusedWithoutBlocking) {
  TempFile config(R"({"dohUrl": "https://127.0.0.1:1"})");
  // Placed beside the configuration file, because rename works only within one file system.
  const std::string fifo = config.path() + ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << vantelmoor::common::errnoText(errno);

  // Nobody ever writes to the FIFO, so a blocking open would hang this wait instead of giving an
  // exit status.
  Proxy refused({"--provider-config", fifo, "--listen", kAnyPort});
  EXPECT_EQ(refused.waitForExit(), 1) << refused.output();
  EXPECT_THAT(refused.output(),
              HasSubstr(fifo + ": the provider configuration is not a regular file"));

  Proxy proxy({"--provider-config", config.path(), "--listen", kAnyPort});
  ASSERT_TRUE(proxy.waitForLine("startProxy ok endpoint=https://127.0.0.1:1/dns-query"))
      << proxy.output();
  // Swaps the FIFO in under the path the running child was given, so its next read of the
  // configuration meets the FIFO.
  ASSERT_EQ(::rename(fifo.c_str(), config.path().c_str()), 0)
      << vantelmoor::common::errnoText(errno);
  proxy.signal(SIGHUP);
  // The ending of the message shows that the reload was given up and the earlier configuration
  // stays in use.
  ASSERT_TRUE(
      proxy.waitForLine("the provider configuration is not a regular file; keeping the "
                        "running configuration"))
      << proxy.output();
  proxy.signal(SIGTERM);  // still handled: the signal thread is not stuck in the FIFO
  EXPECT_EQ(proxy.waitForExit(), 0) << proxy.output();
}

TEST(ProxyProcessTest, HelpDocumentsFlagsSignalsAndExitStatus) {
  // No configuration is named, which --help alone is allowed to leave out.
  Proxy proxy({"--help"});
  EXPECT_EQ(proxy.waitForExit(), 0);
  // Phrases the help text must contain. A flag or configuration key added to usageText belongs in
  // this list too, or its loss would go unnoticed.
  for (const char* text : {"--provider-config FILE",
                           "--doh-url URL",
                           "--listen ADDR:PORT",
                           "127.0.0.1:5053",
                           "SIGTERM",
                           "SIGHUP",
                           "SSL_CERT_FILE",
                           "--max-udp-flows",
                           "--idle-timeout",
                           "--shards N",
                           "Exit status",
                           "--fallback-doh-url URL",
                           "fallbackDohUrls",
                           "--bootstrap-dns ADDR[:PORT][,ADDR[:PORT]...]",
                           "bootstrapDns",
                           "--cache-size N",
                           "cacheSize",
                           "cacheMinTtl",
                           "cacheMaxTtl",
                           "cacheStaleMaxAge",
                           "--pad-queries",
                           "padQueries",
                           "--metrics-listen [ADDR:]PORT"}) {
    EXPECT_THAT(proxy.output(), HasSubstr(text));
  }
}

}  // namespace
