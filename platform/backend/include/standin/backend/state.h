#pragma once
// State: the stand-in backend's data and rules, kept in memory.
//
// One method per backend RPC, taking the authenticated caller and the request
// and filling the response; the gRPC services are thin wrappers around these,
// and tests (or a second identity) can call them directly. Every method runs
// under one mutex, so each call is atomic and `synced_at` marks are handed
// out in the order changes become visible.
//
// Rules this backend applies (its own choices where the client leaves them open):
// - Workspace data needs a membership that is not pending: reading needs level
//   READER or stronger (numerically <= 96), writing WRITER (<= 64), managing
//   members, invites, tokens, groups and the name ADMIN (<= 32), deleting the
//   workspace OWNER. Otherwise PERMISSION_DENIED "no permissions". The
//   owner's level cannot be changed, and neither a level change nor a new
//   membership grants OWNER (FAILED_PRECONDITION).
// - Changing a member's level or removing it ends that user's change streams
//   with PERMISSION_DENIED, so that clients start over with their new rights.
// - Every change of an object, document or event takes the next value of one
//   global, strictly increasing sync clock as its `synced_at`. Deletions stay
//   as records marked `deleted`, so searches from a mark report them.
// - Searches select `synced_at` > `sync_at` and, when `max_sync_at` is set,
//   `synced_at` <= `max_sync_at`; results come in `synced_at` order.
// - An exclusive create finds "the same object" by id, or by equal kind and
//   resource among live objects; with `return_existing` it answers that object
//   unchanged, without it ALREADY_EXISTS.
// - A set command whose `revision` is non-zero must name the object's current
//   revision, else FAILED_PRECONDITION; each changed object gains one revision
//   per batch. A batch is applied whole or not at all.
// - Deleting an object deletes its documents too, unless `keep_documents`.
// - Document searches match `tags` and `queries` against the top-level
//   members of the content: a string member by its text, any other member by
//   its compact JSON. `access_id` keeps records with a rule naming it.
// - Adding a user who is a member already changes nothing and answers
//   `result` false. An invite to an unknown e-mail address makes a user
//   record for it; an invite adds a pending member until it is accepted.
// - The creator of a group becomes its OWNER member.
// - Data changes go to the Listen streams of every member who may read the
//   workspace; workspace, member, invite and group notifications to its
//   members; profile changes to the user and everyone sharing a workspace.
//   A Listen request naming a workspace the caller may not read gets no
//   backlog for it.

#include "core/access.pb.h"
#include "core/account.pb.h"
#include "core/changes.pb.h"
#include "core/documents.pb.h"
#include "core/events.pb.h"
#include "core/groups.pb.h"
#include "core/health.pb.h"
#include "core/objects.pb.h"
#include "core/system_messages.pb.h"
#include "core/users.pb.h"
#include "core/vfs.pb.h"
#include "core/workspaces.pb.h"
#include "standin/backend/change_hub.h"

#include <grpcpp/support/status.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace standin::backend {

// Who makes a call: the user that the token named, and the client id the
// call carried ("qv-client-id").
struct Caller {
  std::string user_id{};
  std::string client_id{};
};

// A blob fetched through a presigned download URL.
struct Blob {
  std::string bytes;
  std::string md5_hex;
};

// The outcome of a presigned transfer, as an HTTP status and, on success, the blob.
struct BlobResult {
  int http_status = 200;
  std::string message;  // why, when the status is not 200
  Blob blob;
};

class State {
 public:
  explicit State(ChangeHub& hub);

  // ---- users and tokens
  core::User AddUser(const std::string& email, const std::string& first_name, const std::string& last_name);
  void AddToken(const std::string& token, const std::string& user_id);
  // False when the token is unknown.
  bool RemoveToken(const std::string& token);
  // An expired token stays known, so that every call with it answers
  // UNAUTHENTICATED "token is expired" until the client brings another.
  bool ExpireToken(const std::string& token);
  enum class TokenState { kUnknown, kExpired, kValid };
  TokenState CheckToken(const std::string& token, std::string* user_id) const;

  // ---- account REST API (no gRPC twin)
  // Stores the avatar and sets the profile's picture to `url_base` + "/" + a
  // key; returns the picture URL. Notifies like a profile change.
  grpc::Status SetAvatar(const Caller&, std::string bytes, const std::string& url_base, std::string* url);
  std::optional<std::string> Avatar(const std::string& key) const;
  // Removes the user's tokens, memberships and invites; owners must delete or
  // hand over their workspaces first.
  grpc::Status DeleteAccount(const Caller&);
  grpc::Status SubscribeNewsletter(const Caller&);
  bool Subscribed(const std::string& user_id) const;
  std::optional<core::User> FindUser(const std::string& user_id) const;
  // Adds a system message for a user (id and created_at filled when empty)
  // and notifies that user's streams. Returns the message id.
  std::string AddSystemMessage(const std::string& user_id, core::SystemMessage message);

  // ---- settings
  void SetApiVersion(int version) { api_version_.store(version); }
  int ApiVersion() const { return api_version_.load(); }
  // How long presigned URLs stay valid (3600 s unless set; 0 makes them
  // expire at once).
  void SetPresignLifetime(int64_t seconds) { presign_lifetime_.store(seconds < 0 ? 0 : seconds); }
  // The base of the presigned URLs, e.g. "http://127.0.0.1:port".
  void SetStorageBase(const std::string& base_url);
  // Items per message of the search streams (at least 1).
  void SetStreamChunkSize(int n) { chunk_size_.store(n < 1 ? 1 : n); }
  int StreamChunkSize() const { return chunk_size_.load(); }
  // The last `synced_at` handed out.
  int64_t SyncClock() const;

  // ---- HealthService
  grpc::Status GetVersion(const core::GetVersionRequest&, core::GetVersionResponse*);

  // ---- AccountService
  grpc::Status GetAccess(const Caller&, const core::GetAccountAccessRequest&, core::GetAccountAccessResponse*);
  grpc::Status GetUser(const Caller&, const core::GetAccountUserRequest&, core::GetAccountUserResponse*);
  grpc::Status UpdateUserProfile(const Caller&, const core::UpdateAccountUserProfileRequest&,
                                 core::UpdateAccountUserProfileResponse*);
  grpc::Status ListAccountInvites(const Caller&, const core::ListAccountInvitesRequest&,
                                  core::ListAccountInvitesResponse*);
  grpc::Status AcceptInvite(const Caller&, const core::AcceptInviteRequest&, core::AcceptInviteResponse*);
  grpc::Status RejectInvite(const Caller&, const core::RejectInviteRequest&, core::RejectInviteResponse*);
  grpc::Status ListSystemMessages(const Caller&, const core::ListAccountSystemMessagesRequest&,
                                  core::ListAccountSystemMessagesResponse*);
  grpc::Status MarkSystemMessage(const Caller&, const core::MarkSystemMessageRequest&,
                                 core::MarkSystemMessageResponse*);
  grpc::Status GetSettings(const Caller&, const core::GetAccountSettingsRequest&, core::GetAccountSettingsResponse*);
  grpc::Status UpdateSettings(const Caller&, const core::UpdateAccountSettingsRequest&,
                              core::UpdateAccountSettingsResponse*);

  // ---- ObjectService
  grpc::Status SearchObjects(const Caller&, const core::SearchObjectsRequest&, core::SearchObjectsResponse*);
  // The same matches in the same order, each handed to `each` with its
  // encoding under the state's lock. The encoding is never changed once
  // made, so a stream can keep it past the lock and pack the matches from
  // it without encoding or copying them in between.
  grpc::Status SearchObjects(
      const Caller&, const core::SearchObjectsRequest&,
      const std::function<void(const core::Object&, const std::shared_ptr<const std::string>& wire)>& each);
  grpc::Status GetObjects(const Caller&, const core::GetObjectsRequest&, core::GetObjectsResponse*);
  grpc::Status UpdateObjects(const Caller&, const core::UpdateObjectsRequest&, core::UpdateObjectsResponse*);

  // ---- DocumentService
  grpc::Status ListRepos(const Caller&, const core::ListDocumentReposRequest&, core::ListDocumentReposResponse*);
  grpc::Status SearchDocuments(const Caller&, const core::SearchDocumentsRequest&, core::SearchDocumentsResponse*);
  grpc::Status GetDocuments(const Caller&, const core::GetDocumentsRequest&, core::GetDocumentsResponse*);
  grpc::Status UpdateDocuments(const Caller&, const core::UpdateDocumentsRequest&, core::UpdateDocumentsResponse*);

  // ---- EventService
  grpc::Status CreateEvents(const Caller&, const core::CreateEventsRequest&, core::CreateEventsResponse*);
  grpc::Status SearchEvents(const Caller&, const core::SearchEventsRequest&, core::SearchEventsResponse*);

  // ---- WorkspaceService
  grpc::Status CreateWorkspace(const Caller&, const core::CreateWorkspaceRequest&, core::CreateWorkspaceResponse*);
  grpc::Status ListWorkspaces(const Caller&, const core::ListWorkspacesRequest&, core::ListWorkspacesResponse*);
  grpc::Status ListAllWorkspaces(const Caller&, const core::ListAllWorkspacesRequest&,
                                 core::ListAllWorkspacesResponse*);
  grpc::Status GetWorkspace(const Caller&, const core::GetWorkspaceRequest&, core::GetWorkspaceResponse*);
  grpc::Status DeleteWorkspace(const Caller&, const core::DeleteWorkspaceRequest&, core::DeleteWorkspaceResponse*);
  grpc::Status GetWorkspaceAccess(const Caller&, const core::GetWorkspaceAccessRequest&,
                                  core::GetWorkspaceAccessResponse*);
  grpc::Status SetWorkspaceName(const Caller&, const core::SetWorkspaceNameRequest&, core::SetWorkspaceNameResponse*);
  grpc::Status ListWorkspaceMembers(const Caller&, const core::ListWorkspaceMembersRequest&,
                                    core::ListWorkspaceMembersResponse*);
  grpc::Status AddWorkspaceMember(const Caller&, const core::AddWorkspaceMemberRequest&,
                                  core::AddWorkspaceMemberResponse*);
  grpc::Status SetWorkspaceMemberLevel(const Caller&, const core::SetWorkspaceMemberLevelRequest&,
                                       core::SetWorkspaceMemberLevelResponse*);
  grpc::Status RemoveWorkspaceMember(const Caller&, const core::RemoveWorkspaceMemberRequest&,
                                     core::RemoveWorkspaceMemberResponse*);
  grpc::Status ListWorkspaceInvites(const Caller&, const core::ListWorkspaceInvitesRequest&,
                                    core::ListWorkspaceInvitesResponse*);
  grpc::Status AddWorkspaceInvite(const Caller&, const core::AddWorkspaceInviteRequest&,
                                  core::AddWorkspaceInviteResponse*);
  grpc::Status RemoveWorkspaceInvite(const Caller&, const core::RemoveWorkspaceInviteRequest&,
                                     core::RemoveWorkspaceInviteResponse*);
  grpc::Status ListWorkspaceTokens(const Caller&, const core::ListWorkspaceTokensRequest&,
                                   core::ListWorkspaceTokensResponse*);
  grpc::Status CreateWorkspaceToken(const Caller&, const core::CreateWorkspaceTokenRequest&,
                                    core::CreateWorkspaceTokenResponse*);
  grpc::Status RevokeWorkspaceToken(const Caller&, const core::RevokeWorkspaceTokenRequest&,
                                    core::RevokeWorkspaceTokenResponse*);

  // ---- WorkspaceGroupService
  grpc::Status CreateGroup(const Caller&, const core::CreateGroupRequest&, core::CreateGroupResponse*);
  grpc::Status ListGroups(const Caller&, const core::ListGroupsRequest&, core::ListGroupsResponse*);
  grpc::Status ListAllGroups(const Caller&, const core::ListAllGroupsRequest&, core::ListAllGroupsResponse*);
  grpc::Status GetGroup(const Caller&, const core::GetGroupRequest&, core::GetGroupResponse*);
  grpc::Status DeleteGroup(const Caller&, const core::DeleteGroupRequest&, core::DeleteGroupResponse*);
  grpc::Status ChangeGroupKind(const Caller&, const core::ChangeGroupKindRequest&, core::ChangeGroupKindResponse*);
  grpc::Status ListGroupMembers(const Caller&, const core::ListGroupMembersRequest&, core::ListGroupMembersResponse*);
  grpc::Status AddGroupMember(const Caller&, const core::AddGroupMemberRequest&, core::AddGroupMemberResponse*);
  grpc::Status SetGroupMemberLevel(const Caller&, const core::SetGroupMemberLevelRequest&,
                                   core::SetGroupMemberLevelResponse*);
  grpc::Status RemoveGroupMember(const Caller&, const core::RemoveGroupMemberRequest&,
                                 core::RemoveGroupMemberResponse*);

  // ---- VFSService
  grpc::Status VfsList(const Caller&, const core::VFSListRequest&, core::VFSListResponse*);
  grpc::Status VfsStat(const Caller&, const core::VFSStatRequest&, core::VFSStatResponse*);
  grpc::Status VfsUpload(const Caller&, const core::VFSUploadRequest&, core::VFSUploadResponse*);
  grpc::Status VfsDownload(const Caller&, const core::VFSDownloadRequest&, core::VFSDownloadResponse*);
  grpc::Status VfsDelete(const Caller&, const core::VFSDeleteRequest&, core::VFSDeleteResponse*);
  grpc::Status VfsCopyAll(const Caller&, const core::VFSCopyAllRequest&, core::VFSCopyAllResponse*);

  // ---- presigned storage (HTTP side); keys are the opaque last path segment
  BlobResult PutBlob(const std::string& key, std::string bytes);
  BlobResult GetBlob(const std::string& key) const;

  // ---- ChangeNotificationService
  // Checks the request, collects the changes newer than its marks (for the
  // workspaces the caller may read; others are skipped) as `backlog`, and
  // subscribes the caller in the same step, so that no change falls between.
  grpc::Status OpenListen(const Caller&, const core::ChangeNotificationRequest&,
                          std::vector<core::ChangeNotificationMessage>* backlog, std::shared_ptr<Subscriber>* sub);
  grpc::Status ListActiveSessions(const Caller&, const core::ListActiveSessionsRequest&,
                                  core::ListActiveSessionsResponse*);

  // ---- inspection for tests
  std::optional<core::Object> FindObject(const std::string& workspace_id, const std::string& object_id) const;
  std::optional<core::Document> FindDocument(const std::string& workspace_id, const std::string& repo,
                                             const std::string& document_id) const;
  std::optional<Blob> FindFile(const std::string& workspace_id, const std::string& repo, const std::string& object_id,
                               const std::string& remote) const;

 private:
  struct Member {
    std::string user_id;
    uint32_t level = 0;
    bool pending = false;
  };
  struct GroupRec {
    core::Group group;
    std::vector<std::pair<std::string, uint32_t>> members;  // user id, level
  };
  struct InviteRec {
    core::Invite invite;
    uint32_t level = 0;
  };
  // An object with its encoding, made once when the object is written: a
  // search sends these bytes instead of encoding every match again.
  struct StoredObject {
    core::Object object;
    std::shared_ptr<const std::string> wire;
    int64_t synced_at() const { return object.synced_at(); }
  };
  struct WorkspaceRec {
    core::Workspace ws;
    std::vector<Member> members;
    std::vector<InviteRec> invites;
    std::vector<core::WorkspaceToken> tokens;
    std::vector<GroupRec> groups;
    std::map<std::string, StoredObject> objects;                        // by id, deleted ones too
    std::map<std::string, std::map<std::string, core::Document>> docs;  // repo -> id -> document
    std::map<std::string, core::Event> events;                          // by id
    // repo -> object id -> remote -> blob
    std::map<std::string, std::map<std::string, std::map<std::string, Blob>>> files;
  };
  struct UserRec {
    core::User user;
    core::UserSettings settings;
    std::vector<core::SystemMessage> messages;
  };
  struct Presign {
    std::string workspace_id, repo, object_id, remote;
    bool upload = false;
    int64_t expires_at = 0;
  };

  // Helpers; all expect mu_ held.
  int64_t Tick() { return ++clock_; }
  WorkspaceRec* FindWs(const std::string& id);
  const WorkspaceRec* FindWs(const std::string& id) const;
  const Member* FindMember(const WorkspaceRec& ws, const std::string& user_id) const;
  // The workspace, when the caller's level there is at most `max_level`; else the failure.
  grpc::Status Need(const Caller& who, const std::string& workspace_id, uint32_t max_level, WorkspaceRec** out);
  grpc::Status NeedMember(const Caller& who, const std::string& workspace_id, WorkspaceRec** out);
  UserRec* FindUserRec(const std::string& id);
  // Users who see the data changes of a workspace.
  std::set<std::string> Readers(const WorkspaceRec& ws) const;
  std::set<std::string> MemberIds(const WorkspaceRec& ws) const;
  // Tells `users` that `user_id`'s membership of `ws` changed.
  void NotifyMemberChange(const WorkspaceRec& ws, const std::string& user_id, const std::set<std::string>& users);
  std::set<std::string> CoMembers(const std::string& user_id) const;
  void Notify(const std::vector<google::protobuf::Any>& changes, const std::set<std::string>& users);
  template <class M>
  void NotifyOne(const M& change, const std::set<std::string>& users);
  core::WorkspaceMember MemberRecord(const Member& m) const;
  void DeleteDocumentsOf(WorkspaceRec& ws, const std::string& object_id, std::vector<google::protobuf::Any>* changes);
  grpc::Status VfsPath(const Caller& who, const std::string& workspace_id, const std::string& repo,
                       const core::VFSRemotePath& path, uint32_t max_level, WorkspaceRec** ws);
  std::string PresignUrl(Presign p);

  ChangeHub& hub_;
  mutable std::mutex mu_;
  int64_t clock_ = 0;
  std::atomic<int> api_version_{6};
  std::atomic<int> chunk_size_{100};
  std::atomic<int64_t> presign_lifetime_{3600};
  std::string storage_base_;
  struct TokenRec {
    std::string user_id;
    bool expired = false;
  };
  std::map<std::string, TokenRec> tokens_;
  std::map<std::string, std::string> avatars_;  // key -> bytes
  std::set<std::string> newsletter_;
  std::map<std::string, UserRec> users_;
  std::vector<std::string> user_order_;
  std::map<std::string, WorkspaceRec> workspaces_;
  std::vector<std::string> workspace_order_;
  std::map<std::string, Presign> presigned_;
};

}  // namespace standin::backend
