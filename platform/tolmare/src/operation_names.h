/*
 * Gives operations fixed text names that their code hands over on entry, so that a failure planted
 * under a name meets the operation that carries it. In the projects code a constant goes either to
 * enterOperation, ahead of the method's own checks, or to runOperation together with the kind of
 * database access and the body to run. The constants hold no state and have no order among them. A
 * new operation needs both a constant here and a call that passes it, since the constant alone has
 * no effect.
 */
#pragma once
// Names under which failures can be planted for an operation (see the test
// control). Each fallible operation checks its name before doing any work.

namespace qvsync::detail::op {

// Being inline, each name is one variable shared by all the source files that include this header;
// constexpr makes the pointer constant as well as the characters behind it.
inline constexpr const char* kCreateFromAuthenticatedUser = "Api::createFromAuthenticatedUser";
inline constexpr const char* kGetUser = "AccountApi::getUser";
inline constexpr const char* kGetVersion = "SystemApi::getVersion";
inline constexpr const char* kStartDaemon = "DaemonLauncher::start";
// Both createProject overloads meet this name once: the short one forwards to the long one, which
// enters the operation before it looks at its arguments.
inline constexpr const char* kCreateProject = "ProjectsApi::createProject";
// Goes to runOperation with write access, so it stands for the membership check, both deletes and
// the removal of the marker as one operation.
inline constexpr const char* kDeleteProject = "ProjectsApi::deleteProject";
inline constexpr const char* kListProjects = "ProjectsApi::listProjects";
// Stands for pointing an existing project record at a folder and writing the marker there; no
// project record is added under this name.
inline constexpr const char* kCreateProjectFile = "ProjectsApi::createProjectFile";
// isProject opens no transaction and so passes this name to enterOperation directly. The plain and
// the recursive question share it.
inline constexpr const char* kIsProject = "ProjectsApi::isProject";
// Also met by getProjectByPath, which has no name of its own and calls getProjectForPath. A
// failure planted here reaches both, and the former passes it on unless it is path_in_no_project.
inline constexpr const char* kGetProjectForPath = "ProjectsApi::getProjectForPath";
inline constexpr const char* kGetProject = "ProjectsApi::getProject";
inline constexpr const char* kSetProjectMetadata = "ProjectsApi::setProjectMetadata";
// Files and folders have separate names for identifying, copying and renaming, so a failure can be
// planted for one kind and not the other.
inline constexpr const char* kIdentifyFile = "ObjectApi::identifyFile";
inline constexpr const char* kIdentifyFolder = "ObjectApi::identifyFolder";
inline constexpr const char* kResolvePath = "ObjectApi::resolvePath";
inline constexpr const char* kSetFolderIcon = "ObjectApi::setFolderIcon";
inline constexpr const char* kCopyFile = "CopyService::copyFile";
inline constexpr const char* kCopyFolder = "CopyService::copyFolder";
inline constexpr const char* kRenameFile = "CopyService::renameFile";
inline constexpr const char* kRenameFolder = "CopyService::renameFolder";
inline constexpr const char* kCopyFromTemplate = "CopyService::copyFromTemplate";
inline constexpr const char* kCommentFile = "IncVersionServiceHelperApi::commentFile";
inline constexpr const char* kGetNextVersionName = "IncVersionServiceHelperApi::getNextVersionName";
inline constexpr const char* kCreateNextVersion = "IncVersionServiceHelperApi::createNextVersion";
inline constexpr const char* kToggleVersionControl = "IncVersionServiceHelperApi::toggleVersionControl";
// This name and the next differ only before the double colon, so the class part is needed to tell
// workspace members from group members. The two list names further down are alike in the same way.
inline constexpr const char* kListWorkspaceMembers = "WorkspacesApi::listMembers";
inline constexpr const char* kListGroupMembers = "GroupsApi::listMembers";

inline constexpr const char* kIpcSubscribe = "IpcApi::subscribe";
inline constexpr const char* kIpcHasMessages = "IpcApi::hasMessages";
inline constexpr const char* kIpcTryGetMessage = "IpcApi::tryGetMessage";
inline constexpr const char* kIpcPublish = "IpcApi::publish";
inline constexpr const char* kIpcUnsubscribe = "IpcApi::unsubscribe";
inline constexpr const char* kListWorkspaces = "WorkspacesApi::list";
inline constexpr const char* kAddInvite = "WorkspacesApi::addInvite";
inline constexpr const char* kRemoveWorkspaceMember = "WorkspacesApi::removeMember";
inline constexpr const char* kListGroups = "GroupsApi::list";
inline constexpr const char* kAddGroupMember = "GroupsApi::addMember";
inline constexpr const char* kRemoveGroupMember = "GroupsApi::removeMember";
inline constexpr const char* kGetLocks = "LocksApi::getLocks";
inline constexpr const char* kResolveLockedPaths = "LocksApi::resolveLockedPaths";
inline constexpr const char* kGetUserId = "AccountApi::getUserId";
inline constexpr const char* kCreateCommitTrailer = "CommitTrailersApi::createCommitTrailer";
// The singular name is the beginning of the plural one below it; comparing by prefix would take
// one for the other.
inline constexpr const char* kGetCommitTrailer = "CommitTrailersApi::getCommitTrailer";
inline constexpr const char* kGetCommitTrailers = "CommitTrailersApi::getCommitTrailers";
inline constexpr const char* kDeleteCommitTrailer = "CommitTrailersApi::deleteCommitTrailer";
inline constexpr const char* kUpdateCommitTrailer = "CommitTrailersApi::updateCommitTrailer";
inline constexpr const char* kGetFileObject = "ObjectApi::getFileObject";
inline constexpr const char* kSetThumbnails = "ThumbnailService::setThumbnails";
inline constexpr const char* kGetColorConfig = "ColorApi::getConfig";
inline constexpr const char* kLoadSettings = "SettingsService::load";
// Shared settings have load and serialize names of their own, so planting a failure for them
// leaves the plain settings' names untouched.
inline constexpr const char* kLoadSharedSettings = "SharedSettingsService::load";
inline constexpr const char* kSerializeSettings = "SettingsService::serialize";
inline constexpr const char* kSerializeSharedSettings = "SharedSettingsService::serialize";
inline constexpr const char* kAddJournalEntry = "JournalEntryCreator::addJournalEntry";
inline constexpr const char* kAddChannel = "TimelineApi::addChannel";
inline constexpr const char* kUpdateChannel = "TimelineApi::updateChannel";
inline constexpr const char* kRemoveChannel = "TimelineApi::removeChannel";
inline constexpr const char* kGetChannel = "TimelineApi::getChannel";
inline constexpr const char* kExportProject = "ExchangeService::exportProject";
inline constexpr const char* kImportProject = "ExchangeService::importProject";

// Attribute databases, definitions and cells; task lists and tasks.
inline constexpr const char* kGetDatabase = "DatabaseApi::getDatabase";
inline constexpr const char* kGetFolderDatabase = "DatabaseApi::getFolderDatabase";
inline constexpr const char* kCreateDatabase = "DatabaseApi::createDatabase";
inline constexpr const char* kUpdateDatabase = "DatabaseApi::updateDatabase";
inline constexpr const char* kGetActiveDatabaseView = "DatabaseApi::getActiveDatabaseView";
inline constexpr const char* kGetFields = "DatabaseApi::getFields";
inline constexpr const char* kGetField = "DatabaseApi::getField";
inline constexpr const char* kCreateField = "DatabaseApi::createField";
inline constexpr const char* kUpdateField = "DatabaseApi::updateField";
inline constexpr const char* kCopyField = "DatabaseApi::copyField";
inline constexpr const char* kAddFieldToDatabase = "DatabaseApi::addFieldToDatabase";
inline constexpr const char* kIdentifyCell = "DatabaseApi::identifyCell";
inline constexpr const char* kGetCell = "DatabaseApi::getCell";
inline constexpr const char* kUpdateCell = "DatabaseApi::updateCell";
inline constexpr const char* kUpdateCellAndTimeline = "DatabaseApi::updateCellAndTimeline";
inline constexpr const char* kCreateTaskDatabase = "TaskApi::createTaskDatabase";
// The two names that follow begin with this whole text, so only a comparison of full names keeps
// the three apart.
inline constexpr const char* kGetTaskDatabase = "TaskApi::getTaskDatabase";
inline constexpr const char* kGetTaskDatabaseByName = "TaskApi::getTaskDatabaseByName";
inline constexpr const char* kGetTaskDatabases = "TaskApi::getTaskDatabases";
inline constexpr const char* kDeleteTaskDatabase = "TaskApi::deleteTaskDatabase";
inline constexpr const char* kAddTask = "TaskApi::addTask";
inline constexpr const char* kGetTask = "TaskApi::getTask";
inline constexpr const char* kGetTasks = "TaskApi::getTasks";
inline constexpr const char* kSetTaskName = "TaskApi::setTaskName";
inline constexpr const char* kDeleteTask = "TaskApi::deleteTask";
inline constexpr const char* kCopyTask = "TaskApi::copyTask";
inline constexpr const char* kSetTaskIcons = "TaskApi::setTaskIcons";
inline constexpr const char* kGetFolderObject = "ObjectApi::getFolderObject";
// Differs from kGetCell only in the class part, "DatabaseApiHelper" against "DatabaseApi"; a
// failure planted under one name is not planted under the other.
inline constexpr const char* kHelperGetCell = "DatabaseApiHelper::getCell";
inline constexpr const char* kHelperSetCell = "DatabaseApiHelper::setCell";
// Names the batch step as an operation; the query has a separate name below, so the two can be
// addressed independently.
inline constexpr const char* kAttributeSearchNextBatch = "AttributeSearch::nextBatch";
// Not an operation of its own: the gate a search's query passes while it
// runs, with a read connection open (tests hold a query in flight with it).
inline constexpr const char* kAttributeSearchQuery = "AttributeSearch::query";
}  // namespace qvsync::detail::op
