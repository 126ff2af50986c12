// For the tests of every program: a fresh temporary directory and a
// temporary file, each removed (with everything in it) when its owner goes
// out of scope.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace vantelmoor::testsupport {

// The temporary directory: $TMPDIR when set, else /tmp.
inline std::string tempBase() {
  const char* dir = ::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

class TempDir {
 public:
  // BASE/vantelmoor-NAME-XXXXXX (BASE: tempBase() unless given; a base on
  // tmpfs, /dev/shm, makes fsync free for tests that run it often). Throws
  // std::runtime_error when it cannot be made: the test cannot run at all.
  explicit TempDir(std::string_view name = "test", std::string_view base = {}) {
    std::string pattern = (base.empty() ? tempBase() : std::string(base)) + "/vantelmoor-" +
                          std::string(name) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

class TempFile {
 public:
  // tempBase()/vantelmoor-test-XXXXXXSUFFIX holding `contents`. Throws
  // std::runtime_error when it cannot be written.
  explicit TempFile(const std::string& contents, const std::string& suffix = "") {
    std::string pattern = tempBase() + "/vantelmoor-test-XXXXXX" + suffix;
    const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw std::runtime_error("mkstemps " + pattern + ": " + std::strerror(errno));
    ::close(fd);
    path_ = pattern;
    write(contents);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Replaces the contents.
  void write(const std::string& contents) const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    std::size_t written = 0;
    while (fd >= 0 && written < contents.size()) {
      const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    if (fd < 0 || written < contents.size()) {
      throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vantelmoor::testsupport
