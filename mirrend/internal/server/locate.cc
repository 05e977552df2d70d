#include "mirr/server/locate.h"

#include "srvc/base/path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace mirr::server {
namespace {

struct Walker {
  const std::string& query;
  const std::function<bool(const std::string&, bool)>& emit;
  const std::function<bool()>& cancelled;

  srvc::base::Status Visit(const std::string& path, bool is_dir) {
    if (path.find(query) != std::string::npos && !emit(path, is_dir)) {
      return srvc::base::Error(grpc::StatusCode::UNAVAILABLE, "failed to send " + path);
    }
    if (cancelled()) return srvc::base::Error(grpc::StatusCode::CANCELLED, "context canceled", srvc::base::kCanceled);
    return srvc::base::Status::Ok();
  }

  // Reports the children of the directory `dir` (already visited, and
  // clean, so that a child's path is `dir` + "/" + name) and descends into
  // those that are directories.
  srvc::base::Status Descend(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return srvc::base::PathError("open", dir, errno);
    struct Child {
      std::string name;
      unsigned char type;
    };
    std::vector<Child> children;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      const char* n = e->d_name;
      if (!(n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))) children.push_back({n, e->d_type});
      errno = 0;
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return srvc::base::PathError("readdirent", dir, err);
    // char_traits compares bytes as unsigned
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });

    // As a lexical join: "/" + name at the root, name alone under ".".
    const std::string prefix = dir == "/" ? dir : dir == "." ? "" : dir + "/";
    std::string path;
    for (const auto& child : children) {
      path.assign(prefix).append(child.name);
      bool is_dir = child.type == DT_DIR;
      if (child.type == DT_UNKNOWN) {
        // The file system does not tell the kind in its listing.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
          // Gone between listing and looking: nothing to report.
          if (errno == ENOENT) continue;
          return srvc::base::PathError("lstat", path, errno);
        }
        is_dir = S_ISDIR(st.st_mode);
      }
      QV_RETURN_IF_ERROR(Visit(path, is_dir));
      if (is_dir) {
        QV_RETURN_IF_ERROR(Descend(path));
      }
    }
    return srvc::base::Status::Ok();
  }
};

}  // namespace

srvc::base::Status Locate(const std::string& root, const std::string& query,
                          const std::function<bool(const std::string&, bool)>& emit,
                          const std::function<bool()>& cancelled) {
  struct stat followed {};
  if (::stat(root.c_str(), &followed) != 0) return srvc::base::Status::Ok();
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return srvc::base::Status::Ok();
  Walker w{query, emit, cancelled};
  const bool is_dir = S_ISDIR(st.st_mode);
  QV_RETURN_IF_ERROR(w.Visit(root, is_dir));
  if (!is_dir) return srvc::base::Status::Ok();
  return w.Descend(srvc::base::CleanPath(root));
}

}  // namespace mirr::server
