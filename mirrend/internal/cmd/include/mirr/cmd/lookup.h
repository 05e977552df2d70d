#pragma once
// Finding the running daemon's address through its info socket.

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

// Connects to the info socket at `socket_path` (waiting at most
// `connect_timeout`) and reads its answer until `read_timeout` has passed.
// Empty when no usable address was found; the connection is always closed.
std::optional<std::string> ReadServerAddress(const std::string& socket_path,
                                             std::chrono::milliseconds connect_timeout = std::chrono::seconds(2),
                                             std::chrono::milliseconds read_timeout = std::chrono::seconds(2));

}  // namespace mirr::cmd
