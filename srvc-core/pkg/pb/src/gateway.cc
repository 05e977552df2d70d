/*
 * Keeps a fixed table that pairs RPC methods with HTTP methods and path templates, and finds
 * routes by full RPC name or by concrete path. The table is parsed once, on the first use of
 * GatewayRoutes, and both lookups scan the resulting list in table order. A template is a list of
 * literal and variable segments: Match turns a path into variable bindings, and Expand turns
 * values into a path. Expand percent-encodes the values, while Match hands back the segment text
 * as it stands in the path.
 */
#include "srvc/pb/gateway.h"

#include <cstdio>
#include <cstdlib>
#include <set>

namespace srvc::pb {
namespace {

// The path must be known to start with "/", as the first character is dropped unseen. Empty pieces
// are kept, which lets callers notice them: "/a//b" gives "a", "" and "b", and "/" gives one empty
// piece. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  // The leading "/" opens the first segment.
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    // With no slash left, the count is npos and substr takes the whole rest, so the last segment
    // is stored before the loop ends.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The service name here has no package prefix; BuildRoutes puts "core." in front of it.
struct RouteRow {
  const char* service;
  const char* method;
  const char* http_method;
  const char* path;
};

// Rows may share a path and differ only in HTTP method, as GetSettings and UpdateSettings do. A
// literal may also sit where another row has a variable: "members/add" fits "members/{user_id}"
// too, and there the HTTP method tells the rows apart.
constexpr RouteRow kRoutes[] = {
    {"AccountService", "GetAccess", "GET", "/grpc-api/v1/account/access"},
    {"AccountService", "GetUser", "GET", "/grpc-api/v1/account/user"},
    {"AccountService", "UpdateUserProfile", "PUT", "/grpc-api/v1/account/user/profile"},
    {"AccountService", "ListInvites", "GET", "/grpc-api/v1/account/invites"},
    {"AccountService", "AcceptInvite", "POST", "/grpc-api/v1/account/invites/{workspace_id}/accept"},
    {"AccountService", "RejectInvite", "POST", "/grpc-api/v1/account/invites/{workspace_id}/reject"},
    {"AccountService", "ListSystemMessages", "POST", "/grpc-api/v1/account/messages"},
    {"AccountService", "MarkSystemMessage", "PUT", "/grpc-api/v1/account/messages/{msg_id}"},
    {"AccountService", "GetSettings", "GET", "/grpc-api/v1/account/settings"},
    {"AccountService", "UpdateSettings", "PUT", "/grpc-api/v1/account/settings"},
    {"AdminService", "CleanupSessions", "POST", "/grpc-api/v1/admin/sessions/cleanup"},
    {"AdminService", "ListActiveSessionsForUser", "POST", "/grpc-api/v1/admin/users/{user_id}/sessions"},
    {"AdminService", "CloseAllActiveSessionsForUser", "POST", "/grpc-api/v1/admin/users/{user_id}/sessions/close"},
    {"AdminService", "CleanupDeleted", "POST", "/grpc-api/v1/admin/cleanup"},
    {"AdminService", "CleanupNotifications", "POST", "/grpc-api/v1/admin/notifications/cleanup"},
    {"AdminService", "DeleteOrphanedDocuments", "DELETE", "/grpc-api/v1/admin/documents/orphaned"},
    {"AdminService", "ReportOrphanedWorkspaces", "GET", "/grpc-api/v1/admin/workspaces/orphaned"},
    {"AdminService", "ListUserWorkspaces", "POST", "/grpc-api/v1/admin/users/{user_id}/workspaces"},
    {"ChangeNotificationService", "Listen", "GET", "/grpc-api/v1/changes/listen"},
    {"ChangeNotificationService", "ListActiveSessions", "GET", "/grpc-api/v1/changes/sessions/list"},
    {"DocumentService", "ListRepos", "POST", "/grpc-api/v1/documents/repos"},
    {"DocumentService", "Search", "POST", "/grpc-api/v1/documents/search"},
    {"DocumentService", "SearchStream", "GET", "/grpc-api/v1/documents/search-stream"},
    {"DocumentService", "Get", "POST", "/grpc-api/v1/documents"},
    {"DocumentService", "Update", "PUT", "/grpc-api/v1/documents"},
    {"EventService", "Create", "POST", "/grpc-api/v1/events"},
    {"EventService", "Search", "POST", "/grpc-api/v1/events/search"},
    {"WorkspaceGroupService", "Create", "POST", "/grpc-api/v1/workspaces/{workspace_id}/groups"},
    {"WorkspaceGroupService", "List", "POST", "/grpc-api/v1/workspaces/{workspace_id}/groups-list"},
    {"WorkspaceGroupService", "ListAll", "POST", "/grpc-api/v1/workspaces/{workspace_id}/groups-all"},
    {"WorkspaceGroupService", "Get", "POST", "/grpc-api/v1/workspaces/{workspace_id}/groups/{group_id}"},
    {"WorkspaceGroupService", "Delete", "DELETE", "/grpc-api/v1/workspaces/{workspace_id}/groups/{group_id}"},
    {"WorkspaceGroupService", "ChangeKind", "PUT", "/grpc-api/v1/workspaces/{workspace_id}/groups/{group_id}/kind"},
    {"WorkspaceGroupService", "ListMembers", "POST",
     "/grpc-api/v1/workspaces/{workspace_id}/groups/{group_id}/members"},
    {"WorkspaceGroupService", "AddMember", "POST",
     "/grpc-api/v1/workspaces/{workspace_id}/groups/{group_id}/members/add"},
    {"WorkspaceGroupService", "SetMemberLevel", "PUT",
     "/grpc-api/v1/workspaces/{workspace_id}/groups/{group_id}/members/{user_id}"},
    {"WorkspaceGroupService", "RemoveMember", "DELETE",
     "/grpc-api/v1/workspaces/{workspace_id}/groups/{group_id}/members/{user_id}"},
    {"HealthService", "IsAlive", "GET", "/grpc-api/v1/health"},
    {"HealthService", "GetVersion", "GET", "/grpc-api/v1/version"},
    {"ObjectService", "Search", "POST", "/grpc-api/v1/objects/search"},
    {"ObjectService", "SearchStream", "GET", "/grpc-api/v1/objects/search-stream"},
    {"ObjectService", "Get", "POST", "/grpc-api/v1/objects"},
    {"ObjectService", "Update", "PUT", "/grpc-api/v1/objects"},
    {"VFSService", "List", "POST", "/grpc-api/v1/vfs/list"},
    {"VFSService", "Stat", "POST", "/grpc-api/v1/vfs/stat"},
    {"VFSService", "Upload", "POST", "/grpc-api/v1/vfs/upload"},
    {"VFSService", "Download", "POST", "/grpc-api/v1/vfs/download"},
    {"VFSService", "Delete", "DELETE", "/grpc-api/v1/vfs"},
    {"VFSService", "CopyAll", "POST", "/grpc-api/v1/vfs/copy"},
    {"WorkspaceService", "Create", "POST", "/grpc-api/v1/workspaces"},
    {"WorkspaceService", "List", "GET", "/grpc-api/v1/workspaces"},
    {"WorkspaceService", "ListAll", "GET", "/grpc-api/v1/workspaces-all"},
    {"WorkspaceService", "Get", "POST", "/grpc-api/v1/workspaces/{workspace_id}"},
    {"WorkspaceService", "Delete", "DELETE", "/grpc-api/v1/workspaces/{workspace_id}"},
    {"WorkspaceService", "GetAccess", "POST", "/grpc-api/v1/workspaces/{workspace_id}/access"},
    {"WorkspaceService", "SetName", "PUT", "/grpc-api/v1/workspaces/{workspace_id}/name"},
    {"WorkspaceService", "ListMembers", "POST", "/grpc-api/v1/workspaces/{workspace_id}/members"},
    {"WorkspaceService", "AddMember", "POST", "/grpc-api/v1/workspaces/{workspace_id}/members/add"},
    {"WorkspaceService", "SetMemberLevel", "PUT", "/grpc-api/v1/workspaces/{workspace_id}/members/{user_id}"},
    {"WorkspaceService", "RemoveMember", "DELETE", "/grpc-api/v1/workspaces/{workspace_id}/members/{user_id}"},
    {"WorkspaceService", "ListInvites", "POST", "/grpc-api/v1/workspaces/{workspace_id}/invites"},
    {"WorkspaceService", "AddInvite", "POST", "/grpc-api/v1/workspaces/{workspace_id}/invites/add"},
    {"WorkspaceService", "RemoveInvite", "DELETE", "/grpc-api/v1/workspaces/{workspace_id}/invites/{invite_id}"},
    {"WorkspaceService", "ListTokens", "POST", "/grpc-api/v1/workspaces/{workspace_id}/tokens"},
    {"WorkspaceService", "CreateToken", "POST", "/grpc-api/v1/workspaces/{workspace_id}/tokens/create"},
    {"WorkspaceService", "RevokeToken", "DELETE", "/grpc-api/v1/workspaces/{workspace_id}/tokens/{name}"},
};

// For the row AccountService, GetUser this builds the service "core.AccountService" and the full
// method "/core.AccountService/GetUser", which is the form FindGatewayRoute compares with.
std::vector<GatewayRoute> BuildRoutes() {
  std::vector<GatewayRoute> routes;
  for (const auto& row : kRoutes) {
    // This has to come before Parse, because making a string_view from a null pointer is
    // undefined.
    if (row.http_method == nullptr || row.path == nullptr) {
      std::fprintf(stderr, "gateway route %s.%s lacks its HTTP method or path\n", row.service, row.method);
      std::abort();
    }
    auto path = PathTemplate::Parse(row.path);
    if (!path.ok()) {
      // The table is fixed at build time; a bad row is a programming error.
      std::fprintf(stderr, "bad gateway route %s: %s\n", row.path, path.error().Text().c_str());
      std::abort();
    }
    std::string service = std::string("core.") + row.service;
    std::string full = "/" + service + "/" + row.method;
    routes.push_back(GatewayRoute{service, row.method, std::move(full), row.http_method, std::move(*path)});
  }
  return routes;
}

}  // namespace

// A variable must fill its whole segment: "/a/{id}" gives the literal "a" and the variable "id",
// while "/a/x{id}" is refused. A lone "/" and a trailing slash are refused too, since both yield
// an empty segment.
srvc::base::Result<PathTemplate> PathTemplate::Parse(std::string_view pattern) {
  auto fail = [&](const std::string& why) {
    return srvc::base::Error("bad path template \"" + std::string(pattern) + "\": " + why);
  };
  if (pattern.empty() || pattern[0] != '/') return fail("it must start with \"/\"");
  PathTemplate t;
  t.pattern_ = std::string(pattern);
  std::set<std::string, std::less<>> seen;
  for (std::string_view seg : SplitPath(pattern)) {
    if (seg.empty()) return fail("empty segment");
    if (seg.front() == '{' || seg.back() == '}') {
      // A brace at either edge commits the segment to being a variable, so "{id", "id}" and "{}"
      // all fail here.
      if (seg.size() < 3 || seg.front() != '{' || seg.back() != '}') return fail("malformed variable");
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (!ValidName(name)) return fail("malformed variable");
      // Match stores bindings in a map keyed by name, where a second value for the same name would
      // be lost.
      if (!seen.insert(std::string(name)).second) return fail("repeated variable " + std::string(name));
      t.segments_.push_back(Segment{std::string(name), true});
    } else {
      // This catches braces in the middle of a literal, as in "a{id}b", which the edge test above
      // lets through.
      if (seg.find_first_of("{}") != std::string_view::npos) return fail("malformed variable");
      t.segments_.push_back(Segment{std::string(seg), false});
    }
  }
  return t;
}

// Names come in path order and hold no duplicates, as Parse refuses a repeated one.
std::vector<std::string> PathTemplate::Variables() const {
  std::vector<std::string> out;
  for (const auto& s : segments_) {
    if (s.variable) out.push_back(s.text);
  }
  return out;
}

// An empty map means that a template without variables matched; nullopt means no match. Literals
// are compared byte for byte, case included. The caller passes the path without a query string,
// which would otherwise count as part of the last segment. For example,
// "/grpc-api/v1/account/messages/7" against the MarkSystemMessage template binds msg_id to "7".
std::optional<std::map<std::string, std::string>> PathTemplate::Match(std::string_view path) const {
  if (path.empty() || path[0] != '/') return std::nullopt;
  auto parts = SplitPath(path);
  // Equal counts mean that a variable covers exactly one segment, and that a trailing slash, which
  // adds an empty segment, does not match the template without it.
  if (parts.size() != segments_.size()) return std::nullopt;
  std::map<std::string, std::string> bindings;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Segment& s = segments_[i];
    if (s.variable) {
      if (parts[i].empty()) return std::nullopt;
      bindings.emplace(s.text, std::string(parts[i]));
    } else if (parts[i] != s.text) {
      return std::nullopt;
    }
  }
  return bindings;
}

// Letters, digits, "-", ".", "_" and "~" stay; other bytes become "%" and two upper-case hex
// digits. A slash is encoded as well, so a value cannot spread over two segments: "a b/c" becomes
// "a%20b%2Fc".
srvc::base::Result<std::string> EscapePathSegment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (value.empty()) return srvc::base::Error("empty path segment");
  if (value == "." || value == "..")
    return srvc::base::Error("path segment \"" + std::string(value) + "\" is not a name");
  std::string out;
  out.reserve(value.size());
  // The byte must be unsigned here: a negative char would make the shift below index before the
  // start of kHex. Byte 0xC3 gives "%C3".
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Values that name no variable of the template are ignored. With group_id "x y", the segment
// "{group_id}" becomes "x%20y". An error returns no partial path.
srvc::base::Result<std::string> PathTemplate::Expand(const std::map<std::string, std::string>& values) const {
  std::string out;
  for (const auto& s : segments_) {
    out += '/';
    if (!s.variable) {
      out += s.text;
      continue;
    }
    auto it = values.find(s.text);
    // Missing and empty values share one error, which leaves only "." and ".." to fail in the
    // escaping below.
    if (it == values.end() || it->second.empty()) {
      return srvc::base::Error("path " + pattern_ + ": no value for " + s.text);
    }
    auto escaped = EscapePathSegment(it->second);
    // "." and ".." would be read as steps through the path, not as names.
    if (!escaped.ok()) {
      return srvc::base::Error("path " + pattern_ + ": value \"" + it->second + "\" of " + s.text + " is not a name");
    }
    out += *escaped;
  }
  return out;
}

// The list is built under the language's one-time initialization of local statics, so concurrent
// first calls are fine, and a bad row aborts the process at that point. It is never freed, so
// route pointers handed out by the lookups stay valid until the process ends.
const std::vector<GatewayRoute>& GatewayRoutes() {
  static const auto* routes = new std::vector<GatewayRoute>(BuildRoutes());
  return *routes;
}

// Expects the leading slash and the package, as in "/core.HealthService/IsAlive", and returns null
// for an unknown method.
const GatewayRoute* FindGatewayRoute(std::string_view full_method) {
  for (const auto& r : GatewayRoutes()) {
    if (r.full_method == full_method) return &r;
  }
  return nullptr;
}

// The HTTP method is not looked at, so one path can give several matches and the caller has to
// choose among them. "/grpc-api/v1/account/settings" yields GetSettings and then UpdateSettings.
// No match gives an empty list.
std::vector<GatewayMatch> MatchGatewayPath(std::string_view path) {
  std::vector<GatewayMatch> out;
  for (const auto& r : GatewayRoutes()) {
    if (auto b = r.path.Match(path)) out.push_back(GatewayMatch{&r, std::move(*b)});
  }
  return out;
}

}  // namespace srvc::pb
