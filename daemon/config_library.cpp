/*
 * Keeps named configuration texts as one file each in a single directory, and turns names into
 * file names and back. Lookups by name go through pathOf to a path, while scans go from directory
 * entry to name through libraryNameOf, which accepts just what libraryFileName writes. No index is
 * held in memory: the directory is read afresh on each call. Callers run prepare before the first
 * store and ask check first, because store applies neither limit itself.
 */
#include "config_library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/dir_stream.h"
#include "common/errno_text.h"
#include "common/path.h"
#include "json_writer.h"

namespace vantelmoor::daemon {
namespace {

constexpr std::string_view kSuffix = ".conf";
// Temporary files of replaceFileAtomically: "." + file name + ".tmp-" + six
// letters or digits.
constexpr std::string_view kTempInfix = ".conf.tmp-";
// Has to agree with the number of X's config_store.cpp gives mkostemp, or leftovers are no longer
// recognised.
constexpr std::size_t kTempRandom = 6;

using common::DirStream;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isTempName(std::string_view name) {
  // The least length is 1 + 10 + 6 = 17, so the leading dot is never the infix's own:
  // .conf.tmp-abc123 has 16 characters and is refused, while .home.conf.tmp-Ab12Cd passes.
  if (name.size() < 1 + kTempInfix.size() + kTempRandom || name[0] != '.') return false;
  const std::string_view random = name.substr(name.size() - kTempRandom);
  const std::string_view rest = name.substr(0, name.size() - kTempRandom);
  if (!rest.ends_with(kTempInfix)) return false;
  return std::all_of(random.begin(), random.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Calls f(name, st) for every regular file of ours in dir.
template <class F>
void forEachConfigFile(const std::string& dir, F&& f) {
  DirStream stream(dir);
  if (stream.get() == nullptr) return;
  // The descriptor belongs to the stream and must not be closed here.
  const int dirFd = ::dirfd(stream.get());
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::optional<std::string> name = libraryNameOf(entry->d_name);
    if (!name) continue;
    struct stat st {};
    // Without AT_SYMLINK_NOFOLLOW a link to a regular file would pass the S_ISREG test below. An
    // entry that vanished since readdir is skipped.
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    f(*name, st);
  }
}

}  // namespace

// The comma goes before each entry but the first, so an empty list gives {"configs":[]} and a line
// feed.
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

std::string libraryFileName(std::string_view name) {
  if (name.empty()) return {};
  std::string out;
  out.reserve(name.size() + kSuffix.size());
  for (char c : name) {
    switch (c) {
      // The escape sign must itself be escaped, or the names "/" and "%2F" would share the file
      // %2F.conf. The second becomes %252F.conf instead.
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
  out += kSuffix;
  return out;
}

std::optional<std::string> libraryNameOf(std::string_view fileName) {
  if (!fileName.ends_with(kSuffix) || fileName.size() == kSuffix.size()) return std::nullopt;
  const std::string_view stem = fileName.substr(0, fileName.size() - kSuffix.size());
  std::string name;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    if (stem[i] != '%') {
      name += stem[i];
      continue;
    }
    // Both digits must lie inside the stem: in bad%2 the sign is at 3 and 3 + 2 reaches the size
    // 5, so it is refused.
    if (i + 2 >= stem.size()) return std::nullopt;
    const int hi = hexValue(stem[i + 1]);
    const int lo = hexValue(stem[i + 2]);
    const int v = hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
    // For example %2F gives 2 * 16 + 15 = 47, which is "/". x%41 gives 65, an "A" that would have
    // been written plainly, so accepting it would let two files claim the name xA. Bad digits
    // arrive here as -1.
    if (v != '%' && v != '/' && v != 0) return std::nullopt;  // we never write others
    name += static_cast<char>(v);
    i += 2;
  }
  return name;
}

// An empty result means that no file can stand for the name; callers test for it before they touch
// the file system.
std::string ConfigLibrary::pathOf(std::string_view name) const {
  const std::string file = libraryFileName(name);
  return file.empty() ? std::string() : common::joinPath(dir_, file);
}

std::vector<std::string> ConfigLibrary::names() const {
  std::vector<std::string> out;
  forEachConfigFile(dir_,
                    [&](const std::string& name, const struct stat&) { out.push_back(name); });
  // readdir promises no order, and check runs a binary search over this result.
  std::sort(out.begin(), out.end());
  return out;
}

ConfigList ConfigLibrary::list(const std::optional<std::string>& activeContent) const {
  ConfigList out;
  forEachConfigFile(dir_, [&](const std::string& name, const struct stat& st) {
    LibraryEntry e{name, false};
    // Only a file of the same size can hold the same text.
    if (activeContent && static_cast<std::size_t>(st.st_size) == activeContent->size()) {
      // A file that vanished or cannot be read stays in the list as inactive; its error is
      // dropped. Several entries can be active when they hold the same text.
      const StoredFile f = load(name);
      e.active = !f.missing && !f.err && f.content == *activeContent;
    }
    out.configs.push_back(std::move(e));
  });
  std::sort(out.configs.begin(), out.configs.end(),
            [](const LibraryEntry& a, const LibraryEntry& b) { return a.name < b.name; });
  return out;
}

Error ConfigLibrary::prepare() const {
  struct stat st {};
  if (::stat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
  // Only the parents go through ensureDirectory, which would create the library's own directory
  // with 0755. A directory that exists already keeps its mode.
  if (Error err = ensureDirectory(dirName(dir_))) return err;
  // Private: the files hold private keys.
  if (::mkdir(dir_.c_str(), 0700) != 0) {
    // Saved because the stat below may overwrite errno. That stat accepts a directory someone else
    // made in the meantime.
    const int err = errno;
    if (::stat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::make("mkdir " + dir_ + ": " + common::errnoTextLower(err));
  }
  return Error();
}

ConfigLibrary::Refusal ConfigLibrary::check(std::string_view name, std::string_view content) const {
  if (content.size() > kMaxLibraryConfigBytes) return Refusal::kTooLarge;
  const std::vector<std::string> stored = names();
  // A full library still takes new content for a name it holds, since that replaces a file and
  // adds none. With 255 stored, one new name still fits.
  if (stored.size() >= kMaxLibraryConfigs &&
      !std::binary_search(stored.begin(), stored.end(), std::string(name))) {
    return Refusal::kFull;
  }
  return Refusal::kNone;
}

Error ConfigLibrary::store(std::string_view name, std::string_view content) const {
  const std::string path = pathOf(name);
  if (path.empty()) return Error::make("empty config name");
  // Importing the same file again is common; reading is far cheaper than
  // the flushes of a replacement.
  if (const StoredFile old = load(name); !old.missing && !old.err && old.content == content) {
    return Error();
  }
  return replaceFileAtomically(path, content);
}

StoredFile ConfigLibrary::load(std::string_view name) const {
  StoredFile result;
  const std::string path = pathOf(name);
  if (path.empty()) {
    result.missing = true;
    return result;
  }
  struct stat st {};
  // When lstat itself fails, control goes on to readStoredFile, which tells a missing file from
  // other errors.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    result.missing = true;  // not one of ours
    return result;
  }
  result = readStoredFile(path);
  if (!result.missing && !result.err && result.content.size() > kMaxLibraryConfigBytes) {
    // Cleared so that an error never comes with content. Exactly 1048576 bytes are still accepted.
    result.content.clear();
    result.err = Error::make("read " + path + ": larger than 1 MiB");
  }
  return result;
}

bool ConfigLibrary::remove(std::string_view name, Error& err) const {
  const std::string path = pathOf(name);
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::unlink(path.c_str()) != 0) {
    const int e = errno;
    // The file went away between lstat and unlink, which counts as not there and leaves err alone.
    if (e == ENOENT) return false;
    err = Error::make("remove " + path + ": " + common::errnoTextLower(e));
    return false;
  }
  return true;
}

// Covers leftovers of every name in the directory, so it must not run while a store is under way:
// that store's new file would match as well.
void ConfigLibrary::removeStaleTempFiles() const {
  DirStream stream(dir_);
  if (stream.get() == nullptr) return;
  const int dirFd = ::dirfd(stream.get());
  while (const dirent* entry = ::readdir(stream.get())) {
    if (!isTempName(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A failed removal is ignored; the leftover never shows up as a configuration, because its
    // name does not end in .conf.
    if (S_ISREG(st.st_mode)) ::unlinkat(dirFd, entry->d_name, 0);
  }
}

}  // namespace vantelmoor::daemon
