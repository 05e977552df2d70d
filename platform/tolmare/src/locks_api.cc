/*
 * Reads locks from the store and turns them into LockObjects, in two separate read operations.
 * Listing fills in everything but the path and puts the locked object's id in parentId. Resolving
 * takes such locks, looks each object up by that id and fills in its path on disk. Neither
 * operation writes to the store.
 */
#include "tolmare/locks_api.h"

#include "operation_names.h"
#include "store.h"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace qvsync {

using detail::Access;
using detail::Statement;
using detail::Transaction;

namespace {

// Keeps only the string members of a JSON object: {"a": "x", "n": 3} gives just a. The false
// passed to parse turns exceptions off, so malformed text becomes a discarded value, which is no
// object and gives an empty map.
std::unordered_map<std::string, std::string> textMap(const std::string& text) {
  std::unordered_map<std::string, std::string> out;
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return out;
  for (auto& [k, v] : json.items())
    if (v.is_string()) out.emplace(k, v.get<std::string>());
  return out;
}

}  // namespace

LocksApi::LocksApi(std::shared_ptr<Api> /*api*/) {}

Result<std::vector<LockObject>> LocksApi::getLocks(const std::string& workspaceId,
                                                   const std::optional<ProjectObject>& project) {
  return detail::runOperation(
      detail::op::kGetLocks, Access::read, [&](Transaction& tx) -> Result<std::vector<LockObject>> {
        Statement st(
            tx.db(),
            "SELECT l.id, p.workspace_id, l.object_id, o.kind, l.metadata, l.description, p.id, l.owner_id "
            "FROM locks AS l JOIN objects AS o ON o.id = l.object_id JOIN projects AS p ON p.id = o.project_id "
            "WHERE p.workspace_id = ?1 AND (?2 IS NULL OR p.id = ?2) ORDER BY l.rowid");
        st.bind(1, workspaceId);
        // A null ?2 switches the project filter off, so the locks of the whole workspace are
        // returned.
        if (project) {
          st.bind(2, project->id);
        } else {
          st.bindNull(2);
        }
        std::vector<LockObject> out;
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) {
          LockObject lock;
          lock.id = st.text(0);
          lock.workspaceId = st.text(1);
          lock.parentId = st.text(2);
          lock.type = static_cast<ObjectType>(st.integer(3));
          lock.kind = static_cast<int32_t>(lock.type);
          lock.metadata = textMap(st.text(4));
          lock.description = st.optionalText(5);
          lock.projectId = st.text(6);
          lock.ownerId = st.text(7);
          out.push_back(std::move(lock));
        }
        if (rc != SQLITE_DONE) return detail::storeError();
        return out;
      });
}

Result<std::vector<LockObject>> LocksApi::resolveLockedPaths(std::vector<LockObject> locks,
                                                             const ProjectObject& project) {
  return detail::runOperation(
      detail::op::kResolveLockedPaths, Access::read, [&](Transaction& tx) -> Result<std::vector<LockObject>> {
        for (auto& lock : locks) {
          Statement st(tx.db(),
                       "SELECT p.id, p.path, o.path FROM objects AS o JOIN projects AS p ON p.id = o.project_id "
                       "WHERE o.id = ?");
          st.bind(1, lock.parentId);
          int rc = st.step();
          // A lock whose object is not in the store stays in the result with its path untouched.
          if (rc == SQLITE_DONE) continue;
          if (rc != SQLITE_ROW) return detail::storeError();
          // The caller's path for its own project wins over the stored one; a lock in another
          // project uses the stored path.
          std::optional<std::string> root =
              st.text(0) == project.id && project.path ? project.path : st.optionalText(1);
          if (!root) continue;
          std::string relative = st.text(2);
          std::filesystem::path path(*root);
          // "." stands for the project folder itself. Appending it to /p would normalise to "/p/",
          // with a trailing slash.
          if (relative != ".") path /= relative;
          lock.path = path.lexically_normal().string();
        }
        return std::move(locks);
      });
}

}  // namespace qvsync
