#pragma once
// Which records of a store file online writes stored while a pull of the
// file was under way.
//
// A pull applies what its search answered, and the search may have been
// answered before an online write that the backend confirmed afterwards:
// its copy of that record is older than the one the write stored. A pull
// opens a window before it sends its search; every online write notes the
// records it stores while any window is open; the pull's apply asks which
// records were noted since its window opened, and leaves their stored state
// alone where its copy would take it back (a record written, created or
// deleted meanwhile).
//
// Notes are kept only while a window is open, so the log holds nothing
// between pulls.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

namespace mirr::database {

class WriteLog {
 public:
  // Opens a window and answers its start, for Since.
  uint64_t Open();
  // Closes a window that Open opened.
  void Close();
  // Notes that a write stores the record `id` of `table` (a table name) now.
  // Called inside the write's transaction: a pull's apply, a transaction over
  // the same connection, then sees the note exactly when it sees the write.
  void Note(const std::string& table, const std::string& id);
  // The ids of `table` noted since `start`.
  std::unordered_set<std::string> Since(const std::string& table, uint64_t start) const;

 private:
  mutable std::mutex mu_;
  int open_ = 0;
  uint64_t clock_ = 0;
  // (table, id) -> when last noted.
  std::map<std::pair<std::string, std::string>, uint64_t> noted_;
};

}  // namespace mirr::database
