#include "server/locate.h"

#include "base/path.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

namespace mirr::server {
namespace {

struct Walker {
  const std::string& query;
  const std::function<bool(const std::string&, bool)>& emit;
  const std::function<bool()>& cancelled;

  qv::Status Visit(const std::string& path, bool is_dir) {
    if (path.find(query) != std::string::npos && !emit(path, is_dir)) {
      return qv::Error(grpc::StatusCode::UNAVAILABLE, "failed to send " + path);
    }
    if (cancelled()) return qv::Error(grpc::StatusCode::CANCELLED, "context canceled", qv::kCanceled);
    return qv::Status::Ok();
  }

  // Reports the children of the directory `dir` (already visited) and
  // descends into those that are directories.
  qv::Status Descend(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return qv::PathError("open", dir, errno);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
      errno = 0;
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return qv::PathError("readdirent", dir, err);
    std::sort(names.begin(), names.end());  // char_traits compares bytes as unsigned

    for (const auto& name : names) {
      std::string path = qv::CleanPath(dir + "/" + name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        // Gone between listing and looking: nothing to report.
        if (errno == ENOENT) continue;
        return qv::PathError("lstat", path, errno);
      }
      const bool is_dir = S_ISDIR(st.st_mode);
      if (auto s = Visit(path, is_dir); !s.ok()) return s;
      if (is_dir) {
        if (auto s = Descend(path); !s.ok()) return s;
      }
    }
    return qv::Status::Ok();
  }
};

}  // namespace

qv::Status Locate(const std::string& root, const std::string& query,
                  const std::function<bool(const std::string&, bool)>& emit,
                  const std::function<bool()>& cancelled) {
  struct stat followed {};
  if (::stat(root.c_str(), &followed) != 0) return qv::Status::Ok();
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return qv::Status::Ok();
  Walker w{query, emit, cancelled};
  const bool is_dir = S_ISDIR(st.st_mode);
  if (auto s = w.Visit(root, is_dir); !s.ok()) return s;
  if (!is_dir) return qv::Status::Ok();
  return w.Descend(root);
}

}  // namespace mirr::server
