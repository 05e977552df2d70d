/*
 * Passes typed object, document and event requests on to the gRPC client functions, once the
 * caller's context shows no error. That context decides whether a call starts and nothing more,
 * since the call itself gets a background context. Answer packs the returned list into a reply
 * message, while Direct hands back what the client function returned. No state is kept between
 * calls. Commands stands apart and turns built commands into the repeated field that a batch is
 * sent as.
 */
#include "mirr/database/remote.h"

#include "mirr/grpc_client/calls.h"
#include "srvc/base/context.h"

#include <utility>

namespace mirr::database::remote {
namespace {

using srvc::base::Context;
using srvc::base::ContextPtr;

// Nothing is sent for a caller that has gone.
srvc::base::Status Present(const ContextPtr& caller) {
  // A null caller passes as present. The check looks once: a caller that goes right after it is
  // not noticed.
  if (caller) {
    if (auto gone = caller->Err()) return *gone;
  }
  return srvc::base::Status::Ok();
}

// Moves `items` into the repeated field of a reply.
template <class Item, class Field>
void MoveInto(std::vector<Item> items, Field* field) {
  // Reserve takes the total capacity wanted, which equals the item count because Answer passes the
  // list of a fresh reply.
  field->Reserve(static_cast<int>(items.size()));
  for (auto& item : items) *field->Add() = std::move(item);
}

// The reply of `call` with its one list member filled from the typed call's
// answer. The call runs under a background context: a cancelled local
// request never cuts a backend write in half.
template <class Reply, class Req, class Call, class Fill>
srvc::base::Result<Reply> Answer(const ContextPtr& caller, const session::Session& session, const Req& request,
                                 Call call, Fill fill) {
  QV_RETURN_IF_ERROR(Present(caller));
  // A failed call returns here, before a reply exists, so the result is either the error or the
  // complete list. An empty answer still gives a reply, with an empty list.
  QV_ASSIGN_OR_RETURN(auto answer, call(Context::Background(), session, request));
  Reply reply;
  MoveInto(std::move(answer), fill(reply));
  return reply;
}

// The typed call's own answer, for a caller that is still there.
template <class Req, class Call>
auto Direct(const ContextPtr& caller, const session::Session& session, const Req& request, Call call)
    -> decltype(call(Context::Background(), session, request)) {
  // The error converts to the call's own return type, which the trailing decltype takes over
  // unchanged.
  QV_RETURN_IF_ERROR(Present(caller));
  return call(Context::Background(), session, request);
}

}  // namespace

srvc::base::Result<core::UpdateObjectsResponse> UpdateObjects(const ContextPtr& caller, const session::Session& session,
                                                              const core::UpdateObjectsRequest& request) {
  // The reply type is spelled out because it cannot be deduced from the arguments; the lambda
  // picks the list to fill.
  return Answer<core::UpdateObjectsResponse>(caller, session, request, &grpc_client::UpdateObjects,
                                             [](auto& r) { return r.mutable_objects(); });
}

srvc::base::Result<std::vector<core::Object>> SearchObjects(const ContextPtr& caller, const session::Session& session,
                                                            const core::SearchStreamObjectsRequest& request) {
  // The lambda makes this an ordinary call with three arguments; a bare function name passed to a
  // template would lose any default arguments and could not be an overloaded one.
  return Direct(caller, session, request,
                [](const ContextPtr& ctx, const session::Session& s, const core::SearchStreamObjectsRequest& r) {
                  return grpc_client::SearchObjects(ctx, s, r);
                });
}

srvc::base::Result<srvc::pb::EncodedList<core::Object>> SearchEncodedObjects(
    const ContextPtr& caller, const session::Session& session, const core::SearchStreamObjectsRequest& request) {
  return Direct(caller, session, request, &grpc_client::SearchEncodedObjects);
}

srvc::base::Result<std::vector<core::Object>> GetObjects(const ContextPtr& caller, const session::Session& session,
                                                         const core::GetObjectsRequest& request) {
  return Direct(caller, session, request, &grpc_client::GetObjects);
}

srvc::base::Result<std::vector<core::Document>> GetDocuments(const ContextPtr& caller, const session::Session& session,
                                                             const core::GetDocumentsRequest& request) {
  return Direct(caller, session, request, &grpc_client::GetDocuments);
}

srvc::base::Result<core::UpdateDocumentsResponse> UpdateDocuments(const ContextPtr& caller,
                                                                  const session::Session& session,
                                                                  const core::UpdateDocumentsRequest& request) {
  return Answer<core::UpdateDocumentsResponse>(caller, session, request, &grpc_client::UpdateDocuments,
                                               [](auto& r) { return r.mutable_documents(); });
}

srvc::base::Result<std::vector<core::Document>> SearchDocuments(const ContextPtr& caller,
                                                                const session::Session& session,
                                                                const core::SearchStreamDocumentsRequest& request) {
  return Direct(caller, session, request, &grpc_client::SearchDocuments);
}

srvc::base::Result<core::CreateEventsResponse> CreateEvents(const ContextPtr& caller, const session::Session& session,
                                                            const core::CreateEventsRequest& request) {
  return Answer<core::CreateEventsResponse>(caller, session, request, &grpc_client::CreateEvents,
                                            [](auto& r) { return r.mutable_events(); });
}

srvc::base::Result<core::SearchEventsResponse> SearchEvents(const ContextPtr& caller, const session::Session& session,
                                                            const core::SearchEventsRequest& request) {
  // A search, too, is not cancelled when its caller goes after the start, since Answer treats
  // reads and writes alike.
  return Answer<core::SearchEventsResponse>(caller, session, request, &grpc_client::SearchEvents,
                                            [](auto& r) { return r.mutable_events(); });
}

// Copies each message in order, so `built` may be a temporary, as it is when SendOne passes the
// result of Build().
google::protobuf::RepeatedPtrField<google::protobuf::Any> Commands(const std::vector<google::protobuf::Any>& built) {
  return {built.begin(), built.end()};
}

}  // namespace mirr::database::remote
