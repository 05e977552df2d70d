#pragma once
// CommitTrailersApi: records of a project that carry an issue of an outside
// issue tracker.

#include "tolmare/api.h"
#include "tolmare/result.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvsync {

struct LinkedIssue {
  std::string integration_tag;
  std::string issue_key;
  std::string issue_id;
  std::string issue_url;
  std::string issue_name;
  std::string issue_type;
  std::unordered_map<std::string, std::string> provider_data;
};

struct CommitTrailerProps {
  std::optional<LinkedIssue> linked_issue;
};

struct CommitTrailer {
  std::string id;
  std::string project_id;
  CommitTrailerProps props;
};

// A trailer is addressed by its id; it belongs to the workspace of its
// project, and a trailer of another workspace is not found.
class CommitTrailersApi {
 public:
  explicit CommitTrailersApi(std::shared_ptr<Api> api);

  // not_found unless the workspace has the project.
  Result<CommitTrailer> createCommitTrailer(const std::string& workspaceId, const std::string& projectId,
                                            const LinkedIssue& issue);
  // Nothing when the project has no trailer with that id.
  Result<std::optional<CommitTrailer>> getCommitTrailer(const std::string& workspaceId, const std::string& projectId,
                                                        const std::string& id);
  // The project's trailers among `ids`, in the order of `ids`; unknown ids
  // are left out.
  Result<std::vector<CommitTrailer>> getCommitTrailers(const std::string& workspaceId, const std::string& projectId,
                                                       const std::vector<std::string>& ids);
  // not_found when the workspace has no trailer with that id.
  Status deleteCommitTrailer(const std::string& workspaceId, const std::string& id);
  Status updateCommitTrailer(const std::string& workspaceId, const std::string& id, const LinkedIssue& issue);
};

}  // namespace qvsync
