/*
 * Keeps named configurations as plain files in one directory and treats each file's modification
 * time as its time of last use. A name is escaped into a file name; place puts it in the directory
 * with a suffix, or without one in the long/ subdirectory when the suffix would no longer fit. The
 * listing, marking and evicting methods each scan the disk afresh, so the files themselves are the
 * only record. markUsed writes the times by which evictBeyond and newestHolding order the files.
 * prepare creates the directories that a store under the same name writes into, so it comes first.
 */
#include "config_library.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "common/dir_stream.h"
#include "common/errno_text.h"
#include "common/path.h"
#include "json_writer.h"

namespace vantelmoor::daemon {
namespace {

constexpr std::string_view kSuffix = ".conf";
// Cannot clash with a stored name, since those in the directory itself end with the suffix.
constexpr std::string_view kLongDir = "long";
// Our temporary files: this prefix and six letters or digits. Names in DIR
// end with ".conf" and those in long/ are longer, so none looks like one.
constexpr std::string_view kTempPrefix = ".tmp-";
// What earlier versions named them: "." + file name + ".tmp-" + six
// letters or digits.
constexpr std::string_view kOldTempInfix = ".conf.tmp-";
constexpr std::size_t kTempRandom = 6;

using common::DirStream;

// Lower-case digits are refused because escapeName writes upper case; accepting "%2f" would give
// one name two file spellings.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isOldTempName(std::string_view name) {
  // The length test also keeps the subtraction below from wrapping. For ".home.conf.tmp-Ab12Cd"
  // the last 16 characters, ".conf.tmp-Ab12Cd", are what gets checked.
  if (name.size() < 1 + kOldTempInfix.size() + kTempRandom || name[0] != '.') return false;
  return isTempFileName(name.substr(name.size() - kOldTempInfix.size() - kTempRandom),
                        kOldTempInfix);
}

// Replaces the two bytes a file name cannot hold, and '%' itself so that the result can be
// reversed: "a/b" becomes "a%2Fb" and "50%" becomes "50%25".
std::string escapeName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + kSuffix.size());
  for (char c : name) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '/':
        out += "%2F";
        break;
      case '\0':
        out += "%00";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<std::string> unescapeName(std::string_view stem) {
  std::string name;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    if (stem[i] != '%') {
      name += stem[i];
      continue;
    }
    // An escape cut off at the end, as in "a%2", is not a name of ours.
    if (i + 2 >= stem.size()) return std::nullopt;
    const int hi = hexValue(stem[i + 1]);
    const int lo = hexValue(stem[i + 2]);
    const int v = hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
    // Also catches the -1 of bad digits. Accepting "%41" as "A" would list a name that place maps
    // to a different file.
    if (v != '%' && v != '/' && v != 0) return std::nullopt;  // we never write others
    name += static_cast<char>(v);
    i += 2;
  }
  return name;
}

// The name a file in long/ stands for: only names too long for DIR live
// there (so no name is in both), and never our temporary files.
std::optional<std::string> longNameOf(std::string_view fileName, std::size_t nameMax) {
  // The exact opposite of the test in place; the two must change together, or stored files would
  // vanish from the listing.
  if (fileName.size() + kSuffix.size() <= nameMax || isTempFileName(fileName, kTempPrefix)) {
    return std::nullopt;
  }
  return unescapeName(fileName);
}

// Calls f(fileName, st) for every regular file in dir.
template <class F>
void forEachRegularFile(const std::string& dir, F&& f) {
  DirStream stream(dir);
  // A directory that cannot be opened yields no files rather than an error, so a library not yet
  // created reads as empty.
  if (stream.get() == nullptr) return;
  const int dirFd = ::dirfd(stream.get());
  while (const dirent* entry = ::readdir(stream.get())) {
    struct stat st {};
    // Looks the entry up in the directory already open, without following links, so a link to a
    // regular file is skipped. An entry deleted since readdir returned it is skipped too.
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The name points into readdir's buffer and lasts only for this call; f must copy what it
    // keeps.
    if (S_ISREG(st.st_mode)) f(std::string_view(entry->d_name), st, dirFd);
  }
}

// long/ only when it is a directory of its own, not a link to one.
bool isRealDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool earlier(const timespec& a, const timespec& b) {
  return std::tie(a.tv_sec, a.tv_nsec) < std::tie(b.tv_sec, b.tv_nsec);
}

// Carries into the seconds: 5 s and 999999999 ns becomes 6 s and 0 ns.
timespec nextNanosecond(timespec t) {
  if (++t.tv_nsec == 1'000'000'000) {
    t.tv_nsec = 0;
    ++t.tv_sec;
  }
  return t;
}

Error makeDirectory(const std::string& dir) {
  // Private: the files hold private keys.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Saved first, because the lstat in isRealDirectory may overwrite errno. Trying mkdir before
    // looking means that a directory made by someone else in between is accepted.
    const int err = errno;
    if (isRealDirectory(dir)) return Error();
    return Error::make("mkdir " + dir + ": " + common::errnoTextLower(err));
  }
  return Error();
}

}  // namespace

std::string encodeJSON(const ConfigList& list) {
  std::string out = "{\"configs\":[";
  bool first = true;
  for (const auto& e : list.configs) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    appendJSONString(out, e.name);
    out += ",\"active\":";
    out += e.active ? "true" : "false";
    out += '}';
  }
  out += "]}\n";
  return out;
}

// Gives the name with the suffix whatever its length; whether it fits is decided in place.
std::string libraryFileName(std::string_view name) {
  if (name.empty()) return {};
  return escapeName(name) + std::string(kSuffix);
}

// Inverse of libraryFileName. A file called just ".conf" would mean the empty name, which is never
// stored.
std::optional<std::string> libraryNameOf(std::string_view fileName) {
  if (!fileName.ends_with(kSuffix) || fileName.size() == kSuffix.size()) return std::nullopt;
  return unescapeName(fileName.substr(0, fileName.size() - kSuffix.size()));
}

std::size_t ConfigLibrary::nameMax() const {
  // The directory may not exist yet: its nearest existing parent is on the
  // same file system as it will be.
  for (std::string path = dir_;; path = dirName(path)) {
    const long max = ::pathconf(path.c_str(), _PC_NAME_MAX);
    if (max > 0) return static_cast<std::size_t>(max);
    // The walk ends at the root, or at "." for a relative path; NAME_MAX serves when even that
    // gives no limit.
    if (path == "/" || path == ".") break;
  }
  return NAME_MAX;
}

// With a limit of 255, an escaped name of up to 250 bytes goes into the directory with its suffix,
// one of 251 to 255 bytes goes into long/ without it, and a longer one gets an empty path.
// Escaping counts: each '/' takes three bytes. The size and the limit are filled in even when the
// path stays empty.
ConfigLibrary::Placement ConfigLibrary::place(std::string_view name) const {
  Placement p;
  if (name.empty()) return p;
  const std::string escaped = escapeName(name);
  p.nameMax = nameMax();
  if (escaped.size() + kSuffix.size() <= p.nameMax) {
    p.fileNameBytes = escaped.size() + kSuffix.size();
    p.path = common::joinPath(dir_, escaped + std::string(kSuffix));
  } else {
    p.fileNameBytes = escaped.size();
    if (escaped.size() <= p.nameMax) {
      p.path = common::joinPath(common::joinPath(dir_, kLongDir), escaped);
    }
  }
  return p;
}

std::vector<ConfigLibrary::Stored> ConfigLibrary::scan() const {
  std::vector<Stored> out;
  forEachRegularFile(dir_, [&](std::string_view file, const struct stat& st, int) {
    if (std::optional<std::string> name = libraryNameOf(file)) {
      // The modification time becomes the time of last use. Entries come in readdir order, so
      // callers that need an order sort them.
      out.push_back({std::move(*name), common::joinPath(dir_, file), st.st_mtim, st.st_size});
    }
  });
  const std::string longDir = common::joinPath(dir_, kLongDir);
  if (!isRealDirectory(longDir)) return out;
  const std::size_t max = nameMax();
  forEachRegularFile(longDir, [&](std::string_view file, const struct stat& st, int) {
    if (std::optional<std::string> name = longNameOf(file, max)) {
      out.push_back({std::move(*name), common::joinPath(longDir, file), st.st_mtim, st.st_size});
    }
  });
  return out;
}

std::vector<std::string> ConfigLibrary::names() const {
  std::vector<std::string> out;
  for (Stored& s : scan()) out.push_back(std::move(s.name));
  std::sort(out.begin(), out.end());
  return out;
}

ConfigList ConfigLibrary::list(const std::optional<std::string>& activeName) const {
  ConfigList out;
  for (std::string& name : names()) {
    // Compared before the name is moved from on the next line. An active name without a file adds
    // no entry.
    const bool active = activeName && name == *activeName;
    out.configs.push_back({std::move(name), active});
  }
  return out;
}

Error ConfigLibrary::prepare(std::string_view name) const {
  struct stat st {};
  // Follows links, so the library directory itself may be a link to a directory, unlike long/.
  if (::stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (Error err = ensureDirectory(dirName(dir_))) return err;
    if (Error err = makeDirectory(dir_)) return err;
  }
  const std::string longDir = common::joinPath(dir_, kLongDir);
  if (dirName(place(name).path) != longDir || isRealDirectory(longDir)) return Error();
  return makeDirectory(longDir);
}

bool ConfigLibrary::contains(std::string_view name) const {
  const std::string path = place(name).path;
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Identical content leaves the file and its modification time untouched, so only markUsed records
// the renewed use. A missing or unreadable old file goes on to the replacement.
Error ConfigLibrary::store(std::string_view name, std::string_view content) const {
  const std::string path = place(name).path;
  if (path.empty()) return Error::make("no file name for this config name");
  // Importing the same file again is common; reading is far cheaper than
  // the flushes of a replacement.
  if (const StoredFile old = load(name); !old.missing && !old.err && old.content == content) {
    return Error();
  }
  return replaceFileAtomically(path, content, kTempPrefix);
}

StoredFile ConfigLibrary::load(std::string_view name) const {
  StoredFile result;
  const std::string path = place(name).path;
  struct stat st {};
  // When lstat itself fails, the result is left to readStoredFile.
  if (path.empty() || (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) {
    result.missing = true;  // not one of ours
    return result;
  }
  // Not following a link put there since: read as an error.
  return readStoredFile(path, kMaxLibraryConfigBytes, false);
}

// True only when this call deleted the file. False covers both nothing to delete, with err
// untouched, and a failed deletion, with err set, so callers must look at err as well.
bool ConfigLibrary::remove(std::string_view name, Error& err) const {
  const std::string path = place(name).path;
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::unlink(path.c_str()) != 0) {
    const int e = errno;
    if (e == ENOENT) return false;
    err = Error::make("remove " + path + ": " + common::errnoTextLower(e));
    return false;
  }
  return true;
}

// Later names in the list count as used more recently. Names without a file are skipped, and after
// a failure the rest are still stamped; the first error is returned.
Error ConfigLibrary::markUsed(const std::vector<std::string>& names) const {
  const std::vector<Stored> stored = scan();
  timespec stamp{};
  ::clock_gettime(CLOCK_REALTIME, &stamp);
  for (const Stored& s : stored) {
    // Moves the stamp past every stored time, even if the clock was set back: with the clock at
    // 100 s and a file stamped 105 s, two names get 105 s plus 1 ns and plus 2 ns.
    if (!earlier(s.used, stamp)) stamp = nextNanosecond(s.used);
  }
  Error first;
  for (const std::string& name : names) {
    const auto it =
        std::find_if(stored.begin(), stored.end(), [&](const Stored& s) { return s.name == name; });
    if (it == stored.end()) continue;
    // The access time is left as it is.
    const timespec times[2] = {{0, UTIME_OMIT}, stamp};
    if (::utimensat(AT_FDCWD, it->path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 && !first) {
      first = Error::make("set the modification time of " + it->path + ": " +
                          common::errnoTextLower(errno));
    }
    stamp = nextNanosecond(stamp);
  }
  return first;
}

// The kept file still counts towards the bound. With bound 2 and a, b, c, d from oldest to newest,
// keeping a removes b and c and leaves a and d.
ConfigLibrary::Eviction ConfigLibrary::evictBeyond(std::size_t bound, std::string_view keep) const {
  Eviction out;
  std::vector<Stored> stored = scan();
  if (stored.size() <= bound) return out;
  // Oldest first; the name decides between equal times, so that the order
  // is the same every time.
  std::sort(stored.begin(), stored.end(), [](const Stored& a, const Stored& b) {
    if (earlier(a.used, b.used)) return true;
    if (earlier(b.used, a.used)) return false;
    return a.name < b.name;
  });
  std::size_t count = stored.size();
  for (const Stored& s : stored) {
    if (count <= bound) break;
    if (s.name == keep) continue;
    // A file already gone counts as removed. One that cannot be deleted does not lower the count,
    // so the next oldest goes in its place.
    if (::unlink(s.path.c_str()) != 0 && errno != ENOENT) {
      out.errors.push_back("remove " + s.path + ": " + common::errnoTextLower(errno));
      continue;
    }
    out.removed.push_back(s.name);
    --count;
  }
  return out;
}

// Newest first, so among several names with the same text the one used last is returned.
std::optional<std::string> ConfigLibrary::newestHolding(std::string_view content) const {
  std::vector<Stored> stored = scan();
  std::sort(stored.begin(), stored.end(), [](const Stored& a, const Stored& b) {
    if (earlier(b.used, a.used)) return true;
    if (earlier(a.used, b.used)) return false;
    return a.name < b.name;
  });
  for (const Stored& s : stored) {
    // Only a file of the same size can hold the same text.
    if (static_cast<std::size_t>(s.size) != content.size()) continue;
    const StoredFile f = load(s.name);
    if (!f.missing && !f.err && f.content == content) return s.name;
  }
  return std::nullopt;
}

// Goes by name alone, not by age, so it must not run during a store, whose temporary file would
// match too. Failed deletions are ignored.
void ConfigLibrary::removeStaleTempFiles() const {
  const auto removeIn = [](const std::string& dir) {
    forEachRegularFile(dir, [](std::string_view file, const struct stat&, int dirFd) {
      if (isTempFileName(file, kTempPrefix) || isOldTempName(file)) {
        // Unlinking entries already returned does not disturb readdir.
        ::unlinkat(dirFd, std::string(file).c_str(), 0);
      }
    });
  };
  removeIn(dir_);
  const std::string longDir = common::joinPath(dir_, kLongDir);
  if (isRealDirectory(longDir)) removeIn(longDir);
}

}  // namespace vantelmoor::daemon
