/*
 * Maps the local row structs to their SQLite tables through one column list per table. The select
 * list, the insert, the upsert, the binding and the reading are all derived from that list, so
 * their positions agree as long as a query selects its columns in the order the matching column
 * function gives. A write goes from an Insert or Save function through Write, which prepares the
 * statement, binds the row and runs it. The tables and the SQL texts are built on first use and
 * shared from then on.
 */
#include "mirr/database/rows.h"

#include <string>
#include <vector>

namespace mirr::database {
namespace {

// The kind settles both directions: how a value is bound and what a NULL reads as. For kText and
// kJsonText a NULL reads as an empty string.
enum class Kind {
  kText,
  kInt,
  kJson,      // empty is NULL, NULL reads as "null"
  kJsonText,  // JSON kept as a text of its own: empty stays empty
};

// One column of a row type: its name and the member that holds it.
template <class Row>
struct Column {
  const char* name;
  Kind kind;
  std::string Row::*text = nullptr;  // every kind but kInt
  int64_t Row::*integer = nullptr;   // kInt
};

// These helpers keep kind and member pointer in step. Bind and Read follow the pointer that the
// kind calls for without a null check, so a column built with the wrong pair would dereference a
// null member pointer.
template <class Row>
Column<Row> Text(const char* name, std::string Row::*m) {
  return {name, Kind::kText, m, nullptr};
}
template <class Row>
Column<Row> Json(const char* name, std::string Row::*m) {
  return {name, Kind::kJson, m, nullptr};
}
template <class Row>
Column<Row> JsonText(const char* name, std::string Row::*m) {
  return {name, Kind::kJsonText, m, nullptr};
}
template <class Row>
Column<Row> Int(const char* name, int64_t Row::*m) {
  return {name, Kind::kInt, nullptr, m};
}

template <class Row>
struct Table {
  const char* name;
  std::vector<Column<Row>> columns;  // in the table's order; the key first

  std::string List() const {
    std::string s;
    for (const auto& c : columns) s += (s.empty() ? "" : ", ") + std::string(c.name);
    return s;
  }
  // One placeholder per column, so local_vfs_files gives "INSERT INTO local_vfs_files (id, name,
  // object_id, repo, digest) VALUES (?, ?, ?, ?, ?)".
  std::string Insert() const {
    std::string values;
    for (size_t i = 0; i < columns.size(); ++i) values += i ? ", ?" : "?";
    return std::string("INSERT INTO ") + name + " (" + List() + ") VALUES (" + values + ")";
  }
  // The insert, replacing every other column when the key exists.
  std::string Upsert() const {
    // The first column is the conflict target, which SQLite accepts only if it has a unique or
    // primary key constraint. `excluded` is SQLite's name for the row that the insert tried to
    // add.
    std::string s = Insert() + " ON CONFLICT(" + columns[0].name + ") DO UPDATE SET ";
    for (size_t i = 1; i < columns.size(); ++i) {
      s += (i > 1 ? ", " : "") + std::string(columns[i].name) + " = excluded." + columns[i].name;
    }
    return s;
  }
  // The values are not copied: `row` must outlive the statement's run.
  void Bind(SQLite::Statement& s, const Row& row) const {
    for (size_t i = 0; i < columns.size(); ++i) {
      const auto& c = columns[i];
      // SQLite numbers parameters from 1 but result columns from 0, hence the different index in
      // Read.
      const int index = static_cast<int>(i + 1);
      switch (c.kind) {
        case Kind::kInt:
          s.bind(index, row.*c.integer);
          break;
        case Kind::kText:
          s.bindNoCopy(index, row.*c.text);
          break;
        case Kind::kJson:
        case Kind::kJsonText: {
          // As bytes, for the reason given at BindJson; only a JSON column
          // takes an empty value as NULL.
          const std::string& v = row.*c.text;
          // An object's empty tags are stored as NULL and come back as "null"; an event's empty
          // tags are stored as zero bytes and come back empty.
          if (v.empty() && c.kind == Kind::kJson) {
            s.bind(index);
          } else {
            s.bindNoCopy(index, v.data(), static_cast<int>(v.size()));
          }
          break;
        }
      }
    }
  }
  // Goes by position, not by column name: a query with another column order would fill the wrong
  // members. A NULL integer reads as 0.
  Row Read(const SQLite::Statement& s) const {
    Row row;
    for (size_t i = 0; i < columns.size(); ++i) {
      const auto& c = columns[i];
      const int index = static_cast<int>(i);
      if (c.kind == Kind::kInt) {
        row.*c.integer = s.getColumn(index).getInt64();
      } else {
        row.*c.text = c.kind == Kind::kJson ? ColumnJson(s, index) : ColumnText(s, index);
      }
    }
    return row;
  }
};

const Table<LocalObject>& Objects() {
  using R = LocalObject;
  // Allocated once and never deleted, so the table stays usable while other static objects are
  // destroyed at exit.
  static const auto* t = new Table<R>{
      "local_objects",
      {Text("id", &R::id), Text("kind", &R::kind), Text("resource", &R::resource), Json("tags", &R::tags),
       Json("access", &R::access), Json("props", &R::props), Int("created_at", &R::created_at),
       Int("synced_at", &R::synced_at), Int("revision", &R::revision), Int("offline_flags", &R::offline_flags)}};
  return *t;
}

const Table<LocalDocument>& Documents() {
  using R = LocalDocument;
  static const auto* t = new Table<R>{
      "local_documents",
      {Text("id", &R::id), Text("object_id", &R::object_id), Text("repo", &R::repo), Json("access", &R::access),
       Json("content", &R::content), Int("created_at", &R::created_at), Int("synced_at", &R::synced_at),
       Int("revision", &R::revision), Int("offline_flags", &R::offline_flags)}};
  return *t;
}

const Table<LocalVFSFile>& VFSFiles() {
  using R = LocalVFSFile;
  static const auto* t = new Table<R>{"local_vfs_files",
                                      {Int("id", &R::id), Text("name", &R::name), Text("object_id", &R::object_id),
                                       Text("repo", &R::repo), Text("digest", &R::digest)}};
  return *t;
}

const Table<LocalEvent>& Events() {
  using R = LocalEvent;
  // Unlike in the object table, tags and access are kJsonText here, so an empty value is kept
  // apart from a JSON null; data still turns empty into NULL.
  static const auto* t = new Table<R>{
      "local_events",
      {Text("id", &R::id), Text("subject_id", &R::subject_id), Text("source_id", &R::source_id), Text("kind", &R::kind),
       Text("action", &R::action), JsonText("tags", &R::tags), JsonText("access", &R::access), Json("data", &R::data),
       Int("created_at", &R::created_at), Int("synced_at", &R::synced_at), Int("offline_flags", &R::offline_flags)}};
  return *t;
}

// `statement` must come from the same table, or the placeholders and the bound columns do not
// match. The run ends before this returns, while the caller's row, bound without a copy, is still
// alive. A failing run throws.
template <class Row>
void Write(Sql& sql, const Table<Row>& table, const std::string& statement, const Row& row) {
  auto& s = sql.Prepare(statement);
  table.Bind(s, row);
  s.exec();
}

}  // namespace

const std::string& ObjectColumns() {
  static const std::string s = Objects().List();
  return s;
}
const std::string& DocumentColumns() {
  static const std::string s = Documents().List();
  return s;
}
const std::string& VFSFileColumns() {
  static const std::string s = VFSFiles().List();
  return s;
}
const std::string& EventColumns() {
  static const std::string s = Events().List();
  return s;
}

void BindJson(SQLite::Statement& statement, int index, const std::string& json) {
  if (json.empty()) {
    statement.bind(index);
  } else {
    // This bind copies the bytes, unlike Table::Bind, so `json` may go away before the statement
    // runs.
    statement.bind(index, json.data(), static_cast<int>(json.size()));
  }
}

std::string ColumnJson(const SQLite::Statement& statement, int index) {
  auto col = statement.getColumn(index);
  // The text "null" is valid JSON, so a missing value can still be parsed.
  if (col.isNull()) return "null";
  return col.getString();
}

std::string ColumnText(const SQLite::Statement& statement, int index) {
  auto col = statement.getColumn(index);
  if (col.isNull()) return {};
  return col.getString();
}

// The condition belongs to the DO UPDATE part: a new id is inserted regardless, and an existing
// row stays as it is when the condition is false. It becomes part of the SQL as written. A plain
// "?" in it is parameter 11, after the ten object columns.
std::string ObjectUpsert(const std::string& keep_unless) { return Objects().Upsert() + " WHERE " + keep_unless; }
void BindObject(SQLite::Statement& statement, const LocalObject& row) { Objects().Bind(statement, row); }

void InsertObject(Sql& sql, const LocalObject& row) {
  static const std::string q = Objects().Insert();
  Write(sql, Objects(), q, row);
}
// Replaces every column but the id, offline_flags and synced_at included, so the caller must pass
// a complete row; InsertObject fails on an id that exists instead.
void SaveObject(Sql& sql, const LocalObject& row) {
  static const std::string q = Objects().Upsert();
  Write(sql, Objects(), q, row);
}
void InsertDocument(Sql& sql, const LocalDocument& row) {
  static const std::string q = Documents().Insert();
  Write(sql, Documents(), q, row);
}
void SaveDocument(Sql& sql, const LocalDocument& row) {
  static const std::string q = Documents().Upsert();
  Write(sql, Documents(), q, row);
}
void InsertEvent(Sql& sql, const LocalEvent& row) {
  static const std::string q = Events().Insert();
  Write(sql, Events(), q, row);
}
void SaveEvent(Sql& sql, const LocalEvent& row) {
  static const std::string q = Events().Upsert();
  Write(sql, Events(), q, row);
}

// These readers need a statement that stands on a result row.
LocalObject ReadObject(const SQLite::Statement& s) { return Objects().Read(s); }
LocalDocument ReadDocument(const SQLite::Statement& s) { return Documents().Read(s); }
LocalVFSFile ReadVFSFile(const SQLite::Statement& s) { return VFSFiles().Read(s); }
LocalEvent ReadEvent(const SQLite::Statement& s) { return Events().Read(s); }

QueryResult ReadQueryResult(const SQLite::Statement& s) { return QueryResult{s.getColumn(0).getInt64()}; }

}  // namespace mirr::database
