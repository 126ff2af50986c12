// Where the daemon's bearer token comes from: the --token flag, a token file
// (--token-file), or the credential that systemd hands over with
// LoadCredential=token:... ($CREDENTIALS_DIRECTORY/token).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vantelmoor::daemon {

// The token, or why there is none (a fatal start-up line; exit status 1).
struct TokenResult {
  std::string token;  // set when error is empty
  std::string error;
};

// Reads a token file. The file must be a regular file owned by root or by
// owner (the daemon's effective user) whose mode gives no access to others
// and nothing but read to the group (0600, 0640, 0400 and 0440 pass; the
// group may hold the users allowed to read the token). Leading and trailing
// white space is dropped; an empty token, a token that is not printable
// ASCII without spaces (no client could send it), a file that cannot be read
// and a file of more than 4 KiB are refused. Errors name the path, and the mode
// where it is the cause.
TokenResult readTokenFile(const std::string& path, uid_t owner);

// The daemon's token from its settings, in this order: --token and
// --token-file together are refused; --token (non-empty) is used as given
// if a client can send it (printable ASCII without spaces);
// --token-file is read with readTokenFile; with neither, the file "token" in
// credentialsDirectory (the value of $CREDENTIALS_DIRECTORY; empty when
// unset) is read the same way when it exists. Otherwise "missing --token".
TokenResult resolveToken(const std::string& token, const std::string& tokenFile,
                         std::string_view credentialsDirectory, uid_t owner);

}  // namespace vantelmoor::daemon
