// The host-helper runtime backend.
//
// Processes are started with vfork and execve (the daemon's address space is
// never copied, and the child makes only a handful of system calls before
// the exec) and watched with one poll() over both output pipes, the cancel
// context's eventfd and a pidfd of the child: no extra threads, no busy
// waiting. The standard library has no process runner with cancellation and
// separate stream capture, so this one is written by hand.

#include "runtime_network_extension.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "logger.h"

extern char** environ;

namespace vantelmoor::daemon {
namespace {

constexpr std::string_view kHelperName = "VantelmoorNetworkHost";
constexpr std::string_view kHostPathEnv = "VANTELMOOR_HOST_PATH";
constexpr std::string_view kDefaultUnavailableReason =
    "Vantelmoor macOS Network Extension runtime is unavailable.";
constexpr std::string_view kHelperNotFoundReason =
    "VantelmoorNetworkHost helper is unavailable. Build native/macos and provide "
    "VANTELMOOR_HOST_PATH.";
constexpr std::string_view kHelperMissingReason =
    "VantelmoorNetworkHost helper is missing. Rebuild native/macos before connecting.";

// ---------------------------------------------------------------------------
// Texts

// The platform's descriptions start with a capital ("Permission denied",
// "Killed"); error texts in this daemon are lower-case. Words written in
// capitals throughout ("CPU time limit exceeded", "I/O possible") are kept.
std::string lowerFirst(const char* text) {
  std::string s(text);
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string errnoText(int err) {
  const char* d = ::strerrordesc_np(err);  // thread-safe, unlike strerror
  return d ? lowerFirst(d) : "errno " + std::to_string(err);
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* d = ::sigdescr_np(sig);
    std::string s = "signal: " + (d ? lowerFirst(d) : "signal " + std::to_string(sig));
    if (WCOREDUMP(status)) s += " (core dumped)";
    return s;
  }
  return "unknown wait status " + std::to_string(status);
}

// Decodes the UTF-8 sequence starting at s[i]; returns its length (0 when
// it is not valid UTF-8) and stores the code point.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Unicode White_Space characters.
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Removes Unicode white space from both ends; invalid UTF-8 is never trimmed.
std::string trimUnicodeSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    std::size_t n = decodeUtf8(s, begin, cp);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Find the start of the last sequence (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t cp;
    std::size_t n = decodeUtf8(s, start, cp);
    if (n != end - start || !isUnicodeSpace(cp)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

// The last element of a path, as a file name ("." for an empty path).
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// dir joined with name and normalised lexically (repeated "/" collapsed,
// "." dropped, ".." removing the element before it).
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string joined = std::string(dir) + "/" + std::string(name);
  bool absolute = joined.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view el = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return true;
  if (errno == ENOSYS || errno == EINVAL) return (st.st_mode & 0111) != 0;
  return false;
}

// Searches PATH the way the platform's executable lookup does; the first
// candidate wins, and one reached through a relative entry counts as not
// found (empty result). An unset or empty PATH has no entries.
std::string lookPath(std::string_view file) {
  const char* env = std::getenv("PATH");
  if (env == nullptr || *env == '\0') return "";
  std::string_view rest = env;
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (dir.empty()) dir = ".";
    std::string candidate = joinPath(dir, file);
    if (isExecutableFile(candidate)) return candidate.front() == '/' ? candidate : "";
    if (colon == std::string_view::npos) return "";
    rest = rest.substr(colon + 1);
  }
}

// The helper that `cmake --install` (and the package) put in place, used
// when neither VANTELMOOR_HOST_PATH nor PATH names one; empty when it is
// not there.
std::string installedHelper() {
#ifdef VANTELMOOR_INSTALLED_HELPER
  if (isExecutableFile(VANTELMOOR_INSTALLED_HELPER)) return VANTELMOOR_INSTALLED_HELPER;
#endif
  return "";
}

// ---------------------------------------------------------------------------
// RAII wrappers for the process runner

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);  // close(2) on Linux releases the fd even on EINTR
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Makes a close-on-exec pipe whose two ends are both above the standard
// streams, so that the child's dup2 onto 1 and 2 can never clobber one of
// them. Returns 0 or an errno value.
int makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errno;
  UniqueFd ends[2] = {UniqueFd(p[0]), UniqueFd(p[1])};
  for (UniqueFd& e : ends) {
    if (e.get() > STDERR_FILENO) continue;
    int moved = ::fcntl(e.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return errno;
    e.reset(moved);
  }
  readEnd = std::move(ends[0]);
  writeEnd = std::move(ends[1]);
  return 0;
}

// Everything the child needs between vfork and execve, prepared by the
// parent: the child shares the parent's memory and may only make system
// calls (no allocation, no locks, no return from the vfork frame).
struct ExecPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdoutFd;    // becomes the child's 1 (above 2, close-on-exec)
  int stderrFd;    // becomes the child's 2 (above 2, close-on-exec)
  int reportFd;    // close-on-exec pipe: gets errno if execve fails
};

// Signals this program handles (the server's SIGINT/SIGTERM) or may ignore
// (SIGPIPE), plus SIGHUP: the child resets them to their defaults before it
// unblocks signals, so no handler of ours can run in it and the helper does
// not inherit an ignored SIGPIPE. (execve itself resets every handler; this
// only covers the few instructions before it.) A new handler in this
// program belongs in this list.
constexpr int kSignalsResetInChild[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};

// The child's side of vfork: standard streams, descriptors, signals, exec.
// Never returns. Kept to a handful of system calls: while it runs, the
// calling thread of the daemon is suspended.
[[noreturn]] void execChild(const ExecPlan& plan) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int sig : kSignalsResetInChild) ::sigaction(sig, &byDefault, nullptr);
  int null = ::open("/dev/null", O_RDONLY);
  int err = null < 0 ? errno : 0;
  if (err == 0 && null != STDIN_FILENO && ::dup2(null, STDIN_FILENO) < 0) err = errno;
  if (err == 0 && ::dup2(plan.stdoutFd, STDOUT_FILENO) < 0) err = errno;
  if (err == 0 && ::dup2(plan.stderrFd, STDERR_FILENO) < 0) err = errno;
  // Every other descriptor of the daemon is closed by the exec, even one
  // opened without O_CLOEXEC (the report pipe must live until then).
  if (err == 0 && ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Kernels before 5.11: close all but the report pipe now.
    ::syscall(SYS_close_range, STDERR_FILENO + 1, plan.reportFd - 1, 0);
    ::syscall(SYS_close_range, plan.reportFd + 1, ~0U, 0);
  }
  if (err == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
    err = errno;
  }
  while (::write(plan.reportFd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Starts plan.path with vfork: no copy of the daemon's address space and,
// unlike glibc's posix_spawn, no pass over every signal's disposition in
// the child (over a hundred system calls, which dominate the cost of a short
// helper run). Every signal is blocked in the calling thread while the
// child borrows its stack. Returns the pid, or -1 with the errno value in
// *error (fork failed, or execve failed in the child, which is then reaped).
// Closes reportWrite (the parent's end of the report pipe) in any case.
pid_t startChild(const ExecPlan& plan, UniqueFd& reportWrite, int reportRead, int* error) {
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::vfork();
  if (pid == 0) execChild(plan);
  *error = pid < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  reportWrite.reset();
  if (pid < 0) return -1;  // the child's copy closed with its exec (or its exit)
  int childErrno = 0;
  ssize_t n;
  while ((n = ::read(reportRead, &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof childErrno)) return pid;  // end of file: exec succeeded
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  *error = childErrno;
  return -1;
}

// A started child process. Until it is reaped its pid cannot be reused, so
// kill() is safe; the destructor kills and reaps a child still running, so
// no path leaves a zombie behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    kill();
    wait();
  }
  bool reaped() const { return reaped_; }
  int status() const { return status_; }
  void kill() {
    if (!reaped_) ::kill(pid_, SIGKILL);
  }
  // Blocks until the child has exited and reaps it. Returns 0 or an errno
  // value (the child then counts as gone all the same).
  int wait() {
    while (!reaped_) {
      if (::waitpid(pid_, &status_, 0) == pid_) {
        reaped_ = true;
        return 0;
      }
      if (errno == EINTR) continue;
      reaped_ = true;  // ECHILD: reaped elsewhere (SIGCHLD ignored); nothing to wait for
      return errno;
    }
    return 0;
  }

 private:
  pid_t pid_;
  int status_ = 0;
  bool reaped_ = false;
};

// Reads what one readable pipe offers into buf. Returns 0, or -1 at end of
// file, or an errno value.
int readSome(int fd, std::string& buf) {
  char chunk[64 * 1024];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n > 0) {
    buf.append(chunk, static_cast<std::size_t>(n));
    return 0;
  }
  if (n == 0) return -1;
  return errno == EINTR || errno == EAGAIN ? 0 : errno;
}

}  // namespace

// ---------------------------------------------------------------------------
// CancelContext

CancelContext::CancelContext() {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) errno_ = errno;
}

CancelContext::~CancelContext() {
  if (fd_ >= 0) ::close(fd_);
}

void CancelContext::cancel() {
  cancelled_.store(true, std::memory_order_release);
  if (fd_ < 0) return;
  std::uint64_t one = 1;
  // Non-blocking; the counter cannot overflow in practice, and any failure
  // leaves the fd readable from an earlier cancel anyway.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

const Error& errConnectCanceled() {
  static const Error err = Error::make("connect canceled");
  return err;
}

// ---------------------------------------------------------------------------
// Running one command

CommandResult runCommandContext(const CancelContext* ctx, const std::string& path,
                                const std::vector<std::string>& args) {
  std::string stdoutBuf, stderrBuf;
  auto fail = [&](const std::string& cause) {
    std::string text = baseName(path);
    text += ' ';
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) text += ' ';
      text += args[i];
    }
    text += " failed: " + cause + ": " + trimUnicodeSpace(stderrBuf);
    return CommandResult{"", Error::make(std::move(text))};
  };

  if (ctx != nullptr && ctx->waitFd() < 0) {
    return fail("eventfd: " + errnoText(ctx->creationErrno()));
  }
  if (ctx != nullptr && ctx->cancelled()) return fail("context canceled");

  UniqueFd outRead, outWrite, errRead, errWrite;
  if (int e = makePipe(outRead, outWrite); e != 0) return fail("pipe: " + errnoText(e));
  if (int e = makePipe(errRead, errWrite); e != 0) return fail("pipe: " + errnoText(e));

  UniqueFd reportRead, reportWrite;
  if (int e = makePipe(reportRead, reportWrite); e != 0) return fail("pipe: " + errnoText(e));

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const ExecPlan plan{path.c_str(), argv.data(), environ, outWrite.get(), errWrite.get(),
                      reportWrite.get()};
  int startErrno = 0;
  const pid_t pid = startChild(plan, reportWrite, reportRead.get(), &startErrno);
  if (pid < 0) return fail("fork/exec " + path + ": " + errnoText(startErrno));
  Child child(pid);
  outWrite.reset();
  errWrite.reset();

  // The pidfd tells when the child has exited while its streams may still be
  // open. Without one (kernel before 5.3), the child is waited for once its
  // streams are closed or it has been killed.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  bool cancelSeen = false;
  int failureErrno = 0;
  std::string failureStep;
  while (failureStep.empty()) {
    bool streamsDone = !outRead && !errRead;
    if (child.reaped()) {
      // After a cancel a grandchild may hold the pipes open; don't wait for it.
      if (streamsDone || cancelSeen) break;
    } else if (!pidfd && (streamsDone || cancelSeen)) {
      if (int e = child.wait(); e != 0) failureStep = "wait", failureErrno = e;
      continue;
    }

    pollfd pfds[4];
    int n = 0;
    int outIdx = -1, errIdx = -1, cancelIdx = -1, pidIdx = -1;
    if (outRead) outIdx = n, pfds[n++] = {outRead.get(), POLLIN, 0};
    if (errRead) errIdx = n, pfds[n++] = {errRead.get(), POLLIN, 0};
    if (ctx != nullptr && !cancelSeen) cancelIdx = n, pfds[n++] = {ctx->waitFd(), POLLIN, 0};
    if (pidfd && !child.reaped()) pidIdx = n, pfds[n++] = {pidfd.get(), POLLIN, 0};
    if (::poll(pfds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      failureStep = "poll", failureErrno = errno;
      break;
    }
    auto ready = [&](int idx) { return idx >= 0 && pfds[idx].revents != 0; };
    if (ready(outIdx)) {
      if (int r = readSome(outRead.get(), stdoutBuf); r == -1) {
        outRead.reset();
      } else if (r != 0) {
        failureStep = "read stdout", failureErrno = r;
      }
    }
    if (ready(errIdx)) {
      if (int r = readSome(errRead.get(), stderrBuf); r == -1) {
        errRead.reset();
      } else if (r != 0) {
        failureStep = "read stderr", failureErrno = r;
      }
    }
    if (ready(cancelIdx)) {
      child.kill();
      cancelSeen = true;
    }
    if (ready(pidIdx)) {
      if (int e = child.wait(); e != 0) failureStep = "wait", failureErrno = e;
    }
  }
  if (!failureStep.empty()) {
    child.kill();
    child.wait();
    return fail(failureStep + ": " + errnoText(failureErrno));
  }

  int status = child.status();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(waitStatusText(status));
  std::string warning = trimUnicodeSpace(stderrBuf);
  if (!warning.empty()) logLine("[runCommand] " + baseName(path) + " stderr: " + warning);
  return CommandResult{std::move(stdoutBuf), Error{}};
}

CommandResult runCommand(const std::string& path, const std::vector<std::string>& args) {
  return runCommandContext(nullptr, path, args);
}

// ---------------------------------------------------------------------------
// Decoding the helper's status

namespace {

// networkExtensionControlStatus, as decoded.
struct controlStatus {
  bool configLoaded = false;
  std::optional<std::string> configName;
  std::optional<std::string> endpoint;
  std::optional<std::string> latestHandshakeAt;
  std::int64_t measuredAt = 0;
  std::string state;
};

enum class Member {
  none,
  configLoaded,
  configName,
  endpoint,
  latestHandshakeAt,
  measuredAt,
  state
};

struct MemberName {
  std::string_view key;
  Member member;
  std::string_view type;
};
constexpr MemberName kMembers[] = {
    {"configLoaded", Member::configLoaded, "bool"},
    {"configName", Member::configName, "string"},
    {"endpoint", Member::endpoint, "string"},
    {"latestHandshakeAt", Member::latestHandshakeAt, "string"},
    {"measuredAt", Member::measuredAt, "int64"},
    {"state", Member::state, "string"},
};

// Matches a key exactly, or else under Unicode simple case folding. For
// these keys (all ASCII) folding means: ASCII letters match regardless of
// case, and the two non-ASCII letters that fold into ASCII ones also match
// theirs (U+017F LONG S as "s", U+212A KELVIN SIGN as "k"). Any other
// non-ASCII character never matches.
Member matchMember(std::string_view key) {
  for (const MemberName& m : kMembers) {
    if (key == m.key) return m.member;
  }
  std::string folded;
  for (std::size_t i = 0; i < key.size();) {
    char32_t cp;
    std::size_t n = decodeUtf8(key, i, cp);
    if (n == 0) return Member::none;
    i += n;
    if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
    if (cp == 0x17F) cp = 's';
    if (cp == 0x212A) cp = 'k';
    if (cp >= 0x80) return Member::none;
    folded += static_cast<char>(cp);
  }
  for (const MemberName& m : kMembers) {
    if (folded.size() != m.key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < folded.size() && same; ++i) {
      char c = m.key[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = folded[i] == c;
    }
    if (same) return m.member;
  }
  return Member::none;
}

std::string_view memberType(Member m) {
  for (const MemberName& n : kMembers) {
    if (n.member == m) return n.type;
  }
  return "";
}

std::string_view memberKey(Member m) {
  for (const MemberName& n : kMembers) {
    if (n.member == m) return n.key;
  }
  return "";
}

// SAX handler decoding one networkExtensionControlStatus. The rules depend
// on member order and duplicates (later values win; null leaves a
// non-nullable member untouched), which a parsed DOM object would hide. A
// member of the wrong type is remembered and parsing goes on, so that a
// syntax error anywhere in the text is reported in preference to it.
class controlStatusSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  controlStatus status;
  std::string syntaxError;  // the parser's own message
  std::string typeError;    // the first member of a wrong type

  bool null() override {
    if (Member m = takeMember(); m != Member::none) {
      if (m == Member::configName) status.configName.reset();
      if (m == Member::endpoint) status.endpoint.reset();
      if (m == Member::latestHandshakeAt) status.latestHandshakeAt.reset();
      // configLoaded, measuredAt and state keep their current value.
    }
    return true;
  }
  bool boolean(bool val) override {
    if (topLevelScalar("bool")) return true;
    if (Member m = takeMember(); m == Member::configLoaded) {
      status.configLoaded = val;
    } else if (m != Member::none) {
      wrongType("bool", m);
    }
    return true;
  }
  bool number_integer(number_integer_t val) override {
    if (topLevelScalar("number")) return true;
    if (Member m = takeMember(); m == Member::measuredAt) {
      status.measuredAt = val;
    } else if (m != Member::none) {
      wrongType("number", m);
    }
    return true;
  }
  bool number_unsigned(number_unsigned_t val) override {
    if (topLevelScalar("number")) return true;
    if (Member m = takeMember(); m == Member::measuredAt) {
      if (val <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        status.measuredAt = static_cast<std::int64_t>(val);
      } else {
        wrongType("number " + std::to_string(val), m);
      }
    } else if (m != Member::none) {
      wrongType("number", m);
    }
    return true;
  }
  bool number_float(number_float_t, const string_t& text) override {
    if (topLevelScalar("number")) return true;
    // Only measuredAt is a number, and it must be an integer: 1.5 and 1e3 fail.
    if (Member m = takeMember(); m == Member::measuredAt) {
      wrongType("number " + text, m);
    } else if (m != Member::none) {
      wrongType("number", m);
    }
    return true;
  }
  bool string(string_t& val) override {
    if (topLevelScalar("string")) return true;
    switch (Member m = takeMember()) {
      case Member::none:
        break;
      case Member::configName:
        status.configName = std::move(val);
        break;
      case Member::endpoint:
        status.endpoint = std::move(val);
        break;
      case Member::latestHandshakeAt:
        status.latestHandshakeAt = std::move(val);
        break;
      case Member::state:
        status.state = std::move(val);
        break;
      case Member::configLoaded:
      case Member::measuredAt:
        wrongType("string", m);
        break;
    }
    return true;
  }
  bool binary(binary_t&) override { return true; }  // never produced by JSON text
  bool start_object(std::size_t) override { return startContainer("object"); }
  bool end_object() override { return endContainer(); }
  bool start_array(std::size_t) override { return startContainer("array"); }
  bool end_array() override { return endContainer(); }
  bool key(string_t& val) override {
    if (depth_ == 1 && topIsObject_) pending_ = matchMember(val);
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    syntaxError = ex.what();
    return false;
  }

 private:
  // The member whose value is being read, if the value belongs to one.
  Member takeMember() {
    if (depth_ != 1 || !topIsObject_) return Member::none;
    return std::exchange(pending_, Member::none);
  }
  bool topLevelScalar(std::string_view kind) {
    if (depth_ != 0) return false;
    setTypeError("json: cannot unmarshal " + std::string(kind) +
                 " into value of type networkExtensionControlStatus");
    return true;
  }
  void wrongType(const std::string& kind, Member m) {
    setTypeError("json: cannot unmarshal " + kind + " into field networkExtensionControlStatus." +
                 std::string(memberKey(m)) + " of type " + std::string(memberType(m)));
  }
  void setTypeError(std::string text) {
    if (typeError.empty()) typeError = std::move(text);
  }
  bool startContainer(std::string_view kind) {
    if (depth_ == 0) {
      if (kind == "object") {
        topIsObject_ = true;
      } else {
        topLevelScalar(kind);
      }
    } else if (Member m = takeMember(); m != Member::none) {
      wrongType(std::string(kind), m);
    }
    ++depth_;  // contents below the top level are skipped
    return true;
  }
  bool endContainer() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool topIsObject_ = false;
  Member pending_ = Member::none;
};

}  // namespace

// Decoding rules: keys match exactly, else case-insensitively (see
// matchMember); unknown members of any type are ignored; a later duplicate
// wins; null makes configName, endpoint or latestHandshakeAt absent and
// leaves the other members as they are (their defaults unless an earlier
// duplicate set them); a top-level null gives all defaults. A known member
// of the wrong type, malformed JSON, empty input, a top-level value other
// than an object or null, or anything but white space after the value fails
// with the decoder's text. Strings must be valid UTF-8 (the parser rejects
// anything else); a leading UTF-8 byte order mark is skipped by the parser.
runtimeResult decodeNetworkExtensionStatus(std::string_view output) {
  controlStatusSax sax;
  bool ok = nlohmann::json::sax_parse(output, &sax, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    return {std::nullopt,
            Error::make(sax.syntaxError.empty() ? "json: decode failed" : sax.syntaxError)};
  }
  if (!sax.typeError.empty()) return {std::nullopt, Error::make(sax.typeError)};
  runtimeStatus rs;
  if (!sax.status.state.empty()) rs.state = std::move(sax.status.state);
  rs.endpoint = std::move(sax.status.endpoint);
  rs.latestHandshakeAt = std::move(sax.status.latestHandshakeAt);
  return {std::move(rs), Error{}};
}

// ---------------------------------------------------------------------------
// networkExtensionRuntime

networkExtensionRuntime::networkExtensionRuntime(const std::string& interfaceName)
    : interfaceName_(interfaceName) {
  const char* env = std::getenv(std::string(kHostPathEnv).c_str());
  std::string path = env != nullptr && *env != '\0' ? std::string(env) : lookPath(kHelperName);
  if (path.empty()) path = installedHelper();
  if (path.empty()) {
    unavailableReason_ = kHelperNotFoundReason;
    return;
  }
  controlPath_ = path;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    unavailableReason_ = kHelperMissingReason;
    return;
  }
  available_ = true;
}

std::string networkExtensionRuntime::UnavailableReason() const {
  return unavailableReason_.empty() ? std::string(kDefaultUnavailableReason) : unavailableReason_;
}

runtimeResult networkExtensionRuntime::Connect(const std::string& configPath) {
  if (!available_) return {std::nullopt, Error::make(UnavailableReason())};
  CancelContext ctx;
  {
    std::lock_guard lock(cancelMu_);
    if (canceled_) return {std::nullopt, errConnectCanceled()};
    cancelConnect_ = &ctx;
  }
  // Declared after ctx, so it runs first: nobody can reach ctx once it ends.
  struct ClearCancel {
    networkExtensionRuntime& rt;
    ~ClearCancel() {
      std::lock_guard lock(rt.cancelMu_);
      rt.cancelConnect_ = nullptr;
    }
  } clear{*this};

  CommandResult run =
      runCommandContext(&ctx, controlPath_,
                        {"connect", "--tunnel-name", interfaceName_, "--config-path", configPath});
  if (ctx.cancelled()) return {std::nullopt, errConnectCanceled()};
  if (run.err) return {std::nullopt, run.err};
  return decodeNetworkExtensionStatus(run.output);
}

Error networkExtensionRuntime::Disconnect(const std::string&) {
  if (!available_) return Error::make(UnavailableReason());
  return runCommand(controlPath_, {"disconnect", "--tunnel-name", interfaceName_}).err;
}

runtimeResult networkExtensionRuntime::QueryStatus() {
  if (!available_) return {std::nullopt, Error::make(UnavailableReason())};
  CommandResult run = runCommand(controlPath_, {"status", "--tunnel-name", interfaceName_});
  if (run.err) return {std::nullopt, run.err};
  return decodeNetworkExtensionStatus(run.output);
}

void networkExtensionRuntime::CancelConnect() {
  std::lock_guard lock(cancelMu_);
  canceled_ = true;
  if (cancelConnect_ != nullptr) cancelConnect_->cancel();
}

void networkExtensionRuntime::ResetCancel() {
  std::lock_guard lock(cancelMu_);
  canceled_ = false;
}

std::unique_ptr<runtimeBackend> newNetworkExtensionRuntime(const std::string& interfaceName) {
  return std::make_unique<networkExtensionRuntime>(interfaceName);
}

}  // namespace vantelmoor::daemon
