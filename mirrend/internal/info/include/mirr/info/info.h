#pragma once
// How a running daemon tells local programs where it listens and whether a
// session has handed it a token: the info file "info.json" and the info
// socket "server.sock", both in the server directory under params::RootDir.
//
// The info file is a JSON object with the keys "address", "api",
// "authenticated" and "pid", written in that (ascending) order, one member
// per line indented by two blanks, with no line feed after the closing brace:
//   {
//     "address": "127.0.0.1:54321",
//     "api": "",
//     "authenticated": false,
//     "pid": 4242
//   }
// It is only rewritten when its bytes change, and always replaced whole, so
// readers see the old or the new content, never a partial file.

#include "srvc/base/context.h"
#include "srvc/base/error.h"
#include "srvc/base/file.h"

#include <string>
#include <string_view>

namespace mirr::info {

// The info file's bytes for the given values and this process's id.
std::string EncodeInfoFile(bool authenticated, const std::string& api, const std::string& address);

// Writes the whole info file unless it already holds exactly these bytes.
// The server directory must exist.
srvc::base::Status WriteInfoFile(bool authenticated, const std::string& api, const std::string& address);

// Sets only the "authenticated" member of the existing file, keeping every
// other member. Writes and logs nothing when the value is already the same.
// Fails, creating nothing, when there is no readable file or it is not a JSON
// object. Must not be called while another info file operation is running on
// this thread (it takes the info file's lock).
srvc::base::Status UpdateInfoFile(bool authenticated);

// Replaces the file at `path` with `bytes` (mode 0600): writes a temporary
// file in the same directory, then renames it over the path. On failure the
// temporary file is removed, the old file stays, and the failure is logged
// and returned.
srvc::base::Status ReplaceFile(const std::string& path, std::string_view bytes);

// Listens on the info socket of params::RootDir, after clearing any file at
// its path. A failure is logged and returned, naming the path: a socket path
// longer than the platform allows, a server directory that cannot be written.
srvc::base::Result<srvc::base::UniqueFd> ListenInfoSocket();

// Answers every connection on `listener` with "addr=" and `address` (no line
// end), then closes it; what the peer sends is never read. Returns only when
// `ctx` ends.
srvc::base::Status ServeInfoSocket(srvc::base::UniqueFd listener, const std::string& address,
                                   const srvc::base::ContextPtr& ctx = srvc::base::Context::Background());

// ListenInfoSocket, then ServeInfoSocket.
srvc::base::Status RunInfoServer(const std::string& address,
                                 const srvc::base::ContextPtr& ctx = srvc::base::Context::Background());

// Makes writes to a peer that hung up fail with EPIPE instead of killing the
// process. The daemon calls this once at start, before any socket is used.
void IgnoreSigpipe();

}  // namespace mirr::info
