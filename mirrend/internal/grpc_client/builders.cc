/*
 * Turns edits on objects and documents into a batch of packed commands. Each builder method fills
 * one typed command message and passes it to Append, which wraps it in a protobuf Any and pushes
 * it onto the builder's commands_ list. The list therefore keeps the order of the calls, and a
 * call that returns an error leaves it as it was. Commands are neither merged nor checked against
 * one another, so two SetProps calls on one id yield two entries.
 */
#include "mirr/grpc_client/builders.h"

namespace mirr::grpc_client {
namespace {

// Packs `command` and appends it; nothing is appended when packing fails.
srvc::base::Status Append(std::vector<google::protobuf::Any>& commands, const google::protobuf::Message& command) {
  google::protobuf::Any any;
  if (!any.PackFrom(command)) return srvc::base::Error("failed to pack " + command.GetTypeName());
  commands.push_back(std::move(any));
  return srvc::base::Status::Ok();
}

template <class Rules>
void CopyAccess(const std::vector<core::AccessRule>& access, Rules* out) {
  // Protobuf repeated fields count in int, hence the cast from size_t. An empty list is valid and
  // leaves the command with no rules.
  out->Reserve(static_cast<int>(access.size()));
  for (const auto& rule : access) *out->Add() = rule;
}

}  // namespace

// The match is exact and case-sensitive: "file.1" and "folder.1" qualify, while "file.2" or "file"
// does not.
bool IsExclusiveKind(const std::string& kind) { return kind == "file.1" || kind == "folder.1"; }

srvc::base::Status UpdateObjectsBuilder::Create(const core::Object& object) {
  core::CreateObjectCommand cmd;
  *cmd.mutable_object() = object;
  cmd.set_exclusive(IsExclusiveKind(object.kind()));
  // Both flags move together: a "folder.1" object is sent with exclusive and return_existing true,
  // any other kind with both false.
  cmd.set_return_existing(cmd.exclusive());
  return Append(commands_, cmd);
}

srvc::base::Status UpdateObjectsBuilder::SetProps(const std::string& object_id, const std::string& props_data) {
  core::SetObjectPropsCommand cmd;
  cmd.set_object_id(object_id);
  cmd.set_props_data(props_data);
  return Append(commands_, cmd);
}

srvc::base::Status UpdateObjectsBuilder::SetTags(const std::string& object_id,
                                                 const std::map<std::string, std::string>& tags) {
  core::SetObjectTagsCommand cmd;
  cmd.set_object_id(object_id);
  // The command's map starts empty, so insert copies each pair; an empty input still appends a
  // command, one without tags.
  cmd.mutable_tags()->insert(tags.begin(), tags.end());
  return Append(commands_, cmd);
}

srvc::base::Status UpdateObjectsBuilder::SetResource(const std::string& object_id, const std::string& resource) {
  core::SetObjectResourceCommand cmd;
  cmd.set_object_id(object_id);
  cmd.set_resource(resource);
  return Append(commands_, cmd);
}

srvc::base::Status UpdateObjectsBuilder::SetAccess(const std::string& object_id,
                                                   const std::vector<core::AccessRule>& access) {
  core::SetObjectAccessCommand cmd;
  cmd.set_object_id(object_id);
  CopyAccess(access, cmd.mutable_access());
  return Append(commands_, cmd);
}

srvc::base::Status UpdateObjectsBuilder::Delete(const std::string& object_id) {
  core::DeleteObjectCommand cmd;
  cmd.set_object_id(object_id);
  return Append(commands_, cmd);
}

// Unlike objects, documents carry no exclusive or return_existing flag, whatever their kind.
srvc::base::Status UpdateDocumentsBuilder::Create(const core::Document& document) {
  core::CreateDocumentCommand cmd;
  *cmd.mutable_document() = document;
  return Append(commands_, cmd);
}

srvc::base::Status UpdateDocumentsBuilder::SetContent(const std::string& document_id, const std::string& content_data) {
  core::SetDocumentContentCommand cmd;
  cmd.set_document_id(document_id);
  cmd.set_content_data(content_data);
  return Append(commands_, cmd);
}

srvc::base::Status UpdateDocumentsBuilder::SetAccess(const std::string& document_id,
                                                     const std::vector<core::AccessRule>& access) {
  core::SetDocumentAccessCommand cmd;
  cmd.set_document_id(document_id);
  CopyAccess(access, cmd.mutable_access());
  return Append(commands_, cmd);
}

srvc::base::Status UpdateDocumentsBuilder::Delete(const std::string& document_id) {
  core::DeleteDocumentCommand cmd;
  cmd.set_document_id(document_id);
  return Append(commands_, cmd);
}

}  // namespace mirr::grpc_client
