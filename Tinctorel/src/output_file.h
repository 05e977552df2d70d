#pragma once

#include <functional>
#include <string>

namespace Tinctorel {

// Writes the file at path through `write`, which is given an open
// descriptor of an empty file and says whether everything was written.
// True when the file was written; false leaves an earlier file as described
// below. The path is taken as the bytes given.
//
// - A symbolic link, dangling or not, is followed (through a chain of at
//   most 40 links) to the file it names, and that file is written: the link
//   stays a link. A link that another user placed in a sticky folder every
//   user may write (as /tmp), and that the folder's owner did not place
//   either, is not followed (it fails), as the kernel's protected links
//   refuse it.
// - A device or a pipe is written into, as opening the path would; it is not
//   ours to replace. A pipe that nobody reads fails instead of waiting.
// - An existing file that the caller may not write fails and stays as it is.
// - Otherwise the content goes to a new hidden file beside the file
//   (".Tinctorel-XXXXXX"), renamed over it once complete, so that a failed
//   write leaves the earlier file as it was. The new file takes the earlier
//   file's mode, owner and group (a file created anew: 0666 less the umask).
//   Where no such file can be made, or cannot be given the earlier file's
//   owner and group (a folder the caller may not write to, another user's
//   file), the earlier file is written in place, and a failed write leaves it
//   truncated. The rename makes a new file: other hard links to the earlier
//   file keep its earlier content.
// - A signal that ends the program while the hidden file exists (SIGINT,
//   SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ, unless the caller set them otherwise)
//   removes it first.
//
// One file is written at a time in a process: a writer in another thread
// waits for the one before.
bool writeOutputFile(const std::string& path, const std::function<bool(int fd)>& write);

}  // namespace Tinctorel
