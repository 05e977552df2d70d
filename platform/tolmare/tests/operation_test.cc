// The store's rules, the operation helper, planted failures and gates, path
// handling, and the store after fork().

#include "paths.h"
#include "store.h"
#include "temp_home.h"
#include "tolmare/account_api.h"
#include "tolmare/api.h"
#include "tolmare/system_api.h"
#include "tolmare/testing/control.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

using namespace qvsync;
using detail::Access;
using detail::Statement;
using detail::Transaction;

namespace {

std::shared_ptr<Api> apiFor(const std::string& account) {
  return std::make_shared<Api>("Test Client", "https://rest.test", "https://grpc.test", account);
}

int64_t count(const char* sql) {
  auto n = detail::inTransaction(Access::read, [&](Transaction& tx) -> Result<int64_t> {
    Statement st(tx.db(), sql);
    if (st.step() != SQLITE_ROW) return detail::storeError();
    return st.integer(0);
  });
  return n ? n.value() : -1;
}

Status exec(const char* sql) {
  return detail::inTransaction(Access::write, [&](Transaction& tx) { return tx.store().exec(sql); });
}

}  // namespace

class OperationTest : public TempHome {
 protected:
  void TearDown() override {
    control::releaseAll();
    TempHome::TearDown();
  }

  // A project "Film" of a new workspace, with the folder `path`.
  ProjectObject filmAt(const std::string& path) {
    auto ws = control::addWorkspace("Studio");
    EXPECT_TRUE(ws);
    ProjectObject p;
    p.workspaceId = ws ? ws.value() : "";
    p.name = "Film";
    p.path = path;
    return p;
  }
};

TEST_F(OperationTest, ATransactionIsRolledBackUnlessCommitted) {
  ASSERT_TRUE(control::addWorkspace("kept"));
  auto failed = detail::inTransaction(Access::write, [](Transaction& tx) -> Status {
    if (auto r = tx.store().exec("INSERT INTO workspaces (id, name) VALUES ('w-1', 'lost')"); !r) return r;
    return make_error_code(SyncError::not_found);
  });
  EXPECT_EQ(failed.error(), SyncError::not_found);
  {
    auto store = detail::Store::open(Access::write);
    ASSERT_TRUE(store);
    auto tx = Transaction::begin(store.value());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(store.value().exec("INSERT INTO workspaces (id, name) VALUES ('w-2', 'dropped')"));
    // Ends without commit.
  }
  EXPECT_EQ(count("SELECT count(*) FROM workspaces"), 1);
}

TEST_F(OperationTest, ReenteringTheStoreOnOneThreadIsReportedNotADeadlock) {
  auto outer = detail::inTransaction(Access::read, [](Transaction&) -> Status {
    auto inner = detail::inTransaction(Access::write, [](Transaction&) -> Status { return outcome::success(); });
    return inner ? make_error_code(SyncError::not_found) : inner.error();
  });
  EXPECT_EQ(outer.error(), SyncError::internal);
  // A service called from inside a transaction, the same.
  auto nested = detail::inTransaction(Access::write, [](Transaction&) -> Status {
    auto version = SystemApi(apiFor("")).getVersion();
    return version ? Status(outcome::success()) : Status(version.error());
  });
  EXPECT_EQ(nested.error(), SyncError::internal);
  // A second transaction on one handle.
  auto store = detail::Store::open(Access::write);
  ASSERT_TRUE(store);
  auto first = Transaction::begin(store.value());
  ASSERT_TRUE(first);
  EXPECT_EQ(Transaction::begin(store.value()).error(), SyncError::internal);
}

TEST_F(OperationTest, DeletingAWorkspaceRemovesItsProjectsAndTheirFilesAndFolders) {
  auto project = control::addProject(filmAt((dir_ / "film").string()));
  ASSERT_TRUE(project) << project.error().message();
  auto insert = detail::inTransaction(Access::write, [&](Transaction& tx) -> Status {
    Statement st(tx.db(), "INSERT INTO objects (id, project_id, path, kind) VALUES (?, ?, 'shots/a.blend', 0)");
    st.bind(1, detail::newId()).bind(2, project.value().id);
    return st.run();
  });
  ASSERT_TRUE(insert);
  // A registry entry needs its project.
  EXPECT_FALSE(exec("INSERT INTO objects (id, project_id, path, kind) VALUES ('o', 'no-such-project', 'x', 0)"));
  auto remove = detail::inTransaction(Access::write, [&](Transaction& tx) -> Status {
    Statement st(tx.db(), "DELETE FROM workspaces WHERE id = ?");
    st.bind(1, project.value().workspaceId);
    return st.run();
  });
  ASSERT_TRUE(remove);
  EXPECT_EQ(count("SELECT count(*) FROM projects"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM objects"), 0);
}

TEST_F(OperationTest, TheChangeCounterAdvancesOnlyWithCommittedWrites) {
  auto next = [] {
    return detail::inTransaction(Access::write, [](Transaction& tx) { return tx.store().nextChange(); });
  };
  EXPECT_EQ(next().value(), 1);
  EXPECT_EQ(next().value(), 2);
  auto dropped = detail::inTransaction(Access::write, [](Transaction& tx) -> Status {
    if (auto n = tx.store().nextChange(); !n) return n.error();
    return make_error_code(SyncError::cancelled);
  });
  EXPECT_EQ(dropped.error(), SyncError::cancelled);
  EXPECT_EQ(next().value(), 3);
  // Outside a write transaction there is no value to take.
  auto store = detail::Store::open(Access::write);
  ASSERT_TRUE(store);
  EXPECT_EQ(store.value().nextChange().error(), SyncError::internal);
}

TEST_F(OperationTest, ReadsDoNotWaitForAWriterInAnotherConnection) {
  ASSERT_TRUE(control::setServerVersion("6.2.1"));
  ASSERT_TRUE(control::addUser("ada@example.com"));
  // Another connection (as another process would have) holds the write lock.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(detail::Store::fileIn(dir_).c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO workspaces (id, name) VALUES ('w', 'x')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  // Waiting for the writer would end in store_unavailable after the busy
  // timeout.
  auto version = SystemApi(apiFor("")).getVersion();
  auto user = AccountApi(apiFor("ada@example.com")).getUser(false);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(version.value(), "6.2.1");
  EXPECT_TRUE(user);
}

TEST_F(OperationTest, PlannedFailuresWaitForSuccessesAndMayCarryATextOfTheirOwn) {
  ASSERT_TRUE(control::setServerVersion("1"));
  SystemApi system(apiFor(""));
  struct Case {
    const char* name;
    control::PlannedFailure plan;
    std::vector<std::string> outcomes;  // "ok" or the error's text, call by call
  };
  const std::vector<Case> cases{
      {"at once", {1, 0, SyncError::locked, std::nullopt}, {"locked", "ok"}},
      {"after two",
       {2, 2, SyncError::permission_denied, std::nullopt},
       {"ok", "ok", "permission denied", "permission denied", "ok"}},
      {"free text", {1, 1, SyncError::internal, "disk on fire"}, {"ok", "disk on fire", "ok"}},
      {"removed", {0, 0, SyncError::internal, std::nullopt}, {"ok", "ok"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(control::failOperation("SystemApi::getVersion", c.plan)) << c.name;
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      auto r = system.getVersion();
      EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.outcomes[i]) << c.name << " call " << i;
    }
  }
  EXPECT_EQ(control::failOperation("x", {-1, 0, SyncError::internal, std::nullopt}).error(),
            SyncError::invalid_argument);
}

TEST_F(OperationTest, AHeldOperationWaitsUntilReleased) {
  ASSERT_TRUE(control::setServerVersion("7"));
  control::holdOperation("SystemApi::getVersion");
  auto call = std::async(std::launch::async, [] { return SystemApi(apiFor("")).getVersion(); });
  ASSERT_TRUE(control::waitUntilHeld("SystemApi::getVersion", 1, std::chrono::seconds(60)));
  // Held with no store handle open: this thread reads and writes meanwhile.
  EXPECT_TRUE(control::setServerVersion("8"));
  EXPECT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  control::releaseOperation("SystemApi::getVersion");
  auto version = call.get();
  ASSERT_TRUE(version);
  EXPECT_EQ(version.value(), "8");
}

TEST_F(OperationTest, CancellingAHeldOperationEndsItAsCancelled) {
  control::holdOperation("Copy");
  Cancellation cancel;
  auto call = std::async(std::launch::async, [&] { return detail::enterOperation("Copy", &cancel); });
  ASSERT_TRUE(control::waitUntilHeld("Copy", 1, std::chrono::seconds(60)));
  cancel.cancel();
  EXPECT_EQ(call.get().error(), SyncError::cancelled);
  // Cancelled before it starts: not even the gate is reached.
  EXPECT_EQ(detail::enterOperation("Other", &cancel).error(), SyncError::cancelled);
}

TEST_F(OperationTest, AForkedChildGetsItsOwnIdsAndItsOwnConnection) {
  ASSERT_TRUE(control::addWorkspace("parent"));
  sqlite3* parentDb = nullptr;
  {
    auto store = detail::Store::open(Access::write);
    ASSERT_TRUE(store);
    parentDb = store.value().db();
  }
  std::string parentId = detail::newId();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    auto store = detail::Store::open(Access::write);
    bool ownConnection = store && store.value().db() != parentDb;
    store = make_error_code(SyncError::internal);  // released before the next call
    std::string line = detail::newId() + (ownConnection ? " own" : " inherited") +
                       (control::addWorkspace("child") ? " stored\n" : " failed\n");
    (void)!write(out[1], line.data(), line.size());
    _exit(0);
  }
  close(out[1]);
  std::string line;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) line.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::istringstream words(line);
  std::string childId, connection, stored;
  words >> childId >> connection >> stored;
  // The parent's next id is not the child's either.
  std::set<std::string> ids{parentId, childId, detail::newId()};
  EXPECT_EQ(ids.size(), 3u) << line;
  EXPECT_EQ(connection, "own");
  EXPECT_EQ(stored, "stored");
  EXPECT_EQ(count("SELECT count(*) FROM workspaces"), 2);
}

// fork() from one thread while another works in the store. What happened:
// the fork returned, or the forking thread sleeps in a wait of the fork's own
// preparation (it went to sleep after it said it was about to fork).
enum class ForkSeen { kReturned, kWaiting };

class Forker {
 public:
  // Forks on a thread of its own; the child runs `child` and ends with its
  // code.
  explicit Forker(std::function<int()> child)
      : thread_([this, child = std::move(child)] {
          tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
          about_to_fork_ = true;
          const pid_t pid = ::fork();
          if (pid == 0) _exit(child());
          pid_ = pid;
          returned_ = true;
        }) {}
  ~Forker() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits until the fork returned or the forking thread waits in the futex
  // call of a lock or condition; the cap only ends a test that would hang.
  std::optional<ForkSeen> Watch() {
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < cap) {
      if (returned_) return ForkSeen::kReturned;
      if (about_to_fork_ && InFutex()) return ForkSeen::kWaiting;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }

  bool Returned() const { return returned_; }

  // Joins the forking thread; the child's exit code, or -1 when it did not
  // end within 60 s (it is then killed: a child that hangs, on a lock it
  // inherited say).
  int ChildCode() {
    thread_.join();
    if (pid_ <= 0) return -1;
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > cap) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool InFutex() const {
    std::ifstream in("/proc/self/task/" + std::to_string(tid_.load()) + "/syscall");
    long number = -1;
    return (in >> number) && number == SYS_futex;
  }

  std::atomic<pid_t> tid_{0};
  std::atomic<bool> about_to_fork_{false}, returned_{false};
  pid_t pid_ = -1;
  std::thread thread_;
};

// What a forked child does with the store: it sees `expected` workspaces
// and writes one of its own.
int UseStoreInChild(int64_t expected) {
  if (count("SELECT count(*) FROM workspaces") != expected) return 2;
  return control::addWorkspace("child") ? 0 : 3;
}

// A fork while another thread holds a write handle in the middle of its
// transaction waits until the handle is given back: the child then has a
// store whose locks nobody holds, and sees what the transaction committed.
TEST_F(OperationTest, AForkWaitsForAHandleAnotherThreadHoldsAndTheChildUsesTheStore) {
  ASSERT_TRUE(control::addWorkspace("before"));
  std::promise<void> holding, release;
  std::atomic<bool> given_back{false};
  std::thread holder([&] {
    auto done = detail::inTransaction(Access::write, [&](Transaction& tx) -> Status {
      if (auto r = tx.store().exec("INSERT INTO workspaces (id, name) VALUES ('w-held', 'held')"); !r) return r;
      holding.set_value();
      release.get_future().wait();
      given_back = true;  // the handle goes right after
      return outcome::success();
    });
    EXPECT_TRUE(done);
  });
  holding.get_future().wait();

  Forker forker([] { return UseStoreInChild(2); });
  const auto seen = forker.Watch();
  const bool returned_while_held = forker.Returned();
  release.set_value();
  holder.join();
  const int child = forker.ChildCode();
  EXPECT_EQ(seen, ForkSeen::kWaiting);
  EXPECT_FALSE(returned_while_held) << "the fork did not wait for the handle another thread held";
  EXPECT_TRUE(given_back);
  EXPECT_EQ(child, 0) << "the child could not use the store (-1: it hung)";
  EXPECT_EQ(count("SELECT count(*) FROM workspaces WHERE name = 'child'"), 1);
}

// An operation held at its gate holds no handle (its contract), so a fork
// meanwhile does not wait for it.
TEST_F(OperationTest, AForkDoesNotWaitForAnOperationHeldAtItsGate) {
  ASSERT_TRUE(control::addWorkspace("before"));
  control::holdOperation("Copy");
  auto held = std::async(std::launch::async, [] { return detail::enterOperation("Copy"); });
  ASSERT_TRUE(control::waitUntilHeld("Copy", 1, std::chrono::seconds(60)));

  Forker forker([] { return UseStoreInChild(1); });
  const auto seen = forker.Watch();
  control::releaseOperation("Copy");  // lets a fork that waited go on, too
  EXPECT_TRUE(held.get());
  const int child = forker.ChildCode();
  EXPECT_EQ(seen, ForkSeen::kReturned) << "the fork waited for an operation held at its gate";
  EXPECT_EQ(child, 0) << "the child could not use the store (-1: it hung)";
}

TEST_F(OperationTest, AStoreOfTheFirstVersionKeepsItsDataWhenUpgraded) {
  // The first version's tables, as a store written by an earlier library has them.
  std::filesystem::create_directories(dir_ / "tolmare");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(detail::Store::fileIn(dir_).c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(
          db,
          "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
          "CREATE TABLE faults (operation TEXT PRIMARY KEY, remaining INTEGER NOT NULL, code INTEGER NOT NULL);"
          "CREATE TABLE users (id TEXT PRIMARY KEY, auth_id TEXT NOT NULL, userspace_id TEXT NOT NULL,"
          " email TEXT NOT NULL UNIQUE, firstname TEXT NOT NULL DEFAULT '', lastname TEXT NOT NULL DEFAULT '',"
          " nickname TEXT NOT NULL DEFAULT '', picture TEXT NOT NULL DEFAULT '');"
          "CREATE TABLE workspaces (id TEXT PRIMARY KEY, name TEXT NOT NULL, owner_id TEXT NOT NULL DEFAULT '');"
          "CREATE TABLE projects (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, group_id TEXT NOT NULL DEFAULT '',"
          " name TEXT NOT NULL, path TEXT, description TEXT, metadata TEXT NOT NULL DEFAULT '{}',"
          " archived INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL DEFAULT 0);"
          "CREATE TABLE sign_in (slot INTEGER PRIMARY KEY CHECK (slot = 1), email TEXT NOT NULL,"
          " api TEXT NOT NULL, grpc_api TEXT NOT NULL);"
          "INSERT INTO settings VALUES ('server_version', '5.0');"
          "INSERT INTO faults VALUES ('SystemApi::getVersion', 1, 8);"
          "INSERT INTO workspaces (id, name) VALUES ('w', 'Studio');"
          "INSERT INTO projects (id, workspace_id, name, path) VALUES ('p', 'w', 'Film', '/f');"
          "INSERT INTO projects (id, workspace_id, name) VALUES ('orphan', 'gone', 'Lost');"
          "PRAGMA user_version = 1;",
          nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);

  SystemApi system(apiFor(""));
  EXPECT_EQ(system.getVersion().error(), SyncError::server_unavailable);  // the planted failure
  EXPECT_EQ(system.getVersion().value(), "5.0");
  EXPECT_EQ(count("SELECT count(*) FROM projects WHERE id = 'p' AND path = '/f'"), 1);
  // A project of no workspace cannot stand under the foreign key.
  EXPECT_EQ(count("SELECT count(*) FROM projects"), 1);
}

struct NormalCase {
  const char* in;
  const char* out;
};

TEST_F(OperationTest, PathsAreMadeAbsoluteAndLexicallyNormal) {
  std::filesystem::current_path(dir_);
  const NormalCase cases[] = {
      {"/a/b/../c", "/a/c"}, {"/a/./b/", "/a/b"}, {"//a//b", "/a/b"},       {"/", "/"},
      {"rel/x", nullptr},    {"/A/b", "/A/b"},    {"/a/link/../b", "/a/b"},  // lexical: a link is not followed
  };
  for (const auto& c : cases) {
    auto p = detail::normalPath(c.in);
    ASSERT_TRUE(p) << c.in;
    std::string expected = c.out ? c.out : (dir_ / "rel" / "x").string();
    EXPECT_EQ(p.value().string(), expected) << c.in;
  }
  EXPECT_EQ(detail::normalPath("").error(), SyncError::invalid_argument);
  EXPECT_EQ(detail::normalPath(std::string("/a\0b", 4)).error(), SyncError::invalid_argument);

  const std::pair<const char*, const char*> relative[] = {
      {"/p/shots/a.blend", "shots/a.blend"},
      {"/p/x", "x"},
      {"/p", nullptr},
      {"/px/a", nullptr},
      {"/q/a", nullptr},
      {"/P/a", nullptr},  // letter case counts
  };
  for (const auto& [path, expected] : relative) {
    auto r = detail::projectRelative("/p", path);
    EXPECT_EQ(r.has_value(), expected != nullptr) << path;
    if (r && expected) {
      EXPECT_EQ(*r, expected) << path;
    }
  }
}

TEST_F(OperationTest, SeededProjectsAreFoldersWithTheirMarker) {
  ProjectObject p = filmAt((dir_ / "film" / "." / "").string());
  auto project = control::addProject(p);
  ASSERT_TRUE(project) << project.error().message();
  EXPECT_EQ(project.value().path, (dir_ / "film").string());
  auto marker = detail::readProjectMarker(dir_ / "film");
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker.value().projectId, project.value().id);
  EXPECT_EQ(marker.value().workspaceId, p.workspaceId);
  std::filesystem::create_directories(dir_ / "film" / "shots" / "010");
  EXPECT_EQ(detail::findProjectRoot(dir_ / "film" / "shots" / "010" / "a.blend").value(), dir_ / "film");
  EXPECT_EQ(detail::findProjectRoot(dir_ / "elsewhere").error(), SyncError::path_in_no_project);
  // One project per folder.
  p.id.clear();
  EXPECT_EQ(control::addProject(p).error(), SyncError::already_exists);
}
