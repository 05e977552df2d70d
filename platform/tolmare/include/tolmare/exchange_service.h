#pragma once
// ExchangeService: a project's records as text, and back into a new project.
//
// The exported text is JSON: the project's name, description and metadata,
// its timeline channel, its members (user id and access level) and the
// files and folders of its registry that exist on disk, each with its
// metadata, comments, folder icon and version control. Files themselves are
// not part of it: they travel with the project folder.

#include "tolmare/api.h"
#include "tolmare/records.h"
#include "tolmare/result.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvsync {

class ExchangeService {
 public:
  explicit ExchangeService(std::shared_ptr<Api> api);

  // The project (known in its workspace: not_found) as exported text.
  // `path` is the project's folder on this machine (invalid_argument when
  // it is empty or not the folder the project is recorded at); only
  // registered objects found below it are exported. `userIds` narrows the
  // exported members to those listed; without it every member goes.
  Result<std::string> exportProject(const ProjectObject& project, const std::string& path,
                                    const std::optional<std::vector<std::string>>& userIds);

  // A new project in `workspaceId` at the folder `path` (created when
  // missing) from exported text: new ids for the project and its objects,
  // the exported records carried over; exported members join when they are
  // members of the target workspace. invalid_argument for text that is no
  // export (or names a path that leaves the project); errors of
  // ProjectsApi::createProject otherwise. A project created before a
  // later step failed is removed again (its folder stays).
  Status importProject(const std::string& data, const std::string& path, const std::string& workspaceId);

 private:
  std::shared_ptr<Api> api_;
};

}  // namespace qvsync
