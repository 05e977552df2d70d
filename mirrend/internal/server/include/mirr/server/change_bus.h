#pragma once
// The change bus: every change notification of a session key reaches every
// local listener of that key, in one order for all of them.
//
// Sources are local writes (PublishChange, tagged with the writer's client
// name) and, while a key has listeners, one remote change relay per key: it
// keeps the backend change stream open, applies each change to the local
// stores and the session cache, and forwards it tagged with the REST base.
// Offline, the relay sends an offline notice every five seconds instead.
//
// A dispatch encodes the message once; every listener's stream writes those
// same bytes. A listener owns an unbounded queue limited in bytes: a
// dispatch never waits for any listener. One that lets more than the bus's
// limit (kMaxQueuedChangeStreamBytes) pile up is dropped from the bus (its
// Listen stream ends with RESOURCE_EXHAUSTED); a message always fits into an
// empty queue.

#include "core/changes.pb.h"
#include "mirr/grpc_client/change_stream.h"
#include "mirr/session/session.h"
#include "mirrend/changes.pb.h"
#include "srvc/base/clock.h"
#include "srvc/base/context.h"
#include "srvc/base/error.h"

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mirr::cache {
class BackendCache;
}

namespace mirr::server {

inline constexpr size_t kMaxQueuedChangeStreamBytes = 268435456;
// The pause after every pass of a relay.
inline constexpr std::chrono::seconds kRelayPause{5};
inline constexpr const char* kFellBehind = "the change stream fell too far behind";
// The text every failure to apply remote changes to a store wraps.
inline constexpr const char* kErrDatabaseTransaction = "database transaction error";

using ChangePtr = std::shared_ptr<const mirrend::ChangeNotificationMessage>;
// A ChangeNotificationMessage as it goes on the wire, shared by every listener.
using EncodedChange = std::shared_ptr<const grpc::ByteBuffer>;

// True when `err` or an error it wraps is the database transaction error.
bool IsDatabaseTransactionError(const srvc::base::Error& err);

// The wait after a failed store transaction of the relay.
class DbErrorBackoff {
 public:
  void Reset() { wait_ = {}; }
  // 60 s after a reset or after a pass that streamed 10 minutes or more;
  // otherwise twice the last wait, at most 15 minutes.
  srvc::base::Clock::duration Next(srvc::base::Clock::duration streamed);
  srvc::base::Clock::duration Wait() const { return wait_; }

 private:
  srvc::base::Clock::duration wait_{};
};

// The highest sync mark of the records a relay forwarded, per workspace and
// kind (its objects, its events, each of its document repositories). After
// a reconnection the backend sends again every record changed since the
// stores' marks, and those lag behind what was received where a record left
// no row (a deletion), a row was kept for its pending changes, or a change
// was still on its way to the store when the request was built: such a
// record is stored again, but not forwarded twice.
class ForwardedMarks {
 public:
  // Whether a record of `synced_at` was forwarded under `key` already; a
  // record without a sync mark never was.
  bool Forwarded(const std::string& key, int64_t synced_at) const;
  void Note(const std::string& key, int64_t synced_at);

 private:
  std::map<std::string, int64_t> marks_;
};

// One listener's queue.
class ChangeStreamSub {
 public:
  // `wake` runs when a message arrives in an empty queue (the reader takes
  // messages until Next answers null, so one wake-up per burst is enough);
  // `fell_behind` once, when more than `max_queued_bytes` would wait. Both
  // run without the queue's lock.
  ChangeStreamSub(std::function<void()> wake, std::function<void()> fell_behind,
                  size_t max_queued_bytes = kMaxQueuedChangeStreamBytes)
      : wake_(std::move(wake)), fell_behind_(std::move(fell_behind)), max_queued_bytes_(max_queued_bytes) {}

  // Never blocks.
  void Enqueue(EncodedChange msg, size_t size);
  // The oldest queued message, or null; `more` (if given) tells whether
  // another one waits behind it.
  EncodedChange Next(bool* more = nullptr);
  bool FellBehind() const;
  // Whether a message waits.
  bool Pending() const;
  size_t QueuedBytes() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<EncodedChange, size_t>> queue_;
  size_t queued_bytes_ = 0;
  bool fell_behind_flag_ = false;
  std::function<void()> wake_;
  std::function<void()> fell_behind_;
  const size_t max_queued_bytes_;
};

class ChangeStreamBus {
 public:
  // `max_queued_bytes` bounds each listener's queue; tests lower it.
  explicit ChangeStreamBus(srvc::base::Clock* clock = &srvc::base::SystemClock(),
                           size_t max_queued_bytes = kMaxQueuedChangeStreamBytes)
      : clock_(clock), max_queued_bytes_(max_queued_bytes) {}
  // Cancels every relay and waits for them to end.
  ~ChangeStreamBus();
  ChangeStreamBus(const ChangeStreamBus&) = delete;
  ChangeStreamBus& operator=(const ChangeStreamBus&) = delete;

  // Adds a listener of the session's key; the first one starts the key's
  // relay with this session and `cache` (not null; it must outlive the relay).
  std::shared_ptr<ChangeStreamSub> Subscribe(const session::Session& session, cache::BackendCache* cache,
                                             std::function<void()> wake, std::function<void()> fell_behind);
  // Removes the listener; the last one of a key cancels the relay.
  void Unsubscribe(const session::Session& session, const std::shared_ptr<ChangeStreamSub>& sub);

  // Packs `change` into one Any and dispatches it tagged with the session's
  // client name. Fails only when packing fails.
  srvc::base::Status PublishChange(const session::Session& session, const google::protobuf::Message& change);
  // Delivers to every current listener of the key, in subscription order.
  // A message that cannot be encoded (beyond the wire's size limit) is
  // logged and reaches nobody.
  void DispatchMessage(const session::Session& session, ChangePtr msg);

  size_t Listeners(const session::Session& session) const;
  // Relays running now (a cancelled one counts until it ended).
  size_t RunningRelays() const;
  // Waits until no more than `count` relays run.
  bool WaitForRelays(size_t count, std::chrono::milliseconds timeout) const;

  // ---- The relay's steps, public for tests.

  // The backend request from the local watermarks of every accessible
  // workspace. When the workspace list cannot be read (after a gap of the
  // stream cleared it, and the backend cannot answer now) and a `previous`
  // request is given, its workspaces are asked for again: the attempt then
  // meets whatever keeps the backend from answering (an expired token, for
  // one) and reports it.
  static srvc::base::Result<core::ChangeNotificationRequest> NewRemoteChangeNotificationRequest(
      const session::Session& session, cache::BackendCache& cache,
      const core::ChangeNotificationRequest* previous = nullptr);
  // Applies the changes to the stores and the cache, in order; a change may
  // be replaced by what the store knows of it. `applied` is set to the number
  // of changes dealt with before a failed store transaction (all on success).
  // With `forwarded`, records forwarded before are left out of the changes
  // once applied (a change left without records is dropped from the list,
  // and from `applied`), and the marks of the applied ones are noted.
  static srvc::base::Status ApplyRemoteChanges(const session::Session& session, cache::BackendCache& cache,
                                               grpc_client::ChangeList& changes, int* applied = nullptr,
                                               ForwardedMarks* forwarded = nullptr);
  // One backend stream session; its ending error, or nothing. Its end clears
  // the session's cache; every gap of the stream (a reconnection) clears what
  // a notification could have cleared.
  srvc::base::Status StreamRemoteMessages(const srvc::base::ContextPtr& ctx, const session::Session& session,
                                          cache::BackendCache& cache, ForwardedMarks* forwarded = nullptr);

 private:
  struct Stream {
    srvc::base::ContextPtr cancel;  // the running relay's context; null while none
    std::vector<std::shared_ptr<ChangeStreamSub>> subs;
    std::mutex dispatch_mu;
  };

  void RunRelay(srvc::base::ContextPtr ctx, session::Session session, cache::BackendCache* cache);

  srvc::base::Clock* clock_;
  const size_t max_queued_bytes_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Stream>> streams_;
  mutable std::condition_variable relays_cv_;
  size_t relays_ = 0;
};

// The process-wide bus.
ChangeStreamBus& ChangeStreams();

}  // namespace mirr::server
