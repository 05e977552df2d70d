// The fallback ladder and the typed calls against the stand-in backend: which
// transport served each call is read from the stand-in's call log.

#include "mirr/grpc_client/fallback.h"
#include "mirr/grpc_client/builders.h"
#include "mirr/grpc_client/calls.h"
#include "mirr/grpc_client/connection.h"

#include "../../web_client/tests/fixture.h"
#include "mirr/web_client/rest.h"

#include <gtest/gtest.h>

#include <set>

using namespace std::chrono_literals;

namespace mirr::grpc_client {
namespace {

// These paths key both the fault plan and the call log. An object search tries SearchStream first
// and uses Search only as its unary fallback.
constexpr const char* kGetWorkspace = "/core.WorkspaceService/Get";
constexpr const char* kObjectStream = "/core.ObjectService/SearchStream";
constexpr const char* kObjectSearch = "/core.ObjectService/Search";

// Adds the client's own state to the shared backend fixture. The pool, the version cache and the
// failure memory would otherwise carry over and decide which transport the next test uses.
class FallbackTest : public web_client::testing::BackendTest {
 protected:
  FallbackTest() : BackendTest("Ladder") {}
  void SetUp() override {
    BackendTest::SetUp();
    // From here the failure memory ages only by clock_.Advance(), so a twelve-hour wait costs no
    // real time.
    ResetForTesting(&clock_);
    web_client::ResetRESTClientForTesting();
  }
  void TearDown() override {
    // Detaches the client from clock_ before the backend goes down and the fixture is destroyed.
    ResetForTesting();
    BackendTest::TearDown();
  }

  // Counts log entries of one method by transport: "grpc", "rest" or "ws". The comparison adds 1
  // or 0. Each gRPC retry is an entry of its own, so one client call can count as several.
  size_t CountOn(const std::string& method, const std::string& transport) {
    size_t n = 0;
    for (const auto& c : backend_.Calls().Calls(method)) n += c.transport == transport;
    return n;
  }

  // The basic unary call of the ladder tests. It goes through the public typed function, so
  // dialing, fallback and failure memory all take part.
  srvc::base::Result<core::GetWorkspaceResponse> GetWs() {
    core::GetWorkspaceRequest req;
    req.set_workspace_id(ws_);
    return GetWorkspace(ctx_, session_, req);
  }

  // `n` objects of kind "file.1" made by the other user, streamed one per message.
  void MakeObjects(int n) {
    for (int i = 0; i < n; ++i) {
      core::Object o;
      o.set_kind("file.1");
      o.set_resource("/f/" + std::to_string(i));
      ASSERT_TRUE(backend_.AnotherUser().CreateObject(ws_, o).ok());
    }
    // One object per message makes a cut position exact: a stream ended after two messages has
    // delivered two objects.
    backend_.Data().SetStreamChunkSize(1);
  }

  core::SearchStreamObjectsRequest ObjectQuery(const std::string& kind = "file.1") const {
    core::SearchStreamObjectsRequest req;
    req.set_workspace_id(ws_);
    req.add_kinds(kind);
    return req;
  }

  // A set collapses repeated ids, so comparing its size with the list's size reveals duplicates.
  static std::set<std::string> Ids(const std::vector<core::Object>& objects) {
    std::set<std::string> ids;
    for (const auto& o : objects) ids.insert(o.id());
    return ids;
  }

  // The ids an object search answers, in order, with the objects decoded or
  // kept encoded; the failure memory starts afresh for each.
  srvc::base::Result<std::vector<std::string>> SearchIds(bool encoded) {
    // Resetting the client and the log lets a loop check absolute counts in each round. Planned
    // faults are left alone, so a caller can set them just before this call.
    ResetForTesting(&clock_);
    backend_.Calls().Clear();
    std::vector<std::string> ids;
    // Generic because the two searches return different element types that both have id(). The
    // return type is spelled out because one branch returns an error and the other a vector.
    auto collect = [&](const auto& got) -> srvc::base::Result<std::vector<std::string>> {
      if (!got.ok()) return got.error();
      for (const auto& o : *got) ids.push_back(o.id());
      return ids;
    };
    if (encoded) return collect(SearchEncodedObjects(ctx_, session_, ObjectQuery()));
    return collect(SearchObjects(ctx_, session_, ObjectQuery()));
  }

  // A request whose path-parameter fields all hold a value.
  template <class Req>
  Req Filled() const {
    // Filled() walks the request's descriptor and sets the fields whose names appear here, so a
    // GetWorkspaceRequest gets workspace_id from ws_ and nothing else. A call with a new path
    // parameter needs its field name added, or it fails in REST-direct mode before sending.
    const std::map<std::string, std::string> values = {
        {"workspace_id", ws_}, {"group_id", "g-1"}, {"user_id", backend_.OtherUser().user_id},
        {"invite_id", "i-1"},  {"name", "tok"},     {"msg_id", "m-1"}};
    Req req;
    const auto* d = req.GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* f = d->field(i);
      auto v = values.find(f->name());
      // Both type conditions are required: protobuf's reflective SetString aborts the process on a
      // repeated field or one that is not a string.
      if (v != values.end() && f->type() == google::protobuf::FieldDescriptor::TYPE_STRING && !f->is_repeated())
        req.GetReflection()->SetString(&req, f, v->second);
    }
    return req;
  }

  // A typed call with a filled request, for a table of calls.
  template <class Req, class R>
  std::function<srvc::base::Status()> Via(R (*call)(const srvc::base::ContextPtr&, const session::Session&,
                                                    const Req&)) {
    // Req is deduced from the function pointer, so a table row needs only the function's name. The
    // request is built when the row runs, and the captured this means the closure must not outlive
    // the fixture.
    return [this, call] { return Outcome(call(ctx_, session_, Filled<Req>())); };
  }

  // Drops the value and keeps the status, which lets calls with different response types share one
  // std::function type.
  template <class R>
  static srvc::base::Status Outcome(const R& r) {
    if (!r.ok()) return r.error();
    return srvc::base::Status::Ok();
  }

  srvc::base::ManualClock clock_;
  // The 60 seconds start when the fixture is constructed and cover the whole test. This context is
  // not given clock_, so advancing that clock by twelve hours does not expire it.
  srvc::base::ContextPtr ctx_ = srvc::base::Context::WithTimeout(srvc::base::Context::Background(), 60s);
};

TEST(ConnectionErrorTest, CodesOfTheTransportClass) {
  // An error built without a status code, such as a failed dial, counts as a connection failure.
  EXPECT_TRUE(IsGrpcConnectionError(srvc::base::Error("connection refused")));
  const std::pair<grpc::StatusCode, bool> cases[] = {
      {grpc::StatusCode::DEADLINE_EXCEEDED, true}, {grpc::StatusCode::ABORTED, true},
      {grpc::StatusCode::INTERNAL, true},          {grpc::StatusCode::UNAVAILABLE, true},
      {grpc::StatusCode::NOT_FOUND, false},        {grpc::StatusCode::PERMISSION_DENIED, false},
      {grpc::StatusCode::UNAUTHENTICATED, false},  {grpc::StatusCode::CANCELLED, false},
      {grpc::StatusCode::UNKNOWN, false},          {grpc::StatusCode::INVALID_ARGUMENT, false},
  };
  for (const auto& [code, want] : cases) {
    EXPECT_EQ(IsGrpcConnectionError(srvc::base::Error(code, "x")), want) << code;
    // A wrapped status keeps its class.
    EXPECT_EQ(IsGrpcConnectionError(srvc::base::Error::Wrap("outer", srvc::base::Error(code, "x"))), want) << code;
  }
}

TEST_F(FallbackTest, TransportClassCodesGoToRestOthersPassUnchanged) {
  const std::pair<grpc::StatusCode, bool> cases[] = {
      {grpc::StatusCode::UNAVAILABLE, true},
      {grpc::StatusCode::DEADLINE_EXCEEDED, true},
      {grpc::StatusCode::ABORTED, true},
      {grpc::StatusCode::INTERNAL, true},
      {grpc::StatusCode::NOT_FOUND, false},
      {grpc::StatusCode::PERMISSION_DENIED, false},
      {grpc::StatusCode::FAILED_PRECONDITION, false},
  };
  for (const auto& [code, to_rest] : cases) {
    SCOPED_TRACE(code);
    // Without this reset the first two rows would leave two failures behind. The third row would
    // then go straight to REST, and its gRPC count would be 0.
    ResetFailureMemoryForTesting(&clock_);
    backend_.Calls().Clear();
    // More than the channel's own retries of UNAVAILABLE can spend.
    backend_.Faults().FailNext(kGetWorkspace, grpc::Status(code, "planned failure"), 10);
    // For UNAVAILABLE four of the ten planned failures are spent on gRPC, and six remain when the
    // REST request arrives. It still has to succeed, so planned failures affect the gRPC side
    // only.
    auto got = GetWs();
    backend_.Faults().Clear();

    // A lower bound, because UNAVAILABLE is attempted four times while the other codes are tried
    // once.
    EXPECT_GE(CountOn(kGetWorkspace, "grpc"), 1u);
    EXPECT_EQ(CountOn(kGetWorkspace, "rest"), to_rest ? 1u : 0u);
    if (to_rest) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->workspace().id(), ws_);
      // The memory counts failed calls, not attempts: four UNAVAILABLE attempts are one failure.
      EXPECT_EQ(FailureAttempts(), 1);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Code(), code);
      EXPECT_NE(got.error().Text().find("planned failure"), std::string::npos) << got.error().Text();
      // Such a code is an answer from a reachable backend, so it neither moves the call to REST
      // nor counts against gRPC.
      EXPECT_EQ(FailureAttempts(), 0);
    }
  }
}

TEST_F(FallbackTest, TwoFailuresSendCallsStraightToRestForTwelveHours) {
  // Counts every gRPC method, not just Get, so that a version check would show up as well.
  auto grpc_calls = [&] {
    size_t n = 0;
    for (const auto& c : backend_.Calls().Calls()) n += c.transport == "grpc";
    return n;
  };
  backend_.Faults().FailNext(kGetWorkspace, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), 100);
  // Each call still succeeds, because REST answers after gRPC has failed. The two calls use about
  // 8 of the 100 planned failures.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(GetWs().ok());
  EXPECT_EQ(FailureAttempts(), 2);
  EXPECT_TRUE(ShouldUseRESTDirectly());
  backend_.Faults().Clear();

  // Third call: no gRPC at all, not even a version check.
  const size_t before = grpc_calls();
  ASSERT_TRUE(GetWs().ok());
  // One second short of the threshold the client must still avoid gRPC.
  clock_.Advance(kRetryThreshold - 1s);
  ASSERT_TRUE(GetWs().ok());
  EXPECT_EQ(grpc_calls(), before);
  // Two fallbacks and two direct calls make 4. The direct calls succeeded but did not clear the
  // failure memory, since success over REST says nothing about gRPC.
  EXPECT_EQ(CountOn(kGetWorkspace, "rest"), 4u);

  // Twelve hours after the last failure gRPC is tried again and succeeds.
  clock_.Advance(1s);
  // At exactly the threshold gRPC is allowed again. The REST count stays at 4, and the success
  // over gRPC sets the memory back to zero.
  ASSERT_TRUE(GetWs().ok());
  EXPECT_EQ(CountOn(kGetWorkspace, "rest"), 4u);
  EXPECT_EQ(FailureAttempts(), 0);

  // One failure after a success does not switch to REST direct; the second does.
  backend_.Faults().FailNext(kGetWorkspace, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), 100);
  ASSERT_TRUE(GetWs().ok());
  EXPECT_FALSE(ShouldUseRESTDirectly());
  ASSERT_TRUE(GetWs().ok());
  EXPECT_TRUE(ShouldUseRESTDirectly());
  // The earlier 4 plus one fallback for each of the two new failures.
  EXPECT_EQ(CountOn(kGetWorkspace, "rest"), 6u);
}

TEST_F(FallbackTest, StoppedGrpcListenerBetweenCallsIsServedOverRest) {
  ASSERT_TRUE(GetWs().ok());
  EXPECT_EQ(CountOn(kGetWorkspace, "grpc"), 1u);
  // The first call proved that gRPC worked, so the client has no recorded failure and must
  // discover the loss during the next call.
  backend_.StopGrpc();
  auto got = GetWs();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->workspace().id(), ws_);
  EXPECT_EQ(CountOn(kGetWorkspace, "rest"), 1u);
  EXPECT_EQ(FailureAttempts(), 1);
}

// A refused version check is a connection failure: the call goes to REST,
// whose reply check applies the version rule again.
TEST_F(FallbackTest, OutdatedClientVersionGoesToRestWhichRefusesItToo) {
  backend_.Data().SetApiVersion(7);
  auto got = GetWs();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Text().find("err_client_api_outdated"), std::string::npos) << got.error().Text();
  // The version check comes before the method call, so Get itself does not appear under gRPC.
  EXPECT_EQ(CountOn(kGetWorkspace, "grpc"), 0u);
  EXPECT_EQ(CountOn(kGetWorkspace, "rest"), 1u);
  // The refusal is remembered as one failure even though REST could not serve the call either.
  EXPECT_EQ(FailureAttempts(), 1);
}

TEST_F(FallbackTest, MissingTokenFailsWithoutFallbackOrMemory) {
  // The fixture's backend with an account that has no stored token.
  session::Session anonymous{"test-client", backend_.HttpUrl(), backend_.GrpcUrl(), "nobody@example.com"};
  core::GetWorkspaceRequest req;
  req.set_workspace_id(ws_);
  auto got = GetWorkspace(ctx_, anonymous, req);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "err_token_not_set");
  // Counted over all transports: a missing token is a local error that REST could not cure, so no
  // request is made on either.
  EXPECT_EQ(backend_.Calls().Count(kGetWorkspace), 0u);
  EXPECT_EQ(FailureAttempts(), 0);
}

TEST_F(FallbackTest, ExpiredContextAfterDeadlineFailsOnRestAtOnce) {
  // The 2s delay is far longer than the 200ms deadline below, so the gRPC attempt runs out of
  // time.
  backend_.Faults().SetLatency(kGetWorkspace, 2s);
  core::GetWorkspaceRequest req;
  req.set_workspace_id(ws_);
  auto got = GetWorkspace(srvc::base::Context::WithTimeout(srvc::base::Context::Background(), 200ms), session_, req);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Code(), grpc::StatusCode::DEADLINE_EXCEEDED) << got.error().Text();
  EXPECT_EQ(FailureAttempts(), 1);
  // DEADLINE_EXCEEDED belongs to the transport class, so the failure is recorded and REST is next.
  // It shares the same context, which has already expired, so it fails before sending a request.
  EXPECT_EQ(CountOn(kGetWorkspace, "rest"), 0u);
}

TEST_F(FallbackTest, StreamCutMidwayRestartsOverWebSocketWithoutDuplicates) {
  MakeObjects(5);
  for (bool encoded : {false, true}) {
    SCOPED_TRACE(encoded ? "kept encoded" : "decoded");
    // Planned in each round, since the previous round has used it up. UNAVAILABLE is a transport
    // code, so the stream restarts on another transport and does not become a unary search.
    backend_.Faults().EndStreamAfter(kObjectStream, 2, 1, grpc::Status(grpc::StatusCode::UNAVAILABLE, "cut"));
    auto got = SearchIds(encoded);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->size(), 5u);
    // The two objects received before the cut must be thrown away. Keeping them would give 2 + 5 =
    // 7 entries with only 5 distinct ids.
    EXPECT_EQ(std::set<std::string>(got->begin(), got->end()).size(), 5u);
    // gRPC does not retry a call once a response message has arrived, so the cut stream appears
    // once despite its UNAVAILABLE status.
    EXPECT_EQ(CountOn(kObjectStream, "grpc"), 1u);
    EXPECT_EQ(CountOn(kObjectStream, "ws"), 1u);
    EXPECT_EQ(backend_.Calls().Count(kObjectSearch), 0u);
    EXPECT_EQ(FailureAttempts(), 1);
  }
}

TEST_F(FallbackTest, FailedStreamLeavesOnlyTheUnaryAnswer) {
  MakeObjects(5);
  struct Case {
    const char* name;
    // A function instead of a stored status, because the two faults are planned through different
    // calls and have to be set again for every run.
    std::function<void(standin::backend::FaultPlan&)> plan;
  } cases[] = {
      {"refused",
       [](standin::backend::FaultPlan& f) {
         f.FailNext(kObjectStream, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
       }},
      {"ended with an error after two messages",
       [](standin::backend::FaultPlan& f) {
         // The harder case: two objects are already in hand when the error arrives, and they must
         // not be mixed into the unary answer.
         f.EndStreamAfter(kObjectStream, 2, 1, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
       }},
  };
  for (const auto& c : cases) {
    for (bool encoded : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (encoded ? ", kept encoded" : ", decoded"));
      // Has to come before SearchIds, which starts the search. Its resets leave the planned fault
      // in place.
      c.plan(backend_.Faults());
      auto got = SearchIds(encoded);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->size(), 5u);
      EXPECT_EQ(std::set<std::string>(got->begin(), got->end()).size(), 5u);
      // PERMISSION_DENIED is outside the transport class, so the fallback stays on gRPC and
      // changes only from stream to unary.
      EXPECT_EQ(CountOn(kObjectSearch, "grpc"), 1u);
      EXPECT_EQ(CountOn(kObjectStream, "ws"), 0u);
      // Every field of the stream request reached the unary search.
      auto calls = backend_.Calls().Calls(kObjectSearch);
      ASSERT_EQ(calls.size(), 1u);
      const auto* sent = calls[0].RequestAs<core::SearchObjectsRequest>();
      // Guards the dereferences below in case the logged request is not of the expected type.
      ASSERT_NE(sent, nullptr);
      EXPECT_EQ(sent->workspace_id(), ws_);
      EXPECT_EQ(std::vector<std::string>(sent->kinds().begin(), sent->kinds().end()),
                std::vector<std::string>{"file.1"});
      // Neither the failed stream nor the unary call after it counts as a connection failure.
      EXPECT_EQ(FailureAttempts(), 0);
    }
  }
}

TEST_F(FallbackTest, CleanEmptyStreamMakesNoUnaryCallAndCountsAsSuccess) {
  // Starts the memory at 1 so that the 0 at the end proves a reset. One failure is below the limit
  // of two, so gRPC is still tried.
  RecordFailure();
  auto got = SearchObjects(ctx_, session_, ObjectQuery("nothing.1"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(CountOn(kObjectStream, "grpc"), 1u);
  // An empty result from a stream that ended well is a full answer. Treating it as a failure would
  // cost a second search each time nothing matches.
  EXPECT_EQ(backend_.Calls().Count(kObjectSearch), 0u);
  EXPECT_EQ(FailureAttempts(), 0);
}

TEST_F(FallbackTest, ObjectSearchWithGrpcStoppedIsServedOverWebSocket) {
  MakeObjects(3);
  // Stops only the gRPC listener. The WebSocket stream is still served, and it is logged under the
  // same method name.
  backend_.StopGrpc();
  auto got = SearchObjects(ctx_, session_, ObjectQuery());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(Ids(*got).size(), 3u);
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ(CountOn(kObjectStream, "ws"), 1u);
  EXPECT_EQ(backend_.Calls().Count(kObjectSearch), 0u);
  EXPECT_EQ(FailureAttempts(), 1);
}

TEST_F(FallbackTest, DocumentSearchInRestDirectModeIsTheUnarySearchOverRest) {
  // Two recorded failures put the client in REST-direct mode without any real fault.
  RecordFailure();
  RecordFailure();
  core::SearchStreamDocumentsRequest req;
  req.set_workspace_id(ws_);
  req.set_repo_name("notes");
  auto got = SearchDocuments(ctx_, session_, req);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(backend_.Calls().Count("/core.DocumentService/SearchStream"), 0u);
  EXPECT_EQ(CountOn("/core.DocumentService/Search", "rest"), 1u);
  // The total equals the REST count above, so no other transport was asked.
  EXPECT_EQ(backend_.Calls().Count("/core.DocumentService/Search"), 1u);
}

TEST_F(FallbackTest, ObjectsMadeByTheBuilderAreCreatedThroughTheTypedCall) {
  UpdateObjectsBuilder builder;
  core::Object o;
  o.set_kind("folder.1");
  o.set_resource("/made/here");
  ASSERT_TRUE(builder.Create(o).ok());
  core::UpdateObjectsRequest req;
  req.set_workspace_id(ws_);
  // The builder yields packed commands, which are copied one by one into the request's repeated
  // field.
  for (const auto& c : builder.Build()) *req.add_commands() = c;
  auto made = UpdateObjects(ctx_, session_, req);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  ASSERT_EQ(made->size(), 1u);
  EXPECT_EQ((*made)[0].resource(), "/made/here");

  auto found = SearchObjects(ctx_, session_, ObjectQuery("folder.1"));
  ASSERT_TRUE(found.ok()) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  // The same id from a separate search shows that the object was stored, not just echoed in the
  // reply.
  EXPECT_EQ((*found)[0].id(), (*made)[0].id());
}

// Every unary typed call reaches its own backend method over gRPC and, in
// REST-direct mode, over the gateway with its path parameters filled (an
// empty one would fail before anything is sent). The backend's answer does
// not matter here, only which method it was asked.
TEST_F(FallbackTest, EveryTypedCallReachesItsMethodOnBothTransports) {
  struct Route {
    const char* method;
    std::function<srvc::base::Status()> call;
  };
  // Pairs each wire method with the typed function that must reach it, so a function wired to the
  // wrong method fails its own row. A new unary call needs a row here. ListWorkspaces takes no
  // request and so has its own lambda instead of Via.
  const std::vector<Route> routes = {
      {"/core.AccountService/ListSystemMessages", Via(ListAccountSystemMessages)},
      {"/core.AccountService/MarkSystemMessage", Via(MarkSystemMessage)},
      {"/core.AccountService/GetSettings", Via(GetSettings)},
      {"/core.AccountService/UpdateSettings", Via(UpdateSettings)},
      {"/core.ChangeNotificationService/ListActiveSessions", Via(ListActiveSessions)},
      {"/core.DocumentService/ListRepos", Via(ListDocumentRepos)},
      {"/core.DocumentService/Update", Via(UpdateDocuments)},
      {"/core.EventService/Search", Via(SearchEvents)},
      {"/core.EventService/Create", Via(CreateEvents)},
      {"/core.WorkspaceGroupService/Create", Via(CreateGroup)},
      {"/core.WorkspaceGroupService/List", Via(ListGroups)},
      {"/core.WorkspaceGroupService/ListAll", Via(ListAllGroups)},
      {"/core.WorkspaceGroupService/Get", Via(GetGroup)},
      {"/core.WorkspaceGroupService/ChangeKind", Via(ChangeGroupKind)},
      {"/core.WorkspaceGroupService/ListMembers", Via(ListGroupMembers)},
      {"/core.WorkspaceGroupService/AddMember", Via(AddGroupMember)},
      {"/core.WorkspaceGroupService/RemoveMember", Via(RemoveGroupMember)},
      {"/core.WorkspaceGroupService/Delete", Via(DeleteGroup)},
      {"/core.ObjectService/Update", Via(UpdateObjects)},
      {"/core.VFSService/List", Via(VFSList)},
      {"/core.VFSService/Stat", Via(VFSStat)},
      {"/core.VFSService/Upload", Via(VFSPresignedUpload)},
      {"/core.VFSService/Download", Via(VFSPresignedDownload)},
      {"/core.VFSService/Delete", Via(VFSDelete)},
      {"/core.VFSService/CopyAll", Via(VFSCopyAll)},
      {"/core.WorkspaceService/Create", Via(CreateWorkspace)},
      {"/core.WorkspaceService/Get", Via(GetWorkspace)},
      {"/core.WorkspaceService/SetName", Via(SetWorkspaceName)},
      {"/core.WorkspaceService/ListMembers", Via(ListWorkspaceMembers)},
      {"/core.WorkspaceService/AddMember", Via(AddWorkspaceMember)},
      {"/core.WorkspaceService/SetMemberLevel", Via(SetWorkspaceMemberLevel)},
      {"/core.WorkspaceService/ListInvites", Via(ListWorkspaceInvites)},
      {"/core.WorkspaceService/AddInvite", Via(AddWorkspaceInvite)},
      {"/core.WorkspaceService/RemoveInvite", Via(RemoveWorkspaceInvite)},
      {"/core.WorkspaceService/ListTokens", Via(ListWorkspaceTokens)},
      {"/core.WorkspaceService/CreateToken", Via(CreateWorkspaceToken)},
      {"/core.WorkspaceService/RevokeToken", Via(RevokeWorkspaceToken)},
      {"/core.WorkspaceService/RemoveMember", Via(RemoveWorkspaceMember)},
      {"/core.WorkspaceService/Delete", Via(DeleteWorkspace)},
      {"/core.WorkspaceService/List", [&] { return Outcome(ListWorkspaces(ctx_, session_)); }},
  };
  for (const char* transport : {"grpc", "rest"}) {
    for (const auto& r : routes) {
      SCOPED_TRACE(std::string(transport) + " " + r.method);
      // Needed for each row, because answers are ignored and some may count as failures. Two of
      // those would silently move later gRPC rows to REST.
      ResetFailureMemoryForTesting(&clock_);
      if (std::string(transport) == "rest") {
        RecordFailure();
        RecordFailure();
      }
      // The log is not cleared between rows, so the check is on the increase: exactly one more
      // entry for this method on this transport.
      const size_t before = CountOn(r.method, transport);
      (void)r.call();
      EXPECT_EQ(CountOn(r.method, transport), before + 1);
    }
  }
  for (const auto& c : backend_.Calls().Calls("/core.WorkspaceService/List")) {
    EXPECT_EQ(c.request->ByteSizeLong(), 0u);  // always an empty request
  }
}

TEST(BuilderTest, ExclusiveCreateOnlyForTheTwoNamedKinds) {
  const std::pair<const char*, bool> cases[] = {
      {"file.1", true},    {"folder.1", true}, {"file.2", false},      {"File.1", false},
      {"FOLDER.1", false}, {"file", false},    {"folder", false},      {"", false},
      {"file.10", false},  {" file.1", false}, {"thumbnail.1", false},
  };
  // The match is on the whole string and on case: "file.10" fails although it starts with
  // "file.1", and " file.1" fails because of its leading space.
  for (const auto& [kind, want] : cases) {
    UpdateObjectsBuilder b;
    core::Object o;
    o.set_kind(kind);
    o.set_resource("/r");
    ASSERT_TRUE(b.Create(o).ok());
    ASSERT_EQ(b.Build().size(), 1u);
    core::CreateObjectCommand cmd;
    // Build() was already called above and still returns the command, so reading does not empty
    // the builder.
    ASSERT_TRUE(b.Build()[0].UnpackTo(&cmd));
    EXPECT_EQ(cmd.exclusive(), want) << kind;
    // Both flags follow the kind together, so an exclusive create also asks for the existing
    // object to be returned.
    EXPECT_EQ(cmd.return_existing(), want) << kind;
    EXPECT_EQ(cmd.object().resource(), "/r");
  }
}

TEST(BuilderTest, CommandsInCallOrderWithTheirFields) {
  UpdateObjectsBuilder objects;
  core::AccessRule rule;
  rule.set_principal("u1");
  // The explicit length of 3 keeps the NUL byte. Props are binary data and must arrive whole,
  // which the comparison after unpacking confirms.
  ASSERT_TRUE(objects.SetProps("o1", std::string("p\0q", 3)).ok());
  ASSERT_TRUE(objects.SetTags("o1", {{"a", "1"}, {"b", "2"}}).ok());
  ASSERT_TRUE(objects.SetResource("o1", "/x").ok());
  ASSERT_TRUE(objects.SetAccess("o1", {rule}).ok());
  ASSERT_TRUE(objects.Delete("o1").ok());
  // A reference into the builder, which therefore has to outlive these checks.
  const auto& c = objects.Build();
  ASSERT_EQ(c.size(), 5u);
  core::SetObjectPropsCommand props;
  ASSERT_TRUE(c[0].UnpackTo(&props));
  EXPECT_EQ(props.props_data(), std::string("p\0q", 3));
  // SetProps was given no revision, so the field keeps its protobuf default.
  EXPECT_EQ(props.revision(), 0);
  core::SetObjectTagsCommand tags;
  ASSERT_TRUE(c[1].UnpackTo(&tags));
  EXPECT_EQ(tags.tags().size(), 2u);
  // The type URL alone identifies the command at this position without unpacking it.
  EXPECT_EQ(c[2].type_url(), "type.googleapis.com/core.SetObjectResourceCommand");
  core::SetObjectAccessCommand access;
  ASSERT_TRUE(c[3].UnpackTo(&access));
  ASSERT_EQ(access.access_size(), 1);
  EXPECT_EQ(access.access(0).principal(), "u1");
  core::DeleteObjectCommand del;
  ASSERT_TRUE(c[4].UnpackTo(&del));
  EXPECT_EQ(del.object_id(), "o1");
  // Delete was given only an id, so both options must stay off.
  EXPECT_FALSE(del.keep_documents());
  EXPECT_FALSE(del.needs_online());

  UpdateDocumentsBuilder docs;
  core::Document d;
  d.set_id("d1");
  ASSERT_TRUE(docs.Create(d).ok());
  ASSERT_TRUE(docs.SetContent("d1", "body").ok());
  ASSERT_TRUE(docs.SetAccess("d1", {rule}).ok());
  ASSERT_TRUE(docs.Delete("d1").ok());
  std::vector<std::string> urls;
  for (const auto& a : docs.Build()) urls.push_back(a.type_url());
  // One ordered comparison checks the number of commands, their types and their sequence.
  EXPECT_EQ(urls, (std::vector<std::string>{"type.googleapis.com/core.CreateDocumentCommand",
                                            "type.googleapis.com/core.SetDocumentContentCommand",
                                            "type.googleapis.com/core.SetDocumentAccessCommand",
                                            "type.googleapis.com/core.DeleteDocumentCommand"}));
}

TEST(ConvertAnyTest, FirstForeignElementFailsTheWholeList) {
  AnyList anys;
  core::Object o;
  o.set_id("a");
  anys.Add()->PackFrom(o);
  core::Document d;
  // Even an empty Document carries its own type URL when packed, so the conversion fails on the
  // type and not on the content.
  anys.Add()->PackFrom(d);
  auto objects = ConvertAnyToObjects(anys);
  // The first element is a valid Object, but the second is not, and the caller gets an error
  // instead of a partial list.
  ASSERT_FALSE(objects.ok());
  // rfind with position 0 tests for a prefix. The text after it comes from the underlying error,
  // which is also kept as the cause.
  EXPECT_EQ(objects.error().Text().rfind("failed to unmarshal Any to Object: ", 0), 0u) << objects.error().Text();
  EXPECT_NE(objects.error().Cause(), nullptr);
  // The same list fails here at its first element, the Object.
  auto docs = ConvertAnyToDocuments(anys);
  ASSERT_FALSE(docs.ok());
  EXPECT_EQ(docs.error().Text().rfind("failed to unmarshal Any to Document: ", 0), 0u);

  // With the Document removed the same list converts, which shows that the foreign element was the
  // only obstacle.
  anys.RemoveLast();
  auto one = ConvertAnyToObjects(anys);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].id(), "a");
}

}  // namespace
}  // namespace mirr::grpc_client
