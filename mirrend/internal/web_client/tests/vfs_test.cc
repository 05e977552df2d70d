/*
 * Tests file uploads and downloads through presigned URLs. The fixture's helpers get such a URL
 * from the backend's state directly, and VFSUpload or VFSDownload then moves the bytes over HTTP.
 * Where a connection has to break at an exact point, a RawServer takes the backend's place, with a
 * handler that receives the connection's index and its socket. Tests that need other retry waits
 * or a manual clock replace the shared HTTP client before starting the transfer. Many checks also
 * list the target's folder, so that a leftover partial file is noticed as well as wrong content.
 */
#include "mirr/web_client/vfs.h"

#include "fixture.h"
#include "raw_server.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <future>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace mirr::web_client {
namespace {

using testing::RawServer;

// Makes n reproducible bytes in which lost or shifted blocks show up. The i / 7 term keeps the
// bytes from repeating every 256: byte 0 is 0, while byte 256 is 36. The sequence repeats after
// 896 bytes, so only a shift by a multiple of that would go unnoticed.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Sorted because directory_iterator gives no fixed order. A folder that does not exist makes it
// throw.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class VfsTest : public testing::BackendTest {
 protected:
  VfsTest() : BackendTest("Files") {}

  // The object id is fixed, so uploads, downloads and the lookups in the backend's data all refer
  // to the same object; the lookups take it from Path("").
  core::VFSRemotePath Path(const std::string& remote) const {
    core::VFSRemotePath p;
    p.set_object_id("0f6a1e3c-0000-4000-8000-000000000001");
    p.set_remote(remote);
    return p;
  }
  // Calls the backend's state without HTTP, so asking for a URL adds nothing to HttpRequests(). A
  // failure is recorded by EXPECT but does not stop the test; the URL returned is then that of an
  // unfilled response.
  std::string UploadUrl(const std::string& remote) {
    core::VFSUploadRequest req;
    req.set_workspace_id(ws_);
    req.set_repo_name("repo");
    *req.mutable_path() = Path(remote);
    core::VFSUploadResponse resp;
    EXPECT_TRUE(backend_.As(backend_.User()).Call(&standin::backend::State::VfsUpload, req, &resp).ok());
    return resp.presigned().url();
  }
  // The counterpart of UploadUrl for reading, with the same workspace, repo and object, so a file
  // stored through one is found through the other.
  std::string DownloadUrl(const std::string& remote) {
    core::VFSDownloadRequest req;
    req.set_workspace_id(ws_);
    req.set_repo_name("repo");
    *req.mutable_path() = Path(remote);
    core::VFSDownloadResponse resp;
    EXPECT_TRUE(backend_.As(backend_.User()).Call(&standin::backend::State::VfsDownload, req, &resp).ok());
    return resp.presigned().url();
  }
};

TEST_F(VfsTest, UploadThenDownloadIntoNewFoldersAndOverAnOldFile) {
  // Large enough for the client to ask for "100 Continue" first.
  const std::string content = Pattern(3 * 1024 * 1024 + 17);
  const fs::path local = root_ / "upload.bin";
  testing::WriteFile(local, content);

  auto up = VFSUpload(session_, UploadUrl("models/a.bin"), "models/a.bin", local.string());
  ASSERT_TRUE(up.ok()) << up.error().Text();
  auto stored = backend_.Data().FindFile(ws_, "repo", Path("").object_id(), "models/a.bin");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->bytes, content);
  EXPECT_EQ(up->Name, "models/a.bin");
  EXPECT_EQ(up->Digest, stored->md5_hex);  // the ETag without its quotes

  // None of the folders below root_ exist yet; the download has to create them.
  const fs::path target = root_ / "cache" / "repo" / "obj" / "a.bin";
  auto down = VFSDownload(session_, DownloadUrl("models/a.bin"), "models/a.bin", target.string());
  ASSERT_TRUE(down.ok()) << down.error().Text();
  EXPECT_EQ(testing::ReadFile(target), content);
  EXPECT_EQ(down->Digest, stored->md5_hex);
  EXPECT_EQ(down->Size, static_cast<int64_t>(content.size()));
  // The target is the only entry, so no temporary file was left beside it.
  EXPECT_EQ(Entries(target.parent_path()), std::vector<std::string>{"a.bin"});
  struct stat st {};
  ASSERT_EQ(::stat(target.parent_path().c_str(), &st), 0);
  // The user's alone, whatever the umask.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The file is readable and writable by its owner alone, matching the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Over an existing, longer file: its content is replaced whole.
  testing::WriteFile(target, std::string(content.size() * 2, 'x'));
  // Five bytes now replace a file of more than six million. Writing over the old file without
  // truncating it would leave its tail behind.
  testing::WriteFile(local, "small");
  ASSERT_TRUE(VFSUpload(session_, UploadUrl("models/a.bin"), "models/a.bin", local.string()).ok());
  ASSERT_TRUE(VFSDownload(session_, DownloadUrl("models/a.bin"), "models/a.bin", target.string()).ok());
  EXPECT_EQ(testing::ReadFile(target), "small");

  // Presigned URLs carry their own authorization: nothing of the session.
  auto requests = backend_.HttpRequests();
  // Upload, download, upload, download: one request for each transfer.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.count("authorization"), 0u) << r.method << " " << r.target;
    EXPECT_EQ(r.headers.count("qv-client-id"), 0u);
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].body_size, content.size());
}

TEST_F(VfsTest, ManyThreadsTransferAtOnceThroughTheSharedClient) {
  // Each thread uploads and reads back files of its own, all through the one
  // process-wide client and its kept connections.
  constexpr int kThreads = 32, kFiles = 30;
  // Each future yields an empty string on success or a description of the first problem, so the
  // checks run on the main thread.
  std::vector<std::future<std::string>> runs;
  for (int t = 0; t < kThreads; ++t) {
    runs.push_back(std::async(std::launch::async, [&, t]() -> std::string {
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = "t" + std::to_string(t) + "/" + std::to_string(i);
        // Starting with the name makes each content unique, so bytes delivered to the wrong thread
        // are detected. For i = 0 the pattern is empty and the content is just the name.
        const std::string content = name + Pattern(static_cast<size_t>(i) * 37);
        const fs::path local = root_ / ("up-" + std::to_string(t) + "-" + std::to_string(i));
        testing::WriteFile(local, content);
        auto up = VFSUpload(session_, UploadUrl(name), name, local.string());
        if (!up.ok()) return name + ": " + up.error().Text();
        const fs::path back = root_ / "back" / name;
        auto down = VFSDownload(session_, DownloadUrl(name), name, back.string());
        if (!down.ok()) return name + ": " + down.error().Text();
        if (testing::ReadFile(back) != content) return name + ": other bytes came back";
      }
      return "";
    }));
  }
  for (auto& r : runs) EXPECT_EQ(r.get(), "");
  // 32 threads times 30 files times 2 transfers is 1920 requests, so no transfer was repeated on
  // the way.
  EXPECT_EQ(backend_.HttpRequests().size(), size_t{kThreads} * kFiles * 2);
}

TEST_F(VfsTest, ARefusedTransferIsTheMappedStatusWithoutPrefixAndLeavesTheTargetAlone) {
  const fs::path target = root_ / "keep" / "file.bin";
  fs::create_directories(target.parent_path());
  testing::WriteFile(target, "old content");
  // A key the backend never signed.
  auto down = VFSDownload(session_, backend_.HttpUrl() + "/storage/0000forged", "x", target.string());
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().ToStatus().error_code(), grpc::StatusCode::PERMISSION_DENIED);
  // The storage's message comes through bare, unlike the "err_backend:" form that a broken
  // connection gives further down.
  EXPECT_EQ(down.error().ToStatus().error_message(), "invalid presigned URL");
  EXPECT_EQ(testing::ReadFile(target), "old content");
  // The failed download left no partial file next to the old one.
  EXPECT_EQ(Entries(target.parent_path()), std::vector<std::string>{"file.bin"});

  const fs::path local = root_ / "up.bin";
  testing::WriteFile(local, "data");
  auto forged = VFSUpload(session_, backend_.HttpUrl() + "/storage/forged", "x", local.string());
  ASSERT_FALSE(forged.ok());
  EXPECT_EQ(forged.error().ToStatus().error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(forged.error().ToStatus().error_message(), "invalid presigned URL");
}

TEST_F(VfsTest, AnUploadWhoseFirstConnectionDropsSendsTheWholeFileAgain) {
  const std::string content = Pattern(2 * 1024 * 1024 + 5);
  // Guards received, which the server's handler writes while the test body runs separately.
  std::mutex mu;
  std::string received;
  RawServer storage([&](int index, int fd) {
    if (index == 0) {
      // Reads about 64 KiB of a body just over 2 MiB, so the client is cut off in the middle of
      // sending. The second attempt must start from the beginning of the file and not from where
      // the first one stopped.
      auto part = testing::ReadRequest(fd, 64 * 1024);  // a part of the body, then the connection dies
      EXPECT_FALSE(part.complete);
      testing::Reset(fd);
      return;
    }
    auto req = testing::ReadRequest(fd);
    {
      std::lock_guard lock(mu);
      received = req.body;
    }
    // The ETag has doubled quotes on purpose: the digest expected below has lost all of them, not
    // just one pair.
    testing::WriteAll(fd, "HTTP/1.1 200 OK\r\nETag: \"\"d41d8cd9\"\"\r\nContent-Length: 0\r\n\r\n");
  });
  // Must come before the upload, so that the retry waits one millisecond.
  ResetHTTPClientForTesting(HttpClientOptions{.retry_wait_min = 1ms, .retry_wait_max = 1ms});
  const fs::path local = root_ / "big.bin";
  testing::WriteFile(local, content);
  auto up = VFSUpload(session_, storage.Url("/storage/key?X-Signature=abc"), "big.bin", local.string());
  ASSERT_TRUE(up.ok()) << up.error().Text();
  EXPECT_EQ(storage.Accepted(), 2);
  std::lock_guard lock(mu);
  EXPECT_EQ(received.size(), content.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(received == content);
  EXPECT_EQ(up->Digest, "d41d8cd9");
  // More than 2 MiB were sent, so for an upload Size is not the length of the local file.
  EXPECT_EQ(up->Size, 0);
}

TEST_F(VfsTest, StorageThatDropsTheFirstUploadStoresTheWholeFileFromTheSecond) {
  const std::string content = Pattern(1024 * 1024 + 3);
  const fs::path local = root_ / "again.bin";
  testing::WriteFile(local, content);
  // Runs once with an orderly close and once with a reset, since a client sees the two as
  // different errors and has to retry after both.
  for (bool reset : {false, true}) {
    standin::backend::Fault drop;
    drop.close = !reset;
    drop.reset = reset;
    backend_.Faults().Plan(standin::backend::Transport::kStorage, "PUT /storage", drop);
    auto up = VFSUpload(session_, UploadUrl("again.bin"), "again.bin", local.string());
    ASSERT_TRUE(up.ok()) << up.error().Text();
    auto stored = backend_.Data().FindFile(ws_, "repo", Path("").object_id(), "again.bin");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->bytes == content);
    EXPECT_EQ(up->Digest, stored->md5_hex);
    // The count runs on across rounds: 1 after the close and 2 after the reset. This proves that
    // the fault really struck in each round.
    EXPECT_EQ(backend_.Faults().Fired(standin::backend::Transport::kStorage, "PUT /storage"), reset ? 2 : 1);
  }
}

TEST_F(VfsTest, ADownloadCutShortNeverReplacesTheTarget) {
  const std::string content = Pattern(256 * 1024);
  // Promises the full 262144 bytes, which is how the client can tell that a shorter body was cut
  // off. Both servers below use it.
  const std::string head =
      "HTTP/1.1 200 OK\r\nETag: \"abc\"\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n";
  // First connection: half the body, then a reset. Second: all of it.
  RawServer flaky([&](int index, int fd) {
    testing::ReadRequest(fd);
    if (index == 0) {
      testing::WriteAll(fd, head + content.substr(0, content.size() / 2));
      testing::Reset(fd);
      return;
    }
    testing::WriteAll(fd, head + content);
  });
  ResetHTTPClientForTesting(HttpClientOptions{.retry_wait_min = 1ms, .retry_wait_max = 1ms});
  const fs::path target = root_ / "dl" / "file.bin";
  auto ok = VFSDownload(session_, flaky.Url("/k"), "file.bin", target.string());
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_TRUE(testing::ReadFile(target) == content);
  EXPECT_EQ(ok->Digest, "abc");
  // The first connection failed halfway and the second delivered the file, so the good result came
  // from a retry.
  EXPECT_EQ(flaky.Accepted(), 2);

  // Every attempt cut short: the failure, and the old content stays.
  RawServer broken([&](int, int fd) {
    testing::ReadRequest(fd);
    testing::WriteAll(fd, head + content.substr(0, 1000));
    testing::Reset(fd);
  });
  testing::WriteFile(target, "old content");
  auto failed = VFSDownload(session_, broken.Url("/k"), "file.bin", target.string());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().ToStatus().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(failed.error().ToStatus().error_message().rfind("err_backend:", 0), 0u);
  // The client gives up after three attempts.
  EXPECT_EQ(broken.Accepted(), 3);
  EXPECT_EQ(testing::ReadFile(target), "old content");
  // Three broken attempts, and still no partial file beside the target.
  EXPECT_EQ(Entries(target.parent_path()), std::vector<std::string>{"file.bin"});
}

// Time is driven by hand, so the quiet periods pass without real waiting. The sequence is 30 s, 1
// s, 30 s, 1 s, 30 s: three attempts with a wait after the first two.
TEST_F(VfsTest, AStalledTransferEndsAfterThirtyQuietSecondsPerAttempt) {
  srvc::base::ManualClock clock;
  ResetHTTPClientForTesting(HttpClientOptions{.clock = &clock});
  RawServer stalled([](int, int fd) {
    testing::ReadRequest(fd);
    // Nine bytes of the promised 100000 arrive and then nothing more, far below the 1024 bytes
    // that the error message mentions.
    testing::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nonly this");
    char c;
    (void)::recv(fd, &c, 1, 0);  // until the client gives up
  });
  const fs::path target = root_ / "stalled.bin";
  // The download blocks until the clock moves, so it runs on another thread while this one
  // advances the time.
  auto done = std::async(std::launch::async,
                         [&] { return VFSDownload(session_, stalled.Url("/k"), "stalled.bin", target.string()); });
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // The clock may move only once this attempt has connected; otherwise the 30 seconds could pass
    // before the attempt they are meant for.
    ASSERT_TRUE(stalled.WaitForAccepted(attempt));
    clock.Advance(30s);
    if (attempt < 3) {
      // Waits until the client is in its pause, so that the extra second ends that pause and is
      // not spent too early. After the third attempt there is no pause to wait for.
      ASSERT_TRUE(clock.WaitForSleeps(attempt));
      clock.Advance(1s);  // the wait between attempts
    }
  }
  auto r = done.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ToStatus().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_NE(r.error().ToStatus().error_message().find("fewer than 1024 bytes moved in 30000 ms"), std::string::npos)
      << r.error().Text();
  EXPECT_FALSE(fs::exists(target));
  // The single entry is not one this test created, so the nine bytes received left no file behind.
  EXPECT_EQ(Entries(root_), std::vector<std::string>{"server"});
}

TEST_F(VfsTest, OnlyHttpUrlsAreFollowed) {
  const fs::path secret = root_ / "secret.txt";
  testing::WriteFile(secret, "local secret");
  const fs::path target = root_ / "out" / "copy.txt";
  // If the scheme were followed, this would copy a local file to the target.
  auto down = VFSDownload(session_, "file://" + secret.string(), "x", target.string());
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().Text(), "unsupported protocol scheme \"file\"");
  // Not even the target's folder exists: the URL is refused before anything is created on disk.
  EXPECT_FALSE(fs::exists(target.parent_path()));

  const fs::path overwritten = root_ / "overwritten.txt";
  testing::WriteFile(overwritten, "keep");
  // The upload direction: here the URL names a local file that would be overwritten with the
  // contents of the source.
  auto up = VFSUpload(session_, "file://" + overwritten.string(), "x", secret.string());
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().Text(), "unsupported protocol scheme \"file\"");
  EXPECT_EQ(testing::ReadFile(overwritten), "keep");
}

TEST_F(VfsTest, LocalFileProblemsComeBackUnchanged) {
  auto up = VFSUpload(session_, backend_.HttpUrl() + "/storage/k", "x", (root_ / "missing.bin").string());
  ASSERT_FALSE(up.ok());
  // The text names the operation, the path and the reason, without a backend prefix, because the
  // failure is local.
  EXPECT_EQ(up.error().Text(), "open " + (root_ / "missing.bin").string() + ": no such file or directory");

  // The target's folder cannot be made: a file stands where it would go.
  testing::WriteFile(root_ / "blocker", "");
  const std::string content = "abc";
  RawServer storage([&](int, int fd) {
    testing::ReadRequest(fd);
    testing::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
  });
  // "blocker" is a regular file, so the folder "blocker/sub" cannot be created under it, although
  // the server answers with a complete and valid reply.
  auto down = VFSDownload(session_, storage.Url("/k"), "x", (root_ / "blocker" / "sub" / "f").string());
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().Text().rfind("mkdir " + (root_ / "blocker").string(), 0), 0u) << down.error().Text();
  EXPECT_EQ(storage.Accepted(), 1);  // a local failure is not a reason to ask again
}

}  // namespace
}  // namespace mirr::web_client
