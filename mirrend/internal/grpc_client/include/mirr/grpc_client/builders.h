#pragma once
// Update commands for objects and documents, each packed into an Any in
// call order. The list goes into the `commands` of an UpdateObjectsRequest
// or UpdateDocumentsRequest; the request's other fields are the caller's.
// A builder belongs to the one caller that fills it.

#include "srvc/base/error.h"

#include "core/access.pb.h"
#include "core/documents.pb.h"
#include "core/objects.pb.h"

#include <google/protobuf/any.pb.h>

#include <map>
#include <string>
#include <vector>

namespace mirr::grpc_client {

// True exactly for the kinds "file.1" and "folder.1" (letter case included),
// whose creates are exclusive and return the existing object.
bool IsExclusiveKind(const std::string& kind);

class UpdateObjectsBuilder {
 public:
  // A CreateObjectCommand; exclusive and return_existing are set exactly
  // when IsExclusiveKind holds for its kind.
  srvc::base::Status Create(const core::Object& object);
  srvc::base::Status SetProps(const std::string& object_id, const std::string& props_data);
  srvc::base::Status SetTags(const std::string& object_id, const std::map<std::string, std::string>& tags);
  srvc::base::Status SetResource(const std::string& object_id, const std::string& resource);
  srvc::base::Status SetAccess(const std::string& object_id, const std::vector<core::AccessRule>& access);
  srvc::base::Status Delete(const std::string& object_id);

  const std::vector<google::protobuf::Any>& Build() const { return commands_; }

 private:
  std::vector<google::protobuf::Any> commands_;
};

class UpdateDocumentsBuilder {
 public:
  srvc::base::Status Create(const core::Document& document);
  srvc::base::Status SetContent(const std::string& document_id, const std::string& content_data);
  srvc::base::Status SetAccess(const std::string& document_id, const std::vector<core::AccessRule>& access);
  srvc::base::Status Delete(const std::string& document_id);

  const std::vector<google::protobuf::Any>& Build() const { return commands_; }

 private:
  std::vector<google::protobuf::Any> commands_;
};

}  // namespace mirr::grpc_client
