#include "database/rows.h"

#include <sqlite3.h>

#include <string>

namespace mirr::database {
namespace {

std::string Placeholders(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// "INSERT INTO t (cols) VALUES (?, ...)", and for an upsert the update of
// every other column when the key exists.
std::string InsertSql(const char* table, const char* columns, int count) {
  return std::string("INSERT INTO ") + table + " (" + columns + ") VALUES (" + Placeholders(count) + ")";
}

std::string UpsertSql(const char* table, const char* columns, int count, const char* key) {
  std::string sql = InsertSql(table, columns, count) + " ON CONFLICT(" + key + ") DO UPDATE SET ";
  std::string cols = columns;
  bool first = true;
  size_t pos = 0;
  while (pos <= cols.size()) {
    size_t end = cols.find(", ", pos);
    if (end == std::string::npos) end = cols.size();
    std::string col = cols.substr(pos, end - pos);
    if (col != key && col != "id") {
      sql += (first ? "" : ", ") + col + " = excluded." + col;
      first = false;
    }
    pos = end + 2;
  }
  return sql;
}

void BindObject(SQLite::Statement& s, const LocalObject& r) {
  s.bind(1, r.id);
  s.bind(2, r.kind);
  s.bind(3, r.resource);
  BindJson(s, 4, r.tags);
  BindJson(s, 5, r.access);
  BindJson(s, 6, r.props);
  s.bind(7, r.created_at);
  s.bind(8, r.synced_at);
  s.bind(9, r.revision);
  s.bind(10, r.offline_flags);
}

void BindDocument(SQLite::Statement& s, const LocalDocument& r) {
  s.bind(1, r.id);
  s.bind(2, r.object_id);
  s.bind(3, r.repo);
  BindJson(s, 4, r.access);
  BindJson(s, 5, r.content);
  s.bind(6, r.created_at);
  s.bind(7, r.synced_at);
  s.bind(8, r.revision);
  s.bind(9, r.offline_flags);
}

void BindEvent(SQLite::Statement& s, const LocalEvent& r) {
  s.bind(1, r.id);
  s.bind(2, r.subject_id);
  s.bind(3, r.source_id);
  s.bind(4, r.kind);
  s.bind(5, r.action);
  BindJson(s, 6, r.tags);
  BindJson(s, 7, r.access);
  BindJson(s, 8, r.data);
  s.bind(9, r.created_at);
  s.bind(10, r.synced_at);
  s.bind(11, r.offline_flags);
}

int64_t ColumnInt(const SQLite::Statement& s, int index) { return s.getColumn(index).getInt64(); }

}  // namespace

void BindJson(SQLite::Statement& statement, int index, const std::string& json) {
  if (json.empty()) {
    statement.bind(index);
  } else {
    statement.bind(index, json.data(), static_cast<int>(json.size()));
  }
}

std::string ColumnJson(const SQLite::Statement& statement, int index) {
  auto col = statement.getColumn(index);
  if (col.isNull()) return "null";
  return col.getString();
}

std::string ColumnText(const SQLite::Statement& statement, int index) {
  auto col = statement.getColumn(index);
  if (col.isNull()) return {};
  return col.getString();
}

void InsertObject(Sql& sql, const LocalObject& row) {
  static const std::string q = InsertSql("local_objects", kObjectColumns, 10);
  auto& s = sql.Prepare(q);
  BindObject(s, row);
  s.exec();
}

void SaveObject(Sql& sql, const LocalObject& row) {
  static const std::string q = UpsertSql("local_objects", kObjectColumns, 10, "id");
  auto& s = sql.Prepare(q);
  BindObject(s, row);
  s.exec();
}

void InsertDocument(Sql& sql, const LocalDocument& row) {
  static const std::string q = InsertSql("local_documents", kDocumentColumns, 9);
  auto& s = sql.Prepare(q);
  BindDocument(s, row);
  s.exec();
}

void SaveDocument(Sql& sql, const LocalDocument& row) {
  static const std::string q = UpsertSql("local_documents", kDocumentColumns, 9, "id");
  auto& s = sql.Prepare(q);
  BindDocument(s, row);
  s.exec();
}

void InsertEvent(Sql& sql, const LocalEvent& row) {
  static const std::string q = InsertSql("local_events", kEventColumns, 11);
  auto& s = sql.Prepare(q);
  BindEvent(s, row);
  s.exec();
}

void SaveEvent(Sql& sql, const LocalEvent& row) {
  static const std::string q = UpsertSql("local_events", kEventColumns, 11, "id");
  auto& s = sql.Prepare(q);
  BindEvent(s, row);
  s.exec();
}

LocalObject ReadObject(const SQLite::Statement& s) {
  LocalObject r;
  r.id = ColumnText(s, 0);
  r.kind = ColumnText(s, 1);
  r.resource = ColumnText(s, 2);
  r.tags = ColumnJson(s, 3);
  r.access = ColumnJson(s, 4);
  r.props = ColumnJson(s, 5);
  r.created_at = ColumnInt(s, 6);
  r.synced_at = ColumnInt(s, 7);
  r.revision = ColumnInt(s, 8);
  r.offline_flags = ColumnInt(s, 9);
  return r;
}

LocalDocument ReadDocument(const SQLite::Statement& s) {
  LocalDocument r;
  r.id = ColumnText(s, 0);
  r.object_id = ColumnText(s, 1);
  r.repo = ColumnText(s, 2);
  r.access = ColumnJson(s, 3);
  r.content = ColumnJson(s, 4);
  r.created_at = ColumnInt(s, 5);
  r.synced_at = ColumnInt(s, 6);
  r.revision = ColumnInt(s, 7);
  r.offline_flags = ColumnInt(s, 8);
  return r;
}

LocalVFSFile ReadVFSFile(const SQLite::Statement& s) {
  LocalVFSFile r;
  r.id = ColumnInt(s, 0);
  r.name = ColumnText(s, 1);
  r.object_id = ColumnText(s, 2);
  r.repo = ColumnText(s, 3);
  r.digest = ColumnText(s, 4);
  return r;
}

LocalEvent ReadEvent(const SQLite::Statement& s) {
  LocalEvent r;
  r.id = ColumnText(s, 0);
  r.subject_id = ColumnText(s, 1);
  r.source_id = ColumnText(s, 2);
  r.kind = ColumnText(s, 3);
  r.action = ColumnText(s, 4);
  r.tags = ColumnJson(s, 5);
  r.access = ColumnJson(s, 6);
  r.data = ColumnJson(s, 7);
  r.created_at = ColumnInt(s, 8);
  r.synced_at = ColumnInt(s, 9);
  r.offline_flags = ColumnInt(s, 10);
  return r;
}

QueryResult ReadQueryResult(const SQLite::Statement& s) { return QueryResult{ColumnInt(s, 0)}; }

}  // namespace mirr::database
