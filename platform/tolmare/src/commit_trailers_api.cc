/*
 * Keeps links between projects and issues as rows of commit_trailers, with the whole linked issue
 * held as one JSON text. Each public call passes runOperation an operation name, a read or write
 * access and a lambda that does its SQL on the Transaction it is given. A trailer row is tied to a
 * workspace only through its project, so reads join projects, and writes check the workspace first
 * because their own statements do not mention it. Issues pass through issueText on the way in and
 * issueOf on the way out.
 */
#include "tolmare/commit_trailers_api.h"

#include "json_forms.h"
#include "operation_names.h"
#include "store.h"

#include <nlohmann/json.hpp>

namespace qvsync {

using detail::Access;
using detail::Statement;
using detail::Transaction;

namespace {

// The issue as stored: a JSON object; NULL for none.
std::string issueText(const LinkedIssue& issue) {
  // These keys must stay the same as the ones issueOf looks up: a key renamed on one side only
  // would read back as an empty string.
  nlohmann::json j = {{"integration_tag", issue.integration_tag},
                      {"issue_key", issue.issue_key},
                      {"issue_id", issue.issue_id},
                      {"issue_url", issue.issue_url},
                      {"issue_name", issue.issue_name},
                      {"issue_type", issue.issue_type},
                      {"provider_data", issue.provider_data}};
  // A text that is no valid UTF-8 keeps its valid parts; each bad byte
  // becomes U+FFFD.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads leniently: a NULL column, malformed JSON or JSON that is not an object all give nullopt,
// so the trailer still loads, just without an issue.
std::optional<LinkedIssue> issueOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // With exceptions turned off, a parse failure yields a discarded value, which the is_object test
  // below rejects.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  LinkedIssue issue;
  // A missing key or a value of another type becomes an empty string, so {"issue_key": 7} gives an
  // empty issue_key and leaves the other fields intact.
  auto field = [&](const char* name) {
    return j.contains(name) && j[name].is_string() ? j[name].get<std::string>() : "";
  };
  issue.integration_tag = field("integration_tag");
  issue.issue_key = field("issue_key");
  issue.issue_id = field("issue_id");
  issue.issue_url = field("issue_url");
  issue.issue_name = field("issue_name");
  issue.issue_type = field("issue_type");
  // Entries that are not strings are dropped one by one: {"a": "x", "b": 1} keeps only a.
  if (j.contains("provider_data") && j["provider_data"].is_object())
    for (auto& [k, v] : j["provider_data"].items())
      if (v.is_string()) issue.provider_data.emplace(k, v.get<std::string>());
  return issue;
}

}  // namespace

namespace detail {
// These two give code outside this source file the same stored form, so that both sides read and
// write linked issues alike.
std::optional<LinkedIssue> trailerIssueOf(const std::optional<std::string>& text) { return issueOf(text); }
std::string trailerIssueText(const LinkedIssue& issue) { return issueText(issue); }
}  // namespace detail

namespace {

constexpr const char* kSelectTrailer =
    "SELECT t.id, t.project_id, t.linked_issue FROM commit_trailers AS t JOIN projects AS p ON p.id = t.project_id "
    "WHERE p.workspace_id = ?1 AND t.id = ?2";

// An empty optional means no such trailer in the workspace, or one in another project when
// projectId is given; an error means the query itself failed.
Result<std::optional<CommitTrailer>> loadTrailer(Transaction& tx, const std::string& workspaceId, const std::string& id,
                                                 const std::optional<std::string>& projectId = std::nullopt) {
  Statement st(tx.db(), kSelectTrailer);
  st.bind(1, workspaceId).bind(2, id);
  int rc = st.step();
  if (rc == SQLITE_DONE) return std::optional<CommitTrailer>();
  if (rc != SQLITE_ROW) return detail::storeError();
  CommitTrailer t{st.text(0), st.text(1), {issueOf(st.optionalText(2))}};
  if (projectId && t.project_id != *projectId) return std::optional<CommitTrailer>();
  return std::optional<CommitTrailer>(std::move(t));
}

// not_found when the workspace has no trailer `id`.
Status requireTrailer(Transaction& tx, const std::string& workspaceId, const std::string& id) {
  // No project is passed, so a trailer of any project in the workspace is accepted.
  TOLMARE_ASSIGN_OR_RETURN(auto found, loadTrailer(tx, workspaceId, id));
  if (!found) return make_error_code(SyncError::not_found);
  return outcome::success();
}

}  // namespace

CommitTrailersApi::CommitTrailersApi(std::shared_ptr<Api> /*api*/) {}

Result<CommitTrailer> CommitTrailersApi::createCommitTrailer(const std::string& workspaceId,
                                                             const std::string& projectId, const LinkedIssue& issue) {
  return detail::runOperation(
      detail::op::kCreateCommitTrailer, Access::write, [&](Transaction& tx) -> Result<CommitTrailer> {
        // The insert below carries no workspace, so this query is what ties the new trailer to a
        // project of workspaceId.
        Statement project(tx.db(), "SELECT 1 FROM projects WHERE id = ? AND workspace_id = ?");
        project.bind(1, projectId).bind(2, workspaceId);
        int rc = project.step();
        if (rc == SQLITE_DONE) return make_error_code(SyncError::not_found);
        if (rc != SQLITE_ROW) return detail::storeError();
        CommitTrailer t{detail::newId(), projectId, {issue}};
        Statement st(tx.db(), "INSERT INTO commit_trailers (id, project_id, linked_issue) VALUES (?, ?, ?)");
        TOLMARE_RETURN_IF_ERROR(st.bind(1, t.id).bind(2, projectId).bind(3, issueText(issue)).run());
        // Returns the issue as passed in; a later read comes from the JSON, where invalid UTF-8
        // bytes have been replaced.
        return t;
      });
}

Result<std::optional<CommitTrailer>> CommitTrailersApi::getCommitTrailer(const std::string& workspaceId,
                                                                         const std::string& projectId,
                                                                         const std::string& id) {
  return detail::runOperation(detail::op::kGetCommitTrailer, Access::read,
                              [&](Transaction& tx) { return loadTrailer(tx, workspaceId, id, projectId); });
}

Result<std::vector<CommitTrailer>> CommitTrailersApi::getCommitTrailers(const std::string& workspaceId,
                                                                        const std::string& projectId,
                                                                        const std::vector<std::string>& ids) {
  return detail::runOperation(detail::op::kGetCommitTrailers, Access::read,
                              [&](Transaction& tx) -> Result<std::vector<CommitTrailer>> {
                                std::vector<CommitTrailer> out;
                                // Runs one query per id and keeps the order of ids. Unknown ids
                                // are skipped, so the result can be shorter than the request and
                                // cannot be matched to it by index; a repeated id gives a repeated
                                // trailer.
                                for (const auto& id : ids) {
                                  TOLMARE_ASSIGN_OR_RETURN(auto t, loadTrailer(tx, workspaceId, id, projectId));
                                  if (t) out.push_back(std::move(*t));
                                }
                                return out;
                              });
}

Status CommitTrailersApi::deleteCommitTrailer(const std::string& workspaceId, const std::string& id) {
  return detail::runOperation(detail::op::kDeleteCommitTrailer, Access::write, [&](Transaction& tx) -> Status {
    // The DELETE matches on id alone, so this check must come first to keep it within the
    // workspace. It also supplies not_found, as SQLite treats deleting no rows as success.
    TOLMARE_RETURN_IF_ERROR(requireTrailer(tx, workspaceId, id));
    Statement st(tx.db(), "DELETE FROM commit_trailers WHERE id = ?");
    return st.bind(1, id).run();
  });
}

Status CommitTrailersApi::updateCommitTrailer(const std::string& workspaceId, const std::string& id,
                                              const LinkedIssue& issue) {
  return detail::runOperation(detail::op::kUpdateCommitTrailer, Access::write, [&](Transaction& tx) -> Status {
    TOLMARE_RETURN_IF_ERROR(requireTrailer(tx, workspaceId, id));
    // Replaces the whole stored issue rather than merging fields: provider_data entries absent
    // from the new issue are gone. The trailer keeps its id and project.
    Statement st(tx.db(), "UPDATE commit_trailers SET linked_issue = ? WHERE id = ?");
    return st.bind(1, issueText(issue)).bind(2, id).run();
  });
}

}  // namespace qvsync
