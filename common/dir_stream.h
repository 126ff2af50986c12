// Owns one open directory stream (opendir/closedir).
#pragma once

#include <dirent.h>

#include <string>

namespace vantelmoor::common {

class DirStream {
 public:
  // A failed opendir leaves a null pointer, which get() hands on, so callers test it before
  // reading entries; the destructor skips closedir for it.
  explicit DirStream(const std::string& path) : dir_(::opendir(path.c_str())) {}
  ~DirStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

}  // namespace vantelmoor::common
