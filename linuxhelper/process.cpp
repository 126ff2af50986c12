#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

namespace vantelmoor::linuxhelper {

namespace {

constexpr std::string_view kTrampolineFlag = "--vantelmoor-exec-child";

std::string errnoText(int err) { return std::strerror(err); }

// A started child that has not been reaped yet. The destructor kills and
// reaps it, so no exit path leaves a zombie or a stray child behind.
class childProcess {
 public:
  explicit childProcess(pid_t pid) : pid_(pid) {}
  ~childProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Blocks until the child has exited; returns its wait status.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

class spawnActions {
 public:
  spawnActions() { ::posix_spawn_file_actions_init(&a_); }
  ~spawnActions() { ::posix_spawn_file_actions_destroy(&a_); }
  spawnActions(const spawnActions&) = delete;
  spawnActions& operator=(const spawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
};

class spawnAttributes {
 public:
  spawnAttributes() { ::posix_spawnattr_init(&a_); }
  ~spawnAttributes() { ::posix_spawnattr_destroy(&a_); }
  spawnAttributes(const spawnAttributes&) = delete;
  spawnAttributes& operator=(const spawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};

// Appends what is readable on `fd` to `sink` (up to kCaptureLimit). Returns
// false at end of file or on a read error.
bool drain(int fd, std::string& sink) {
  std::array<char, 16384> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      const auto room = kCaptureLimit - std::min(kCaptureLimit, sink.size());
      sink.append(buf.data(), std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

void uniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::optional<std::string_view> environmentValue(const std::vector<std::string>& env,
                                                 std::string_view name) {
  for (const auto& entry : env) {
    const std::string_view e = entry;
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::string> findExecutable(std::string_view program, std::string_view pathValue) {
  auto usable = [](const std::string& candidate) {
    struct stat st {};
    return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(candidate.c_str(), X_OK) == 0;
  };
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    std::string p(program);
    return usable(p) ? std::optional(p) : std::nullopt;
  }
  while (true) {
    const auto colon = pathValue.find(':');
    const std::string_view dir = pathValue.substr(0, colon);
    if (dir.starts_with("/")) {
      std::string candidate(dir);
      if (!candidate.ends_with("/")) candidate += '/';
      candidate += program;
      if (usable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    pathValue.remove_prefix(colon + 1);
  }
}

childOutcome runChild(const std::vector<std::string>& argv, const spawnSettings& settings) {
  childOutcome outcome;
  if (argv.empty()) {
    outcome.startError = "no program given";
    return outcome;
  }
  const auto path = findExecutable(
      argv[0],
      environmentValue(settings.environment, "PATH").value_or("/usr/sbin:/usr/bin:/sbin:/bin"));
  if (!path) {
    outcome.startError = argv[0] + " was not found on PATH";
    return outcome;
  }

  // The trampoline gets: FLAG, our pid, the program's path, then argv.
  std::vector<std::string> args;
  std::string program = *path;
  // Without a usable trampoline (no /proc) the program still runs, only not
  // tied to our life.
  if (!settings.trampoline.empty() && ::access(settings.trampoline.c_str(), X_OK) == 0) {
    program = settings.trampoline;
    args = {argv[0], std::string(kTrampolineFlag), std::to_string(::getpid()), *path};
  }
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<std::string> env = settings.environment;
  auto argp = pointers(args);
  auto envp = pointers(env);

  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    outcome.startError = "pipe: " + errnoText(errno);
    return outcome;
  }
  uniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    outcome.startError = "pipe: " + errnoText(errno);
    return outcome;
  }
  uniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

  spawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), outWrite.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), errWrite.get(), STDERR_FILENO);

  // Children start with no blocked signals and default dispositions, whatever
  // the daemon that runs the helper has set up (an ignored SIGPIPE is
  // inherited across exec otherwise).
  spawnAttributes attrs;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  ::posix_spawnattr_setsigmask(attrs.get(), &none);
  ::posix_spawnattr_setsigdefault(attrs.get(), &defaults);
  ::posix_spawnattr_setflags(attrs.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), actions.get(), attrs.get(), argp.data(), envp.data());
  if (rc != 0) {
    outcome.startError = argv[0] + ": " + errnoText(rc);
    return outcome;
  }
  childProcess child(pid);
  outcome.started = true;
  outWrite.reset();
  errWrite.reset();
  ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(errRead.get(), F_SETFL, O_NONBLOCK);

  // The pidfd tells when the child itself has exited, independent of who
  // else still holds the write ends of the pipes.
  uniqueFd exitFd = openPidFd(pid);
  bool outOpen = true;
  bool errOpen = true;
  while (outOpen || errOpen) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    const int outIdx = outOpen ? static_cast<int>(n++) : -1;
    if (outOpen) fds[outIdx] = {outRead.get(), POLLIN, 0};
    const int errIdx = errOpen ? static_cast<int>(n++) : -1;
    if (errOpen) fds[errIdx] = {errRead.get(), POLLIN, 0};
    const int exitIdx = exitFd ? static_cast<int>(n++) : -1;
    if (exitFd) fds[exitIdx] = {exitFd.get(), POLLIN, 0};
    if (::poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      // Without poll the child could block on a full pipe forever: end it.
      ::kill(pid, SIGKILL);
      break;
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0) outOpen = drain(outRead.get(), outcome.out);
    if (errIdx >= 0 && fds[errIdx].revents != 0) errOpen = drain(errRead.get(), outcome.err);
    if (exitIdx >= 0 && fds[exitIdx].revents != 0) {
      // Everything the child wrote before it exited is in the pipes now.
      if (outOpen) drain(outRead.get(), outcome.out);
      if (errOpen) drain(errRead.get(), outcome.err);
      break;
    }
  }

  const int status = child.wait();
  if (WIFEXITED(status)) {
    outcome.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

void runTrampolineIfAsked(int argc, char** argv) {
  // argv: NAME FLAG PARENT-PID PROGRAM-PATH ARGV0 ARGS...
  if (argc < 5 || std::string_view(argv[1]) != kTrampolineFlag) return;
  const std::string_view parentText = argv[2];
  pid_t parent = 0;
  const auto [end, ec] =
      std::from_chars(parentText.data(), parentText.data() + parentText.size(), parent);
  if (ec != std::errc{} || end != parentText.data() + parentText.size()) ::_exit(127);
  // The parent-death signal survives exec (of a program that is not set-id).
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(127);
  if (::getppid() != parent) ::_exit(127);  // the helper is already gone
  ::execv(argv[3], argv + 4);
  const std::string message =
      std::string(argv[4]) + ": cannot execute " + argv[3] + ": " + errnoText(errno) + "\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, message.data(), message.size());
  ::_exit(127);
}

void closeInheritedDescriptorsOnExec() {
#ifdef CLOSE_RANGE_CLOEXEC
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  std::error_code ec;
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const auto name = entry.path().filename().string();
    std::from_chars(name.data(), name.data() + name.size(), fd);
    if (fd > 2) fds.push_back(fd);
  }
  for (const int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

uniqueFd openPidFd(pid_t pid) {
  return uniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool killPinnedAndAwait(const uniqueFd& pidfd, int waitMillis) {
  if (!pidfd) return false;
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return false;
  }
  pollfd p{pidfd.get(), POLLIN, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, waitMillis);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

}  // namespace vantelmoor::linuxhelper
