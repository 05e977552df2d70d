/*
 * Gives Python the access levels of the current user and the member lists of workspaces and
 * projects, with functions to add and remove members. The bound functions build their services on
 * PyApi::instance() and turn most failures into exceptions through valueOrThrow or throwOnError.
 * Levels live on two scales, the enum seen by Python and the numbers of the library, and are
 * converted where they cross. A project's members are those of its group, so a project id is first
 * resolved to a groupId.
 */
#include "bind_access.h"

#include "interpreter_lock.h"
#include "py_api.h"
#include "sync_exception.h"
#include "tolmare/members_api.h"
#include "tolmare/projects_api.h"

#include <pybind11/stl.h>
#include <pybind11/stl_bind.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

namespace py = pybind11;

using WorkspaceMemberVector = std::vector<qvsync::WorkspaceMember>;
using GroupMemberVector = std::vector<qvsync::GroupMember>;
// Without this, the casters of pybind11/stl.h would turn each vector into a fresh Python list and
// the bound list classes would go unused. It must come before the first code that converts these
// vectors.
PYBIND11_MAKE_OPAQUE(WorkspaceMemberVector)
PYBIND11_MAKE_OPAQUE(GroupMemberVector)

namespace python {

using qvsync::GroupMember;
using qvsync::GroupsApi;
using qvsync::ProjectsApi;
using qvsync::PyApi;
using qvsync::SyncException;
using qvsync::UserProfile;
using qvsync::WorkspaceMember;
using qvsync::WorkspaceObject;
using qvsync::WorkspacesApi;

namespace {

// The order runs from most to least rights, and accessLevelToLibrary() computes with the numbers,
// so 0 to 3 must stay in step with 0, 32, 64 and 96.
enum class AccessLevel : int { Owner = 0, Admin = 1, Member = 2, Guest = 3, NoAccess = 4 };

constexpr int64_t kLibraryNoAccess = 65535;

// Matches exact numbers only: 32 gives Admin, while a number between the steps, such as 48, gives
// NoAccess and is not rounded to a neighbour.
AccessLevel accessLevelFromLibrary(int64_t level) {
  switch (level) {
    case 0:
      return AccessLevel::Owner;
    case 32:
      return AccessLevel::Admin;
    case 64:
      return AccessLevel::Member;
    case 96:
      return AccessLevel::Guest;
    default:
      return AccessLevel::NoAccess;
  }
}

// Undoes accessLevelFromLibrary() for the five enum values: Guest is 3, so 32 * 3 = 96, while
// NoAccess is 4, fails v < 4 and gives 65535.
int64_t accessLevelToLibrary(AccessLevel level) {
  int v = static_cast<int>(level);
  return v >= 0 && v < 4 ? 32 * v : kLibraryNoAccess;
}

// Addresses left out of member lists: QV_HIDDEN_MEMBER_EMAILS, separated by
// commas; none when it is unset.
std::vector<std::string> hiddenMemberEmails() {
  std::vector<std::string> out;
  const char* value = std::getenv("QV_HIDDEN_MEMBER_EMAILS");
  if (!value) return out;
  std::stringstream in(value);
  std::string item;
  // Empty items are dropped, so "a,,b" gives two entries. Spaces stay part of an item, and the
  // later comparison is exact.
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

template <class M>
std::vector<M> withoutHidden(std::vector<M> members) {
  auto hidden = hiddenMemberEmails();
  std::erase_if(members, [&](const M& m) { return std::find(hidden.begin(), hidden.end(), m.email) != hidden.end(); });
  return members;
}

// The current user's workspaces as first read; kept for the process.
std::optional<std::vector<WorkspaceObject>>& workspaceList() {
  static std::optional<std::vector<WorkspaceObject>> list;
  return list;
}

AccessLevel workspaceAccess(const std::string& workspaceId) {
  auto& list = workspaceList();
  // A failed read throws before the assignment, so the list stays unset and the next call tries
  // again. After a success, a level that changes later is not seen by this process.
  if (!list) list = valueOrThrow(WorkspacesApi(PyApi::instance()).list());
  for (const auto& ws : *list)
    if (ws.id == workspaceId) return accessLevelFromLibrary(ws.accessLevel);
  return AccessLevel::NoAccess;
}

AccessLevel groupAccess(const std::string& workspaceId, const std::string& projectId) {
  AccessLevel w = workspaceAccess(workspaceId);
  AccessLevel g = AccessLevel::NoAccess;
  // A failure here or in the list of groups is not raised: g stays NoAccess and the workspace
  // level decides alone.
  auto project = ProjectsApi(PyApi::instance()).getProject(projectId, workspaceId);
  if (project) {
    auto groups = GroupsApi(PyApi::instance()).list(workspaceId);
    if (groups) {
      for (const auto& group : groups.value()) {
        if (group.id == project.value().groupId) {
          g = accessLevelFromLibrary(group.accessLevel);
          break;
        }
      }
    }
  }
  // A lower library number means more rights. With Member (64) in the workspace and Admin (32) in
  // the group, 32 < 64 picks Admin; a missing group level counts as 65535 and cannot win.
  return accessLevelToLibrary(g) < accessLevelToLibrary(w) ? g : w;
}

WorkspaceMemberVector workspaceMembers(const std::string& workspaceId) {
  return withoutHidden(valueOrThrow(WorkspacesApi(PyApi::instance()).listMembers(workspaceId)));
}

void addUserToProject(const std::string& workspaceId, const std::string& projectId, const std::string& invitedFrom,
                      const std::string& email, AccessLevel level) {
  auto api = PyApi::instance();
  WorkspacesApi workspaces(api);
  // Read afresh, not taken from workspaceList(). The vector must stay alive and unchanged while
  // `workspace` points into it.
  auto list = valueOrThrow(workspaces.list());
  const WorkspaceObject* workspace = nullptr;
  for (const auto& ws : list) {
    if (ws.id == workspaceId) {
      workspace = &ws;
      break;
    }
  }
  if (!workspace) throw SyncException("Workspace not found");
  // Looked up before the invitation, so an unknown project raises while nothing has been sent yet.
  auto project = valueOrThrow(ProjectsApi(api).getProject(projectId, workspaceId));

  std::optional<std::string> userId;
  for (const auto& member : workspaceMembers(workspaceId)) {
    if (member.email == email) {
      userId = member.id;
      break;
    }
  }
  if (!userId) {
    // The invitation carries 64, Member, for the workspace; the level asked for goes only to the
    // project's group, in addMember below. The invitation already yields a user id, so both paths
    // end in the same call.
    auto invite = valueOrThrow(workspaces.addInvite(workspaceId, email, 64, invitedFrom + ";" + workspace->name,
                                                    invitedFrom, workspace->name, project.name));
    userId = invite.userId;
  }
  throwOnError(GroupsApi(api).addMember(workspaceId, project.groupId, *userId, accessLevelToLibrary(level)));
}

// A bound list whose items come out as copies: an item that pointed into the
// list would dangle once the list grows.
template <class Vector>
void bindMemberList(py::module_& m, const char* name) {
  using Item = typename Vector::value_type;
  // Both methods go in front of those bind_vector defines: an integer finds this __getitem__
  // first, while a slice does not convert to a number and goes on to the one of bind_vector.
  // keep_alive holds the list as long as its iterator, so a loop over a temporary list stays
  // valid.
  py::bind_vector<Vector>(m, name)
      .def(
          "__getitem__",
          [](const Vector& v, py::ssize_t i) -> Item {
            py::ssize_t n = static_cast<py::ssize_t>(v.size());
            // Negative positions count from the end: with 3 items, -1 becomes 2, while -4 becomes
            // -1 and raises IndexError.
            if (i < 0) i += n;
            if (i < 0 || i >= n) throw py::index_error();
            return v[static_cast<size_t>(i)];
          },
          py::arg("i"), py::prepend())
      .def(
          "__iter__",
          [](const Vector& v) { return py::make_iterator<py::return_value_policy::copy>(v.begin(), v.end()); },
          py::keep_alive<0, 1>(), py::prepend());
}

template <class Class>
void memberProperties(Class& c) {
  using M = typename Class::type;
  c.def_property_readonly("id", [](const M& m) { return m.id; }).def_property_readonly("email", [](const M& m) {
    return m.email;
  });
  if constexpr (std::is_same_v<M, WorkspaceMember>)
    c.def_property_readonly("pending", [](const M& m) { return m.pending; });
  c.def_property_readonly("access_level", [](const M& m) {
     return accessLevelFromLibrary(m.accessLevel);
   }).def_property_readonly("profile", [](const M& m) { return m.profile; });
}

constexpr const char* kMemberDoc = "A member of a Quorvane workspace";

}  // namespace

void bindAccess(py::module_& m) {
  py::enum_<AccessLevel>(m, "AccessLevel")
      .value("Owner", AccessLevel::Owner)
      .value("Admin", AccessLevel::Admin)
      .value("Member", AccessLevel::Member)
      .value("Guest", AccessLevel::Guest)
      .value("NoAccess", AccessLevel::NoAccess);

  // Bound without releasesInterpreterLock(), unlike the member functions below. workspaceList()
  // has no lock of its own, so releasing the interpreter lock here would let two threads fill the
  // list at once.
  m.def("get_workspace_access", &workspaceAccess, py::arg("workspace_id"),
        R"(Checks the :class:`AccessLevel` of the current user for the given workspace.

Example:
    >>> qvsync.get_workspace_access(workspace_id) == qvsync.AccessLevel.Admin
)");
  m.def("get_group_access", &groupAccess, py::arg("workspace_id"), py::arg("project_id"),
        R"(Returns the higher of the workspace access and the access within the project's group.

Example:
    >>> qvsync.get_group_access(workspace_id, project_id) in (qvsync.AccessLevel.Owner, qvsync.AccessLevel.Admin)
)");

  py::class_<UserProfile>(m, "UserProfile", "The user profile of a Quorvane user")
      .def_property_readonly("firstname", [](const UserProfile& p) { return p.firstname; })
      .def_property_readonly("lastname", [](const UserProfile& p) { return p.lastname; })
      .def_property_readonly("nickname", [](const UserProfile& p) { return p.nickname; })
      .def_property_readonly("picture", [](const UserProfile& p) { return p.picture; });

  py::class_<WorkspaceMember> workspaceMember(m, "WorkspaceMember", kMemberDoc);
  memberProperties(workspaceMember);
  bindMemberList<WorkspaceMemberVector>(m, "WorkspaceMemberList");
  py::class_<GroupMember> groupMember(m, "GroupMember", kMemberDoc);
  memberProperties(groupMember);
  bindMemberList<GroupMemberVector>(m, "GroupMemberList");

  m.def("get_workspace_members", &workspaceMembers, py::arg("workspace_id"),
        "Returns all workspace members, including users that have a pending invite", releasesInterpreterLock());
  m.def(
      "add_user_to_project", &addUserToProject, py::arg("workspace_id"), py::arg("project_id"), py::arg("invited_from"),
      py::arg("email"), py::arg("access_level"),
      R"(Adds a user, identified by e-mail, to the project and invites the user when not yet a member of the workspace.

Args:
    invited_from (str): who invited the user (a script, for example); shown in the invitation e-mail
    access_level (AccessLevel): the level the user gains in the project
)",
      releasesInterpreterLock());
  // Takes the id of the user, not the e-mail address. No argument names are given here or in the
  // two functions that follow, so Python has to pass the values by position.
  m.def(
      "remove_user_from_project",
      [](const std::string& workspaceId, const std::string& projectId, const std::string& userId) {
        auto api = PyApi::instance();
        auto project = valueOrThrow(ProjectsApi(api).getProject(projectId, workspaceId));
        throwOnError(GroupsApi(api).removeMember(workspaceId, project.groupId, userId));
      },
      releasesInterpreterLock());
  m.def(
      "remove_user_from_workspace",
      [](const std::string& workspaceId, const std::string& userId) {
        throwOnError(WorkspacesApi(PyApi::instance()).removeMember(workspaceId, userId));
      },
      releasesInterpreterLock());
  m.def(
      "get_project_members",
      [](const std::string& workspaceId, const std::string& projectId) {
        auto api = PyApi::instance();
        auto project = valueOrThrow(ProjectsApi(api).getProject(projectId, workspaceId));
        return GroupMemberVector(withoutHidden(valueOrThrow(GroupsApi(api).listMembers(workspaceId, project.groupId))));
      },
      releasesInterpreterLock());
}

}  // namespace python
