// The library of stored configurations: every imported configuration is
// also kept as DIR/NAME.conf (NAME its config name), so that the user can
// switch back to it without importing the file again. Plain file
// operations on the calling thread; the service serialises them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_store.h"
#include "error.h"

namespace vantelmoor::daemon {

// At most this many configurations, each at most this many bytes as stored.
inline constexpr std::size_t kMaxLibraryConfigs = 256;
inline constexpr std::size_t kMaxLibraryConfigBytes = std::size_t{1} << 20;

// One stored configuration as the list route shows it.
struct LibraryEntry {
  std::string name;
  bool active = false;  // its content is the active stored file's

  bool operator==(const LibraryEntry&) const = default;
};

// {"configs":[{"name":"home","active":false},...]}, sorted by name.
struct ConfigList {
  std::vector<LibraryEntry> configs;

  bool operator==(const ConfigList&) const = default;
};
std::string encodeJSON(const ConfigList& list);

// The file name that holds a configuration: the name with "%", "/" and NUL
// written as %25, %2F and %00 (so that a name is always exactly one path
// element inside the library's directory), then ".conf". Empty for an
// empty name, which no configuration has.
std::string libraryFileName(std::string_view name);
// The configuration name a file name stands for; none when the file is not
// one of ours (no ".conf" ending, nothing before it, a bad escape).
std::optional<std::string> libraryNameOf(std::string_view fileName);

class ConfigLibrary {
 public:
  explicit ConfigLibrary(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const { return dir_; }

  // The names of the stored configurations, sorted bytewise; regular files
  // only (symbolic links and directories are not ours). A missing
  // directory is an empty library.
  std::vector<std::string> names() const;

  // The list with `active` set where a file's content equals activeContent
  // (the active stored file's; none: nothing is active).
  ConfigList list(const std::optional<std::string>& activeContent) const;

  // Creates the directory (0700, parents 0755) when it is missing.
  Error prepare() const;

  // What store refuses before writing anything.
  enum class Refusal { kNone, kTooLarge, kFull };
  // kTooLarge for content over kMaxLibraryConfigBytes, kFull when name is
  // new and kMaxLibraryConfigs are stored already.
  Refusal check(std::string_view name, std::string_view content) const;

  // Writes content as name's file, atomically and with mode 0600 (as the
  // stored file is written); nothing when the file holds content already.
  Error store(std::string_view name, std::string_view content) const;

  // Reads name's file (at most kMaxLibraryConfigBytes + 1 bytes are
  // trusted: a larger file is reported as an error). A name that no file
  // can stand for is missing.
  StoredFile load(std::string_view name) const;

  // Removes name's file: true when it was there and is gone; false with no
  // error when there was none.
  bool remove(std::string_view name, Error& err) const;

  // Start-up: removes temporary files that an interrupted store left.
  void removeStaleTempFiles() const;

 private:
  std::string pathOf(std::string_view name) const;
  std::string dir_;
};

}  // namespace vantelmoor::daemon
