#pragma once
// The tables of a store file and how an older file is brought up to date.

#include "mirr/database/conn.h"
#include "srvc/base/error.h"

#include <string>
#include <vector>

namespace mirr::database {

struct ColumnDef {
  std::string name;
  std::string type;  // the declared type
  bool primary = false;
  bool autoincrement = false;
};

struct IndexDef {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<IndexDef> indexes;
};

const TableDef& PropsTable();
// local_objects, local_documents, local_vfs_files, local_events, in that order.
const std::vector<TableDef>& DataTables();

// local_sent_creates: the offline creates that a push has sent at least
// once and whose rows still carry the create mark ("record": the table of
// the row, local_objects or local_documents; "id": its id). Such a record may
// exist on the backend although no answer said so. A table of the daemon's
// own beside the store's tables, made by the first open that finds it
// missing, whatever the file's schema version.
const TableDef& SentCreatesTable();

// Creates the table, or brings an existing one up to date in one
// transaction: missing columns and indexes are added, and a table whose
// columns differ in declared type or primary key is rebuilt with the rows
// (and any columns of its own) kept. Kept rows hold 0 in an added integer
// column.
srvc::base::Status MigrateTable(Conn& conn, const TableDef& table);

// Whether the file has the table `name`.
bool HasTable(Sql& sql, const std::string& name);
// Creates the table when the file lacks it (MigrateTable); nothing when it
// has it.
srvc::base::Status EnsureTable(Conn& conn, const TableDef& table);

// Puts the stored text of every row through NFC, a page of kItemsPerPage
// rows per transaction. The first failure ends the pass; committed pages
// stay.
srvc::base::Status NormalizeAllObjects(Conn& conn);
srvc::base::Status NormalizeAllDocuments(Conn& conn);

}  // namespace mirr::database
