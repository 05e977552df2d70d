/*
 * Binds each kind's table, rows, messages, marks and backend calls together at compile time, so
 * that one set of templates can serve objects and documents. A packed command enters through
 * Dispatch, which hands it to the sink together with the mark of the field it changes; the same
 * marks later pick the replay steps and the fields that KeepFields carries over. A settable field
 * therefore has to appear with one and the same mark in kFields, kSteps, KeepFields and Dispatch,
 * which the compiler does not check. Database work is left to the free functions for each kind's
 * rows, and sending to the `remote` calls.
 */
#pragma once
// The record kinds of the store (record.h states what each gives): objects
// and documents for the batch machine (batch.h) and the replay (replay.h),
// events for the push only.

#include "batch.h"
#include "mirr/database/documents.h"
#include "mirr/database/objects.h"
#include "mirr/database/remote.h"
#include "mirr/database/rows.h"
#include "mirr/logging/logging.h"
#include "record.h"

#include <optional>
#include <string>
#include <vector>

namespace mirr::database {

// Objects. An instance says whether the backend applies a batch it sends as
// one serializable transaction.
struct ObjectRecord {
  using Proto = core::Object;
  using Row = LocalObject;
  static constexpr PushTable kTable = PushTable::kObjects;
  static constexpr int64_t kCreateMark = kOfflineObjectCreate;
  static constexpr int64_t kDeleteMark = kOfflineObjectDelete;
  static const std::string& Columns() { return ObjectColumns(); }
  static Row Read(const SQLite::Statement& q) { return ReadObject(q); }

  static constexpr const char* kName = "Object";
  static constexpr const char* kPlural = "objects";
  static constexpr const char* kLoadFailed = "failed to load local object";
  static constexpr const char* kSaveFailed = "failed to save local object";
  // The object's kind has no entry, because no command that Dispatch knows changes it on a stored
  // object.
  static constexpr FieldColumn<Row> kFields[] = {{&Row::resource, kOfflineObjectSetResource},
                                                 {&Row::access, kOfflineObjectSetAccess},
                                                 {&Row::props, kOfflineObjectSetProps},
                                                 {&Row::tags, kOfflineObjectSetTags}};
  // The resource is plain text and stays out: only in a JSON column do an empty text and "null"
  // mean the same.
  static constexpr std::string Row::*kJsonColumns[] = {&Row::tags, &Row::access, &Row::props};
  static bool SameKind(const Row& a, const Row& b) { return a.kind == b.kind; }
  // A row does not record whether its batch was serializable, so an instance made from one has the
  // default, false.
  static ObjectRecord ForRow(const Row&) { return {}; }
  static void SaveRow(Sql& sql, const Row& row) { SaveObject(sql, row); }

  using Builder = remote::UpdateObjectsBuilder;
  // The replay's order of the field steps.
  static constexpr ReplayStep<Builder, Proto> kSteps[] = {
      {kOfflineObjectSetResource, "OfflineObjectSetResource",
       [](Builder& b, const Proto& o) { return b.SetResource(o.id(), o.resource()); }},
      {kOfflineObjectSetAccess, "OfflineObjectSetAccess",
       [](Builder& b, const Proto& o) {
         return b.SetAccess(o.id(), {o.access().begin(), o.access().end()});
       }},
      {kOfflineObjectSetProps, "OfflineObjectSetProps",
       [](Builder& b, const Proto& o) { return b.SetProps(o.id(), o.props_data()); }},
      {kOfflineObjectSetTags, "OfflineObjectSetTags",
       [](Builder& b, const Proto& o) {
         return b.SetTags(o.id(), {o.tags().begin(), o.tags().end()});
       }},
  };
  // A deleted object among the answers to a replayed create is stored as
  // any other.
  static constexpr bool kRemovesDeletedAnswers = false;

  // Matters only to SendBatch, which copies it into the request.
  bool serializable = false;

  // A create command whose object names no id is given a new one.
  static void NameCreate(google::protobuf::Any& any) {
    // A command of another kind, one without an object and one that has an id already are left
    // exactly as they came.
    auto c = CommandOf<core::CreateObjectCommand>(any);
    if (!c || !c->has_object() || !c->object().id().empty()) return;
    c->mutable_object()->set_id(srvc::records::UUID::New().String());
    // `c` is a decoded copy, so the new id would be lost if it were not packed back into `any`.
    srvc::pb::PackInto(*c, &any);
  }

  // The commands as one update call; the objects of the answer.
  srvc::base::Result<std::vector<Proto>> SendBatch(const Store& store, const Commands& commands) const {
    core::UpdateObjectsRequest request;
    request.set_workspace_id(store.workspace_id());
    *request.mutable_commands() = commands;
    request.set_serializable(serializable);
    // A failed call returns here with its error, so callers get either the objects of the whole
    // answer or none.
    QV_ASSIGN_OR_RETURN(auto answer, remote::UpdateObjects(store.caller(), store.session(), request));
    return std::vector<Proto>(answer.objects().begin(), answer.objects().end());
  }
  // The backend's copies of the objects of `ids` that it holds.
  srvc::base::Result<std::vector<Proto>> Fetch(const Store& store, const std::vector<std::string>& ids) const {
    // The answer can be shorter than `ids`, so match it by id and not by position.
    core::GetObjectsRequest request;
    request.set_workspace_id(store.workspace_id());
    for (const auto& id : ids) request.add_object_ids(id);
    return remote::GetObjects(store.caller(), store.session(), request);
  }
  // An answer to a replayed create under another id than the one sent.
  srvc::base::Status StoreOtherCreateAnswer(Sql& sql, const Proto& local, const Proto& answered) const {
    // DeleteLocalObject also removes the documents stored under the local id. For other kinds the
    // row under the sent id is not touched here, and the answered object is stored beside it.
    if (remote::IsExclusiveKind(local.kind())) {
      // The backend had the object already: the answered one is the true one.
      QV_RETURN_IF_ERROR(DeleteLocalObject(sql, local.id()));
    }
    // Marks of 0 leave nothing pending on the answered copy, and without full sync its synced_at
    // is stored as 0.
    return SaveLocalObject(sql, answered, 0, false);
  }
  static void LogAdopted(const Row& sent, int64_t pending) {
    logging::Info("offline create is on the backend already; its copy is taken",
                  {{"id", sent.id}, {"pendingFlags", pending}});
  }

  srvc::base::Result<Row> ToRow(const Proto& object) const { return MapProtoToLocalObject(object); }
  static srvc::base::Result<Proto> ToProto(const Row& row) { return MapLocalObjectToProto(row); }
  static void Insert(Sql& sql, const Row& row) { InsertObject(sql, row); }
  srvc::base::Status Save(Sql& sql, const Proto& object, int64_t marks, bool full_sync) const {
    return SaveLocalObject(sql, object, marks, full_sync);
  }
  static srvc::base::Result<bool> Remove(Sql& sql, const std::string& id) { return DeleteLocalObject(sql, id); }
  // The local value wins for each marked field and the answer keeps the rest: with only the tags
  // mark set, the tags come from `local` and resource, access and props from the backend. Access
  // and tags are replaced whole, not merged, and marks of 0 change nothing.
  static void KeepFields(Proto& answered, const Proto& local, int64_t marks) {
    if (marks & kOfflineObjectSetResource) answered.set_resource(local.resource());
    if (marks & kOfflineObjectSetAccess) *answered.mutable_access() = local.access();
    if (marks & kOfflineObjectSetProps) answered.set_props_data(local.props_data());
    if (marks & kOfflineObjectSetTags) *answered.mutable_tags() = local.tags();
  }

  template <class Sink>
  static std::optional<srvc::base::Status> Dispatch(const google::protobuf::Any& any, Sink& sink) {
    // The command types are tried in turn and the first that decodes decides. An empty optional
    // means "not a command of this kind", which is different from a failed status.
    if (auto c = CommandOf<core::CreateObjectCommand>(any)) {
      // The command was recognised, so a missing object is an error and not an empty optional.
      if (!c->has_object()) return srvc::base::Status(errs::InvalidArgument("create command without object"));
      // An exclusive create is passed on as one that needs the backend.
      return sink.Create(c->object(), c->exclusive());
    }
    if (auto c = CommandOf<core::SetObjectPropsCommand>(any)) {
      // The lambda refers to `c`, which lives only as long as this block, so a sink must call it
      // before Set returns and must not keep it. The same holds for the other Set calls.
      return sink.Set(c->object_id(), kOfflineObjectSetProps, [&](Proto& o) { o.set_props_data(c->props_data()); });
    }
    if (auto c = CommandOf<core::SetObjectResourceCommand>(any)) {
      return sink.Set(c->object_id(), kOfflineObjectSetResource, [&](Proto& o) { o.set_resource(c->resource()); });
    }
    if (auto c = CommandOf<core::SetObjectAccessCommand>(any)) {
      // Replaces the whole list; rules that the command does not name are gone afterwards.
      return sink.Set(c->object_id(), kOfflineObjectSetAccess, [&](Proto& o) { *o.mutable_access() = c->access(); });
    }
    if (auto c = CommandOf<core::SetObjectTagsCommand>(any)) {
      return sink.Set(c->object_id(), kOfflineObjectSetTags, [&](Proto& o) { *o.mutable_tags() = c->tags(); });
    }
    if (auto c = CommandOf<core::DeleteObjectCommand>(any)) return sink.Delete(c->object_id(), c->needs_online());
    return std::nullopt;
  }
};

// Documents of one repository: the batch's creates and set commands put
// their rows there.
struct DocumentRecord {
  using Proto = core::Document;
  using Row = LocalDocument;
  static constexpr PushTable kTable = PushTable::kDocuments;
  static constexpr int64_t kCreateMark = kOfflineDocumentCreate;
  static constexpr int64_t kDeleteMark = kOfflineDocumentDelete;
  static const std::string& Columns() { return DocumentColumns(); }
  static Row Read(const SQLite::Statement& q) { return ReadDocument(q); }

  // Goes into each request and each row this instance makes, so one instance, and with it one
  // batch, covers a single repository.
  std::string repo;

  static constexpr const char* kName = "Document";
  static constexpr const char* kPlural = "documents";
  static constexpr const char* kLoadFailed = "failed to load local document";
  static constexpr const char* kSaveFailed = "failed to save local document";
  // Only access and content can be set on a stored document; the object it belongs to has no mark.
  static constexpr FieldColumn<Row> kFields[] = {{&Row::access, kOfflineDocumentSetAccess},
                                                 {&Row::content, kOfflineDocumentSetContent}};
  // Both settable columns are JSON here, unlike for objects, where the resource is not.
  static constexpr std::string Row::*kJsonColumns[] = {&Row::access, &Row::content};
  // Documents have no kind of their own to compare, so belonging to the same object takes its
  // place.
  static bool SameKind(const Row& a, const Row& b) { return a.object_id == b.object_id; }
  // The documents of the row's repository.
  static DocumentRecord ForRow(const Row& row) { return {row.repo}; }
  static void SaveRow(Sql& sql, const Row& row) { SaveDocument(sql, row); }

  using Builder = remote::UpdateDocumentsBuilder;
  // Access goes out before content. Each step sends the field as it stands in the message, so
  // after two offline edits of the content the command carries the later text.
  static constexpr ReplayStep<Builder, Proto> kSteps[] = {
      {kOfflineDocumentSetAccess, "OfflineDocumentSetAccess",
       [](Builder& b, const Proto& d) {
         return b.SetAccess(d.id(), {d.access().begin(), d.access().end()});
       }},
      {kOfflineDocumentSetContent, "OfflineDocumentSetContent",
       [](Builder& b, const Proto& d) { return b.SetContent(d.id(), d.content_data()); }},
  };
  // A deleted document among the answers to a replayed create removes its row.
  static constexpr bool kRemovesDeletedAnswers = true;

  static void NameCreate(google::protobuf::Any& any) {
    auto c = CommandOf<core::CreateDocumentCommand>(any);
    // As for objects, only a create that holds a document without an id is changed and packed
    // again.
    if (!c || !c->has_document() || !c->document().id().empty()) return;
    c->mutable_document()->set_id(srvc::records::UUID::New().String());
    srvc::pb::PackInto(*c, &any);
  }

  srvc::base::Result<std::vector<Proto>> SendBatch(const Store& store, const Commands& commands) const {
    core::UpdateDocumentsRequest request;
    request.set_workspace_id(store.workspace_id());
    // The repository is named once for the whole request and not per command, so commands for two
    // repositories need two instances.
    request.set_repo_name(repo);
    *request.mutable_commands() = commands;
    QV_ASSIGN_OR_RETURN(auto answer, remote::UpdateDocuments(store.caller(), store.session(), request));
    return std::vector<Proto>(answer.documents().begin(), answer.documents().end());
  }
  srvc::base::Result<std::vector<Proto>> Fetch(const Store& store, const std::vector<std::string>& ids) const {
    core::GetDocumentsRequest request;
    request.set_workspace_id(store.workspace_id());
    request.set_repo_name(repo);
    // Ids without a copy on the backend are missing from the answer, so here too results are
    // matched by id.
    for (const auto& id : ids) request.add_document_ids(id);
    return remote::GetDocuments(store.caller(), store.session(), request);
  }
  // The document that was sent is not used: there is no exclusive case as for objects, and no row
  // is removed here.
  srvc::base::Status StoreOtherCreateAnswer(Sql& sql, const Proto&, const Proto& answered) const {
    return Save(sql, answered, 0, false);
  }
  static void LogAdopted(const Row& sent, int64_t pending) {
    logging::Info("offline document create is on the backend already; its copy is taken",
                  {{"id", sent.id}, {"repo", sent.repo}, {"pendingFlags", pending}});
  }

  // The repository comes from the instance, so a record made for another one would put the row in
  // the wrong place.
  srvc::base::Result<Row> ToRow(const Proto& document) const { return MapProtoToLocalDocument(repo, document); }
  static srvc::base::Result<Proto> ToProto(const Row& row) { return MapLocalDocumentToProto(row); }
  static void Insert(Sql& sql, const Row& row) { InsertDocument(sql, row); }
  srvc::base::Status Save(Sql& sql, const Proto& document, int64_t marks, bool full_sync) const {
    return SaveLocalDocument(sql, repo, document, marks, full_sync);
  }
  // The id alone is enough to delete a row, which is why this can be static while Save needs an
  // instance.
  static srvc::base::Result<bool> Remove(Sql& sql, const std::string& id) { return DeleteLocalDocument(sql, id); }
  // Works like the object version with two fields: with only the content mark set, the access list
  // stays the backend's.
  static void KeepFields(Proto& answered, const Proto& local, int64_t marks) {
    if (marks & kOfflineDocumentSetAccess) *answered.mutable_access() = local.access();
    if (marks & kOfflineDocumentSetContent) answered.set_content_data(local.content_data());
  }

  template <class Sink>
  static std::optional<srvc::base::Status> Dispatch(const google::protobuf::Any& any, Sink& sink) {
    if (auto c = CommandOf<core::CreateDocumentCommand>(any)) {
      // A command without a document reads as a default one with an empty object_id, so this test
      // covers that case as well.
      if (c->document().object_id().empty()) {
        return srvc::base::Status(errs::InvalidInput(std::nullopt, "object_id must be set"));
      }
      // No document create is marked as needing the backend, while objects pass on their command's
      // `exclusive` flag.
      return sink.Create(c->document(), false);
    }
    if (auto c = CommandOf<core::SetDocumentContentCommand>(any)) {
      // `c` is captured by reference here as well, so the sink has to apply the change before Set
      // returns.
      return sink.Set(c->document_id(), kOfflineDocumentSetContent,
                      [&](Proto& d) { d.set_content_data(c->content_data()); });
    }
    if (auto c = CommandOf<core::SetDocumentAccessCommand>(any)) {
      return sink.Set(c->document_id(), kOfflineDocumentSetAccess,
                      [&](Proto& d) { *d.mutable_access() = c->access(); });
    }
    // Likewise fixed to false, where an object's delete command brings its own flag.
    if (auto c = CommandOf<core::DeleteDocumentCommand>(any)) return sink.Delete(c->document_id(), false);
    return std::nullopt;
  }
};

// Events take part in the push only.
struct EventRecord {
  using Row = LocalEvent;
  // With no message, builder or marks, this kind meets PushedRecord but not StoreRecord, so a
  // template that asks for the latter refuses it.
  static constexpr PushTable kTable = PushTable::kEvents;
  static const std::string& Columns() { return EventColumns(); }
  static Row Read(const SQLite::Statement& q) { return ReadEvent(q); }
};

// A missing or mistyped member fails the build here, next to the kinds. Only the shape is checked:
// a wrong mark in one of the tables would still compile.
static_assert(StoreRecord<ObjectRecord>);
static_assert(StoreRecord<DocumentRecord>);
static_assert(PushedRecord<EventRecord>);

}  // namespace mirr::database
