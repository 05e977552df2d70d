#pragma once
// A log file that is moved aside to a time-stamped backup before a write would
// make it larger than its limit. Not thread-safe: the logger serialises calls.

#include "srvc/base/file.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirr::logging {

// Whether `path` may be used as a log file: absent, or a regular file (not a
// symbolic link) of this process's user. The error says why not.
srvc::base::Status CheckLogFile(const std::string& path);

class RotatingFile {
 public:
  // The file is <dir>/<base><ext>; backups are <dir>/<base>-<UTC time><ext>
  // with the time as 2006-01-02T15-04-05.000.
  RotatingFile(std::string dir, std::string base, std::string ext, uint64_t max_bytes, int max_backups,
               std::chrono::hours max_age);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // The path of the file.
  const std::string& path() const { return path_; }

  // Appends `data` whole, rotating first when it would not fit. Returns false
  // when it was not written (no file, write error, or longer than the limit).
  bool Write(std::string_view data);

 private:
  bool Open(size_t incoming);
  srvc::base::UniqueFd OpenFile(int extra_flags) const;
  bool Rotate();
  void RemoveOldBackups();

  std::string dir_, base_, ext_, path_;
  uint64_t max_bytes_;
  int max_backups_;
  std::chrono::hours max_age_;
  srvc::base::UniqueFd fd_;
  uint64_t size_ = 0;
  std::chrono::sys_time<std::chrono::milliseconds> last_backup_{};
};

}  // namespace mirr::logging
