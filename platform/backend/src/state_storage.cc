// File storage: the gRPC side hands out presigned URLs, the HTTP side moves bytes.
#include "standin/backend/ids.h"
#include "state_internal.h"
#include "status.h"

namespace standin::backend {

using grpc::Status;
using grpc::StatusCode;

namespace {

// One answer covers a missing repo, object or file name, so a caller learns only that the file is
// not there.
Status FileMissing() { return Status(StatusCode::NOT_FOUND, "file not found"); }

// The digest is the MD5 hex that PutBlob stored next to the bytes, so listing and stat never hash
// a file again.
core::VFSFileInfo Info(const std::string& name, const Blob& blob) {
  core::VFSFileInfo info;
  info.set_name(name);
  info.set_size(static_cast<int64_t>(blob.bytes.size()));
  info.set_digest(blob.md5_hex);
  return info;
}
}  // namespace

// Shared front check of the Vfs calls that take a path. The access check comes first, so a caller
// without rights is told nothing about the other arguments. Smaller level numbers mean more
// access: kWriter (64) asks for more than kReader (96). It takes no lock itself. The callers hold
// mu_, and *ws may be used only while they do, because DeleteWorkspace frees the record.
Status State::VfsPath(const Caller& who, const std::string& workspace_id, const std::string& repo,
                      const core::VFSRemotePath& path, uint32_t max_level, WorkspaceRec** ws) {
  STANDIN_RETURN_IF_ERROR(Need(who, workspace_id, max_level, ws));
  if (repo.empty()) return Status(StatusCode::INVALID_ARGUMENT, "repo_name must be set");
  if (path.object_id().empty()) return Status(StatusCode::INVALID_ARGUMENT, "path.object_id must be set");
  return Status::OK;
}

// Files the grant under a fresh random key and returns the URL that carries the key. Callers hold
// mu_, which guards presigned_, and have checked that storage_base_ is set. With a lifetime of 60
// and the time at 1000, expires_at is 1060: PutBlob and GetBlob still accept the key at 1059 and
// refuse it at 1060.
std::string State::PresignUrl(Presign p) {
  std::string key = RandomHex(20);
  p.expires_at = UnixNow() + presign_lifetime_.load();
  presigned_[key] = std::move(p);
  return storage_base_ + "/storage/" + key;
}

// An unknown repo or object gives an empty list with OK, whereas VfsStat answers NOT_FOUND for the
// same path.
Status State::VfsList(const Caller& who, const core::VFSListRequest& req, core::VFSListResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(VfsPath(who, req.workspace_id(), req.repo_name(), req.path(), kReader, &ws));
  // Looked up with find, because operator[] would add an empty repo on a mere read.
  auto rit = ws->files.find(req.repo_name());
  if (rit == ws->files.end()) return Status::OK;
  auto oit = rit->second.find(req.path().object_id());
  if (oit == rit->second.end()) return Status::OK;
  std::string prefix = req.path().remote();
  // The added slash makes the prefix match whole path segments: "a" becomes "a/", which takes
  // "a/x.txt" but not "ab.txt". An empty prefix stays empty and matches every name.
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  for (const auto& [name, blob] : oit->second) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // Without recursion, a further slash after the prefix means the file lies deeper. For "a/",
    // the name "a/x.txt" is listed and "a/b/y.txt" is skipped. Folders themselves are not
    // reported, since only files are stored.
    if (!req.recursive() && name.find('/', prefix.size()) != std::string::npos) continue;
    *out->add_files() = Info(name, blob);
  }
  return Status::OK;
}

Status State::VfsStat(const Caller& who, const core::VFSStatRequest& req, core::VFSStatResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(VfsPath(who, req.workspace_id(), req.repo_name(), req.path(), kReader, &ws));
  auto rit = ws->files.find(req.repo_name());
  if (rit == ws->files.end()) return FileMissing();
  auto oit = rit->second.find(req.path().object_id());
  if (oit == rit->second.end()) return FileMissing();
  auto fit = oit->second.find(req.path().remote());
  if (fit == oit->second.end()) return FileMissing();
  *out->mutable_file() = Info(fit->first, fit->second);
  return Status::OK;
}

// Stores nothing: it only grants a URL. The file appears, or replaces an older one, once PutBlob
// receives the bytes, so VfsStat can still answer NOT_FOUND after this succeeds.
Status State::VfsUpload(const Caller& who, const core::VFSUploadRequest& req, core::VFSUploadResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(VfsPath(who, req.workspace_id(), req.repo_name(), req.path(), kWriter, &ws));
  if (req.path().remote().empty()) return Status(StatusCode::INVALID_ARGUMENT, "path.remote must be set");
  // Without a base the returned URL would have no host to send the bytes to.
  if (storage_base_.empty()) return Status(StatusCode::UNAVAILABLE, "storage is not serving");
  out->mutable_presigned()->set_url(
      PresignUrl(Presign{req.workspace_id(), req.repo_name(), req.path().object_id(), req.path().remote(), true}));
  return Status::OK;
}

// The file must exist when the URL is granted. GetBlob looks it up again, since it may be deleted
// in between. The last Presign field, false here and true in VfsUpload, keeps each key to one
// direction.
Status State::VfsDownload(const Caller& who, const core::VFSDownloadRequest& req, core::VFSDownloadResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(VfsPath(who, req.workspace_id(), req.repo_name(), req.path(), kReader, &ws));
  auto rit = ws->files.find(req.repo_name());
  if (rit == ws->files.end()) return FileMissing();
  auto oit = rit->second.find(req.path().object_id());
  if (oit == rit->second.end() || !oit->second.count(req.path().remote())) return FileMissing();
  if (storage_base_.empty()) return Status(StatusCode::UNAVAILABLE, "storage is not serving");
  out->mutable_presigned()->set_url(
      PresignUrl(Presign{req.workspace_id(), req.repo_name(), req.path().object_id(), req.path().remote(), false}));
  return Status::OK;
}

Status State::VfsDelete(const Caller& who, const core::VFSDeleteRequest& req, core::VFSDeleteResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(VfsPath(who, req.workspace_id(), req.repo_name(), req.path(), kWriter, &ws));
  auto rit = ws->files.find(req.repo_name());
  if (rit == ws->files.end()) return FileMissing();
  auto oit = rit->second.find(req.path().object_id());
  if (oit == rit->second.end() || oit->second.erase(req.path().remote()) == 0) return FileMissing();
  // Drops the object entry with its last file, so no empty maps are left behind.
  if (oit->second.empty()) rit->second.erase(oit);
  out->set_result(true);
  return Status::OK;
}

// Merges the source files into the destination: equal names are overwritten and other destination
// files stay. A missing source, or a source equal to the destination, changes nothing and still
// reports true.
Status State::VfsCopyAll(const Caller& who, const core::VFSCopyAllRequest& req, core::VFSCopyAllResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kWriter, &ws));
  if (req.repo_name().empty()) return Status(StatusCode::INVALID_ARGUMENT, "repo_name must be set");
  if (req.src_object_id().empty() || req.dst_object_id().empty()) {
    return Status(StatusCode::INVALID_ARGUMENT, "src_object_id and dst_object_id must be set");
  }
  // operator[] adds the repo when it is absent; the check for an empty repo below takes it out
  // again.
  auto& repo = ws->files[req.repo_name()];
  auto sit = repo.find(req.src_object_id());
  if (sit != repo.end() && req.src_object_id() != req.dst_object_id()) {
    std::map<std::string, Blob> copy = sit->second;
    auto& dst = repo[req.dst_object_id()];
    for (auto& [name, blob] : copy) dst[name] = std::move(blob);
  }
  if (repo.empty()) ws->files.erase(req.repo_name());
  out->set_result(true);
  return Status::OK;
}

// Works from the key alone: the level was checked when VfsUpload granted it. The workspace is
// looked up again because it may have been deleted since.
BlobResult State::PutBlob(const std::string& key, std::string bytes) {
  std::lock_guard lock(mu_);
  auto it = presigned_.find(key);
  if (it == presigned_.end() || !it->second.upload) return BlobResult{403, "invalid presigned URL", {}};
  if (it->second.expires_at <= UnixNow()) return BlobResult{403, "presigned URL expired", {}};
  const Presign& p = it->second;
  WorkspaceRec* ws = FindWs(p.workspace_id);
  if (!ws) return BlobResult{404, "workspace not found", {}};
  Blob blob{std::move(bytes), ""};
  // Must run before the blob is moved into the store, which would leave nothing to hash.
  blob.md5_hex = Md5Hex(blob.bytes);
  // operator[] creates the repo, object and file entries as needed. An existing file is replaced
  // as a whole.
  Blob& stored = ws->files[p.repo][p.object_id][p.remote];
  stored = std::move(blob);
  // Reads the digest from the stored blob, as the local one was moved from. The bytes are left
  // empty in the reply.
  return BlobResult{200, "", Blob{"", stored.md5_hex}};
}

BlobResult State::GetBlob(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = presigned_.find(key);
  if (it == presigned_.end() || it->second.upload) return BlobResult{403, "invalid presigned URL", {}};
  if (it->second.expires_at <= UnixNow()) return BlobResult{403, "presigned URL expired", {}};
  const Presign& p = it->second;
  const WorkspaceRec* ws = FindWs(p.workspace_id);
  if (!ws) return BlobResult{404, "workspace not found", {}};
  auto rit = ws->files.find(p.repo);
  if (rit == ws->files.end()) return BlobResult{404, "file not found", {}};
  auto oit = rit->second.find(p.object_id);
  if (oit == rit->second.end()) return BlobResult{404, "file not found", {}};
  auto fit = oit->second.find(p.remote);
  if (fit == oit->second.end()) return BlobResult{404, "file not found", {}};
  // The blob is copied into the result before the lock is released, so a later upload or delete
  // cannot touch it.
  return BlobResult{200, "", fit->second};
}

// Direct lookup without a caller or a level check. It returns a copy, or nullopt when any step of
// the path is missing.
std::optional<Blob> State::FindFile(const std::string& workspace_id, const std::string& repo,
                                    const std::string& object_id, const std::string& remote) const {
  std::lock_guard lock(mu_);
  const WorkspaceRec* ws = FindWs(workspace_id);
  if (!ws) return std::nullopt;
  auto rit = ws->files.find(repo);
  if (rit == ws->files.end()) return std::nullopt;
  auto oit = rit->second.find(object_id);
  if (oit == rit->second.end()) return std::nullopt;
  auto fit = oit->second.find(remote);
  if (fit == oit->second.end()) return std::nullopt;
  return fit->second;
}

}  // namespace standin::backend
