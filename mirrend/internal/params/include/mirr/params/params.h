#pragma once
// Process parameters of the daemon and the paths derived from its root.
//
// The command line assigns RootDir, ServerAddress and LogDir from its flags,
// then calls Initialize() before anything else runs. After the server starts
// the parameters are read-only, so they are plain variables without a lock.

#include "srvc/base/error.h"

#include <string>

namespace mirr::params {

inline constexpr const char* kDefaultServerAddress = "127.0.0.1:0";
// The daemon's version text: what it reports to clients and writes into the
// stores it opens.
inline constexpr const char* kVersion = "1.6.40";

// Root directory: holds the server directory and the data directories.
// Empty until the flag or Initialize() sets it; absolute after Initialize().
inline std::string RootDir;
// Address `serve` listens on and `start` asks for.
inline std::string ServerAddress = kDefaultServerAddress;
// Directory of the log file; empty means no log file.
inline std::string LogDir;
// 32 lower-case hexadecimal digits: MD5 of the running executable.
inline std::string Digest;

// Completes the parameters:
//  1. An empty RootDir becomes GetDefaultRootDir(). A relative RootDir is made
//     absolute against the current working directory, so that a daemon and a
//     later `start` from another directory agree on which root they mean.
//     A given root is otherwise kept as it is (not cleaned, not checked).
//  2. Digest becomes the digest of the running executable.
// Returns the first failure.
srvc::base::Status Initialize();

// The per-user configuration directory joined with "Quorvane Software" and
// "mirrend". On Linux the configuration directory is $XDG_CONFIG_HOME when it
// is an absolute path, else $HOME/.config. Fails only when neither names one.
srvc::base::Result<std::string> GetDefaultRootDir();

// MD5 of the running executable as 32 lower-case hexadecimal digits. Reads the
// image the process was started from (/proc/self/exe), which stays correct
// even when the file at its path has since been replaced. Fails with
// "cannot find executable path" when the system cannot show the executable.
srvc::base::Result<std::string> ExecutableDigest();

// MD5 of the file at `path` as 32 lower-case hexadecimal digits. Open and read
// errors are returned with the path and the system's reason.
srvc::base::Result<std::string> FileDigest(const std::string& path);

// Paths under a root directory.
std::string ServerDir(const std::string& root);   // <root>/server
std::string Lockfile(const std::string& root);    // <root>/server/lock
std::string Unixsocket(const std::string& root);  // <root>/server/server.sock
std::string InfoFile(const std::string& root);    // <root>/server/info.json
std::string Logfile(const std::string& root);     // <root>/server/server.log (stale file of older daemons)

}  // namespace mirr::params
