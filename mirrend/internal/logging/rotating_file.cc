#include "rotating_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirr::logging {
namespace {

using Clock = std::chrono::system_clock;

std::string BackupTime(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  if (ms % 1000 < 0) --secs;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  return fmt::format("{}.{:03}", buf, ((ms % 1000) + 1000) % 1000);
}

// The time written in a backup name, or false when `stamp` is not one.
bool ParseBackupTime(const std::string& stamp, Clock::time_point& out) {
  // 2006-01-02T15-04-05.000
  if (stamp.size() != 23) return false;
  static const char kShape[] = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < stamp.size(); ++i) {
    char want = kShape[i];
    char c = stamp[i];
    if (want == 'd' ? (c < '0' || c > '9') : c != want) return false;
  }
  auto num = [&](size_t pos, size_t len) { return std::stoi(stamp.substr(pos, len)); };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) {
    return false;
  }
  out = Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(num(20, 3));
  return true;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

RotatingFile::RotatingFile(std::string dir, std::string base, std::string ext, uint64_t max_bytes, int max_backups,
                           std::chrono::hours max_age)
    : dir_(std::move(dir)),
      base_(std::move(base)),
      ext_(std::move(ext)),
      path_(dir_ + "/" + base_ + ext_),
      max_bytes_(max_bytes),
      max_backups_(max_backups),
      max_age_(max_age) {}

RotatingFile::~RotatingFile() = default;

srvc::base::Status CheckLogFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? srvc::base::Status() : srvc::base::PathError("stat", path, errno);
  if (S_ISLNK(st.st_mode)) return srvc::base::PathError("open", path, ELOOP);
  if (!S_ISREG(st.st_mode)) return srvc::base::Error("open " + path + ": not a regular file");
  if (st.st_uid != ::geteuid()) return srvc::base::Error("open " + path + ": the file belongs to another user");
  return {};
}

srvc::base::UniqueFd RotatingFile::OpenFile(int extra_flags) const {
  // Log files may hold account names and paths: readable by the user only.
  // The log folder may be shared: a link placed at the file's name is not
  // followed, and a file that is not ours (or no regular file) is not
  // written, so the log can neither overwrite another file of the user nor
  // land where someone else reads it. O_NONBLOCK keeps a FIFO from blocking.
  srvc::base::UniqueFd fd(
      ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra_flags, 0600));
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return srvc::base::UniqueFd();
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd.get(), 0600);
  return fd;
}

bool RotatingFile::Open(size_t incoming) {
  fd_ = OpenFile(0);
  if (!fd_) return false;
  struct stat st {};
  size_ = ::fstat(fd_.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (size_ > 0 && size_ + incoming > max_bytes_) return Rotate();
  return true;
}

bool RotatingFile::Rotate() {
  fd_.Reset();
  // Backup names must be unique and in rotation order even when rotations
  // come faster than the millisecond clock, or a newer backup would be taken
  // for an older one and deleted.
  auto t = std::max(std::chrono::time_point_cast<std::chrono::milliseconds>(Clock::now()),
                    last_backup_ + std::chrono::milliseconds(1));
  std::string backup;
  for (;;) {
    backup = dir_ + "/" + base_ + "-" + BackupTime(t) + ext_;
    if (!Exists(backup)) break;
    t += std::chrono::milliseconds(1);
  }
  if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) return false;
  last_backup_ = t;
  fd_ = OpenFile(O_TRUNC);
  size_ = 0;
  RemoveOldBackups();
  return fd_.valid();
}

void RotatingFile::RemoveOldBackups() {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  std::vector<std::pair<Clock::time_point, std::string>> backups;
  const std::string prefix = base_ + "-";
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() <= prefix.size() + ext_.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - ext_.size(), ext_.size(), ext_) != 0) {
      continue;
    }
    Clock::time_point t;
    if (ParseBackupTime(name.substr(prefix.size(), name.size() - prefix.size() - ext_.size()), t)) {
      backups.emplace_back(t, name);
    }
  }
  ::closedir(d);
  std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const auto cutoff = Clock::now() - max_age_;
  for (size_t i = 0; i < backups.size(); ++i) {
    bool too_many = max_backups_ > 0 && i >= static_cast<size_t>(max_backups_);
    bool too_old = max_age_.count() > 0 && backups[i].first < cutoff;
    if (too_many || too_old) ::unlink((dir_ + "/" + backups[i].second).c_str());
  }
}

bool RotatingFile::Write(std::string_view data) {
  if (data.size() > max_bytes_) return false;
  if (!fd_ && !Open(data.size())) return false;
  if (size_ + data.size() > max_bytes_ && !Rotate()) return false;
  // A partial write still counts towards the size.
  const off_t before = static_cast<off_t>(size_);
  const bool ok = srvc::base::WriteAll(fd_.get(), data);
  if (ok) {
    size_ += data.size();
  } else {
    struct stat st {};
    size_ = ::fstat(fd_.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : static_cast<uint64_t>(before);
  }
  return ok;
}

}  // namespace mirr::logging
