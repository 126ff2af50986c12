// For the tests: a fresh directory (under /tmp unless told), removed with everything in it
// when the owner goes out of scope.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vantelmoor::linuxhelper {

class TempDir {
 public:
  // BASE/vantelmoor-NAME-XXXXXX; path() is empty when it could not be made.
  // A base on tmpfs (/dev/shm) makes fsync free for tests that run it often.
  explicit TempDir(std::string_view name, std::string_view base = "/tmp") {
    std::string pattern = std::string(base) + "/vantelmoor-" + std::string(name) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vantelmoor::linuxhelper
