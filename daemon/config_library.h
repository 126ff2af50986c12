// The library of stored configurations: every imported configuration is
// also kept in DIR under its library name (deriveLibraryName), so that the
// user can switch back to it without importing the file again. Plain file
// operations on the calling thread; the service serialises them.
//
// Layout of DIR (0700, only the daemon's):
// - NAME.conf for each configuration, NAME written with "%", "/" and NUL
//   as %25, %2F and %00, so that a name is always one file inside DIR;
// - long/NAME, written the same way, for a name whose file name would not
//   fit the file system with ".conf" added (a name of 251 to 255 bytes);
// - .tmp-XXXXXX while a file is being replaced (short, so that a long
//   name keeps its whole length).
// Each configuration's modification time is the moment it was last used:
// made the active configuration, or replaced as the active one by another.
// The daemon sets these times itself, each ahead of every other entry's
// (so that a clock set back cannot reorder them). The oldest is the one to
// make room at the bound; the newest that holds the active file's content
// is the active one after a restart. Being file times, both outlive the
// process.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_store.h"
#include "error.h"

namespace vantelmoor::daemon {

// At most this many configurations are kept, each at most this many bytes
// as stored.
inline constexpr std::size_t kMaxLibraryConfigs = 256;
inline constexpr std::size_t kMaxLibraryConfigBytes = kMaxStoredConfigBytes;

// One stored configuration as the list route shows it.
struct LibraryEntry {
  std::string name;
  bool active = false;  // the one last made the active configuration

  bool operator==(const LibraryEntry&) const = default;
};

// {"configs":[{"name":"home","active":false},...]}, sorted by name.
struct ConfigList {
  std::vector<LibraryEntry> configs;

  bool operator==(const ConfigList&) const = default;
};
std::string encodeJSON(const ConfigList& list);

// The file name that holds a configuration in DIR: the name with "%", "/"
// and NUL written as %25, %2F and %00, then ".conf". Empty for an empty
// name, which no configuration has.
std::string libraryFileName(std::string_view name);
// The configuration name a file name in DIR stands for; none when the file
// is not one of ours (no ".conf" ending, nothing before it, a bad escape).
std::optional<std::string> libraryNameOf(std::string_view fileName);

class ConfigLibrary {
 public:
  explicit ConfigLibrary(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const { return dir_; }

  // The names of the stored configurations, sorted bytewise; regular files
  // only (symbolic links and directories are not ours). A missing
  // directory is an empty library.
  std::vector<std::string> names() const;

  // The list, `active` set on activeName's entry.
  ConfigList list(const std::optional<std::string>& activeName) const;

  // Creates the directory (0700, parents 0755) when it is missing, and
  // long/ (0700) when name needs it.
  Error prepare(std::string_view name) const;

  // Where name is kept: path empty when it cannot be (an empty name, or one
  // whose file name, fileNameBytes long, is longer than the file system's
  // limit, nameMax).
  struct Placement {
    std::string path;
    std::size_t fileNameBytes = 0;
    std::size_t nameMax = 0;
  };
  Placement place(std::string_view name) const;

  // Whether a configuration named name is stored.
  bool contains(std::string_view name) const;

  // Writes content as name's file, atomically and with mode 0600 (as the
  // stored file is written); nothing when the file holds content already.
  Error store(std::string_view name, std::string_view content) const;

  // Reads name's file (a regular file of at most kMaxLibraryConfigBytes;
  // anything else is an error). A name that no file can stand for, or whose
  // file is not a regular one, is missing.
  StoredFile load(std::string_view name) const;

  // Removes name's file: true when it was there and is gone; false with no
  // error when there was none.
  bool remove(std::string_view name, Error& err) const;

  // Marks the configurations as used now, in this order (the last one the
  // most recent): their modification times are set ahead of every entry's.
  // Names that are not stored are skipped.
  Error markUsed(const std::vector<std::string>& names) const;

  // While more than bound configurations are stored, removes the least
  // recently used one that is not keep. Returns the names removed, oldest
  // first; a file that cannot be removed is reported in errors and left.
  struct Eviction {
    std::vector<std::string> removed;
    std::vector<std::string> errors;
  };
  Eviction evictBeyond(std::size_t bound, std::string_view keep) const;

  // The most recently used configuration whose file holds exactly content;
  // none when none does.
  std::optional<std::string> newestHolding(std::string_view content) const;

  // Start-up: removes temporary files that an interrupted store left.
  void removeStaleTempFiles() const;

 private:
  struct Stored {
    std::string name;
    std::string path;
    timespec used{};
    off_t size = 0;
  };
  // Every stored configuration, in no particular order.
  std::vector<Stored> scan() const;
  std::size_t nameMax() const;
  std::string dir_;
};

}  // namespace vantelmoor::daemon
