#pragma once
// Test control of the sync library: puts users, workspaces and projects into
// the store of the current home directory (TOLMARE_HOME), signs an account in,
// and plants failures of named operations. What it writes is seen by every
// process that uses the same home.
//
// Not part of the library's API for programs: tests only.

#include "tolmare/records.h"
#include "tolmare/result.h"

#include <string>

namespace qvsync::control {

// A new user with a new user workspace. Ids are generated. Fails with
// SyncError::invalid_argument when the e-mail is empty or already known.
Result<UserObject> addUser(const std::string& email, const UserProfile& profile = {});

// A new workspace; its id is returned.
Result<std::string> addWorkspace(const std::string& name);

// Stores the project (a new id when `project.id` is empty) and returns it as
// stored. Its workspace must exist (SyncError::not_found otherwise).
Result<ProjectObject> addProject(ProjectObject project);

// Signs the account in on this machine, with the endpoints it signed in to.
Status signIn(const std::string& email, const std::string& api, const std::string& grpcApi);
Status signOut();

// The version text the backend reports.
Status setServerVersion(const std::string& version);

// The daemon path kept in the library's settings.
Status setDaemonPath(const std::string& path);

// The next `times` calls of `operation` (for example "AccountApi::getUser")
// fail with `code` before doing anything. `times` 0 removes the failure.
Status failOperation(const std::string& operation, int times, SyncError code);
// How many planted failures of `operation` are left.
Result<int> remainingFailures(const std::string& operation);

}  // namespace qvsync::control
