#include "database/remote.h"

#include "base/context.h"
#include "core/documents.grpc.pb.h"
#include "core/events.grpc.pb.h"
#include "core/objects.grpc.pb.h"
#include "grpc_client/connection.h"
#include "pb/any.h"
#include "pb/call.h"

namespace mirr::database::remote {
namespace {

// A dialled channel with the session's call metadata and a stub of one
// service on it.
template <class Service>
struct Link {
  grpc_client::Connection conn;
  srvc::pb::CallOptions options;
  std::unique_ptr<typename Service::Stub> stub;
};

template <class Service>
qv::Result<Link<Service>> Dial(const session::Session& session) {
  auto conn = grpc_client::Connection::Dial(session);
  if (!conn.ok()) return conn.error();
  auto options = grpc_client::AuthContext(session);
  if (!options.ok()) return options.error();
  auto stub = Service::NewStub(conn->channel());
  return Link<Service>{std::move(*conn), std::move(*options), std::move(stub)};
}

// One unary call of `Service` under a background context.
template <class Service, class Method, class Req>
auto Call(const session::Session& session, Method method, const Req& request)
    -> decltype(srvc::pb::Unary(qv::Context::Background(), std::declval<typename Service::Stub&>(), method, request)) {
  auto link = Dial<Service>(session);
  if (!link.ok()) return link.error();
  return srvc::pb::Unary(qv::Context::Background(), *link->stub, method, request, link->options);
}

// The search stream of `Service`, then its unary Search with the same
// request when the stream fails. `Item` is the record the stream packs in Any.
template <class Service, class Item, class StreamReq, class UnaryReq, class SMethod, class UMethod, class ItemsOf,
          class Answered>
qv::Result<std::vector<Item>> SearchWithFallback(const session::Session& session, const StreamReq& request,
                                                 SMethod stream_method, UMethod unary_method, const char* name,
                                                 ItemsOf items_of, Answered answered) {
  auto link = Dial<Service>(session);
  if (!link.ok()) return link.error();
  auto streamed = [&]() -> qv::Result<std::vector<Item>> {
    auto stream = srvc::pb::OpenServerStream(qv::Context::Background(), *link->stub, stream_method, request,
                                             link->options);
    if (!stream.ok()) return stream.error();
    std::vector<Item> items;
    for (;;) {
      auto message = (*stream)->Recv();
      if (!message.ok()) {
        if (message.error().Is(qv::kEndOfStream)) return items;
        return message.error();
      }
      for (const auto& any : items_of(*message)) {
        Item item;
        if (auto st = srvc::pb::UnpackTo(any, &item); !st.ok()) {
          return qv::Error::Wrap(std::string("failed to unmarshal Any to ") + name, st.error());
        }
        items.push_back(std::move(item));
      }
    }
  }();
  if (streamed.ok()) return streamed;

  // The two requests share their fields and numbers.
  UnaryReq unary;
  if (!unary.ParseFromString(request.SerializeAsString())) return qv::Error("failed to re-encode the search request");
  auto answer = srvc::pb::Unary(qv::Context::Background(), *link->stub, unary_method, unary, link->options);
  if (!answer.ok()) return answer.error();
  const auto& found = answered(*answer);
  return std::vector<Item>(found.begin(), found.end());
}

}  // namespace

qv::Result<core::UpdateObjectsResponse> UpdateObjects(const session::Session& session,
                                                      const core::UpdateObjectsRequest& request) {
  return Call<core::ObjectService>(session, &core::ObjectService::Stub::Update, request);
}

qv::Result<core::CreateEventsResponse> CreateEvents(const session::Session& session,
                                                    const core::CreateEventsRequest& request) {
  return Call<core::EventService>(session, &core::EventService::Stub::Create, request);
}

qv::Result<core::SearchEventsResponse> SearchEvents(const session::Session& session,
                                                    const core::SearchEventsRequest& request) {
  return Call<core::EventService>(session, &core::EventService::Stub::Search, request);
}

qv::Result<std::vector<core::Object>> SearchObjects(const session::Session& session,
                                                    const core::SearchStreamObjectsRequest& request) {
  return SearchWithFallback<core::ObjectService, core::Object, core::SearchStreamObjectsRequest,
                            core::SearchObjectsRequest>(
      session, request, &core::ObjectService::Stub::SearchStream, &core::ObjectService::Stub::Search, "Object",
      [](const core::SearchObjectsMessage& m) -> const auto& { return m.objects(); },
      [](const core::SearchObjectsResponse& r) -> const auto& { return r.objects(); });
}

qv::Result<core::UpdateDocumentsResponse> UpdateDocuments(const session::Session& session,
                                                          const core::UpdateDocumentsRequest& request) {
  return Call<core::DocumentService>(session, &core::DocumentService::Stub::Update, request);
}

qv::Result<std::vector<core::Document>> SearchDocuments(const session::Session& session,
                                                        const core::SearchStreamDocumentsRequest& request) {
  return SearchWithFallback<core::DocumentService, core::Document, core::SearchStreamDocumentsRequest,
                            core::SearchDocumentsRequest>(
      session, request, &core::DocumentService::Stub::SearchStream, &core::DocumentService::Stub::Search,
      "Document", [](const core::SearchDocumentsMessage& m) -> const auto& { return m.documents(); },
      [](const core::SearchDocumentsResponse& r) -> const auto& { return r.documents(); });
}

bool IsExclusiveKind(const std::string& kind) { return kind == "file.1" || kind == "folder.1"; }

UpdateObjectsBuilder& UpdateObjectsBuilder::Create(const core::Object& object) {
  core::CreateObjectCommand c;
  *c.mutable_object() = object;
  c.set_exclusive(IsExclusiveKind(object.kind()));
  c.set_return_existing(c.exclusive());
  srvc::pb::PackInto(c, commands_.Add());
  return *this;
}

UpdateObjectsBuilder& UpdateObjectsBuilder::SetProps(const std::string& object_id, const std::string& props_data) {
  core::SetObjectPropsCommand c;
  c.set_object_id(object_id);
  c.set_props_data(props_data);
  srvc::pb::PackInto(c, commands_.Add());
  return *this;
}

UpdateObjectsBuilder& UpdateObjectsBuilder::SetTags(const std::string& object_id,
                                                    const google::protobuf::Map<std::string, std::string>& tags) {
  core::SetObjectTagsCommand c;
  c.set_object_id(object_id);
  *c.mutable_tags() = tags;
  srvc::pb::PackInto(c, commands_.Add());
  return *this;
}

UpdateObjectsBuilder& UpdateObjectsBuilder::SetResource(const std::string& object_id, const std::string& resource) {
  core::SetObjectResourceCommand c;
  c.set_object_id(object_id);
  c.set_resource(resource);
  srvc::pb::PackInto(c, commands_.Add());
  return *this;
}

UpdateObjectsBuilder& UpdateObjectsBuilder::SetAccess(
    const std::string& object_id, const google::protobuf::RepeatedPtrField<core::AccessRule>& access) {
  core::SetObjectAccessCommand c;
  c.set_object_id(object_id);
  *c.mutable_access() = access;
  srvc::pb::PackInto(c, commands_.Add());
  return *this;
}

UpdateObjectsBuilder& UpdateObjectsBuilder::Delete(const std::string& object_id) {
  core::DeleteObjectCommand c;
  c.set_object_id(object_id);
  srvc::pb::PackInto(c, commands_.Add());
  return *this;
}

}  // namespace mirr::database::remote

namespace mirr::database::remote {

UpdateDocumentsBuilder& UpdateDocumentsBuilder::Create(const core::Document& document) {
  core::CreateDocumentCommand c;
  *c.mutable_document() = document;
  srvc::pb::PackInto(c, commands_.Add());
  return *this;
}

UpdateDocumentsBuilder& UpdateDocumentsBuilder::SetContent(const std::string& document_id,
                                                           const std::string& content_data) {
  core::SetDocumentContentCommand c;
  c.set_document_id(document_id);
  c.set_content_data(content_data);
  srvc::pb::PackInto(c, commands_.Add());
  return *this;
}

UpdateDocumentsBuilder& UpdateDocumentsBuilder::SetAccess(
    const std::string& document_id, const google::protobuf::RepeatedPtrField<core::AccessRule>& access) {
  core::SetDocumentAccessCommand c;
  c.set_document_id(document_id);
  *c.mutable_access() = access;
  srvc::pb::PackInto(c, commands_.Add());
  return *this;
}

UpdateDocumentsBuilder& UpdateDocumentsBuilder::Delete(const std::string& document_id) {
  core::DeleteDocumentCommand c;
  c.set_document_id(document_id);
  srvc::pb::PackInto(c, commands_.Add());
  return *this;
}

}  // namespace mirr::database::remote
