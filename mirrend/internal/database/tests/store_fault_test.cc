// The store when the file or the disk under it fails: a pull that cannot
// store stops with nothing kept, a file that is no whole store any more is
// moved aside and replaced, and a store that cannot be written still answers
// reads. Real SQLite on real files throughout; the failures are made the way
// they happen (a size cap, a file size limit, a write refusal, bytes
// overwritten, a file cut short or emptied).
#include "backend_fixture.h"
#include "mirr/database/objects.h"
#include "srvc/base/testing/privileged.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

using namespace synctest;

namespace {

class StoreFaultTest : public BackendStoreTest {
 protected:
  void ReadOnlyStoreAnswersReadsWith(bool older_modes);
  // A workspace of its own with `n` objects of the other user.
  std::string Workspace(const std::string& name, int n) {
    auto ws = backend_->CreateSharedWorkspace(name);
    EXPECT_TRUE(ws.ok());
    AddObjects(*ws, n);
    return *ws;
  }
  // `n` more objects of the other user, each with props of some size so that
  // a pull needs new pages.
  void AddObjects(const std::string& ws, int n) {
    std::vector<core::CreateObjectCommand> creates;
    for (int i = 0; i < n; ++i) {
      creates.push_back(Create(Obj(NewId(), "note.1", "n/" + std::to_string(i), {{"k", "v"}},
                                   R"({"text":")" + std::string(400, 'a' + i % 26) + R"("})")));
    }
    std::vector<const google::protobuf::Message*> ptrs;
    for (const auto& c : creates) ptrs.push_back(&c);
    auto r = backend_->AnotherUser().UpdateObjects(ws, ptrs);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  int64_t Rows(const std::string& ws) {
    return std::stoll(RawDb(StorePath(ws)).One("SELECT count(*) FROM local_objects"));
  }
  int64_t PageCount(const db::Store& store) {
    int64_t pages = 0;
    EXPECT_TRUE(store.conn()
                    ->Run([&](db::Sql& sql) {
                      auto& q = sql.Prepare("PRAGMA page_count");
                      q.executeStep();
                      pages = q.getColumn(0).getInt64();
                      return srvc::base::Status::Ok();
                    })
                    .ok());
    return pages;
  }
  void Exec(const db::Store& store, const std::string& sql_text) {
    ASSERT_TRUE(store.conn()
                    ->Run([&](db::Sql& sql) {
                      sql.Exec(sql_text);
                      return srvc::base::Status::Ok();
                    })
                    .ok());
  }
  // Overwrites `bytes` of the file at `offset` with a pattern no page holds.
  static void Overwrite(const fs::path& file, int64_t offset, size_t bytes) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f << std::string(bytes, '\xA5');
  }
  // Moves the file's change counter on, as another writer would: SQLite then
  // reads the pages from the file again instead of from its cache.
  static void BumpChangeCounter(const fs::path& file) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(24);
    unsigned char c[4];
    f.read(reinterpret_cast<char*>(c), 4);
    c[3] = static_cast<unsigned char>(c[3] + 1);
    f.seekp(24);
    f.write(reinterpret_cast<char*>(c), 4);
  }
  std::vector<fs::path> MovedAside(const std::string& ws) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(DataDir())) {
      if (e.path().filename().string().rfind(ws + ".db.unreadable-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }
};

// Each way the store can fail under a pull: the pull answers the failure,
// keeps nothing of what it received and moves no watermark; once the cause
// is gone the next incremental pull brings every object.
TEST_F(StoreFaultTest, StoreFailuresEndAPullWithNothingKept) {
  struct Case {
    const char* name;
    std::function<void(const db::Store&, const std::string& ws)> fail;
    std::function<void(const db::Store&)> heal;
    bool moved_aside;  // the damaged file is given up: the heal pull starts from an empty store
  };
  struct rlimit unlimited {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  const Case cases[] = {
      {"disk full",
       [&](const db::Store& s, const std::string&) {
         Exec(s, "PRAGMA max_page_count = " + std::to_string(PageCount(s)));
       },
       [&](const db::Store& s) { Exec(s, "PRAGMA max_page_count = 1073741823"); }, false},
      {"write error",
       [&](const db::Store&, const std::string& ws) {
         // Writes past the file's end fail as the disk refuses them (EFBIG).
         signal(SIGXFSZ, SIG_IGN);
         struct rlimit cap = unlimited;
         cap.rlim_cur = fs::file_size(StorePath(ws));
         ASSERT_LT(fs::file_size(tmp_ / "logs" / "mirrend.log"), cap.rlim_cur);
         ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cap), 0);
       },
       [&](const db::Store&) { ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0); }, false},
      {"read-only", [&](const db::Store& s, const std::string&) { Exec(s, "PRAGMA query_only = ON"); },
       [&](const db::Store& s) { Exec(s, "PRAGMA query_only = OFF"); }, false},
      {"damaged pages",
       [&](const db::Store&, const std::string& ws) {
         const auto file = StorePath(ws);
         Overwrite(file, 2 * 4096, fs::file_size(file) - 2 * 4096);
         BumpChangeCounter(file);
       },
       nullptr, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ws = Workspace(std::string("faults ") + std::to_string(n++), 50);
    int64_t mark = 0;
    {
      auto store = MustOpen(ws);
      ASSERT_TRUE(store.objects().Pull(false, false).ok());
      ASSERT_EQ(Rows(ws), 50);
      mark = SyncTime(store);
      AddObjects(ws, 100);

      c.fail(store, ws);
      auto pulled = store.objects().Pull(true, false);
      if (c.heal) c.heal(store);
      ASSERT_FALSE(pulled.ok()) << "a pull that could not store answered success";
      if (!c.moved_aside) {
        EXPECT_EQ(Rows(ws), 50) << "a failed pull kept rows";
        EXPECT_EQ(SyncTime(store), mark) << "a failed pull moved the watermark";
      }
    }
    auto store = MustOpen(ws);
    auto again = store.objects().Pull(true, false);
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ(Rows(ws), 150);
    EXPECT_EQ(MovedAside(ws).size(), c.moved_aside ? 1u : 0u);
  }
}

// SQLite may end a transaction by itself (a full disk, an I/O error): what
// the transaction's work does after that runs in autocommit mode, and none
// of it may stay, nor may the transaction answer success.
TEST_F(StoreFaultTest, ATransactionThatSQLiteEndedKeepsNothing) {
  auto store = MustOpen(kWorkspace);
  db::LocalObject a{NewId(), "file.1", "a"}, b{NewId(), "file.1", "b"};
  auto st = store.conn()->Transaction([&](db::Sql& sql) {
    db::InsertObject(sql, a);
    sql.Exec("ROLLBACK");  // as SQLite does on its own after SQLITE_FULL
    db::InsertObject(sql, b);
    return srvc::base::Status::Ok();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(srvc::base::kDatabase)) << st.error().Text();
  EXPECT_EQ(RawDb(StorePath(kWorkspace)).One("SELECT count(*) FROM local_objects"), "0");
  // The connection goes on as before.
  ASSERT_TRUE(store.conn()
                  ->Transaction([&](db::Sql& sql) {
                    db::InsertObject(sql, a);
                    return srvc::base::Status::Ok();
                  })
                  .ok());
  EXPECT_EQ(RawDb(StorePath(kWorkspace)).One("SELECT count(*) FROM local_objects"), "1");
}

// A file that is no whole store any more, while the daemon has it open or
// before it does: the next open moves it aside (kept, renamed, logged with
// the pending changes it took along) or finds it emptied, makes a new store,
// and a pull restores the workspace.
TEST_F(StoreFaultTest, UnreadableStoreFilesAreMovedAsideAndReplaced) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    bool reopen;       // the damage is found by a process that opens the file anew
    bool moved_aside;  // else the store was emptied or removed, and is made anew in place
  };
  const Case cases[] = {
      {"first 4 KiB overwritten", [](const fs::path& f) { Overwrite(f, 0, 4096); }, false, true},
      {"cut short", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }, false, true},
      {"emptied", [](const fs::path& f) { fs::resize_file(f, 0); }, false, false},
      {"removed", [](const fs::path& f) { fs::remove(f); }, false, false},
      {"garbage before the first open", [](const fs::path& f) { std::ofstream(f, std::ios::trunc) << "garbage"; }, true,
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ws = Workspace(std::string("unreadable ") + std::to_string(n++), 30);
    {
      auto store = MustOpen(ws);
      ASSERT_TRUE(store.objects().Pull(false, false).ok());
      SetOffline(session_, true);
      auto offline = MustOpen(ws);
      auto one = offline.objects().Search({});
      ASSERT_TRUE(one.ok() && one->size() == 30);
      ASSERT_TRUE(offline.objects().Update(Batch(SetProps((*one)[0].id(), R"({"mine":"1"})")), false).ok());
      SetOffline(session_, false);
    }
    const size_t logged = CountOf(Log(), "store file cannot be read; moved aside");
    if (c.reopen) db::Connections().ResetForTest();
    c.damage(StorePath(ws));

    auto store = MustOpen(ws);
    auto found = store.objects().Search({});
    ASSERT_TRUE(found.ok()) << found.error().Text();
    EXPECT_TRUE(found->empty());
    auto pulled = store.objects().Pull(false, true);
    ASSERT_TRUE(pulled.ok()) << pulled.error().Text();
    EXPECT_EQ(Rows(ws), 30);

    const auto aside = MovedAside(ws);
    ASSERT_EQ(aside.size(), c.moved_aside ? 1u : 0u);
    const std::string log = Log();
    if (c.moved_aside) {
      EXPECT_EQ(CountOf(log, "store file cannot be read; moved aside"), logged + 1);
      EXPECT_NE(log.find("movedTo=" + aside[0].string()), std::string::npos) << log;
      EXPECT_NE(log.find("lostPendingChanges="), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("store file was emptied or removed while in use"), std::string::npos) << log;
    }
  }
}

// A store that cannot be written (read-only file system, or file and folder
// without write permission) opens and answers reads, even when its info row
// names another daemon version; writes and pulls answer their failure. With
// `older_modes`, the store and its folder also carry the modes older runs
// gave them (0644, 0755): closing them fails on a read-only file system, and
// that is only a warning.
void StoreFaultTest::ReadOnlyStoreAnswersReadsWith(bool older_modes) {
  const std::string ws = Workspace("read-only", 20);
  const fs::path dir = DataDir();
  fs::create_directories(dir);
  const bool root = geteuid() == 0;
  if (older_modes && !root) QV_SKIP_PRIVILEGED("needs root to mount a read-only file system");
  if (root && mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8m") != 0)
    QV_SKIP_PRIVILEGED(srvc::base::MountRefused(errno));
  struct Unmount {
    fs::path dir;
    bool root;
    ~Unmount() {
      if (root) {
        umount2(dir.c_str(), MNT_DETACH);
      } else {
        fs::permissions(dir, fs::perms::owner_all);
      }
    }
  } unmount{dir, root};
  {
    auto store = MustOpen(ws);
    ASSERT_TRUE(store.objects().Pull(false, false).ok());
    Exec(store, "UPDATE db_props SET data = CAST('{\"cl_version\":\"1.6.39\",\"db_version\":3}' AS BLOB)");
  }
  db::Connections().ResetForTest();
  if (older_modes) {
    ASSERT_EQ(::chmod(StorePath(ws).c_str(), 0644), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  }
  if (root) {
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
  } else {
    fs::permissions(StorePath(ws), fs::perms::owner_read);
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  }

  auto store = MustOpen(ws);
  auto found = store.objects().Search({});
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ(found->size(), 20u);
  AddObjects(ws, 5);
  auto pulled = store.objects().Pull(true, false);
  ASSERT_FALSE(pulled.ok());
  EXPECT_EQ(Rows(ws), 20);
  EXPECT_TRUE(MovedAside(ws).empty());
  EXPECT_EQ(CountOf(Log(), "cannot write the store's info row"), 1u);
  if (older_modes) {
    EXPECT_GE(CountOf(Log(), "cannot close a store file or folder to other users"), 1u) << Log();
    EXPECT_NE(Log().find("read-only file system"), std::string::npos) << Log();
  }
}

TEST_F(StoreFaultTest, ReadOnlyStoreAnswersReads) { ReadOnlyStoreAnswersReadsWith(false); }

TEST_F(StoreFaultTest, ReadOnlyStoreWithTheModesOfOlderRunsAnswersReads) { ReadOnlyStoreAnswersReadsWith(true); }

}  // namespace
