#pragma once
// Test control of the sync library: puts users, workspaces and projects into
// the store of the current home directory (TOLMARE_HOME), signs an account in,
// plants failures of named operations and holds operations at a gate. What
// it writes to the store is seen by every process that uses the same home;
// gates work in the process that holds them.
//
// Not part of the library's API for programs: tests only.

#include "tolmare/records.h"
#include "tolmare/result.h"

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvsync::control {

// A new user with a new user workspace. Ids are generated. Fails with
// SyncError::invalid_argument when the e-mail is empty or already known.
Result<UserObject> addUser(const std::string& email, const UserProfile& profile = {});

// A new workspace; its id is returned.
Result<std::string> addWorkspace(const std::string& name);

// Stores the project (a new id when `project.id` is empty) and returns it as
// stored, its path made absolute and normal. Its workspace must exist
// (SyncError::not_found otherwise). A project with a path becomes a real
// project folder: the folder is created when missing and gets its hidden
// project marker, as a project created through the library has.
Result<ProjectObject> addProject(ProjectObject project);

// Makes the user a member of the workspace (or of the group, which is
// created in the workspace when missing), with a library access level.
Status addWorkspaceMember(const std::string& workspaceId, const std::string& userId, int accessLevel, bool pending);
Status addGroupMember(const std::string& workspaceId, const std::string& groupId, const std::string& userId,
                      int accessLevel);

// What the store keeps of the file or folder at `path` (registered or not):
// the texts of its comments in order (an absent text as nothing), and
// whether version control is on.
Result<std::vector<std::optional<std::string>>> comments(const std::string& path);
Result<bool> versionControlled(const std::string& path);

// Locks the file or folder at `path` (inside a project folder; registered
// when it is not yet) for the user `ownerId`; returns the lock's id. The
// entry need not exist on disk.
Result<std::string> addLock(const std::string& path, ObjectType kind, const std::string& ownerId,
                            const std::optional<std::string>& description,
                            const std::unordered_map<std::string, std::string>& metadata);

// Signs the account in on this machine, with the endpoints it signed in to.
Status signIn(const std::string& email, const std::string& api, const std::string& grpcApi);
Status signOut();

// The version text the backend reports.
Status setServerVersion(const std::string& version);

// The daemon path kept in the library's settings.
Status setDaemonPath(const std::string& path);

// The time (Unix seconds) that searches of this process take as now for
// relative dates (today, next week, ...); nothing goes back to the system's
// clock.
void setClock(std::optional<int64_t> seconds);

// A planned failure of one operation (for example "AccountApi::getUser").
struct PlannedFailure {
  int times = 1;  // how many calls fail; 0 removes the plan
  int after = 0;  // calls that succeed first
  SyncError code = SyncError::internal;
  std::optional<std::string> message;  // a free text in place of the code's text
};
// The next `after` calls of `operation` succeed, then `times` calls fail
// before doing anything. Replaces an earlier plan of the same operation.
Status failOperation(const std::string& operation, const PlannedFailure& plan);
// The next `times` calls of `operation` fail with `code`.
Status failOperation(const std::string& operation, int times, SyncError code);
// How many planted failures of `operation` are left.
Result<int> remainingFailures(const std::string& operation);

// From now on, calls of `operation` in this process wait at its start (with
// no store handle open) until releaseOperation, or until the call is
// cancelled through its own Cancellation.
void holdOperation(const std::string& operation);
void releaseOperation(const std::string& operation);
// Waits until `count` calls of `operation` wait at its gate; false when
// `limit` passed first.
bool waitUntilHeld(const std::string& operation, int count, std::chrono::milliseconds limit);
// Releases every held operation.
void releaseAll();

// How long the message service of this process waits for the daemon (10 s
// unless set here).
void setIpcTimeout(std::chrono::milliseconds timeout);

}  // namespace qvsync::control
