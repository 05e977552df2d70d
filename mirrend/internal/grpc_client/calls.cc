/*
 * Gives each core service call a plain function that returns a Result or a Status. Unary functions
 * go through Call, which hands a typed stub method to WithFallback; some then use Member to return
 * a single part of the reply, or ErrorOnly to drop the reply. Searches go through Search, which
 * first streams, with a WebSocket form as the stream's fallback, and then tries the unary Search
 * method if streaming failed. A collector type chosen by the caller, DecodedItems or EncodedItems,
 * decides the form in which found items are kept. The functions share no state: what a call needs
 * arrives in its context, session and request.
 */
#include "mirr/grpc_client/calls.h"

#include "mirr/grpc_client/fallback.h"
#include "mirr/logging/logging.h"
#include "mirr/web_client/websocket.h"
#include "srvc/pb/any.h"
#include "srvc/pb/convert.h"
#include "srvc/pb/encoded.h"

#include "core/account.grpc.pb.h"
#include "core/changes.grpc.pb.h"
#include "core/documents.grpc.pb.h"
#include "core/events.grpc.pb.h"
#include "core/groups.grpc.pb.h"
#include "core/objects.grpc.pb.h"
#include "core/vfs.grpc.pb.h"
#include "core/workspaces.grpc.pb.h"

#include <optional>
#include <utility>

namespace mirr::grpc_client {
namespace {

// Every unary typed call: the stub method of `Service` as its gRPC form.
template <class Service, class Req, class Resp, class C>
srvc::base::Result<Resp> Call(const srvc::base::ContextPtr& ctx, const session::Session& session, const Req& request,
                              const char* service, const char* method,
                              grpc::Status (C::*stub_method)(grpc::ClientContext*, const Req&, Resp*),
                              std::optional<PathParams> params) {
  // The service and method names travel as text next to the typed stub_method, and the compiler
  // does not check that they agree. Each caller has to name the same RPC twice, as in "ListAll"
  // with &Stub::ListAll. The lambda captures the member pointer by value, so it does not depend on
  // this frame.
  return WithFallback<Resp, Req>(ctx, session, request, FallbackOptions{service, method, std::move(params)},
                                 [stub_method](const srvc::base::ContextPtr& c, const srvc::pb::CallOptions& call,
                                               const Channel& channel, const Req& req) {
                                   // The stub is made anew on each invocation, for the channel
                                   // handed in, and lives until Unary has returned.
                                   auto stub = Service::NewStub(channel);
                                   return srvc::pb::Unary(c, *stub, stub_method, req, call);
                                 });
}

// One member of a call's reply, or the call's error.
template <class Resp, class Pick>
auto Member(srvc::base::Result<Resp> reply, Pick pick)
    -> srvc::base::Result<decltype(pick(std::declval<const Resp&>()))> {
  // On failure pick is not called, so the pickers may assume a reply that arrived.
  if (!reply.ok()) return reply.error();
  // The reply is a by-value parameter and dies on return, so pick has to return a value and not a
  // reference into it. The lambdas used here do so, because a plain auto return type drops the
  // reference of an accessor such as r.file().
  return pick(*reply);
}

// Only the call's outcome.
template <class Resp>
srvc::base::Status ErrorOnly(const srvc::base::Result<Resp>& reply) {
  // A call that succeeded counts as success whatever its reply says; the content is not looked at.
  if (!reply.ok()) return reply.error();
  return srvc::base::Status::Ok();
}

// Copies the elements, so the vector stays valid after the reply that held them is gone. An empty
// field gives an empty vector, not an error.
template <class T>
std::vector<T> List(const google::protobuf::RepeatedPtrField<T>& items) {
  return std::vector<T>(items.begin(), items.end());
}

// The failure of an item that did not unpack as a `what`.
srvc::base::Error NotUnpacked(const char* what, const srvc::base::Error& cause) {
  // For example, what = "Object" gives the text "failed to unmarshal Any to Object", with the
  // original error kept as the cause.
  return srvc::base::Error::Wrap(std::string("failed to unmarshal Any to ") + what, cause);
}

// All or nothing: the first item that fails to unpack ends the conversion, and the items decoded
// before it are dropped with the local vector. The order of the input is kept, and what only
// serves the error text.
template <class T>
srvc::base::Result<std::vector<T>> ConvertAny(const AnyList& anys, const char* what) {
  std::vector<T> out;
  // With room for the whole list up front, emplace_back never has to move messages that are
  // already decoded.
  out.reserve(anys.size());
  for (const auto& any : anys) {
    // The element is created in place and unpacked into directly, which spares a temporary message
    // and a move. A failed element stays in the vector for a moment, but the early return discards
    // the vector.
    if (auto st = srvc::pb::UnpackTo(any, &out.emplace_back()); !st.ok()) return NotUnpacked(what, st.error());
  }
  return out;
}

// What a search keeps of its items: Add takes the packed items of each
// stream message (failing as ConvertAny does), Clear drops what was taken
// when the search starts over, Take answers what was kept, Answered the
// items of a unary reply.
//
// The decoded items, in arrival order. Each message's items stay a list of
// their own until the end: one list grown item by item would move every item
// it held each time it grew, and touch fresh memory each time.
template <class Item>
class DecodedItems {
 public:
  using Kept = std::vector<Item>;
  srvc::base::Status Add(const AnyList& anys, const char* what) {
    // The message is decoded completely before parts_ is touched, so a message with one bad item
    // adds nothing.
    QV_ASSIGN_OR_RETURN(auto got, ConvertAny<Item>(anys, what));
    // Empty messages leave no part behind, so a size of one in Take means a single list that holds
    // the whole result.
    if (!got.empty()) parts_.push_back(std::move(got));
    return srvc::base::Status::Ok();
  }
  void Clear() { parts_.clear(); }
  // Joins the parts into one list. Meant to be called once: parts_ keeps its now drained lists, so
  // a collector used again needs Clear first. With no parts the total is 0 and the result is an
  // empty list.
  Kept Take() {
    // A result that came in one message is handed over as it is, without moving single items.
    if (parts_.size() == 1) return std::move(parts_.front());
    size_t total = 0;
    for (const auto& part : parts_) total += part.size();
    Kept items;
    // The exact total is reserved once. Messages of 3, 0 and 2 items leave two parts and a total
    // of 5, so the loop below fills the list without regrowing it.
    items.reserve(total);
    for (auto& part : parts_) {
      for (auto& item : part) items.push_back(std::move(item));
      // Swapping with an empty temporary releases the part's memory at once, which clear() would
      // not do. The drained parts thus do not all stay allocated while the rest are still being
      // moved.
      Kept().swap(part);
    }
    return items;
  }
  // Takes the field by mutable reference because it moves the items out; the reply they came from
  // should not be read afterwards. It is static, since a unary reply is complete in itself and has
  // nothing to do with parts collected from a stream.
  static Kept Answered(google::protobuf::RepeatedPtrField<Item>& items) {
    return Kept(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }

 private:
  std::vector<Kept> parts_;
};

// The items in their encoded form (see srvc::pb::EncodedList).
template <class Item>
class EncodedItems {
 public:
  using Kept = srvc::pb::EncodedList<Item>;
  // Items go into the list one by one, so a failure in the middle of a message leaves the earlier
  // ones in place, unlike in DecodedItems. That does no harm in Search, which calls Take only
  // after a stream that ended well and calls Clear before a restart.
  srvc::base::Status Add(const AnyList& anys, const char* what) {
    for (const auto& any : anys) {
      if (auto st = list_.AddPacked(any); !st.ok()) return NotUnpacked(what, st.error());
    }
    return srvc::base::Status::Ok();
  }
  void Clear() { list_.clear(); }
  // Moves the list out, so the collector is to be used again only after Clear.
  Kept Take() { return std::move(list_); }
  // Builds the same list type as the streaming path, so callers cannot tell which stage answered.
  // The items are only read here, hence the const field, where the decoded form moves them.
  static Kept Answered(const google::protobuf::RepeatedPtrField<Item>& items) {
    Kept list;
    for (const auto& item : items) list.Add(item);
    return list;
  }

 private:
  Kept list_;
};

// A gRPC server stream together with the stub that opened it.
template <class Service, class Msg>
struct OpenStream {
  // The order of these members matters: they are destroyed in reverse, so the stream goes before
  // the stub that opened it.
  std::unique_ptr<typename Service::Stub> stub;
  std::unique_ptr<srvc::pb::ServerStream<Msg>> stream;
};

// The two stages of a search: the stream, then the unary twin decoded from
// the same bytes when the stream failed in any way. Answers every item of
// the stage that answered, in arrival order, as `Items` keeps them.
template <class Service, template <class> class Items, class StreamReq, class Msg, class UnaryReq, class UnaryResp,
          class Item, class OpenC, class Reader, class UnaryC>
srvc::base::Result<typename Items<Item>::Kept> Search(
    const srvc::base::ContextPtr& ctx, const session::Session& session, const StreamReq& request, const char* service,
    std::unique_ptr<Reader> (OpenC::*open_method)(grpc::ClientContext*, const StreamReq&),
    grpc::Status (UnaryC::*unary_method)(grpc::ClientContext*, const UnaryReq&, UnaryResp*),
    const AnyList& (Msg::*items)() const, const char* received_text, const char* count_field, const char* item_name,
    const WebSocketForm<StreamReq, Msg>& websocket,
    google::protobuf::RepeatedPtrField<Item>* (UnaryResp::*unary_items)()) {
  using Stream = OpenStream<Service, Msg>;
  // Shared by the callback and restart below, both of which hold it by reference. They are valid
  // only while this call of Search runs and must not be stored beyond it.
  Items<Item> kept;
  // Handles each message of the stream, whichever transport delivers it. The items accessor is a
  // member pointer, so the same code reads objects() and documents(). An unpacking error is
  // returned to the code that drives the stream and is not dealt with here.
  StreamCallback<Msg> callback = [&](const Msg& msg) -> srvc::base::Status {
    // Logged before unpacking, so the count also appears for a message whose items then fail to
    // decode. Only the number of items is logged, not their content.
    logging::Debug(received_text, {{count_field, (msg.*items)().size()}});
    return kept.Add((msg.*items)(), item_name);
  };
  // Opens the gRPC stream for a channel. The result is on the heap because stub and stream have to
  // outlive this lambda: receive goes on reading from them after it has returned.
  auto open = [open_method](const srvc::base::ContextPtr& c, const srvc::pb::CallOptions& call, const Channel& channel,
                            const StreamReq& req) -> srvc::base::Result<std::unique_ptr<Stream>> {
    auto opened = std::make_unique<Stream>();
    // The stub is stored before it is used, so the stream is opened from the very object that will
    // be kept beside it. A local stub would be gone once the lambda returned.
    opened->stub = Service::NewStub(channel);
    // If opening fails, the error is returned and the half-filled OpenStream is released together
    // with its stub.
    QV_ASSIGN_OR_RETURN(auto stream, srvc::pb::OpenServerStream(c, *opened->stub, open_method, req, call));
    opened->stream = std::move(stream);
    return opened;
  };
  auto receive = [](Stream& s) { return s.stream->Recv(); };
  // A stream restarted over WebSocket delivers the whole result again: start
  // from nothing, or what the gRPC stream delivered would be doubled.
  auto restart = [&](const srvc::base::ContextPtr& c, const session::Session& s, const std::string& svc,
                     const std::string& method, const std::optional<PathParams>& params, const StreamReq& req,
                     const StreamCallback<Msg>& cb) {
    // Has to come before the WebSocket call, which is given the callback that fills kept. If gRPC
    // had delivered 40 of 100 items before breaking off, clearing afterwards would lose the new
    // ones and not clearing would give 140.
    kept.Clear();
    return websocket(c, s, svc, method, params, req, cb);
  };

  // The method name is fixed, so a service searched this way needs an RPC called SearchStream, and
  // its unary twin below has to be called Search. Neither has path parameters. A returned error
  // covers both the gRPC stream and its WebSocket restart, as both run inside this one call.
  srvc::base::Status streamed = WithStreamFallback<Msg, StreamReq, Stream>(
      ctx, session, request, FallbackOptions{service, "SearchStream", std::nullopt}, open, receive, restart, callback);
  // The collected items are used only when the stream ended well. After an error a partial result
  // may be in kept; it is left there and released on return, so callers never receive part of a
  // search as if it were whole.
  if (streamed.ok()) return kept.Take();

  // The streaming error ends here as a warning. If the unary stage fails as well, the caller sees
  // that later error and not this one.
  logging::Warn("Stream failed, falling back to non-streaming Search", {logging::Err(streamed.error())});
  // The unary method has a request type of its own. If the streaming request cannot be converted
  // to it, the search ends with the conversion error and no unary call is made.
  QV_ASSIGN_OR_RETURN(auto unary, srvc::pb::ConvertRequest<UnaryReq>(request));
  // This goes through Call, so the last stage has the ordinary unary fallback of its own.
  QV_ASSIGN_OR_RETURN(auto reply, Call<Service>(ctx, session, unary, service, "Search", unary_method, std::nullopt));
  // The answer comes from the unary reply alone and nothing from kept is mixed in, so items the
  // stream had already delivered do not appear twice.
  return Items<Item>::Answered(*(reply.*unary_items)());
}

// Adapts the WebSocket object search to the WebSocketForm signature. The service, method and path
// parameters are unnamed because this search does not use them; only the context, session, request
// and callback are passed on.
srvc::base::Status SearchObjectsOverWebSocket(const srvc::base::ContextPtr& ctx, const session::Session& session,
                                              const std::string&, const std::string&, const std::optional<PathParams>&,
                                              const core::SearchStreamObjectsRequest& request,
                                              const StreamCallback<core::SearchObjectsMessage>& callback) {
  return web_client::SearchObjectsWSStream(ctx, session, request, callback);
}

// The object search, its items kept as `Items` keeps them.
template <template <class> class Items>
srvc::base::Result<typename Items<core::Object>::Kept> SearchObjectsAs(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::SearchStreamObjectsRequest& request) {
  // Only the service and the collector are named; the message, request and reply types follow from
  // the member pointers. Adding another collector needs no change here, as long as it offers Kept,
  // Add, Clear, Take and Answered.
  return Search<core::ObjectService, Items>(
      ctx, session, request, "ObjectService", &core::ObjectService::Stub::SearchStream,
      &core::ObjectService::Stub::Search, &core::SearchObjectsMessage::objects,
      "Received SearchObjectsResponse from stream", "num_objects", "Object",
      WebSocketForm<core::SearchStreamObjectsRequest, core::SearchObjectsMessage>(SearchObjectsOverWebSocket),
      &core::SearchObjectsResponse::mutable_objects);
}

}  // namespace

// Fails as a whole on the first item that is not a readable object; an empty list gives an empty
// vector.
srvc::base::Result<std::vector<core::Object>> ConvertAnyToObjects(const AnyList& anys) {
  return ConvertAny<core::Object>(anys, "Object");
}

// Same conversion and failure rule as for objects, with "Document" in the error text.
srvc::base::Result<std::vector<core::Document>> ConvertAnyToDocuments(const AnyList& anys) {
  return ConvertAny<core::Document>(anys, "Document");
}

// Returns decoded messages, ready to read. An empty vector means the search succeeded and found
// nothing; failure comes only as an error.
srvc::base::Result<std::vector<core::Object>> SearchObjects(const srvc::base::ContextPtr& ctx,
                                                            const session::Session& session,
                                                            const core::SearchStreamObjectsRequest& request) {
  return SearchObjectsAs<DecodedItems>(ctx, session, request);
}

// Runs the same stages as SearchObjects but keeps the items in encoded form, for callers that do
// not need them as a vector of messages.
srvc::base::Result<srvc::pb::EncodedList<core::Object>> SearchEncodedObjects(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::SearchStreamObjectsRequest& request) {
  return SearchObjectsAs<EncodedItems>(ctx, session, request);
}

// Differs from the object search in the WebSocket slot, which holds SearchWithoutWSStream and not
// a WebSocket search of its own. If that ends in an error, Search goes on to the unary method as
// usual. Documents are always returned decoded; there is no encoded variant here.
srvc::base::Result<std::vector<core::Document>> SearchDocuments(const srvc::base::ContextPtr& ctx,
                                                                const session::Session& session,
                                                                const core::SearchStreamDocumentsRequest& request) {
  return Search<core::DocumentService, DecodedItems>(
      ctx, session, request, "DocumentService", &core::DocumentService::Stub::SearchStream,
      &core::DocumentService::Stub::Search, &core::SearchDocumentsMessage::documents,
      "Received SearchDocumentsResponse from stream", "num_documents", "Document",
      WebSocketForm<core::SearchStreamDocumentsRequest, core::SearchDocumentsMessage>(
          SearchWithoutWSStream<core::SearchStreamDocumentsRequest, core::SearchDocumentsMessage>),
      &core::SearchDocumentsResponse::mutable_documents);
}

// Passes nullopt because the call has no path parameters. The whole reply is returned, not just
// its list.
srvc::base::Result<core::ListAccountSystemMessagesResponse> ListAccountSystemMessages(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::ListAccountSystemMessagesRequest& request) {
  return Call<core::AccountService>(ctx, session, request, "AccountService", "ListSystemMessages",
                                    &core::AccountService::Stub::ListSystemMessages, std::nullopt);
}

// The message id is sent twice: inside the request, and as the path parameter "msg_id" for the
// fallback. Path parameter keys are plain strings, so a misspelt one still compiles.
srvc::base::Result<core::MarkSystemMessageResponse> MarkSystemMessage(const srvc::base::ContextPtr& ctx,
                                                                      const session::Session& session,
                                                                      const core::MarkSystemMessageRequest& request) {
  return Call<core::AccountService>(ctx, session, request, "AccountService", "MarkSystemMessage",
                                    &core::AccountService::Stub::MarkSystemMessage,
                                    PathParams{{"msg_id", request.msg_id()}});
}

srvc::base::Result<core::GetAccountSettingsResponse> GetSettings(const srvc::base::ContextPtr& ctx,
                                                                 const session::Session& session,
                                                                 const core::GetAccountSettingsRequest& request) {
  return Call<core::AccountService>(ctx, session, request, "AccountService", "GetSettings",
                                    &core::AccountService::Stub::GetSettings, std::nullopt);
}

// The reply is returned as received; nothing is cached here, so a later GetSettings makes a call
// of its own.
srvc::base::Result<core::UpdateAccountSettingsResponse> UpdateSettings(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::UpdateAccountSettingsRequest& request) {
  return Call<core::AccountService>(ctx, session, request, "AccountService", "UpdateSettings",
                                    &core::AccountService::Stub::UpdateSettings, std::nullopt);
}

srvc::base::Result<core::ListActiveSessionsResponse> ListActiveSessions(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::ListActiveSessionsRequest& request) {
  return Call<core::ChangeNotificationService>(ctx, session, request, "ChangeNotificationService", "ListActiveSessions",
                                               &core::ChangeNotificationService::Stub::ListActiveSessions,
                                               std::nullopt);
}

// The repos are strings, so List yields a vector of strings here where it yields messages in the
// other calls.
srvc::base::Result<std::vector<std::string>> ListDocumentRepos(const srvc::base::ContextPtr& ctx,
                                                               const session::Session& session,
                                                               const core::ListDocumentReposRequest& request) {
  return Member(Call<core::DocumentService>(ctx, session, request, "DocumentService", "ListRepos",
                                            &core::DocumentService::Stub::ListRepos, std::nullopt),
                [](const auto& r) { return List(r.repos()); });
}

// Sends the batch in one request and returns the documents listed in the reply. Their number is
// not compared with the number of commands, so callers should not pair them up by position without
// checking.
srvc::base::Result<std::vector<core::Document>> UpdateDocuments(const srvc::base::ContextPtr& ctx,
                                                                const session::Session& session,
                                                                const core::UpdateDocumentsRequest& request) {
  return Member(Call<core::DocumentService>(ctx, session, request, "DocumentService", "Update",
                                            &core::DocumentService::Stub::Update, std::nullopt),
                [](const auto& r) { return List(r.documents()); });
}

// Despite its name this is a single unary call. It does not use the streaming Search template, so
// the events arrive in one reply.
srvc::base::Result<std::vector<core::Event>> SearchEvents(const srvc::base::ContextPtr& ctx,
                                                          const session::Session& session,
                                                          const core::SearchEventsRequest& request) {
  return Member(Call<core::EventService>(ctx, session, request, "EventService", "Search",
                                         &core::EventService::Stub::Search, std::nullopt),
                [](const auto& r) { return List(r.events()); });
}

// Returns the events as the reply gives them, not the ones in the request, so values filled in by
// the service are visible to the caller.
srvc::base::Result<std::vector<core::Event>> CreateEvents(const srvc::base::ContextPtr& ctx,
                                                          const session::Session& session,
                                                          const core::CreateEventsRequest& request) {
  return Member(Call<core::EventService>(ctx, session, request, "EventService", "Create",
                                         &core::EventService::Stub::Create, std::nullopt),
                [](const auto& r) { return List(r.events()); });
}

// Only the workspace is a path parameter, as the group to be created is not addressed by an id
// yet. The calls below that act on an existing group add "group_id".
srvc::base::Result<core::CreateGroupResponse> CreateGroup(const srvc::base::ContextPtr& ctx,
                                                          const session::Session& session,
                                                          const core::CreateGroupRequest& request) {
  return Call<core::WorkspaceGroupService>(ctx, session, request, "WorkspaceGroupService", "Create",
                                           &core::WorkspaceGroupService::Stub::Create,
                                           PathParams{{"workspace_id", request.workspace_id()}});
}

srvc::base::Result<core::ListGroupsResponse> ListGroups(const srvc::base::ContextPtr& ctx,
                                                        const session::Session& session,
                                                        const core::ListGroupsRequest& request) {
  return Call<core::WorkspaceGroupService>(ctx, session, request, "WorkspaceGroupService", "List",
                                           &core::WorkspaceGroupService::Stub::List,
                                           PathParams{{"workspace_id", request.workspace_id()}});
}

// Takes the same path parameter as ListGroups, so only the method name and the stub method tell
// the two apart. Both have to be changed together.
srvc::base::Result<core::ListAllGroupsResponse> ListAllGroups(const srvc::base::ContextPtr& ctx,
                                                              const session::Session& session,
                                                              const core::ListAllGroupsRequest& request) {
  return Call<core::WorkspaceGroupService>(ctx, session, request, "WorkspaceGroupService", "ListAll",
                                           &core::WorkspaceGroupService::Stub::ListAll,
                                           PathParams{{"workspace_id", request.workspace_id()}});
}

// A group is addressed by workspace and group id together. Both are copied from the request, so
// the path and the request body cannot disagree. Empty ids are not checked here and are passed on
// as they are.
srvc::base::Result<core::GetGroupResponse> GetGroup(const srvc::base::ContextPtr& ctx, const session::Session& session,
                                                    const core::GetGroupRequest& request) {
  return Call<core::WorkspaceGroupService>(
      ctx, session, request, "WorkspaceGroupService", "Get", &core::WorkspaceGroupService::Stub::Get,
      PathParams{{"workspace_id", request.workspace_id()}, {"group_id", request.group_id()}});
}

srvc::base::Result<core::DeleteGroupResponse> DeleteGroup(const srvc::base::ContextPtr& ctx,
                                                          const session::Session& session,
                                                          const core::DeleteGroupRequest& request) {
  return Call<core::WorkspaceGroupService>(
      ctx, session, request, "WorkspaceGroupService", "Delete", &core::WorkspaceGroupService::Stub::Delete,
      PathParams{{"workspace_id", request.workspace_id()}, {"group_id", request.group_id()}});
}

// Only the two ids go into the path parameters; the rest of the request travels in the message
// itself.
srvc::base::Result<core::ChangeGroupKindResponse> ChangeGroupKind(const srvc::base::ContextPtr& ctx,
                                                                  const session::Session& session,
                                                                  const core::ChangeGroupKindRequest& request) {
  return Call<core::WorkspaceGroupService>(
      ctx, session, request, "WorkspaceGroupService", "ChangeKind", &core::WorkspaceGroupService::Stub::ChangeKind,
      PathParams{{"workspace_id", request.workspace_id()}, {"group_id", request.group_id()}});
}

srvc::base::Result<core::ListGroupMembersResponse> ListGroupMembers(const srvc::base::ContextPtr& ctx,
                                                                    const session::Session& session,
                                                                    const core::ListGroupMembersRequest& request) {
  return Call<core::WorkspaceGroupService>(
      ctx, session, request, "WorkspaceGroupService", "ListMembers", &core::WorkspaceGroupService::Stub::ListMembers,
      PathParams{{"workspace_id", request.workspace_id()}, {"group_id", request.group_id()}});
}

// The path parameters stop at the group, although the call concerns a member. RemoveGroupMember
// also needs "user_id", since it addresses a member who is already there.
srvc::base::Result<core::AddGroupMemberResponse> AddGroupMember(const srvc::base::ContextPtr& ctx,
                                                                const session::Session& session,
                                                                const core::AddGroupMemberRequest& request) {
  return Call<core::WorkspaceGroupService>(
      ctx, session, request, "WorkspaceGroupService", "AddMember", &core::WorkspaceGroupService::Stub::AddMember,
      PathParams{{"workspace_id", request.workspace_id()}, {"group_id", request.group_id()}});
}

srvc::base::Result<core::RemoveGroupMemberResponse> RemoveGroupMember(const srvc::base::ContextPtr& ctx,
                                                                      const session::Session& session,
                                                                      const core::RemoveGroupMemberRequest& request) {
  return Call<core::WorkspaceGroupService>(
      ctx, session, request, "WorkspaceGroupService", "RemoveMember", &core::WorkspaceGroupService::Stub::RemoveMember,
      PathParams{
          {"workspace_id", request.workspace_id()}, {"group_id", request.group_id()}, {"user_id", request.user_id()}});
}

// Returns whatever objects the reply holds. The list is not matched against the request, so a
// caller that needs a certain object has to look for it in the result.
srvc::base::Result<std::vector<core::Object>> GetObjects(const srvc::base::ContextPtr& ctx,
                                                         const session::Session& session,
                                                         const core::GetObjectsRequest& request) {
  return Member(Call<core::ObjectService>(ctx, session, request, "ObjectService", "Get",
                                          &core::ObjectService::Stub::Get, std::nullopt),
                [](const auto& r) { return List(r.objects()); });
}

srvc::base::Result<std::vector<core::Document>> GetDocuments(const srvc::base::ContextPtr& ctx,
                                                             const session::Session& session,
                                                             const core::GetDocumentsRequest& request) {
  return Member(Call<core::DocumentService>(ctx, session, request, "DocumentService", "Get",
                                            &core::DocumentService::Stub::Get, std::nullopt),
                [](const auto& r) { return List(r.documents()); });
}

// Sends object commands, such as those packed by UpdateObjectsBuilder, in one request. The error
// of the call covers the whole batch; no outcome per command is worked out here.
srvc::base::Result<std::vector<core::Object>> UpdateObjects(const srvc::base::ContextPtr& ctx,
                                                            const session::Session& session,
                                                            const core::UpdateObjectsRequest& request) {
  return Member(Call<core::ObjectService>(ctx, session, request, "ObjectService", "Update",
                                          &core::ObjectService::Stub::Update, std::nullopt),
                [](const auto& r) { return List(r.objects()); });
}

// An empty listing is a success with an empty vector.
srvc::base::Result<std::vector<core::VFSFileInfo>> VFSList(const srvc::base::ContextPtr& ctx,
                                                           const session::Session& session,
                                                           const core::VFSListRequest& request) {
  return Member(
      Call<core::VFSService>(ctx, session, request, "VFSService", "List", &core::VFSService::Stub::List, std::nullopt),
      [](const auto& r) { return List(r.files()); });
}

// The picker copies the file message out of the reply. If the reply leaves that field unset,
// protobuf gives a default message, so the result is ok with empty fields and not an error.
srvc::base::Result<core::VFSFileInfo> VFSStat(const srvc::base::ContextPtr& ctx, const session::Session& session,
                                              const core::VFSStatRequest& request) {
  return Member(
      Call<core::VFSService>(ctx, session, request, "VFSService", "Stat", &core::VFSService::Stub::Stat, std::nullopt),
      [](const auto& r) { return r.file(); });
}

// Makes one call and returns only the presigned part of the reply; using it is left to the caller.
// As in VFSStat, an unset field gives an empty message and no error.
srvc::base::Result<core::VFSPresignedUpload> VFSPresignedUpload(const srvc::base::ContextPtr& ctx,
                                                                const session::Session& session,
                                                                const core::VFSUploadRequest& request) {
  return Member(Call<core::VFSService>(ctx, session, request, "VFSService", "Upload", &core::VFSService::Stub::Upload,
                                       std::nullopt),
                [](const auto& r) { return r.presigned(); });
}

// Same pattern as the upload, with a download message as the result. An ok result means that the
// call succeeded, not that anything has been downloaded.
srvc::base::Result<core::VFSPresignedDownload> VFSPresignedDownload(const srvc::base::ContextPtr& ctx,
                                                                    const session::Session& session,
                                                                    const core::VFSDownloadRequest& request) {
  return Member(Call<core::VFSService>(ctx, session, request, "VFSService", "Download",
                                       &core::VFSService::Stub::Download, std::nullopt),
                [](const auto& r) { return r.presigned(); });
}

// Returns a Status because ErrorOnly reduces the reply to whether the call worked. Callers learn
// nothing about what was deleted.
srvc::base::Status VFSDelete(const srvc::base::ContextPtr& ctx, const session::Session& session,
                             const core::VFSDeleteRequest& request) {
  return ErrorOnly(Call<core::VFSService>(ctx, session, request, "VFSService", "Delete",
                                          &core::VFSService::Stub::Delete,
                                          std::nullopt));  // the reply's result is not read
}

srvc::base::Status VFSCopyAll(const srvc::base::ContextPtr& ctx, const session::Session& session,
                              const core::VFSCopyAllRequest& request) {
  return ErrorOnly(Call<core::VFSService>(ctx, session, request, "VFSService", "CopyAll",
                                          &core::VFSService::Stub::CopyAll,
                                          std::nullopt));  // the reply's result is not read
}

// The workspace has no id before this call, so there is no path parameter. The following calls,
// ListWorkspaces aside, pass "workspace_id".
srvc::base::Result<core::CreateWorkspaceResponse> CreateWorkspace(const srvc::base::ContextPtr& ctx,
                                                                  const session::Session& session,
                                                                  const core::CreateWorkspaceRequest& request) {
  return Call<core::WorkspaceService>(ctx, session, request, "WorkspaceService", "Create",
                                      &core::WorkspaceService::Stub::Create, std::nullopt);
}

// Takes no request argument; the local one below outlives the call, to which it is passed by
// reference.
srvc::base::Result<core::ListWorkspacesResponse> ListWorkspaces(const srvc::base::ContextPtr& ctx,
                                                                const session::Session& session) {
  const core::ListWorkspacesRequest request;  // always empty
  return Call<core::WorkspaceService>(ctx, session, request, "WorkspaceService", "List",
                                      &core::WorkspaceService::Stub::List, std::nullopt);
}

srvc::base::Result<core::GetWorkspaceResponse> GetWorkspace(const srvc::base::ContextPtr& ctx,
                                                            const session::Session& session,
                                                            const core::GetWorkspaceRequest& request) {
  return Call<core::WorkspaceService>(ctx, session, request, "WorkspaceService", "Get",
                                      &core::WorkspaceService::Stub::Get,
                                      PathParams{{"workspace_id", request.workspace_id()}});
}

// The request is the only thing that names the workspace, and no confirmation or existence check
// is made before the call.
srvc::base::Result<core::DeleteWorkspaceResponse> DeleteWorkspace(const srvc::base::ContextPtr& ctx,
                                                                  const session::Session& session,
                                                                  const core::DeleteWorkspaceRequest& request) {
  return Call<core::WorkspaceService>(ctx, session, request, "WorkspaceService", "Delete",
                                      &core::WorkspaceService::Stub::Delete,
                                      PathParams{{"workspace_id", request.workspace_id()}});
}

// The new name stays in the request message; the path parameters identify just the workspace.
srvc::base::Result<core::SetWorkspaceNameResponse> SetWorkspaceName(const srvc::base::ContextPtr& ctx,
                                                                    const session::Session& session,
                                                                    const core::SetWorkspaceNameRequest& request) {
  return Call<core::WorkspaceService>(ctx, session, request, "WorkspaceService", "SetName",
                                      &core::WorkspaceService::Stub::SetName,
                                      PathParams{{"workspace_id", request.workspace_id()}});
}

srvc::base::Result<core::ListWorkspaceMembersResponse> ListWorkspaceMembers(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::ListWorkspaceMembersRequest& request) {
  return Call<core::WorkspaceService>(ctx, session, request, "WorkspaceService", "ListMembers",
                                      &core::WorkspaceService::Stub::ListMembers,
                                      PathParams{{"workspace_id", request.workspace_id()}});
}

// As with groups, adding addresses the workspace only, while changing or removing a member also
// takes "user_id".
srvc::base::Result<core::AddWorkspaceMemberResponse> AddWorkspaceMember(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::AddWorkspaceMemberRequest& request) {
  return Call<core::WorkspaceService>(ctx, session, request, "WorkspaceService", "AddMember",
                                      &core::WorkspaceService::Stub::AddMember,
                                      PathParams{{"workspace_id", request.workspace_id()}});
}

// The user is part of the address and so appears in the path parameters, whereas the level is sent
// only in the request.
srvc::base::Result<core::SetWorkspaceMemberLevelResponse> SetWorkspaceMemberLevel(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::SetWorkspaceMemberLevelRequest& request) {
  return Call<core::WorkspaceService>(
      ctx, session, request, "WorkspaceService", "SetMemberLevel", &core::WorkspaceService::Stub::SetMemberLevel,
      PathParams{{"workspace_id", request.workspace_id()}, {"user_id", request.user_id()}});
}

srvc::base::Result<core::RemoveWorkspaceMemberResponse> RemoveWorkspaceMember(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::RemoveWorkspaceMemberRequest& request) {
  return Call<core::WorkspaceService>(
      ctx, session, request, "WorkspaceService", "RemoveMember", &core::WorkspaceService::Stub::RemoveMember,
      PathParams{{"workspace_id", request.workspace_id()}, {"user_id", request.user_id()}});
}

srvc::base::Result<core::ListWorkspaceInvitesResponse> ListWorkspaceInvites(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::ListWorkspaceInvitesRequest& request) {
  return Call<core::WorkspaceService>(ctx, session, request, "WorkspaceService", "ListInvites",
                                      &core::WorkspaceService::Stub::ListInvites,
                                      PathParams{{"workspace_id", request.workspace_id()}});
}

// Addresses the workspace alone. RemoveWorkspaceInvite also passes "invite_id", to pick out one
// existing invite.
srvc::base::Result<core::AddWorkspaceInviteResponse> AddWorkspaceInvite(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::AddWorkspaceInviteRequest& request) {
  return Call<core::WorkspaceService>(ctx, session, request, "WorkspaceService", "AddInvite",
                                      &core::WorkspaceService::Stub::AddInvite,
                                      PathParams{{"workspace_id", request.workspace_id()}});
}

srvc::base::Result<core::RemoveWorkspaceInviteResponse> RemoveWorkspaceInvite(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::RemoveWorkspaceInviteRequest& request) {
  return Call<core::WorkspaceService>(
      ctx, session, request, "WorkspaceService", "RemoveInvite", &core::WorkspaceService::Stub::RemoveInvite,
      PathParams{{"workspace_id", request.workspace_id()}, {"invite_id", request.invite_id()}});
}

srvc::base::Result<core::ListWorkspaceTokensResponse> ListWorkspaceTokens(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::ListWorkspaceTokensRequest& request) {
  return Call<core::WorkspaceService>(ctx, session, request, "WorkspaceService", "ListTokens",
                                      &core::WorkspaceService::Stub::ListTokens,
                                      PathParams{{"workspace_id", request.workspace_id()}});
}

// The complete reply goes back to the caller and this function keeps no copy, so anything the
// caller needs from it has to be taken from the result.
srvc::base::Result<core::CreateWorkspaceTokenResponse> CreateWorkspaceToken(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::CreateWorkspaceTokenRequest& request) {
  return Call<core::WorkspaceService>(ctx, session, request, "WorkspaceService", "CreateToken",
                                      &core::WorkspaceService::Stub::CreateToken,
                                      PathParams{{"workspace_id", request.workspace_id()}});
}

// A token is addressed by its name within the workspace, not by an id: the key is "name", unlike
// "user_id" or "invite_id" in the calls above.
srvc::base::Result<core::RevokeWorkspaceTokenResponse> RevokeWorkspaceToken(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::RevokeWorkspaceTokenRequest& request) {
  return Call<core::WorkspaceService>(ctx, session, request, "WorkspaceService", "RevokeToken",
                                      &core::WorkspaceService::Stub::RevokeToken,
                                      PathParams{{"workspace_id", request.workspace_id()}, {"name", request.name()}});
}
}  // namespace mirr::grpc_client
