// The call wrappers against a real gRPC server on the loopback interface.

#include "srvc/pb/call.h"
#include "srvc/pb/any.h"

#include "core/objects.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Blocking handlers poll for cancellation so that the server can shut down.
bool WaitCancelled(grpc::ServerContext* ctx) {
  // At most 3000 polls of 10 ms, so about 30 seconds. The result tells a cancelled call (true)
  // from a wait that ran out (false), which DroppingAnOpenStreamCancelsIt relies on.
  for (int i = 0; i < 3000; ++i) {
    if (ctx->IsCancelled()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The workspace id of the request picks the behaviour, so a test steers the server without
// touching its state. Update knows "missing" and "block"; SearchStream knows "denied", "block" and
// "broken"; other ids succeed. Handlers run on gRPC's threads while the test thread reads the
// fields, hence the atomics and the mutex.
class FakeObjects final : public core::ObjectService::Service {
 public:
  // Counts Update calls alone; SearchStream leaves it as it is.
  std::atomic<int> calls{0};
  // Set once a handler is about to block and not reset. gtest builds a new fixture for each test,
  // so it starts out false every time.
  std::atomic<bool> entered{false};
  // How a blocked stream handler ended: true when it saw the call cancelled.
  std::mutex mu;
  // Signalled after stream_cancelled has been set; wait on it with mu held.
  std::condition_variable ended;
  // Empty while the handler has not finished waiting, so "still running" stays distinct from
  // false, which means that the wait ran out.
  std::optional<bool> stream_cancelled;

  grpc::Status Update(grpc::ServerContext* ctx, const core::UpdateObjectsRequest* req,
                      core::UpdateObjectsResponse* resp) override {
    // Counted ahead of every branch, so a count of 0 proves that no request reached the handler.
    ++calls;
    // Filled before deciding, so a reply that leaked through would show.
    resp->add_objects()->set_id("partial");
    if (req->workspace_id() == "missing") return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such workspace");
    if (req->workspace_id() == "block") {
      // Raised before the wait: a test that sees it knows the call is in flight and can cancel it
      // there.
      entered = true;
      WaitCancelled(ctx);
      return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
    }
    // Drops the "partial" object, so a successful reply holds exactly one object.
    resp->Clear();
    // The metadata value comes back as the object's id, which lets the client check what was sent;
    // without that key the id is "o".
    auto caps = ctx->client_metadata().find("qv-client-capabilities");
    auto* o = resp->add_objects();
    // A metadata value is a string_ref with no promised terminator, so it is copied by pointer and
    // length.
    o->set_id(caps == ctx->client_metadata().end() ? "o" : std::string(caps->second.data(), caps->second.size()));
    return grpc::Status::OK;
  }

  grpc::Status SearchStream(grpc::ServerContext* ctx, const core::SearchStreamObjectsRequest* req,
                            grpc::ServerWriter<core::SearchObjectsMessage>* writer) override {
    // Returned before the first Write, so the client gets the status without a single message.
    if (req->workspace_id() == "denied") return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no permissions");
    // Writes three messages, each holding one packed object: "o0", "o1" and "o2". The "block" and
    // "broken" branches come after them, so those streams fail only once data has been delivered.
    for (int i = 0; i < 3; ++i) {
      core::SearchObjectsMessage msg;
      core::Object o;
      o.set_id("o" + std::to_string(i));
      *msg.add_objects() = srvc::pb::Pack(o);
      writer->Write(msg);
    }
    if (req->workspace_id() == "block") {
      entered = true;
      bool cancelled = WaitCancelled(ctx);
      {
        // Written under mu so that a waiter cannot test its predicate, miss the change and then
        // sleep through the notification.
        std::lock_guard lock(mu);
        stream_cancelled = cancelled;
      }
      ended.notify_all();
      return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
    }
    if (req->workspace_id() == "broken") return grpc::Status(grpc::StatusCode::UNAVAILABLE, "backend restarting");
    return grpc::Status::OK;
  }
};

// Starts a real server and a stub for each test, so calls cross an actual loopback connection and
// statuses, deadlines and cancellations are those of gRPC itself.
class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // With port sharing off, another server cannot bind the same port and take some of this test's
    // calls.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // Port 0 asks the system for a free port; BuildAndStart stores the chosen number in port_,
    // which the channel address needs.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
    grpc::ChannelArguments args;
    // Keeps a proxy set in the environment from being put between the stub and the loopback
    // address.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    auto channel =
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), args);
    stub_ = core::ObjectService::NewStub(channel);
  }
  // Calls in flight get 5 seconds to finish and are then cancelled, which a handler blocked in
  // WaitCancelled notices at its next poll.
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now() + 5s); }

  core::UpdateObjectsRequest UpdateOf(const std::string& workspace) {
    core::UpdateObjectsRequest req;
    req.set_workspace_id(workspace);
    return req;
  }

  // Declared before server_ and so destroyed after it: the server keeps only a pointer to the
  // registered service.
  FakeObjects service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<core::ObjectService::Stub> stub_;
};

TEST_F(CallTest, UnaryReturnsTheReply) {
  auto reply =
      srvc::pb::Unary(srvc::base::Context::Background(), *stub_, &core::ObjectService::Stub::Update, UpdateOf("w"));
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  ASSERT_EQ(reply->objects_size(), 1);
  EXPECT_EQ(reply->objects(0).id(), "o");
}

TEST_F(CallTest, UnaryCarriesMetadataAndWorksThroughTheInterface) {
  srvc::pb::CallOptions options;
  options.metadata = {{"qv-client-capabilities", "document-search-stream"}};
  core::ObjectService::StubInterface& iface = *stub_;
  // Two things vary from the test above: the context is null, and the method pointer belongs to
  // StubInterface, so the wrapper has to work without the concrete Stub type.
  auto reply = srvc::pb::Unary(nullptr, iface, &core::ObjectService::StubInterface::Update, UpdateOf("w"), options);
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(reply->objects(0).id(), "document-search-stream");
}

TEST_F(CallTest, UnaryErrorReturnsNoRecord) {
  auto reply = srvc::pb::Unary(srvc::base::Context::Background(), *stub_, &core::ObjectService::Stub::Update,
                               UpdateOf("missing"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Code(), grpc::StatusCode::NOT_FOUND);
  // Text() renders code and message together, while ToStatus() gives back the bare message that
  // the server sent.
  EXPECT_EQ(reply.error().Text(), "rpc error: code = NotFound desc = no such workspace");
  EXPECT_EQ(reply.error().ToStatus().error_message(), "no such workspace");
}

TEST_F(CallTest, UnaryOnAnEndedContextDoesNotCall) {
  auto ctx = srvc::base::Context::WithCancel(srvc::base::Context::Background());
  ctx->Cancel();
  auto reply = srvc::pb::Unary(ctx, *stub_, &core::ObjectService::Stub::Update, UpdateOf("w"));
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().Is(srvc::base::kCanceled));
  EXPECT_EQ(reply.error().Text(), "rpc error: code = Canceled desc = context canceled");
  // The wrapper checks the context first: the error is made on the client and the handler never
  // runs.
  EXPECT_EQ(service_.calls.load(), 0);
}

TEST_F(CallTest, CancellingTheContextCancelsTheCallInFlight) {
  auto ctx = srvc::base::Context::WithCancel(srvc::base::Context::Background());
  // Unary blocks the test thread, so the cancel has to come from another one. Waiting for entered
  // makes it hit a running call; an earlier cancel would only repeat the test above.
  std::thread canceller([&] {
    while (!service_.entered) std::this_thread::sleep_for(5ms);
    ctx->Cancel();
  });
  auto reply = srvc::pb::Unary(ctx, *stub_, &core::ObjectService::Stub::Update, UpdateOf("block"));
  canceller.join();
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().Is(srvc::base::kCanceled));
  // The text names the context's end, not the "gone" with which the handler returns.
  EXPECT_EQ(reply.error().Text(), "rpc error: code = Canceled desc = context canceled");
}

TEST_F(CallTest, ContextDeadlineBecomesTheCallDeadline) {
  // 200 ms is far below the handler's wait of about 30 seconds, so the deadline is what ends the
  // call.
  auto ctx = srvc::base::Context::WithTimeout(srvc::base::Context::Background(), 200ms);
  auto reply = srvc::pb::Unary(ctx, *stub_, &core::ObjectService::Stub::Update, UpdateOf("block"));
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().Is(srvc::base::kDeadline));
  EXPECT_EQ(reply.error().Code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(reply.error().Text(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
}

TEST_F(CallTest, ServerStreamDeliversInOrderThenEnds) {
  core::SearchStreamObjectsRequest req;
  req.set_workspace_id("w");
  auto stream = srvc::pb::OpenServerStream(srvc::base::Context::Background(), *stub_,
                                           &core::ObjectService::Stub::SearchStream, req);
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  for (int i = 0; i < 3; ++i) {
    auto msg = (*stream)->Recv();
    ASSERT_TRUE(msg.ok()) << msg.error().Text();
    core::Object o;
    ASSERT_TRUE(srvc::pb::UnpackTo(msg->objects(0), &o).ok());
    EXPECT_EQ(o.id(), "o" + std::to_string(i));
  }
  // Asked twice because the end is lasting: a further Recv reports the end of the stream again.
  for (int again = 0; again < 2; ++again) {
    auto end = (*stream)->Recv();
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().Is(srvc::base::kEndOfStream));
  }
}

TEST_F(CallTest, ServerStreamFailuresArriveAsStatusErrors) {
  struct Case {
    const char* workspace;
    // Messages that arrive before the failure: "denied" fails ahead of its first write, "broken"
    // after all three.
    int items;
    grpc::StatusCode code;
    const char* text;
  } cases[] = {
      {"denied", 0, grpc::StatusCode::PERMISSION_DENIED, "rpc error: code = PermissionDenied desc = no permissions"},
      {"broken", 3, grpc::StatusCode::UNAVAILABLE, "rpc error: code = Unavailable desc = backend restarting"},
  };
  for (const auto& c : cases) {
    core::SearchStreamObjectsRequest req;
    req.set_workspace_id(c.workspace);
    srvc::pb::CallOptions options;
    auto stream = srvc::pb::OpenServerStream(srvc::base::Context::Background(), *stub_,
                                             &core::ObjectService::StubInterface::SearchStream, req, options);
    // Opening succeeds even for "denied", since the server's status is reported by Recv and not by
    // the open.
    ASSERT_TRUE(stream.ok());
    for (int i = 0; i < c.items; ++i) ASSERT_TRUE((*stream)->Recv().ok()) << c.workspace;
    auto err = (*stream)->Recv();
    ASSERT_FALSE(err.ok()) << c.workspace;
    // A caller that loops until the end of the stream must not take a failed stream for a complete
    // one.
    EXPECT_FALSE(err.error().Is(srvc::base::kEndOfStream));
    EXPECT_EQ(err.error().Code(), c.code);
    EXPECT_EQ(err.error().Text(), c.text);
  }
}

TEST_F(CallTest, ServerStreamStopsWithItsContext) {
  auto ctx = srvc::base::Context::WithCancel(srvc::base::Context::Background());
  core::SearchStreamObjectsRequest req;
  req.set_workspace_id("block");
  auto stream = srvc::pb::OpenServerStream(ctx, *stub_, &core::ObjectService::Stub::SearchStream, req);
  ASSERT_TRUE(stream.ok());
  // Reads all that the handler writes before it blocks, so the next Recv has nothing to return and
  // must wait.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*stream)->Recv().ok());
  std::thread canceller([&] {
    while (!service_.entered) std::this_thread::sleep_for(5ms);
    ctx->Cancel();
  });
  // Blocks until the canceller ends the context; the error is then the context's, as it is for
  // Unary.
  auto err = (*stream)->Recv();
  canceller.join();
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.error().Is(srvc::base::kCanceled));
  EXPECT_EQ(err.error().Text(), "rpc error: code = Canceled desc = context canceled");

  // The same context has already ended, so this time the open itself fails.
  auto ended = srvc::pb::OpenServerStream(ctx, *stub_, &core::ObjectService::Stub::SearchStream, req);
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().Is(srvc::base::kCanceled));
}

TEST_F(CallTest, DroppingAnOpenStreamCancelsIt) {
  core::SearchStreamObjectsRequest req;
  req.set_workspace_id("block");
  {
    auto stream = srvc::pb::OpenServerStream(srvc::base::Context::Background(), *stub_,
                                             &core::ObjectService::Stub::SearchStream, req);
    ASSERT_TRUE(stream.ok());
    // One of three messages is read, so the stream is still open when the scope destroys it.
    ASSERT_TRUE((*stream)->Recv().ok());
  }
  // The handler ended because the call was cancelled, not because its own
  // wait ran out.
  {
    std::unique_lock lock(service_.mu);
    // Testing for a value covers a handler that finished before this wait began. Its own limit of
    // about 30 seconds bounds the wait.
    service_.ended.wait(lock, [&] { return service_.stream_cancelled.has_value(); });
    EXPECT_TRUE(*service_.stream_cancelled);
  }
  // Dropping a stream ends that call only; the stub still serves new ones.
  auto reply =
      srvc::pb::Unary(srvc::base::Context::Background(), *stub_, &core::ObjectService::Stub::Update, UpdateOf("w"));
  EXPECT_TRUE(reply.ok());
}

}  // namespace
