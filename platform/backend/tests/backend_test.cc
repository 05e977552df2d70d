/*
 * Drives a running backend from the client's side, over gRPC, HTTP and WebSocket, and compares the
 * answers with what its control interface shows: fault plans, recorded calls and stored data.
 * BackendTest dials the fixture's backend anew for each test, and its helpers work in the
 * workspace ws_; ListenTest adds a change stream to that. Tests that need an open stream wait
 * until the backend counts the listener before they write, push or stop anything. The TLS test and
 * the process test start backends of their own.
 */
#include "standin/backend/backend.h"

#include "core/changes.grpc.pb.h"
#include "core/health.grpc.pb.h"
#include "core/objects.grpc.pb.h"
#include "core/vfs.grpc.pb.h"
#include "core/workspaces.grpc.pb.h"
#include "srvc/base/testing/child_sanitizer_logs.h"
#include "srvc/base/testing/temp_dir.h"
#include "standin/backend/ids.h"
#include "test_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <thread>

namespace standin::backend {
namespace {

using grpc::StatusCode;
using ::standin::backend::testing::Ctx;
using ::standin::backend::testing::Dial;
using ::standin::backend::testing::HttpDo;

// Upper limit for waiting on something another thread or the server has to do. The polling loops
// stop as soon as their condition holds, so the full time is spent only when a test is about to
// fail.
constexpr auto kWait = std::chrono::seconds(10);

class BackendTest : public testing::SharedWorkspaceTest {
 protected:
  // The base class goes first, because the address to dial comes from its backend.
  void SetUp() override {
    SharedWorkspaceTest::SetUp();
    // A fatal assertion in the base's SetUp only returns from that function, so without this check
    // the code would go on to dial a backend that may not be running.
    if (HasFatalFailure()) return;
    channel_ = Dial(backend_.GrpcAddress());
    objects_ = core::ObjectService::NewStub(channel_);
  }

  std::string Token() const { return backend_.User().token; }

  // Commands of different types share one repeated field, so each is wrapped in an Any, which
  // carries the type's name next to the bytes.
  static google::protobuf::Any Packed(const google::protobuf::Message& m) {
    google::protobuf::Any any;
    any.PackFrom(m);
    return any;
  }

  // With no id given the backend picks one, and the tests read it from the answer. Tests that need
  // to know the id beforehand pass a NewUuid().
  static core::CreateObjectCommand Create(const std::string& kind, const std::string& resource,
                                          const std::string& id = "") {
    core::CreateObjectCommand cmd;
    cmd.mutable_object()->set_id(id);
    cmd.mutable_object()->set_kind(kind);
    cmd.mutable_object()->set_resource(resource);
    return cmd;
  }

  // All commands travel in one request and so form one batch. An empty token stands for the user's
  // own, which means a call without a token cannot be made here and has to use the stub directly.
  // The context is a temporary that lives to the end of the statement, long enough for the
  // blocking call.
  grpc::Status Update(const std::vector<google::protobuf::Any>& commands, core::UpdateObjectsResponse* out,
                      const std::string& token = "") {
    core::UpdateObjectsRequest req;
    req.set_workspace_id(ws_);
    for (const auto& c : commands) *req.add_commands() = c;
    return objects_->Update(Ctx(token.empty() ? Token() : token).get(), req, out);
  }

  // Mark 0 asks for everything; a higher mark asks for objects with a greater synced_at. A failed
  // call is recorded as a test failure and gives an empty response, so a test that expects no
  // objects cannot pass because of an error.
  core::SearchObjectsResponse Search(int64_t sync_at = 0) {
    core::SearchObjectsRequest req;
    req.set_workspace_id(ws_);
    req.set_sync_at(sync_at);
    core::SearchObjectsResponse out;
    grpc::Status s = objects_->Search(Ctx(Token()).get(), req, &out);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return out;
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<core::ObjectService::Stub> objects_;
};

// Takes one object through create, change and search. The create gives revision 1 and the change
// of props gives revision 2 with a later synced_at, while the tag and the resource have to survive
// a command that does not mention them.
TEST_F(BackendTest, SearchReturnsWhatUpdateWrote) {
  auto create = Create("file.1", "/proj/a.txt");
  (*create.mutable_object()->mutable_tags())["color"] = "red";
  core::UpdateObjectsResponse created;
  ASSERT_TRUE(Update({Packed(create)}, &created).ok());
  ASSERT_EQ(created.objects_size(), 1);
  const core::Object first = created.objects(0);
  EXPECT_TRUE(IsUuidText(first.id()));
  EXPECT_EQ(first.revision(), 1);
  EXPECT_GT(first.created_at(), 0);

  core::SetObjectPropsCommand props;
  props.set_object_id(first.id());
  props.set_props_data(R"({"size":3})");
  core::UpdateObjectsResponse changed;
  ASSERT_TRUE(Update({Packed(props)}, &changed).ok());

  auto all = Search();
  ASSERT_EQ(all.objects_size(), 1);
  const core::Object& found = all.objects(0);
  EXPECT_EQ(found.id(), first.id());
  EXPECT_EQ(found.resource(), "/proj/a.txt");
  EXPECT_EQ(found.tags().at("color"), "red");
  EXPECT_EQ(found.props_data(), R"({"size":3})");
  EXPECT_EQ(found.revision(), 2);
  EXPECT_GT(found.synced_at(), first.synced_at());

  // From the first mark on only the later change is reported; from the last, nothing.
  EXPECT_EQ(Search(first.synced_at()).objects_size(), 1);
  EXPECT_EQ(Search(found.synced_at()).objects_size(), 0);
}

// Two users write in turn, and each write has to get a higher mark than the one before. With a
// counter per user the first two writes could both get 1, and the first comparison would fail. The
// clock itself ends up equal to the last mark handed out.
TEST_F(BackendTest, SyncedAtIsGlobalAndMonotonicAcrossWriters) {
  core::UpdateObjectsResponse mine;
  ASSERT_TRUE(Update({Packed(Create("a.1", "/x"))}, &mine).ok());
  auto theirs = backend_.AnotherUser().CreateObject(ws_, Create("a.1", "/y").object());
  ASSERT_TRUE(theirs.ok());
  core::UpdateObjectsResponse again;
  ASSERT_TRUE(Update({Packed(Create("a.1", "/z"))}, &again).ok());
  EXPECT_LT(mine.objects(0).synced_at(), theirs->synced_at());
  EXPECT_LT(theirs->synced_at(), again.objects(0).synced_at());
  EXPECT_EQ(backend_.Data().SyncClock(), again.objects(0).synced_at());
}

// A deleted object is still reported, with its deleted flag set, so a client that syncs from an
// older mark learns that it has to drop its copy.
TEST_F(BackendTest, DeleteIsReportedAsDeletedFromTheMark) {
  core::UpdateObjectsResponse created;
  ASSERT_TRUE(Update({Packed(Create("a.1", "/x"))}, &created).ok());
  core::DeleteObjectCommand del;
  del.set_object_id(created.objects(0).id());
  core::UpdateObjectsResponse deleted;
  ASSERT_TRUE(Update({Packed(del)}, &deleted).ok());
  ASSERT_EQ(deleted.objects_size(), 1);
  EXPECT_TRUE(deleted.objects(0).deleted());

  // The mark is the one from the create, so the deletion is the only newer change.
  auto since = Search(created.objects(0).synced_at());
  ASSERT_EQ(since.objects_size(), 1);
  EXPECT_TRUE(since.objects(0).deleted());
  // A second delete finds nothing to delete.
  core::UpdateObjectsResponse none;
  EXPECT_EQ(Update({Packed(del)}, &none).error_code(), StatusCode::NOT_FOUND);
}

// The first command is valid and the second names an object that does not exist. Refusing the
// second must also undo the first.
TEST_F(BackendTest, FailingCommandLeavesTheBatchUnapplied) {
  core::SetObjectResourceCommand missing;
  missing.set_object_id(NewUuid());
  missing.set_resource("/nowhere");
  core::UpdateObjectsResponse out;
  grpc::Status s = Update({Packed(Create("a.1", "/x")), Packed(missing)}, &out);
  EXPECT_EQ(s.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(Search().objects_size(), 0);
  // No mark was used up either. This relies on the fixture's clock being at 0 when the test
  // starts.
  EXPECT_EQ(backend_.Data().SyncClock(), 0);
}

// A command may name the revision its sender last saw, and is refused if the object has moved on.
// Sending the same message twice is enough to show it: the first rename takes the object from
// revision 1 to 2, so the second one is out of date.
TEST_F(BackendTest, StaleRevisionIsRefused) {
  core::UpdateObjectsResponse created;
  ASSERT_TRUE(Update({Packed(Create("a.1", "/x"))}, &created).ok());
  core::SetObjectResourceCommand rename;
  rename.set_object_id(created.objects(0).id());
  rename.set_resource("/y");
  rename.set_revision(1);
  core::UpdateObjectsResponse out;
  ASSERT_TRUE(Update({Packed(rename)}, &out).ok());                                         // revision 1 was current
  EXPECT_EQ(Update({Packed(rename)}, &out).error_code(), StatusCode::FAILED_PRECONDITION);  // now 2
  rename.set_revision(0);                                                                   // no revision: no check
  EXPECT_TRUE(Update({Packed(rename)}, &out).ok());
}

// An exclusive create looks for an object with both the same kind and the same resource. If there
// is one, return_existing decides between answering with that object and refusing the command.
TEST_F(BackendTest, ExclusiveCreate) {
  core::UpdateObjectsResponse first;
  ASSERT_TRUE(Update({Packed(Create("folder.1", "/proj/dir"))}, &first).ok());
  const std::string existing = first.objects(0).id();

  struct Case {
    const char* name;
    bool exclusive, return_existing;
    std::string kind, resource;
    StatusCode code;
    bool answers_existing;
  };
  // The cases share one workspace, so what one creates is there for the next. The last case leaves
  // a second folder.1 at /proj/dir, which would give an exclusive case after it two objects to
  // match.
  const Case cases[] = {
      {"return existing", true, true, "folder.1", "/proj/dir", StatusCode::OK, true},
      {"exclusive only", true, false, "folder.1", "/proj/dir", StatusCode::ALREADY_EXISTS, false},
      {"other resource", true, true, "folder.1", "/proj/other", StatusCode::OK, false},
      {"other kind", true, true, "file.1", "/proj/dir", StatusCode::OK, false},
      {"not exclusive", false, false, "folder.1", "/proj/dir", StatusCode::OK, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each command brings a new id, so the answer carries the id in existing only when the backend
    // returned the old object instead of creating one.
    auto cmd = Create(c.kind, c.resource, NewUuid());
    cmd.set_exclusive(c.exclusive);
    cmd.set_return_existing(c.return_existing);
    core::UpdateObjectsResponse out;
    grpc::Status s = Update({Packed(cmd)}, &out);
    ASSERT_EQ(s.error_code(), c.code) << s.error_message();
    // A refused create has no object to look at.
    if (!s.ok()) continue;
    ASSERT_EQ(out.objects_size(), 1);
    EXPECT_EQ(out.objects(0).id() == existing, c.answers_existing);
    if (c.answers_existing) {
      EXPECT_EQ(out.objects(0).revision(), 1);  // unchanged
    }
  }
  // The same id as a live object is refused even without exclusive.
  core::UpdateObjectsResponse out;
  EXPECT_EQ(Update({Packed(Create("x.1", "/q", existing))}, &out).error_code(), StatusCode::ALREADY_EXISTS);
}

// Five objects at two to a message arrive as messages of 2, 2 and 1, in the order in which they
// were created.
TEST_F(BackendTest, StreamSearchSendsChunks) {
  backend_.Data().SetStreamChunkSize(2);
  std::vector<google::protobuf::Any> commands;
  for (int i = 0; i < 5; ++i) commands.push_back(Packed(Create("a.1", "/f" + std::to_string(i))));
  core::UpdateObjectsResponse created;
  ASSERT_TRUE(Update(commands, &created).ok());

  core::SearchStreamObjectsRequest req;
  req.set_workspace_id(ws_);
  auto ctx = Ctx(Token());
  auto reader = objects_->SearchStream(ctx.get(), req);
  core::SearchObjectsMessage msg;
  std::vector<int> sizes;
  std::vector<std::string> ids;
  while (reader->Read(&msg)) {
    sizes.push_back(msg.objects_size());
    // The stream carries its objects packed in Any, unlike the unary Search, so each one has to be
    // unpacked first.
    for (const auto& any : msg.objects()) {
      core::Object o;
      ASSERT_TRUE(any.UnpackTo(&o));
      ids.push_back(o.id());
    }
  }
  ASSERT_TRUE(reader->Finish().ok());
  EXPECT_EQ(sizes, (std::vector<int>{2, 2, 1}));
  std::vector<std::string> want;
  for (const auto& o : created.objects()) want.push_back(o.id());
  EXPECT_EQ(ids, want);
}

// A plan ends a stream after a number of messages, with a status the test chooses. The cases cover
// a clean end, errors after some messages and before the first, and a plan that lies beyond the
// stream's own end.
TEST_F(BackendTest, EndStreamAfterCutsTheSearchStream) {
  // One object per message, so the three objects created below make a full stream of three
  // messages.
  backend_.Data().SetStreamChunkSize(1);
  core::UpdateObjectsResponse created;
  ASSERT_TRUE(
      Update({Packed(Create("a.1", "/1")), Packed(Create("a.1", "/2")), Packed(Create("a.1", "/3"))}, &created).ok());
  const std::string method = "/core.ObjectService/SearchStream";
  // Reads one stream to its end and returns the final status. The messages are counted through the
  // pointer, because a stream that ends in an error may have delivered some before it.
  auto run = [&](int* messages) {
    core::SearchStreamObjectsRequest req;
    req.set_workspace_id(ws_);
    auto ctx = Ctx(Token());
    auto reader = objects_->SearchStream(ctx.get(), req);
    core::SearchObjectsMessage msg;
    *messages = 0;
    while (reader->Read(&msg)) ++*messages;
    return reader->Finish();
  };
  struct Case {
    const char* name;
    int after;
    grpc::Status end;
    int messages;
  };
  const Case cases[] = {
      {"clean end after one", 1, grpc::Status::OK, 1},
      {"error after two", 2, grpc::Status(StatusCode::UNAVAILABLE, "connection reset"), 2},
      {"error before the first", 0, grpc::Status(StatusCode::INTERNAL, "stream broke"), 0},
      {"more than there is", 5, grpc::Status(StatusCode::INTERNAL, "never reached"), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.Faults().EndStreamAfter(method, c.after, 1, c.end);
    int messages = 0;
    grpc::Status s = run(&messages);
    EXPECT_EQ(messages, c.messages);
    // The full stream has three messages. A plan for 5 is never reached, so that stream ends by
    // itself with OK and the planned error must not show.
    if (c.after < 3) {
      EXPECT_EQ(s.error_code(), c.end.error_code());
      EXPECT_EQ(s.error_message(), c.end.error_message());
    } else {
      EXPECT_TRUE(s.ok());
    }
  }
  int messages = 0;
  EXPECT_TRUE(run(&messages).ok());  // each plan was for one stream
  EXPECT_EQ(messages, 3);
}

// The token is sent as the bare metadata value, so even a valid one behind a "Bearer " prefix is
// refused. The other user's token works because that user is also allowed to read the workspace.
TEST_F(BackendTest, AuthorizationIsCheckedAndEveryCallRecorded) {
  struct Case {
    const char* name;
    std::string token;
    StatusCode code;
  };
  const Case cases[] = {
      {"known token", Token(), StatusCode::OK},
      {"other user's token", backend_.OtherUser().token, StatusCode::OK},
      {"no token", "", StatusCode::UNAUTHENTICATED},
      {"unknown token", "tok_unknown", StatusCode::UNAUTHENTICATED},
      {"bearer prefix", "Bearer " + Token(), StatusCode::UNAUTHENTICATED},
  };
  // The stub is called directly, since the helpers would replace the empty token with a valid one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::SearchObjectsRequest req;
    req.set_workspace_id(ws_);
    core::SearchObjectsResponse out;
    EXPECT_EQ(objects_->Search(Ctx(c.token, "client-7").get(), req, &out).error_code(), c.code);
  }

  auto calls = backend_.Calls().Calls("/core.ObjectService/Search");
  // Refused calls are recorded too, so there is one entry per case and in the same order: calls[0]
  // is the known token and calls[2] the missing one.
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(calls[0].Metadata("authorization"), Token());
  EXPECT_EQ(calls[0].Metadata("qv-client-id"), "client-7");
  // This test does not set the capability itself; it comes with the client helpers.
  EXPECT_EQ(calls[0].Metadata("qv-client-capabilities"), "document-search-stream");
  EXPECT_EQ(calls[0].user_id, backend_.User().user_id);
  ASSERT_NE(calls[0].RequestAs<core::SearchObjectsRequest>(), nullptr);
  EXPECT_EQ(calls[0].RequestAs<core::SearchObjectsRequest>()->workspace_id(), ws_);
  EXPECT_TRUE(calls[0].finished);
  EXPECT_EQ(calls[2].code, StatusCode::UNAUTHENTICATED);
  // Without a valid token the call cannot be assigned to a user, so the field stays empty.
  EXPECT_EQ(calls[2].user_id, "");
}

// Uses a plain ClientContext, which carries no authorization metadata. Two versions in a row show
// that the value is looked up for each call and not fixed when the server starts.
TEST_F(BackendTest, VersionNeedsNoTokenAndIsSettable) {
  auto health = core::HealthService::NewStub(channel_);
  for (int version : {6, 7}) {
    backend_.Data().SetApiVersion(version);
    grpc::ClientContext ctx;
    core::GetVersionResponse out;
    ASSERT_TRUE(health->GetVersion(&ctx, core::GetVersionRequest(), &out).ok());
    EXPECT_EQ(out.apiversion(), version);
  }
}

// A failure planned for two calls refuses the writes of /f0 and /f1 and lets /f2 through. Fired
// counts the failures given out, and Pending those still to come.
TEST_F(BackendTest, FaultPlanFiresExactlyNTimes) {
  const std::string method = "/core.ObjectService/Update";
  backend_.Faults().FailNext(method, grpc::Status(StatusCode::UNAVAILABLE, "backend is down"), 2);
  std::vector<StatusCode> codes;
  for (int i = 0; i < 3; ++i) {
    core::UpdateObjectsResponse out;
    grpc::Status s = Update({Packed(Create("a.1", "/f" + std::to_string(i)))}, &out);
    codes.push_back(s.error_code());
    if (!s.ok()) {
      EXPECT_EQ(s.error_message(), "backend is down");
    }
  }
  EXPECT_EQ(codes, (std::vector<StatusCode>{StatusCode::UNAVAILABLE, StatusCode::UNAVAILABLE, StatusCode::OK}));
  EXPECT_EQ(backend_.Faults().Fired(method), 2);
  EXPECT_EQ(backend_.Faults().Pending(method), 0);
  EXPECT_EQ(Search().objects_size(), 1);  // the refused calls wrote nothing
  // A refused token does not spend a planned failure.
  backend_.Faults().FailNext(method, grpc::Status(StatusCode::INTERNAL, "boom"), 1);
  core::UpdateObjectsResponse out;
  EXPECT_EQ(Update({Packed(Create("a.1", "/g"))}, &out, "tok_unknown").error_code(), StatusCode::UNAUTHENTICATED);
  // The token is checked before the plan is consulted, so the planned failure is still waiting.
  EXPECT_EQ(backend_.Faults().Pending(method), 1);
}

// A held answer: the call that matches is applied at once and answered only
// when released, or ends when its client gives up; other calls pass by.
TEST_F(BackendTest, AHeldAnswerComesAfterTheCallIsApplied) {
  const std::string method = "/core.ObjectService/Update";
  // Polls until the backend holds exactly one call. It returns false on a timeout instead of
  // asserting, because the caller still has a thread to join.
  auto held = [&] {
    for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
      if (backend_.Faults().Held(Transport::kGrpc, method) == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  // Each round has resources of its own, so the search in the second round does not count the
  // object left by the first.
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "released" : "client gone");
    const std::string resource = release ? "/held-released" : "/held-cancelled";
    Fault fault;
    fault.match = resource;
    fault.hold = true;
    backend_.Faults().Plan(Transport::kGrpc, method, fault);
    core::UpdateObjectsResponse out;
    // This write names another resource, so it has to be answered normally and leave the plan in
    // place.
    ASSERT_TRUE(Update({Packed(Create("a.1", release ? "/passing-by-1" : "/passing-by-2"))}, &out).ok());
    EXPECT_EQ(backend_.Faults().Pending(Transport::kGrpc, method), 1) << "a call that does not match took it";

    core::UpdateObjectsRequest req;
    req.set_workspace_id(ws_);
    *req.add_commands() = Packed(Create("a.1", resource));
    auto ctx = Ctx(Token());
    grpc::Status answered(StatusCode::UNKNOWN, "not answered");
    // The call blocks until it is released or cancelled, so it needs its own thread. That thread
    // writes answered and out, and this one reads answered only after the join.
    std::thread caller([&] { answered = objects_->Update(ctx.get(), req, &out); });
    // The result is kept and asserted after the join. A fatal assertion here would leave the test
    // with the thread still joinable, and destroying such a std::thread ends the whole process.
    const bool was_held = held();
    int applied = 0;
    // Runs while the answer is still held, so finding the object proves that the write was applied
    // before its answer went out.
    const auto found = Search();
    for (const auto& o : found.objects()) applied += o.resource() == resource;
    if (release) {
      backend_.Faults().Release();
    } else {
      ctx->TryCancel();
    }
    caller.join();
    ASSERT_TRUE(was_held);
    EXPECT_EQ(applied, 1) << "the held call was not applied before its answer";
    EXPECT_EQ(answered.error_code(), release ? StatusCode::OK : StatusCode::CANCELLED) << answered.error_message();
    EXPECT_EQ(backend_.Faults().Pending(Transport::kGrpc, method), 0);
    // The server may notice a cancelled client a little later than the client itself, so the count
    // is polled down to zero before it is checked.
    for (auto until = std::chrono::steady_clock::now() + kWait;
         backend_.Faults().Held(Transport::kGrpc, method) != 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(backend_.Faults().Held(Transport::kGrpc, method), 0);
  }
}

// The latency stays set for both calls. The first allows 20 ms against a delay of 200 ms, so the
// client gives up before the answer; the second is not cut short and gets it.
TEST_F(BackendTest, LatencyDelaysButServes) {
  backend_.Faults().SetLatency("/core.ObjectService/Search", std::chrono::milliseconds(200));
  core::SearchObjectsRequest req;
  req.set_workspace_id(ws_);
  core::SearchObjectsResponse out;
  // A deadline shorter than the latency expires; a longer one is served.
  auto short_ctx = Ctx(Token());
  short_ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(20));
  EXPECT_EQ(objects_->Search(short_ctx.get(), req, &out).error_code(), StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(objects_->Search(Ctx(Token()).get(), req, &out).ok());
}

// ---------------------------------------------------------------- Listen

class ListenTest : public BackendTest {
 protected:
  // Opens a change stream for the workspace, starting after object_mark; 0 asks for changes from
  // the beginning. The caller has to keep ctx alive as long as the reader, because the call runs
  // on it. The stub is kept in the fixture, so a second Open replaces the first one's stub.
  std::unique_ptr<grpc::ClientReader<core::ChangeNotificationMessage>> Open(grpc::ClientContext* ctx,
                                                                            int64_t object_mark = 0) {
    core::ChangeNotificationRequest req;
    (*req.mutable_workspace_sync())[ws_].set_object_sync(object_mark);
    stub_ = core::ChangeNotificationService::NewStub(channel_);
    return stub_->Listen(ctx, req);
  }
  std::unique_ptr<core::ChangeNotificationService::Stub> stub_;
};

TEST_F(ListenTest, DeliversAChangeMadeByAnotherUser) {
  auto ctx = Ctx(Token());
  auto reader = Open(ctx.get());
  // Without this wait the write could come before the stream is registered and arrive as part of
  // the catch-up from mark 0. The test would then pass without showing live delivery.
  ASSERT_TRUE(backend_.WaitForListeners(1, kWait));

  auto made = backend_.AnotherUser().CreateObject(ws_, Create("file.1", "/shared/b.txt").object());
  ASSERT_TRUE(made.ok());

  core::ChangeNotificationMessage msg;
  ASSERT_TRUE(reader->Read(&msg));
  ASSERT_EQ(msg.changes_size(), 1);
  core::ObjectChange change;
  ASSERT_TRUE(msg.changes(0).UnpackTo(&change));
  EXPECT_EQ(change.workspace_id(), ws_);
  ASSERT_EQ(change.objects_size(), 1);
  EXPECT_EQ(change.objects(0).id(), made->id());
  // The listener sees the same mark as the writer, so it can use it as its next starting point.
  EXPECT_EQ(change.objects(0).synced_at(), made->synced_at());
  // The stream would stay open waiting for more changes, so the client has to end it.
  ctx->TryCancel();
}

// Both objects come from one batch but have marks of their own. Opening the stream at the first
// one's mark therefore leaves only /new to report. The objects exist before the stream opens, so
// there is no listener to wait for.
TEST_F(ListenTest, StartsWithChangesNewerThanTheMarks) {
  core::UpdateObjectsResponse before;
  ASSERT_TRUE(Update({Packed(Create("a.1", "/old")), Packed(Create("a.1", "/new"))}, &before).ok());
  auto ctx = Ctx(Token());
  auto reader = Open(ctx.get(), before.objects(0).synced_at());
  core::ChangeNotificationMessage msg;
  ASSERT_TRUE(reader->Read(&msg));
  core::ObjectChange change;
  ASSERT_TRUE(msg.changes(0).UnpackTo(&change));
  ASSERT_EQ(change.objects_size(), 1);
  EXPECT_EQ(change.objects(0).resource(), "/new");
  ctx->TryCancel();
}

// A message can be put on the open streams without any write behind it. It arrives packed as it
// was pushed, and the percentage of 40 shows that the content came through.
TEST_F(ListenTest, TestPushedChangesArrive) {
  auto ctx = Ctx(Token());
  auto reader = Open(ctx.get());
  ASSERT_TRUE(backend_.WaitForListeners(1, kWait));
  core::ChangeNotificationMessage pushed;
  core::ProgressEvent progress;
  progress.set_kind(core::ProgressEvent::INITIAL_SYNC);
  progress.set_percentage(40);
  pushed.add_changes()->PackFrom(progress);
  backend_.PushChanges(pushed, backend_.OtherUser().user_id);  // not this user's stream
  backend_.PushChanges(pushed);
  core::ChangeNotificationMessage msg;
  ASSERT_TRUE(reader->Read(&msg));
  core::ProgressEvent got;
  ASSERT_TRUE(msg.changes(0).UnpackTo(&got));
  EXPECT_EQ(got.percentage(), 40);
  ctx->TryCancel();
  reader->Finish();
}

// A refused stream is no error at the moment it is opened. The first Read returns false, and only
// Finish tells the code and the message.
TEST_F(ListenTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(FaultPlan&)> plan;
    StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"token expired", [](FaultPlan& f) { f.RefuseListenTokenExpired(); }, StatusCode::UNAUTHENTICATED,
       "token is expired"},
      {"permission denied", [](FaultPlan& f) { f.RefuseListenPermissionDenied(); }, StatusCode::PERMISSION_DENIED,
       "permission denied"},
      {"rate limited", [](FaultPlan& f) { f.RefuseListenRateLimited(); }, StatusCode::RESOURCE_EXHAUSTED,
       "too many connection attempts, wait for 2s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Planned before the stream is opened, because the refusal is the answer to opening it.
    c.plan(backend_.Faults());
    auto ctx = Ctx(Token());
    auto reader = Open(ctx.get());
    core::ChangeNotificationMessage msg;
    EXPECT_FALSE(reader->Read(&msg));
    grpc::Status s = reader->Finish();
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.message);
  }
}

// The plan gives no end status, and the stream then ends with OK. The one allowed message is the
// change made below; the second Read finds the end of the stream.
TEST_F(ListenTest, EndsCleanlyAfterPlannedMessages) {
  backend_.Faults().EndStreamAfter(kListenMethod, 1);
  auto ctx = Ctx(Token());
  auto reader = Open(ctx.get());
  ASSERT_TRUE(backend_.WaitForListeners(1, kWait));
  ASSERT_TRUE(backend_.AnotherUser().CreateObject(ws_, Create("a.1", "/1").object()).ok());
  core::ChangeNotificationMessage msg;
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_FALSE(reader->Read(&msg));
  EXPECT_TRUE(reader->Finish().ok());
}

// A member whose level is NO_ACCESS may still open a stream, but the workspace's changes must not
// appear on it, while account notifications still do.
TEST_F(ListenTest, NoAccessMemberGetsNoDataChanges) {
  core::SetWorkspaceMemberLevelRequest demote;
  demote.set_workspace_id(ws_);
  demote.set_user_id(backend_.OtherUser().user_id);
  demote.set_level(core::AccessRule::NO_ACCESS);
  core::SetWorkspaceMemberLevelResponse demoted;
  // Calls the State method directly as the first user, without going through gRPC. The level is in
  // force before the other user's stream opens.
  ASSERT_TRUE(backend_.As(backend_.User()).Call(&State::SetWorkspaceMemberLevel, demote, &demoted).ok());

  auto ctx = Ctx(backend_.OtherUser().token);
  auto reader = Open(ctx.get());
  ASSERT_TRUE(backend_.WaitForListeners(1, kWait));
  core::UpdateObjectsResponse out;
  ASSERT_TRUE(Update({Packed(Create("a.1", "/hidden"))}, &out).ok());
  // A marker pushed after the write: if the write had been delivered it would come first.
  core::ChangeNotificationMessage marker;
  marker.add_changes()->PackFrom(core::AccountInviteChangeNotification());
  backend_.PushChanges(marker);
  core::ChangeNotificationMessage msg;
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_TRUE(msg.changes(0).Is<core::AccountInviteChangeNotification>());
  ctx->TryCancel();

  // And its searches are refused.
  core::SearchObjectsRequest req;
  req.set_workspace_id(ws_);
  core::SearchObjectsResponse found;
  EXPECT_EQ(objects_->Search(Ctx(backend_.OtherUser().token).get(), req, &found).error_code(),
            StatusCode::PERMISSION_DENIED);
}

// ---------------------------------------------------------------- storage

TEST_F(BackendTest, PresignedPutThenGetRoundTrips) {
  auto vfs = core::VFSService::NewStub(channel_);
  const std::string object_id = NewUuid();
  // The explicit length of 15 keeps the zero byte in the middle: 6 letters, the zero, 7 letters
  // and \xff. Without it the string would end after "binary". With the padding the file has 100015
  // bytes.
  const std::string bytes = std::string("binary\0content\xff", 15) + std::string(100000, 'x');

  core::VFSUploadRequest up;
  up.set_workspace_id(ws_);
  up.set_repo_name("files");
  up.mutable_path()->set_object_id(object_id);
  up.mutable_path()->set_remote("dir/a.bin");
  core::VFSUploadResponse upload;
  ASSERT_TRUE(vfs->Upload(Ctx(Token()).get(), up, &upload).ok());
  // Searching backwards from position 0 can match only at the start, so this checks that the URL
  // begins with the backend's own address.
  ASSERT_EQ(upload.presigned().url().rfind(backend_.HttpUrl() + "/", 0), 0u) << upload.presigned().url();

  // The storage's ETag is the MD5 of the contents as hex digits, inside double quotes.
  const std::string etag = "\"" + Md5Hex(bytes) + "\"";
  auto put = HttpDo("PUT", upload.presigned().url(), bytes);
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.headers["etag"], etag);

  core::VFSStatRequest stat_req;
  stat_req.set_workspace_id(ws_);
  stat_req.set_repo_name("files");
  *stat_req.mutable_path() = up.path();
  core::VFSStatResponse stat;
  ASSERT_TRUE(vfs->Stat(Ctx(Token()).get(), stat_req, &stat).ok());
  EXPECT_EQ(stat.file().digest(), Md5Hex(bytes));  // the ETag without its quotes
  EXPECT_EQ(stat.file().size(), static_cast<int64_t>(bytes.size()));

  core::VFSDownloadRequest down;
  down.set_workspace_id(ws_);
  down.set_repo_name("files");
  *down.mutable_path() = up.path();
  core::VFSDownloadResponse download;
  ASSERT_TRUE(vfs->Download(Ctx(Token()).get(), down, &download).ok());
  auto get = HttpDo("GET", download.presigned().url());
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, bytes);
  EXPECT_EQ(get.headers["etag"], etag);
  EXPECT_EQ(get.headers["content-length"], std::to_string(bytes.size()));

  // The storage saw both transfers, and no credentials with them.
  auto seen = backend_.HttpRequests();
  // The list was taken before the refused requests further down, so it holds just the PUT and the
  // GET, in that order.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body_size, bytes.size());
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].status, 200);
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);

  // Each URL serves only its own method; a made-up key nothing.
  EXPECT_EQ(HttpDo("GET", upload.presigned().url()).status, 403);
  EXPECT_EQ(HttpDo("PUT", download.presigned().url(), "x").status, 403);
  EXPECT_EQ(HttpDo("GET", backend_.HttpUrl() + "/storage/0123abcd").status, 403);
}

// Goes through the life of stored files: two uploads at different depths, listings, a copy to
// another object, and a delete that later calls have to notice.
TEST_F(BackendTest, StorageListCopyDelete) {
  auto vfs = core::VFSService::NewStub(channel_);
  const std::string src = NewUuid();
  const std::string dst = NewUuid();
  // Uploads one file in the two steps a client takes: ask for the URL, then PUT the bytes to it. A
  // fatal assertion leaves only this lambda, not the test around it.
  auto put = [&](const std::string& remote, const std::string& bytes) {
    core::VFSUploadRequest up;
    up.set_workspace_id(ws_);
    up.set_repo_name("files");
    up.mutable_path()->set_object_id(src);
    up.mutable_path()->set_remote(remote);
    core::VFSUploadResponse upload;
    ASSERT_TRUE(vfs->Upload(Ctx(Token()).get(), up, &upload).ok());
    ASSERT_EQ(HttpDo("PUT", upload.presigned().url(), bytes).status, 200);
  };
  put("a.txt", "A");
  put("sub/b.txt", "BB");

  // Returns the names in the order the backend lists them.
  auto list = [&](const std::string& object_id, const std::string& remote) {
    core::VFSListRequest req;
    req.set_workspace_id(ws_);
    req.set_repo_name("files");
    req.mutable_path()->set_object_id(object_id);
    req.mutable_path()->set_remote(remote);
    core::VFSListResponse out;
    EXPECT_TRUE(vfs->List(Ctx(Token()).get(), req, &out).ok());
    std::vector<std::string> names;
    for (const auto& f : out.files()) names.push_back(f.name());
    return names;
  };
  EXPECT_EQ(list(src, ""), std::vector<std::string>{"a.txt"});  // one level
  // Names are paths from the object's root, so the file is listed as sub/b.txt and not as b.txt.
  EXPECT_EQ(list(src, "sub"), std::vector<std::string>{"sub/b.txt"});

  core::VFSCopyAllRequest copy;
  copy.set_workspace_id(ws_);
  copy.set_repo_name("files");
  copy.set_src_object_id(src);
  copy.set_dst_object_id(dst);
  core::VFSCopyAllResponse copied;
  ASSERT_TRUE(vfs->CopyAll(Ctx(Token()).get(), copy, &copied).ok());
  EXPECT_TRUE(copied.result());
  // Looks in the stored data directly. The nested file shows that the copy covers the whole tree
  // and not just the top level.
  ASSERT_TRUE(backend_.Data().FindFile(ws_, "files", dst, "sub/b.txt").has_value());
  EXPECT_EQ(backend_.Data().FindFile(ws_, "files", dst, "sub/b.txt")->bytes, "BB");

  core::VFSDeleteRequest del;
  del.set_workspace_id(ws_);
  del.set_repo_name("files");
  del.mutable_path()->set_object_id(src);
  del.mutable_path()->set_remote("a.txt");
  core::VFSDeleteResponse deleted;
  ASSERT_TRUE(vfs->Delete(Ctx(Token()).get(), del, &deleted).ok());
  // The same request again: the file is gone, so the second delete is refused, and so is the Stat
  // that follows.
  EXPECT_EQ(vfs->Delete(Ctx(Token()).get(), del, &deleted).error_code(), StatusCode::NOT_FOUND);
  core::VFSStatRequest stat;
  stat.set_workspace_id(ws_);
  stat.set_repo_name("files");
  *stat.mutable_path() = del.path();
  core::VFSStatResponse stat_out;
  EXPECT_EQ(vfs->Stat(Ctx(Token()).get(), stat, &stat_out).error_code(), StatusCode::NOT_FOUND);
}

// ---------------------------------------------------------------- listener control

TEST_F(BackendTest, GrpcStopsAndRestartsWhileHttpKeepsServing) {
  auto workspaces = core::WorkspaceService::NewStub(channel_);
  // The deadline keeps a call from hanging when the server is down. Only the status code matters
  // here.
  auto list = [&] {
    core::ListWorkspacesResponse out;
    auto ctx = Ctx(Token());
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    return workspaces->List(ctx.get(), core::ListWorkspacesRequest(), &out).error_code();
  };
  ASSERT_EQ(list(), StatusCode::OK);
  const std::string address = backend_.GrpcAddress();

  // An open stream ends when the listener stops.
  auto listen_stub = core::ChangeNotificationService::NewStub(channel_);
  auto listen_ctx = Ctx(Token());
  auto reader = listen_stub->Listen(listen_ctx.get(), core::ChangeNotificationRequest());
  ASSERT_TRUE(backend_.WaitForListeners(1, kWait));
  // And so does a call waiting in its planned latency, with the same status:
  // a stopping server never answers CANCELLED.
  backend_.Faults().SetLatency("/core.WorkspaceService/ListAll", std::chrono::seconds(20));
  // Starts as OK, a value the test does not expect, so a code that was never set would be noticed.
  // The thread writes it, and it is read after the join.
  StatusCode slow_code = StatusCode::OK;
  std::thread slow([&] {
    core::ListAllWorkspacesResponse out;
    slow_code = workspaces->ListAll(Ctx(Token()).get(), core::ListAllWorkspacesRequest(), &out).error_code();
  });
  // The call is recorded before its latency has passed, so from here on it is known to be waiting
  // inside the server when the stop comes.
  ASSERT_TRUE(backend_.Calls().WaitFor("/core.WorkspaceService/ListAll", 1, kWait));

  backend_.StopGrpc();
  // The planned latency is 20 seconds; the stop has to end the call instead of letting it run out.
  slow.join();
  EXPECT_EQ(slow_code, StatusCode::UNAVAILABLE);
  EXPECT_FALSE(backend_.GrpcServing());
  core::ChangeNotificationMessage msg;
  EXPECT_FALSE(reader->Read(&msg));
  EXPECT_EQ(reader->Finish().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(list(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(HttpDo("GET", backend_.HttpUrl() + "/_standin/info").status, 200);

  ASSERT_TRUE(backend_.StartGrpc().ok());
  // The channel keeps dialling the address it was made with, so it can recover only if the restart
  // takes the same port.
  EXPECT_EQ(backend_.GrpcAddress(), address);
  // The old channel reconnects on its own once the port listens again.
  StatusCode code = StatusCode::UNAVAILABLE;
  // A channel that has just lost its server fails calls quickly while it waits to reconnect, so
  // UNAVAILABLE is tried again, with up to 50 pauses of 100 ms. Any other code ends the loop and
  // is judged below.
  for (int i = 0; i < 50 && code == StatusCode::UNAVAILABLE; ++i) {
    code = list();
    if (code == StatusCode::UNAVAILABLE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(code, StatusCode::OK);
}

// Starts its own backend with TLS switched on and checks that gRPC, HTTP and WebSocket clients get
// through when they are given its certificate.
TEST(BackendTlsTest, UnverifiedServerIsRefusedAndTrustedOneServed) {
  BackendOptions options;
  options.tls = true;
  Backend backend(options);
  ASSERT_TRUE(backend.Start().ok());
  EXPECT_EQ(backend.GrpcUrl().rfind("https://", 0), 0u);
  EXPECT_EQ(backend.HttpUrl().rfind("https://", 0), 0u);
  // Checked as fatal, because the optional is dereferenced further down.
  ASSERT_TRUE(backend.Tls().has_value());

  // Dials a new channel for each set of credentials, so one attempt does not influence the other.
  // GetVersion suits this because it needs no token.
  auto version = [&](std::shared_ptr<grpc::ChannelCredentials> creds) {
    auto stub = core::HealthService::NewStub(Dial(backend.GrpcAddress(), creds));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    core::GetVersionResponse out;
    return stub->GetVersion(&ctx, core::GetVersionRequest(), &out).error_code();
  };
  // The system's roots do not know the certificate.
  EXPECT_EQ(version(grpc::SslCredentials(grpc::SslCredentialsOptions())), StatusCode::UNAVAILABLE);
  grpc::SslCredentialsOptions trusted;
  // The certificate is signed with its own key, so it serves as its own root.
  trusted.pem_root_certs = backend.Tls()->cert_pem;
  EXPECT_EQ(version(grpc::SslCredentials(trusted)), StatusCode::OK);

  // The same holds for the HTTP side.
  const std::string info = backend.HttpUrl() + "/_standin/info";
  EXPECT_EQ(::standin::backend::testing::HttpsGetStatus(info, ""), -1);
  EXPECT_EQ(::standin::backend::testing::HttpsGetStatus(info, backend.Tls()->cert_pem), 200);

  // WebSocket streams run over the TLS connection as well.
  auto ws = backend.CreateSharedWorkspace("Shared");
  ASSERT_TRUE(ws.ok());
  core::CreateObjectCommand cmd;
  cmd.mutable_object()->set_kind("note");
  ASSERT_TRUE(backend.As(backend.User()).CreateObject(*ws, cmd.object()).ok());
  int close_code = 0;
  // Opening a WebSocket is a GET without a body, so the request travels as percent-encoded JSON in
  // the query. The token goes in the subprotocol header, after the word Bearer and a comma.
  auto frames = ::standin::backend::testing::WssReadAll(
      backend.HttpUrl() +
          "/grpc-api/v1/objects/search-stream?request=" + PercentEncode(nlohmann::json{{"workspace_id", *ws}}.dump()),
      backend.Tls()->cert_pem, {{"Sec-WebSocket-Protocol", "Bearer, " + backend.User().token}}, &close_code);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(frames[0])["result"]["objects"].size(), 1u);
  // 1000 is the WebSocket code for a normal close.
  EXPECT_EQ(close_code, 1000);
}

// ---------------------------------------------------------------- as a process

#ifdef STANDIN_BACKEND_BINARY
TEST(BackendProcessTest, PrintsAddressesAndTakesFaultsOverHttp) {
  // The process's sanitizer reports fail the test (it ends before these do).
  srvc::base::TempDir reports_dir("standin-reports");
  srvc::base::ChildSanitizerLogs reports(reports_dir.path());
  pid_t pid = 0;
  std::map<std::string, std::string> info;
  // The map is filled with what the process reports about itself: its addresses, a user's token
  // and the workspace. Everything below reaches the process only through these.
  ASSERT_TRUE(testing::SpawnStandin(STANDIN_BACKEND_BINARY, &pid, &info));

  // Code 8 is RESOURCE_EXHAUSTED in gRPC. With times set to 1 the first List fails and the second
  // is served.
  auto fail = HttpDo("POST", info["http_url"] + "/_standin/faults/fail",
                     R"({"method":"/core.WorkspaceService/List","code":8,"message":"slow down","times":1})");
  EXPECT_EQ(fail.status, 200) << fail.body;
  auto stub = core::WorkspaceService::NewStub(Dial(info["grpc"]));
  core::ListWorkspacesResponse out;
  grpc::Status first = stub->List(Ctx(info["user_token"]).get(), core::ListWorkspacesRequest(), &out);
  EXPECT_EQ(first.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(first.error_message(), "slow down");
  ASSERT_TRUE(stub->List(Ctx(info["user_token"]).get(), core::ListWorkspacesRequest(), &out).ok());
  ASSERT_EQ(out.workspaces_size(), 1);
  EXPECT_EQ(out.workspaces(0).workspace().id(), info["workspace_id"]);

  auto calls = nlohmann::json::parse(
      HttpDo("GET", info["http_url"] + "/_standin/calls?method=/core.WorkspaceService/List").body);
  // Both calls are in the record, the one with the planned failure first.
  ASSERT_EQ(calls.size(), 2u);
  // Each metadata key maps to a list, as gRPC allows a key to occur more than once.
  EXPECT_EQ(calls[0]["metadata"]["authorization"][0], info["user_token"]);
  EXPECT_EQ(calls[0]["code"], 8);

  // The process has to catch SIGTERM and exit by itself with 0. If the signal killed it, WIFEXITED
  // would be false.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace standin::backend
