// File operations behind the stored configuration: reading it back, creating
// its directory, and replacing it atomically. Error texts name the failed
// system call and path, then the system's error text ("open /x/y.conf:
// permission denied").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/path.h"
#include "error.h"

namespace vantelmoor::daemon {

struct StoredFile {
  std::string content;
  bool missing = false;  // the file or a directory on its path does not exist
  Error err;             // any other failure to read
};

// The largest configuration the daemon stores, and so reads back.
inline constexpr std::size_t kMaxStoredConfigBytes = std::size_t{1} << 20;

// Reads the whole file at path, a regular file of at most limit bytes,
// without blocking (common/bounded_file.h). A missing file or directory
// (ENOENT) is reported as missing, with no error; a FIFO, a device or a
// larger file is an error ("open P: not a regular file", "read P: larger
// than 1 MiB"; a directory gives "read P: is a directory"). A symbolic link
// is followed, unless it is the last element and followLinks is false:
// then it is an error as well.
StoredFile readStoredFile(const std::string& path, std::size_t limit, bool followLinks = true);

// Creates directory dir and any missing parents with permission bits 0755
// (before the umask). Succeeds if dir already is a directory; fails with
// "mkdir <path>: not a directory" if it, or a parent, is something else.
Error ensureDirectory(const std::string& dir);

// Replaces the file at path with content: a new file with permission bits
// 0600 is created next to it (O_EXCL), written, flushed to disk and renamed
// over path; the directory is then flushed as well (best effort). On failure
// the new file is removed and the old file is left untouched. The new file
// is named tempPrefix and six random letters or digits; an empty tempPrefix
// stands for "." + baseName(path) + ".tmp-" (see removeStaleTempFiles). A
// directory that is ours alone passes a short fixed prefix, which leaves a
// long target name its whole length.
Error replaceFileAtomically(const std::string& path, std::string_view content,
                            std::string_view tempPrefix = {});

// Whether name is one of the temporary files replaceFileAtomically makes
// with this prefix: the prefix, then six letters or digits.
bool isTempFileName(std::string_view name, std::string_view tempPrefix);

// Removes what replaceFileAtomically leaves behind when the process dies
// between creating its new file and renaming it: regular files next to path
// named "." + baseName(path) + ".tmp-" and six letters or digits. Nothing
// else is touched (no other names, no directories, no symbolic links).
// Best effort: a missing directory or a file that cannot be removed is
// skipped silently. Meant for start-up, before any import can run; a second
// process writing the same path at that moment would lose its new file.
void removeStaleTempFiles(const std::string& path);

// Lexical path helpers (common/path.h). cleanPath collapses
// repeated "/", drops "." elements, lets each ".." remove the element before
// it (at the root it is dropped, in a relative path it stays) and removes a
// trailing "/"; an empty result is ".". dirName is the cleaned part before
// the last "/" ("." when there is none); baseName the last element after
// trailing "/" are removed ("/" for a path of only "/", "." for "").
using common::baseName;
using common::cleanPath;
using common::dirName;

}  // namespace vantelmoor::daemon
