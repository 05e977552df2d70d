#pragma once
// Calling generated client stubs with a srvc::base::Context.
//
// Every call returns either the reply or an error, never both: a failed call
// hands back no record at all, so a half-filled reply cannot be mistaken for
// an answer. The context's deadline becomes the call's deadline and its
// cancellation cancels the call in flight. When a call fails because the
// context ended, the error reads like the context's reason
// ("rpc error: code = Canceled desc = context canceled"); every other failure
// is the server's status as it came ("rpc error: code = %s desc = %s").
//
//   auto stub = core::ObjectService::NewStub(channel);
//   auto reply = srvc::pb::Unary(ctx, *stub, &core::ObjectService::Stub::Update, request);
//   auto stream = srvc::pb::OpenServerStream(ctx, *stub, &core::ObjectService::Stub::SearchStream, req);

#include "srvc/base/context.h"
#include "srvc/base/error.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace srvc::pb {

struct CallOptions {
  // Pairs added to the call's outgoing metadata, in this order.
  std::vector<std::pair<std::string, std::string>> metadata;
  // Runs on the call's client context after the deadline and metadata are
  // set and before the call starts (compression, wait-for-ready, ...).
  std::function<void(grpc::ClientContext&)> prepare;
};

namespace internal {

// One call's grpc::ClientContext, tied to a srvc::base::Context for its lifetime.
class CallScope {
 public:
  CallScope(const srvc::base::ContextPtr& ctx, const CallOptions& options);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  grpc::ClientContext* client() { return client_.get(); }
  // The context's reason as a call error when it already ended.
  std::optional<srvc::base::Error> Ended() const;
  // The error of a failed call (see the header comment).
  srvc::base::Error ErrorOf(const grpc::Status& status) const;
  void Cancel();

 private:
  struct Bridge {
    std::mutex mu;
    grpc::ClientContext* client = nullptr;
  };
  srvc::base::ContextPtr ctx_;
  std::unique_ptr<grpc::ClientContext> client_;
  std::shared_ptr<Bridge> bridge_;
  uint64_t callback_ = 0;
};

template <class Reader>
struct ReaderTraits;
template <class R>
struct ReaderTraits<grpc::ClientReader<R>> {
  using Response = R;
};
template <class R>
struct ReaderTraits<grpc::ClientReaderInterface<R>> {
  using Response = R;
};

}  // namespace internal

// A unary call: `method` is the stub's method for it, e.g.
// &core::HealthService::Stub::GetVersion.
template <class Stub, class C, class Req, class Resp>
srvc::base::Result<Resp> Unary(const srvc::base::ContextPtr& ctx, Stub& stub,
                               grpc::Status (C::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& request,
                               const CallOptions& options = {}) {
  internal::CallScope scope(ctx, options);
  if (auto ended = scope.Ended()) return *ended;
  Resp response;
  grpc::Status status = (stub.*method)(scope.client(), request, &response);
  if (!status.ok()) return scope.ErrorOf(status);
  return response;
}

// The receiving side of a server-stream call. Not safe for concurrent Recv;
// Cancel may be called from any thread.
template <class Resp>
class ServerStream {
 public:
  ServerStream(std::unique_ptr<internal::CallScope> scope, std::unique_ptr<grpc::ClientReaderInterface<Resp>> reader)
      : scope_(std::move(scope)), reader_(std::move(reader)) {}
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  ~ServerStream() {
    if (end_) return;
    scope_->Cancel();
    Resp discard;
    while (reader_->Read(&discard)) {
    }
    (void)reader_->Finish();
  }

  // The next record. When the server ends the stream cleanly, an error of
  // kind kEndOfStream ("EOF"); when the call fails, its status error. Once
  // ended, every further call answers the same error.
  srvc::base::Result<Resp> Recv() {
    if (end_) return *end_;
    Resp item;
    if (reader_->Read(&item)) return item;
    grpc::Status status = reader_->Finish();
    end_ = status.ok() ? srvc::base::Error("EOF", srvc::base::kEndOfStream) : scope_->ErrorOf(status);
    return *end_;
  }

  // Stops the call; a blocked Recv returns with the cancellation error.
  void Cancel() { scope_->Cancel(); }

 private:
  std::unique_ptr<internal::CallScope> scope_;
  std::unique_ptr<grpc::ClientReaderInterface<Resp>> reader_;
  std::optional<srvc::base::Error> end_;
};

// Opens a server-stream call: sends the request as the only message and
// closes the sending side. `method` is the stub's method, e.g.
// &core::ObjectService::Stub::SearchStream. An error here means no stream;
// a server that refuses the call is reported by the first Recv, since the
// refusal arrives with the reply.
template <class Stub, class C, class Req, class Reader>
srvc::base::Result<std::unique_ptr<ServerStream<typename internal::ReaderTraits<Reader>::Response>>> OpenServerStream(
    const srvc::base::ContextPtr& ctx, Stub& stub,
    std::unique_ptr<Reader> (C::*method)(grpc::ClientContext*, const Req&), const Req& request,
    const CallOptions& options = {}) {
  using Resp = typename internal::ReaderTraits<Reader>::Response;
  auto scope = std::make_unique<internal::CallScope>(ctx, options);
  if (auto ended = scope->Ended()) return *ended;
  std::unique_ptr<grpc::ClientReaderInterface<Resp>> reader = (stub.*method)(scope->client(), request);
  if (!reader) return srvc::base::Error(grpc::StatusCode::INTERNAL, "the stub opened no stream");
  return std::make_unique<ServerStream<Resp>>(std::move(scope), std::move(reader));
}

}  // namespace srvc::pb
