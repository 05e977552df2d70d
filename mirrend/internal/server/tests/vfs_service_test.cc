// The storage file service on a real gRPC server on loopback, over real
// stores and the stand-in backend with its presigned storage.
#include "mirr/server/vfs_service.h"

#include "backend_fixture.h"
#include "eventually.h"
#include "mirr/database/vfs_cache.h"
#include "mirr/grpc_client/calls.h"
#include "mirr/server/system.h"
#include "mirr/web_client/http_client.h"
#include "mirr/web_client/vfs.h"
#include "mirrend/vfs.grpc.pb.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

using namespace std::chrono_literals;

namespace mirr::server {
namespace {

namespace fs = std::filesystem;

// Holds every transfer before its work until opened.
class Gate {
 public:
  // The wait rechecks open_ under the lock, so a spurious wakeup goes back to waiting and a call
  // made after Open returns at once. Nothing sets open_ back to false, so one gate can hold
  // transfers for just one stretch of a test.
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    // Several transfers can be blocked in Pass at the same time, so waking a single one would
    // leave the rest asleep.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The status of a stream that must end before its first message.
template <class M>
grpc::Status Refused(std::unique_ptr<grpc::ClientReader<M>> reader) {
  M msg;
  // A false Read means the stream is over, and Finish then yields its final status. EXPECT is used
  // because the ASSERT macros need a function that returns void.
  EXPECT_FALSE(reader->Read(&msg));
  return reader->Finish();
}

// What Drain collects from one server stream: the messages in the order they were read, and the
// status that ended the stream. An ok status can stand beside messages that report failed paths.
template <class Resp>
struct Streamed {
  std::vector<Resp> messages;
  grpc::Status status;
};

// Runs the file service and the system service on one server inside the test process and calls
// them through stubs, so metadata, streaming and cancellation go through gRPC. Tests also read the
// transfer counts straight from vfs_ and the recorded traffic from backend_, which shows what a
// client cannot see.
class VFSServiceTest : public synctest::BackendStoreTest {
 protected:
  void SetUp() override {
    PrepareRuntime();  // as the daemon runs
    BackendStoreTest::SetUp();
    // The cache and the HTTP client are reached through free functions, not through the fixture,
    // so both are reset here and again in TearDown to keep one test's state out of the next.
    database::ResetVFSCacheForTest();
    // Waits of one millisecond keep a retried request from slowing the tests down.
    web_client::ResetHTTPClientForTesting(web_client::HttpClientOptions{.retry_wait_min = 1ms, .retry_wait_max = 1ms});
    // A new object id for each test keeps its remote and cached paths apart from those of other
    // tests.
    obj_ = synctest::NewId();
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port. The number is written to port by BuildAndStart, so
    // the channel address can be built only after that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&vfs_);
    builder.RegisterService(&system_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    grpc::ChannelArguments args;
    // Without this, a proxy set in the environment could be used for the loopback connection.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    auto channel =
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
    stub_ = mirrend::VFSService::NewStub(channel);
    system_stub_ = mirrend::SystemService::NewStub(channel);
  }
  void TearDown() override {
    // The gate must open before Shutdown, which waits for running handlers: a transfer still held
    // would keep its handler from finishing. Calls still pending after two seconds are cancelled.
    // Opening an open gate changes nothing.
    gate_.Open();
    server_->Shutdown(std::chrono::system_clock::now() + 2s);
    database::ResetVFSCacheForTest();
    web_client::ResetHTTPClientForTesting();
    BackendStoreTest::TearDown();
  }

  // Names the session to the daemon in four metadata entries; the token is not among them. The
  // deadline turns a call that hangs into a failure after a minute. A ClientContext serves one
  // call, so this is needed again for each new context.
  void Meta(grpc::ClientContext& ctx, const session::Session& s) {
    ctx.AddMetadata("qv-session-client", s.ClientName);
    ctx.AddMetadata("qv-session-api", s.API);
    ctx.AddMetadata("qv-session-grpc-api", s.GrpcAPI);
    ctx.AddMetadata("qv-session-account", s.Account);
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  }
  mirrend::VFSRepoTarget Target() const {
    mirrend::VFSRepoTarget t;
    t.set_workspace_id(ws_);
    t.set_repo_name("models");
    return t;
  }
  template <class P = mirrend::VFSRemotePath>
  P Remote(const std::string& name) const {
    // The template lets one helper fill both the daemon's path type and the backend's core type,
    // as both have these two setters.
    P p;
    p.set_object_id(obj_);
    p.set_remote(name);
    return p;
  }
  fs::path Local(const std::string& content) {
    // The counter makes each file name unique, local-1, then local-2, so equal contents still get
    // separate files. The temporary stream below closes at the end of its statement, so the bytes
    // are written out before the path is returned.
    fs::path p = tmp_ / ("local-" + std::to_string(++locals_));
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  template <class Resp, class Req, class Call>
  Streamed<Resp> Drain(const session::Session& s, const Req& req, Call call) {
    grpc::ClientContext ctx;
    Meta(ctx, s);
    // The call argument is a pointer to a stub method, which lets one loop serve Put, Get and
    // Delete. The reader uses ctx until Finish, so both live in this function. Each message is
    // copied into the result, so msg can be reused for the next Read.
    auto reader = ((*stub_).*call)(&ctx, req);
    Streamed<Resp> out;
    Resp msg;
    while (reader->Read(&msg)) out.messages.push_back(msg);
    out.status = reader->Finish();
    return out;
  }
  // Takes pairs of remote name and local path. The local path is passed on without checking that
  // the file exists, so a test can name a missing one on purpose.
  Streamed<mirrend::VFSPutResponse> Put(const std::vector<std::pair<std::string, std::string>>& files) {
    mirrend::VFSPutRequest req;
    *req.mutable_target() = Target();
    for (const auto& [name, local] : files) {
      auto* p = req.add_paths();
      p->set_object_id(obj_);
      p->set_remote(name);
      p->set_local(local);
    }
    return Drain<mirrend::VFSPutResponse>(session_, req, &mirrend::VFSService::Stub::Put);
  }
  // The session is a parameter, unlike in Put, so that a test can ask for the same path as another
  // account.
  Streamed<mirrend::VFSGetResponse> Get(const session::Session& s, const std::string& name) {
    mirrend::VFSGetRequest req;
    *req.mutable_target() = Target();
    *req.add_paths() = Remote(name);
    return Drain<mirrend::VFSGetResponse>(s, req, &mirrend::VFSService::Stub::Get);
  }
  size_t StorageGets() {
    size_t n = 0;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The comparison adds 1 or 0. The count covers the requests recorded since the last
    // ClearHttpRequests, so tests clear the record just before the step they measure.
    for (const auto& r : backend_->HttpRequests()) n += r.method == "GET" && r.target.rfind("/storage/", 0) == 0;
    return n;
  }
  // Another client writes the remote file, past this daemon.
  void RemoteWrite(const std::string& name, const std::string& content) {
    core::VFSUploadRequest up;
    up.set_workspace_id(ws_);
    up.set_repo_name("models");
    *up.mutable_path() = Remote<core::VFSRemotePath>(name);
    // The presigned address is asked of the backend directly and the content is sent to it without
    // using stub_, so the file service does not take part in the write.
    auto url = grpc_client::VFSPresignedUpload(srvc::base::Context::Background(), session_, up);
    ASSERT_TRUE(url.ok());
    ASSERT_TRUE(web_client::VFSUpload(session_, url->url(), name, Local(content).string()).ok());
  }
  void Hold() {
    // Call this before starting the requests that must be held. The callback captures the fixture,
    // so it relies on TearDown opening the gate and shutting the server down while the fixture
    // still exists.
    vfs_.SetTransferGateForTest([this] { gate_.Pass(); });
  }

  // Members are destroyed in reverse order, so the stubs and the server go before the services.
  // The server holds the registered services by pointer without owning them, so they must be
  // declared above it.
  VFSServer vfs_;
  ServerSlot slot_;
  // Initialized from slot_, which therefore has to be declared first.
  SystemServer system_{slot_};
  Gate gate_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<mirrend::VFSService::Stub> stub_;
  std::unique_ptr<mirrend::SystemService::Stub> system_stub_;
  std::string obj_;
  int locals_ = 0;
};

// Runs the same table of six calls twice: first offline with a target, then online without one.
// Each refusal thus has a single cause, and the status text shows which check answered.
TEST_F(VFSServiceTest, OfflineSessionsAndMissingTargetsAreRefusedBeforeAnyWork) {
  struct Case {
    std::string name;
    std::function<grpc::Status(grpc::ClientContext&, bool with_target)> call;
  };
  // A generic lambda lets Refused deduce the message type of each stream, and the move hands the
  // reader over to it.
  auto stream_status = [](auto reader) { return Refused(std::move(reader)); };
  std::vector<Case> cases = {
      {"List",
       [&](grpc::ClientContext& c, bool t) {
         mirrend::VFSListRequest r;
         if (t) *r.mutable_target() = Target();
         *r.mutable_path() = Remote("a");
         mirrend::VFSListResponse out;
         return stub_->List(&c, r, &out);
       }},
      {"Stat",
       [&](grpc::ClientContext& c, bool t) {
         mirrend::VFSStatRequest r;
         if (t) *r.mutable_target() = Target();
         // No path is set here, even in the round with a target: the refusal is expected before
         // the path matters.
         mirrend::VFSStatResponse out;
         return stub_->Stat(&c, r, &out);
       }},
      {"CopyAll",
       [&](grpc::ClientContext& c, bool t) {
         mirrend::VFSCopyAllRequest r;
         if (t) *r.mutable_target() = Target();
         mirrend::VFSCopyAllResponse out;
         return stub_->CopyAll(&c, r, &out);
       }},
      {"Put",
       [&](grpc::ClientContext& c, bool t) {
         mirrend::VFSPutRequest r;
         if (t) *r.mutable_target() = Target();
         r.add_paths()->set_remote("a");
         return stream_status(stub_->Put(&c, r));
       }},
      {"Get",
       [&](grpc::ClientContext& c, bool t) {
         mirrend::VFSGetRequest r;
         if (t) *r.mutable_target() = Target();
         *r.add_paths() = Remote("a");
         return stream_status(stub_->Get(&c, r));
       }},
      {"Delete",
       [&](grpc::ClientContext& c, bool t) {
         mirrend::VFSDeleteRequest r;
         if (t) *r.mutable_target() = Target();
         *r.add_paths() = Remote("a");
         return stream_status(stub_->Delete(&c, r));
       }},
  };
  synctest::SetOffline(session_, true);
  for (const auto& c : cases) {
    // A context cannot be used for a second call, so each case gets its own.
    grpc::ClientContext ctx;
    Meta(ctx, session_);
    auto st = c.call(ctx, true);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << c.name;
    EXPECT_EQ(st.error_message(), "err_offline_mode_unsupported") << c.name;
  }
  synctest::SetOffline(session_, false);
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    Meta(ctx, session_);
    auto st = c.call(ctx, false);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(st.error_message(), "missing target") << c.name;
  }
  // The record is not cleared between the two loops, so the sum covers both rounds. The streaming
  // calls are covered by the transfer count below.
  EXPECT_EQ(backend_->Calls().Calls("/core.VFSService/List").size() +
                backend_->Calls().Calls("/core.VFSService/Stat").size() +
                backend_->Calls().Calls("/core.VFSService/CopyAll").size(),
            0u);
  EXPECT_EQ(vfs_.RunningTransfers(), 0u);
}

// The middle path names a file that does not exist. Its failure must arrive as an event of its own
// while the stream ends ok and the other two paths are stored.
TEST_F(VFSServiceTest, PutReportsEachPathThenListStatAndCopyAllSeeTheFiles) {
  const std::string a = Local("alpha").string(), c = Local("gamma!").string();
  auto put = Put({{"a.bin", a}, {"b.bin", (tmp_ / "no-such-file").string()}, {"c.bin", c}});
  ASSERT_TRUE(put.status.ok()) << put.status.error_message();
  ASSERT_EQ(put.messages.size(), 3u);
  // Keyed by remote name so that the checks do not depend on the order in which the transfers
  // finish. Looking up a name that was not reported yields an empty event, whose empty status
  // fails the checks below.
  std::map<std::string, mirrend::VFSPutFileEvent> by_name;
  for (const auto& m : put.messages) {
    ASSERT_EQ(m.events_size(), 1);
    by_name[m.events(0).path().remote()] = m.events(0);
  }
  EXPECT_EQ(by_name["a.bin"].status(), "ok");
  EXPECT_EQ(by_name["a.bin"].detail(), "");
  // The cached copy, not the client's file.
  EXPECT_EQ(by_name["a.bin"].path().local(), (DataDir() / "models" / obj_ / "a.bin").string());
  EXPECT_EQ(synctest::ReadFile(by_name["a.bin"].path().local()), "alpha");
  EXPECT_EQ(by_name["c.bin"].status(), "ok");
  EXPECT_EQ(by_name["b.bin"].status(), "error");
  EXPECT_EQ(by_name["b.bin"].path().local(), "");
  EXPECT_NE(by_name["b.bin"].detail(), "");

  grpc::ClientContext lc;
  Meta(lc, session_);
  mirrend::VFSListRequest list;
  *list.mutable_target() = Target();
  *list.mutable_path() = Remote("");
  mirrend::VFSListResponse listed;
  ASSERT_TRUE(stub_->List(&lc, list, &listed).ok());
  std::vector<std::string> names;
  for (const auto& f : listed.files()) names.push_back(f.name());
  // Sorted so that the order of the listing does not matter. The name b.bin is missing because its
  // put failed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "c.bin"}));
  // One List from the client must lead to exactly one backend call, carrying the same object id
  // and not asking for recursion.
  auto calls = backend_->Calls().Calls("/core.VFSService/List");
  ASSERT_EQ(calls.size(), 1u);
  const auto* asked = calls[0].RequestAs<core::VFSListRequest>();
  ASSERT_NE(asked, nullptr);
  EXPECT_FALSE(asked->recursive());
  EXPECT_EQ(asked->path().object_id(), obj_);

  grpc::ClientContext sc;
  Meta(sc, session_);
  mirrend::VFSStatRequest stat;
  *stat.mutable_target() = Target();
  *stat.mutable_path() = Remote("c.bin");
  mirrend::VFSStatResponse info;
  ASSERT_TRUE(stub_->Stat(&sc, stat, &info).ok());
  // The content "gamma!" is six bytes long.
  EXPECT_EQ(info.file().size(), 6);

  grpc::ClientContext cc;
  Meta(cc, session_);
  mirrend::VFSCopyAllRequest copy;
  *copy.mutable_target() = Target();
  copy.set_src_object_id(obj_);
  const std::string dst = synctest::NewId();
  copy.set_dst_object_id(dst);
  mirrend::VFSCopyAllResponse copied;
  ASSERT_TRUE(stub_->CopyAll(&cc, copy, &copied).ok());
  EXPECT_TRUE(copied.result());
  // Looked up in the backend's own data, so the check does not rest on the daemon's answer alone.
  EXPECT_TRUE(backend_->Data().FindFile(ws_, "models", dst, "a.bin"));

  // A backend error is answered unchanged.
  grpc::ClientContext mc;
  Meta(mc, session_);
  *stat.mutable_path() = Remote("missing.bin");
  // The request is reused with its target kept and only the path replaced.
  auto missing = stub_->Stat(&mc, stat, &info);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND);
}

// Holds three requests for one remote path at the gate, two from one session and one from another
// account, and compares the number of waiting paths with the number of transfers. The later part
// asks for the path twice within a single request.
TEST_F(VFSServiceTest, ConcurrentGetsOfOneSessionShareOneDownloadAndOtherSessionsNever) {
  // Written by another client: nothing of it is cached here.
  RemoteWrite("m.bin", "model bytes");
  backend_->ClearHttpRequests();

  // The gate has to be in place before the first get starts, or the download could finish before
  // the second request arrives to join it.
  Hold();
  auto first = std::async(std::launch::async, [&] { return Get(session_, "m.bin"); });
  // Waiting for the count to reach 1 proves that the first request is registered before the second
  // begins. Without these waits the order of the three requests would be left to chance.
  ASSERT_TRUE(Eventually([&] { return vfs_.WaitingPaths() == 1; }));
  auto second = std::async(std::launch::async, [&] { return Get(session_, "m.bin"); });
  ASSERT_TRUE(Eventually([&] { return vfs_.WaitingPaths() == 2; }));
  // Two paths are waiting but one transfer serves them both.
  EXPECT_EQ(vfs_.RunningTransfers(), 1u);
  // Another account asking for the same path gets a transfer of its own.
  session::Session other = session_;
  other.Account = backend_->OtherUser().email;
  // The copied session differs in its account, so it needs that user's token to reach the backend.
  // It is also set online, as an offline session is refused.
  session::Sessions().Update(other, [&](auto& d) { d.Token = backend_->OtherUser().token; });
  synctest::SetOffline(other, false);
  auto foreign = std::async(std::launch::async, [&] { return Get(other, "m.bin"); });
  ASSERT_TRUE(Eventually([&] { return vfs_.WaitingPaths() == 3; }));
  EXPECT_EQ(vfs_.RunningTransfers(), 2u);
  gate_.Open();

  // These block until the streams end, so they must come after the gate is opened.
  auto a = first.get(), b = second.get(), o = foreign.get();
  for (auto* got : {&a, &b, &o}) {
    ASSERT_TRUE(got->status.ok()) << got->status.error_message();
    ASSERT_EQ(got->messages.size(), 1u);
    ASSERT_EQ(got->messages[0].events_size(), 1);
    EXPECT_EQ(got->messages[0].events(0).status(), "ok") << got->messages[0].events(0).detail();
  }
  const std::string mine = (DataDir() / "models" / obj_ / "m.bin").string();
  EXPECT_EQ(a.messages[0].events(0).path().local(), mine);
  EXPECT_EQ(b.messages[0].events(0).path().local(), mine);
  const std::string theirs = o.messages[0].events(0).path().local();
  EXPECT_NE(theirs, mine);
  // The other account's copy lies under a data directory of its own, so the two sessions do not
  // share a cached file.
  EXPECT_EQ(theirs, (fs::path(database::GetDataDir(root_.string(), other)) / "models" / obj_ / "m.bin").string());
  // One download for the shared transfer, one for the other account's.
  EXPECT_EQ(StorageGets(), 2u);
  // Polled, because the count may drop to zero slightly after the clients have seen their streams
  // end.
  EXPECT_TRUE(Eventually([&] { return vfs_.RunningTransfers() == 0; }));

  // A request naming one path twice joins its own transfer and hears it twice.
  database::ResetVFSCacheForTest();
  // Both the cache record and the file are dropped, so the next get has to download the new
  // content. The gate is already open, so this transfer is not held.
  std::filesystem::remove(DataDir() / "models" / obj_ / "m.bin");
  RemoteWrite("m.bin", "new model bytes");
  backend_->ClearHttpRequests();
  mirrend::VFSGetRequest twice;
  *twice.mutable_target() = Target();
  *twice.add_paths() = Remote("m.bin");
  *twice.add_paths() = Remote("m.bin");
  auto both = Drain<mirrend::VFSGetResponse>(session_, twice, &mirrend::VFSService::Stub::Get);
  ASSERT_TRUE(both.status.ok());
  ASSERT_EQ(both.messages.size(), 2u);
  for (const auto& m : both.messages) EXPECT_EQ(m.events(0).path().local(), mine);
  EXPECT_EQ(synctest::ReadFile(mine), "new model bytes");
  EXPECT_EQ(StorageGets(), 1u);
}

TEST_F(VFSServiceTest, AFailedDeleteIsAnErrorEventWithTheStatusTextAndTheStreamEndsCleanly) {
  mirrend::VFSDeleteRequest req;
  *req.mutable_target() = Target();
  *req.add_paths() = Remote("never-cached.bin");
  *req.add_paths() = Remote("../escape");
  // Both paths fail, each for its own reason, and the stream still ends ok because failures are
  // reported per path.
  auto got = Drain<mirrend::VFSDeleteResponse>(session_, req, &mirrend::VFSService::Stub::Delete);
  ASSERT_TRUE(got.status.ok()) << got.status.error_message();
  ASSERT_EQ(got.messages.size(), 2u);
  std::map<std::string, mirrend::VFSDeleteFileEvent> by_name;
  for (const auto& m : got.messages) by_name[m.events(0).path().remote()] = m.events(0);
  EXPECT_EQ(by_name["never-cached.bin"].status(), "error");
  EXPECT_EQ(by_name["never-cached.bin"].detail(), "rpc error: code = NotFound desc = file not found");
  EXPECT_EQ(by_name["never-cached.bin"].path().object_id(), obj_);
  EXPECT_EQ(by_name["../escape"].status(), "error");
  // Only the code and the start of the text are compared; the rest of the detail is left open and
  // printed if the check fails.
  EXPECT_EQ(by_name["../escape"].detail().rfind("rpc error: code = FailedPrecondition desc = ", 0), 0u)
      << by_name["../escape"].detail();

  // A request without paths ends at once, without a message.
  mirrend::VFSDeleteRequest empty;
  *empty.mutable_target() = Target();
  auto none = Drain<mirrend::VFSDeleteResponse>(session_, empty, &mirrend::VFSService::Stub::Delete);
  EXPECT_TRUE(none.status.ok());
  EXPECT_TRUE(none.messages.empty());
}

// Threads of this process now.
size_t ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The value follows the eight characters of the label. From a line with "Threads:", a tab and
    // 12, substr(8) gives the tab and 12, and stoul skips the tab and returns 12.
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  // Reached when the file cannot be read or has no such line.
  return 0;
}

// Opens the gate when the test body ends, before its pending calls are
// waited for.
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.Open(); }
};

// Holds a put of 3000 paths at the gate and checks that the extra paths queue instead of taking
// threads, and that another service on the same server still answers meanwhile.
TEST_F(VFSServiceTest, APutOfThousandsOfPathsRunsOnAFewThreadsAndTheDaemonKeepsAnswering) {
  constexpr size_t kPaths = 3000;
  mirrend::VFSPutRequest req;
  *req.mutable_target() = Target();
  for (size_t i = 0; i < kPaths; ++i) {
    auto* p = req.add_paths();
    p->set_object_id(obj_);
    p->set_remote("f/" + std::to_string(i) + ".bin");
    p->set_local(Local("content " + std::to_string(i)).string());
  }
  backend_->ClearHttpRequests();
  // Taken once the server is up but before the put, so the later bounds measure what the put adds.
  const size_t before = ThreadCount();
  Hold();
  auto put = std::async(std::launch::async,
                        [&] { return Drain<mirrend::VFSPutResponse>(session_, req, &mirrend::VFSService::Stub::Put); });
  // Declared after the future so that it is destroyed first. The destructor of a future from
  // std::async waits for its task, so if an ASSERT leaves the test early, the gate must open
  // before that wait or the put would stay held.
  OpenAtEnd open_at_end{gate_};
  // Every path is taken; a few transfers wait at the gate on their workers,
  // the others wait for a worker.
  ASSERT_TRUE(Eventually([&] { return vfs_.WaitingPaths() == kPaths; }));
  // Each worker holds one transfer at the gate, so the remaining paths must be in the queue.
  ASSERT_TRUE(Eventually([&] { return vfs_.QueuedTransfers() == kPaths - kTransferWorkers; }));
  // The extra 16 leaves room for threads beside the workers, such as the one running the put. One
  // thread per path would exceed the bound by far.
  EXPECT_LE(ThreadCount(), before + kTransferWorkers + 16);
  grpc::ClientContext vc;
  // A short deadline makes a blocked daemon fail here instead of stalling the test. No session
  // metadata is sent with this call.
  vc.set_deadline(std::chrono::system_clock::now() + 10s);
  mirrend::GetVersionResponse version;
  auto st = system_stub_->GetVersion(&vc, {}, &version);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(version.version().empty());
  gate_.Open();

  auto got = put.get();
  ASSERT_TRUE(got.status.ok()) << got.status.error_message();
  ASSERT_EQ(got.messages.size(), kPaths);
  // With kPaths messages of one event each, a set of the same size proves that no path was
  // reported twice or left out.
  std::set<std::string> names;
  for (const auto& m : got.messages) {
    ASSERT_EQ(m.events_size(), 1);
    EXPECT_EQ(m.events(0).status(), "ok") << m.events(0).detail();
    names.insert(m.events(0).path().remote());
  }
  EXPECT_EQ(names.size(), kPaths);
  size_t puts = 0;
  for (const auto& r : backend_->HttpRequests()) puts += r.method == "PUT";
  // Exactly one upload per path, so none was skipped or sent twice.
  EXPECT_EQ(puts, kPaths);
  EXPECT_TRUE(Eventually([&] { return vfs_.RunningTransfers() == 0; }));
  EXPECT_LE(ThreadCount(), before + kTransferWorkers + 16);
  // Every digest is recorded: a get of each answers from the cache.
  backend_->ClearHttpRequests();
  mirrend::VFSGetRequest get;
  *get.mutable_target() = Target();
  // A step of 97 samples 31 paths, from 0 to 2910, instead of asking for all 3000.
  for (size_t i = 0; i < kPaths; i += 97) *get.add_paths() = Remote("f/" + std::to_string(i) + ".bin");
  auto back = Drain<mirrend::VFSGetResponse>(session_, get, &mirrend::VFSService::Stub::Get);
  ASSERT_TRUE(back.status.ok());
  ASSERT_EQ(back.messages.size(), static_cast<size_t>(get.paths_size()));
  for (const auto& m : back.messages) EXPECT_EQ(m.events(0).status(), "ok") << m.events(0).detail();
  EXPECT_EQ(StorageGets(), 0u);
}

TEST_F(VFSServiceTest, ACancelledPutDropsItsQueuedPathsAtOnceAndJoinedRequestsHearWhy) {
  // Has to be larger than kTransferWorkers, so that some paths, the last one among them, are still
  // queued when the put is cancelled.
  constexpr size_t kPaths = 40;
  mirrend::VFSPutRequest req;
  *req.mutable_target() = Target();
  for (size_t i = 0; i < kPaths; ++i) {
    auto* p = req.add_paths();
    p->set_object_id(obj_);
    p->set_remote("q/" + std::to_string(i));
    p->set_local(Local("queued " + std::to_string(i)).string());
  }
  // Another request for the last path, which will wait for a worker.
  mirrend::VFSPutRequest same;
  *same.mutable_target() = Target();
  *same.add_paths() = req.paths(kPaths - 1);

  Hold();
  grpc::ClientContext ctx;
  Meta(ctx, session_);
  auto reader = stub_->Put(&ctx, req);
  // Declared before open_at_end and filled later, so that on an early exit the gate opens before
  // this future's destructor waits for its call.
  std::future<Streamed<mirrend::VFSPutResponse>> joined;
  OpenAtEnd open_at_end{gate_};
  ASSERT_TRUE(Eventually([&] { return vfs_.WaitingPaths() == kPaths; }));
  ASSERT_TRUE(Eventually([&] { return vfs_.QueuedTransfers() == kPaths - kTransferWorkers; }));
  // Started only once the queue has settled, so this request joins the queued transfer of the last
  // path instead of starting one of its own.
  joined = std::async(std::launch::async,
                      [&] { return Drain<mirrend::VFSPutResponse>(session_, same, &mirrend::VFSService::Stub::Put); });
  ASSERT_TRUE(Eventually([&] { return vfs_.WaitingPaths() == kPaths + 1; }));

  // TryCancel only asks for cancellation and returns at once, so its effect has to be polled for.
  ctx.TryCancel();
  // The queued transfers end now, while the ones at the gate still run.
  ASSERT_TRUE(Eventually([&] { return vfs_.RunningTransfers() == kTransferWorkers; }));
  EXPECT_EQ(vfs_.QueuedTransfers(), 0u);
  auto heard = joined.get();
  // The joined request was not cancelled itself, so its stream ends ok and the lost transfer shows
  // up as an error event.
  ASSERT_TRUE(heard.status.ok()) << heard.status.error_message();
  ASSERT_EQ(heard.messages.size(), 1u);
  EXPECT_EQ(heard.messages[0].events(0).status(), "error");
  EXPECT_EQ(heard.messages[0].events(0).detail(), "rpc error: code = Canceled desc = context canceled");

  gate_.Open();
  mirrend::VFSPutResponse msg;
  // Reads off whatever arrived before the cancellation took effect. How many messages that is
  // depends on timing, so they are not counted.
  while (reader->Read(&msg)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(Eventually([&] { return vfs_.RunningTransfers() == 0; }));
  // None of the dropped paths reached the backend.
  EXPECT_LE(backend_->Calls().Calls("/core.VFSService/Upload").size(), kTransferWorkers);
}

}  // namespace
}  // namespace mirr::server
