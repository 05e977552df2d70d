#pragma once
// What the library keeps on disk is its user's alone, and what decides where
// it works is trusted only when no other user could have put it there.
//
// The library's home holds the user's sign-in, endpoints, projects, members
// and thumbnails: its folders are made 0700 and its files 0600 whatever the
// umask, and those an older version left open to others are closed on first
// use. A failure to close one (a read-only file system) is a warning on the
// library's logger, never a failed call.

#include "tolmare/result.h"

#include <filesystem>
#include <optional>
#include <string>

namespace qvsync::detail {

// Creates `dir` and its missing parents as folders of mode 0700, and closes
// an existing `dir` of this user that others may enter (closeOlder). An
// error only when a missing folder cannot be made.
Status makePrivateFolder(const std::filesystem::path& dir);

// Clears the group and other permission bits of the file or folder at
// `path` when it is this user's and has any; a symbolic link is left alone.
// Nothing when it does not exist. A failure is a warning naming the path.
void closeOlder(const std::filesystem::path& path);

// closeOlder for the folder `dir` and, when it was open to others (an older
// version made it), for everything below it; links are not followed.
void closeOlderTree(const std::filesystem::path& dir);

// Why what is at `path` may not be trusted: it belongs to a user other than
// this one and root, or another user may write it ("belongs to user id
// 4242", "may be written by other users (mode 0777)"). Nothing when it may.
// A symbolic link is judged where it leads.
std::optional<std::string> untrusted(const std::filesystem::path& path);

}  // namespace qvsync::detail
