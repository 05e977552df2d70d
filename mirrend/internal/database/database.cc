#include "database/database.h"

#include "base/file.h"
#include "errs/errs.h"
#include "logging/logging.h"
#include "params/params.h"
#include "schema.h"
#include "srvc/uuid.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/stat.h>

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

// Creates `path` and its missing parents with mode 0700 (less the umask).
qv::Status MkdirAll(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return qv::Status::Ok();
    return qv::PathError("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(path.substr(0, slash)); !parent.ok()) return parent;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return qv::PathError("mkdir", path, errno);
  return qv::Status::Ok();
}

qv::Status SaveDBInfo(Conn& conn, const session::Session& session, const std::string& workspace) {
  nlohmann::ordered_json info = {
      {"cl_version", params::kVersion}, {"db_version", kDBVersion}, {"api", session.API},
      {"account", session.Account},     {"workspace", workspace},
  };
  const std::string data = info.dump();
  return conn.Run([&](Sql& sql) {
    auto& q = sql.Prepare(
        "INSERT INTO db_props (name, data) VALUES (?, ?) ON CONFLICT(name) DO UPDATE SET data = excluded.data");
    q.bind(1, kDBInfoName);
    q.bind(2, data.data(), static_cast<int>(data.size()));
    q.exec();
    return qv::Status::Ok();
  });
}

// Brings the file from `version` to the current schema.
qv::Status MigrateDB(Conn& conn, int64_t version) {
  if (version <= 1) {
    for (const auto& table : DataTables()) {
      if (auto st = MigrateTable(conn, table); !st.ok()) return st;
    }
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
  return qv::Status::Ok();
}

// Runs on every newly opened connection of a store file.
qv::Status Initialize(Conn& conn, const session::Session& session, const std::string& workspace) {
  if (auto st = MigrateTable(conn, PropsTable()); !st.ok()) return st;

  int64_t version = 0;
  qv::Result<DBInfo> info = qv::Error("");
  auto read = conn.Run([&](Sql& sql) {
    info = LoadDBInfo(sql);
    return qv::Status::Ok();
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

  if (auto st = MigrateDB(conn, version); !st.ok()) return st;
  return SaveDBInfo(conn, session, workspace);
}

}  // namespace

std::string GetDataDir(const std::string& root, const session::Session& session) {
  return Join(root, Md5Hex(session.API + "_" + session.Account));
}

qv::Error RecordNotFound() { return qv::Error("record not found", qv::kNotFound); }

qv::Error CheckDbError(const qv::Error& failure, std::string message) {
  if (failure.Is(qv::kNotFound)) return errs::NotFound(std::move(message));
  return errs::Internal(failure, std::move(message));
}

qv::Result<DBInfo> LoadDBInfo(Sql& sql) {
  auto& q = sql.Prepare("SELECT data FROM db_props WHERE name = ? LIMIT 1");
  q.bind(1, kDBInfoName);
  if (!q.executeStep()) return RecordNotFound();
  auto col = q.getColumn(0);
  if (col.isNull() || col.getBytes() == 0) return qv::Error("db_info was empty");
  try {
    auto j = nlohmann::json::parse(col.getString());
    if (!j.is_object() && !j.is_null()) return qv::Error("db_info is not a JSON object");
    DBInfo info;
    auto text = [&](const char* key, std::string& out) {
      if (j.is_object() && j.contains(key) && !j[key].is_null()) out = j[key].get<std::string>();
    };
    text("cl_version", info.ClientVersion);
    if (j.is_object() && j.contains("db_version") && !j["db_version"].is_null()) info.DBVersion = j["db_version"].get<int64_t>();
    text("api", info.API);
    text("account", info.Account);
    text("workspace", info.Workspace);
    return info;
  } catch (const nlohmann::json::exception& e) {
    return qv::Error(e.what());
  }
}

qv::Result<Instance> Open(const session::Session& session, std::string_view workspace_id) {
  if (workspace_id.empty()) return errs::FailedPrecondition("workspaceID must not be empty");
  // Only a UUID names a store: anything else could steer the file name out
  // of the data directory, and the canonical form keeps every spelling of
  // one workspace in one file.
  auto id = srvc::UUID::Parse(workspace_id);
  if (!id.ok()) return errs::InvalidInput(id.error(), "workspaceID must be a UUID");
  const std::string workspace = id->String();

  Instance instance;
  instance.dataDir = GetDataDir(params::RootDir, session);
  if (auto st = MkdirAll(instance.dataDir); !st.ok()) return st.error();
  // Folders and stores made by older runs were readable by every user.
  if (auto st = qv::MakePrivate(instance.dataDir); !st.ok()) return st.error();

  const std::string path = Join(instance.dataDir, workspace + ".db");
  auto conn = Connections().Open(path, [&](Conn& c) { return Initialize(c, session, workspace); });
  if (!conn.ok()) return conn.error();

  instance.DB = std::move(*conn);
  instance.session = session;
  instance.workspaceID = workspace;
  if (workspace == kLocalOnlyWorkspace) {
    instance.mode = StoreMode::kLocalOnly;
  } else if (session::Sessions().Get(session).Offline) {
    instance.mode = StoreMode::kOffline;
  } else {
    instance.mode = StoreMode::kOnline;
  }
  return instance;
}

}  // namespace mirr::database
