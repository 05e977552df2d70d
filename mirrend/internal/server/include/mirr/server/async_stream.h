#pragma once
// Server streams written from completion queues of their own, on gRPC's
// async API: for a stream whose every event becomes a write on many streams
// at once (the change listeners).
//
// On the callback API (stream.h) each completed write comes back on the one
// queue that all of gRPC's callback threads drain, and whichever of them
// takes it starts the stream's next write. With a write per listener for
// every change, those threads spent about as much time handing streams to
// one another and contending for that queue as writing. Here a call keeps
// one queue for its life, drained by one thread, so a stream's next write
// starts on the thread that saw the last one complete, and the queues share
// nothing. For ten listeners on loopback this took the changes per second
// to more than twice what the callback API carried, at half the processor
// time per change (bench/fanout.sh). The threads wait in their queues while
// nothing happens.
//
// AsyncStreams serves one raw server-streaming method (the request and the
// messages are encoded bytes):
//
//   AsyncStreams streams(kWatch, request_watch, [&](grpc::ServerContext& context,
//                                                  const grpc::ByteBuffer& request,
//                                                  AsyncStream& stream) -> srvc::base::Status {
//     auto feed = hub.Join(...);                 // an error ends the stream with it
//     feed->SetWaker(stream.Waker());
//     stream.SetSource([feed](bool* more) { return feed->Next(more); });
//     stream.OnEnd([feed] { hub.Leave(feed); });
//     return {};
//   });
//   streams.AddTo(builder);                      // before BuildAndStart
//
// An AsyncStream keeps EventStream's contract: the source is asked after
// every wake-up and after each completed write, never by two threads at
// once and never after the end; a message followed by more is written with
// gRPC's buffer hint and the last one of a burst flushes them; the waker and
// the ender may be called from any thread at any time, also after the call
// is over; OnEnd runs once, on the thread that ended the stream; the client's
// cancel ends the stream at once; the call is logged as Handle() logs
// (mirr/server/handler.h), a cancel by the client being no error. The
// initial metadata goes out once the setup succeeded: a client that has it
// knows its stream is in place. A failed setup ends the call with its
// status, an exception with INTERNAL "panic in <method>: <what>". The
// server's shutdown ends the streams still open when it cuts their calls.

#include "srvc/base/error.h"

#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mirr::server {

// The completion queues of one method, each with its thread: half the
// processors, from 1 to kMaxAsyncStreamQueues.
inline constexpr size_t kMaxAsyncStreamQueues = 4;
size_t AsyncStreamQueues();

class AsyncStreams;

// One call.
class AsyncStream {
 public:
  using Item = std::shared_ptr<const grpc::ByteBuffer>;

  // Set during setup. `more` (never null) tells whether another message
  // waits behind the one answered; null when none waits. Never blocks.
  void SetSource(std::function<Item(bool* more)> source);
  void OnEnd(std::function<void()> on_end);
  // "Something may be waiting in the source."
  std::function<void()> Waker() const;
  // Ends the stream with `status` (logged when it is an error).
  std::function<void(const grpc::Status&)> Ender() const;

 private:
  friend class AsyncStreams;
  enum Op { kRequest, kMetadata, kWrite, kFinish, kDone, kOps };
  struct Tag {
    AsyncStream* stream;
    Op op;
  };

  AsyncStream(AsyncStreams& owner, grpc::ServerCompletionQueue* queue);
  // On the queue's thread: what gRPC reports for the operation `op`. Answers
  // the stream itself once gRPC holds none of its operations any more, for
  // the caller to let go.
  std::shared_ptr<AsyncStream> Completed(Op op, bool ok);
  void Open();
  static void Pump(const std::shared_ptr<AsyncStream>& stream);
  void End(const grpc::Status& status, bool log);
  // Sends the status once nothing else is in flight; under mu_. Answers
  // whether the caller must send it now (without the lock).
  bool FinishNowLocked();
  void SendFinish();

  AsyncStreams& owner_;
  grpc::ServerCompletionQueue* queue_;
  grpc::ServerContext context_;
  grpc::ByteBuffer request_;
  grpc::ServerAsyncWriter<grpc::ByteBuffer> writer_{&context_};
  Tag tags_[kOps];

  std::mutex mu_;
  std::weak_ptr<AsyncStream> weak_;
  std::shared_ptr<AsyncStream> self_;  // while gRPC holds one of its operations
  int held_ = 0;                       // operations gRPC holds
  std::function<Item(bool*)> source_;
  std::function<void()> on_end_;
  bool busy_ = false;  // opening, or the initial metadata or a message in flight
  bool ended_ = false;
  bool finishing_ = false;  // the status is to be sent once nothing is in flight
  bool done_ = false;       // gRPC is done with the call
  grpc::Status status_;
};

class AsyncStreams {
 public:
  // Asks for the method's next call on `queue`, as the generated
  // Request<Method> of a raw method does.
  using Request = std::function<void(grpc::ServerContext* context, grpc::ByteBuffer* request,
                                     grpc::ServerAsyncWriter<grpc::ByteBuffer>* writer,
                                     grpc::ServerCompletionQueue* queue, void* tag)>;
  // Sets a call up (returning an error ends it with that status).
  using Setup = std::function<srvc::base::Status(grpc::ServerContext& context, const grpc::ByteBuffer& request,
                                                 AsyncStream& stream)>;

  // `method` is the full method name, for the logs.
  AsyncStreams(std::string_view method, Request request, Setup setup, size_t queues = AsyncStreamQueues());
  // The server must have been shut down: stops as Stop does, if not yet.
  ~AsyncStreams();
  AsyncStreams(const AsyncStreams&) = delete;
  AsyncStreams& operator=(const AsyncStreams&) = delete;

  // Before the builder's BuildAndStart, once: adds the queues; the server's
  // start starts their threads, which then take calls.
  void AddTo(grpc::ServerBuilder& builder);
  // After the server's Shutdown and before the server goes (its pending
  // requests are answered through the queues): shuts the queues down and
  // waits for their threads, which end every stream still open. Once.
  void Stop();

 private:
  friend class AsyncStream;
  class Plugin;

  void Start();
  void Accept(grpc::ServerCompletionQueue* queue);
  void Run(grpc::ServerCompletionQueue* queue);

  const std::string method_;
  const Request request_;
  const Setup setup_;
  const size_t count_;
  std::mutex mu_;
  bool stopping_ = false;  // the queues shut down
  bool stopped_ = false;   // Stop ran
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
  std::vector<std::thread> threads_;
};

}  // namespace mirr::server
