/*
 * Moves a file to or from a URL over HTTP and describes it by the reply's headers. An upload sends
 * the local file as a PUT body; a download streams the GET body into a temporary file through
 * TempFileSink and renames it over the target once the transfer and the status are good. URL and
 * local path are checked before a request goes out, so bad input costs no connection.
 */
#include "mirr/web_client/vfs.h"

#include "mirr/errs/errs.h"
#include "mirr/web_client/http_client.h"
#include "mirr/web_client/reply.h"
#include "srvc/base/file.h"

#include <cerrno>
#include <charconv>
#include <optional>

namespace mirr::web_client {
namespace {

// The body of a download: a temporary file beside the target, made on the
// first byte (or at the end for an empty body) with the target's missing
// folders (mode 0700), renamed over the target by Commit, removed otherwise.
class TempFileSink : public BodySink {
 public:
  explicit TempFileSink(std::string target) : target_(std::move(target)) {}

  // Empties the file for a transfer that starts over, so bytes of the first try do not stay in
  // front of the second. Before the first byte there is no file and nothing to do.
  srvc::base::Status Restart() override {
    if (!file_) return {};
    return Failed(file_->Truncate());
  }

  // Whether the local file failed (rather than the transfer).
  bool failed() const { return failed_; }

  srvc::base::Status Write(std::string_view bytes) override {
    if (auto st = Create(); !st.ok()) return Failed(st);
    return Failed(file_->Write(bytes));
  }

  srvc::base::Status Commit() {
    QV_RETURN_IF_ERROR(Create());
    return file_->Commit();
  }

 private:
  srvc::base::Status Create() {
    if (file_) return {};
    // For "/a/b/c" the folder is "/a/b"; "c" and "/c" have none to make.
    const size_t slash = target_.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      QV_RETURN_IF_ERROR(srvc::base::MkdirAll(target_.substr(0, slash), 0700));
    }
    QV_ASSIGN_OR_RETURN(auto file, srvc::base::AtomicFile::Create(target_, {.mode = 0600, .sync = false}));
    file_ = std::move(file);
    return {};
  }

  srvc::base::Status Failed(srvc::base::Status st) {
    if (!st.ok()) failed_ = true;
    return st;
  }

  std::string target_;
  std::optional<srvc::base::AtomicFile> file_;
  bool failed_ = false;
};

}  // namespace

srvc::records::VFSFileInfo VFSFileInfoOf(const Response& reply, const std::string& remote_name) {
  srvc::records::VFSFileInfo info;
  info.Name = remote_name;
  std::string length = reply.Header("Content-Length");
  int64_t size = 0;
  // The whole text has to be consumed and fit int64: "12" gives 12, while "12a", an empty header
  // or an overflow gives 0.
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), size);
  // A length is digits only: "-5" is no size either.
  info.Size = (ec == std::errc() && end == length.data() + length.size() && size >= 0) ? size : 0;
  std::string etag = reply.Header("ETag");
  size_t b = etag.find_first_not_of('"');
  size_t e = etag.find_last_not_of('"');
  info.Digest = b == std::string::npos ? std::string() : etag.substr(b, e - b + 1);
  return info;
}

srvc::base::Result<srvc::records::VFSFileInfo> VFSUpload(const session::Session&, const std::string& url,
                                                         const std::string& remote_name,
                                                         const std::string& local_path) {
  QV_ASSIGN_OR_RETURN(auto body, Body::File(local_path));
  QV_RETURN_IF_ERROR(CheckHttpUrl(url));
  Request request;
  request.method = "PUT";
  request.url = url;
  request.body = std::move(body);
  request.limit = TimeLimit::kStall;
  auto reply = GetHTTPClient()->Do(srvc::base::Context::Background(), request);
  if (!reply.ok()) return errs::BackendError(srvc::base::Status(reply.error())).error();
  QV_RETURN_IF_ERROR(CheckHTTPStatus(reply->status, reply->body));
  return VFSFileInfoOf(*reply, remote_name);
}

srvc::base::Result<srvc::records::VFSFileInfo> VFSDownload(const session::Session&, const std::string& url,
                                                           const std::string& remote_name,
                                                           const std::string& local_path) {
  QV_RETURN_IF_ERROR(CheckHttpUrl(url));
  // A NUL would cut the path short in the system calls and a trailing slash names a folder, so
  // both are refused as EINVAL before anything is requested; an empty path is ENOENT.
  if (local_path.empty() || local_path.find('\0') != std::string::npos || local_path.back() == '/') {
    return srvc::base::PathError("open", local_path, local_path.empty() ? ENOENT : EINVAL);
  }
  TempFileSink sink(local_path);
  Request request;
  request.method = "GET";
  request.url = url;
  request.limit = TimeLimit::kStall;
  request.sink = &sink;
  auto reply = GetHTTPClient()->Do(srvc::base::Context::Background(), request);
  if (!reply.ok()) {
    // Our own file failing is no backend failure.
    if (sink.failed()) return reply.error();
    return errs::BackendError(srvc::base::Status(reply.error())).error();
  }
  // The status is checked before Commit: on an early return the sink is destroyed uncommitted, and
  // a file already at the target keeps its content.
  QV_RETURN_IF_ERROR(CheckHTTPStatus(reply->status, reply->body));
  QV_RETURN_IF_ERROR(sink.Commit());
  return VFSFileInfoOf(*reply, remote_name);
}

}  // namespace mirr::web_client
