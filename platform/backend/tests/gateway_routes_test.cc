// The REST gateway's routes as a client reaches them. The backend builds its
// routes from the route table it shares with the daemon's client; the list
// below is written on its own from the backend's HTTP mapping, so that a
// wrong row in the shared table fails here instead of being agreed on by
// both sides.
#include "standin/backend/backend.h"

#include "test_client.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace standin::backend {
namespace {

using ::standin::backend::testing::HttpDo;
using ::standin::backend::testing::HttpReply;

struct FixedRoute {
  const char* method;  // full method name
  const char* path;    // path template under "/grpc-api/v1"
};

// Every backend method's path, by service and method in declaration order.
constexpr FixedRoute kRoutes[] = {
    {"/core.AccountService/GetAccess", "/grpc-api/v1/account/access"},
    {"/core.AccountService/GetUser", "/grpc-api/v1/account/user"},
    {"/core.AccountService/UpdateUserProfile", "/grpc-api/v1/account/user/profile"},
    {"/core.AccountService/ListInvites", "/grpc-api/v1/account/invites"},
    {"/core.AccountService/AcceptInvite", "/grpc-api/v1/account/invites/{workspace_id}/accept"},
    {"/core.AccountService/RejectInvite", "/grpc-api/v1/account/invites/{workspace_id}/reject"},
    {"/core.AccountService/ListSystemMessages", "/grpc-api/v1/account/messages"},
    {"/core.AccountService/MarkSystemMessage", "/grpc-api/v1/account/messages/{msg_id}"},
    {"/core.AccountService/GetSettings", "/grpc-api/v1/account/settings"},
    {"/core.AccountService/UpdateSettings", "/grpc-api/v1/account/settings"},
    {"/core.AdminService/CleanupSessions", "/grpc-api/v1/admin/sessions/cleanup"},
    {"/core.AdminService/ListActiveSessionsForUser", "/grpc-api/v1/admin/users/{user_id}/sessions"},
    {"/core.AdminService/CloseAllActiveSessionsForUser", "/grpc-api/v1/admin/users/{user_id}/sessions/close"},
    {"/core.AdminService/CleanupDeleted", "/grpc-api/v1/admin/cleanup"},
    {"/core.AdminService/CleanupNotifications", "/grpc-api/v1/admin/notifications/cleanup"},
    {"/core.AdminService/DeleteOrphanedDocuments", "/grpc-api/v1/admin/documents/orphaned"},
    {"/core.AdminService/ReportOrphanedWorkspaces", "/grpc-api/v1/admin/workspaces/orphaned"},
    {"/core.AdminService/ListUserWorkspaces", "/grpc-api/v1/admin/users/{user_id}/workspaces"},
    {"/core.ChangeNotificationService/Listen", "/grpc-api/v1/changes/listen"},
    {"/core.ChangeNotificationService/ListActiveSessions", "/grpc-api/v1/changes/sessions/list"},
    {"/core.DocumentService/ListRepos", "/grpc-api/v1/documents/repos"},
    {"/core.DocumentService/Search", "/grpc-api/v1/documents/search"},
    {"/core.DocumentService/SearchStream", "/grpc-api/v1/documents/search-stream"},
    {"/core.DocumentService/Get", "/grpc-api/v1/documents"},
    {"/core.DocumentService/Update", "/grpc-api/v1/documents"},
    {"/core.EventService/Create", "/grpc-api/v1/events"},
    {"/core.EventService/Search", "/grpc-api/v1/events/search"},
    {"/core.WorkspaceGroupService/Create", "/grpc-api/v1/workspaces/{workspace_id}/groups"},
    {"/core.WorkspaceGroupService/List", "/grpc-api/v1/workspaces/{workspace_id}/groups-list"},
    {"/core.WorkspaceGroupService/ListAll", "/grpc-api/v1/workspaces/{workspace_id}/groups-all"},
    {"/core.WorkspaceGroupService/Get", "/grpc-api/v1/workspaces/{workspace_id}/groups/{group_id}"},
    {"/core.WorkspaceGroupService/Delete", "/grpc-api/v1/workspaces/{workspace_id}/groups/{group_id}"},
    {"/core.WorkspaceGroupService/ChangeKind", "/grpc-api/v1/workspaces/{workspace_id}/groups/{group_id}/kind"},
    {"/core.WorkspaceGroupService/ListMembers", "/grpc-api/v1/workspaces/{workspace_id}/groups/{group_id}/members"},
    {"/core.WorkspaceGroupService/AddMember", "/grpc-api/v1/workspaces/{workspace_id}/groups/{group_id}/members/add"},
    {"/core.WorkspaceGroupService/SetMemberLevel",
     "/grpc-api/v1/workspaces/{workspace_id}/groups/{group_id}/members/{user_id}"},
    {"/core.WorkspaceGroupService/RemoveMember",
     "/grpc-api/v1/workspaces/{workspace_id}/groups/{group_id}/members/{user_id}"},
    {"/core.HealthService/IsAlive", "/grpc-api/v1/health"},
    {"/core.HealthService/GetVersion", "/grpc-api/v1/version"},
    {"/core.ObjectService/Search", "/grpc-api/v1/objects/search"},
    {"/core.ObjectService/SearchStream", "/grpc-api/v1/objects/search-stream"},
    {"/core.ObjectService/Get", "/grpc-api/v1/objects"},
    {"/core.ObjectService/Update", "/grpc-api/v1/objects"},
    {"/core.VFSService/List", "/grpc-api/v1/vfs/list"},
    {"/core.VFSService/Stat", "/grpc-api/v1/vfs/stat"},
    {"/core.VFSService/Upload", "/grpc-api/v1/vfs/upload"},
    {"/core.VFSService/Download", "/grpc-api/v1/vfs/download"},
    {"/core.VFSService/Delete", "/grpc-api/v1/vfs"},
    {"/core.VFSService/CopyAll", "/grpc-api/v1/vfs/copy"},
    {"/core.WorkspaceService/Create", "/grpc-api/v1/workspaces"},
    {"/core.WorkspaceService/List", "/grpc-api/v1/workspaces"},
    {"/core.WorkspaceService/ListAll", "/grpc-api/v1/workspaces-all"},
    {"/core.WorkspaceService/Get", "/grpc-api/v1/workspaces/{workspace_id}"},
    {"/core.WorkspaceService/Delete", "/grpc-api/v1/workspaces/{workspace_id}"},
    {"/core.WorkspaceService/GetAccess", "/grpc-api/v1/workspaces/{workspace_id}/access"},
    {"/core.WorkspaceService/SetName", "/grpc-api/v1/workspaces/{workspace_id}/name"},
    {"/core.WorkspaceService/ListMembers", "/grpc-api/v1/workspaces/{workspace_id}/members"},
    {"/core.WorkspaceService/AddMember", "/grpc-api/v1/workspaces/{workspace_id}/members/add"},
    {"/core.WorkspaceService/SetMemberLevel", "/grpc-api/v1/workspaces/{workspace_id}/members/{user_id}"},
    {"/core.WorkspaceService/RemoveMember", "/grpc-api/v1/workspaces/{workspace_id}/members/{user_id}"},
    {"/core.WorkspaceService/ListInvites", "/grpc-api/v1/workspaces/{workspace_id}/invites"},
    {"/core.WorkspaceService/AddInvite", "/grpc-api/v1/workspaces/{workspace_id}/invites/add"},
    {"/core.WorkspaceService/RemoveInvite", "/grpc-api/v1/workspaces/{workspace_id}/invites/{invite_id}"},
    {"/core.WorkspaceService/ListTokens", "/grpc-api/v1/workspaces/{workspace_id}/tokens"},
    {"/core.WorkspaceService/CreateToken", "/grpc-api/v1/workspaces/{workspace_id}/tokens/create"},
    {"/core.WorkspaceService/RevokeToken", "/grpc-api/v1/workspaces/{workspace_id}/tokens/{name}"},
};

// Served over WebSocket only: a plain request is refused at the path.
const std::set<std::string> kStreams = {"/core.ChangeNotificationService/Listen", "/core.DocumentService/SearchStream",
                                        "/core.ObjectService/SearchStream"};

// The text each path variable is filled with: a different one for each, so
// that a binding to the wrong field shows.
const std::map<std::string, std::string> kValues = {
    {"workspace_id", "0a000000-0000-4000-8000-000000000001"}, {"group_id", "0b000000-0000-4000-8000-000000000002"},
    {"user_id", "0c000000-0000-4000-8000-000000000003"},      {"invite_id", "0d000000-0000-4000-8000-000000000004"},
    {"msg_id", "0e000000-0000-4000-8000-000000000005"},       {"name", "token-name"},
};

std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

bool IsVariable(const std::string& segment) { return segment.size() > 2 && segment.front() == '{'; }

std::string VariableName(const std::string& segment) { return segment.substr(1, segment.size() - 2); }

// The path with each variable replaced by its value from kValues.
std::string Expand(const std::string& pattern) {
  std::string path;
  for (const auto& s : Segments(pattern)) path += "/" + (IsVariable(s) ? kValues.at(VariableName(s)) : s);
  return path;
}

bool Matches(const std::string& pattern, const std::string& path) {
  auto want = Segments(pattern);
  auto got = Segments(path);
  if (want.size() != got.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (!IsVariable(want[i]) && want[i] != got[i]) return false;
  }
  return true;
}

const FixedRoute* Find(const std::string& method) {
  for (const auto& r : kRoutes) {
    if (method == r.method) return &r;
  }
  return nullptr;
}

// Every unary method answers under exactly one HTTP method at its own path,
// with the path's variables bound to the request fields of their names, and
// whatever else answers at that path is a method whose path matches it too
// (paths such as ".../members/add" and ".../members/{user_id}" overlap).
TEST(GatewayRoutes, EachMethodAnswersAtItsOwnPath) {
  Backend backend;
  ASSERT_TRUE(backend.Start().ok());
  const std::string token = backend.User().token;
  EXPECT_EQ(std::size(kRoutes), 66u);
  for (const auto& route : kRoutes) {
    const std::string path = Expand(route.path);
    if (kStreams.count(route.method)) {
      HttpReply r = HttpDo("GET", backend.HttpUrl() + path);
      EXPECT_EQ(r.status, 400) << route.method;
      EXPECT_NE(r.body.find("WebSocket only"), std::string::npos) << route.method << ": " << r.body;
      continue;
    }
    int served = 0;
    for (const char* verb : {"GET", "POST", "PUT", "DELETE"}) {
      SCOPED_TRACE(std::string(verb) + " " + path);
      backend.Calls().Clear();
      HttpReply r = HttpDo(verb, backend.HttpUrl() + path, "",
                           {{"Content-Type", "application/protobuf"}, {"Authorization", token}});
      // Which method answered: the call log names it; one this backend does
      // not serve names itself in its 501 answer.
      std::string method;
      auto calls = backend.Calls().Calls();
      if (calls.size() == 1) {
        method = calls[0].method;
        // The request holds the path's bindings: each variable's segment in
        // the request field of its name.
        const auto* msg = calls[0].request.get();
        const FixedRoute* own = Find(method);
        ASSERT_NE(msg, nullptr);
        ASSERT_NE(own, nullptr) << method;
        auto pattern = Segments(own->path), got = Segments(path);
        for (size_t i = 0; i < pattern.size() && i < got.size(); ++i) {
          if (!IsVariable(pattern[i])) continue;
          const auto* field = msg->GetDescriptor()->FindFieldByName(VariableName(pattern[i]));
          ASSERT_NE(field, nullptr) << method << " " << pattern[i];
          EXPECT_EQ(msg->GetReflection()->GetString(*msg, field), got[i]) << method << " " << pattern[i];
        }
      } else if (r.status == 501) {
        size_t start = r.body.find("/core.");
        if (start != std::string::npos) method = r.body.substr(start, r.body.find(' ', start) - start);
        EXPECT_FALSE(method.empty()) << r.body;
      } else {
        EXPECT_TRUE(calls.empty());
        EXPECT_TRUE(r.status == 404 || r.status == 405) << r.status << " " << r.body;
        continue;
      }
      const FixedRoute* answered = Find(method);
      ASSERT_NE(answered, nullptr) << method;
      EXPECT_TRUE(Matches(answered->path, path)) << method << " answered at " << path;
      if (method == route.method) ++served;
    }
    EXPECT_EQ(served, 1) << route.method << " at " << path;
  }
}

}  // namespace
}  // namespace standin::backend
