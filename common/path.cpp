/*
 * Normalises and splits paths as text, and searches PATH-style lists for a program. joinPath and
 * dirName pass their results through cleanPath, so they share its rules. findExecutable builds
 * each candidate with joinPath and asks isExecutableFile, the one place here that touches the file
 * system.
 */
#include "path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace vantelmoor::common {

std::string cleanPath(std::string_view path) {
  // lexically_normal keeps a leading "//" (a root name on some systems).
  std::string collapsed;
  collapsed.reserve(path.size());
  for (char c : path) {
    if (c != '/' || collapsed.empty() || collapsed.back() != '/') collapsed += c;
  }
  std::string out = std::filesystem::path(collapsed).lexically_normal().native();
  // lexically_normal keeps a trailing "/" (a directory's name); ours does not.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPath(name);
  // A dir of "/" gives "//name" here, which cleanPath collapses.
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the part passed on, so "/a" gives "/" and not an empty path, which would
  // become ".".
  return cleanPath(path.substr(0, slash + 1));
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  // AT_EACCESS tests with the effective user and group, which also decide whether an exec
  // succeeds.
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return true;
  // Where the call does not support this check, any execute bit will do, whoever it is for.
  if (errno == ENOSYS || errno == EINVAL) return (st.st_mode & 0111) != 0;
  return false;
}

std::optional<std::string> findExecutable(std::string_view file, std::string_view pathValue,
                                          PathEntries entries) {
  if (file.empty()) return std::nullopt;
  if (file.find('/') != std::string_view::npos) {
    std::string p(file);
    return isExecutableFile(p) ? std::optional(p) : std::nullopt;
  }
  if (pathValue.empty()) return std::nullopt;
  while (true) {
    const std::size_t colon = pathValue.find(':');
    std::string_view dir = pathValue.substr(0, colon);
    // Must be settled before an empty entry turns into ".", and both count as relative.
    const bool absolute = dir.starts_with("/");
    if (dir.empty()) dir = ".";
    if (absolute || entries == PathEntries::kAll) {
      std::string candidate = joinPath(dir, file);
      if (isExecutableFile(candidate)) return candidate;
    }
    // The last entry ends the search only after it was tried. A value such as "/bin:" leaves an
    // empty last entry, which kAll searches as the working directory.
    if (colon == std::string_view::npos) return std::nullopt;
    pathValue.remove_prefix(colon + 1);
  }
}

}  // namespace vantelmoor::common
