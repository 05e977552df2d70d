#pragma once
// The `mirrend` command line: start, stop, status and the hidden serve.

#include "srvc/base/error.h"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mirr::cmd {

// Parses the arguments, runs the command and returns the exit code. Every
// failure has printed its "status=error; msg=..." line on standard output.
int Execute(int argc, char** argv);

// The command's own steps, for the command tree and for tests.
srvc::base::Status RunServe();  // hidden `serve`, with the options set by Execute
// Starts the daemon unless one serves the root. A `serve` child it spawned
// that did not become the daemon is ended before it answers.
srvc::base::Status RunStart();
srvc::base::Status RunStop();
srvc::base::Status RunStatus();

// What ended a search for the daemon's address early.
struct AddressTrouble {
  // A daemon of this user holds the lock of the root but does not answer.
  std::optional<pid_t> hung;
  // A process of another user serves the info socket.
  bool foreign = false;
};

// Up to 5 reads of the info socket, 200 ms apart; "failed to obtain server
// address" when none yields an address. `child_failure`, when given, is asked
// after every read that found nothing: an error it returns (the daemon just
// started has ended with it) ends the lookup with that error. An info socket
// served by another user ends it at once, and so does a read that connected
// but got no answer within its limit while a daemon of this user for the
// root holds the lock ("a daemon (pid N) holds the lock but does not
// answer"); `trouble`, when given, says which.
srvc::base::Result<std::string> GetServerAddress(
    const std::function<std::optional<srvc::base::Error>()>& child_failure = {}, AddressTrouble* trouble = nullptr);

// "-d=x", "-a=x" and "-l=x" as two arguments, the way the flags are also
// read when looking for stray daemons.
std::vector<std::string> NormalizeShortFlags(int argc, char** argv);

// How `start` gets rid of daemons that do not answer: by default every other
// `serve` process of this user's for the root directory is killed.
extern std::function<void(const std::string& root_dir)> killServer;

}  // namespace mirr::cmd
