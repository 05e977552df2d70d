#include "mirr/database/remote.h"

#include "srvc/base/context.h"
#include "mirr/grpc_client/calls.h"

#include <utility>

namespace mirr::database::remote {
namespace {

// Moves `items` into the repeated field of a reply.
template <class Item, class Field>
void MoveInto(std::vector<Item> items, Field* field) {
  field->Reserve(static_cast<int>(items.size()));
  for (auto& item : items) *field->Add() = std::move(item);
}

// The reply of `call` with its one list member filled from the typed call's
// answer. Calls run under a background context: a cancelled local request
// never cuts a backend write in half.
template <class Reply, class Req, class Call, class Fill>
srvc::base::Result<Reply> Answer(const session::Session& session, const Req& request, Call call, Fill fill) {
  QV_ASSIGN_OR_RETURN(auto answer, call(srvc::base::Context::Background(), session, request));
  Reply reply;
  MoveInto(std::move(answer), fill(reply));
  return reply;
}

}  // namespace

srvc::base::Result<core::UpdateObjectsResponse> UpdateObjects(const session::Session& session,
                                                      const core::UpdateObjectsRequest& request) {
  return Answer<core::UpdateObjectsResponse>(session, request, &grpc_client::UpdateObjects,
                                             [](auto& r) { return r.mutable_objects(); });
}

srvc::base::Result<std::vector<core::Object>> SearchObjects(const session::Session& session,
                                                    const core::SearchStreamObjectsRequest& request) {
  return grpc_client::SearchObjects(srvc::base::Context::Background(), session, request);
}

srvc::base::Status SearchObjects(const session::Session& session, const core::SearchStreamObjectsRequest& request,
                         const grpc_client::SearchSink<core::Object>& sink) {
  return grpc_client::SearchObjects(srvc::base::Context::Background(), session, request, sink);
}

srvc::base::Result<std::vector<core::Object>> GetObjects(const session::Session& session,
                                                 const core::GetObjectsRequest& request) {
  return grpc_client::GetObjects(srvc::base::Context::Background(), session, request);
}

srvc::base::Result<std::vector<core::Document>> GetDocuments(const session::Session& session,
                                                     const core::GetDocumentsRequest& request) {
  return grpc_client::GetDocuments(srvc::base::Context::Background(), session, request);
}

srvc::base::Result<core::UpdateDocumentsResponse> UpdateDocuments(const session::Session& session,
                                                          const core::UpdateDocumentsRequest& request) {
  return Answer<core::UpdateDocumentsResponse>(session, request, &grpc_client::UpdateDocuments,
                                               [](auto& r) { return r.mutable_documents(); });
}

srvc::base::Result<std::vector<core::Document>> SearchDocuments(const session::Session& session,
                                                        const core::SearchStreamDocumentsRequest& request) {
  return grpc_client::SearchDocuments(srvc::base::Context::Background(), session, request);
}

srvc::base::Result<core::CreateEventsResponse> CreateEvents(const session::Session& session,
                                                    const core::CreateEventsRequest& request) {
  return Answer<core::CreateEventsResponse>(session, request, &grpc_client::CreateEvents,
                                            [](auto& r) { return r.mutable_events(); });
}

srvc::base::Result<core::SearchEventsResponse> SearchEvents(const session::Session& session,
                                                    const core::SearchEventsRequest& request) {
  return Answer<core::SearchEventsResponse>(session, request, &grpc_client::SearchEvents,
                                            [](auto& r) { return r.mutable_events(); });
}

google::protobuf::RepeatedPtrField<google::protobuf::Any> Commands(const std::vector<google::protobuf::Any>& built) {
  return {built.begin(), built.end()};
}

}  // namespace mirr::database::remote
