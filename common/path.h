// Lexical path work and the PATH search.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantelmoor::common {

// path normalised lexically: repeated "/" collapsed, "." dropped, ".."
// removing the element before it (at the root it is dropped), no trailing
// "/" ("." for an empty result). The file system is not consulted.
std::string cleanPath(std::string_view path);

// dir and name joined with "/" and cleaned; an empty dir adds nothing.
std::string joinPath(std::string_view dir, std::string_view name);

// The last element of path, trailing "/" ignored ("." for an empty path,
// "/" for the root).
std::string baseName(std::string_view path);

// Everything but the last element, cleaned ("." without a "/").
std::string dirName(std::string_view path);

// Whether path names something that is not a directory and that this
// process may execute.
bool isExecutableFile(const std::string& path);

// Which directories of a PATH value are searched.
enum class PathEntries {
  kAll,           // every entry; an empty one is the working directory
  kAbsoluteOnly,  // relative and empty entries are skipped
};

// The first executable file named `file` in the directories of pathValue
// (":"-separated), joined and cleaned; a name with a "/" is taken as it is.
// Nothing when none is found. With PathEntries::kAll the result is relative
// when it was found through a relative entry: callers decide whether that
// counts.
std::optional<std::string> findExecutable(std::string_view file, std::string_view pathValue,
                                          PathEntries entries);

}  // namespace vantelmoor::common
