#pragma once
// The store's only way to the backend: every backend call that the object
// sync makes (online writes, pushes, pulls, access rescans) goes through the
// few functions below, each over the `core` request and response messages
// and under a background context without deadline, so that a cancelled local
// request never cuts a backend write in half.
//
// Today each call is a plain gRPC call over the session's pooled channel,
// with the session's call metadata. Their bodies are the one place where the
// transport is chosen; the store logic above them does not care how the
// answer came.

#include "base/error.h"
#include "core/documents.pb.h"
#include "core/events.pb.h"
#include "core/objects.pb.h"
#include "session/session.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <string>
#include <vector>

namespace mirr::database::remote {

// The backend's Update of ObjectService.
qv::Result<core::UpdateObjectsResponse> UpdateObjects(const session::Session& session,
                                                      const core::UpdateObjectsRequest& request);

// Every object the search matches, deleted ones included, in arrival order.
// Asks the search stream first; when the stream fails in any way (including
// an item that is not a packed Object: "failed to unmarshal Any to Object:
// ..."), asks the unary Search with the same request, and only its answer
// counts.
qv::Result<std::vector<core::Object>> SearchObjects(const session::Session& session,
                                                    const core::SearchStreamObjectsRequest& request);

// The backend's Update of DocumentService, and its document search: the
// stream first, then, when the stream fails in any way, the unary Search
// with the same request.
qv::Result<core::UpdateDocumentsResponse> UpdateDocuments(const session::Session& session,
                                                          const core::UpdateDocumentsRequest& request);
qv::Result<std::vector<core::Document>> SearchDocuments(const session::Session& session,
                                                        const core::SearchStreamDocumentsRequest& request);

// The backend's Create and Search of EventService. Search answers every
// matching event in one reply.
qv::Result<core::CreateEventsResponse> CreateEvents(const session::Session& session,
                                                    const core::CreateEventsRequest& request);
qv::Result<core::SearchEventsResponse> SearchEvents(const session::Session& session,
                                                    const core::SearchEventsRequest& request);

// Builds a batch of object commands, one packed command per call, in call
// order.
class UpdateObjectsBuilder {
 public:
  // `exclusive` and `return_existing` are set exactly for the kinds "file.1"
  // and "folder.1" (compared byte for byte).
  UpdateObjectsBuilder& Create(const core::Object& object);
  UpdateObjectsBuilder& SetProps(const std::string& object_id, const std::string& props_data);
  UpdateObjectsBuilder& SetTags(const std::string& object_id, const google::protobuf::Map<std::string, std::string>& tags);
  UpdateObjectsBuilder& SetResource(const std::string& object_id, const std::string& resource);
  UpdateObjectsBuilder& SetAccess(const std::string& object_id,
                                  const google::protobuf::RepeatedPtrField<core::AccessRule>& access);
  // `keep_documents` and `needs_online` stay false.
  UpdateObjectsBuilder& Delete(const std::string& object_id);

  const google::protobuf::RepeatedPtrField<google::protobuf::Any>& Commands() const { return commands_; }

 private:
  google::protobuf::RepeatedPtrField<google::protobuf::Any> commands_;
};

// The same for document commands.
class UpdateDocumentsBuilder {
 public:
  UpdateDocumentsBuilder& Create(const core::Document& document);
  UpdateDocumentsBuilder& SetContent(const std::string& document_id, const std::string& content_data);
  UpdateDocumentsBuilder& SetAccess(const std::string& document_id,
                                    const google::protobuf::RepeatedPtrField<core::AccessRule>& access);
  UpdateDocumentsBuilder& Delete(const std::string& document_id);

  const google::protobuf::RepeatedPtrField<google::protobuf::Any>& Commands() const { return commands_; }

 private:
  google::protobuf::RepeatedPtrField<google::protobuf::Any> commands_;
};

// True for the kinds whose creates are exclusive.
bool IsExclusiveKind(const std::string& kind);

}  // namespace mirr::database::remote
