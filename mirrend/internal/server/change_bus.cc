/*
 * Fans change notifications out to a session's listeners and mirrors the backend's changes into
 * the local stores. A session's first listener starts a relay thread, which opens the backend
 * stream from the stores' sync watermarks, applies what arrives to cache and store, and dispatches
 * what the listeners have not had. Locally published changes join at the dispatch, where a message
 * is encoded once and queued for each listener. When the last listener leaves, the relay is
 * cancelled; the bus's destructor waits for relays to end. One mutex guards streams and relay
 * count, another each listener's queue, and a third orders a stream's dispatches.
 */
#include "mirr/server/change_bus.h"

#include "core/documents.pb.h"
#include "core/events.pb.h"
#include "core/objects.pb.h"
#include "core/workspaces.pb.h"
#include "mirr/cache/cache.h"
#include "mirr/database/database.h"
#include "mirr/database/documents.h"
#include "mirr/database/events.h"
#include "mirr/database/objects.h"
#include "mirr/grpc_client/change_stream.h"
#include "mirr/logging/logging.h"
#include "mirr/server/handler.h"
#include "srvc/records/uuid.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

namespace mirr::server {

namespace {

// The level is narrowed to 16 bits before it is compared with this, so a level of -1 matches as
// well.
constexpr uint32_t kNoAccess = 65535;

// The marker gets a link of its own in the cause chain, because IsDatabaseTransactionError
// compares whole messages and would not find it inside a longer text.
srvc::base::Error TransactionError(const std::string& what, const srvc::base::Error& failure) {
  return srvc::base::Error::Wrap(kErrDatabaseTransaction, srvc::base::Error::Wrap(what, failure));
}

// A record whose id is no UUID cannot be stored; it is left out of the
// store (and logged) so that one bad record does not block every later change.
bool Storable(const std::string& kind, const std::string& id) {
  if (srvc::records::UUID::Parse(id).ok()) return true;
  logging::Warn("skipping remote " + kind + " with an invalid id", {{"id", id}});
  return false;
}

// The message packed in `any`, or null when its type is unknown or its bytes
// do not decode.
std::unique_ptr<google::protobuf::Message> Decode(const google::protobuf::Any& any) {
  const std::string& url = any.type_url();
  const auto slash = url.rfind('/');
  const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  const auto* descriptor = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  // On null, ApplyRemoteChanges leaves the change in the list as received, so listeners still get
  // a type this process does not know.
  if (descriptor == nullptr) return nullptr;
  const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
  if (prototype == nullptr) return nullptr;
  std::unique_ptr<google::protobuf::Message> message(prototype->New());
  if (!any.UnpackTo(message.get())) return nullptr;
  return message;
}

// The store of a change's workspace. A store that cannot be opened for a
// failure of the database (not a workspace id that names none) is a failed
// transaction: the relay backs off and asks again from the watermarks, so
// the change is not lost; anything else leaves the change out of the stores.
srvc::base::Result<std::optional<database::Store>> ChangeStore(const session::Session& session,
                                                               const std::string& workspace, const std::string& kind) {
  auto store = database::Open(session, workspace);
  if (store.ok()) return std::optional<database::Store>(std::move(*store));
  if (store.error().Is(srvc::base::kDatabase)) return TransactionError(kind + " sync failed", store.error());
  return std::optional<database::Store>();
}

// Applies every storable record in one transaction of `store`.
template <class Records, class Apply>
srvc::base::Status SyncRecords(database::Store& store, const Records& records, const std::string& kind, Apply&& apply) {
  auto st = store.conn()->Transaction([&](database::Sql& tx) -> srvc::base::Status {
    for (const auto& record : records) {
      if (!Storable(kind, record.id())) continue;
      QV_RETURN_IF_ERROR(apply(tx, record));
    }
    return srvc::base::Status::Ok();
  });
  if (!st.ok()) return TransactionError(kind + " sync failed", st.error());
  return srvc::base::Status::Ok();
}

// Edits `change` in place and rewrites `any` only when a deleted object was replaced by its local
// copy; otherwise the received bytes are forwarded as they are.
srvc::base::Status ApplyObjectChange(const session::Session& session, google::protobuf::Any& any,
                                     core::ObjectChange& change) {
  QV_ASSIGN_OR_RETURN(auto opened, ChangeStore(session, change.workspace_id(), "object"));
  if (!opened.has_value()) return srvc::base::Status::Ok();
  auto& store = *opened;
  // A deletion is forwarded with what the store held (or its stub).
  bool replaced = false;
  for (auto& object : *change.mutable_objects()) {
    if (!object.deleted()) continue;
    auto local = store.objects().Get(object.id());
    // An object the store cannot supply keeps the received form, and that is then both stored and
    // forwarded.
    if (!local.ok()) continue;
    local->set_deleted(true);
    object = std::move(*local);
    replaced = true;
  }
  // This must follow the loop above: the local copies are read before the sync writes the
  // deletions, and the sync then receives those copies marked as deleted.
  QV_RETURN_IF_ERROR(SyncRecords(store, change.objects(), "object", [&](database::Sql& tx, const core::Object& object) {
    return store.objects().SyncRemote(tx, object);
  }));
  if (replaced) {
    google::protobuf::Any packed;
    if (packed.PackFrom(change)) any = std::move(packed);
  }
  return srvc::base::Status::Ok();
}

srvc::base::Status ApplyDocumentChange(const session::Session& session, const core::DocumentChange& change) {
  QV_ASSIGN_OR_RETURN(auto opened, ChangeStore(session, change.workspace_id(), "document"));
  if (!opened.has_value()) return srvc::base::Status::Ok();
  auto& store = *opened;
  return SyncRecords(store, change.documents(), "document", [&](database::Sql& tx, const core::Document& document) {
    return store.documents().SyncRemote(tx, change.repo_name(), document);
  });
}

srvc::base::Status ApplyEventChange(const session::Session& session, const core::EventChange& change) {
  QV_ASSIGN_OR_RETURN(auto opened, ChangeStore(session, change.workspace_id(), "event"));
  if (!opened.has_value()) return srvc::base::Status::Ok();
  return SyncRecords(*opened, change.events(), "event",
                     [](database::Sql& tx, const core::Event& event) { return database::SyncRemoteEvent(tx, event); });
}

// A watermark read that fails counts as 0: the backend then sends all.
template <class Read>
int64_t Watermark(database::Store& store, Read&& read) {
  int64_t value = 0;
  (void)store.conn()->Run([&](database::Sql& sql) -> srvc::base::Status {
    auto r = read(sql);
    if (r.ok()) value = *r;
    return srvc::base::Status::Ok();
  });
  return value;
}

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold in non-ASCII text.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The records of a store change, for the forwarded marks: their key and
// their sync marks as received.
struct ChangeRecords {
  std::string key;
  std::vector<int64_t> synced_at;
};

template <class Records>
ChangeRecords RecordsOf(std::string key, const Records& records) {
  ChangeRecords out{std::move(key), {}};
  for (const auto& r : records) out.synced_at.push_back(r.synced_at());
  return out;
}

// Gives nothing for other message types; those carry no marks here and are forwarded each time
// they arrive.
std::optional<ChangeRecords> RecordsOf(const google::protobuf::Message& change) {
  if (const auto* c = dynamic_cast<const core::ObjectChange*>(&change)) {
    return RecordsOf("objects " + c->workspace_id(), c->objects());
  }
  if (const auto* c = dynamic_cast<const core::DocumentChange*>(&change)) {
    // Documents are keyed by repo as well as workspace, like their watermarks, so a high mark in
    // one repo does not hide records of another.
    return RecordsOf("documents " + c->workspace_id() + " " + c->repo_name(), c->documents());
  }
  if (const auto* c = dynamic_cast<const core::EventChange*>(&change)) {
    return RecordsOf("events " + c->workspace_id(), c->events());
  }
  return std::nullopt;
}

// Removes the records at `positions` (ascending) from the store change;
// the records left.
template <class Records>
int EraseRecords(Records* records, const std::vector<int>& positions) {
  // The last position goes first so that the earlier ones stay valid: for {1, 3}, removing 1 first
  // would move record 3 to position 2.
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) records->DeleteSubrange(*it, 1);
  return records->size();
}

int EraseRecords(google::protobuf::Message& change, const std::vector<int>& positions) {
  if (auto* c = dynamic_cast<core::ObjectChange*>(&change)) return EraseRecords(c->mutable_objects(), positions);
  if (auto* c = dynamic_cast<core::DocumentChange*>(&change)) return EraseRecords(c->mutable_documents(), positions);
  if (auto* c = dynamic_cast<core::EventChange*>(&change)) return EraseRecords(c->mutable_events(), positions);
  return 0;
}

}  // namespace

// With a mark of 50, records at 40 and 50 count as forwarded and one at 51 does not. A record
// without a positive sync mark cannot be compared, so it counts as new.
bool ForwardedMarks::Forwarded(const std::string& key, int64_t synced_at) const {
  if (synced_at <= 0) return false;
  auto it = marks_.find(key);
  return it != marks_.end() && synced_at <= it->second;
}

void ForwardedMarks::Note(const std::string& key, int64_t synced_at) {
  if (synced_at <= 0) return;
  // A new key starts at 0, and the maximum keeps the mark from moving back when an older record
  // arrives late.
  auto& mark = marks_[key];
  mark = std::max(mark, synced_at);
}

bool IsDatabaseTransactionError(const srvc::base::Error& err) {
  // Walks the whole chain because callers may have wrapped the marker in further errors.
  for (const srvc::base::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Message() == kErrDatabaseTransaction) return true;
  }
  return false;
}

// Consecutive failures wait 60, 120, 240, 480 and then 900 seconds, where doubling would give 960.
// A stream that lasted ten minutes or more before failing starts again at 60.
srvc::base::Clock::duration DbErrorBackoff::Next(srvc::base::Clock::duration streamed) {
  using namespace std::chrono_literals;
  if (wait_ == srvc::base::Clock::duration{} || streamed >= 600s) {
    wait_ = 60s;
  } else {
    wait_ = std::min<srvc::base::Clock::duration>(wait_ * 2, 900s);
  }
  return wait_;
}

// ---- ChangeStreamSub

void ChangeStreamSub::Enqueue(EncodedChange msg, size_t size) {
  bool ended = false;
  bool was_empty = false;
  {
    std::lock_guard lock(mu_);
    // Falling behind is final: later messages are discarded, since the listener has already lost
    // some and its stream is being ended.
    if (fell_behind_flag_) return;
    // An empty queue takes a message of whatever size, so one larger than the limit still gets
    // through. With a limit of 100, 80 queued and 30 arriving end the stream, while 500 arriving
    // at an empty queue is accepted.
    if (!queue_.empty() && queued_bytes_ + size > max_queued_bytes_) {
      logging::Warn("change stream subscriber fell too far behind, ending its stream",
                    {{"queuedBytes", queued_bytes_}});
      queue_.clear();
      queued_bytes_ = 0;
      fell_behind_flag_ = true;
      ended = true;
    } else {
      // Only the step from empty to non-empty wakes the reader, so a reader must go on calling
      // Next until `more` is false or it will miss what is left.
      was_empty = queue_.empty();
      queue_.emplace_back(std::move(msg), size);
      queued_bytes_ += size;
    }
  }
  // The callbacks run after mu_ is released, so they may call Next or the other methods here,
  // which take it again.
  if (ended) {
    if (fell_behind_) fell_behind_();
  } else if (was_empty && wake_) {
    wake_();
  }
}

EncodedChange ChangeStreamSub::Next(bool* more) {
  std::lock_guard lock(mu_);
  if (more) *more = false;
  if (queue_.empty()) return nullptr;
  auto [msg, size] = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= size;
  // Decided under the same lock as the removal: if this says false the queue is empty, and the
  // next Enqueue is certain to wake the reader.
  if (more) *more = !queue_.empty();
  return msg;
}

bool ChangeStreamSub::FellBehind() const {
  std::lock_guard lock(mu_);
  return fell_behind_flag_;
}

bool ChangeStreamSub::Pending() const {
  std::lock_guard lock(mu_);
  return !queue_.empty();
}

size_t ChangeStreamSub::QueuedBytes() const {
  std::lock_guard lock(mu_);
  return queued_bytes_;
}

// ---- ChangeStreamBus

ChangeStreamBus::~ChangeStreamBus() {
  std::unique_lock lock(mu_);
  for (auto& [key, stream] : streams_) {
    if (stream->cancel) stream->cancel->Cancel();
  }
  // The relay threads use this object, so it must outlive them. The wait releases mu_, which they
  // need to count themselves out, and it also covers relays that Unsubscribe cancelled but that
  // are still winding down.
  relays_cv_.wait(lock, [&] { return relays_ == 0; });
}

// Hands the cache to the relay thread as a plain pointer, so the cache must live until that relay
// has ended, which can be some time after the last Unsubscribe.
std::shared_ptr<ChangeStreamSub> ChangeStreamBus::Subscribe(const session::Session& session, cache::BackendCache* cache,
                                                            std::function<void()> wake,
                                                            std::function<void()> fell_behind) {
  auto sub = std::make_shared<ChangeStreamSub>(std::move(wake), std::move(fell_behind), max_queued_bytes_);
  std::lock_guard lock(mu_);
  auto& stream = streams_[session.Key()];
  if (!stream) stream = std::make_shared<Stream>();
  if (stream->subs.empty()) {
    // Each relay gets a context of its own. A listener that arrives while a cancelled relay is
    // still winding down starts a new one, and the old one stays cancelled.
    auto ctx = srvc::base::Context::WithCancel(srvc::base::Context::Background());
    stream->cancel = ctx;
    // Counted before the thread exists, so the destructor cannot see zero while a relay is about
    // to start.
    ++relays_;
    std::thread([this, ctx, session, cache] {
      RunRelay(ctx, session, cache);
      // Notifying under mu_ keeps relays_cv_ alive for the call, because the destructor's wait
      // cannot return before this lock is released.
      std::lock_guard done(mu_);
      --relays_;
      relays_cv_.notify_all();
    }).detach();
  }
  // Added under the same lock that started the relay, so the relay's first dispatch already finds
  // this listener.
  stream->subs.push_back(sub);
  return sub;
}

void ChangeStreamBus::Unsubscribe(const session::Session& session, const std::shared_ptr<ChangeStreamSub>& sub) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(session.Key());
  if (it == streams_.end()) return;
  auto& subs = it->second->subs;
  auto found = std::find(subs.begin(), subs.end(), sub);
  // A second Unsubscribe for the same listener ends here and cannot cancel a relay that serves
  // others.
  if (found == subs.end()) return;
  subs.erase(found);
  if (subs.empty() && it->second->cancel) {
    // Only asks the relay to stop. Waiting for it here would deadlock, since the thread needs mu_
    // to finish.
    it->second->cancel->Cancel();
    it->second->cancel = nullptr;
  }
}

// Reaches the listeners without touching store or cache, and succeeds even when nobody listens.
// The message carries the client's name as its source, where relayed ones carry session.API.
srvc::base::Status ChangeStreamBus::PublishChange(const session::Session& session,
                                                  const google::protobuf::Message& change) {
  auto msg = std::make_shared<mirrend::ChangeNotificationMessage>();
  msg->set_source_tag(session.ClientName);
  if (!msg->add_changes()->PackFrom(change)) {
    return srvc::base::Error(grpc::StatusCode::INTERNAL, "cannot pack " + change.GetTypeName());
  }
  DispatchMessage(session, std::move(msg));
  return srvc::base::Status::Ok();
}

void ChangeStreamBus::DispatchMessage(const session::Session& session, ChangePtr msg) {
  std::shared_ptr<Stream> stream;
  std::vector<std::shared_ptr<ChangeStreamSub>> subs;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(session.Key());
    if (it == streams_.end()) return;
    stream = it->second;
    // The list is copied so that the listeners' callbacks run without mu_ and may call
    // Unsubscribe. A listener removed after the copy can still receive this message.
    subs = stream->subs;
  }
  if (subs.empty()) return;
  auto wire = std::make_shared<grpc::ByteBuffer>();
  bool own = false;
  auto encoded = grpc::SerializationTraits<mirrend::ChangeNotificationMessage>::Serialize(*msg, wire.get(), &own);
  if (!encoded.ok()) {
    logging::Error("cannot encode a change notification, dropping it",
                   {{"sourceTag", msg->source_tag()}, {"error", encoded.error_message()}});
    return;
  }
  const size_t size = wire->Length();
  // All listeners share this one encoded buffer; each still counts its full size against its own
  // queue limit.
  EncodedChange shared = std::move(wire);
  // Held across the whole round so that two threads dispatching at once cannot give two listeners
  // the messages in different orders. The callbacks run under it too.
  std::lock_guard dispatch(stream->dispatch_mu);
  for (const auto& sub : subs) sub->Enqueue(shared, size);
}

size_t ChangeStreamBus::Listeners(const session::Session& session) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(session.Key());
  return it == streams_.end() ? 0 : it->second->subs.size();
}

size_t ChangeStreamBus::RunningRelays() const {
  std::lock_guard lock(mu_);
  return relays_;
}

// Returns true once at most `count` relays are left, and false if the timeout passes first.
bool ChangeStreamBus::WaitForRelays(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return relays_cv_.wait_for(lock, timeout, [&] { return relays_ <= count; });
}

// Asks for the changes since the last sync, with one entry per accessible workspace. It is built
// anew for each stream, so what was stored meanwhile is not requested again.
srvc::base::Result<core::ChangeNotificationRequest> ChangeStreamBus::NewRemoteChangeNotificationRequest(
    const session::Session& session, cache::BackendCache& cache, const core::ChangeNotificationRequest* previous) {
  core::ChangeNotificationRequest request;
  std::vector<std::string> ids;
  auto workspaces = cache.ListWorkspaces(srvc::base::Context::Background(), session);
  if (workspaces.ok()) {
    for (const auto& uw : workspaces->workspaces()) {
      if (static_cast<uint16_t>(uw.level()) != kNoAccess) ids.push_back(uw.workspace().id());
    }
  } else if (previous != nullptr) {
    logging::Warn("cannot read the workspace list; the change stream asks for the workspaces of its last request",
                  {logging::Err(workspaces.error())});
    // Only the ids come from the previous request; the watermarks are read afresh below.
    for (const auto& [id, times] : previous->workspace_sync()) ids.push_back(id);
  } else {
    return workspaces.error();
  }
  for (const std::string& id : ids) {
    // One workspace whose store or repo list is unavailable fails the whole request, so no stream
    // opens that silently lacks it.
    QV_ASSIGN_OR_RETURN(auto store, database::Open(session, id));
    // The entry is created even if all its watermarks turn out to be 0, so a workspace with an
    // empty store is still requested.
    auto& times = (*request.mutable_workspace_sync())[id];
    times.set_object_sync(Watermark(store, [](database::Sql& sql) { return database::GetObjectSyncTime(sql); }));
    times.set_event_sync(Watermark(store, [](database::Sql& sql) { return database::GetEventSyncTime(sql); }));
    core::ListDocumentReposRequest repos_request;
    repos_request.set_workspace_id(id);
    QV_ASSIGN_OR_RETURN(auto repos, cache.ListDocumentRepos(srvc::base::Context::Background(), session, repos_request));
    for (const auto& repo : *repos) {
      (*times.mutable_repo_sync())[repo] =
          Watermark(store, [&](database::Sql& sql) { return database::GetDocumentSyncTime(sql, repo); });
    }
  }
  return request;
}

// Edits `changes` into what the listeners should get. On failure the first `*applied` entries are
// the ones to forward, and the caller cuts the rest.
srvc::base::Status ChangeStreamBus::ApplyRemoteChanges(const session::Session& session, cache::BackendCache& cache,
                                                       grpc_client::ChangeList& changes, int* applied,
                                                       ForwardedMarks* forwarded) {
  if (applied) *applied = 0;
  // Changes whose every record was forwarded before, left out once applied.
  std::vector<int> dropped;
  auto leave_out_dropped = [&] {
    // Suppose change 1 was dropped and change 3 fails: `*applied` was 3 and becomes 2, matching
    // the former changes 0 and 2, which now lead the list.
    for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) changes.DeleteSubrange(*it, 1);
    if (applied) *applied -= static_cast<int>(dropped.size());
  };
  for (int i = 0; i < changes.size(); ++i) {
    auto& any = *changes.Mutable(i);
    auto decoded = Decode(any);
    if (decoded) {
      (void)cache.OnChange(session, *decoded);
      std::optional<ChangeRecords> records;
      std::vector<int> seen;
      // The marks are taken before the change is applied, because ApplyObjectChange may replace a
      // deleted object with a local copy that carries another sync mark.
      if (forwarded != nullptr && (records = RecordsOf(*decoded))) {
        for (size_t k = 0; k < records->synced_at.size(); ++k) {
          if (forwarded->Forwarded(records->key, records->synced_at[k])) seen.push_back(static_cast<int>(k));
        }
      }
      srvc::base::Status st = srvc::base::Status::Ok();
      if (auto* objects = dynamic_cast<core::ObjectChange*>(decoded.get())) {
        st = ApplyObjectChange(session, any, *objects);
      } else if (auto* documents = dynamic_cast<core::DocumentChange*>(decoded.get())) {
        st = ApplyDocumentChange(session, *documents);
      } else if (auto* events = dynamic_cast<core::EventChange*>(decoded.get())) {
        st = ApplyEventChange(session, *events);
      }
      if (!st.ok()) {
        leave_out_dropped();
        return st;
      }
      // Noted only once the store has the change, so a change that failed and is sent again still
      // reaches the listeners. It also comes after the check above, so records sharing a mark
      // within one change do not hide each other.
      if (records) {
        for (int64_t mark : records->synced_at) forwarded->Note(records->key, mark);
      }
      if (!seen.empty()) {
        // What the listeners had already goes no further; the rest (with a
        // deletion's store copy in place) is packed again.
        google::protobuf::Any packed;
        // Only the forwarding is cut: the seen records were still applied to the store above.
        if (EraseRecords(*decoded, seen) == 0) {
          // Removal waits until the end because deleting now would shift the indexes this loop
          // runs on.
          dropped.push_back(i);
        } else if (packed.PackFrom(*decoded)) {
          any = std::move(packed);
        }
      }
    }
    if (applied) *applied = i + 1;
  }
  leave_out_dropped();
  return srvc::base::Status::Ok();
}

srvc::base::Status ChangeStreamBus::StreamRemoteMessages(const srvc::base::ContextPtr& ctx,
                                                         const session::Session& session, cache::BackendCache& cache,
                                                         ForwardedMarks* forwarded) {
  // A child context lets this function stop its stream on the way out without ending the relay,
  // which goes on to reconnect.
  auto stream_ctx = srvc::base::Context::WithCancel(ctx);
  // The last request built, on the stream task's thread (the first build
  // runs here, before that thread starts).
  auto last = std::make_shared<std::optional<core::ChangeNotificationRequest>>();
  auto opened = grpc_client::OpenChangeNotificationStream(
      stream_ctx, session,
      [&cache, last](const session::Session& s) {
        auto built = NewRemoteChangeNotificationRequest(s, cache, last->has_value() ? &**last : nullptr);
        // Kept only on success, so a failed build does not wipe the workspace ids that the next
        // one may fall back on.
        if (built.ok()) *last = *built;
        return built;
      },
      clock_,
      // Notifications the backend sent into the gap are not sent again.
      [&cache](const session::Session& s) { cache.InvalidateAfterStreamGap(s); });
  if (!opened.ok()) {
    stream_ctx->Cancel();
    return opened.error();
  }
  auto channel = *opened;
  srvc::base::Status result = srvc::base::Status::Ok();
  while (true) {
    auto item = channel->Recv(ctx);
    // An ended channel or context counts as a normal end and returns Ok, which also resets the
    // relay's database backoff.
    if (!item) break;
    if (item->Error) {
      result = *item->Error;
      break;
    }
    if (!item->Changes) continue;
    // Works on a copy, since applying edits the list; the received one is still needed to tell an
    // emptied message from one that came empty.
    auto msg = std::make_shared<mirrend::ChangeNotificationMessage>();
    msg->set_source_tag(session.API);
    *msg->mutable_changes() = *item->Changes;
    int applied = 0;
    auto st = ApplyRemoteChanges(session, cache, *msg->mutable_changes(), &applied, forwarded);
    if (!st.ok()) {
      // What was committed before the failed change still reaches the listeners.
      if (applied > 0) {
        // Drops the failed change and all after it. They were not noted as forwarded, so they pass
        // when the backend sends them again.
        msg->mutable_changes()->DeleteSubrange(applied, msg->changes_size() - applied);
        DispatchMessage(session, std::move(msg));
      }
      result = st;
      break;
    }
    // A message whose every change the listeners had already goes no further.
    if (msg->changes_size() == 0 && !item->Changes->empty()) continue;
    DispatchMessage(session, std::move(msg));
  }
  // Reached however the loop ended, because until the next stream opens no notification from the
  // backend keeps the cache current.
  cache.InvalidateOnStreamEnd(session);
  stream_ctx->Cancel();
  return result;
}

// Session and context are taken by value because the thread can outlive the listener that started
// it. Each pass streams until the stream ends, then pauses and tries again until the context is
// done.
void ChangeStreamBus::RunRelay(srvc::base::ContextPtr ctx, session::Session session, cache::BackendCache* cache) {
  std::string current_token = session::Sessions().Get(session).Token;
  bool token_not_refreshed = false;
  DbErrorBackoff backoff;
  // Across the relay's stream sessions and their reconnections: a record
  // reaches the listeners once.
  ForwardedMarks forwarded;
  while (!ctx->Done()) {
    // Open listeners keep the daemon from its idle shutdown.
    StayActive();
    const session::SessionData data = session::Sessions().Get(session);
    // Checked on each pass, so listeners get the notice repeatedly while offline, and streaming
    // resumes on the first pass after the session is back online.
    if (data.Offline) {
      auto notice = std::make_shared<mirrend::ChangeNotificationMessage>();
      core::ProgressEvent progress;
      progress.set_kind(core::ProgressEvent::OFFLINE);
      progress.set_percentage(0);
      notice->add_changes()->PackFrom(progress);
      DispatchMessage(session, std::move(notice));
    } else {
      const std::string token = session::Sessions().Get(session).Token;
      // After an expiry the same token would only be refused again, so passes are skipped until
      // the session holds another. If token A expired, nothing is opened while A stays; once B
      // appears the flag is cleared and the stream reopens.
      if (!(token_not_refreshed && token == current_token)) {
        if (token != current_token) {
          logging::Info("Token refreshed, reconnecting to change stream");
          token_not_refreshed = false;
          current_token = token;
        }
        const auto start = clock_->Now();
        auto st = StreamRemoteMessages(ctx, session, *cache, &forwarded);
        // Any other ending breaks the run of database failures, so only consecutive ones lengthen
        // the wait.
        if (st.ok() || !IsDatabaseTransactionError(st.error())) backoff.Reset();
        if (!st.ok()) {
          const srvc::base::Error& err = st.error();
          logging::Error("Error streaming remote messages", {logging::Err(err)});
          const std::string text = Lower(err.Text());
          // Errors are told apart by their text, lowercased so that capitals do not matter. The
          // order counts: an expired token is handled as such even if the chain also holds the
          // transaction marker.
          if (text.find("token is expired") != std::string::npos) {
            logging::Info("Token expired and not refreshed, waiting for token update");
            token_not_refreshed = true;
          } else if (text.find("permissions changed") != std::string::npos) {
            logging::Info("Permissions changed, reconnecting to stream");
            token_not_refreshed = false;
          } else if (IsDatabaseTransactionError(err)) {
            // Passes how long the stream ran, so a failure after a long healthy stream gets the
            // short first wait.
            const auto wait = backoff.Next(clock_->Now() - start);
            logging::Error(
                fmt::format("Database transaction error, waiting {} before retry", grpc_client::FormatDuration(wait)),
                {logging::Err(err)});
            if (!clock_->SleepFor(wait, ctx)) break;
          } else {
            logging::Info(fmt::format("Reconnecting to change stream after error: {}", err.Text()));
          }
        }
      }
    }
    // Taken after every pass that gets here, so a stream that fails at once cannot spin. After a
    // database failure it comes on top of the backoff.
    if (!clock_->SleepFor(kRelayPause, ctx)) break;
  }
}

ChangeStreamBus& ChangeStreams() {
  // Never deleted, so its destructor, which would wait for the relays, does not run at process
  // exit.
  static auto* bus = new ChangeStreamBus;
  return *bus;
}

}  // namespace mirr::server
