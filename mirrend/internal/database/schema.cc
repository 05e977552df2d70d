/*
 * Holds the store's tables as data and turns those declarations into the SQLite statements that
 * create, extend or rebuild them in a file. MigrateTable is the centre: it reads the columns the
 * file has, lets NeedsRebuild choose between adding columns in place and a full copy by Rebuild,
 * and creates the indexes last. EnsureTable calls it only for a table that is missing. Separately,
 * NormalizeTable rewrites stored text in NFC, page by page. Identifiers pass through Quote, while
 * declared types are pasted in bare, so a type must come from the tables below or through
 * PlainType.
 */
#include "schema.h"

#include "mirr/database/database.h"
#include "mirr/database/nfc.h"
#include "mirr/logging/logging.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

namespace mirr::database {
namespace {

// Quoting keeps names that are keywords usable. Names also come from the
// file itself (the columns of an older or foreign table that a rebuild
// carries along): a double quote inside is doubled, so no name can end the
// identifier and add SQL of its own.
std::string Quote(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    // A name a"b comes out as "a""b", which SQLite reads back as the same name.
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// A declared type read from the file, when it is a plain type name
// ("varchar(10)", "unsigned big int"); anything else (quotes, semicolons)
// is left out, and the column keeps its values without a declared type.
std::string PlainType(const std::string& type) {
  // Words, then at most one list of numbers in parentheses at the end.
  const size_t open = type.find('(');
  // Without a parenthesis open is npos, and substr then takes the whole string.
  const std::string_view words = std::string_view(type).substr(0, open);
  for (char c : words) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != ' ' && c != '_') return "";
  }
  if (open == std::string::npos) return type;
  if (type.back() != ')') return "";
  // The last character is known to be ')' here, so the length cannot wrap below zero. For
  // "varchar(10)" open is 7 and the size 11, which leaves the two characters "10". A second pair
  // of parentheses fails the check, since neither sign is in the accepted set.
  for (char c : std::string_view(type).substr(open + 1, type.size() - open - 2)) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != ' ' && c != ',' && c != '+' && c != '-' && c != '.') {
      return "";
    }
  }
  return type;
}

// Used to compare declared types without regard to case, so "JSON" and "json" count as equal. The
// lambda takes unsigned char because tolower is undefined for negative values.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string ColumnSql(const ColumnDef& c) {
  std::string s = Quote(c.name) + (c.type.empty() ? "" : " " + c.type);
  if (c.primary) s += " PRIMARY KEY";
  // SQLite accepts AUTOINCREMENT only directly after PRIMARY KEY on an integer column, so a
  // definition that sets this flag must set primary too.
  if (c.autoincrement) s += " AUTOINCREMENT";
  return s;
}

// There is no IF NOT EXISTS, so the statement fails on a name already in use; callers make sure it
// is free.
std::string CreateSql(const std::string& name, const std::vector<ColumnDef>& columns) {
  std::string s = "CREATE TABLE " + Quote(name) + " (";
  for (size_t i = 0; i < columns.size(); ++i) s += (i ? ", " : "") + ColumnSql(columns[i]);
  return s + ")";
}

// IF NOT EXISTS goes by the index name alone: an index of that name stays as it is even if its
// columns differ, so a changed definition needs a new name.
std::string IndexSql(const TableDef& t, const IndexDef& ix) {
  std::string s = std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " + Quote(ix.name) +
                  " ON " + Quote(t.name) + " (";
  for (size_t i = 0; i < ix.columns.size(); ++i) s += (i ? ", " : "") + Quote(ix.columns[i]);
  return s + ")";
}

IndexDef Index(const std::string& table, const std::string& column) {
  // For "local_objects" and "kind" the name is "idx_local_objects_kind". Index names share one
  // namespace per database, hence the table name in it.
  return IndexDef{"idx_" + table + "_" + column, {column}, false};
}

struct Existing {
  std::string name;
  std::string type;
  bool primary;
};

// A missing table gives no rows rather than an error, so an empty result is how MigrateTable
// recognises a table it has to create. pk is the column's position in the key, counted from 1, and
// 0 outside the key.
std::vector<Existing> ExistingColumns(Sql& sql, const std::string& table) {
  auto& q = sql.Prepare("SELECT name, type, pk FROM pragma_table_info(?)");
  q.bind(1, table);
  std::vector<Existing> out;
  while (q.executeStep()) {
    out.push_back(Existing{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getInt() != 0});
  }
  return out;
}

// True when ALTER TABLE ADD COLUMN is not enough: a declared column has another type or key role,
// or the key sits on an undeclared column. A missing ordinary column or an extra one outside the
// key does not force a copy.
bool NeedsRebuild(const TableDef& t, const std::vector<Existing>& have) {
  for (const auto& c : t.columns) {
    auto it = std::find_if(have.begin(), have.end(), [&](const Existing& e) { return e.name == c.name; });
    if (it == have.end()) {
      if (c.primary) return true;  // a key column cannot be added in place
      continue;
    }
    if (Lower(it->type) != Lower(c.type) || it->primary != c.primary) return true;
  }
  for (const auto& e : have) {
    bool declared =
        std::any_of(t.columns.begin(), t.columns.end(), [&](const ColumnDef& c) { return c.name == e.name; });
    if (!declared && e.primary) return true;  // keyed on a column we do not key on
  }
  return false;
}

// Copies the table into a new one with the declared columns first, then swaps the names. It must
// run inside the caller's transaction, because between the DROP and the RENAME no table has the
// real name.
void Rebuild(Sql& sql, const TableDef& t, const std::vector<Existing>& have) {
  std::vector<ColumnDef> columns = t.columns;
  std::string common;
  for (const auto& e : have) {
    bool declared =
        std::any_of(t.columns.begin(), t.columns.end(), [&](const ColumnDef& c) { return c.name == e.name; });
    // Columns of the old table that we do not declare travel along unchanged.
    if (!declared) columns.push_back(ColumnDef{e.name, PlainType(e.type), false, false});
    // Only columns the old table has are copied, by name on both sides, so their order may differ.
    // Declared columns it lacks start out NULL; MigrateTable then fills the integer ones.
    common += (common.empty() ? "" : ", ") + Quote(e.name);
  }
  const std::string tmp = t.name + "__rebuild";
  sql.Exec("DROP TABLE IF EXISTS " + Quote(tmp));
  sql.Exec(CreateSql(tmp, columns));
  sql.Exec("INSERT INTO " + Quote(tmp) + " (" + common + ") SELECT " + common + " FROM " + Quote(t.name));
  // This also drops the old table's indexes and frees their names, which is why MigrateTable
  // creates indexes after the rebuild.
  sql.Exec("DROP TABLE " + Quote(t.name));
  sql.Exec("ALTER TABLE " + Quote(tmp) + " RENAME TO " + Quote(t.name));
}

// One normalisation pass over `table`: `text` is a text column, `json` are
// JSON columns; NULLs stay NULL.
struct PassColumn {
  std::string name;
  bool json;
};

// Each page is read into memory first and then written in its own transaction. Paging by OFFSET
// stays correct because the updates change neither a rowid nor the number of rows.
srvc::base::Status NormalizeTable(Conn& conn, const std::string& table, const std::vector<PassColumn>& columns) {
  int64_t count = 0;
  auto counted = conn.Run([&](Sql& sql) {
    auto& q = sql.Prepare("SELECT count(*) FROM " + Quote(table));
    if (q.executeStep()) count = q.getColumn(0).getInt64();
    return srvc::base::Status::Ok();
  });
  // If the rows cannot be counted there are no pages, and the pass returns Ok without touching a
  // row.
  if (!counted.ok()) count = 0;
  // Rounds up: with a page size of 100, 250 rows would give (250 + 99) / 100 = 3 pages, the last
  // one partly filled.
  const int64_t pages = (count + kItemsPerPage - 1) / kItemsPerPage;

  std::string select = "SELECT rowid";
  std::string update = "UPDATE " + Quote(table) + " SET ";
  for (size_t i = 0; i < columns.size(); ++i) {
    select += ", " + Quote(columns[i].name);
    update += (i ? ", " : "") + Quote(columns[i].name) + " = ?";
  }
  select += " FROM " + Quote(table) + " ORDER BY rowid LIMIT ? OFFSET ?";
  update += " WHERE rowid = ?";

  struct Row {
    int64_t rowid;
    std::vector<std::optional<std::string>> values;
  };
  for (int64_t page = 0; page < pages; ++page) {
    std::vector<Row> rows;
    QV_RETURN_IF_ERROR(conn.Run([&](Sql& sql) {
      auto& q = sql.Prepare(select);
      q.bind(1, kItemsPerPage);
      q.bind(2, page * kItemsPerPage);
      while (q.executeStep()) {
        Row r{q.getColumn(0).getInt64(), {}};
        for (size_t i = 0; i < columns.size(); ++i) {
          auto c = q.getColumn(static_cast<int>(i + 1));
          r.values.push_back(c.isNull() ? std::nullopt : std::optional<std::string>(c.getString()));
        }
        rows.push_back(std::move(r));
      }
      return srvc::base::Status::Ok();
    }));

    QV_RETURN_IF_ERROR(conn.Transaction([&](Sql& sql) {
      for (const auto& r : rows) {
        std::vector<std::optional<std::string>> nfc;
        bool changed = false;
        for (const auto& v : r.values) {
          nfc.push_back(v ? std::optional<std::string>(Nfc(*v)) : std::nullopt);
          // Two empty optionals compare equal, so a NULL never marks the row as changed.
          changed = changed || nfc.back() != v;
        }
        // Rows already in NFC are not written, so a repeated pass over unchanged data updates
        // nothing.
        if (!changed) continue;
        auto& u = sql.Prepare(update);
        for (size_t i = 0; i < columns.size(); ++i) {
          const int index = static_cast<int>(i + 1);
          if (!nfc[i]) {
            // bind with an index alone binds NULL.
            u.bind(index);
          } else if (columns[i].json) {
            // Bytes as they are: the column's numeric affinity must not
            // reinterpret them.
            u.bind(index, nfc[i]->data(), static_cast<int>(nfc[i]->size()));
          } else {
            u.bind(index, *nfc[i]);
          }
        }
        // The rowid follows the column values: with three columns it is parameter 4.
        u.bind(static_cast<int>(columns.size() + 1), r.rowid);
        u.exec();
      }
      return srvc::base::Status::Ok();
    }));
  }
  return srvc::base::Status::Ok();
}

}  // namespace

const TableDef& PropsTable() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const TableDef* t = new TableDef{"db_props", {{"name", "text", true}, {"data", "JSON"}}, {}};
  return *t;
}

// The declared types are compared with those in existing files, so editing a type or key here
// makes MigrateTable rebuild that table in older files. The two flags after a type are primary and
// autoincrement.
const std::vector<TableDef>& DataTables() {
  static const auto* tables = new std::vector<TableDef>{
      {"local_objects",
       {{"id", "uuid", true},
        {"kind", "text"},
        {"resource", "text"},
        {"tags", "JSON"},
        {"access", "JSON"},
        {"props", "JSON"},
        {"created_at", "integer"},
        {"synced_at", "integer"},
        {"revision", "integer"},
        {"offline_flags", "integer"}},
       {Index("local_objects", "kind"), Index("local_objects", "resource")}},
      {"local_documents",
       {{"id", "uuid", true},
        {"object_id", "uuid"},
        {"repo", "text"},
        {"access", "JSON"},
        {"content", "JSON"},
        {"created_at", "integer"},
        {"synced_at", "integer"},
        {"revision", "integer"},
        {"offline_flags", "integer"}},
       {Index("local_documents", "object_id"), Index("local_documents", "repo"),
        Index("local_documents", "offline_flags")}},
      {"local_vfs_files",
       {{"id", "integer", true, true}, {"name", "text"}, {"object_id", "text"}, {"repo", "text"}, {"digest", "text"}},
       {IndexDef{"unique_file", {"name", "object_id"}, true}, Index("local_vfs_files", "repo")}},
      {"local_events",
       {{"id", "uuid", true},
        {"subject_id", "uuid"},
        {"source_id", "uuid"},
        {"kind", "text"},
        {"action", "text"},
        {"tags", "JSON"},
        {"access", "JSON"},
        {"data", "JSON"},
        {"created_at", "integer"},
        {"synced_at", "integer"},
        {"offline_flags", "integer"}},
       {Index("local_events", "subject_id"), Index("local_events", "source_id"), Index("local_events", "kind"),
        Index("local_events", "action")}},
  };
  return *tables;
}

const TableDef& SentCreatesTable() {
  static const TableDef* t = new TableDef{"local_sent_creates",
                                          {{"record", "text"}, {"id", "uuid"}},
                                          {IndexDef{"unique_sent_create", {"record", "id"}, true}}};
  return *t;
}

// The column list is read once, before any change, so present() tells what the file had on entry,
// even after a rebuild or an ALTER. The zero fill depends on that: it touches only columns this
// call added.
srvc::base::Status MigrateTable(Conn& conn, const TableDef& t) {
  return conn.Transaction([&](Sql& sql) {
    auto have = ExistingColumns(sql, t.name);
    auto present = [&](const ColumnDef& c) {
      return std::any_of(have.begin(), have.end(), [&](const Existing& e) { return e.name == c.name; });
    };
    if (have.empty()) {
      sql.Exec(CreateSql(t.name, t.columns));
    } else {
      if (NeedsRebuild(t, have)) {
        Rebuild(sql, t, have);
      } else {
        for (const auto& c : t.columns) {
          // A key column never gets here, because NeedsRebuild answers true when one is missing.
          if (!present(c)) sql.Exec("ALTER TABLE " + Quote(t.name) + " ADD COLUMN " + ColumnSql(c));
        }
      }
      // Kept rows get 0 in an added integer column, the value they read as:
      // a NULL there would fail the searches' flag tests and hide the row.
      for (const auto& c : t.columns) {
        if (present(c) || c.primary || Lower(c.type) != "integer") continue;
        sql.Exec("UPDATE " + Quote(t.name) + " SET " + Quote(c.name) + " = 0 WHERE " + Quote(c.name) + " IS NULL");
      }
    }
    // Comes last because the indexed columns must exist by now. SQLite refuses a unique index over
    // rows that already hold duplicates.
    for (const auto& ix : t.indexes) sql.Exec(IndexSql(t, ix));
    return srvc::base::Status::Ok();
  });
}

bool HasTable(Sql& sql, const std::string& name) {
  auto& q = sql.Prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
  q.bind(1, name);
  return q.executeStep() && q.getColumn(0).getInt64() > 0;
}

// A table that exists is left alone even if its columns are out of date. MigrateTable looks at the
// table again inside its transaction, so one created since this check is handled there.
srvc::base::Status EnsureTable(Conn& conn, const TableDef& table) {
  bool has = false;
  QV_RETURN_IF_ERROR(conn.Run([&](Sql& sql) {
    has = HasTable(sql, table.name);
    return srvc::base::Status::Ok();
  }));
  return has ? srvc::base::Status::Ok() : MigrateTable(conn, table);
}

srvc::base::Status NormalizeAllObjects(Conn& conn) {
  logging::Debug("normalizing unicode strings in all objects");
  // The flag marks the JSON columns, which are written back as blobs; resource is written as text.
  return NormalizeTable(conn, "local_objects", {{"resource", false}, {"tags", true}, {"props", true}});
}

srvc::base::Status NormalizeAllDocuments(Conn& conn) {
  logging::Debug("normalizing unicode strings in all documents");
  return NormalizeTable(conn, "local_documents", {{"content", true}});
}

}  // namespace mirr::database
