#pragma once
// Rows of the store's tables and how they are written and read.
//
// Encodings, the same in every table:
//  - uuid columns hold the 36-character lower-case text of the id;
//  - JSON columns hold the JSON text as written, unchecked. They are bound
//    as BLOB: a column declared JSON has numeric affinity, and a value bound
//    as text that looks like a number ("1.50", "007") would be rewritten by
//    SQLite. An empty value is written as NULL, and NULL reads back as the
//    four characters "null" (the tags and access of events are the
//    exception: they are JSON texts of their own, and empty stays empty);
//  - integer columns hold 64-bit signed values.

#include "mirr/database/conn.h"

#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <string>

namespace mirr::database {

// The columns of each table in their order ("id, kind, ..."), for SELECT
// lists that the Read* functions below consume.
const std::string& ObjectColumns();
const std::string& DocumentColumns();
const std::string& VFSFileColumns();
const std::string& EventColumns();

// Table db_props: named properties of the store; "db_info" is the info row.
struct DBProps {
  std::string name;
  std::string data;  // JSON
};

// Table local_objects.
struct LocalObject {
  std::string id{};
  std::string kind{};
  std::string resource{};
  std::string tags{};    // JSON object
  std::string access{};  // JSON array
  std::string props{};   // JSON
  int64_t created_at = 0;
  int64_t synced_at = 0;
  int64_t revision = 0;
  int64_t offline_flags = 0;
  friend bool operator==(const LocalObject&, const LocalObject&) = default;
};

// Table local_documents.
struct LocalDocument {
  std::string id;
  std::string object_id;
  std::string repo;
  std::string access;   // JSON array
  std::string content;  // JSON
  int64_t created_at = 0;
  int64_t synced_at = 0;
  int64_t revision = 0;
  int64_t offline_flags = 0;
  friend bool operator==(const LocalDocument&, const LocalDocument&) = default;
};

// Table local_vfs_files: files of the storage file cache.
struct LocalVFSFile {
  int64_t id = 0;  // row number, assigned on insert
  std::string name;
  std::string object_id;
  std::string repo;
  std::string digest;
  friend bool operator==(const LocalVFSFile&, const LocalVFSFile&) = default;
};

// Table local_events.
struct LocalEvent {
  std::string id;
  std::string subject_id;
  std::string source_id;
  std::string kind;
  std::string action;
  std::string tags;    // JSON object; empty when the event has no tags
  std::string access;  // JSON array; empty when the event has no rules
  std::string data;    // JSON, kept byte for byte
  int64_t created_at = 0;
  int64_t synced_at = 0;
  int64_t offline_flags = 0;
  friend bool operator==(const LocalEvent&, const LocalEvent&) = default;
};

// The highest synced_at of a query "MAX(synced_at) as max_synced_at".
struct QueryResult {
  int64_t MaxSyncedAt = 0;
};

// JSON column values: empty is bound as NULL, anything else as BLOB.
void BindJson(SQLite::Statement& statement, int index, const std::string& json);
// NULL reads as "null"; text and BLOB values read as their bytes.
std::string ColumnJson(const SQLite::Statement& statement, int index);
// NULL reads as the empty text.
std::string ColumnText(const SQLite::Statement& statement, int index);

// Writes the row whole. Insert* fails when a row with the same key exists;
// Save* replaces it. Database failures throw SQLite::Exception (Sql's users
// get them as errors from Run or Transaction).
void InsertObject(Sql& sql, const LocalObject& row);
void SaveObject(Sql& sql, const LocalObject& row);
void InsertDocument(Sql& sql, const LocalDocument& row);
void SaveDocument(Sql& sql, const LocalDocument& row);
void InsertEvent(Sql& sql, const LocalEvent& row);
void SaveEvent(Sql& sql, const LocalEvent& row);

// The upsert of an object row whose update of an existing row happens only
// where `keep_unless` (a fixed SQL condition over the stored row, named
// local_objects, and the new one, named excluded) holds; and the binding of
// a row's values to it (or to any statement taking the ten columns in order),
// without copies: the row must outlive the statement's run.
std::string ObjectUpsert(const std::string& keep_unless);
void BindObject(SQLite::Statement& statement, const LocalObject& row);

// The current row of a statement that selected the table's columns (above)
// in their order.
LocalObject ReadObject(const SQLite::Statement& statement);
LocalDocument ReadDocument(const SQLite::Statement& statement);
LocalVFSFile ReadVFSFile(const SQLite::Statement& statement);
LocalEvent ReadEvent(const SQLite::Statement& statement);
// The first column of the current row as a watermark (NULL reads as 0).
QueryResult ReadQueryResult(const SQLite::Statement& statement);

}  // namespace mirr::database
