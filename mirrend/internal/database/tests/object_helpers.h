/*
 * Short builders for the protobuf messages that the store's object and document tests send. Obj
 * and Doc make the records, Create, SetProps, Delete and their like wrap a record or an id in one
 * command, and Batch packs commands of mixed types into the list that an update takes. Two helpers
 * stand apart: SetOffline changes the session registry, and Ids reduces a result to something a
 * test can compare.
 */
#pragma once
// Building object and document commands, objects and documents for the
// store's tests.

#include "core/documents.pb.h"
#include "core/objects.pb.h"
#include "mirr/session/session.h"
#include "srvc/pb/any.h"
#include "srvc/records/records.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace objtest {

using Commands = google::protobuf::RepeatedPtrField<google::protobuf::Any>;

inline core::Object Obj(const std::string& id, const std::string& kind, const std::string& resource = "",
                        const std::map<std::string, std::string>& tags = {}, const std::string& props = "") {
  core::Object o;
  o.set_id(id);
  o.set_kind(kind);
  o.set_resource(resource);
  for (const auto& [k, v] : tags) (*o.mutable_tags())[k] = v;
  o.set_props_data(props);
  return o;
}

// Appends to the rules the object already has; SetAccess below builds a separate command with a
// single rule.
inline void AddRule(core::Object& o, const std::string& principal) {
  auto* r = o.add_access();
  r->set_principal(principal);
  r->set_level(64);
  r->set_permissions(6);
}

// Packs each message into the batch, in order.
template <class... Ms>
Commands Batch(const Ms&... messages) {
  // The fold over the comma operator runs from left to right, so the commands keep the order of
  // the arguments. That matters where a later one builds on an earlier one, as in Batch(Create(o),
  // SetProps(id, p)).
  Commands out;
  (srvc::pb::PackInto(messages, out.Add()), ...);
  return out;
}

// One argument sets both flags: an exclusive create also asks for the existing object to be
// returned. The object is copied, so changing it afterwards does not alter the command.
inline core::CreateObjectCommand Create(const core::Object& o, bool exclusive = false) {
  core::CreateObjectCommand c;
  *c.mutable_object() = o;
  c.set_exclusive(exclusive);
  c.set_return_existing(exclusive);
  return c;
}
inline core::SetObjectPropsCommand SetProps(const std::string& id, const std::string& props) {
  core::SetObjectPropsCommand c;
  c.set_object_id(id);
  c.set_props_data(props);
  return c;
}
inline core::SetObjectResourceCommand SetResource(const std::string& id, const std::string& resource) {
  core::SetObjectResourceCommand c;
  c.set_object_id(id);
  c.set_resource(resource);
  return c;
}
inline core::SetObjectTagsCommand SetTags(const std::string& id, const std::map<std::string, std::string>& tags) {
  core::SetObjectTagsCommand c;
  c.set_object_id(id);
  for (const auto& [k, v] : tags) (*c.mutable_tags())[k] = v;
  return c;
}
// The rule gets level 96 where AddRule gives 64, and its permissions stay unset.
inline core::SetObjectAccessCommand SetAccess(const std::string& id, const std::string& principal) {
  core::SetObjectAccessCommand c;
  c.set_object_id(id);
  auto* r = c.add_access();
  r->set_principal(principal);
  r->set_level(96);
  return c;
}
inline core::DeleteObjectCommand Delete(const std::string& id, bool needs_online = false) {
  core::DeleteObjectCommand c;
  c.set_object_id(id);
  c.set_needs_online(needs_online);
  return c;
}

// The repo is left unset; a test that needs one sets it on the result.
inline core::Document Doc(const std::string& id, const std::string& object, const std::string& content = "") {
  core::Document d;
  d.set_id(id);
  d.set_object_id(object);
  d.set_content_data(content);
  return d;
}
inline core::CreateDocumentCommand CreateDoc(const core::Document& d) {
  core::CreateDocumentCommand c;
  *c.mutable_document() = d;
  return c;
}
inline core::SetDocumentContentCommand SetContent(const std::string& id, const std::string& content) {
  core::SetDocumentContentCommand c;
  c.set_document_id(id);
  c.set_content_data(content);
  return c;
}
inline core::DeleteDocumentCommand DeleteDoc(const std::string& id) {
  core::DeleteDocumentCommand c;
  c.set_document_id(id);
  return c;
}

// The session passed in only names the entry to change in the shared registry and is not modified
// itself. Both fields change in the same update: offline mode gets an empty user record, and going
// online takes it away again.
inline void SetOffline(const mirr::session::Session& s, bool offline) {
  mirr::session::Sessions().Update(s, [&](mirr::session::SessionData& d) {
    d.Offline = offline;
    d.OfflineUser = offline ? std::make_shared<const srvc::records::User>() : nullptr;
  });
}

// The ids of a list of objects, decoded or encoded.
template <class Objects>
std::set<std::string> Ids(const Objects& objects) {
  // A set forgets order and repeats, so a list that holds one object twice compares equal to one
  // that holds it once; check the size too where that counts.
  std::set<std::string> out;
  for (const auto& o : objects) out.insert(o.id());
  return out;
}

}  // namespace objtest
