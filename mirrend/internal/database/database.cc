#include "mirr/database/database.h"

#include "mirr/errs/errs.h"
#include "mirr/logging/logging.h"
#include "mirr/params/params.h"
#include "schema.h"
#include "srvc/base/file.h"
#include "srvc/records/uuid.h"

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <string>

namespace mirr::database {
namespace {

std::string Md5Hex(const std::string& text) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), sum, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[sum[i] >> 4]);
    out.push_back(hex[sum[i] & 15]);
  }
  return out;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The info row this daemon writes for the store.
DBInfo CurrentInfo(const session::Session& session, const std::string& workspace) {
  return DBInfo{params::kVersion, kDBVersion, session.API, session.Account, workspace};
}

bool SameInfo(const DBInfo& a, const DBInfo& b) {
  return a.ClientVersion == b.ClientVersion && a.DBVersion == b.DBVersion && a.API == b.API && a.Account == b.Account &&
         a.Workspace == b.Workspace;
}

srvc::base::Status SaveDBInfo(Conn& conn, const DBInfo& current) {
  nlohmann::ordered_json info = {
      {"cl_version", current.ClientVersion}, {"db_version", current.DBVersion}, {"api", current.API},
      {"account", current.Account},          {"workspace", current.Workspace},
  };
  const std::string data = info.dump();
  return conn.Run([&](Sql& sql) {
    auto& q = sql.Prepare(
        "INSERT INTO db_props (name, data) VALUES (?, ?) ON CONFLICT(name) DO UPDATE SET data = excluded.data");
    q.bind(1, kDBInfoName);
    q.bind(2, data.data(), static_cast<int>(data.size()));
    q.exec();
    return srvc::base::Status::Ok();
  });
}

// Brings the file from `version` to the current schema.
srvc::base::Status MigrateDB(Conn& conn, int64_t version) {
  if (version <= 1) {
    for (const auto& table : DataTables()) {
      QV_RETURN_IF_ERROR(MigrateTable(conn, table));
    }
  }
  // A table of this daemon's own, which files of every version get; a file
  // that cannot be written opens without it (the first push that needs it
  // makes it).
  if (auto st = EnsureTable(conn, SentCreatesTable()); !st.ok()) {
    if (st.error().Is(srvc::base::kCorrupt)) return st;
    logging::Warn("cannot add the table of sent offline creates", {{"path", conn.path()}, logging::Err(st.error())});
  }
  if (version < kDBVersion) {
    logging::Debug("Migrating to database version 3");
    if (auto st = NormalizeAllObjects(conn); !st.ok()) {
      logging::Error("failed to normalize objects", {logging::Err(st.error())});
    }
    if (auto st = NormalizeAllDocuments(conn); !st.ok()) {
      logging::Error("failed to normalize documents", {logging::Err(st.error())});
    }
  }
  return srvc::base::Status::Ok();
}

// Runs on every newly opened connection of a store file.
srvc::base::Status Initialize(Conn& conn, const session::Session& session, const std::string& workspace) {
  QV_RETURN_IF_ERROR(MigrateTable(conn, PropsTable()));

  int64_t version = 0;
  srvc::base::Result<DBInfo> info = srvc::base::Error("");
  auto read = conn.Run([&](Sql& sql) {
    info = LoadDBInfo(sql);
    return srvc::base::Status::Ok();
  });
  if (!read.ok()) info = read.error();
  if (!info.ok()) {
    logging::Error("failed loading database info", {logging::Err(info.error())});
  } else {
    logging::Debug(fmt::format("Loading database {}", conn.path()));
    logging::Debug(fmt::format("Loaded database. cl_version: {}, db_version: {}, api: {}, account: {}, workspace: {}",
                               info->ClientVersion, info->DBVersion, info->API, info->Account, info->Workspace));
    version = info->DBVersion;
  }

  QV_RETURN_IF_ERROR(MigrateDB(conn, version));
  // A row that already says what this daemon would write is left alone, so
  // that a store that cannot be written (a read-only file or folder, a full
  // disk) still opens and answers reads; its writes fail as they come.
  const DBInfo current = CurrentInfo(session, workspace);
  if (info.ok() && SameInfo(*info, current)) return srvc::base::Status::Ok();
  auto saved = SaveDBInfo(conn, current);
  if (!saved.ok() && !saved.error().Is(srvc::base::kCorrupt)) {
    logging::Warn("cannot write the store's info row; the store answers reads, and writes to it fail",
                  {{"path", conn.path()}, logging::Err(saved.error())});
    return srvc::base::Status::Ok();
  }
  return saved;
}

}  // namespace

std::string GetDataDir(const std::string& root, const session::Session& session) {
  return Join(root, Md5Hex(session.API + "_" + session.Account));
}

srvc::base::Error RecordNotFound() { return srvc::base::Error("record not found", srvc::base::kNotFound); }

srvc::base::Error CheckDbError(const srvc::base::Error& failure, std::string message) {
  if (failure.Is(srvc::base::kNotFound)) return errs::NotFound(std::move(message));
  srvc::base::Error mapped = errs::Internal(failure, std::move(message));
  // The sync paths tell a failure of the store itself from a record that
  // cannot be stored: the kinds of a database failure stay on the answer.
  for (auto kind : {srvc::base::kDatabase, srvc::base::kCorrupt}) {
    if (failure.Is(kind)) mapped.AddKind(kind);
  }
  return mapped;
}

srvc::base::Result<DBInfo> LoadDBInfo(Sql& sql) {
  auto& q = sql.Prepare("SELECT data FROM db_props WHERE name = ? LIMIT 1");
  q.bind(1, kDBInfoName);
  if (!q.executeStep()) return RecordNotFound();
  auto col = q.getColumn(0);
  if (col.isNull() || col.getBytes() == 0) return srvc::base::Error("db_info was empty");
  try {
    auto j = nlohmann::json::parse(col.getString());
    if (!j.is_object() && !j.is_null()) return srvc::base::Error("db_info is not a JSON object");
    DBInfo info;
    auto text = [&](const char* key, std::string& out) {
      if (j.is_object() && j.contains(key) && !j[key].is_null()) out = j[key].get<std::string>();
    };
    text("cl_version", info.ClientVersion);
    if (j.is_object() && j.contains("db_version") && !j["db_version"].is_null())
      info.DBVersion = j["db_version"].get<int64_t>();
    text("api", info.API);
    text("account", info.Account);
    text("workspace", info.Workspace);
    return info;
  } catch (const nlohmann::json::exception& e) {
    return srvc::base::Error(e.what());
  }
}

srvc::base::Result<Store> Open(const session::Session& session, std::string_view workspace_id) {
  if (workspace_id.empty()) return errs::FailedPrecondition("workspaceID must not be empty");
  // Only a UUID names a store: anything else could steer the file name out
  // of the data directory, and the canonical form keeps every spelling of
  // one workspace in one file.
  auto id = srvc::records::UUID::Parse(workspace_id);
  if (!id.ok()) return errs::InvalidInput(id.error(), "workspaceID must be a UUID");
  const std::string workspace = id->String();

  Store store;
  store.data_dir_ = GetDataDir(params::RootDir, session);
  QV_RETURN_IF_ERROR(srvc::base::MkdirAll(store.data_dir_, 0700));
  // Folders and stores made by older runs were readable by every user.
  CloseOlder(store.data_dir_);

  const std::string path = Join(store.data_dir_, workspace + ".db");
  QV_ASSIGN_OR_RETURN(auto conn, Connections().Open(path, [&](Conn& c) { return Initialize(c, session, workspace); }));

  store.conn_ = std::move(conn);
  store.locks_ = Connections().Locks(path);
  store.session_ = session;
  store.workspace_id_ = workspace;
  if (workspace == kLocalOnlyWorkspace) {
    store.mode_ = StoreMode::kLocalOnly;
  } else if (session::Sessions().Get(session).Offline) {
    store.mode_ = StoreMode::kOffline;
  } else {
    store.mode_ = StoreMode::kOnline;
  }
  return store;
}

}  // namespace mirr::database
