/*
 * Gives each store test its own root directory, log folder and session, and lets it check the
 * resulting files from outside. SetUp points the process-wide root and logger at the temporary
 * directory and resets the shared connections, and TearDown resets connections and logger again. A
 * test can call Seed to lay down a file with raw SQL, then MustOpen to go through the database
 * package, and then read the same path with RawDb.
 */
#pragma once
// A temporary root directory with a log file, and plain SQLite access to the
// store files, independent of the package under test.

#include "mirr/database/database.h"
#include "mirr/logging/logging.h"
#include "mirr/params/params.h"
#include "srvc/base/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace storetest {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, the same as an empty file.
inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

#ifdef FIXTURE_DIR
// The SQL of one store file from the fixtures folder.
inline std::string FixtureSql(const std::string& name) { return ReadFile(fs::path(FIXTURE_DIR) / name); }
#endif

inline size_t CountOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  // Moving on by one character counts overlapping matches: "aa" in "aaaa" is found at 0, 1 and 2,
  // giving 3.
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// A file opened with SQLite alone.
class RawDb {
 public:
  // SQLite creates a missing file here, so a successful open doesn't prove that the store had made
  // one.
  explicit RawDb(const fs::path& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK) << path; }
  ~RawDb() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
  }
  // Every row of `sql`, each column as text ("<NULL>" for NULL).
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    // The statement stays null when preparing fails, which then yields no rows.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) {
          row.push_back("<NULL>");
        } else {
          auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
          // The explicit length keeps embedded NUL bytes. Numbers are converted to text, so a
          // count of 2 arrives as "2"; an empty value may give a null pointer, hence the fallback.
          row.emplace_back(p ? p : "", sqlite3_column_bytes(st, i));
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return rows;
  }
  std::string One(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = tmp_dir_.path();
    root_ = tmp_ / "root";
    fs::create_directory(root_);
    mirr::params::RootDir = root_.string();
    mirr::logging::Options o;
    o.log_dir = (tmp_ / "logs").string();
    o.console = false;
    ASSERT_TRUE(mirr::logging::Initialize(o).ok());
    mirr::database::Connections().ResetForTest();
    session_.ClientName = "tests";
    session_.API = "https://api.example.test";
    session_.GrpcAPI = "grpc.example.test:443";
    session_.Account = "ana@example.test";
  }
  void TearDown() override {
    mirr::database::Connections().ResetForTest();
    ASSERT_TRUE(mirr::logging::Initialize(mirr::logging::Options{}).ok());
  }

  std::string Log() const { return ReadFile(tmp_ / "logs" / "mirrend.log"); }
  fs::path DataDir() const { return mirr::database::GetDataDir(root_.string(), session_); }
  fs::path StorePath(const std::string& canonical_id) const { return DataDir() / (canonical_id + ".db"); }

  // Builds a store file from an SQL fixture before the daemon opens it.
  void Seed(const std::string& canonical_id, const std::string& sql) {
    // SQLite creates the file but not its parent folders.
    fs::create_directories(DataDir());
    RawDb db(StorePath(canonical_id));
    db.Exec(sql);
  }

  mirr::database::Store MustOpen(const std::string& id) {
    auto inst = mirr::database::Open(session_, id);
    EXPECT_TRUE(inst.ok()) << (inst.ok() ? "" : inst.error().Text());
    // EXPECT_TRUE only records the failure, and without a store there is nothing to return, so the
    // exception ends the test.
    if (!inst.ok()) throw std::runtime_error("open failed");
    return std::move(inst).value();
  }

  srvc::base::TempDir tmp_dir_{"store"};
  fs::path tmp_;
  fs::path root_;
  mirr::session::Session session_;
};

inline constexpr const char* kWorkspace = "3f2b8c1e-7a44-4e1b-9a57-0c6f1d2e8b90";

}  // namespace storetest
