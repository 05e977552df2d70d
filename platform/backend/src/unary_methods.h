/*
 * Holds rows of macro arguments and no code of its own: a user defines X, passes it to a list and
 * gets one expansion per row. Rows follow each other without a separator, so X has to bring
 * whatever semicolon or comma its use needs. Method names repeat between services, so only service
 * and method together identify a call, while the State method names differ in every row. Only
 * calls with one request and one response fit a row; the streaming calls SearchStream and Listen
 * are absent.
 */
#pragma once
// The unary methods of the backend, one list per service: the service,
// the method, its request and response messages (package core) and the
// State method that serves it. The gRPC services (services.cc) and the REST
// gateway's dispatch table (methods.cc) are both made from these lists, so a
// method is declared once. Each list takes a macro X(Svc, Method, Req, Resp,
// StateFn).

#define STANDIN_ACCOUNT_METHODS(X)                                                                             \
  X(AccountService, GetAccess, GetAccountAccessRequest, GetAccountAccessResponse, GetAccess)                   \
  X(AccountService, GetUser, GetAccountUserRequest, GetAccountUserResponse, GetUser)                           \
  X(AccountService, UpdateUserProfile, UpdateAccountUserProfileRequest, UpdateAccountUserProfileResponse,      \
    UpdateUserProfile)                                                                                         \
  X(AccountService, ListInvites, ListAccountInvitesRequest, ListAccountInvitesResponse, ListAccountInvites)    \
  X(AccountService, AcceptInvite, AcceptInviteRequest, AcceptInviteResponse, AcceptInvite)                     \
  X(AccountService, RejectInvite, RejectInviteRequest, RejectInviteResponse, RejectInvite)                     \
  X(AccountService, ListSystemMessages, ListAccountSystemMessagesRequest, ListAccountSystemMessagesResponse,   \
    ListSystemMessages)                                                                                        \
  X(AccountService, MarkSystemMessage, MarkSystemMessageRequest, MarkSystemMessageResponse, MarkSystemMessage) \
  X(AccountService, GetSettings, GetAccountSettingsRequest, GetAccountSettingsResponse, GetSettings)           \
  X(AccountService, UpdateSettings, UpdateAccountSettingsRequest, UpdateAccountSettingsResponse, UpdateSettings)

// There is no row for creating or deleting an object, because Update takes a list of packed
// commands and those include both. Search has a streaming counterpart, SearchStream, which does
// not fit the request and response pair of a row.
#define STANDIN_OBJECT_METHODS(X)                                                      \
  X(ObjectService, Search, SearchObjectsRequest, SearchObjectsResponse, SearchObjects) \
  X(ObjectService, Get, GetObjectsRequest, GetObjectsResponse, GetObjects)             \
  X(ObjectService, Update, UpdateObjectsRequest, UpdateObjectsResponse, UpdateObjects)

// The method names Search, Get and Update are the same as for objects. The message and State
// method names carry Documents instead, which keeps the two sets of rows apart once both are
// expanded together.
#define STANDIN_DOCUMENT_METHODS(X)                                                             \
  X(DocumentService, ListRepos, ListDocumentReposRequest, ListDocumentReposResponse, ListRepos) \
  X(DocumentService, Search, SearchDocumentsRequest, SearchDocumentsResponse, SearchDocuments)  \
  X(DocumentService, Get, GetDocumentsRequest, GetDocumentsResponse, GetDocuments)              \
  X(DocumentService, Update, UpdateDocumentsRequest, UpdateDocumentsResponse, UpdateDocuments)

// Events can be created and searched through these rows, but not changed or deleted.
#define STANDIN_EVENT_METHODS(X)                                                   \
  X(EventService, Create, CreateEventsRequest, CreateEventsResponse, CreateEvents) \
  X(EventService, Search, SearchEventsRequest, SearchEventsResponse, SearchEvents)

// The State names repeat the word Workspace because the other lists name methods of the same
// State: AddMember here is AddWorkspaceMember, and the one for groups is AddGroupMember. The tests
// also call such a method directly, as &State::SetWorkspaceMemberLevel, so renaming one reaches
// beyond this list.
#define STANDIN_WORKSPACE_METHODS(X)                                                                                \
  X(WorkspaceService, Create, CreateWorkspaceRequest, CreateWorkspaceResponse, CreateWorkspace)                     \
  X(WorkspaceService, List, ListWorkspacesRequest, ListWorkspacesResponse, ListWorkspaces)                          \
  X(WorkspaceService, ListAll, ListAllWorkspacesRequest, ListAllWorkspacesResponse, ListAllWorkspaces)              \
  X(WorkspaceService, Get, GetWorkspaceRequest, GetWorkspaceResponse, GetWorkspace)                                 \
  X(WorkspaceService, Delete, DeleteWorkspaceRequest, DeleteWorkspaceResponse, DeleteWorkspace)                     \
  X(WorkspaceService, GetAccess, GetWorkspaceAccessRequest, GetWorkspaceAccessResponse, GetWorkspaceAccess)         \
  X(WorkspaceService, SetName, SetWorkspaceNameRequest, SetWorkspaceNameResponse, SetWorkspaceName)                 \
  X(WorkspaceService, ListMembers, ListWorkspaceMembersRequest, ListWorkspaceMembersResponse, ListWorkspaceMembers) \
  X(WorkspaceService, AddMember, AddWorkspaceMemberRequest, AddWorkspaceMemberResponse, AddWorkspaceMember)         \
  X(WorkspaceService, SetMemberLevel, SetWorkspaceMemberLevelRequest, SetWorkspaceMemberLevelResponse,              \
    SetWorkspaceMemberLevel)                                                                                        \
  X(WorkspaceService, RemoveMember, RemoveWorkspaceMemberRequest, RemoveWorkspaceMemberResponse,                    \
    RemoveWorkspaceMember)                                                                                          \
  X(WorkspaceService, ListInvites, ListWorkspaceInvitesRequest, ListWorkspaceInvitesResponse, ListWorkspaceInvites) \
  X(WorkspaceService, AddInvite, AddWorkspaceInviteRequest, AddWorkspaceInviteResponse, AddWorkspaceInvite)         \
  X(WorkspaceService, RemoveInvite, RemoveWorkspaceInviteRequest, RemoveWorkspaceInviteResponse,                    \
    RemoveWorkspaceInvite)                                                                                          \
  X(WorkspaceService, ListTokens, ListWorkspaceTokensRequest, ListWorkspaceTokensResponse, ListWorkspaceTokens)     \
  X(WorkspaceService, CreateToken, CreateWorkspaceTokenRequest, CreateWorkspaceTokenResponse, CreateWorkspaceToken) \
  X(WorkspaceService, RevokeToken, RevokeWorkspaceTokenRequest, RevokeWorkspaceTokenResponse, RevokeWorkspaceToken)

// The service is called WorkspaceGroupService, but its messages and State methods say just Group.
// Message names therefore cannot be pasted together from the service and method names, and each
// row has to spell them out.
#define STANDIN_GROUP_METHODS(X)                                                                             \
  X(WorkspaceGroupService, Create, CreateGroupRequest, CreateGroupResponse, CreateGroup)                     \
  X(WorkspaceGroupService, List, ListGroupsRequest, ListGroupsResponse, ListGroups)                          \
  X(WorkspaceGroupService, ListAll, ListAllGroupsRequest, ListAllGroupsResponse, ListAllGroups)              \
  X(WorkspaceGroupService, Get, GetGroupRequest, GetGroupResponse, GetGroup)                                 \
  X(WorkspaceGroupService, Delete, DeleteGroupRequest, DeleteGroupResponse, DeleteGroup)                     \
  X(WorkspaceGroupService, ChangeKind, ChangeGroupKindRequest, ChangeGroupKindResponse, ChangeGroupKind)     \
  X(WorkspaceGroupService, ListMembers, ListGroupMembersRequest, ListGroupMembersResponse, ListGroupMembers) \
  X(WorkspaceGroupService, AddMember, AddGroupMemberRequest, AddGroupMemberResponse, AddGroupMember)         \
  X(WorkspaceGroupService, SetMemberLevel, SetGroupMemberLevelRequest, SetGroupMemberLevelResponse,          \
    SetGroupMemberLevel)                                                                                     \
  X(WorkspaceGroupService, RemoveMember, RemoveGroupMemberRequest, RemoveGroupMemberResponse, RemoveGroupMember)

// Upload and Download move no file contents themselves. They answer with a presigned URL, and the
// client then sends or fetches the bytes with an HTTP PUT or GET on it.
#define STANDIN_VFS_METHODS(X)                                                  \
  X(VFSService, List, VFSListRequest, VFSListResponse, VfsList)                 \
  X(VFSService, Stat, VFSStatRequest, VFSStatResponse, VfsStat)                 \
  X(VFSService, Upload, VFSUploadRequest, VFSUploadResponse, VfsUpload)         \
  X(VFSService, Download, VFSDownloadRequest, VFSDownloadResponse, VfsDownload) \
  X(VFSService, Delete, VFSDeleteRequest, VFSDeleteResponse, VfsDelete)         \
  X(VFSService, CopyAll, VFSCopyAllRequest, VFSCopyAllResponse, VfsCopyAll)

// The service's other call, Listen, keeps a stream of changes open and so has no row here.
#define STANDIN_CHANGE_METHODS(X)                                                                         \
  X(ChangeNotificationService, ListActiveSessions, ListActiveSessionsRequest, ListActiveSessionsResponse, \
    ListActiveSessions)

// Joins the lists for users that need every row in one expansion. A list for a new service has to
// be added here too, or such users miss its methods. In a macro like this each line but the last
// must end in a backslash, and a line comment between rows would swallow the rows after it.
#define STANDIN_UNARY_METHODS(X) \
  STANDIN_ACCOUNT_METHODS(X)     \
  STANDIN_OBJECT_METHODS(X)      \
  STANDIN_DOCUMENT_METHODS(X)    \
  STANDIN_EVENT_METHODS(X)       \
  STANDIN_WORKSPACE_METHODS(X)   \
  STANDIN_GROUP_METHODS(X)       \
  STANDIN_VFS_METHODS(X)         \
  STANDIN_CHANGE_METHODS(X)
