// The handler wrapper on a real gRPC server on loopback, with the log written
// to a file that the test reads back.

#include "mirr/server/handler.h"
#include "mirr/logging/logging.h"
#include "mirr/pb/frame.h"
#include "mirr/server/stream.h"
#include "srvc/base/testing/temp_dir.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace mirr::server {
namespace {

// GetVersion throws, SetOfflineMode fails with a status, GetOfflineMode
// succeeds; Shutdown is left to the base.
class TestSystem : public Framed<pb::UnimplementedSystemServiceServer> {
 public:
  grpc::Status GetVersion(grpc::ServerContext*, const ::mirrend::GetVersionRequest*,
                          ::mirrend::GetVersionResponse* resp) override {
    // The return type is spelled out because the body only throws: a lambda without a return
    // statement would be deduced as void. The version is set before the throw so that the test can
    // check that a half-filled response never reaches the client.
    return Handle(kGetVersion, [&]() -> grpc::Status {
      resp->set_version("half-written");
      throw std::runtime_error("index out of range [3] with length 2");
    });
  }
  grpc::Status SetOfflineMode(grpc::ServerContext*, const ::mirrend::SetOfflineModeRequest*,
                              ::mirrend::SetOfflineModeResponse*) override {
    // This body returns the project's own status type where the other two return grpc::Status.
    // Handle() takes both, and the client gets the same code and text, here NOT_FOUND and "no such
    // session".
    return Handle(kSetOfflineMode, [&]() -> srvc::base::Status {
      return srvc::base::Error(grpc::StatusCode::NOT_FOUND, "no such session");
    });
  }
  grpc::Status GetOfflineMode(grpc::ServerContext*, const ::mirrend::GetOfflineModeRequest*,
                              ::mirrend::GetOfflineModeResponse* resp) override {
    return Handle(kGetOfflineMode, [&] {
      resp->set_result(true);
      return grpc::Status::OK;
    });
  }
};

// GetVersion on the callback API through HandleUnary: it throws, fails or
// answers as `mode` says.
class TestCallbackSystem
    : public ::mirrend::SystemService::WithCallbackMethod_GetVersion<Framed<pb::UnimplementedSystemServiceServer>> {
 public:
  enum class Mode { kThrow, kFail, kAnswer };

  grpc::ServerUnaryReactor* GetVersion(grpc::CallbackServerContext* context, const ::mirrend::GetVersionRequest*,
                                       ::mirrend::GetVersionResponse* resp) override {
    // The body captures the parameter `resp` by reference, so it may run only while this call of
    // GetVersion is still on the stack.
    return HandleUnary(context, kGetVersion, [&]() -> srvc::base::Status {
      if (mode == Mode::kThrow) throw std::runtime_error("index out of range [3] with length 2");
      if (mode == Mode::kFail) return srvc::base::Error(grpc::StatusCode::NOT_FOUND, "no such session");
      resp->set_version("1.2.3");
      return {};
    });
  }

  // Atomic because the test thread sets it between calls while a server thread reads it inside the
  // body.
  std::atomic<Mode> mode{Mode::kAnswer};
};

// Listen is an event stream whose setup throws, fails, or feeds from a queue
// that the test fills and ends.
class TestChanges : public Framed<pb::UnimplementedChangeNotificationServiceServer> {
 public:
  enum class Mode { kThrow, kFail, kFeed };
  using Msg = grpc::ByteBuffer;  // Listen is served raw

  grpc::ServerWriteReactor<Msg>* Listen(grpc::CallbackServerContext*, const grpc::ByteBuffer*) override {
    return OpenStream<Msg>(kListen, [&](EventStream<Msg>& stream) -> srvc::base::Status {
      if (mode == Mode::kThrow) throw std::runtime_error("boom");
      if (mode == Mode::kFail) return srvc::base::Error(grpc::StatusCode::NOT_FOUND, "no such feed");
      // Held until setup returns, so a test that sees `waker` set under the same mutex finds the
      // ender and the source in place too. The source locks `mu` itself, and the mutex is not
      // recursive, so the source must not run on this thread before setup is done.
      std::lock_guard lock(mu);
      waker = stream.Waker();
      ender = stream.Ender();
      // Runs after setup has returned, so it captures only `this` and none of the locals. Null
      // means that there is nothing to send for now, not that the stream is over; the end comes
      // through `ender`.
      stream.SetSource([this]() -> std::shared_ptr<const Msg> {
        std::lock_guard lock(mu);
        if (queue.empty()) return nullptr;
        auto next = queue.front();
        queue.pop_front();
        return next;
      });
      stream.OnEnd([this] { ++ended; });
      opened.notify_all();
      return {};
    });
  }

  // Queues a message for the open stream and wakes it.
  void Push(const std::string& source) {
    mirrend::ChangeNotificationMessage change;
    change.set_source_tag(source);
    auto m = std::make_shared<Msg>();
    bool own = false;
    // The client stub expects a ChangeNotificationMessage, so the raw buffer must hold exactly its
    // serialized form. A failed ASSERT here leaves only Push, not the test that called it.
    ASSERT_TRUE(grpc::SerializationTraits<mirrend::ChangeNotificationMessage>::Serialize(change, m.get(), &own).ok());
    std::function<void()> wake;
    {
      std::lock_guard lock(mu);
      queue.push_back(m);
      // Copied under the lock but called after it is released: waking may run the source on this
      // thread, and the source takes `mu` as well. Calling it inside the block could deadlock.
      wake = waker;
    }
    // Listen must have been set up before the first Push, since calling an empty std::function
    // throws std::bad_function_call.
    wake();
  }

  Mode mode = Mode::kFeed;
  std::mutex mu;
  std::condition_variable opened;
  std::deque<std::shared_ptr<const Msg>> queue;
  std::function<void()> waker;
  std::function<void(const grpc::Status&)> ender;
  // Counts the OnEnd calls, so a stream that reported its end twice would show as 2.
  std::atomic<int> ended{0};
};

// Runs a real server and client in one process, with the log in a temporary folder of its own for
// each test. Tests can therefore compare the status the client gets with the exact number of
// records that the call left in the log.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::Options opts;
    opts.log_dir = dir_;
    opts.console = false;
    // Logging starts before the server, so that the records of the first call already go to the
    // file. If an ASSERT in SetUp fails, the test body is skipped but TearDown still runs, which
    // is why that one checks `server_` for null.
    ASSERT_TRUE(logging::Initialize(opts).ok());

    pb::Services services;
    services.system = MakeSystem();
    // Kept under its concrete type as well, because the tests drive the stream through Push,
    // `mode` and `ender`.
    changes_ = std::make_shared<TestChanges>();
    services.changes = changes_;
    grpc::ServerBuilder builder;
    // By default gRPC lets several servers share one port where the system supports it. With that
    // off, the port belongs to this server alone.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. `port_` is
    // filled in by BuildAndStart() and must not be read before it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    registered_ = pb::RegisterServices(builder, std::move(services));
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_ && port_ > 0);
    grpc::ChannelArguments args;
    // Otherwise a proxy set in the environment could be used even for this loopback connection.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    stub_ = mirrend::SystemService::NewStub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), args));
  }
  // Called from SetUp, when the object is fully built, so an override in a derived fixture is
  // reached. From the constructor the base version would run instead.
  virtual std::shared_ptr<pb::UnimplementedSystemServiceServer> MakeSystem() { return std::make_shared<TestSystem>(); }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }

  // Log lines written so far that contain `part`.
  std::vector<std::string> LogLines(const std::string& part) {
    // Opened afresh on each call, so it sees all that has been written up to now; a missing file
    // gives an empty result. Lines come back in file order, so the first is the oldest. Tests that
    // count right after a call rely on the record being in the file before the client has its
    // status.
    std::ifstream in(dir_ + "/mirrend.log");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // Must stay ahead of `dir_`, which is initialized from it: members are built in the order of
  // their declaration.
  srvc::base::TempDir temp_{"mirrhandler"};
  const std::string dir_ = temp_.str();
  int port_ = 0;
  // Declared before `server_` and so destroyed after it. gRPC keeps only plain pointers to
  // registered services, which must outlive the server.
  pb::Services registered_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<mirrend::SystemService::Stub> stub_;
  std::shared_ptr<TestChanges> changes_;
};

TEST_F(HandlerTest, ThrownExceptionBecomesInternalWithOneErrorRecord) {
  int64_t before = LastActivityTime();
  grpc::ClientContext ctx;
  mirrend::GetVersionResponse resp;
  auto st = stub_->GetVersion(&ctx, {}, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "panic in /mirrend.SystemService/GetVersion: index out of range [3] with length 2");
  EXPECT_EQ(resp.version(), "");
  // The stamp may equal the earlier one if the clock has not moved on, so this check alone would
  // also pass if nothing were stamped. The next one rules out a stamp that was never set.
  EXPECT_GE(LastActivityTime(), before);
  EXPECT_GT(LastActivityTime(), 0);

  auto errors = LogLines(" ERR ");
  // An ASSERT, since the checks below index the first element.
  ASSERT_EQ(errors.size(), 1u);
  // The space at the end of the expected text shows that the message stops there and that another
  // field follows it.
  EXPECT_NE(errors[0].find(" ERR /mirrend.SystemService/GetVersion: panic: index out of range [3] with length 2 "),
            std::string::npos)
      << errors[0];
  EXPECT_NE(errors[0].find(" stack="), std::string::npos) << errors[0];
  // The stack names the handler that failed, with its file.
  EXPECT_NE(errors[0].find("TestSystem::GetVersion"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("handler_test.cc:"), std::string::npos) << errors[0];
  EXPECT_EQ(LogLines(" DBG /mirrend.SystemService/GetVersion").size(), 1u);

  // The server goes on serving.
  grpc::ClientContext ctx2;
  mirrend::GetOfflineModeResponse ok;
  EXPECT_TRUE(stub_->GetOfflineMode(&ctx2, {}, &ok).ok());
  EXPECT_TRUE(ok.result());
}

TEST_F(HandlerTest, FailedCallIsLoggedOnceWithItsError) {
  grpc::ClientContext ctx;
  mirrend::SetOfflineModeResponse resp;
  auto st = stub_->SetOfflineMode(&ctx, {}, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "no such session");
  auto errors = LogLines(" ERR ");
  ASSERT_EQ(errors.size(), 1u);
  // A returned failure is logged as an `error=` field with the code's name, while a thrown one is
  // logged as "panic:" after the method.
  EXPECT_NE(
      errors[0].find(
          " ERR /mirrend.SystemService/SetOfflineMode error=\"rpc error: code = NotFound desc = no such session\""),
      std::string::npos)
      << errors[0];
}

TEST_F(HandlerTest, SuccessLogsOnlyTheMethodAtDebugLevel) {
  grpc::ClientContext ctx;
  mirrend::GetOfflineModeResponse resp;
  ASSERT_TRUE(stub_->GetOfflineMode(&ctx, {}, &resp).ok());
  EXPECT_EQ(LogLines(" DBG /mirrend.SystemService/GetOfflineMode").size(), 1u);
  EXPECT_TRUE(LogLines(" ERR ").empty());
}

TEST_F(HandlerTest, MethodLeftToTheBaseIsLoggedLikeAnyFailedCall) {
  grpc::ClientContext ctx;
  mirrend::ShutdownResponse resp;
  // TestSystem does not override Shutdown, so the status and both log records come from its base
  // classes.
  auto st = stub_->Shutdown(&ctx, {}, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method Shutdown not implemented");
  EXPECT_EQ(LogLines(" DBG /mirrend.SystemService/Shutdown").size(), 1u);
  EXPECT_EQ(LogLines(" ERR /mirrend.SystemService/Shutdown").size(), 1u);
}

TEST_F(HandlerTest, EventStreamSendsWhatItsSourceYieldsAndEndsWithTheProducersStatus) {
  auto changes = mirrend::ChangeNotificationService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  auto reader = changes->Listen(&ctx, {});
  {
    std::unique_lock lock(changes_->mu);
    // The client's Listen can return before the server has run the setup. Waiting on `waker`
    // rather than on the bare notification also covers a setup that finished before the wait
    // began, and the time limit turns a hang into a failure.
    ASSERT_TRUE(changes_->opened.wait_for(lock, std::chrono::seconds(10), [&] { return bool(changes_->waker); }));
  }
  changes_->Push("one");
  changes_->Push("two");
  mirrend::ChangeNotificationMessage m;
  ASSERT_TRUE(reader->Read(&m));
  EXPECT_EQ(m.source_tag(), "one");
  ASSERT_TRUE(reader->Read(&m));
  EXPECT_EQ(m.source_tag(), "two");
  // Both messages have been read by now, so the end cannot overtake them.
  changes_->ender(grpc::Status(grpc::StatusCode::ABORTED, "feed closed"));
  changes_->ender(grpc::Status::OK);  // a second end changes nothing
  EXPECT_FALSE(reader->Read(&m));
  auto st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(st.error_message(), "feed closed");
  EXPECT_EQ(changes_->ended.load(), 1);
  EXPECT_EQ(LogLines(" ERR /mirrend.ChangeNotificationService/Listen").size(), 1u);
  // After the call is gone, the producer's handles are harmless.
  server_->Shutdown();
  // `waker` and `ender` still belong to the finished call, as only another Listen would replace
  // them.
  changes_->Push("late");
  changes_->ender(grpc::Status::OK);
}

TEST_F(HandlerTest, EventStreamSetupFailuresEndTheStream) {
  auto changes = mirrend::ChangeNotificationService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  struct Case {
    TestChanges::Mode mode;
    grpc::StatusCode code;
    std::string message;
  };
  // The order matters: the throwing case runs first, so the oldest error record checked below is
  // the one with the stack.
  for (const auto& c : {Case{TestChanges::Mode::kThrow, grpc::StatusCode::INTERNAL,
                             "panic in /mirrend.ChangeNotificationService/Listen: boom"},
                        Case{TestChanges::Mode::kFail, grpc::StatusCode::NOT_FOUND, "no such feed"}}) {
    changes_->mode = c.mode;
    grpc::ClientContext ctx;
    auto reader = changes->Listen(&ctx, {});
    mirrend::ChangeNotificationMessage m;
    EXPECT_FALSE(reader->Read(&m));
    auto st = reader->Finish();
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
  // One error record each; the fault's carries the stack.
  auto errors = LogLines(" ERR /mirrend.ChangeNotificationService/Listen");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find(" stack="), std::string::npos);
  EXPECT_EQ(LogLines(" DBG /mirrend.ChangeNotificationService/Listen").size(), 2u);
}

// Runs the same server with GetVersion on the callback API, and keeps the service at hand so that
// the test can switch its mode between calls.
class CallbackHandlerTest : public HandlerTest {
 protected:
  std::shared_ptr<pb::UnimplementedSystemServiceServer> MakeSystem() override { return system_; }
  std::shared_ptr<TestCallbackSystem> system_ = std::make_shared<TestCallbackSystem>();
};

// A unary body on the callback API gets what Handle() gives a synchronous one.
TEST_F(CallbackHandlerTest, UnaryBodyIsStampedLoggedAndGuarded) {
  struct Case {
    TestCallbackSystem::Mode mode;
    grpc::StatusCode code;
    std::string message;
    std::string error_record;  // empty: none
  };
  const Case cases[] = {
      {TestCallbackSystem::Mode::kAnswer, grpc::StatusCode::OK, "", ""},
      {TestCallbackSystem::Mode::kFail, grpc::StatusCode::NOT_FOUND, "no such session",
       " ERR /mirrend.SystemService/GetVersion error=\"rpc error: code = NotFound desc = no such session\""},
      {TestCallbackSystem::Mode::kThrow, grpc::StatusCode::INTERNAL,
       "panic in /mirrend.SystemService/GetVersion: index out of range [3] with length 2",
       " ERR /mirrend.SystemService/GetVersion: panic: index out of range [3] with length 2 "},
  };
  // Running totals, because all cases share one server and one log. After the three cases, calls
  // and errors stand at 1 and 0, then 2 and 1, then 3 and 2.
  size_t calls = 0, errors = 0;
  for (const auto& c : cases) {
    system_->mode = c.mode;
    const int64_t before = LastActivityTime();
    grpc::ClientContext ctx;
    mirrend::GetVersionResponse resp;
    auto st = stub_->GetVersion(&ctx, {}, &resp);
    ++calls;
    EXPECT_EQ(st.error_code(), c.code) << c.message;
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_EQ(resp.version(), st.ok() ? "1.2.3" : "");
    EXPECT_GE(LastActivityTime(), before);
    EXPECT_GT(LastActivityTime(), 0);
    EXPECT_EQ(LogLines(" DBG /mirrend.SystemService/GetVersion").size(), calls);
    auto records = LogLines(" ERR ");
    if (!c.error_record.empty()) ++errors;
    ASSERT_EQ(records.size(), errors) << c.message;
    if (!c.error_record.empty()) {
      EXPECT_NE(records.back().find(c.error_record), std::string::npos) << records.back();
    }
  }
  // The throwing case comes last in the table, so the newest error record is its own.
  EXPECT_NE(LogLines(" ERR ").back().find(" stack="), std::string::npos);
}

TEST(CancelCheckTest, AsksAtMostOncePerInterval) {
  int asked = 0;
  // The first call asks, and 1 > 100 is false; the other 999 fall within the hour and answer false
  // without asking, so `asked` stays at 1.
  CancelCheck rare([&] { return ++asked > 100; }, std::chrono::hours(1));
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(rare());
  EXPECT_EQ(asked, 1);
  asked = 0;
  // With no interval each call asks again: first 1 > 1 is false, then 2 > 1 is true.
  CancelCheck always([&] { return ++asked > 1; }, std::chrono::nanoseconds(0));
  EXPECT_FALSE(always());
  EXPECT_TRUE(always());
  // With nothing to ask, the check answers false instead of calling an empty function.
  CancelCheck none({});
  EXPECT_FALSE(none());
}

}  // namespace
}  // namespace mirr::server
