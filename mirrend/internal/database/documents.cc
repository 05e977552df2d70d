#include "database/documents.h"

#include "database/database.h"
#include "database/nfc.h"
#include "database/objects.h"
#include "database/remote.h"
#include "database/sync.h"
#include "errs/errs.h"
#include "record_kinds.h"
#include "store_internal.h"
#include "logging/logging.h"
#include "pb/any.h"
#include "srvc/uuid.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <unordered_set>

namespace mirr::database {
namespace {

using Json = nlohmann::json;

std::map<std::string, int64_t> SupersededOfflineDocumentFlags(const Commands& commands) {
  std::map<std::string, int64_t> superseded;
  for (const auto& any : commands) {
    core::SetDocumentAccessCommand access;
    core::SetDocumentContentCommand content;
    std::string id;
    int64_t mark = 0;
    if (srvc::pb::Holds(any, access) && srvc::pb::UnpackTo(any, &access).ok()) {
      id = access.document_id();
      mark = kOfflineDocumentSetAccess;
    } else if (srvc::pb::Holds(any, content) && srvc::pb::UnpackTo(any, &content).ok()) {
      id = content.document_id();
      mark = kOfflineDocumentSetContent;
    } else {
      continue;
    }
    auto canonical = CanonicalID(id);
    superseded[canonical.ok() ? *canonical : id] |= mark;
  }
  return superseded;
}

// An online batch of document creates refused as records the backend holds
// (MaybeCreatedBefore), as for objects (objects.cc): done when every command
// is a create naming its id and the backend holds a live document under each
// id in `repo` matching the create (object, access and content); the answer
// is those documents.
std::optional<std::vector<core::Document>> DocumentCreatesAlreadyDone(const Store& store, const std::string& repo,
                                                                      const Commands& commands) {
  std::vector<LocalDocument> wanted;
  core::GetDocumentsRequest request;
  request.set_workspace_id(store.workspace_id());
  request.set_repo_name(repo);
  for (const auto& any : commands) {
    core::CreateDocumentCommand c;
    if (!srvc::pb::Holds(any, c) || !srvc::pb::UnpackTo(any, &c).ok()) return std::nullopt;
    auto row = MapProtoToLocalDocument(repo, c.document());
    if (!row.ok()) return std::nullopt;
    request.add_document_ids(row->id);
    wanted.push_back(std::move(*row));
  }
  if (wanted.empty()) return std::nullopt;
  auto found = remote::GetDocuments(store.session(), request);
  if (!found.ok()) return std::nullopt;
  std::vector<core::Document> out;
  for (const auto& want : wanted) {
    const core::Document* match = nullptr;
    for (const auto& document : *found) {
      auto held = MapProtoToLocalDocument(repo, document);
      if (!document.deleted() && held.ok() && held->id == want.id && held->object_id == want.object_id &&
          held->access == want.access && held->content == want.content) {
        match = &document;
      }
    }
    if (match == nullptr) return std::nullopt;
    out.push_back(*match);
  }
  return out;
}

// Sends the one command that `add` puts into a fresh builder.
template <class Add>
qv::Result<core::UpdateDocumentsResponse> Send(const Store& store, const std::string& repo, Add add) {
  remote::UpdateDocumentsBuilder builder;
  if (auto st = add(builder); !st.ok()) return st.error();
  core::UpdateDocumentsRequest request;
  request.set_workspace_id(store.workspace_id());
  request.set_repo_name(repo);
  *request.mutable_commands() = remote::Commands(builder.Build());
  return remote::UpdateDocuments(store.session(), request);
}

// A row as the store gives it back: an empty JSON value reads as "null".
LocalDocument AsStored(LocalDocument row) {
  for (auto* json : {&row.access, &row.content}) {
    if (json->empty()) *json = "null";
  }
  return row;
}

// The field marks of the values that differ between two rows of a document.
int64_t ChangedDocumentFields(const LocalDocument& a, const LocalDocument& b) {
  int64_t changed = 0;
  if (a.access != b.access) changed |= kOfflineDocumentSetAccess;
  if (a.content != b.content) changed |= kOfflineDocumentSetContent;
  return changed;
}

// Stores the backend's copy of the replayed row's document, as for objects
// (StoreReplayed in object_sync.cc): `done` marks are cleared only where the
// row, read again now, still holds the value sent; the copy goes into the
// repository the row is in now. Answers the row as stored when something is
// left pending.
qv::Result<std::optional<LocalDocument>> StoreReplayedDocument(Sql& sql, const LocalDocument& sent, int64_t done,
                                                               core::Document answered) {
  auto current = ReadRowByID(sql, PushTable::kDocuments, DocumentColumns(), &ReadDocument, sent.id, false,
                             "failed to load local document");
  if (!current.ok()) return current.error();
  int64_t kept = 0;
  std::string repo = sent.repo;
  if (current->has_value()) {
    const LocalDocument& now = **current;
    repo = now.repo;
    kept = now.offline_flags & ~(done & ~ChangedDocumentFields(now, sent));
    if (kept != 0) {
      auto local = MapLocalDocumentToProto(now);
      if (!local.ok()) return local.error();
      DocumentRecord{repo}.KeepFields(answered, *local, kept);
    }
  }
  auto row = MapProtoToLocalDocument(repo, answered);
  if (!row.ok()) return row.error();
  row->offline_flags = kept;
  row->synced_at = 0;
  auto st = Guard("failed to save local document", [&]() -> qv::Status {
    SaveDocument(sql, *row);
    return qv::Status::Ok();
  });
  if (!st.ok()) return st.error();
  if (kept == 0) return std::optional<LocalDocument>();
  return std::optional<LocalDocument>(AsStored(std::move(*row)));
}

// A create refused as a record the backend holds, as for objects
// (AdoptExistingObject in object_sync.cc).
qv::Result<std::optional<LocalDocument>> AdoptExistingDocument(const Store& store, const LocalDocument& sent,
                                                               const qv::Error& refusal) {
  core::GetDocumentsRequest request;
  request.set_workspace_id(store.workspace_id());
  request.set_repo_name(sent.repo);
  request.add_document_ids(sent.id);
  auto found = remote::GetDocuments(store.session(), request);
  if (!found.ok()) return found.error();
  const core::Document* held = nullptr;
  for (const auto& document : *found) {
    auto id = CanonicalID(document.id());
    if (id.ok() && *id == sent.id && !document.deleted()) held = &document;
  }
  if (held == nullptr) return refusal;
  auto theirs = MapProtoToLocalDocument(sent.repo, *held);
  if (!theirs.ok()) return theirs.error();
  const int64_t done = kOfflineDocumentCreate | (sent.offline_flags & ~ChangedDocumentFields(AsStored(*theirs), sent) &
                                                 ~kOfflineDocumentDelete);
  qv::Result<std::optional<LocalDocument>> left = std::optional<LocalDocument>();
  auto st = store.conn()->Transaction([&](Sql& sql) -> qv::Status {
    left = StoreReplayedDocument(sql, sent, done, *held);
    return left.ok() ? qv::Status::Ok() : qv::Status(left.error());
  });
  if (!st.ok()) return st.error();
  logging::Info("offline document create is on the backend already; its copy is taken",
                {{"id", sent.id}, {"repo", sent.repo}, {"pendingFlags", left->has_value() ? (*left)->offline_flags : 0}});
  return left;
}

// Replays one pending document row, as objects are replayed (each step sends
// the row as it stands after the one before).
qv::Status SyncOfflineDocument(const Store& store, LocalDocument row) {
  auto mapped = MapLocalDocumentToProto(row);
  if (!mapped.ok()) return mapped.error();
  core::Document local = std::move(*mapped);

  if (row.offline_flags & kOfflineDocumentDelete) {
    logging::Debugf("{}: syncing OfflineDocumentDelete", local.id());
    if (!(row.offline_flags & kOfflineDocumentCreate)) {
      auto answer = Send(store, row.repo, [&](remote::UpdateDocumentsBuilder& b) { return b.Delete(local.id()); });
      if (!answer.ok()) return answer.error();
    }
    return store.conn()->Run([&](Sql& sql) -> qv::Status {
      auto existed = DeleteLocalDocument(sql, local.id());
      return existed.ok() ? qv::Status::Ok() : qv::Status(existed.error());
    });
  }
  auto next = [&](std::optional<LocalDocument> left) -> bool {
    if (!left || (left->offline_flags & kOfflineDocumentDelete)) return false;  // a delete waits for the next push
    auto again = MapLocalDocumentToProto(*left);
    if (!again.ok()) return false;
    row = std::move(*left);
    local = std::move(*again);
    return true;
  };
  if (row.offline_flags & kOfflineDocumentCreate) {
    logging::Debugf("{}: syncing OfflineDocumentCreate", local.id());
    auto answer = Send(store, row.repo, [&](remote::UpdateDocumentsBuilder& b) { return b.Create(local); });
    if (!answer.ok()) {
      if (!MaybeCreatedBefore(answer.error())) return answer.error();
      auto left = AdoptExistingDocument(store, row, answer.error());
      if (!left.ok()) return left.error();
      // The fields still marked go out as the replays below.
      if (!next(std::move(*left))) return qv::Status::Ok();
    } else {
      return store.conn()->Transaction([&](Sql& sql) -> qv::Status {
        // Cleared even when the backend answers another id or nothing, so the
        // next push does not create the document again.
        bool same = false;
        for (const auto& document : answer->documents()) {
          if (document.deleted()) {
            auto existed = DeleteLocalDocument(sql, document.id());
            if (!existed.ok()) return existed.error();
            continue;
          }
          auto id = CanonicalID(document.id());
          if (id.ok() && *id == local.id()) {
            auto stored = StoreReplayedDocument(sql, row, row.offline_flags, document);
            if (!stored.ok()) return stored.error();
            same = true;
            continue;
          }
          if (auto st = SaveLocalDocument(sql, row.repo, document, 0, false); !st.ok()) return st;
        }
        if (same) return qv::Status::Ok();
        return ClearMarks(sql, PushTable::kDocuments, local.id(), "failed to save local document");
      });
    }
  }
  struct Step {
    int64_t mark;
    const char* name;
  };
  for (const Step step : {Step{kOfflineDocumentSetAccess, "OfflineDocumentSetAccess"},
                          Step{kOfflineDocumentSetContent, "OfflineDocumentSetContent"}}) {
    if (!(row.offline_flags & step.mark)) continue;
    logging::Debugf("{}: syncing {}", local.id(), step.name);
    auto answer = Send(store, row.repo, [&](remote::UpdateDocumentsBuilder& b) {
      if (step.mark == kOfflineDocumentSetAccess) {
        return b.SetAccess(local.id(), {local.access().begin(), local.access().end()});
      }
      return b.SetContent(local.id(), local.content_data());
    });
    if (!answer.ok()) return answer.error();
    std::optional<LocalDocument> left;
    auto st = store.conn()->Transaction([&](Sql& sql) -> qv::Status {
      for (const auto& document : answer->documents()) {
        auto id = CanonicalID(document.id());
        if (id.ok() && *id == local.id()) {
          auto stored = StoreReplayedDocument(sql, row, step.mark, document);
          if (!stored.ok()) return stored.error();
          left = std::move(*stored);
          continue;
        }
        if (auto saved = SaveLocalDocument(sql, row.repo, document, 0, false); !saved.ok()) return saved;
      }
      return qv::Status::Ok();
    });
    if (!st.ok()) return st;
    if (!next(std::move(left))) return qv::Status::Ok();
  }
  return qv::Status::Ok();
}

// The document filters' content test: every entry a JSON string member of
// the content equal to the filter value after NFC of both.
qv::Result<bool> MatchesDocumentContent(const std::string& content,
                                        const google::protobuf::Map<std::string, std::string>& filter) {
  Json j;
  try {
    if (!content.empty()) j = Json::parse(content);
  } catch (const Json::exception& e) {
    return qv::Error(e.what());
  }
  if (!j.is_null() && !j.is_object()) return qv::Error("content is not a JSON object");
  for (const auto& [key, value] : filter) {
    if (!j.is_object()) return false;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string() || Nfc(it->get_ref<const std::string&>()) != Nfc(value)) return false;
  }
  return true;
}

}  // namespace

qv::Result<LocalDocument> MapProtoToLocalDocument(const std::string& repo, const core::Document& document) {
  LocalDocument row;
  auto id = CanonicalID(document.id());
  if (!id.ok()) return id.error();
  auto object = CanonicalID(document.object_id());
  if (!object.ok()) return object.error();
  row.id = std::move(*id);
  row.object_id = std::move(*object);
  row.repo = repo;
  auto access = MarshalAccessSparse(document.access());
  if (!access.ok()) return access.error();
  row.access = std::move(*access);
  if (!document.content_data().empty()) row.content = Nfc(document.content_data());
  row.created_at = document.created_at();
  row.synced_at = document.synced_at();
  row.revision = document.revision();
  return row;
}

qv::Result<core::Document> MapLocalDocumentToProto(const LocalDocument& row) {
  core::Document document;
  auto id = CanonicalID(row.id);
  if (!id.ok()) return id.error();
  auto object = CanonicalID(row.object_id);
  if (!object.ok()) return object.error();
  document.set_id(*id);
  document.set_object_id(*object);
  if (auto st = UnmarshalAccessRules(row.access, document.mutable_access()); !st.ok()) return st.error();
  document.set_content_data(row.content);
  document.set_created_at(row.created_at);
  document.set_synced_at(row.synced_at);
  document.set_revision(row.revision);
  return document;
}

core::Document NewDefaultDeletedDocument(const std::string& id) {
  core::Document document;
  document.set_id(id);
  document.set_object_id(srvc::UUID().String());
  document.set_deleted(true);
  return document;
}

qv::Result<int64_t> GetDocumentSyncTime(Sql& sql, const std::string& repo) {
  try {
    auto& q = sql.Prepare("SELECT MAX(synced_at) as max_synced_at FROM local_documents WHERE repo = ?");
    q.bind(1, repo);
    if (!q.executeStep()) return int64_t{0};
    return ReadQueryResult(q).MaxSyncedAt;
  } catch (const SQLite::Exception& e) {
    return CheckDbError(DbError(e), "");
  }
}

qv::Status SaveLocalDocument(Sql& sql, const std::string& repo, const core::Document& document, int64_t marks,
                             bool full_sync) {
  auto row = MapProtoToLocalDocument(repo, document);
  if (!row.ok()) return row.error();
  row->offline_flags = marks;
  if (!full_sync) row->synced_at = 0;
  return Guard("failed to save local document", [&]() -> qv::Status {
    SaveDocument(sql, *row);
    return qv::Status::Ok();
  });
}

qv::Result<bool> DeleteLocalDocument(Sql& sql, const std::string& id) {
  auto canonical = CanonicalID(id);
  if (!canonical.ok()) return canonical.error();
  return Guard("failed to delete local document", [&]() -> qv::Result<bool> {
    auto& q = sql.Prepare("DELETE FROM local_documents WHERE id = ?");
    q.bind(1, *canonical);
    q.exec();
    return sql.Changes() > 0;
  });
}

qv::Result<mirrend::SearchDocumentsResponse> Documents::Search(
    const mirrend::SearchObjectsRequest::Filters& of, const mirrend::SearchDocumentsRequest::Filters& df) const {
  std::string where = "(obj.offline_flags & 2) == 0 AND (doc.offline_flags & 2) == 0";
  std::vector<std::string> texts;
  std::vector<int64_t> numbers;  // bound after the texts, in order
  auto in = [&](const char* column, const std::vector<std::string>& values) {
    if (values.empty()) return;
    where += std::string(" AND ") + column + " IN (";
    for (size_t i = 0; i < values.size(); ++i) where += i ? ", ?" : "?";
    where += ")";
    texts.insert(texts.end(), values.begin(), values.end());
  };
  in("obj.kind", {of.kinds().begin(), of.kinds().end()});
  std::vector<std::string> resources;
  for (const auto& r : of.resources()) resources.push_back(Nfc(r));
  in("obj.resource", resources);
  in("doc.repo", {df.repo_names().begin(), df.repo_names().end()});
  // Rows hold canonical ids, so every spelling of an id finds its documents.
  std::vector<std::string> object_ids;
  for (const auto& id : df.object_ids()) {
    auto canonical = CanonicalID(id);
    object_ids.push_back(canonical.ok() ? *canonical : id);
  }
  in("doc.object_id", object_ids);
  auto bound = [&](const char* cond, int64_t v) {
    if (v == 0) return;
    where += std::string(" AND ") + cond;
    numbers.push_back(v);
  };
  bound("obj.synced_at >= ?", of.synced_at());
  bound("obj.synced_at <= ?", of.max_synced_at());
  bound("doc.synced_at >= ?", df.synced_at());
  bound("doc.synced_at <= ?", df.max_synced_at());

  static const std::string kFrom = " FROM local_documents AS doc LEFT JOIN local_objects AS obj ON obj.id = doc.object_id WHERE ";
  auto prefixed = [](const std::string& columns, const char* alias) {
    std::string out;
    size_t start = 0;
    while (start <= columns.size()) {
      size_t end = columns.find(", ", start);
      if (!out.empty()) out += ", ";
      out += std::string(alias) + "." + columns.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (end == std::string::npos) break;
      start = end + 2;
    }
    return out;
  };
  std::vector<LocalDocument> docs;
  std::vector<LocalObject> objects;
  auto read = store_.conn()->Run([&](Sql& sql) -> qv::Status {
    auto bind = [&](SQLite::Statement& q) {
      int i = 1;
      for (const auto& t : texts) q.bind(i++, t);
      for (auto n : numbers) q.bind(i++, n);
    };
    auto qd = sql.Statement("SELECT " + prefixed(DocumentColumns(), "doc") + kFrom + where);
    bind(qd);
    while (qd.executeStep()) docs.push_back(ReadDocument(qd));
    auto qo = sql.Statement("SELECT " + prefixed(ObjectColumns(), "obj") + kFrom + where + " GROUP BY obj.id");
    bind(qo);
    while (qo.executeStep()) objects.push_back(ReadObject(qo));
    return qv::Status::Ok();
  });
  if (!read.ok()) return read.error();

  mirrend::SearchDocumentsResponse answer;
  auto& nodes = *answer.mutable_objects();
  for (const auto& row : objects) {
    auto object = MapLocalObjectToProto(row);
    if (!object.ok()) return object.error();
    if (!of.tags().empty() && !MatchesTags(object->tags(), of.tags())) continue;
    if (!of.props().empty()) {
      auto match = MatchesObjectProps(object->props_data(), of.props());
      if (!match.ok()) return match.error();
      if (!*match) continue;
    }
    if (!of.access_ids().empty() && !MatchesAccess(*object, of.access_ids())) continue;
    const std::string id = object->id();
    *nodes[id].mutable_object() = std::move(*object);
  }
  for (const auto& row : docs) {
    auto node = nodes.find(row.object_id);
    if (node == nodes.end()) continue;
    auto document = MapLocalDocumentToProto(row);
    if (!document.ok()) return document.error();
    if (!df.content().empty()) {
      auto match = MatchesDocumentContent(document->content_data(), df.content());
      if (!match.ok()) return match.error();
      if (!*match) continue;
    }
    if (!df.access_ids().empty()) {
      bool all = true;
      for (const auto& want : df.access_ids()) {
        bool found = false;
        for (const auto& rule : document->access()) found = found || rule.principal() == want;
        all = all && found;
      }
      if (!all) continue;
    }
    *(*node->second.mutable_repos())[row.repo].add_documents() = std::move(*document);
  }
  return answer;
}

qv::Result<core::Document> Documents::Get(const std::string& repo, const std::string& id) const {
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
    return qv::Status::Ok();
  });
  if (!read.ok()) return errs::Internal(read.error(), "");
  if (!row) return NewDefaultDeletedDocument(id);
  return MapLocalDocumentToProto(*row);
}

qv::Result<std::vector<core::Document>> Documents::Update(const std::string& repo,
                                                                  const Commands& commands) {
  if (store_.mode() == StoreMode::kOnline) {
    // A push replays a row only between online writes (FileLocks); an
    // offline write needs no wait, the replay keeps what it changed.
    std::shared_lock replay(store_.locks().replay);
    core::UpdateDocumentsRequest request;
    request.set_workspace_id(store_.workspace_id());
    request.set_repo_name(repo);
    *request.mutable_commands() = commands;
    auto answer = remote::UpdateDocuments(store_.session(), request);
    if (!answer.ok()) {
      auto done = MaybeCreatedBefore(answer.error()) ? DocumentCreatesAlreadyDone(store_, repo, commands)
                                                     : std::nullopt;
      if (!done) return answer.error();
      logging::Info("created documents are on the backend already (the answer to an earlier attempt was lost); "
                    "their copies are taken",
                    {{"count", done->size()}});
      core::UpdateDocumentsResponse adopted;
      for (auto& document : *done) *adopted.add_documents() = std::move(document);
      answer = std::move(adopted);
    }
    std::vector<core::Document> documents(answer->documents().begin(), answer->documents().end());
    auto st = StoreOnlineAnswer(*store_.conn(), DocumentRecord{repo}, documents,
                                SupersededOfflineDocumentFlags(commands), "failed to load local document");
    if (!st.ok()) return st.error();
    return documents;
  }
  return ApplyLocalBatch(*store_.conn(), DocumentRecord{repo}, true, commands,
                         [&](const std::string& id) { return Get(repo, id); });
}

qv::Result<std::vector<core::Document>> Documents::Create(const std::string& repo,
                                                                  const std::vector<core::Document>& documents) {
  remote::UpdateDocumentsBuilder builder;
  for (const auto& d : documents) {
    if (auto st = builder.Create(d); !st.ok()) return st.error();
  }
  return Update(repo, remote::Commands(builder.Build()));
}

qv::Result<std::vector<core::Document>> Documents::Delete(const std::string& repo,
                                                                  const std::vector<std::string>& ids) {
  remote::UpdateDocumentsBuilder builder;
  for (const auto& id : ids) {
    if (auto st = builder.Delete(id); !st.ok()) return st.error();
  }
  return Update(repo, remote::Commands(builder.Build()));
}

qv::Status Documents::Push() {
  static constexpr PushTexts kTexts{"PushOfflineDocuments: started", "PushOfflineDocuments: changed document count: ",
                                    "PushOfflineDocuments: done"};
  return PushPending<DocumentRecord>(store_, kTexts, [&](const LocalDocument& row) {
    logging::Debugf("{} (obj:{}): changed, flags: {}", row.id, row.object_id, row.offline_flags);
    return SyncOfflineDocument(store_, row);
  });
}

qv::Result<std::vector<core::Document>> Documents::Pull(const std::string& repo, bool incremental,
                                                                      bool clean) {
  if (store_.mode() == StoreMode::kLocalOnly) return LocalOnlyRefused();
  std::lock_guard sync(store_.locks().sync);
  logging::Debug("PullRemoteDocuments: started", {{"repo", repo}, {"inremental", incremental}, {"clean", clean}});
  // A clean pull empties the repository's synced rows only once the backend
  // has answered; its watermark is the one the pending rows leave.
  int64_t mark = 0;
  if (incremental) {
    auto st = store_.conn()->Run([&](Sql& sql) -> qv::Status {
      if (!clean) {
        auto w = GetDocumentSyncTime(sql, repo);
        if (!w.ok()) return w.error();
        mark = *w;
        return qv::Status::Ok();
      }
      return PendingSyncTime(sql, PushTable::kDocuments, repo, &mark);
    });
    if (!st.ok()) return st.error();
  }
  logging::Debugf("PullRemoteDocuments: syncing at {}", mark);
  core::SearchStreamDocumentsRequest request;
  request.set_workspace_id(store_.workspace_id());
  request.set_repo_name(repo);
  request.set_sync_at(mark);
  auto received = remote::SearchDocuments(store_.session(), request);
  if (!received.ok()) return received.error();
  logging::Debugf("PullRemoteDocuments: changed {} document count: {}", repo, received->size());
  auto st = store_.conn()->Transaction([&](Sql& sql) -> qv::Status {
    if (clean) {
      auto removed = DeleteRows(sql, "DELETE FROM local_documents WHERE repo = ? AND offline_flags = 0",
                                "failed to delete local document repo", {repo});
      if (!removed.ok()) return removed;
    }
    for (const auto& document : *received) {
      if (auto applied = SyncRemote(sql, repo, document); !applied.ok()) {
        // The store failing ends the pull with nothing of it kept.
        if (applied.error().Is(qv::kDatabase)) return applied;
        logging::Error(fmt::format("PullRemoteDocuments: sync failed for {}.{}", repo, document.id()),
                       {logging::Err(applied.error())});
      }
    }
    return qv::Status::Ok();
  });
  if (!st.ok()) return st.error();
  logging::Debug("PullRemoteDocuments: done");
  return received;
}

qv::Status Documents::SyncRemote(Sql& tx, const std::string& repo, const core::Document& document) {
  const std::vector<logging::Field> fields = {
      {"repo", repo}, {"workspace", store_.workspace_id()}, {"doc", document.id()}, {"syncedAt", document.synced_at()}};
  auto id = CanonicalID(document.id());
  if (!id.ok()) return id.error();
  auto local = ReadLocalState(tx, PushTable::kDocuments, *id, "failed to check local document for offline changes");
  if (!local.ok()) return local.error();
  if (document.deleted()) {
    if (local->has_value() && (*local)->marks != 0) {
      std::vector<logging::Field> warn = fields;
      warn.push_back({"flags", (*local)->marks});
      logging::Log(logging::Level::kWarn, "SyncRemoteDocument: remote delete drops pending offline changes", warn);
    }
    auto existed = DeleteLocalDocument(tx, *id);
    if (!existed.ok()) return existed.error();
    logging::Log(logging::Level::kDebug,
                 *existed ? "SyncRemoteDocument: deleted" : "SyncRemoteDocument: already deleted", fields);
    return qv::Status::Ok();
  }
  if (local->has_value()) {
    switch (KeptLocal(**local, kOfflineDocumentCreate, document.revision(), document.synced_at())) {
      case LocalKept::kPendingChanges:
        logging::Log(logging::Level::kDebug, "SyncRemoteDocument: skipped, offline changes pending", fields);
        return qv::Status::Ok();
      case LocalKept::kNewer:
        logging::Log(logging::Level::kDebug, "SyncRemoteDocument: skipped, local document is newer", fields);
        return qv::Status::Ok();
      case LocalKept::kRemoteWins:
        break;
    }
  }
  logging::Log(logging::Level::kDebug, "SyncRemoteDocument: updated", fields);
  return SaveLocalDocument(tx, repo, document, 0, true);
}

qv::Result<std::vector<core::Document>> Documents::Rescan(const std::string& repo,
                                                                       const srvc::UUID& access_id) {
  if (store_.mode() == StoreMode::kLocalOnly) return LocalOnlyRefused();
  std::lock_guard sync(store_.locks().sync);
  logging::Debug("RescanDocumentAccess: started", {{"repo", repo}, {"accessId", access_id.String()}});
  int64_t mark = 0;
  auto st = store_.conn()->Run([&](Sql& sql) -> qv::Status {
    auto w = GetDocumentSyncTime(sql, repo);
    if (!w.ok()) return w.error();
    mark = *w;
    return qv::Status::Ok();
  });
  if (!st.ok()) return st.error();
  logging::Debugf("RescanDocumentAccess: syncing interval [0, {}]", mark);
  core::SearchStreamDocumentsRequest request;
  request.set_workspace_id(store_.workspace_id());
  request.set_repo_name(repo);
  request.set_access_id(access_id.String());
  request.set_sync_at(0);
  request.set_max_sync_at(mark);
  auto received = remote::SearchDocuments(store_.session(), request);
  if (!received.ok()) return received.error();
  logging::Debugf("RescanDocumentAccess: affected document count: {}", received->size());
  std::unordered_set<std::string> ids;
  st = store_.conn()->Run([&](Sql& sql) {
    return Guard("", [&]() -> qv::Status {
      auto& q = sql.Prepare("SELECT id FROM local_documents");
      while (q.executeStep()) ids.insert(q.getColumn(0).getString());
      return qv::Status::Ok();
    });
  });
  if (!st.ok()) return st.error();
  std::vector<core::Document> changed;
  st = store_.conn()->Transaction([&](Sql& sql) -> qv::Status {
    for (const auto& document : *received) {
      if (document.synced_at() >= mark) continue;
      auto id = CanonicalID(document.id());
      const bool local = ids.count(id.ok() ? *id : document.id()) > 0;
      if (document.deleted() != local) continue;
      changed.push_back(document);
      if (auto applied = SyncRemote(sql, repo, document); !applied.ok()) {
        if (applied.error().Is(qv::kDatabase)) return applied;
        logging::Error(fmt::format("RescanDocumentAccess: remote sync failed: {}", document.id()),
                       {logging::Err(applied.error())});
      }
    }
    return qv::Status::Ok();
  });
  if (!st.ok()) return st.error();
  logging::Debug("RescanDocumentAccess: done");
  return changed;
}

qv::Status Documents::Drop(const std::string& repo) {
  return store_.conn()->Run([&](Sql& sql) {
    return DeleteRows(sql, "DELETE FROM local_documents WHERE repo = ?", "failed to delete local document repo", {repo});
  });
}

}  // namespace mirr::database
