// The backend gateway's path table and its matcher.

#include "srvc/pb/gateway.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using srvc::pb::GatewayRoutes;
using srvc::pb::MatchGatewayPath;
using srvc::pb::PathTemplate;

// Every route names a method that the schema declares, and every variable
// of its path names a field of that method's request.
TEST(GatewayTable, RoutesMatchTheSchema) {
  const auto& routes = GatewayRoutes();
  // A fixed number notices a route and its method being added or removed together, which the
  // comparison of counts below would let pass. Update it whenever the table changes.
  EXPECT_EQ(routes.size(), 66u);
  // Holds the descriptors of the generated code linked into this binary, so names are checked
  // against the compiled schema.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  std::set<std::string> seen;
  for (const auto& r : routes) {
    // insert reports false for a name already present, so a method with two routes fails here.
    EXPECT_TRUE(seen.insert(r.full_method).second) << r.full_method;
    const auto* service = pool->FindServiceByName(r.service);
    ASSERT_NE(service, nullptr) << r.service;
    const auto* method = service->FindMethodByName(r.method);
    ASSERT_NE(method, nullptr) << r.full_method;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.path.pattern().rfind("/grpc-api/v1/", 0), 0u) << r.path.pattern();
    for (const auto& var : r.path.Variables()) {
      EXPECT_NE(method->input_type()->FindFieldByName(var), nullptr) << r.full_method << " {" << var << "}";
    }
  }
  // ... and every backend method has a route.
  size_t methods = 0;
  // The count covers only the files named here; a new schema file whose methods have routes must
  // join the list.
  for (const char* file :
       {"core/account.proto", "core/admin.proto", "core/changes.proto", "core/documents.proto", "core/events.proto",
        "core/groups.proto", "core/health.proto", "core/objects.proto", "core/vfs.proto", "core/workspaces.proto"}) {
    const auto* fd = pool->FindFileByName(file);
    ASSERT_NE(fd, nullptr) << file;
    for (int s = 0; s < fd->service_count(); ++s) methods += fd->service(s)->method_count();
  }
  // Routes are unique and each resolves to a declared method, so with all their services in these
  // files, equal counts leave no method without a route.
  EXPECT_EQ(methods, routes.size());
  // The key is "/service/method", as in full_method; an unknown method gives null instead of an
  // error.
  ASSERT_NE(srvc::pb::FindGatewayRoute("/core.AccountService/MarkSystemMessage"), nullptr);
  EXPECT_EQ(srvc::pb::FindGatewayRoute("/core.AccountService/MarkSystemMessage")->path.pattern(),
            "/grpc-api/v1/account/messages/{msg_id}");
  EXPECT_EQ(srvc::pb::FindGatewayRoute("/core.AccountService/Nope"), nullptr);
}

// Keeps the matcher's order, so comparing the lists checks which route comes first as well as
// which ones match.
std::vector<std::string> Methods(const std::vector<srvc::pb::GatewayMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.route->full_method);
  return out;
}

TEST(GatewayMatcher, EdgeCases) {
  struct Case {
    const char* path;
    std::vector<std::string> methods;
    // Values are the raw text of the path: "g%2F2" is bound as it stands, not decoded to "g/2",
    // and the space in "w 1" is kept.
    std::map<std::string, std::string> bindings;  // of the first match
  } cases[] = {
      {"/grpc-api/v1/workspaces/w 1/groups/g%2F2",
       {"/core.WorkspaceGroupService/Get", "/core.WorkspaceGroupService/Delete"},
       {{"workspace_id", "w 1"}, {"group_id", "g%2F2"}}},
      {"/grpc-api/v1/workspaces/w/groups-list", {"/core.WorkspaceGroupService/List"}, {{"workspace_id", "w"}}},
      {"/grpc-api/v1/workspaces/w/groups", {"/core.WorkspaceGroupService/Create"}, {{"workspace_id", "w"}}},
      {"/grpc-api/v1/workspaces/w/members/add",
       {"/core.WorkspaceService/AddMember", "/core.WorkspaceService/SetMemberLevel",
        "/core.WorkspaceService/RemoveMember"},
       {{"workspace_id", "w"}}},
      {"/grpc-api/v1/workspaces/w/invites/add",
       {"/core.WorkspaceService/AddInvite", "/core.WorkspaceService/RemoveInvite"},
       {{"workspace_id", "w"}}},
      {"/grpc-api/v1/workspaces/w/tokens/create",
       {"/core.WorkspaceService/CreateToken", "/core.WorkspaceService/RevokeToken"},
       {{"workspace_id", "w"}}},
      {"/grpc-api/v1/workspaces/w/groups/g/members/add",
       {"/core.WorkspaceGroupService/AddMember", "/core.WorkspaceGroupService/SetMemberLevel",
        "/core.WorkspaceGroupService/RemoveMember"},
       {{"workspace_id", "w"}, {"group_id", "g"}}},
      {"/grpc-api/v1/workspaces-all", {"/core.WorkspaceService/ListAll"}, {}},
      {"/grpc-api/v1/workspaces", {"/core.WorkspaceService/Create", "/core.WorkspaceService/List"}, {}},
      {"/grpc-api/v1/account/messages/m1", {"/core.AccountService/MarkSystemMessage"}, {{"msg_id", "m1"}}},
      {"/grpc-api/v1/account/messages/m1/extra", {}, {}},
      {"/grpc-api/v1/workspaces/w/tokens/t1",
       {"/core.WorkspaceService/RevokeToken"},
       {{"workspace_id", "w"}, {"name", "t1"}}},
      {"/grpc-api/v1/workspaces//groups", {}, {}},  // a variable needs a non-empty segment
      {"/grpc-api/v1/health/", {}, {}},
      {"/grpc-api/v1/health?x=1", {}, {}},
      {"grpc-api/v1/health", {}, {}},
      {"/grpc-api/v2/health", {}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    // One path can fit several routes, because the matcher sees no HTTP method:
    // "/grpc-api/v1/workspaces" gives both Create and List. A path that fits none gives an empty
    // list.
    auto matches = MatchGatewayPath(c.path);
    EXPECT_EQ(Methods(matches), c.methods) << c.path;
    // Indexing an empty list would be undefined, and the refused paths have no bindings to
    // compare.
    if (!matches.empty()) {
      EXPECT_EQ(matches[0].bindings, c.bindings) << c.path;
    }
  }
}

// A fixed last segment of one route is a variable of its neighbours, where
// it binds the literal text.
TEST(GatewayMatcher, LiteralSegmentBindsAsVariableOfSharedPaths) {
  struct Case {
    const char* path;
    const char* variable;
    const char* text;
  } cases[] = {
      {"/grpc-api/v1/workspaces/w/members/add", "user_id", "add"},
      {"/grpc-api/v1/workspaces/w/invites/add", "invite_id", "add"},
      {"/grpc-api/v1/workspaces/w/tokens/create", "name", "create"},
      {"/grpc-api/v1/workspaces/w/groups/g/members/add", "user_id", "add"},
  };
  for (const auto& c : cases) {
    auto matches = MatchGatewayPath(c.path);
    // With fewer than two matches the loop below would check nothing and still pass.
    ASSERT_GE(matches.size(), 2u) << c.path;
    // The route with the literal segment comes first and has no such variable. For
    // ".../members/add" that is AddMember, while SetMemberLevel and RemoveMember follow with
    // user_id bound to "add".
    EXPECT_EQ(matches[0].bindings.count(c.variable), 0u) << c.path;
    for (size_t i = 1; i < matches.size(); ++i) EXPECT_EQ(matches[i].bindings.at(c.variable), c.text) << c.path;
  }
}

TEST(PathTemplate, ParseRefusesMalformedTemplates) {
  // In turn: empty, no leading slash, an empty segment within and at the end, a variable without a
  // name, a brace not closed or not opened, a repeated name, a character not allowed in a name,
  // and a variable that fills only part of its segment.
  for (const char* bad : {"", "a/b", "/a//b", "/a/", "/a/{}", "/a/{x", "/a/x}", "/a/{x}/{x}", "/a/{x-y}", "/a/b{x}"}) {
    EXPECT_FALSE(PathTemplate::Parse(bad).ok()) << bad;
  }
  auto ok = PathTemplate::Parse("/a/{x}/b/{y_2}");
  ASSERT_TRUE(ok.ok());
  // Names are listed in path order, and digits and underscores are allowed in them.
  EXPECT_EQ(ok->Variables(), (std::vector<std::string>{"x", "y_2"}));
}

TEST(PathTemplate, ExpandKeepsEachValueOneSegment) {
  // Chosen for its two variables, workspace_id and name, with the second as the last segment,
  // where a stray slash or dot segment would change the path.
  const auto* route = srvc::pb::FindGatewayRoute("/core.WorkspaceService/RevokeToken");
  ASSERT_NE(route, nullptr);
  struct Case {
    std::map<std::string, std::string> values;
    const char* want;  // nullptr: refused
  } cases[] = {
      {{{"workspace_id", "w1"}, {"name", "build-token_2.x~"}}, "/grpc-api/v1/workspaces/w1/tokens/build-token_2.x~"},
      {{{"workspace_id", "w1"}, {"name", "a/b c?d%"}}, "/grpc-api/v1/workspaces/w1/tokens/a%2Fb%20c%3Fd%25"},
      {{{"workspace_id", "w1"}, {"name", ".."}}, nullptr},
      {{{"workspace_id", "w1"}, {"name", "."}}, nullptr},
      {{{"workspace_id", "w1"}, {"name", ""}}, nullptr},
      {{{"workspace_id", "w1"}}, nullptr},
  };
  for (const auto& c : cases) {
    auto path = route->path.Expand(c.values);
    // Refused are ".", "..", the empty value and a variable that is missing from the map.
    if (c.want == nullptr) {
      EXPECT_FALSE(path.ok());
      continue;
    }
    ASSERT_TRUE(path.ok()) << path.error().Text();
    EXPECT_EQ(*path, c.want);
    // Matching the result against its own template shows that no value spilled into another
    // segment: the slash of "a/b c?d%" became %2F, so there are still just two bindings.
    auto back = route->path.Match(*path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->size(), 2u);
  }
}

TEST(PathTemplate, EscapePathSegmentIsTheEncoderOfExpand) {
  // Dots stay as they are; escaping the slashes is enough, since the whole text is then one
  // segment and not a walk upwards.
  EXPECT_EQ(*srvc::pb::EscapePathSegment("x/../../user"), "x%2F..%2F..%2Fuser");
  // Escaping works on bytes: é is the two bytes C3 A9 in UTF-8 and becomes %C3%A9. Carriage return
  // and line feed are escaped too.
  EXPECT_EQ(*srvc::pb::EscapePathSegment("\xc3\xa9t\xc3\xa9 #1\r\n"), "%C3%A9t%C3%A9%20%231%0D%0A");
  // Only one or two dots form a dot segment, so three are an ordinary name.
  EXPECT_EQ(*srvc::pb::EscapePathSegment("..."), "...");
  for (const char* bad : {"", ".", ".."}) {
    EXPECT_FALSE(srvc::pb::EscapePathSegment(bad).ok()) << bad;
  }
}

}  // namespace
