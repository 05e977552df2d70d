#pragma once
// Moving file contents to and from the backend's file storage through the
// presigned URLs that the backend hands out.
//
// A presigned URL carries its own authorization: no token, client id or
// version header is sent or checked. Only http and https URLs are followed
// (anything else could make the transfer read or write local files). The
// reply's status is judged by CheckHTTPStatus without the "err_backend:"
// prefix; only transport failures carry it. A transfer is never cut for
// being long, only for stalling (TimeLimit::kStall of the shared client), and
// a repeated attempt sends or receives the whole file again.
//
// The presigned URL is a credential: it never appears in logs or error texts
// beyond its path.

#include "mirr/session/session.h"
#include "mirr/web_client/http_client.h"
#include "srvc/base/error.h"
#include "srvc/records/records.h"

#include <string>

namespace mirr::web_client {

// PUTs the local file's bytes (its size as Content-Length) to `url`. The
// result names `remote_name`, with the size from the reply's Content-Length
// (0 when missing, unreadable or negative) and the digest from its ETag with the
// surrounding double quotes removed.
srvc::base::Result<srvc::records::VFSFileInfo> VFSUpload(const session::Session& session, const std::string& url,
                                                         const std::string& remote_name, const std::string& local_path);

// The file information of a transfer's reply: `remote_name`, the size from
// Content-Length (0 when missing, unreadable or negative) and the digest from the ETag
// with the surrounding double quotes removed.
srvc::records::VFSFileInfo VFSFileInfoOf(const Response& reply, const std::string& remote_name);

// GETs `url` into `local_path`, creating missing parent folders (mode 0700).
// The body goes to a new temporary file beside the target (mode 0600, made
// with O_EXCL, so never through a link someone placed there) that replaces the target only once the whole body has
// arrived; on any failure the target keeps its old content and the temporary
// file is removed. Size and digest as for VFSUpload.
srvc::base::Result<srvc::records::VFSFileInfo> VFSDownload(const session::Session& session, const std::string& url,
                                                           const std::string& remote_name,
                                                           const std::string& local_path);

}  // namespace mirr::web_client
