#pragma once
// The record traits of objects and documents for the batch machine
// (batch.h): their rows, marks and the commands of a local batch.

#include "batch.h"
#include "database/documents.h"
#include "database/objects.h"
#include "database/rows.h"

#include <optional>
#include <string>

namespace mirr::database {

struct ObjectRecord {
  using Proto = core::Object;
  using Row = LocalObject;
  static constexpr PushTable kTable = PushTable::kObjects;
  static constexpr int64_t kCreateMark = kOfflineObjectCreate;
  static constexpr int64_t kDeleteMark = kOfflineObjectDelete;
  static const std::string& Columns() { return ObjectColumns(); }
  static Row Read(const SQLite::Statement& q) { return ReadObject(q); }

  qv::Result<Row> ToRow(const Proto& object) const { return MapProtoToLocalObject(object); }
  qv::Result<Proto> ToProto(const Row& row) const { return MapLocalObjectToProto(row); }
  void Insert(Sql& sql, const Row& row) const { InsertObject(sql, row); }
  qv::Status Save(Sql& sql, const Proto& object, int64_t marks, bool full_sync) const {
    return SaveLocalObject(sql, object, marks, full_sync);
  }
  qv::Result<bool> Remove(Sql& sql, const std::string& id) const { return DeleteLocalObject(sql, id); }
  void KeepFields(Proto& answered, const Proto& local, int64_t marks) const {
    KeepPendingObjectFields(answered, local, marks);
  }

  template <class Batch>
  std::optional<qv::Status> Dispatch(const google::protobuf::Any& any, Batch& batch) const {
    const std::string name(srvc::pb::TypeNameOfUrl(any.type_url()));
    if (name == core::CreateObjectCommand::descriptor()->full_name()) {
      core::CreateObjectCommand c;
      if (!srvc::pb::UnpackTo(any, &c).ok()) return qv::Status::Ok();
      if (!c.has_object()) return qv::Status(errs::InvalidArgument("create command without object"));
      return batch.Create(c.object(), c.exclusive());
    }
    if (name == core::SetObjectPropsCommand::descriptor()->full_name()) {
      core::SetObjectPropsCommand c;
      if (!srvc::pb::UnpackTo(any, &c).ok()) return qv::Status::Ok();
      return batch.Set(c.object_id(), kOfflineObjectSetProps, [&](Proto& o) { o.set_props_data(c.props_data()); });
    }
    if (name == core::SetObjectResourceCommand::descriptor()->full_name()) {
      core::SetObjectResourceCommand c;
      if (!srvc::pb::UnpackTo(any, &c).ok()) return qv::Status::Ok();
      return batch.Set(c.object_id(), kOfflineObjectSetResource, [&](Proto& o) { o.set_resource(c.resource()); });
    }
    if (name == core::SetObjectAccessCommand::descriptor()->full_name()) {
      core::SetObjectAccessCommand c;
      if (!srvc::pb::UnpackTo(any, &c).ok()) return qv::Status::Ok();
      return batch.Set(c.object_id(), kOfflineObjectSetAccess, [&](Proto& o) { *o.mutable_access() = c.access(); });
    }
    if (name == core::SetObjectTagsCommand::descriptor()->full_name()) {
      core::SetObjectTagsCommand c;
      if (!srvc::pb::UnpackTo(any, &c).ok()) return qv::Status::Ok();
      return batch.Set(c.object_id(), kOfflineObjectSetTags, [&](Proto& o) { *o.mutable_tags() = c.tags(); });
    }
    if (name == core::DeleteObjectCommand::descriptor()->full_name()) {
      core::DeleteObjectCommand c;
      if (!srvc::pb::UnpackTo(any, &c).ok()) return qv::Status::Ok();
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

  qv::Result<Row> ToRow(const Proto& document) const { return MapProtoToLocalDocument(repo, document); }
  qv::Result<Proto> ToProto(const Row& row) const { return MapLocalDocumentToProto(row); }
  void Insert(Sql& sql, const Row& row) const { InsertDocument(sql, row); }
  qv::Status Save(Sql& sql, const Proto& document, int64_t marks, bool full_sync) const {
    return SaveLocalDocument(sql, repo, document, marks, full_sync);
  }
  qv::Result<bool> Remove(Sql& sql, const std::string& id) const { return DeleteLocalDocument(sql, id); }
  void KeepFields(Proto& answered, const Proto& local, int64_t marks) const {
    if (marks & kOfflineDocumentSetAccess) *answered.mutable_access() = local.access();
    if (marks & kOfflineDocumentSetContent) answered.set_content_data(local.content_data());
  }

  template <class Batch>
  std::optional<qv::Status> Dispatch(const google::protobuf::Any& any, Batch& batch) const {
    const std::string name(srvc::pb::TypeNameOfUrl(any.type_url()));
    if (name == core::CreateDocumentCommand::descriptor()->full_name()) {
      core::CreateDocumentCommand c;
      if (!srvc::pb::UnpackTo(any, &c).ok()) return qv::Status::Ok();
      if (c.document().object_id().empty()) {
        return qv::Status(errs::InvalidInput(std::nullopt, "object_id must be set"));
      }
      return batch.Create(c.document(), false);
    }
    if (name == core::SetDocumentContentCommand::descriptor()->full_name()) {
      core::SetDocumentContentCommand c;
      if (!srvc::pb::UnpackTo(any, &c).ok()) return qv::Status::Ok();
      return batch.Set(c.document_id(), kOfflineDocumentSetContent,
                       [&](Proto& d) { d.set_content_data(c.content_data()); });
    }
    if (name == core::SetDocumentAccessCommand::descriptor()->full_name()) {
      core::SetDocumentAccessCommand c;
      if (!srvc::pb::UnpackTo(any, &c).ok()) return qv::Status::Ok();
      return batch.Set(c.document_id(), kOfflineDocumentSetAccess,
                       [&](Proto& d) { *d.mutable_access() = c.access(); });
    }
    if (name == core::DeleteDocumentCommand::descriptor()->full_name()) {
      core::DeleteDocumentCommand c;
      if (!srvc::pb::UnpackTo(any, &c).ok()) return qv::Status::Ok();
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
