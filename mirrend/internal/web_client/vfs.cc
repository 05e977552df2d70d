#include "web_client/vfs.h"

#include "errs/errs.h"
#include "web_client/http_client.h"
#include "web_client/reply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <random>

namespace mirr::web_client {
namespace {

// Creates `dir` and its missing parents with mode 0700.
qv::Status MakeParents(const std::string& dir) {
  if (dir.empty() || dir == "/") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return qv::PathError("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = MakeParents(dir.substr(0, slash)); !st2.ok()) return st2;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return qv::PathError("mkdir", dir, errno);
  return {};
}

// The body of a download: a temporary file beside the target, made on the
// first byte (or at the end for an empty body), renamed over the target by
// Commit, removed otherwise.
class TempFileSink : public BodySink {
 public:
  explicit TempFileSink(std::string target) : target_(std::move(target)) {}
  ~TempFileSink() override { Discard(); }

  qv::Status Restart() override {
    if (fd_ < 0) return {};
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
      failed_ = true;
      return qv::PathError("truncate", temp_, errno);
    }
    return {};
  }

  // Whether the local file failed (rather than the transfer).
  bool failed() const { return failed_; }

  qv::Status Write(std::string_view bytes) override {
    if (auto st = Create(); !st.ok()) {
      failed_ = true;
      return st;
    }
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        return qv::PathError("write", temp_, errno);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  qv::Status Commit() {
    if (auto st = Create(); !st.ok()) return st;
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return qv::PathError("close", temp_, errno);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return qv::PathError("rename", temp_, errno);
    temp_.clear();
    return {};
  }

 private:
  qv::Status Create() {
    if (fd_ >= 0) return {};
    size_t slash = target_.find_last_of('/');
    std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash);
    if (auto st = MakeParents(dir); !st.ok()) return st;
    std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    std::random_device rd;
    for (int tries = 0; tries < 100; ++tries) {
      std::string name = (dir.empty() ? "" : dir + "/") + "." + base + ".part-" + std::to_string(rd() % 1000000000);
      int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        temp_ = name;
        return {};
      }
      if (errno != EEXIST) return qv::PathError("open", name, errno);
    }
    return qv::PathError("open", target_, EEXIST);
  }

  void Discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

  std::string target_;
  std::string temp_;
  int fd_ = -1;
  bool failed_ = false;
};

}  // namespace

srvc::VFSFileInfo VFSFileInfoOf(const Response& reply, const std::string& remote_name) {
  srvc::VFSFileInfo info;
  info.Name = remote_name;
  std::string length = reply.Header("Content-Length");
  int64_t size = 0;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), size);
  // A length is digits only: "-5" is no size either.
  info.Size = (ec == std::errc() && end == length.data() + length.size() && size >= 0) ? size : 0;
  std::string etag = reply.Header("ETag");
  size_t b = etag.find_first_not_of('"');
  size_t e = etag.find_last_not_of('"');
  info.Digest = b == std::string::npos ? std::string() : etag.substr(b, e - b + 1);
  return info;
}

qv::Result<srvc::VFSFileInfo> VFSUpload(const session::Session&, const std::string& url,
                                        const std::string& remote_name, const std::string& local_path) {
  auto body = Body::File(local_path);
  if (!body.ok()) return body.error();
  if (auto st = CheckHttpUrl(url); !st.ok()) return st.error();
  Request request;
  request.method = "PUT";
  request.url = url;
  request.body = std::move(*body);
  request.limit = TimeLimit::kStall;
  auto reply = GetHTTPClient()->Do(qv::Context::Background(), request);
  if (!reply.ok()) return errs::BackendError(qv::Status(reply.error())).error();
  if (auto st = CheckHTTPStatus(reply->status, reply->body); !st.ok()) return st.error();
  return VFSFileInfoOf(*reply, remote_name);
}

qv::Result<srvc::VFSFileInfo> VFSDownload(const session::Session&, const std::string& url,
                                          const std::string& remote_name, const std::string& local_path) {
  if (auto st = CheckHttpUrl(url); !st.ok()) return st.error();
  if (local_path.empty() || local_path.find('\0') != std::string::npos || local_path.back() == '/') {
    return qv::PathError("open", local_path, local_path.empty() ? ENOENT : EINVAL);
  }
  TempFileSink sink(local_path);
  Request request;
  request.method = "GET";
  request.url = url;
  request.limit = TimeLimit::kStall;
  request.sink = &sink;
  auto reply = GetHTTPClient()->Do(qv::Context::Background(), request);
  if (!reply.ok()) {
    // Our own file failing is no backend failure.
    if (sink.failed()) return reply.error();
    return errs::BackendError(qv::Status(reply.error())).error();
  }
  if (auto st = CheckHTTPStatus(reply->status, reply->body); !st.ok()) return st.error();
  if (auto st = sink.Commit(); !st.ok()) return st.error();
  return VFSFileInfoOf(*reply, remote_name);
}

}  // namespace mirr::web_client
