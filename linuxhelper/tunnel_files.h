// The files the helper keeps per tunnel under its runtime directory, and
// reading the configuration it is given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host.h"
#include "process.h"
#include "small_file.h"

namespace vantelmoor::linuxhelper {

struct TunnelFiles {
  std::string config;  // the copy of the configuration that is up
  std::string lock;
};

TunnelFiles filesFor(const HostEnvironment& env, const std::string& tunnel);

// Creates the runtime directory (and missing parents) with mode 0700 and
// checks that it is a real directory that only we can write to, since root
// writes configuration copies there. The problem's sentence, if any.
std::optional<std::string> prepareRuntimeDir(const std::string& dir);

// The per-tunnel lock, held (exclusively) for a whole connect or disconnect.
// The file names the running operation for status readers. The descriptor is
// close-on-exec, so the lock dies with the helper and no child inherits it.
class TunnelLock {
 public:
  static std::variant<TunnelLock, std::string> acquire(const std::string& path,
                                                       std::string_view operation);
  TunnelLock(TunnelLock&&) = default;
  TunnelLock& operator=(TunnelLock&&) = default;
  ~TunnelLock();

 private:
  explicit TunnelLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The operation ("connect" or "disconnect") that holds the tunnel's lock at
// this moment, if any.
std::optional<std::string> runningOperation(const std::string& lockPath);

// Writes the copy of the configuration that is up (disconnect and the
// clean-up after a crash read its hooks from it).
std::optional<std::string> writeCopy(const std::string& path, std::string_view text);

// Reads the configuration connect was given into text (a regular file of at
// most kMaxConfigBytes). The problem's sentence, if any.
std::optional<std::string> readConfig(const std::string& path, std::string& text);

}  // namespace vantelmoor::linuxhelper
