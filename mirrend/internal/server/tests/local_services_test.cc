// Digest, locate and IPC services against a real gRPC server on loopback.
#include "mirr/server/local_services.h"
#include "eventually.h"
#include "mirr/ipc/bus.h"
#include "mirr/server/locate.h"
#include "srvc/base/base64.h"
#include "srvc/base/testing/temp_dir.h"

#include <xxhash.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace mirr::server {
namespace {

class LocalServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&digest_);
    builder.RegisterService(&filesystem_);
    builder.RegisterService(&ipc_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
  }
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now() + 2s); }

  static void WithSession(grpc::ClientContext& ctx, const std::string& client = "tester") {
    ctx.AddMetadata("qv-session-client", client);
    ctx.AddMetadata("qv-session-api", "http://127.0.0.1:1");
    ctx.AddMetadata("qv-session-grpc-api", "http://127.0.0.1:1");
    ctx.AddMetadata("qv-session-account", "a@example.com");
  }

  std::string Write(const std::string& name, const std::string& content) {
    auto p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  grpc::Status Calc(const std::string& path, std::string* digest) {
    auto stub = mirrend::DigestService::NewStub(channel_);
    grpc::ClientContext ctx;
    mirrend::CalculateDigestRequest req;
    req.set_path(path);
    mirrend::CalculateDigestResponse resp;
    auto st = stub->Calculate(&ctx, req, &resp);
    *digest = resp.digest();
    return st;
  }
  grpc::Status MatchCall(const std::string& path, const std::string& digest, bool* result) {
    auto stub = mirrend::DigestService::NewStub(channel_);
    grpc::ClientContext ctx;
    mirrend::MatchDigestRequest req;
    req.set_path(path);
    req.set_digest(digest);
    mirrend::MatchDigestResponse resp;
    auto st = stub->Match(&ctx, req, &resp);
    *result = resp.result();
    return st;
  }

  srvc::base::TempDir temp_{"mirr-local"};
  const fs::path dir_ = temp_.path();
  DigestServer digest_;
  FilesystemServer filesystem_;
  IPCServer ipc_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(LocalServicesTest, DigestKnownVectors) {
  struct Case {
    std::string content, digest;
  };
  for (const auto& c : {Case{"abc", "CAMSChCZk9zr2p6L3kQ="}, Case{"", "EgsQmdPjjvXmtqPvAQ=="}}) {
    auto path = Write("f" + std::to_string(c.content.size()), c.content);
    std::string digest;
    ASSERT_TRUE(Calc(path, &digest).ok());
    EXPECT_EQ(digest, c.digest);
    bool match = false;
    ASSERT_TRUE(MatchCall(path, digest, &match).ok());
    EXPECT_TRUE(match);
  }
}

TEST_F(LocalServicesTest, DigestChunksAtTheHundredMiBBoundary) {
  // Sparse files: no disk space, all zero bytes.
  auto sized = [&](const std::string& name, off_t size) {
    auto p = (dir_ / name).string();
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p;
  };
  auto decode = [](const std::string& digest) {
    mirrend::ContentDigest d;
    auto bytes = srvc::base::Base64Decode(digest);
    EXPECT_TRUE(bytes.ok());
    EXPECT_TRUE(d.ParseFromString(*bytes));
    return d;
  };
  std::string small, large;
  ASSERT_TRUE(Calc(sized("small", kLargeFile - 1), &small).ok());
  ASSERT_TRUE(Calc(sized("large", kLargeFile), &large).ok());
  auto ds = decode(small), dl = decode(large);
  ASSERT_EQ(ds.chunks_size(), 1);
  EXPECT_EQ(ds.chunks(0).length(), 0);
  ASSERT_EQ(dl.chunks_size(), 2);
  EXPECT_EQ(dl.chunks(0).length(), 10);
  EXPECT_EQ(dl.chunks(1).length(), 0);
  EXPECT_EQ(dl.size(), kLargeFile);

  // The whole-file hash equals a one-shot hash of the same bytes.
  std::string zeros(kLargeFile, '\0');
  EXPECT_EQ(dl.chunks(1).hash(), XXH64(zeros.data(), zeros.size(), 0));
  EXPECT_EQ(dl.chunks(0).hash(), XXH64(zeros.data(), 10 * kMiB, 0));

  // A large file that differs only after its first 10 MiB: prefix agrees, whole does not.
  auto other = sized("other", kLargeFile);
  {
    int fd = ::open(other.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, "x", 1, 50 * kMiB), 1);
    ::close(fd);
  }
  bool match = true;
  ASSERT_TRUE(MatchCall(other, large, &match).ok());
  EXPECT_FALSE(match);

  // A digest whose earlier chunk is cached: the later chunk is still the hash
  // of the file from its first byte (a fresh daemon-side state must catch up).
  DigestCache cache;
  auto path = sized("again", kLargeFile);
  auto first = cache.Calculate(path);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, large);
  // Chunks 10, 5, 0: the first is cached from Calculate, the other two are not.
  mirrend::ContentDigest three;
  three.set_size(kLargeFile);
  auto* c = three.add_chunks();
  c->set_length(10);
  c->set_hash(dl.chunks(0).hash());
  c = three.add_chunks();
  c->set_length(5);
  c->set_hash(XXH64(zeros.data(), 15 * kMiB, 0));
  three.add_chunks()->set_hash(dl.chunks(1).hash());
  auto m = cache.Match(path, srvc::base::Base64Encode(three.SerializeAsString()));
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(*m);
}

// Layouts other than the two that Calculate makes: each chunk's hash is that
// of the file from byte 0 through the chunk's end, also where the chunk ends
// before bytes already read for an earlier chunk, and what a Match stores
// under a chunk's key serves the later calls. Run in order on one cache.
TEST_F(LocalServicesTest, DigestMatchHashesEveryChunkFromTheFirstByte) {
  std::string content(3 * kMiB, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4093);
  auto path = Write("three", content);
  const uint64_t whole = XXH64(content.data(), content.size(), 0);
  const uint64_t first = XXH64(content.data(), kMiB, 0);
  struct Chunk {
    int64_t length;
    uint64_t hash;
  };
  struct Case {
    std::vector<Chunk> chunks;
    bool match;
  };
  const std::vector<Case> cases = {
      {{{0, whole}, {1, first}}, true},  // ends before what the first chunk read
      {{{1, first}, {0, whole}}, true},  // the same keys, now from the cache
      {{{1, whole}}, false},
      {{{int64_t{1} << 50, whole}}, true},  // ends beyond the file
      {{{2, XXH64(content.data(), 2 * kMiB, 0)}, {INT64_MAX, whole}}, true},
  };
  DigestCache cache;
  for (size_t i = 0; i < cases.size(); ++i) {
    mirrend::ContentDigest digest;
    digest.set_size(static_cast<int64_t>(content.size()));
    for (const auto& c : cases[i].chunks) {
      auto* chunk = digest.add_chunks();
      chunk->set_length(c.length);
      chunk->set_hash(c.hash);
    }
    auto m = cache.Match(path, srvc::base::Base64Encode(digest.SerializeAsString()));
    ASSERT_TRUE(m.ok()) << i;
    EXPECT_EQ(*m, cases[i].match) << i;
  }
}

TEST_F(LocalServicesTest, DigestCacheFollowsTheFileNotTheSecond) {
  auto path = Write("f", "first content");
  std::string d1, d2, d3;
  ASSERT_TRUE(Calc(path, &d1).ok());
  // Rewritten within the same second, same size: must be hashed again.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  Write("f", "other content");
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_nsec = (st.st_mtim.tv_nsec + 1) % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_TRUE(Calc(path, &d2).ok());
  EXPECT_NE(d1, d2);

  // Same size and the very same time stamp: the cached hash answers without
  // reading, so the stale digest comes back.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  Write("f", "third content");
  timespec same[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), same, 0), 0);
  ASSERT_TRUE(Calc(path, &d3).ok());
  EXPECT_EQ(d2, d3);
}

TEST_F(LocalServicesTest, DigestFailuresAndMismatches) {
  auto path = Write("f", "abc");
  std::string digest;
  // Missing file: an error, not false.
  auto st = Calc((dir_ / "missing").string(), &digest);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_NE(st.error_message().find("no such file or directory"), std::string::npos);
  bool match = true;
  EXPECT_EQ(MatchCall((dir_ / "missing").string(), "CAMSChCZk9zr2p6L3kQ=", &match).error_code(),
            grpc::StatusCode::UNKNOWN);
  // Not Base64: the decoding error, whatever the file.
  st = MatchCall(path, "not base64!", &match);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_NE(st.error_message().find("illegal base64 data"), std::string::npos);
  // Size off by one: false.
  mirrend::ContentDigest d;
  d.set_size(4);
  ASSERT_TRUE(MatchCall(path, srvc::base::Base64Encode(d.SerializeAsString()), &match).ok());
  EXPECT_FALSE(match);
  // A digest without chunks matches any file of its size.
  d.set_size(3);
  ASSERT_TRUE(MatchCall(path, srvc::base::Base64Encode(d.SerializeAsString()), &match).ok());
  EXPECT_TRUE(match);
  // A FIFO is refused instead of being read forever.
  auto fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  st = Calc(fifo, &digest);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_NE(st.error_message().find("not a regular file"), std::string::npos);
}

std::vector<std::pair<std::string, bool>> LocateAll(const std::shared_ptr<grpc::Channel>& ch, const std::string& root,
                                                    const std::string& query, grpc::Status* status) {
  auto stub = mirrend::FilesystemService::NewStub(ch);
  grpc::ClientContext ctx;
  ctx.AddMetadata("qv-session-client", "c");
  ctx.AddMetadata("qv-session-api", "a");
  ctx.AddMetadata("qv-session-grpc-api", "g");
  ctx.AddMetadata("qv-session-account", "x");
  mirrend::LocateFilesystemRequest req;
  req.set_root_path(root);
  req.set_query(query);
  auto reader = stub->Locate(&ctx, req);
  std::vector<std::pair<std::string, bool>> out;
  mirrend::LocateFilesystemResponse item;
  while (reader->Read(&item)) out.emplace_back(item.path(), item.is_dir());
  *status = reader->Finish();
  return out;
}

TEST_F(LocalServicesTest, LocateWalksInByteOrderWithoutFollowingLinks) {
  fs::create_directories(dir_ / "b");
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "B");
  Write("a/x", "");
  Write("b/x", "");
  fs::create_directory_symlink(dir_ / "a", dir_ / "link");
  const std::string root = dir_.string();
  grpc::Status st;
  auto items = LocateAll(channel_, root + "/", "", &st);
  ASSERT_TRUE(st.ok()) << st.error_message();
  std::vector<std::pair<std::string, bool>> want = {
      {root + "/", true},  {root + "/B", true},    {root + "/a", true},     {root + "/a/x", false},
      {root + "/b", true}, {root + "/b/x", false}, {root + "/link", false},
  };
  EXPECT_EQ(items, want);

  auto only_x = LocateAll(channel_, root, "/x", &st);
  ASSERT_EQ(only_x.size(), 2u);
  EXPECT_EQ(only_x[0].first, root + "/a/x");

  // A symbolic link as root is reported and not descended.
  auto via_link = LocateAll(channel_, root + "/link", "", &st);
  ASSERT_EQ(via_link.size(), 1u);
  EXPECT_FALSE(via_link[0].second);

  EXPECT_TRUE(LocateAll(channel_, root + "/missing", "", &st).empty());
  EXPECT_TRUE(st.ok());
}

TEST_F(LocalServicesTest, LocateNeedsASessionAndStopsWhenCancelled) {
  auto stub = mirrend::FilesystemService::NewStub(channel_);
  {
    grpc::ClientContext ctx;
    mirrend::LocateFilesystemRequest req;
    req.set_root_path(dir_.string());
    auto reader = stub->Locate(&ctx, req);
    mirrend::LocateFilesystemResponse item;
    EXPECT_FALSE(reader->Read(&item));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  }
  int n = 0;
  auto st = Locate(
      "/usr", "", [&](const std::string&, bool) { return ++n < 1000000; }, [&] { return n >= 5; });
  EXPECT_EQ(st.error().Code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(n, 5);
}

TEST_F(LocalServicesTest, IPCEchoOrderAndSender) {
  auto stub = mirrend::IPCService::NewStub(channel_);
  grpc::ClientContext sub1, sub2;
  mirrend::IPCSubscribeRequest sreq;
  sreq.set_topic("t");
  auto r1 = stub->Subscribe(&sub1, sreq);  // no session needed
  auto r2 = stub->Subscribe(&sub2, sreq);
  ASSERT_TRUE(Eventually([] { return ipc::GlobalIPCBus().Subscribers("t") == 2; }))
      << ipc::GlobalIPCBus().Subscribers("t") << " subscribers";

  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext ctx;
    WithSession(ctx, "publisher");
    mirrend::IPCPublishRequest req;
    req.mutable_message()->set_topic("t");
    req.mutable_message()->set_body(std::to_string(i));
    if (i == 2) req.mutable_message()->set_sender_id("explicit");
    mirrend::IPCPublishResponse resp;
    ASSERT_TRUE(stub->Publish(&ctx, req, &resp).ok());
    EXPECT_TRUE(resp.result());
  }
  for (auto* r : {r1.get(), r2.get()}) {
    for (int i = 0; i < 3; ++i) {
      mirrend::IPCMessage m;
      ASSERT_TRUE(r->Read(&m));
      EXPECT_EQ(m.body(), std::to_string(i));
      EXPECT_EQ(m.sender_id(), i == 2 ? "explicit" : "publisher");
    }
  }
  sub1.TryCancel();
  sub2.TryCancel();
  r1->Finish();
  r2->Finish();
  EXPECT_TRUE(Eventually([] { return ipc::GlobalIPCBus().Subscribers("t") == 0; }))
      << ipc::GlobalIPCBus().Subscribers("t") << " subscribers";

  // Without a message or a session: refused before the bus.
  grpc::ClientContext bare;
  WithSession(bare);
  mirrend::IPCPublishResponse resp;
  EXPECT_EQ(stub->Publish(&bare, mirrend::IPCPublishRequest(), &resp).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  grpc::ClientContext none;
  mirrend::IPCPublishRequest req;
  req.mutable_message()->set_topic("t");
  EXPECT_EQ(stub->Publish(&none, req, &resp).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
}

// A path is what the system sees up to its first NUL: another file than the
// one named (or, for Locate, a walk that re-enters the same folder forever).
TEST_F(LocalServicesTest, ClientPathsWithANulAreRefused) {
  fs::create_directories(dir_ / "sub");
  auto file = Write("f", "abc");
  const std::string nul("\0", 1);
  std::string digest;
  for (const std::string& path : {file + nul + "other", dir_.string() + nul + "/sub", nul}) {
    auto st = Calc(path, &digest);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
    EXPECT_EQ(st.error_message(), "invalid path: the path contains a NUL byte");
    bool match = true;
    EXPECT_EQ(MatchCall(path, "CAMSChCZk9zr2p6L3kQ=", &match).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    grpc::Status located;
    EXPECT_TRUE(LocateAll(channel_, path, "", &located).empty());
    EXPECT_EQ(located.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(located.error_message(), "invalid root_path: the path contains a NUL byte");
  }
  // The daemon is still serving.
  ASSERT_TRUE(Calc(file, &digest).ok());
  EXPECT_EQ(digest, "CAMSChCZk9zr2p6L3kQ=");
}

// Whatever paths and chunk layouts clients ask about, the cache keeps a
// bounded number of paths and hashes, and forgets an earlier state of a file.
TEST_F(LocalServicesTest, DigestCacheStaysWithinItsLimits) {
  DigestCache cache(DigestCache::Limits{2, 4});
  std::string content(3 * kMiB, 'x');
  auto path = Write("big", content);
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(cache.Calculate(Write(name, name)).ok());
  EXPECT_EQ(cache.Paths(), 2u);
  for (int64_t length = 1; length <= 40; ++length) {
    mirrend::ContentDigest d;
    d.set_size(static_cast<int64_t>(content.size()));
    auto* c = d.add_chunks();
    c->set_length(length);
    c->set_hash(XXH64(content.data(), std::min<int64_t>(length, 3) * kMiB, 0));
    auto m = cache.Match(path, srvc::base::Base64Encode(d.SerializeAsString()));
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(*m) << length;
  }
  EXPECT_EQ(cache.Paths(), 2u);
  EXPECT_LE(cache.Hashes(), 4u + 1u);  // this path's layouts, and one hash of the other path
  // The file changes: its old hashes go, the new state is hashed.
  Write("big", std::string(3 * kMiB, 'y'));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto d = cache.Calculate(path);
  ASSERT_TRUE(d.ok());
  EXPECT_LE(cache.Hashes(), 2u);
}

// A cancelled digest of a large file stops at the next block, caches nothing,
// and a later call hashes the whole file.
TEST_F(LocalServicesTest, CancelledCalculateStopsBetweenBlocks) {
  auto path = (dir_ / "huge").string();
  {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_EQ(::ftruncate(fd, 2 * kLargeFile), 0);  // sparse
    ::close(fd);
  }
  DigestCache cache;
  int asked = 0;
  auto cancelled = cache.Calculate(path, [&] { return ++asked >= 3; });
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().Code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(cache.Hashes(), 0u);
  auto whole = cache.Calculate(path);
  ASSERT_TRUE(whole.ok());
  std::string direct;
  ASSERT_TRUE(Calc(path, &direct).ok());
  EXPECT_EQ(*whole, direct);
}

// Subscribers that wait for messages hold no server thread, and a cancelled
// subscription leaves the bus at once.
TEST_F(LocalServicesTest, IdleSubscriptionsHoldNoThread) {
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  auto stub = mirrend::IPCService::NewStub(channel_);
  constexpr int kSubscribers = 64;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<mirrend::IPCMessage>>> readers;
  // One call first, so that the server's and the channel's own threads exist.
  {
    grpc::ClientContext ctx;
    WithSession(ctx);
    mirrend::IPCPublishRequest req;
    req.mutable_message()->set_topic("idle");
    mirrend::IPCPublishResponse resp;
    ASSERT_TRUE(stub->Publish(&ctx, req, &resp).ok());
  }
  const size_t before = threads();
  mirrend::IPCSubscribeRequest sreq;
  sreq.set_topic("idle");
  for (int i = 0; i < kSubscribers; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    readers.push_back(stub->Subscribe(contexts.back().get(), sreq));
  }
  ASSERT_TRUE(Eventually([] { return ipc::GlobalIPCBus().Subscribers("idle") == static_cast<size_t>(kSubscribers); }))
      << ipc::GlobalIPCBus().Subscribers("idle") << " subscribers";
  EXPECT_LT(threads(), before + kSubscribers / 4) << "threads before: " << before;

  // Every subscriber still receives.
  grpc::ClientContext ctx;
  WithSession(ctx);
  mirrend::IPCPublishRequest req;
  req.mutable_message()->set_topic("idle");
  req.mutable_message()->set_body("wake");
  mirrend::IPCPublishResponse resp;
  ASSERT_TRUE(stub->Publish(&ctx, req, &resp).ok());
  for (auto& r : readers) {
    mirrend::IPCMessage m;
    ASSERT_TRUE(r->Read(&m));
    EXPECT_EQ(m.body(), "wake");
  }
  for (auto& c : contexts) c->TryCancel();
  for (auto& r : readers) EXPECT_EQ(r->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(Eventually([] { return ipc::GlobalIPCBus().Subscribers("idle") == 0; }))
      << ipc::GlobalIPCBus().Subscribers("idle") << " subscribers";
}

TEST_F(LocalServicesTest, IPCBlockedPublisherReleasedByItsOwnCancel) {
  auto stub = mirrend::IPCService::NewStub(channel_);
  grpc::ClientContext sub;
  mirrend::IPCSubscribeRequest sreq;
  sreq.set_topic("stalled");
  auto reader = stub->Subscribe(&sub, sreq);  // never read
  ASSERT_TRUE(Eventually([] { return ipc::GlobalIPCBus().Subscribers("stalled") == 1; }))
      << ipc::GlobalIPCBus().Subscribers("stalled") << " subscribers";
  // Fill the daemon-side queue; the stream's own buffers take a few more.
  std::atomic<bool> blocked_released{false};
  std::thread filler([&] {
    for (int i = 0; i < 400; ++i) {
      grpc::ClientContext ctx;
      WithSession(ctx);
      ctx.set_deadline(std::chrono::system_clock::now() + 500ms);
      mirrend::IPCPublishRequest req;
      req.mutable_message()->set_topic("stalled");
      req.mutable_message()->set_body(std::string(64 * 1024, 'x'));
      mirrend::IPCPublishResponse resp;
      auto st = stub->Publish(&ctx, req, &resp);
      if (!st.ok()) {
        EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
        blocked_released = true;
        return;
      }
    }
  });
  filler.join();
  EXPECT_TRUE(blocked_released);
  // Another topic's publisher is not held forever by the stalled one.
  grpc::ClientContext ctx;
  WithSession(ctx);
  mirrend::IPCPublishRequest req;
  req.mutable_message()->set_topic("free");
  mirrend::IPCPublishResponse resp;
  sub.TryCancel();
  EXPECT_TRUE(stub->Publish(&ctx, req, &resp).ok());
  reader->Finish();
}

}  // namespace
}  // namespace mirr::server
