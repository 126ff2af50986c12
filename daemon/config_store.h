// File operations behind the stored configuration: reading it back, creating
// its directory, and replacing it atomically. Error texts name the failed
// system call and path, then the system's error text ("open /x/y.conf:
// permission denied").
#pragma once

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

// Reads the whole file at path. A missing file or directory (ENOENT) is
// reported as missing, with no error.
StoredFile readStoredFile(const std::string& path);

// Creates directory dir and any missing parents with permission bits 0755
// (before the umask). Succeeds if dir already is a directory; fails with
// "mkdir <path>: not a directory" if it, or a parent, is something else.
Error ensureDirectory(const std::string& dir);

// Replaces the file at path with content: a new file with permission bits
// 0600 is created next to it (O_EXCL), written, flushed to disk and renamed
// over path; the directory is then flushed as well (best effort). On failure
// the new file is removed and the old file is left untouched.
Error replaceFileAtomically(const std::string& path, std::string_view content);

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
