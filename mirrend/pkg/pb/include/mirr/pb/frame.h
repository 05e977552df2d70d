#pragma once
// The server frame of the daemon's local API (package `mirrend`).
//
// For each of the 13 served services there is a base class,
// Unimplemented<Service>Server, that answers every method of the service with
// UNIMPLEMENTED and the message "method <Method> not implemented". (The
// generated gRPC base answers with an empty message, which clients of the
// daemon would not recognise.) A handler class derives from the base and
// overrides the methods it serves; whatever it leaves out keeps the base's
// answer. The daemon deliberately leaves out two methods:
// `WorkspaceService.GetAccess` and `WorkspaceGroupService.SetMemberLevel`.
//
// RegisterServices() puts all 13 on a grpc::ServerBuilder in the daemon's
// order, followed by server reflection:
//
//   mirr::pb::Services services;
//   services.system = std::make_shared<MySystemServer>(...);
//   ...                                   // the rest default to the bases
//   grpc::ServerBuilder builder;
//   builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
//   auto registered = mirr::pb::RegisterServices(builder, std::move(services));
//   auto server = builder.BuildAndStart();
//   // keep `registered` alive as long as `server`
//
// `DataRepositoryService` and `UpdateStreamService` are declared in the schema
// but never registered: the gRPC runtime answers calls to them UNIMPLEMENTED
// like calls to any unknown service.
//
// The long-lived streams (`IPCService.Subscribe`, `ChangeNotificationService.Listen`
// and the progress streams `VFSService.Put`, `Get` and `Delete`) are methods of
// the callback API: an implementation returns a grpc::ServerWriteReactor and
// sends as events arrive, holding no thread while the stream is idle. The
// other streams walk a finite piece of work on the synchronous thread pool.
// The daemon writes all such reactors one way: mirr/server/stream.h of its server
// package.
//
// The frame keeps no state: the runtime calls the methods of one instance
// concurrently, so implementations must be safe for that.

#include "mirrend/account.grpc.pb.h"
#include "mirrend/changes.grpc.pb.h"
#include "mirrend/digest.grpc.pb.h"
#include "mirrend/documents.grpc.pb.h"
#include "mirrend/events.grpc.pb.h"
#include "mirrend/export.grpc.pb.h"
#include "mirrend/filesystem.grpc.pb.h"
#include "mirrend/groups.grpc.pb.h"
#include "mirrend/ipc.grpc.pb.h"
#include "mirrend/objects.grpc.pb.h"
#include "mirrend/system.grpc.pb.h"
#include "mirrend/vfs.grpc.pb.h"
#include "mirrend/workspaces.grpc.pb.h"

#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirr::pb {

// "method GetAccess not implemented" for "/mirrend.WorkspaceService/GetAccess".
std::string UnimplementedMessage(std::string_view full_method);

// Shared by every base: the one place through which a method that the
// implementation does not define is answered.
class ServerBase {
 public:
  virtual ~ServerBase() = default;

 protected:
  // Called for every method that the implementation does not define, with
  // its full name ("/mirrend.WorkspaceService/GetAccess"). Answers
  // UNIMPLEMENTED with UnimplementedMessage(full_method). An implementation
  // may override it to stamp activity or log the call, and should still
  // return the status of this base version.
  virtual grpc::Status OnUnimplemented(grpc::ServerContextBase* context, std::string_view full_method);
};

// The reactor of a callback stream that ends at once with `status`, sending
// nothing; it deletes itself when the call is done.
template <class Resp>
class FinishedStream : public grpc::ServerWriteReactor<Resp> {
 public:
  explicit FinishedStream(const grpc::Status& status) { this->Finish(status); }
  void OnDone() override { delete this; }
};

// Each base also names its methods: k<Method> is the full method name
// ("/mirrend.SystemService/GetVersion"), for the handlers' logs.
#define MIRR_FRAME_UNARY(Svc, Method, Req, Resp)                                                        \
  static constexpr std::string_view k##Method = "/mirrend." #Svc "/" #Method;                           \
  grpc::Status Method(grpc::ServerContext* context, const ::mirrend::Req*, ::mirrend::Resp*) override { \
    return OnUnimplemented(context, k##Method);                                                         \
  }
#define MIRR_FRAME_UNARY_CORE(Svc, Method, Req, Resp)                                             \
  static constexpr std::string_view k##Method = "/mirrend." #Svc "/" #Method;                     \
  grpc::Status Method(grpc::ServerContext* context, const ::core::Req*, ::core::Resp*) override { \
    return OnUnimplemented(context, k##Method);                                                   \
  }
// A server stream that walks a finite piece of work on a thread of the
// synchronous pool.
#define MIRR_FRAME_STREAM(Svc, Method, Req, Resp)                                                                \
  static constexpr std::string_view k##Method = "/mirrend." #Svc "/" #Method;                                    \
  grpc::Status Method(grpc::ServerContext* context, const ::mirrend::Req*, grpc::ServerWriter<::mirrend::Resp>*) \
      override {                                                                                                 \
    return OnUnimplemented(context, k##Method);                                                                  \
  }
// A long-lived server stream on the callback API: the method returns a
// reactor and holds no thread while the stream waits for events.
#define MIRR_FRAME_EVENT_STREAM(Svc, Method, Req, Resp)                                                          \
  static constexpr std::string_view k##Method = "/mirrend." #Svc "/" #Method;                                    \
  grpc::ServerWriteReactor<::mirrend::Resp>* Method(grpc::CallbackServerContext* context, const ::mirrend::Req*) \
      override {                                                                                                 \
    return new FinishedStream<::mirrend::Resp>(OnUnimplemented(context, k##Method));                             \
  }
// The same for a stream served raw: the request and the messages are the
// encoded bytes (grpc::ByteBuffer), which the implementation decodes and
// encodes itself.
#define MIRR_FRAME_RAW_EVENT_STREAM(Svc, Method)                                                                    \
  static constexpr std::string_view k##Method = "/mirrend." #Svc "/" #Method;                                       \
  grpc::ServerWriteReactor<grpc::ByteBuffer>* Method(grpc::CallbackServerContext* context, const grpc::ByteBuffer*) \
      override {                                                                                                    \
    return new FinishedStream<grpc::ByteBuffer>(OnUnimplemented(context, k##Method));                               \
  }

class UnimplementedAccountServiceServer : public ::mirrend::AccountService::Service, public ServerBase {
 public:
  MIRR_FRAME_UNARY(AccountService, SetAuthToken, SetAuthTokenRequest, SetAuthTokenResponse)
  MIRR_FRAME_UNARY(AccountService, GetAccess, GetAccountAccessRequest, GetAccountAccessResponse)
  MIRR_FRAME_UNARY(AccountService, GetUser, GetAccountUserRequest, GetAccountUserResponse)
  MIRR_FRAME_UNARY(AccountService, GetAuthenticatedUsers, GetAuthenticatedUsersRequest, GetAuthenticatedUsersResponse)
  MIRR_FRAME_UNARY(AccountService, UpdateUserProfile, UpdateUserProfileRequest, UpdateUserProfileResponse)
  MIRR_FRAME_UNARY(AccountService, UpdateUserAvatar, UpdateUserAvatarRequest, UpdateUserAvatarResponse)
  MIRR_FRAME_UNARY(AccountService, DeleteAccount, DeleteAccountRequest, DeleteAccountResponse)
  MIRR_FRAME_UNARY(AccountService, ListInvites, ListAccountInvitesRequest, ListAccountInvitesResponse)
  MIRR_FRAME_UNARY(AccountService, AcceptInvite, AcceptInviteRequest, AcceptInviteResponse)
  MIRR_FRAME_UNARY(AccountService, RejectInvite, RejectInviteRequest, RejectInviteResponse)
  MIRR_FRAME_UNARY(AccountService, SubscribeNewsletter, SubscribeNewsletterRequest, SubscribeNewsletterResponse)
  MIRR_FRAME_UNARY_CORE(AccountService, ListSystemMessages, ListAccountSystemMessagesRequest,
                        ListAccountSystemMessagesResponse)
  MIRR_FRAME_UNARY_CORE(AccountService, MarkSystemMessage, MarkSystemMessageRequest, MarkSystemMessageResponse)
  MIRR_FRAME_UNARY_CORE(AccountService, GetSettings, GetAccountSettingsRequest, GetAccountSettingsResponse)
  MIRR_FRAME_UNARY_CORE(AccountService, UpdateSettings, UpdateAccountSettingsRequest, UpdateAccountSettingsResponse)
};

// `Listen` is served raw: one change goes to many listeners, so it is encoded
// once and every stream writes the same bytes.
class UnimplementedChangeNotificationServiceServer
    : public ::mirrend::ChangeNotificationService::WithRawCallbackMethod_Listen<
          ::mirrend::ChangeNotificationService::Service>,
      public ServerBase {
 public:
  MIRR_FRAME_RAW_EVENT_STREAM(ChangeNotificationService, Listen)
  MIRR_FRAME_UNARY_CORE(ChangeNotificationService, ListActiveSessions, ListActiveSessionsRequest,
                        ListActiveSessionsResponse)
};

class UnimplementedDigestServiceServer : public ::mirrend::DigestService::Service, public ServerBase {
 public:
  MIRR_FRAME_UNARY(DigestService, Calculate, CalculateDigestRequest, CalculateDigestResponse)
  MIRR_FRAME_UNARY(DigestService, Match, MatchDigestRequest, MatchDigestResponse)
};

class UnimplementedDocumentServiceServer : public ::mirrend::DocumentService::Service, public ServerBase {
 public:
  MIRR_FRAME_UNARY(DocumentService, Search, SearchDocumentsRequest, SearchDocumentsResponse)
  MIRR_FRAME_UNARY(DocumentService, Get, GetDocumentsRequest, GetDocumentsResponse)
  MIRR_FRAME_UNARY(DocumentService, Update, UpdateDocumentsRequest, UpdateDocumentsResponse)
  MIRR_FRAME_UNARY(DocumentService, PullRemote, PullRemoteDocumentsRequest, PullRemoteDocumentsResponse)
  MIRR_FRAME_UNARY(DocumentService, PushOffline, PushOfflineDocumentsRequest, PushOfflineDocumentsResponse)
  MIRR_FRAME_UNARY(DocumentService, RescanAccess, RescanDocumentAccessRequest, RescanDocumentAccessResponse)
  MIRR_FRAME_UNARY(DocumentService, DropLocal, DropLocalDocumentsRequest, DropLocalDocumentsResponse)
};

class UnimplementedEventServiceServer : public ::mirrend::EventService::Service, public ServerBase {
 public:
  MIRR_FRAME_UNARY(EventService, Create, CreateEventsRequest, CreateEventsResponse)
  MIRR_FRAME_STREAM(EventService, Search, SearchEventsRequest, SearchEventsResponse)
  MIRR_FRAME_UNARY(EventService, PullRemote, PullRemoteEventsRequest, PullRemoteEventsResponse)
  MIRR_FRAME_UNARY(EventService, PushOffline, PushOfflineEventsRequest, PushOfflineEventsResponse)
  MIRR_FRAME_UNARY(EventService, DropLocal, DropLocalEventsRequest, DropLocalEventsResponse)
};

class UnimplementedExportServiceServer : public ::mirrend::ExportService::Service, public ServerBase {
 public:
  MIRR_FRAME_UNARY(ExportService, Export, ExportRequest, ExportResponse)
  MIRR_FRAME_UNARY(ExportService, Import, ImportRequest, ImportResponse)
};

class UnimplementedFilesystemServiceServer : public ::mirrend::FilesystemService::Service, public ServerBase {
 public:
  MIRR_FRAME_STREAM(FilesystemService, Locate, LocateFilesystemRequest, LocateFilesystemResponse)
};

class UnimplementedWorkspaceGroupServiceServer : public ::mirrend::WorkspaceGroupService::Service, public ServerBase {
 public:
  MIRR_FRAME_UNARY_CORE(WorkspaceGroupService, Create, CreateGroupRequest, CreateGroupResponse)
  MIRR_FRAME_UNARY_CORE(WorkspaceGroupService, List, ListGroupsRequest, ListGroupsResponse)
  MIRR_FRAME_UNARY_CORE(WorkspaceGroupService, ListAll, ListAllGroupsRequest, ListAllGroupsResponse)
  MIRR_FRAME_UNARY_CORE(WorkspaceGroupService, Get, GetGroupRequest, GetGroupResponse)
  MIRR_FRAME_UNARY_CORE(WorkspaceGroupService, Delete, DeleteGroupRequest, DeleteGroupResponse)
  MIRR_FRAME_UNARY_CORE(WorkspaceGroupService, ChangeKind, ChangeGroupKindRequest, ChangeGroupKindResponse)
  MIRR_FRAME_UNARY_CORE(WorkspaceGroupService, ListMembers, ListGroupMembersRequest, ListGroupMembersResponse)
  MIRR_FRAME_UNARY_CORE(WorkspaceGroupService, AddMember, AddGroupMemberRequest, AddGroupMemberResponse)
  // Not served by the daemon: keep the base's answer.
  MIRR_FRAME_UNARY_CORE(WorkspaceGroupService, SetMemberLevel, SetGroupMemberLevelRequest, SetGroupMemberLevelResponse)
  MIRR_FRAME_UNARY_CORE(WorkspaceGroupService, RemoveMember, RemoveGroupMemberRequest, RemoveGroupMemberResponse)
};

class UnimplementedIPCServiceServer
    : public ::mirrend::IPCService::WithCallbackMethod_Subscribe<::mirrend::IPCService::Service>,
      public ServerBase {
 public:
  MIRR_FRAME_UNARY(IPCService, Publish, IPCPublishRequest, IPCPublishResponse)
  MIRR_FRAME_EVENT_STREAM(IPCService, Subscribe, IPCSubscribeRequest, IPCMessage)
};

class UnimplementedObjectServiceServer : public ::mirrend::ObjectService::Service, public ServerBase {
 public:
  MIRR_FRAME_UNARY(ObjectService, Search, SearchObjectsRequest, SearchObjectsResponse)
  MIRR_FRAME_UNARY(ObjectService, Get, GetObjectsRequest, GetObjectsResponse)
  MIRR_FRAME_UNARY(ObjectService, Update, UpdateObjectsRequest, UpdateObjectsResponse)
  MIRR_FRAME_UNARY(ObjectService, PullRemote, PullRemoteObjectsRequest, PullRemoteObjectsResponse)
  MIRR_FRAME_UNARY(ObjectService, PushOffline, PushOfflineObjectsRequest, PushOfflineObjectsResponse)
  MIRR_FRAME_UNARY(ObjectService, RescanAccess, RescanObjectAccessRequest, RescanObjectAccessResponse)
  MIRR_FRAME_UNARY(ObjectService, DropLocal, DropLocalObjectsRequest, DropLocalObjectsResponse)
};

class UnimplementedSystemServiceServer : public ::mirrend::SystemService::Service, public ServerBase {
 public:
  MIRR_FRAME_UNARY(SystemService, GetVersion, GetVersionRequest, GetVersionResponse)
  MIRR_FRAME_UNARY(SystemService, SetOfflineMode, SetOfflineModeRequest, SetOfflineModeResponse)
  MIRR_FRAME_UNARY(SystemService, GetOfflineMode, GetOfflineModeRequest, GetOfflineModeResponse)
  MIRR_FRAME_UNARY(SystemService, Shutdown, ShutdownRequest, ShutdownResponse)
};

class UnimplementedVFSServiceServer
    : public ::mirrend::VFSService::WithCallbackMethod_Put<::mirrend::VFSService::WithCallbackMethod_Get<
          ::mirrend::VFSService::WithCallbackMethod_Delete<::mirrend::VFSService::Service>>>,
      public ServerBase {
 public:
  MIRR_FRAME_UNARY(VFSService, List, VFSListRequest, VFSListResponse)
  MIRR_FRAME_UNARY(VFSService, Stat, VFSStatRequest, VFSStatResponse)
  MIRR_FRAME_EVENT_STREAM(VFSService, Put, VFSPutRequest, VFSPutResponse)
  MIRR_FRAME_EVENT_STREAM(VFSService, Get, VFSGetRequest, VFSGetResponse)
  MIRR_FRAME_EVENT_STREAM(VFSService, Delete, VFSDeleteRequest, VFSDeleteResponse)
  MIRR_FRAME_UNARY(VFSService, CopyAll, VFSCopyAllRequest, VFSCopyAllResponse)
};

class UnimplementedWorkspaceServiceServer : public ::mirrend::WorkspaceService::Service, public ServerBase {
 public:
  MIRR_FRAME_UNARY_CORE(WorkspaceService, List, ListWorkspacesRequest, ListWorkspacesResponse)
  MIRR_FRAME_UNARY_CORE(WorkspaceService, Create, CreateWorkspaceRequest, CreateWorkspaceResponse)
  MIRR_FRAME_UNARY_CORE(WorkspaceService, Get, GetWorkspaceRequest, GetWorkspaceResponse)
  MIRR_FRAME_UNARY_CORE(WorkspaceService, Delete, DeleteWorkspaceRequest, DeleteWorkspaceResponse)
  // Not served by the daemon: keep the base's answer.
  MIRR_FRAME_UNARY_CORE(WorkspaceService, GetAccess, GetWorkspaceAccessRequest, GetWorkspaceAccessResponse)
  MIRR_FRAME_UNARY_CORE(WorkspaceService, SetName, SetWorkspaceNameRequest, SetWorkspaceNameResponse)
  MIRR_FRAME_UNARY_CORE(WorkspaceService, ListMembers, ListWorkspaceMembersRequest, ListWorkspaceMembersResponse)
  MIRR_FRAME_UNARY_CORE(WorkspaceService, AddMember, AddWorkspaceMemberRequest, AddWorkspaceMemberResponse)
  MIRR_FRAME_UNARY_CORE(WorkspaceService, SetMemberLevel, SetWorkspaceMemberLevelRequest,
                        SetWorkspaceMemberLevelResponse)
  MIRR_FRAME_UNARY_CORE(WorkspaceService, RemoveMember, RemoveWorkspaceMemberRequest, RemoveWorkspaceMemberResponse)
  MIRR_FRAME_UNARY_CORE(WorkspaceService, ListInvites, ListWorkspaceInvitesRequest, ListWorkspaceInvitesResponse)
  MIRR_FRAME_UNARY_CORE(WorkspaceService, AddInvite, AddWorkspaceInviteRequest, AddWorkspaceInviteResponse)
  MIRR_FRAME_UNARY_CORE(WorkspaceService, RemoveInvite, RemoveWorkspaceInviteRequest, RemoveWorkspaceInviteResponse)
  MIRR_FRAME_UNARY_CORE(WorkspaceService, ListTokens, ListWorkspaceTokensRequest, ListWorkspaceTokensResponse)
  MIRR_FRAME_UNARY_CORE(WorkspaceService, CreateToken, CreateWorkspaceTokenRequest, CreateWorkspaceTokenResponse)
  MIRR_FRAME_UNARY_CORE(WorkspaceService, RevokeToken, RevokeWorkspaceTokenRequest, RevokeWorkspaceTokenResponse)
};

#undef MIRR_FRAME_UNARY
#undef MIRR_FRAME_UNARY_CORE
#undef MIRR_FRAME_STREAM
#undef MIRR_FRAME_EVENT_STREAM

// One implementation per served service. The field types are the bases, so an
// implementation cannot leave its base out. A null field is filled with the
// base itself, which answers every method UNIMPLEMENTED.
struct Services {
  std::shared_ptr<UnimplementedSystemServiceServer> system;
  std::shared_ptr<UnimplementedWorkspaceGroupServiceServer> groups;
  std::shared_ptr<UnimplementedObjectServiceServer> objects;
  std::shared_ptr<UnimplementedDocumentServiceServer> documents;
  std::shared_ptr<UnimplementedVFSServiceServer> vfs;
  std::shared_ptr<UnimplementedEventServiceServer> events;
  std::shared_ptr<UnimplementedExportServiceServer> exports;
  std::shared_ptr<UnimplementedChangeNotificationServiceServer> changes;
  std::shared_ptr<UnimplementedAccountServiceServer> account;
  std::shared_ptr<UnimplementedWorkspaceServiceServer> workspaces;
  std::shared_ptr<UnimplementedIPCServiceServer> ipc;
  std::shared_ptr<UnimplementedDigestServiceServer> digest;
  std::shared_ptr<UnimplementedFilesystemServiceServer> filesystem;
};

// Full names of the 13 served services ("mirrend.SystemService", ...), in the
// order of registration.
const std::vector<std::string>& ServedServiceNames();

// Registers the 13 services on `builder` in the daemon's order (System,
// WorkspaceGroup, Object, Document, VFS, Event, Export, ChangeNotification,
// Account, Workspace, IPC, Digest, Filesystem), then server reflection, which
// answers from the generated pool and so serves every schema file.
//
// Returns `services` with every null field filled. The builder and the server
// it builds hold plain pointers to these objects: keep the result alive until
// the server has shut down. Call once per builder, before BuildAndStart.
Services RegisterServices(grpc::ServerBuilder& builder, Services services);

}  // namespace mirr::pb
