// Reading the small files the helper looks at (its runtime files,
// resolv.conf, a configuration, /proc entries) whole and bounded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace vantelmoor::linuxhelper {

struct SmallFile {
  enum class Status {
    kOk,        // text is the whole file
    kAbsent,    // there is no such file (ENOENT)
    kFailed,    // opening or reading failed with err
    kTooLarge,  // the file holds more than the limit
  };
  Status status = Status::kFailed;
  std::string text;  // what was read (the whole file when kOk)
  int err = 0;       // the errno value, for kAbsent and kFailed

  bool ok() const { return status == Status::kOk; }
};

// Whether a symbolic link at the last element is followed.
enum class Links { kFollow, kRefuse };

// The whole content of the file at path, of at most `limit` bytes. With
// Links::kRefuse a symbolic link fails with ELOOP.
SmallFile readSmallFile(const std::string& path, std::size_t limit, Links links);

// The whole content still to be read from fd (open for reading; not
// closed), of at most `limit` bytes.
SmallFile readSmallFile(int fd, std::size_t limit);

// Whether something (of any kind, a dangling link too) exists at path.
bool fileExists(const std::string& path);

// A symbolic link's target (up to 255 bytes), or nothing.
std::optional<std::string> readLink(const std::string& path);

// Sets a kernel flag under /proc/sys to 1 unless it is 1 already: read
// first, written only when it differs (in a container /proc/sys is
// read-only, and a flag the host set needs no write). 0, or the errno value
// of the failed write.
int ensureFlagSet(const std::string& path);

}  // namespace vantelmoor::linuxhelper
