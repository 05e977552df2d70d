#include "methods.h"

#include <map>
#include <string>

namespace standin::backend {

namespace {

template <class Req, class Resp>
UnaryMethod Make(const char* name, grpc::Status (State::*fn)(const Caller&, const Req&, Resp*)) {
  UnaryMethod m;
  m.full_method = name;
  m.needs_auth = true;
  m.new_request = [] { return std::make_unique<Req>(); };
  m.new_response = [] { return std::make_unique<Resp>(); };
  m.invoke = [fn](State& state, const Caller& who, const google::protobuf::Message& req,
                  google::protobuf::Message* resp) {
    return (state.*fn)(who, static_cast<const Req&>(req), static_cast<Resp*>(resp));
  };
  return m;
}

const std::map<std::string, UnaryMethod, std::less<>>& Table() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, UnaryMethod, std::less<>>();
    auto add = [t](UnaryMethod m) { t->emplace(m.full_method, std::move(m)); };
#define STANDIN_METHOD(Svc, Method, StateFn) add(Make("/core." #Svc "/" #Method, &State::StateFn))
    STANDIN_METHOD(AccountService, GetAccess, GetAccess);
    STANDIN_METHOD(AccountService, GetUser, GetUser);
    STANDIN_METHOD(AccountService, UpdateUserProfile, UpdateUserProfile);
    STANDIN_METHOD(AccountService, ListInvites, ListAccountInvites);
    STANDIN_METHOD(AccountService, AcceptInvite, AcceptInvite);
    STANDIN_METHOD(AccountService, RejectInvite, RejectInvite);
    STANDIN_METHOD(AccountService, ListSystemMessages, ListSystemMessages);
    STANDIN_METHOD(AccountService, MarkSystemMessage, MarkSystemMessage);
    STANDIN_METHOD(AccountService, GetSettings, GetSettings);
    STANDIN_METHOD(AccountService, UpdateSettings, UpdateSettings);
    STANDIN_METHOD(ChangeNotificationService, ListActiveSessions, ListActiveSessions);
    STANDIN_METHOD(DocumentService, ListRepos, ListRepos);
    STANDIN_METHOD(DocumentService, Search, SearchDocuments);
    STANDIN_METHOD(DocumentService, Get, GetDocuments);
    STANDIN_METHOD(DocumentService, Update, UpdateDocuments);
    STANDIN_METHOD(EventService, Create, CreateEvents);
    STANDIN_METHOD(EventService, Search, SearchEvents);
    STANDIN_METHOD(ObjectService, Search, SearchObjects);
    STANDIN_METHOD(ObjectService, Get, GetObjects);
    STANDIN_METHOD(ObjectService, Update, UpdateObjects);
    STANDIN_METHOD(VFSService, List, VfsList);
    STANDIN_METHOD(VFSService, Stat, VfsStat);
    STANDIN_METHOD(VFSService, Upload, VfsUpload);
    STANDIN_METHOD(VFSService, Download, VfsDownload);
    STANDIN_METHOD(VFSService, Delete, VfsDelete);
    STANDIN_METHOD(VFSService, CopyAll, VfsCopyAll);
    STANDIN_METHOD(WorkspaceService, Create, CreateWorkspace);
    STANDIN_METHOD(WorkspaceService, List, ListWorkspaces);
    STANDIN_METHOD(WorkspaceService, ListAll, ListAllWorkspaces);
    STANDIN_METHOD(WorkspaceService, Get, GetWorkspace);
    STANDIN_METHOD(WorkspaceService, Delete, DeleteWorkspace);
    STANDIN_METHOD(WorkspaceService, GetAccess, GetWorkspaceAccess);
    STANDIN_METHOD(WorkspaceService, SetName, SetWorkspaceName);
    STANDIN_METHOD(WorkspaceService, ListMembers, ListWorkspaceMembers);
    STANDIN_METHOD(WorkspaceService, AddMember, AddWorkspaceMember);
    STANDIN_METHOD(WorkspaceService, SetMemberLevel, SetWorkspaceMemberLevel);
    STANDIN_METHOD(WorkspaceService, RemoveMember, RemoveWorkspaceMember);
    STANDIN_METHOD(WorkspaceService, ListInvites, ListWorkspaceInvites);
    STANDIN_METHOD(WorkspaceService, AddInvite, AddWorkspaceInvite);
    STANDIN_METHOD(WorkspaceService, RemoveInvite, RemoveWorkspaceInvite);
    STANDIN_METHOD(WorkspaceService, ListTokens, ListWorkspaceTokens);
    STANDIN_METHOD(WorkspaceService, CreateToken, CreateWorkspaceToken);
    STANDIN_METHOD(WorkspaceService, RevokeToken, RevokeWorkspaceToken);
    STANDIN_METHOD(WorkspaceGroupService, Create, CreateGroup);
    STANDIN_METHOD(WorkspaceGroupService, List, ListGroups);
    STANDIN_METHOD(WorkspaceGroupService, ListAll, ListAllGroups);
    STANDIN_METHOD(WorkspaceGroupService, Get, GetGroup);
    STANDIN_METHOD(WorkspaceGroupService, Delete, DeleteGroup);
    STANDIN_METHOD(WorkspaceGroupService, ChangeKind, ChangeGroupKind);
    STANDIN_METHOD(WorkspaceGroupService, ListMembers, ListGroupMembers);
    STANDIN_METHOD(WorkspaceGroupService, AddMember, AddGroupMember);
    STANDIN_METHOD(WorkspaceGroupService, SetMemberLevel, SetGroupMemberLevel);
    STANDIN_METHOD(WorkspaceGroupService, RemoveMember, RemoveGroupMember);
#undef STANDIN_METHOD
    // Open to everyone, as over gRPC: clients ask before they authenticate.
    UnaryMethod version;
    version.full_method = "/core.HealthService/GetVersion";
    version.needs_auth = false;
    version.new_request = [] { return std::make_unique<core::GetVersionRequest>(); };
    version.new_response = [] { return std::make_unique<core::GetVersionResponse>(); };
    version.invoke = [](State& state, const Caller&, const google::protobuf::Message& req,
                        google::protobuf::Message* resp) {
      return state.GetVersion(static_cast<const core::GetVersionRequest&>(req),
                              static_cast<core::GetVersionResponse*>(resp));
    };
    add(std::move(version));
    UnaryMethod alive;
    alive.full_method = "/core.HealthService/IsAlive";
    alive.needs_auth = false;
    alive.new_request = [] { return std::make_unique<core::IsAliveRequest>(); };
    alive.new_response = [] { return std::make_unique<core::IsAliveResponse>(); };
    alive.invoke = [](State&, const Caller&, const google::protobuf::Message&, google::protobuf::Message*) {
      return grpc::Status::OK;
    };
    add(std::move(alive));
    return t;
  }();
  return *table;
}

}  // namespace

const UnaryMethod* FindUnaryMethod(std::string_view full_method) {
  const auto& t = Table();
  auto it = t.find(full_method);
  return it == t.end() ? nullptr : &it->second;
}

}  // namespace standin::backend
