#pragma once
// The record traits of objects and documents for the batch machine
// (batch.h) and the replay (replay.h): their rows, marks, the commands of a
// local batch, and their backend calls.

#include "batch.h"
#include "mirr/database/documents.h"
#include "mirr/database/objects.h"
#include "mirr/database/remote.h"
#include "mirr/database/rows.h"
#include "mirr/logging/logging.h"

#include <optional>
#include <string>
#include <vector>

namespace mirr::database {

// A column of a row and the mark of a change to it.
template <class Row>
struct FieldColumn {
  std::string Row::*column;
  int64_t mark;
};

// One step of a replay: the set command of a marked field.
template <class Builder, class Proto>
struct ReplayStep {
  int64_t mark;
  const char* name;
  srvc::base::Status (*add)(Builder&, const Proto&);
};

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
  static constexpr FieldColumn<Row> kFields[] = {{&Row::resource, kOfflineObjectSetResource},
                                                 {&Row::access, kOfflineObjectSetAccess},
                                                 {&Row::props, kOfflineObjectSetProps},
                                                 {&Row::tags, kOfflineObjectSetTags}};
  static constexpr std::string Row::*kJsonColumns[] = {&Row::tags, &Row::access, &Row::props};
  static bool SameKind(const Row& a, const Row& b) { return a.kind == b.kind; }
  static ObjectRecord ForRow(const Row&) { return {}; }
  static void SaveRow(Sql& sql, const Row& row) { SaveObject(sql, row); }

  using Builder = remote::UpdateObjectsBuilder;
  // The replay's order of the field steps.
  static constexpr ReplayStep<Builder, Proto> kSteps[] = {
      {kOfflineObjectSetResource, "OfflineObjectSetResource",
       [](Builder& b, const Proto& o) { return b.SetResource(o.id(), o.resource()); }},
      {kOfflineObjectSetAccess, "OfflineObjectSetAccess",
       [](Builder& b, const Proto& o) { return b.SetAccess(o.id(), {o.access().begin(), o.access().end()}); }},
      {kOfflineObjectSetProps, "OfflineObjectSetProps",
       [](Builder& b, const Proto& o) { return b.SetProps(o.id(), o.props_data()); }},
      {kOfflineObjectSetTags, "OfflineObjectSetTags",
       [](Builder& b, const Proto& o) { return b.SetTags(o.id(), {o.tags().begin(), o.tags().end()}); }},
  };
  // A deleted object among the answers to a replayed create is stored as
  // any other.
  static constexpr bool kRemovesDeletedAnswers = false;

  // The field mark of a set command, and its object id; 0 for any other command.
  static int64_t SetMark(const google::protobuf::Any& any, std::string* id) {
    core::SetObjectPropsCommand props;
    core::SetObjectResourceCommand resource;
    core::SetObjectAccessCommand access;
    core::SetObjectTagsCommand tags;
    if (srvc::pb::Holds(any, props) && srvc::pb::UnpackTo(any, &props).ok()) {
      *id = props.object_id();
      return kOfflineObjectSetProps;
    }
    if (srvc::pb::Holds(any, access) && srvc::pb::UnpackTo(any, &access).ok()) {
      *id = access.object_id();
      return kOfflineObjectSetAccess;
    }
    if (srvc::pb::Holds(any, tags) && srvc::pb::UnpackTo(any, &tags).ok()) {
      *id = tags.object_id();
      return kOfflineObjectSetTags;
    }
    if (srvc::pb::Holds(any, resource) && srvc::pb::UnpackTo(any, &resource).ok()) {
      *id = resource.object_id();
      return kOfflineObjectSetResource;
    }
    return 0;
  }
  // The object of a create command; nothing for any other command.
  static std::optional<Proto> CreateOf(const google::protobuf::Any& any) {
    core::CreateObjectCommand c;
    if (!srvc::pb::Holds(any, c) || !srvc::pb::UnpackTo(any, &c).ok()) return std::nullopt;
    return c.object();
  }
  // A create command whose object names no id is given a new one.
  static void NameCreate(google::protobuf::Any& any) {
    core::CreateObjectCommand c;
    if (!srvc::pb::Holds(any, c) || !srvc::pb::UnpackTo(any, &c).ok() || !c.has_object() || !c.object().id().empty()) {
      return;
    }
    c.mutable_object()->set_id(srvc::records::UUID::New().String());
    srvc::pb::PackInto(c, &any);
  }

  // The one command that `add` puts into a fresh builder, sent; the objects
  // of the answer.
  template <class Add>
  srvc::base::Result<std::vector<Proto>> Send(const Store& store, Add&& add) const {
    Builder builder;
    QV_RETURN_IF_ERROR(add(builder));
    core::UpdateObjectsRequest request;
    request.set_workspace_id(store.workspace_id());
    *request.mutable_commands() = remote::Commands(builder.Build());
    QV_ASSIGN_OR_RETURN(auto answer, remote::UpdateObjects(store.caller(), store.session(), request));
    return std::vector<Proto>(answer.objects().begin(), answer.objects().end());
  }
  // The backend's copies of the objects of `ids` that it holds.
  srvc::base::Result<std::vector<Proto>> Fetch(const Store& store, const std::vector<std::string>& ids) const {
    core::GetObjectsRequest request;
    request.set_workspace_id(store.workspace_id());
    for (const auto& id : ids) request.add_object_ids(id);
    return remote::GetObjects(store.caller(), store.session(), request);
  }
  // An answer to a replayed create under another id than the one sent.
  srvc::base::Status StoreOtherCreateAnswer(Sql& sql, const Proto& local, const Proto& answered) const {
    if (remote::IsExclusiveKind(local.kind())) {
      // The backend had the object already: the answered one is the true one.
      QV_RETURN_IF_ERROR(DeleteLocalObject(sql, local.id()));
    }
    return SaveLocalObject(sql, answered, 0, false);
  }
  static void LogAdopted(const Row& sent, int64_t pending) {
    logging::Info("offline create is on the backend already; its copy is taken",
                  {{"id", sent.id}, {"pendingFlags", pending}});
  }

  srvc::base::Result<Row> ToRow(const Proto& object) const { return MapProtoToLocalObject(object); }
  srvc::base::Result<Proto> ToProto(const Row& row) const { return MapLocalObjectToProto(row); }
  void Insert(Sql& sql, const Row& row) const { InsertObject(sql, row); }
  srvc::base::Status Save(Sql& sql, const Proto& object, int64_t marks, bool full_sync) const {
    return SaveLocalObject(sql, object, marks, full_sync);
  }
  srvc::base::Result<bool> Remove(Sql& sql, const std::string& id) const { return DeleteLocalObject(sql, id); }
  void KeepFields(Proto& answered, const Proto& local, int64_t marks) const {
    if (marks & kOfflineObjectSetResource) answered.set_resource(local.resource());
    if (marks & kOfflineObjectSetAccess) *answered.mutable_access() = local.access();
    if (marks & kOfflineObjectSetProps) answered.set_props_data(local.props_data());
    if (marks & kOfflineObjectSetTags) *answered.mutable_tags() = local.tags();
  }

  template <class Batch>
  std::optional<srvc::base::Status> Dispatch(const google::protobuf::Any& any, Batch& batch) const {
    const std::string name(srvc::pb::TypeNameOfUrl(any.type_url()));
    if (name == core::CreateObjectCommand::descriptor()->full_name()) {
      core::CreateObjectCommand c;
      if (!srvc::pb::UnpackTo(any, &c).ok()) return srvc::base::Status::Ok();
      if (!c.has_object()) return srvc::base::Status(errs::InvalidArgument("create command without object"));
      return batch.Create(c.object(), c.exclusive());
    }
    if (name == core::SetObjectPropsCommand::descriptor()->full_name()) {
      core::SetObjectPropsCommand c;
      if (!srvc::pb::UnpackTo(any, &c).ok()) return srvc::base::Status::Ok();
      return batch.Set(c.object_id(), kOfflineObjectSetProps, [&](Proto& o) { o.set_props_data(c.props_data()); });
    }
    if (name == core::SetObjectResourceCommand::descriptor()->full_name()) {
      core::SetObjectResourceCommand c;
      if (!srvc::pb::UnpackTo(any, &c).ok()) return srvc::base::Status::Ok();
      return batch.Set(c.object_id(), kOfflineObjectSetResource, [&](Proto& o) { o.set_resource(c.resource()); });
    }
    if (name == core::SetObjectAccessCommand::descriptor()->full_name()) {
      core::SetObjectAccessCommand c;
      if (!srvc::pb::UnpackTo(any, &c).ok()) return srvc::base::Status::Ok();
      return batch.Set(c.object_id(), kOfflineObjectSetAccess, [&](Proto& o) { *o.mutable_access() = c.access(); });
    }
    if (name == core::SetObjectTagsCommand::descriptor()->full_name()) {
      core::SetObjectTagsCommand c;
      if (!srvc::pb::UnpackTo(any, &c).ok()) return srvc::base::Status::Ok();
      return batch.Set(c.object_id(), kOfflineObjectSetTags, [&](Proto& o) { *o.mutable_tags() = c.tags(); });
    }
    if (name == core::DeleteObjectCommand::descriptor()->full_name()) {
      core::DeleteObjectCommand c;
      if (!srvc::pb::UnpackTo(any, &c).ok()) return srvc::base::Status::Ok();
      return batch.Delete(c.object_id(), c.needs_online());
    }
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

  const std::string& repo;

  static constexpr const char* kName = "Document";
  static constexpr const char* kPlural = "documents";
  static constexpr const char* kLoadFailed = "failed to load local document";
  static constexpr const char* kSaveFailed = "failed to save local document";
  static constexpr FieldColumn<Row> kFields[] = {{&Row::access, kOfflineDocumentSetAccess},
                                                 {&Row::content, kOfflineDocumentSetContent}};
  static constexpr std::string Row::*kJsonColumns[] = {&Row::access, &Row::content};
  static bool SameKind(const Row& a, const Row& b) { return a.object_id == b.object_id; }
  // The documents of the row's repository.
  static DocumentRecord ForRow(const Row& row) { return {row.repo}; }
  static void SaveRow(Sql& sql, const Row& row) { SaveDocument(sql, row); }

  using Builder = remote::UpdateDocumentsBuilder;
  static constexpr ReplayStep<Builder, Proto> kSteps[] = {
      {kOfflineDocumentSetAccess, "OfflineDocumentSetAccess",
       [](Builder& b, const Proto& d) { return b.SetAccess(d.id(), {d.access().begin(), d.access().end()}); }},
      {kOfflineDocumentSetContent, "OfflineDocumentSetContent",
       [](Builder& b, const Proto& d) { return b.SetContent(d.id(), d.content_data()); }},
  };
  // A deleted document among the answers to a replayed create removes its row.
  static constexpr bool kRemovesDeletedAnswers = true;

  static int64_t SetMark(const google::protobuf::Any& any, std::string* id) {
    core::SetDocumentAccessCommand access;
    core::SetDocumentContentCommand content;
    if (srvc::pb::Holds(any, access) && srvc::pb::UnpackTo(any, &access).ok()) {
      *id = access.document_id();
      return kOfflineDocumentSetAccess;
    }
    if (srvc::pb::Holds(any, content) && srvc::pb::UnpackTo(any, &content).ok()) {
      *id = content.document_id();
      return kOfflineDocumentSetContent;
    }
    return 0;
  }
  static std::optional<Proto> CreateOf(const google::protobuf::Any& any) {
    core::CreateDocumentCommand c;
    if (!srvc::pb::Holds(any, c) || !srvc::pb::UnpackTo(any, &c).ok()) return std::nullopt;
    return c.document();
  }
  static void NameCreate(google::protobuf::Any& any) {
    core::CreateDocumentCommand c;
    if (!srvc::pb::Holds(any, c) || !srvc::pb::UnpackTo(any, &c).ok() || !c.has_document() ||
        !c.document().id().empty()) {
      return;
    }
    c.mutable_document()->set_id(srvc::records::UUID::New().String());
    srvc::pb::PackInto(c, &any);
  }

  template <class Add>
  srvc::base::Result<std::vector<Proto>> Send(const Store& store, Add&& add) const {
    Builder builder;
    QV_RETURN_IF_ERROR(add(builder));
    core::UpdateDocumentsRequest request;
    request.set_workspace_id(store.workspace_id());
    request.set_repo_name(repo);
    *request.mutable_commands() = remote::Commands(builder.Build());
    QV_ASSIGN_OR_RETURN(auto answer, remote::UpdateDocuments(store.caller(), store.session(), request));
    return std::vector<Proto>(answer.documents().begin(), answer.documents().end());
  }
  srvc::base::Result<std::vector<Proto>> Fetch(const Store& store, const std::vector<std::string>& ids) const {
    core::GetDocumentsRequest request;
    request.set_workspace_id(store.workspace_id());
    request.set_repo_name(repo);
    for (const auto& id : ids) request.add_document_ids(id);
    return remote::GetDocuments(store.caller(), store.session(), request);
  }
  srvc::base::Status StoreOtherCreateAnswer(Sql& sql, const Proto&, const Proto& answered) const {
    return Save(sql, answered, 0, false);
  }
  static void LogAdopted(const Row& sent, int64_t pending) {
    logging::Info("offline document create is on the backend already; its copy is taken",
                  {{"id", sent.id}, {"repo", sent.repo}, {"pendingFlags", pending}});
  }


  srvc::base::Result<Row> ToRow(const Proto& document) const { return MapProtoToLocalDocument(repo, document); }
  srvc::base::Result<Proto> ToProto(const Row& row) const { return MapLocalDocumentToProto(row); }
  void Insert(Sql& sql, const Row& row) const { InsertDocument(sql, row); }
  srvc::base::Status Save(Sql& sql, const Proto& document, int64_t marks, bool full_sync) const {
    return SaveLocalDocument(sql, repo, document, marks, full_sync);
  }
  srvc::base::Result<bool> Remove(Sql& sql, const std::string& id) const { return DeleteLocalDocument(sql, id); }
  void KeepFields(Proto& answered, const Proto& local, int64_t marks) const {
    if (marks & kOfflineDocumentSetAccess) *answered.mutable_access() = local.access();
    if (marks & kOfflineDocumentSetContent) answered.set_content_data(local.content_data());
  }

  template <class Batch>
  std::optional<srvc::base::Status> Dispatch(const google::protobuf::Any& any, Batch& batch) const {
    const std::string name(srvc::pb::TypeNameOfUrl(any.type_url()));
    if (name == core::CreateDocumentCommand::descriptor()->full_name()) {
      core::CreateDocumentCommand c;
      if (!srvc::pb::UnpackTo(any, &c).ok()) return srvc::base::Status::Ok();
      if (c.document().object_id().empty()) {
        return srvc::base::Status(errs::InvalidInput(std::nullopt, "object_id must be set"));
      }
      return batch.Create(c.document(), false);
    }
    if (name == core::SetDocumentContentCommand::descriptor()->full_name()) {
      core::SetDocumentContentCommand c;
      if (!srvc::pb::UnpackTo(any, &c).ok()) return srvc::base::Status::Ok();
      return batch.Set(c.document_id(), kOfflineDocumentSetContent,
                       [&](Proto& d) { d.set_content_data(c.content_data()); });
    }
    if (name == core::SetDocumentAccessCommand::descriptor()->full_name()) {
      core::SetDocumentAccessCommand c;
      if (!srvc::pb::UnpackTo(any, &c).ok()) return srvc::base::Status::Ok();
      return batch.Set(c.document_id(), kOfflineDocumentSetAccess,
                       [&](Proto& d) { *d.mutable_access() = c.access(); });
    }
    if (name == core::DeleteDocumentCommand::descriptor()->full_name()) {
      core::DeleteDocumentCommand c;
      if (!srvc::pb::UnpackTo(any, &c).ok()) return srvc::base::Status::Ok();
      return batch.Delete(c.document_id(), false);
    }
    return std::nullopt;
  }
};

// Events take part in the push only.
struct EventRecord {
  using Row = LocalEvent;
  static constexpr PushTable kTable = PushTable::kEvents;
  static const std::string& Columns() { return EventColumns(); }
  static Row Read(const SQLite::Statement& q) { return ReadEvent(q); }
};

}  // namespace mirr::database
