/*
 * Answers the gRPC calls for objects, documents and events by running them against the store of
 * the workspace named in the request, and streams changes to listening clients. Most handlers pass
 * through OnStore, which settles session, input, offline rule and store before the handler's own
 * body runs; Handle turns the outcome into the gRPC status. Methods that write objects, documents
 * or events for a client publish the stored result on the change bus before they reply. Listen is
 * the exception in form: it runs on the asynchronous API and is fed from a subscription to a
 * change bus.
 */
#include "mirr/server/store_services.h"

#include "backend_handler.h"
#include "mirr/cache/cache.h"
#include "mirr/database/database.h"
#include "mirr/errs/errs.h"
#include "mirr/grpc_client/calls.h"
#include "mirr/server/async_stream.h"
#include "mirr/server/session.h"
#include "srvc/records/records.h"
#include "srvc/records/uuid.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace mirr::server {

namespace {

// Listen's place among ChangeNotificationService's methods, as the generated
// service numbers them (its Request and Mark calls use 0).
constexpr int kListenIndex = 0;

// Tells what an offline session gets: kServed lets the call go on to the store, kRefused ends it
// with OfflineModeUnsupported before a store is opened.
enum class Offline { kServed, kRefused };
// Whether a method may call the backend: its store handle then carries the
// request's context, so that nothing is sent, and no wait for the store's
// locks goes on, once the client has cancelled or passed its deadline.
enum class Reach { kLocal, kBackend };

// The steps every store handler shares, in this order: the session; the
// method's own input check (`check`, may be null); the offline refusal of
// the sync methods; the store of `workspace`. Then `body` makes the call.
template <class Body>
srvc::base::Status OnStore(const grpc::ServerContext& context, const std::string& workspace, Offline offline,
                           Reach reach, const std::function<srvc::base::Status()>& check, Body&& body) {
  // Comes first, so a call without the required metadata fails the same way whatever else is wrong
  // with its request.
  QV_ASSIGN_OR_RETURN(auto session, GetSessionFromContext(context));
  if (check) {
    QV_RETURN_IF_ERROR(check());
  }
  // Looked up after the input check: a malformed access id is reported as such even when the
  // session is offline and would be refused anyway.
  if (offline == Offline::kRefused && session::Sessions().Get(session).Offline) {
    return errs::OfflineModeUnsupported();
  }
  QV_ASSIGN_OR_RETURN(auto store, database::Open(session, workspace));
  // Local calls leave before a CallScope exists, so no caller context is set on their store
  // handle.
  if (reach == Reach::kLocal) return body(session, store);
  // The scope stays on this stack frame until body has returned. The store is given its context,
  // so a body must not keep the handle for work that goes on after the call.
  detail::CallScope scope(context);
  store.set_caller(scope.ctx());
  return body(session, store);
}

// Parses an access id given by the client, before anything else is decided.
std::function<srvc::base::Status()> ParseAccess(const std::string& text, srvc::records::UUID& out) {
  // Nothing is parsed yet: the returned function holds references to both arguments and runs
  // inside OnStore. The text and the target must therefore outlive that call, which is why
  // handlers declare the UUID before calling OnStore. On a parse error the target is left as it
  // was.
  return [&text, &out]() -> srvc::base::Status {
    QV_ASSIGN_OR_RETURN(auto id, srvc::records::UUID::Parse(text));
    out = id;
    return srvc::base::Status::Ok();
  };
}

// Takes the vector by value, so callers move their result in and the items are moved on one by
// one. Items are appended in order; whatever the field already holds stays in front of them.
template <class T>
void Fill(google::protobuf::RepeatedPtrField<T>* out, std::vector<T> items) {
  // Makes room once for the whole batch, so the field does not have to grow step by step while
  // items are added.
  out->Reserve(static_cast<int>(items.size()));
  for (auto& item : items) *out->Add() = std::move(item);
}

}  // namespace

// ---- Objects

grpc::Status ObjectServer::Search(grpc::ServerContext* context, const mirrend::SearchObjectsRequest* request,
                                  mirrend::SearchObjectsResponse* response) {
  return Handle(kSearch, [&] {
    return OnStore(*context, request->workspace_id(), Offline::kServed, Reach::kLocal, nullptr,
                   [&](const session::Session&, database::Store& store) -> srvc::base::Status {
                     // The store searches with the request's filters as they came; a failure
                     // leaves the response without objects, since it is filled after the result is
                     // known to be good.
                     QV_ASSIGN_OR_RETURN(auto found, store.objects().Search(request->filters()));
                     Fill(response->mutable_objects(), std::move(found));
                     return srvc::base::Status::Ok();
                   });
  });
}

grpc::Status ObjectServer::Get(grpc::ServerContext* context, const mirrend::GetObjectsRequest* request,
                               mirrend::GetObjectsResponse* response) {
  return Handle(kGet, [&] {
    return OnStore(*context, request->workspace_id(), Offline::kServed, Reach::kLocal, nullptr,
                   [&](const session::Session&, database::Store& store) -> srvc::base::Status {
                     // Collected aside first, so that a failing lookup leaves the response
                     // untouched: with three ids and an error on the third, the two objects
                     // already found are dropped and the client gets the error alone. The reply
                     // keeps the order of the ids, and an id given twice is looked up twice.
                     std::vector<core::Object> objects;
                     for (const auto& id : request->object_ids()) {
                       QV_ASSIGN_OR_RETURN(auto object, store.objects().Get(id));
                       objects.push_back(std::move(object));
                     }
                     Fill(response->mutable_objects(), std::move(objects));
                     return srvc::base::Status::Ok();
                   });
  });
}

grpc::Status ObjectServer::Update(grpc::ServerContext* context, const mirrend::UpdateObjectsRequest* request,
                                  mirrend::UpdateObjectsResponse* response) {
  return Handle(kUpdate, [&] {
    // Served offline too, yet marked kBackend, so that the store handle carries the client's
    // cancellation and deadline in case the update goes out to the backend.
    return OnStore(*context, request->workspace_id(), Offline::kServed, Reach::kBackend, nullptr,
                   [&](const session::Session& session, database::Store& store) -> srvc::base::Status {
                     QV_ASSIGN_OR_RETURN(auto updated,
                                         store.objects().Update(request->commands(), request->serializable()));
                     // Built from what the store returned, not from the commands, so listeners and
                     // the caller see the same objects in their state after the update.
                     core::ObjectChange change;
                     change.set_workspace_id(request->workspace_id());
                     Fill(change.mutable_objects(), std::move(updated));
                     // Has to come before the move into the response, which takes the objects out
                     // of change. A publish error becomes the answer to the call, although the
                     // store's update has already returned by then.
                     QV_RETURN_IF_ERROR(bus_.PublishChange(session, change));
                     *response->mutable_objects() = std::move(*change.mutable_objects());
                     return srvc::base::Status::Ok();
                   });
  });
}

grpc::Status ObjectServer::PullRemote(grpc::ServerContext* context, const mirrend::PullRemoteObjectsRequest* request,
                                      mirrend::PullRemoteObjectsResponse* response) {
  return Handle(kPullRemote, [&] {
    return OnStore(*context, request->workspace_id(), Offline::kRefused, Reach::kBackend, nullptr,
                   [&](const session::Session&, database::Store& store) -> srvc::base::Status {
                     // A failed pull leaves through the macro as an error status, so a client that
                     // gets a reply at all reads true in it.
                     QV_RETURN_IF_ERROR(store.objects().Pull(request->incremental(), request->clean()));
                     response->set_result(true);
                     return srvc::base::Status::Ok();
                   });
  });
}

grpc::Status ObjectServer::PushOffline(grpc::ServerContext* context, const mirrend::PushOfflineObjectsRequest* request,
                                       mirrend::PushOfflineObjectsResponse* response) {
  return Handle(kPushOffline, [&] {
    return OnStore(*context, request->workspace_id(), Offline::kRefused, Reach::kBackend, nullptr,
                   [&](const session::Session&, database::Store& store) -> srvc::base::Status {
                     // Takes nothing from the request but the workspace; what is to be pushed is
                     // the store's own knowledge.
                     QV_RETURN_IF_ERROR(store.objects().Push());
                     response->set_result(true);
                     return srvc::base::Status::Ok();
                   });
  });
}

grpc::Status ObjectServer::RescanAccess(grpc::ServerContext* context, const mirrend::RescanObjectAccessRequest* request,
                                        mirrend::RescanObjectAccessResponse* response) {
  return Handle(kRescanAccess, [&] {
    // Written by the check that ParseAccess returns and read in the body. OnStore runs the check
    // first and stops on its error, so the body does not see an unparsed id.
    srvc::records::UUID access;
    return OnStore(*context, request->workspace_id(), Offline::kRefused, Reach::kBackend,
                   ParseAccess(request->access_id(), access),
                   [&](const session::Session&, database::Store& store) -> srvc::base::Status {
                     QV_ASSIGN_OR_RETURN(auto objects, store.objects().Rescan(access));
                     Fill(response->mutable_objects(), std::move(objects));
                     return srvc::base::Status::Ok();
                   });
  });
}

grpc::Status ObjectServer::DropLocal(grpc::ServerContext* context, const mirrend::DropLocalObjectsRequest* request,
                                     mirrend::DropLocalObjectsResponse*) {
  return Handle(kDropLocal, [&] {
    // Refused to offline sessions although it is marked local. The store's status is the whole
    // outcome: the response is not written, so a success returns it with its default values.
    return OnStore(*context, request->workspace_id(), Offline::kRefused, Reach::kLocal, nullptr,
                   [&](const session::Session&, database::Store& store) { return store.objects().Drop(); });
  });
}

// ---- Documents

grpc::Status DocumentServer::Search(grpc::ServerContext* context, const mirrend::SearchDocumentsRequest* request,
                                    mirrend::SearchDocumentsResponse* response) {
  return Handle(kSearch, [&] {
    return OnStore(*context, request->workspace_id(), Offline::kServed, Reach::kLocal, nullptr,
                   [&](const session::Session&, database::Store& store) -> srvc::base::Status {
                     // The store builds the complete response message here, unlike the object
                     // search, so it is moved over as a whole instead of going through Fill.
                     QV_ASSIGN_OR_RETURN(
                         auto found, store.documents().Search(request->object_filters(), request->document_filters()));
                     *response = std::move(found);
                     return srvc::base::Status::Ok();
                   });
  });
}

grpc::Status DocumentServer::Get(grpc::ServerContext* context, const mirrend::GetDocumentsRequest* request,
                                 mirrend::GetDocumentsResponse* response) {
  return Handle(kGet, [&] {
    return OnStore(*context, request->workspace_id(), Offline::kServed, Reach::kLocal, nullptr,
                   [&](const session::Session&, database::Store& store) -> srvc::base::Status {
                     // As with objects, one failing id fails the whole call and nothing partial is
                     // returned. The ids are all looked up in the one repository the request
                     // names; documents from two repositories take two calls.
                     std::vector<core::Document> documents;
                     for (const auto& id : request->document_ids()) {
                       QV_ASSIGN_OR_RETURN(auto document, store.documents().Get(request->repo_name(), id));
                       documents.push_back(std::move(document));
                     }
                     Fill(response->mutable_documents(), std::move(documents));
                     return srvc::base::Status::Ok();
                   });
  });
}

grpc::Status DocumentServer::Update(grpc::ServerContext* context, const mirrend::UpdateDocumentsRequest* request,
                                    mirrend::UpdateDocumentsResponse* response) {
  return Handle(kUpdate, [&] {
    return OnStore(*context, request->workspace_id(), Offline::kServed, Reach::kBackend, nullptr,
                   [&](const session::Session& session, database::Store& store) -> srvc::base::Status {
                     QV_ASSIGN_OR_RETURN(auto updated,
                                         store.documents().Update(request->repo_name(), request->commands()));
                     // The repository name travels once beside the documents, so a change covers a
                     // single repository, the one the commands were applied to.
                     core::DocumentChange change;
                     change.set_workspace_id(request->workspace_id());
                     change.set_repo_name(request->repo_name());
                     Fill(change.mutable_documents(), std::move(updated));
                     // Published while change still holds the documents; after the move below,
                     // listeners would get an empty list.
                     QV_RETURN_IF_ERROR(bus_.PublishChange(session, change));
                     *response->mutable_documents() = std::move(*change.mutable_documents());
                     return srvc::base::Status::Ok();
                   });
  });
}

grpc::Status DocumentServer::PullRemote(grpc::ServerContext* context,
                                        const mirrend::PullRemoteDocumentsRequest* request,
                                        mirrend::PullRemoteDocumentsResponse* response) {
  return Handle(kPullRemote, [&] {
    return OnStore(
        *context, request->workspace_id(), Offline::kRefused, Reach::kBackend, nullptr,
        [&](const session::Session&, database::Store& store) -> srvc::base::Status {
          // The pull is limited to the named repository, while PushOffline below passes no
          // repository to the store.
          QV_RETURN_IF_ERROR(store.documents().Pull(request->repo_name(), request->incremental(), request->clean()));
          response->set_result(true);
          return srvc::base::Status::Ok();
        });
  });
}

grpc::Status DocumentServer::PushOffline(grpc::ServerContext* context,
                                         const mirrend::PushOfflineDocumentsRequest* request,
                                         mirrend::PushOfflineDocumentsResponse* response) {
  return Handle(kPushOffline, [&] {
    return OnStore(*context, request->workspace_id(), Offline::kRefused, Reach::kBackend, nullptr,
                   [&](const session::Session&, database::Store& store) -> srvc::base::Status {
                     QV_RETURN_IF_ERROR(store.documents().Push());
                     response->set_result(true);
                     return srvc::base::Status::Ok();
                   });
  });
}

grpc::Status DocumentServer::RescanAccess(grpc::ServerContext* context,
                                          const mirrend::RescanDocumentAccessRequest* request,
                                          mirrend::RescanDocumentAccessResponse* response) {
  return Handle(kRescanAccess, [&] {
    // Must be declared outside the OnStore call, because both the check and the body refer to it.
    srvc::records::UUID access;
    return OnStore(*context, request->workspace_id(), Offline::kRefused, Reach::kBackend,
                   ParseAccess(request->access_id(), access),
                   [&](const session::Session&, database::Store& store) -> srvc::base::Status {
                     // Unlike the rescan of objects, this one needs the repository as well as the
                     // access id.
                     QV_ASSIGN_OR_RETURN(auto documents, store.documents().Rescan(request->repo_name(), access));
                     Fill(response->mutable_documents(), std::move(documents));
                     return srvc::base::Status::Ok();
                   });
  });
}

grpc::Status DocumentServer::DropLocal(grpc::ServerContext* context, const mirrend::DropLocalDocumentsRequest* request,
                                       mirrend::DropLocalDocumentsResponse*) {
  return Handle(kDropLocal, [&] {
    return OnStore(
        *context, request->workspace_id(), Offline::kRefused, Reach::kLocal, nullptr,
        [&](const session::Session&, database::Store& store) { return store.documents().Drop(request->repo_name()); });
  });
}

// ---- Events

grpc::Status EventServer::Create(grpc::ServerContext* context, const mirrend::CreateEventsRequest* request,
                                 mirrend::CreateEventsResponse* response) {
  // Does the steps of OnStore by hand, since the author has to be known before the events are
  // stored and finding the author may itself need the request's context. Offline sessions are
  // served as long as they have a user on record.
  return Handle(kCreate, [&]() -> srvc::base::Status {
    QV_ASSIGN_OR_RETURN(auto session, GetSessionFromContext(*context));
    const session::SessionData data = session::Sessions().Get(session);
    // Made before the user lookup and kept to the end, as both that lookup and the store work
    // under its context.
    detail::CallScope scope(*context);
    std::shared_ptr<const srvc::records::User> author;
    if (data.Offline) {
      author = data.OfflineUser;
    } else {
      QV_ASSIGN_OR_RETURN(auto user, cache_->GetAccountUser(scope.ctx(), session));
      author = user;
    }
    // Reached with no author when, for example, an offline session has no OfflineUser. Without
    // this check the next line would dereference null.
    if (!author) return errs::OfflineModeUnsupported();
    const std::string source = author->ID.String();
    // The moment of creation as users and the backend read it: Unix seconds.
    const int64_t now = wall_->UnixSeconds();
    // The request is const, so the defaults are filled into a copy.
    std::vector<core::Event> events(request->events().begin(), request->events().end());
    // Fills what the client left out and keeps what it sent: an event with created_at 1700000000
    // keeps it, one with 0 gets now, the same value for the whole batch. Each missing subject gets
    // a UUID of its own, so events meant to share a subject must name it.
    for (auto& event : events) {
      if (event.id().empty()) event.set_id(srvc::records::UUID::New().String());
      if (event.subject_id().empty()) event.set_subject_id(srvc::records::UUID::New().String());
      if (event.created_at() == 0) event.set_created_at(now);
      // Set without a condition: a source id sent by the client is overwritten, so an event cannot
      // be stored under another user's id.
      event.set_source_id(source);
    }
    QV_ASSIGN_OR_RETURN(auto store, database::Open(session, request->workspace_id()));
    store.set_caller(scope.ctx());
    QV_ASSIGN_OR_RETURN(auto created, store.events().Create(events));
    // Carries the events as the store returned them, including the ids and times filled in above,
    // so that a client learns the ones it did not choose.
    core::EventChange change;
    change.set_workspace_id(request->workspace_id());
    Fill(change.mutable_events(), std::move(created));
    QV_RETURN_IF_ERROR(bus_.PublishChange(session, change));
    *response->mutable_events() = std::move(*change.mutable_events());
    return srvc::base::Status::Ok();
  });
}

grpc::Status EventServer::Search(grpc::ServerContext* context, const mirrend::SearchEventsRequest* request,
                                 grpc::ServerWriter<mirrend::SearchEventsResponse>* writer) {
  return Handle(kSearch, [&] {
    srvc::records::UUID subject;
    auto parse_subject = [&]() -> srvc::base::Status {
      // An empty subject is allowed and leaves the UUID default-constructed, which is then what
      // Query receives. Text that is present but malformed fails the call before the store is
      // opened.
      if (request->subject_id().empty()) return srvc::base::Status::Ok();
      QV_ASSIGN_OR_RETURN(auto id, srvc::records::UUID::Parse(request->subject_id()));
      subject = id;
      return srvc::base::Status::Ok();
    };
    return OnStore(*context, request->workspace_id(), Offline::kServed, Reach::kLocal, parse_subject,
                   [&](const session::Session&, database::Store& store) -> srvc::base::Status {
                     // The request's repeated fields and map are copied into standard containers
                     // for Query. The map is thereby sorted by key, and filters the client left
                     // out arrive as empty containers.
                     const std::vector<std::string> kinds(request->kinds().begin(), request->kinds().end());
                     const std::vector<std::string> actions(request->actions().begin(), request->actions().end());
                     const std::map<std::string, std::string> tags(request->tags().begin(), request->tags().end());
                     QV_ASSIGN_OR_RETURN(auto found, store.events().Query(subject, kinds, actions, tags));
                     mirrend::SearchEventsResponse reply;
                     Fill(reply.mutable_events(), std::move(found));
                     // The result goes out as one message, even when nothing was found, so a
                     // reader gets one reply and then the end of the stream. Write returns false
                     // once the stream is broken, for instance because the client has gone.
                     if (!writer->Write(reply)) {
                       return srvc::base::Error(grpc::StatusCode::UNAVAILABLE, "sending the events failed");
                     }
                     return srvc::base::Status::Ok();
                   });
  });
}

grpc::Status EventServer::PullRemote(grpc::ServerContext* context, const mirrend::PullRemoteEventsRequest* request,
                                     mirrend::PullRemoteEventsResponse* response) {
  return Handle(kPullRemote, [&] {
    return OnStore(*context, request->workspace_id(), Offline::kRefused, Reach::kBackend, nullptr,
                   [&](const session::Session&, database::Store& store) -> srvc::base::Status {
                     QV_RETURN_IF_ERROR(store.events().Pull(request->sync_all()));
                     response->set_result(true);
                     return srvc::base::Status::Ok();
                   });
  });
}

grpc::Status EventServer::PushOffline(grpc::ServerContext* context, const mirrend::PushOfflineEventsRequest* request,
                                      mirrend::PushOfflineEventsResponse* response) {
  return Handle(kPushOffline, [&] {
    return OnStore(*context, request->workspace_id(), Offline::kRefused, Reach::kBackend, nullptr,
                   [&](const session::Session&, database::Store& store) -> srvc::base::Status {
                     QV_RETURN_IF_ERROR(store.events().Push());
                     response->set_result(true);
                     return srvc::base::Status::Ok();
                   });
  });
}

grpc::Status EventServer::DropLocal(grpc::ServerContext* context, const mirrend::DropLocalEventsRequest* request,
                                    mirrend::DropLocalEventsResponse*) {
  // The reply's result is left false: clients have always read it so.
  return Handle(kDropLocal, [&] {
    return OnStore(*context, request->workspace_id(), Offline::kRefused, Reach::kLocal, nullptr,
                   [&](const session::Session&, database::Store& store) { return store.events().Drop(); });
  });
}

// ---- Change notifications

ChangeNotificationServer::ChangeNotificationServer(cache::BackendCache* cache, ChangeStreamBus& bus)
    : cache_(cache), bus_(bus) {
  // Two functions drive the streams: the first asks the generated service for the next Listen
  // call, the second sets up a call that has arrived. Both capture this, so the streams must not
  // run on after the server object is gone. The queue is passed twice because it serves both the
  // call's own events and the notice of its arrival.
  listen_ = std::make_unique<AsyncStreams>(
      kListen,
      [this](grpc::ServerContext* context, grpc::ByteBuffer* request, grpc::ServerAsyncWriter<grpc::ByteBuffer>* writer,
             grpc::ServerCompletionQueue* queue,
             void* tag) { RequestAsyncServerStreaming(kListenIndex, context, request, writer, queue, queue, tag); },
      [this](grpc::ServerContext& context, const grpc::ByteBuffer& request, AsyncStream& stream) {
        return OpenListen(context, request, stream);
      });
}

ChangeNotificationServer::~ChangeNotificationServer() = default;

// Must run before the builder starts the server, as the queues are added to the builder; Run calls
// it after registering the services and before BuildAndStart.
void ChangeNotificationServer::AddQueues(grpc::ServerBuilder& builder) {
  // The frame serves Listen on the callback API; without its handler the
  // server leaves the method's calls to the requests of the async API.
  MarkMethodCallback(kListenIndex, nullptr);
  // Raw means that messages pass as byte buffers without being parsed by gRPC, which is why
  // OpenListen decodes the request itself.
  MarkMethodRaw(kListenIndex);
  listen_->AddTo(builder);
}

void ChangeNotificationServer::StopQueues() { listen_->Stop(); }

srvc::base::Status ChangeNotificationServer::OpenListen(grpc::ServerContext& context, const grpc::ByteBuffer& request,
                                                        AsyncStream& stream) {
  // The request carries nothing, but it must be one.
  grpc::ByteBuffer bytes(request);
  // Decoded for validation alone and then dropped. Deserialize consumes the buffer it is given,
  // hence the copy; a malformed request ends the stream with the decoder's own code and message.
  mirrend::ChangeNotificationRequest decoded;
  if (auto st = grpc::SerializationTraits<mirrend::ChangeNotificationRequest>::Deserialize(&bytes, &decoded);
      !st.ok()) {
    return srvc::base::Error(st.error_code(), st.error_message());
  }
  QV_ASSIGN_OR_RETURN(auto session, GetSessionFromContext(context));
  auto end = stream.Ender();
  // Comes after the checks that can fail, so a rejected call leaves no subscription behind. The
  // bus gets two ways to reach the stream: the waker, and a callback that ends it with
  // RESOURCE_EXHAUSTED when the subscriber has fallen behind.
  auto sub = bus_.Subscribe(session, cache_, stream.Waker(),
                            [end] { end(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kFellBehind)); });
  stream.SetSource([sub](bool* more) { return sub->Next(more); });
  // Undoes the subscription when the stream ends. Session and subscription are captured by copy
  // because the locals are gone by then; the bus is captured by reference and has to outlive the
  // streams.
  stream.OnEnd([&bus = bus_, s = session, sub] { bus.Unsubscribe(s, sub); });
  return srvc::base::Status::Ok();
}

grpc::Status ChangeNotificationServer::ListActiveSessions(grpc::ServerContext* context,
                                                          const core::ListActiveSessionsRequest* request,
                                                          core::ListActiveSessionsResponse* response) {
  return Handle(kListActiveSessions, [&]() -> srvc::base::Status {
    QV_ASSIGN_OR_RETURN(auto session, GetSessionFromContext(*context));
    // The sessions are asked of the backend and no workspace is involved, so OnStore does not fit
    // and its offline refusal is repeated here, ahead of the remote call.
    if (session::Sessions().Get(session).Offline) return errs::OfflineModeUnsupported();
    // Ties the remote call to this request, so it can stop once the client has cancelled; it has
    // to live until the reply is in.
    detail::CallScope scope(*context);
    QV_ASSIGN_OR_RETURN(auto reply, grpc_client::ListActiveSessions(scope.ctx(), session, *request));
    *response = std::move(reply);
    return srvc::base::Status::Ok();
  });
}

}  // namespace mirr::server
