#pragma once
// DaemonLauncher: finds and starts the local daemon `mirrend`.
//
// The daemon serves one root directory, `<home>/mirrend` (see home.h). The
// launcher runs `<path> start --root <root> [--address <address>]` as a child
// process (no shell), reads its result line and remembers the address the
// daemon listens on. The daemon itself keeps running after the call.

#include "tolmare/result.h"

#include <string>

namespace qvsync {

class DaemonLauncher {
 public:
  // The configured daemon path: the one set by setDaemonPath in this process,
  // else the one stored in the library's settings; empty when neither is set
  // (or the settings cannot be read).
  static std::string getDaemonPath();
  // The daemon built and installed with this library.
  static std::string getDefaultDaemonPath();
  static void setDaemonPath(const std::string& path);

  // The configured address, else the address of the daemon last started by
  // this process; empty when neither is known.
  static std::string getDaemonAddress();
  // An address the daemon is asked to listen on; empty lets it choose.
  static void setDaemonAddress(const std::string& address);

  // Starts the daemon at `path` (or finds it already running) and remembers
  // its address. Errors: SyncError::daemon_not_found when `path` is empty or
  // not executable, SyncError::daemon_start_failed when the child cannot be
  // run or gives no answer, and a daemon_category() code carrying the
  // daemon's own text when it reports a failure. Blocks until the daemon's
  // start command has answered.
  static Status start(const std::string& path);
};

}  // namespace qvsync
