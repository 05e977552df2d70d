/*
 * Keeps a workspace's documents in the local_documents table, answers reads from it and reconciles
 * it with the backend. Edits meet in Update, which sends them online or applies them to the local
 * rows, depending on the store's mode; Create and Delete build commands for it. Push replays rows
 * changed offline. Pull and Rescan fetch remote documents and hand them to SyncRemote, which
 * decides whether the remote copy, or its deletion, replaces the local row. An ordinary
 * incremental pull starts from the highest synced_at of the repository's rows, so the value stored
 * there steers later pulls.
 */
#include "mirr/database/documents.h"

#include "mirr/database/database.h"
#include "mirr/database/nfc.h"
#include "mirr/database/objects.h"
#include "mirr/database/remote.h"
#include "mirr/database/sync.h"
#include "mirr/errs/errs.h"
#include "mirr/logging/logging.h"
#include "record_kinds.h"
#include "replay.h"
#include "srvc/pb/any.h"
#include "srvc/records/uuid.h"
#include "store_internal.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <unordered_set>

namespace mirr::database {
namespace {

using Json = nlohmann::json;

// The document filters' content test: every entry a JSON string member of
// the content equal to the filter value after NFC of both.
srvc::base::Result<bool> MatchesDocumentContent(const std::string& content,
                                                const google::protobuf::Map<std::string, std::string>& filter) {
  // Stays null for empty content, which then passes an empty filter and fails any other.
  Json j;
  try {
    if (!content.empty()) j = Json::parse(content);
  } catch (const Json::exception& e) {
    return srvc::base::Error(e.what());
  }
  if (!j.is_null() && !j.is_object()) return srvc::base::Error("content is not a JSON object");
  for (const auto& [key, value] : filter) {
    if (!j.is_object()) return false;
    auto it = j.find(key);
    // The filter {"a": "1"} matches {"a": "1", "b": 2} but not {"a": 1}, because a number is no
    // JSON string.
    if (it == j.end() || !it->is_string() || Nfc(it->get_ref<const std::string&>()) != Nfc(value)) return false;
  }
  return true;
}

}  // namespace

// Fails on an id that has no canonical form, so such a document never reaches the table. The
// offline flags are left to the caller, and the deleted mark has no place in the row: SyncRemote
// deals with deletions before it saves.
srvc::base::Result<LocalDocument> MapProtoToLocalDocument(const std::string& repo, const core::Document& document) {
  LocalDocument row;
  QV_ASSIGN_OR_RETURN(auto id, CanonicalID(document.id()));
  QV_ASSIGN_OR_RETURN(auto object, CanonicalID(document.object_id()));
  row.id = std::move(id);
  row.object_id = std::move(object);
  row.repo = repo;
  QV_ASSIGN_OR_RETURN(auto access, MarshalAccessSparse(document.access()));
  row.access = std::move(access);
  if (!document.content_data().empty()) row.content = Nfc(document.content_data());
  row.created_at = document.created_at();
  row.synced_at = document.synced_at();
  row.revision = document.revision();
  return row;
}

// The row's offline_flags do not travel with the document, so a caller cannot tell from the result
// that changes are pending.
srvc::base::Result<core::Document> MapLocalDocumentToProto(const LocalDocument& row) {
  core::Document document;
  QV_ASSIGN_OR_RETURN(auto id, CanonicalID(row.id));
  QV_ASSIGN_OR_RETURN(auto object, CanonicalID(row.object_id));
  document.set_id(id);
  document.set_object_id(object);
  QV_RETURN_IF_ERROR(UnmarshalAccessRules(row.access, document.mutable_access()));
  document.set_content_data(row.content);
  document.set_created_at(row.created_at);
  document.set_synced_at(row.synced_at);
  document.set_revision(row.revision);
  return document;
}

// Stands in for a document that was not found: the id comes back exactly as the caller spelled it,
// with deleted set, so the absence is an answer and not an error.
core::Document NewDefaultDeletedDocument(const std::string& id) {
  core::Document document;
  document.set_id(id);
  document.set_object_id(srvc::records::UUID().String());
  document.set_deleted(true);
  return document;
}

// Rows with synced_at 0, 5 and 9 give 9. Runs on the caller's Sql, so the mark is read under the
// lock the caller already holds.
srvc::base::Result<int64_t> GetDocumentSyncTime(Sql& sql, const std::string& repo) {
  try {
    auto& q = sql.Prepare("SELECT MAX(synced_at) as max_synced_at FROM local_documents WHERE repo = ?");
    q.bind(1, repo);
    if (!q.executeStep()) return int64_t{0};
    return ReadQueryResult(q).MaxSyncedAt;
  } catch (const SQLite::Exception& e) {
    // CheckDbError keeps the corrupt kind on the error. Conn looks for that kind in the returned
    // status to mark the connection broken, so a plain error here would hide the damage from the
    // next Ping.
    return CheckDbError(DbError(e), "");
  }
}

// Overwrites the row's flags with marks instead of adding to them; passing 0 records that nothing
// is pending.
srvc::base::Status SaveLocalDocument(Sql& sql, const std::string& repo, const core::Document& document, int64_t marks,
                                     bool full_sync) {
  QV_ASSIGN_OR_RETURN(auto row, MapProtoToLocalDocument(repo, document));
  row.offline_flags = marks;
  // Without a full sync the row must not raise the repository's mark. A document carrying
  // synced_at 7 is stored with 0, so MAX(synced_at) still reflects the fully synced rows.
  if (!full_sync) row.synced_at = 0;
  return Guard("failed to save local document", [&]() -> srvc::base::Status {
    SaveDocument(sql, row);
    return srvc::base::Status::Ok();
  });
}

// Removes the row whatever its offline flags say, so a caller that cares about pending changes has
// to look at them first. Returns whether there was a row to delete.
srvc::base::Result<bool> DeleteLocalDocument(Sql& sql, const std::string& id) {
  QV_ASSIGN_OR_RETURN(auto canonical, CanonicalID(id));
  return Guard("failed to delete local document", [&]() -> srvc::base::Result<bool> {
    auto& q = sql.Prepare("DELETE FROM local_documents WHERE id = ?");
    q.bind(1, canonical);
    q.exec();
    // SQLite reports the count of the latest finished write on the connection, so this has to be
    // read before another statement changes rows.
    return sql.Changes() > 0;
  });
}

// Works in two stages: SQL narrows by the plain columns, then tags, props, access and content are
// tested in memory on the converted records. An object that passes stays in the answer even when
// its documents all fail the content or access test.
srvc::base::Result<mirrend::SearchDocumentsResponse> ReadOnlyDocuments::Search(
    const mirrend::SearchObjectsRequest::Filters& of, const mirrend::SearchDocumentsRequest::Filters& df) const {
  // A document whose object has no row gets NULL for obj.offline_flags. The comparison is then not
  // true, so the pair drops out despite the LEFT JOIN.
  std::string where = "(obj.offline_flags & 2) == 0 AND (doc.offline_flags & 2) == 0";
  std::vector<std::string> texts;
  std::vector<int64_t> numbers;  // bound after the texts, in order
  auto in = [&](const char* column, const std::vector<std::string>& values) {
    // An empty list means no restriction, not an empty result.
    if (values.empty()) return;
    where += std::string(" AND ") + column + " IN (";
    for (size_t i = 0; i < values.size(); ++i) where += i ? ", ?" : "?";
    where += ")";
    texts.insert(texts.end(), values.begin(), values.end());
  };
  // Placeholders are filled by position, texts first, so each call of `in` has to come before the
  // first call of `bound`. Kinds a and b with a synced_at of 5 give "obj.kind IN (?, ?) AND
  // obj.synced_at >= ?", bound as 1 = a, 2 = b, 3 = 5.
  in("obj.kind", {of.kinds().begin(), of.kinds().end()});
  std::vector<std::string> resources;
  for (const auto& r : of.resources()) resources.push_back(Nfc(r));
  in("obj.resource", resources);
  in("doc.repo", {df.repo_names().begin(), df.repo_names().end()});
  // Rows hold canonical ids, so every spelling of an id finds its documents.
  std::vector<std::string> object_ids;
  for (const auto& id : df.object_ids()) {
    auto canonical = CanonicalID(id);
    // An id that cannot be parsed is kept as it came. Dropping it could leave the list empty, and
    // `in` would then add no condition and let through documents of other objects.
    object_ids.push_back(canonical.ok() ? *canonical : id);
  }
  in("doc.object_id", object_ids);
  auto bound = [&](const char* cond, int64_t v) {
    // Zero stands for no bound. Both ends are inclusive: 5 and 9 keep rows synced at 5 and at 9.
    if (v == 0) return;
    where += std::string(" AND ") + cond;
    numbers.push_back(v);
  };
  bound("obj.synced_at >= ?", of.synced_at());
  bound("obj.synced_at <= ?", of.max_synced_at());
  bound("doc.synced_at >= ?", df.synced_at());
  bound("doc.synced_at <= ?", df.max_synced_at());

  static const std::string kFrom =
      " FROM local_documents AS doc LEFT JOIN local_objects AS obj ON obj.id = doc.object_id WHERE ";
  // Both tables have columns of the same name, so each needs its alias. For "id, repo" and doc,
  // the first round takes "id" and moves start to 4, the second finds no further separator, and
  // the result is "doc.id, doc.repo". The list must be separated by exactly a comma and one space.
  auto prefixed = [](const std::string& columns, const char* alias) {
    std::string out;
    size_t start = 0;
    while (start <= columns.size()) {
      size_t end = columns.find(", ", start);
      if (!out.empty()) out += ", ";
      out +=
          std::string(alias) + "." + columns.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (end == std::string::npos) break;
      start = end + 2;
    }
    return out;
  };
  std::vector<LocalDocument> docs;
  std::vector<LocalObject> objects;
  // Both queries run under one hold of the connection's lock, so no other caller of this
  // connection can write between them and leave documents and objects out of step.
  QV_RETURN_IF_ERROR(store_.conn()->Run([&](Sql& sql) -> srvc::base::Status {
    auto bind = [&](SQLite::Statement& q) {
      int i = 1;
      for (const auto& t : texts) q.bind(i++, t);
      for (auto n : numbers) q.bind(i++, n);
    };
    // Made outside the statement cache: the text varies with the number of filter values, and
    // Prepare would keep an entry for each variant.
    auto qd = sql.Statement("SELECT " + prefixed(DocumentColumns(), "doc") + kFrom + where);
    bind(qd);
    while (qd.executeStep()) docs.push_back(ReadDocument(qd));
    // The join repeats an object for each of its matching documents; the grouping brings that back
    // to one row per object.
    auto qo = sql.Statement("SELECT " + prefixed(ObjectColumns(), "obj") + kFrom + where + " GROUP BY obj.id");
    bind(qo);
    while (qo.executeStep()) objects.push_back(ReadObject(qo));
    return srvc::base::Status::Ok();
  }));

  mirrend::SearchDocumentsResponse answer;
  auto& nodes = *answer.mutable_objects();
  for (const auto& row : objects) {
    QV_ASSIGN_OR_RETURN(auto object, MapLocalObjectToProto(row));
    if (!of.tags().empty() && !MatchesTags(object.tags(), of.tags())) continue;
    if (!of.props().empty()) {
      QV_ASSIGN_OR_RETURN(auto match, MatchesObjectProps(object.props_data(), of.props()));
      if (!match) continue;
    }
    if (!of.access_ids().empty() && !MatchesAccess(object, of.access_ids())) continue;
    const std::string id = object.id();
    *nodes[id].mutable_object() = std::move(object);
  }
  for (const auto& row : docs) {
    auto node = nodes.find(row.object_id);
    // The object was turned away by the tag, prop or access test above, and its documents go with
    // it.
    if (node == nodes.end()) continue;
    QV_ASSIGN_OR_RETURN(auto document, MapLocalDocumentToProto(row));
    if (!df.content().empty()) {
      QV_ASSIGN_OR_RETURN(auto match, MatchesDocumentContent(document.content_data(), df.content()));
      if (!match) continue;
    }
    // Each wanted principal needs a rule of its own: asking for a and b fails on a document with
    // rules for a and c.
    if (!df.access_ids().empty()) {
      bool all = true;
      for (const auto& want : df.access_ids()) {
        bool found = false;
        for (const auto& rule : document.access()) found = found || rule.principal() == want;
        all = all && found;
      }
      if (!all) continue;
    }
    *(*node->second.mutable_repos())[row.repo].add_documents() = std::move(document);
  }
  return answer;
}

// A document that is missing, deleted offline or stored under another repository comes back as a
// default deleted document. An error means that the read or the conversion failed.
srvc::base::Result<core::Document> ReadOnlyDocuments::Get(const std::string& repo, const std::string& id) const {
  auto canonical = CanonicalID(id);
  const std::string key = canonical.ok() ? *canonical : id;
  std::optional<LocalDocument> row;
  auto read = store_.conn()->Run([&](Sql& sql) {
    auto& q = sql.Prepare("SELECT " + DocumentColumns() +
                          " FROM local_documents WHERE (offline_flags & ?) == 0 AND id == ? AND repo = ? LIMIT 1");
    q.bind(1, kOfflineDocumentDelete);
    q.bind(2, key);
    q.bind(3, repo);
    if (q.executeStep()) row = ReadDocument(q);
    return srvc::base::Status::Ok();
  });
  if (!read.ok()) return errs::Internal(read.error(), "");
  if (!row) return NewDefaultDeletedDocument(id);
  return MapLocalDocumentToProto(*row);
}

// Offline and local-only stores share the second path, which works on the local rows. The Get
// passed along reads through Conn::Run and so takes the connection's lock itself.
srvc::base::Result<std::vector<core::Document>> Documents::Update(const std::string& repo, const Commands& commands) {
  const DocumentRecord record{repo};
  if (store_.mode() == StoreMode::kOnline) {
    return UpdateOnline(store_, record, commands, [](std::vector<core::Document>&) {});
  }
  return ApplyLocalBatch(*store_.conn(), record, true, commands, [&](const std::string& id) { return Get(repo, id); });
}

// The commands are complete before Update starts, so a document the builder refuses ends the call
// with none of the batch applied.
srvc::base::Result<std::vector<core::Document>> Documents::Create(const std::string& repo,
                                                                  const std::vector<core::Document>& documents) {
  remote::UpdateDocumentsBuilder builder;
  for (const auto& d : documents) {
    QV_RETURN_IF_ERROR(builder.Create(d));
  }
  return Update(repo, remote::Commands(builder.Build()));
}

// As in Create, an id the builder refuses stops the call before any deletion is applied.
srvc::base::Result<std::vector<core::Document>> Documents::Delete(const std::string& repo,
                                                                  const std::vector<std::string>& ids) {
  remote::UpdateDocumentsBuilder builder;
  for (const auto& id : ids) {
    QV_RETURN_IF_ERROR(builder.Delete(id));
  }
  return Update(repo, remote::Commands(builder.Build()));
}

// An error from ForgetSettledCreates ends the push before the first row is replayed.
srvc::base::Status Documents::Push() {
  static constexpr PushTexts kTexts{"PushOfflineDocuments: started",
                                    "PushOfflineDocuments: changed document count: ", "PushOfflineDocuments: done"};
  QV_RETURN_IF_ERROR(ForgetSettledCreates(*store_.conn(), PushTable::kDocuments, kOfflineDocumentCreate));
  return PushPending<DocumentRecord>(store_, kTexts, [&](const LocalDocument& row) {
    logging::Debugf("{} (obj:{}): changed, flags: {}", row.id, row.object_id, row.offline_flags);
    return ReplayRow<DocumentRecord>(store_, row);
  });
}

// Without incremental the mark stays 0 and the search starts from the beginning. The result is
// what the backend sent, including documents whose local rows were kept.
srvc::base::Result<std::vector<core::Document>> Documents::Pull(const std::string& repo, bool incremental, bool clean) {
  if (store_.mode() == StoreMode::kLocalOnly) return LocalOnlyRefused();
  // Held until the function returns. Rescan takes the same lock, and Connections() hands out one
  // set of locks per store path, so two stores opened on one file share it.
  QV_ASSIGN_OR_RETURN(auto sync, HoldAlone(store_.locks().sync, store_.caller()));
  logging::Debug("PullRemoteDocuments: started", {{"repo", repo}, {"inremental", incremental}, {"clean", clean}});
  // A clean pull empties the repository's synced rows only once the backend
  // has answered; its watermark is the one the pending rows leave.
  int64_t mark = 0;
  if (incremental) {
    QV_RETURN_IF_ERROR(store_.conn()->Run([&](Sql& sql) -> srvc::base::Status {
      if (!clean) {
        QV_ASSIGN_OR_RETURN(auto w, GetDocumentSyncTime(sql, repo));
        mark = w;
        return srvc::base::Status::Ok();
      }
      return PendingSyncTime(sql, PushTable::kDocuments, repo, &mark);
    }));
  }
  logging::Debugf("PullRemoteDocuments: syncing at {}", mark);
  // Must exist before the request goes out: a window begun after the answer would miss online
  // writes made while the search ran.
  const PullWindow window(store_);
  core::SearchStreamDocumentsRequest request;
  request.set_workspace_id(store_.workspace_id());
  request.set_repo_name(repo);
  request.set_sync_at(mark);
  auto received = remote::SearchDocuments(store_.caller(), store_.session(), request);
  // The rows are changed only in the transaction below, so a failed search leaves the repository
  // as it was.
  if (!received.ok()) return received.error();
  logging::Debugf("PullRemoteDocuments: changed {} document count: {}", repo, received->size());
  // Emptying and refilling share one transaction; a failure of the store between them would
  // otherwise leave the repository without its synced rows.
  QV_RETURN_IF_ERROR(store_.conn()->Transaction([&](Sql& sql) -> srvc::base::Status {
    // Online writes answered since the search began hold newer values than
    // its copies: their rows stay, and the conflict rule decides.
    const auto written = window.Written(PushTable::kDocuments);
    if (clean) {
      QV_RETURN_IF_ERROR(DeleteSyncedRows(sql, "DELETE FROM local_documents WHERE repo = ? AND offline_flags = 0",
                                          "failed to delete local document repo", {repo}, written));
    }
    // The store failing ends the pull with nothing of it kept.
    return ApplyEach(
        *received,
        [&](const core::Document& document) -> srvc::base::Status {
          QV_ASSIGN_OR_RETURN(auto removed, RemovedDuringPull(sql, PushTable::kDocuments, written, document.id()));
          // The search may still carry a copy from before the removal, and saving it would bring
          // the document back.
          if (removed) return srvc::base::Status::Ok();
          return SyncRemote(sql, repo, document);
        },
        [&](const core::Document& document) {
          return fmt::format("PullRemoteDocuments: sync failed for {}.{}", repo, document.id());
        });
  }));
  logging::Debug("PullRemoteDocuments: done");
  return received;
}

// Works inside the caller's transaction and opens none of its own. Deletion is checked first, so
// it skips the conflict rule that can keep a local row.
srvc::base::Status Documents::SyncRemote(Sql& tx, const std::string& repo, const core::Document& document) {
  const std::vector<logging::Field> fields = {
      {"repo", repo}, {"workspace", store_.workspace_id()}, {"doc", document.id()}, {"syncedAt", document.synced_at()}};
  QV_ASSIGN_OR_RETURN(auto id, CanonicalID(document.id()));
  QV_ASSIGN_OR_RETURN(
      auto local, ReadLocalState(tx, PushTable::kDocuments, id, "failed to check local document for offline changes"));
  if (document.deleted()) {
    // Pending changes do not hold back a remote deletion; the warning records their flags before
    // the row is gone.
    if (local.has_value() && local->marks != 0) {
      std::vector<logging::Field> warn = fields;
      warn.push_back({"flags", local->marks});
      logging::Log(logging::Level::kWarn, "SyncRemoteDocument: remote delete drops pending offline changes", warn);
    }
    QV_ASSIGN_OR_RETURN(auto existed, DeleteLocalDocument(tx, id));
    logging::Log(logging::Level::kDebug,
                 existed ? "SyncRemoteDocument: deleted" : "SyncRemoteDocument: already deleted", fields);
    return srvc::base::Status::Ok();
  }
  if (local.has_value()) {
    switch (KeptLocal(*local, kOfflineDocumentCreate, document.revision(), document.synced_at())) {
      case LocalKept::kPendingChanges:
        logging::Log(logging::Level::kDebug, "SyncRemoteDocument: skipped, offline changes pending", fields);
        return srvc::base::Status::Ok();
      case LocalKept::kNewer:
        logging::Log(logging::Level::kDebug, "SyncRemoteDocument: skipped, local document is newer", fields);
        return srvc::base::Status::Ok();
      case LocalKept::kRemoteWins:
        break;
    }
  }
  logging::Log(logging::Level::kDebug, "SyncRemoteDocument: updated", fields);
  // Zero marks clear the offline flags, and the full sync keeps the remote synced_at. If the
  // highest was 9 and this document carries 12, the next ordinary incremental pull starts at 12.
  return SaveLocalDocument(tx, repo, document, 0, true);
}

// Fetches the documents of one access id from the interval up to the current mark, which an
// ordinary incremental pull starts from and so does not ask for again. Returns what ApplyRescan
// reports, not everything received.
srvc::base::Result<std::vector<core::Document>> Documents::Rescan(const std::string& repo,
                                                                  const srvc::records::UUID& access_id) {
  if (store_.mode() == StoreMode::kLocalOnly) return LocalOnlyRefused();
  QV_ASSIGN_OR_RETURN(auto sync, HoldAlone(store_.locks().sync, store_.caller()));
  logging::Debug("RescanDocumentAccess: started", {{"repo", repo}, {"accessId", access_id.String()}});
  int64_t mark = 0;
  QV_RETURN_IF_ERROR(store_.conn()->Run([&](Sql& sql) -> srvc::base::Status {
    QV_ASSIGN_OR_RETURN(auto w, GetDocumentSyncTime(sql, repo));
    mark = w;
    return srvc::base::Status::Ok();
  }));
  logging::Debugf("RescanDocumentAccess: syncing interval [0, {}]", mark);
  // As in Pull, this has to come before the search so that writes made during it are noticed.
  const PullWindow window(store_);
  core::SearchStreamDocumentsRequest request;
  request.set_workspace_id(store_.workspace_id());
  request.set_repo_name(repo);
  request.set_access_id(access_id.String());
  request.set_sync_at(0);
  request.set_max_sync_at(mark);
  QV_ASSIGN_OR_RETURN(auto received, remote::SearchDocuments(store_.caller(), store_.session(), request));
  logging::Debugf("RescanDocumentAccess: affected document count: {}", received.size());
  // The first test picks documents at or past the mark: with a mark of 9, one synced at 9 passes
  // and one at 8 does not.
  auto changed = ApplyRescan<DocumentRecord>(
      *store_.conn(), window, received, [&](const core::Document& document) { return document.synced_at() >= mark; },
      [&](Sql& sql, const core::Document& document) { return SyncRemote(sql, repo, document); },
      [](const core::Document& document) {
        return fmt::format("RescanDocumentAccess: remote sync failed: {}", document.id());
      });
  if (!changed.ok()) return changed.error();
  logging::Debug("RescanDocumentAccess: done");
  return changed;
}

// Unlike a clean pull, this has no condition on offline_flags, so changes still waiting to be
// pushed are deleted too. The backend is not told.
srvc::base::Status Documents::Drop(const std::string& repo) {
  return store_.conn()->Run([&](Sql& sql) {
    return DeleteRows(sql, "DELETE FROM local_documents WHERE repo = ?", "failed to delete local document repo",
                      {repo});
  });
}

}  // namespace mirr::database
