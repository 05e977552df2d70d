// The storage file cache against the stand-in backend and its presigned
// storage: checked paths, the memo of recent gets on a manual clock, digest
// checks, temporary names and cut downloads.

#include "mirr/database/vfs_cache.h"
#include "backend_fixture.h"
#include "mirr/grpc_client/calls.h"
#include "mirr/web_client/http_client.h"
#include "mirr/web_client/vfs.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>

namespace synctest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStat = "/core.VFSService/Stat";
constexpr const char* kDownload = "/core.VFSService/Download";

class VfsCacheTest : public BackendStoreTest {
 protected:
  void SetUp() override {
    BackendStoreTest::SetUp();
    db::ResetVFSCacheForTest(&clock_);
    mirr::web_client::ResetHTTPClientForTesting(
        mirr::web_client::HttpClientOptions{.retry_wait_min = 1ms, .retry_wait_max = 1ms});
    obj_ = NewId();
  }
  void TearDown() override {
    db::ResetVFSCacheForTest();
    mirr::web_client::ResetHTTPClientForTesting();
    BackendStoreTest::TearDown();
  }

  fs::path Local(const std::string& content) {
    fs::path p = tmp_ / ("local-" + std::to_string(++locals_));
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Another client replaces the remote file, past the cache.
  void RemoteWrite(const std::string& name, const std::string& content) {
    core::VFSUploadRequest r;
    r.set_workspace_id(ws_);
    r.set_repo_name("models");
    r.mutable_path()->set_object_id(obj_);
    r.mutable_path()->set_remote(name);
    auto url = mirr::grpc_client::VFSPresignedUpload(srvc::base::Context::Background(), session_, r);
    ASSERT_TRUE(url.ok());
    ASSERT_TRUE(mirr::web_client::VFSUpload(session_, url->url(), name, Local(content).string()).ok());
  }
  std::string RemoteDigest(const std::string& name) {
    auto blob = backend_->Data().FindFile(ws_, "models", obj_, name);
    return blob ? blob->md5_hex : "<none>";
  }
  std::string RowDigest(const std::string& name) {
    RawDb raw(StorePath(ws_));
    return raw.One("SELECT digest FROM local_vfs_files WHERE name = '" + name + "'");
  }
  size_t StorageGets() {
    size_t n = 0;
    for (const auto& r : backend_->HttpRequests()) n += r.method == "GET" && r.target.rfind("/storage/", 0) == 0;
    return n;
  }
  fs::path Cached(const std::string& name) { return DataDir() / "models" / obj_ / name; }
  std::vector<std::string> TmpFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(DataDir() / "models" / "tmp", ec)) out.push_back(e.path().filename());
    return out;
  }

  srvc::base::ManualClock clock_;
  std::string obj_;
  int locals_ = 0;
  srvc::base::ContextPtr ctx_ = srvc::base::Context::Background();
};

TEST_F(VfsCacheTest, PartsThatLeaveTheirFolderAreRefusedBeforeAnyBackendCallOrFileWork) {
  auto store = Online();
  const std::string id = obj_;
  struct Case {
    std::string repo, object, name;
  } cases[] = {
      {"", id, "a"},
      {".", id, "a"},
      {"..", id, "a"},
      {"a/b", id, "a"},
      {"../x", id, "a"},
      {std::string("r\0x", 3), id, "a"},
      {"models", ".", "a"},
      {"models", "..", "a"},
      {"models", "../../x", "a"},
      {"models", "tmp", "a"},
      {"models", "", "a"},
      {"models", id + "/..", "a"},
      {"models", id, ""},
      {"models", id, "/etc/passwd"},
      {"models", id, "../x"},
      {"models", id, "a/../../x"},
      {"models", id, "a//b"},
      {"models", id, "./a"},
      {"models", id, "a/."},
      {"models", id, "a/"},
      {"models", id, std::string("a\0b", 3)},
      // The store file itself: repository "." and object "." must not reach it.
      {".", ".", ws_ + ".db"},
  };
  const fs::path local = Local("payload");
  for (const auto& c : cases) {
    SCOPED_TRACE("repo=" + c.repo + " object=" + c.object + " name=" + c.name);
    auto put = store.files().Put(ctx_, c.repo, c.object, c.name, local.string());
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().ToStatus().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    auto get = store.files().Get(ctx_, c.repo, c.object, c.name);
    ASSERT_FALSE(get.ok());
    EXPECT_EQ(get.error().ToStatus().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    auto del = store.files().Delete(ctx_, c.repo, c.object, c.name);
    ASSERT_FALSE(del.ok());
    EXPECT_EQ(del.error().ToStatus().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  }
  EXPECT_EQ(backend_->Calls().Calls("/core.VFSService/Upload").size(), 0u);
  EXPECT_EQ(backend_->Calls().Calls(kStat).size() + backend_->Calls().Calls(kDownload).size() +
                backend_->Calls().Calls("/core.VFSService/Delete").size(),
            0u);
  // Nothing but the store file in the data directory.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(DataDir())) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{ws_ + ".db"});

  // Any UUID spelling reaches the canonical folder; folders in the name are kept.
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto p = db::MakeVFSCachePath(DataDir().string(), "models", upper, "sub/dir/a.bin");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->file, (DataDir() / "models" / id / "sub" / "dir" / "a.bin").string());
  EXPECT_EQ(p->repoDir, (DataDir() / "models").string());
}

TEST_F(VfsCacheTest, PutCachesTheCopyAndGetsFollowTheMemoThenTheDigest) {
  auto store = Online();
  auto put = store.files().Put(ctx_, "models", obj_, "sub/a.bin", Local("first").string());
  ASSERT_TRUE(put.ok()) << put.error().Text();
  EXPECT_EQ(*put, Cached("sub/a.bin").string());
  EXPECT_EQ(ReadFile(*put), "first");
  EXPECT_EQ(RowDigest("sub/a.bin"), RemoteDigest("sub/a.bin"));
  EXPECT_TRUE(TmpFiles().empty());

  // A get right after the put asks for the digest (a put leaves no memo) and,
  // the digests being equal, keeps the copy.
  auto get = store.files().Get(ctx_, "models", obj_, "sub/a.bin");
  ASSERT_TRUE(get.ok()) << get.error().Text();
  EXPECT_EQ(*get, *put);
  EXPECT_EQ(backend_->Calls().Count(kStat), 1u);
  EXPECT_EQ(StorageGets(), 0u);

  // Within ten minutes: no backend call and no look at the disk, even though
  // the remote file changed and the copy is gone.
  RemoteWrite("sub/a.bin", "second");
  fs::remove(*put);
  clock_.Advance(db::kVFSRecentGet - 1s);
  get = store.files().Get(ctx_, "models", obj_, "sub/a.bin");
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(backend_->Calls().Count(kStat), 1u);
  EXPECT_FALSE(fs::exists(*put));

  // Ten minutes after the last completed get: the digest differs, so it is
  // downloaded again and the row follows.
  clock_.Advance(1s);
  get = store.files().Get(ctx_, "models", obj_, "sub/a.bin");
  ASSERT_TRUE(get.ok()) << get.error().Text();
  EXPECT_EQ(backend_->Calls().Count(kStat), 2u);
  EXPECT_EQ(StorageGets(), 1u);
  EXPECT_EQ(ReadFile(*get), "second");
  EXPECT_EQ(RowDigest("sub/a.bin"), RemoteDigest("sub/a.bin"));

  // Past the memo, with equal digests but the copy gone from the disk: the
  // file is fetched again rather than a path to nothing answered.
  fs::remove(*get);
  clock_.Advance(db::kVFSRecentGet);
  get = store.files().Get(ctx_, "models", obj_, "sub/a.bin");
  ASSERT_TRUE(get.ok()) << get.error().Text();
  EXPECT_EQ(StorageGets(), 2u);
  EXPECT_EQ(ReadFile(*get), "second");

  // A put over a cached file replaces the copy and the digest.
  put = store.files().Put(ctx_, "models", obj_, "sub/a.bin", Local("third").string());
  ASSERT_TRUE(put.ok());
  EXPECT_EQ(ReadFile(*put), "third");
  EXPECT_EQ(RowDigest("sub/a.bin"), RemoteDigest("sub/a.bin"));
  RawDb raw(StorePath(ws_));
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM local_vfs_files"), "1");
  EXPECT_EQ(raw.One("SELECT repo || '|' || object_id FROM local_vfs_files"), "models|" + obj_);
}

// The cache holds copies of the user's private files: folders 0700, files
// 0600, whatever the process's umask; and a temporary name is only ever made
// new, so a link left at it (the counter starts again with every run) is
// replaced, never written through.
TEST_F(VfsCacheTest, CopiesArePrivateAndALinkAtATemporaryNameIsNeverWrittenThrough) {
  const mode_t mask = ::umask(022);
  auto store = Online();
  const fs::path victim = tmp_ / "victim.txt";
  std::ofstream(victim) << "keep me";
  // A link left at the first temporary name in the folders an earlier run made.
  ::umask(077);
  fs::create_directories(DataDir() / "models" / "tmp");
  ::umask(022);
  fs::create_symlink(victim, DataDir() / "models" / "tmp" / "1");
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };

  fs::path secret = Local("private bytes");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  auto put = store.files().Put(ctx_, "models", obj_, "sub/a.bin", secret.string());
  ASSERT_TRUE(put.ok()) << put.error().Text();
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_EQ(ReadFile(*put), "private bytes");
  RemoteWrite("b.bin", "remote bytes");
  auto get = store.files().Get(ctx_, "models", obj_, "b.bin");
  ASSERT_TRUE(get.ok()) << get.error().Text();
  ::umask(mask);

  const fs::perms file = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(mode(*put), file);
  EXPECT_EQ(mode(*get), file);
  EXPECT_EQ(mode(StorePath(ws_)), file);
  for (const fs::path& dir : {DataDir(), DataDir() / "models", DataDir() / "models" / "tmp",
                              DataDir() / "models" / obj_, DataDir() / "models" / obj_ / "sub"}) {
    EXPECT_EQ(mode(dir), fs::perms::owner_all) << dir;
  }
}

TEST_F(VfsCacheTest, AFileNeverCachedIsDownloadedAndTemporaryNamesCountOnAcrossStores) {
  RemoteWrite("deep/er/b.bin", "remote bytes");
  auto store = Online();
  auto get = store.files().Get(ctx_, "models", obj_, "deep/er/b.bin");
  ASSERT_TRUE(get.ok()) << get.error().Text();
  EXPECT_EQ(*get, Cached("deep/er/b.bin").string());
  EXPECT_EQ(ReadFile(*get), "remote bytes");
  EXPECT_EQ(RowDigest("deep/er/b.bin"), RemoteDigest("deep/er/b.bin"));
  EXPECT_EQ(backend_->Calls().Count(kStat), 0u);
  EXPECT_TRUE(TmpFiles().empty());
  // The download took "1"; another store of the process continues from there.
  auto local_only = MustOpen(db::kLocalOnlyWorkspace);
  (void)local_only;
  EXPECT_EQ(db::MakeUniqueFn(), "2");
  EXPECT_EQ(db::MakeUniqueFn(), "3");
}

TEST_F(VfsCacheTest, ADownloadCutEveryTimeLeavesNoFileNoRowAndNoMemo) {
  RemoteWrite("c.bin", std::string(64 * 1024, 'x'));
  auto store = Online();
  standin::backend::Fault cut;
  cut.stall_after = 1000;
  cut.reset = true;
  backend_->Faults().Plan(standin::backend::Transport::kStorage, "GET /storage", cut, 100);
  auto get = store.files().Get(ctx_, "models", obj_, "c.bin");
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error().ToStatus().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_FALSE(fs::exists(Cached("c.bin")));
  EXPECT_TRUE(TmpFiles().empty());
  EXPECT_EQ(RowDigest("c.bin"), "<none>");

  // The failed get left no memo: the next one downloads.
  backend_->Faults().Clear();
  get = store.files().Get(ctx_, "models", obj_, "c.bin");
  ASSERT_TRUE(get.ok()) << get.error().Text();
  EXPECT_EQ(ReadFile(*get), std::string(64 * 1024, 'x'));
}

TEST_F(VfsCacheTest, DeleteRemovesTheRemoteFileTheCopyAndTheMemoButKeepsTheRow) {
  auto store = Online();
  ASSERT_TRUE(store.files().Put(ctx_, "models", obj_, "d.bin", Local("data").string()).ok());
  ASSERT_TRUE(store.files().Get(ctx_, "models", obj_, "d.bin").ok());  // memo set
  const std::string digest = RowDigest("d.bin");

  ASSERT_TRUE(store.files().Delete(ctx_, "models", obj_, "d.bin").ok());
  EXPECT_EQ(RemoteDigest("d.bin"), "<none>");
  EXPECT_FALSE(fs::exists(Cached("d.bin")));
  EXPECT_EQ(RowDigest("d.bin"), digest);

  // The memo entry went with it: the next get asks the backend, which no
  // longer has the file.
  auto get = store.files().Get(ctx_, "models", obj_, "d.bin");
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error().ToStatus().error_code(), grpc::StatusCode::NOT_FOUND);

  // A remote file that was never cached: deleted remotely, then "file not found".
  RemoteWrite("e.bin", "remote only");
  auto del = store.files().Delete(ctx_, "models", obj_, "e.bin");
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error().ToStatus().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(del.error().ToStatus().error_message(), "file not found");
  EXPECT_EQ(RemoteDigest("e.bin"), "<none>");

  // A refused remote delete changes nothing here.
  ASSERT_TRUE(store.files().Put(ctx_, "models", obj_, "f.bin", Local("keep").string()).ok());
  backend_->Faults().FailNext("/core.VFSService/Delete", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"), 10);
  del = store.files().Delete(ctx_, "models", obj_, "f.bin");
  ASSERT_FALSE(del.ok());
  EXPECT_TRUE(fs::exists(Cached("f.bin")));
}

}  // namespace
}  // namespace synctest
