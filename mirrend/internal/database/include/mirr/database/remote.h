#pragma once
// The store's only way to the backend: every backend call that the object
// sync makes (online writes, pushes, pulls, access rescans) goes through the
// few functions below, each over the `core` request and response messages.
// Each first checks that its caller (the local request it serves) is still
// there, and sends nothing once it has gone (its error then: CANCELLED or
// DEADLINE_EXCEEDED). A call once sent runs under a background context
// without deadline, so that a cancelled local request never cuts a backend
// write in half: its answer is still stored.
//
// Each call is the backend client's typed call, so it runs the fallback
// ladder: gRPC first, then the REST gateway (and WebSocket for the object
// search stream) on a connection failure, with the process-wide failure
// memory. The store logic above them does not care how the answer came.

#include "core/documents.pb.h"
#include "core/events.pb.h"
#include "core/objects.pb.h"
#include "mirr/grpc_client/builders.h"
#include "mirr/grpc_client/calls.h"
#include "mirr/session/session.h"
#include "srvc/base/context.h"
#include "srvc/base/error.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <string>
#include <vector>

namespace mirr::database::remote {

// The backend's Update of ObjectService.
srvc::base::Result<core::UpdateObjectsResponse> UpdateObjects(const srvc::base::ContextPtr& caller,
                                                              const session::Session& session,
                                                              const core::UpdateObjectsRequest& request);

// Every object the search matches, deleted ones included, in arrival order.
// Asks the search stream first; when the stream fails in any way (including
// an item that is not a packed Object: "failed to unmarshal Any to Object:
// ..."), asks the unary Search with the same request, and only its answer
// counts.
srvc::base::Result<std::vector<core::Object>> SearchObjects(const srvc::base::ContextPtr& caller,
                                                            const session::Session& session,
                                                            const core::SearchStreamObjectsRequest& request);
// The same search with the objects kept in their encoded form.
srvc::base::Result<srvc::pb::EncodedList<core::Object>> SearchEncodedObjects(
    const srvc::base::ContextPtr& caller, const session::Session& session,
    const core::SearchStreamObjectsRequest& request);

// The backend's copies of the asked objects (documents of one repository)
// that it holds, deleted ones included.
srvc::base::Result<std::vector<core::Object>> GetObjects(const srvc::base::ContextPtr& caller,
                                                         const session::Session& session,
                                                         const core::GetObjectsRequest& request);
srvc::base::Result<std::vector<core::Document>> GetDocuments(const srvc::base::ContextPtr& caller,
                                                             const session::Session& session,
                                                             const core::GetDocumentsRequest& request);

// The backend's Update of DocumentService, and its document search: the
// stream first, then, when the stream fails in any way, the unary Search
// with the same request.
srvc::base::Result<core::UpdateDocumentsResponse> UpdateDocuments(const srvc::base::ContextPtr& caller,
                                                                  const session::Session& session,
                                                                  const core::UpdateDocumentsRequest& request);
srvc::base::Result<std::vector<core::Document>> SearchDocuments(const srvc::base::ContextPtr& caller,
                                                                const session::Session& session,
                                                                const core::SearchStreamDocumentsRequest& request);

// The backend's Create and Search of EventService. Search answers every
// matching event in one reply.
srvc::base::Result<core::CreateEventsResponse> CreateEvents(const srvc::base::ContextPtr& caller,
                                                            const session::Session& session,
                                                            const core::CreateEventsRequest& request);
srvc::base::Result<core::SearchEventsResponse> SearchEvents(const srvc::base::ContextPtr& caller,
                                                            const session::Session& session,
                                                            const core::SearchEventsRequest& request);

// The update builders are the backend client's own; each call appends one
// packed command, in call order.
using UpdateObjectsBuilder = grpc_client::UpdateObjectsBuilder;
using UpdateDocumentsBuilder = grpc_client::UpdateDocumentsBuilder;
using grpc_client::IsExclusiveKind;

// A builder's commands as the `commands` field of a request.
google::protobuf::RepeatedPtrField<google::protobuf::Any> Commands(const std::vector<google::protobuf::Any>& built);

}  // namespace mirr::database::remote
