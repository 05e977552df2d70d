#pragma once
// Finding the running daemon's address through its info socket.

#include "srvc/base/error.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace mirr::cmd {

// Parses what the info socket answered. Lines are read in order; the first
// line "addr=<host>:<port>" whose port lies in 1..65534 wins. The host is a
// literal IP (IPv4, or IPv6 in brackets), which is all the daemon publishes;
// the address is read by params::ParseAddress. A line with another key or an
// empty value is skipped, as is a port outside the range; a malformed value
// (a host name, a port that is not decimal digits) ends the search with
// nothing. `complete` tells whether the data ended (end of
// input): without it the last, unterminated line is not looked at. Lines
// longer than 64 KiB end the search with nothing.
struct AnswerScan {
  std::optional<std::string> address;
  bool stop = false;  // nothing more should be read
};
AnswerScan ScanInfoAnswer(std::string_view data, bool complete);

// What one read of the info socket found.
struct InfoAnswer {
  enum class Fault {
    kNone,       // `address` holds the daemon's address
    kNoSocket,   // nothing to connect to (no daemon, or one that ended)
    kForeign,    // the process listening there is another user's (`owner`)
    kSilent,     // connected, but no answer within the read limit
    kNoAddress,  // an answer without a usable address, or a read error
  };
  std::optional<std::string> address;
  Fault fault = Fault::kNoAddress;
  uid_t owner = 0;
};

// Connects to the info socket at `socket_path` (waiting at most
// `connect_timeout`), checks that the process listening there runs as this
// process's effective user (the kernel's record of the listener, not its
// word), and reads its answer until `read_timeout` has passed. The
// connection is always closed; another user's listener is sent nothing.
InfoAnswer ReadInfoSocket(const std::string& socket_path,
                          std::chrono::milliseconds connect_timeout = std::chrono::seconds(2),
                          std::chrono::milliseconds read_timeout = std::chrono::seconds(2));

// The address of ReadInfoSocket; empty when no usable address was found.
std::optional<std::string> ReadServerAddress(const std::string& socket_path,
                                             std::chrono::milliseconds connect_timeout = std::chrono::seconds(2),
                                             std::chrono::milliseconds read_timeout = std::chrono::seconds(2));

// Why the daemon's folders of `root_dir` may not be used by this user: the
// root folder or its "server" folder, or the lock, info file or info socket
// in it, belongs to another user or may be written by other users (another
// user could then replace the socket that tells clients where the daemon
// is, or read what the daemon keeps). Folders are judged where a symbolic
// link leads, the files in the server folder as they are. What does not
// exist yet is no reason: the daemon makes it privately.
srvc::base::Status CheckServerFolder(const std::string& root_dir);

// The process holding the flock lock on the file at `lock_path`, as the
// kernel lists it in /proc/locks; nothing when nobody holds it or the list
// cannot be read.
std::optional<pid_t> LockHolder(const std::string& lock_path);

}  // namespace mirr::cmd
