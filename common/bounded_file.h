// Reading a small file whole, bounded and without blocking: state files the
// daemon keeps, which someone may have replaced with a FIFO, a device or
// something huge. The file is opened with O_NONBLOCK (opening a FIFO or a
// device never waits) and checked with fstat before anything is read; only
// regular files are read, and never more than limit + 1 bytes.
#pragma once

#include <cstddef>
#include <string>

namespace vantelmoor::common {

struct BoundedFile {
  enum class Status {
    kOk,          // text is the whole file
    kAbsent,      // no such file, or a directory on the path is missing (ENOENT)
    kFailed,      // opening or reading failed with err
    kNotRegular,  // a FIFO, a device, a socket, a directory (err is EISDIR), or a
                  // symbolic link that was not to be followed
    kTooLarge,    // the file holds more than the limit
  };
  Status status = Status::kFailed;
  std::string text;  // the whole file with kOk, else empty
  int err = 0;       // the errno value with kAbsent and kFailed
  // With kFailed: whether opening or reading failed.
  enum class Step { kOpen, kRead };
  Step step = Step::kOpen;

  bool ok() const { return status == Status::kOk; }
};

// Whether a symbolic link as the path's last element is followed.
enum class FinalLink { kFollow, kRefuse };

BoundedFile readBoundedFile(const std::string& path, std::size_t limit,
                            FinalLink links = FinalLink::kFollow);

// "1 MiB" for a whole number of mebibytes, else "N bytes": how error texts
// name a limit.
std::string limitText(std::size_t limit);

}  // namespace vantelmoor::common
