#include "attribute_search_plan.h"

#include "attribute_store.h"
#include "store_records.h"
#include "text_match.h"

#include <algorithm>

namespace qvsync::detail::search {

namespace {

// Why a name failed in a project.
enum class NameState { resolved, missing, ambiguous };

Result<std::vector<MemberRow>> loadMembers(Transaction& tx, const std::string& workspaceId) {
  Statement st(tx.db(),
               "SELECT u.id, u.email, trim(coalesce(u.firstname, '') || ' ' || coalesce(u.lastname, '')), u.nickname "
               "FROM workspace_members m "
               "JOIN users u ON u.id = m.user_id WHERE m.workspace_id = ?");
  st.bind(1, workspaceId);
  std::vector<MemberRow> out;
  auto given = [&](int column) {
    auto text = st.optionalText(column);
    return text && !text->empty() ? text : std::nullopt;
  };
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) out.push_back({st.text(0), st.text(1), given(2), given(3)});
  if (rc != SQLITE_DONE) return detail::storeError();
  return out;
}

// Resolves names of one project against its definitions.
class ProjectNames {
 public:
  ProjectNames(const std::vector<AttributeField>& fields, bool caseInsensitive)
      : fields_(fields), caseInsensitive_(caseInsensitive) {}

  std::pair<NameState, const AttributeField*> find(const std::string& name) const {
    std::vector<const AttributeField*> hits;
    for (const auto& f : fields_)
      if (f.props.name == name) hits.push_back(&f);
    if (hits.empty() && caseInsensitive_) {
      const auto wanted = foldCase(name);
      for (const auto& f : fields_)
        if (foldCase(f.props.name) == wanted) hits.push_back(&f);
    }
    if (hits.empty()) return {NameState::missing, nullptr};
    if (hits.size() > 1) return {NameState::ambiguous, nullptr};
    return {NameState::resolved, hits.front()};
  }

 private:
  const std::vector<AttributeField>& fields_;
  bool caseInsensitive_;
};

// The project's page header (its root, the newest synced_at of its cells)
// and the folder of each of its databases.
Status readProjectFacts(Transaction& tx, const ProjectRow& project, const AttributeSearchOptions& options,
                        ProjectScan& scan) {
  auto& header = scan.header;
  header.projectId = project.id;
  header.projectName = project.name;
  // The caller's root of the project, else its folder on this machine.
  if (auto root = options.projectRoots.find(project.id); root != options.projectRoots.end())
    header.projectPath = root->second;
  else if (project.path)
    header.projectPath = *project.path;

  Statement newest(tx.db(),
                   "SELECT coalesce(max((SELECT max(c.synced_at) FROM cells c WHERE c.database_id = d.id)), 0) "
                   "FROM databases d WHERE d.project_id = ?");
  newest.bind(1, project.id);
  if (newest.step() != SQLITE_ROW) return detail::storeErrorOf(tx.db());
  header.newestSyncedAt = newest.integer(0);
  Statement folders(tx.db(), "SELECT id, folder_id FROM databases WHERE project_id = ?");
  folders.bind(1, project.id);
  int rc;
  while ((rc = folders.step()) == SQLITE_ROW) scan.folderOf.emplace(folders.text(0), folders.text(1));
  if (rc != SQLITE_DONE) return detail::storeErrorOf(tx.db());
  return outcome::success();
}

// The workspace's members, read when a leaf names values or text.
Result<std::vector<MemberRow>> membersFor(Transaction& tx, const std::string& workspaceId, const FilterPlan& plan) {
  bool needMembers = false;
  for (const auto* leaf : plan.leaves) needMembers = needMembers || !leaf->values.empty() || leaf->textValue;
  if (!needMembers) return std::vector<MemberRow>{};
  return loadMembers(tx, workspaceId);
}

// Resolves every leaf of `plan` in the project into `scan` (its condition on
// its lookup's row), the names the filter met into `seen` and `named`, and
// warnings into `out`. Whether every leaf resolved; a refusal (strict
// ambiguity, an invalid regular expression) is set in `out.failure` and
// stops at once.
bool resolveLeaves(const FilterPlan& plan, const ProjectNames& names, const std::vector<MemberRow>& members,
                   const AttributeSearchOptions& options, NamesSeen seen, ProjectScan& scan,
                   std::unordered_map<std::string, AttributeField>& named, Opened& out) {
  const int64_t now = detail::calendarNow();
  // One lookup per attribute (per kLookupBits of its leaves), in the order
  // the filter first names them; each leaf is written on its lookup's row.
  std::unordered_map<std::string, size_t> open;  // attribute id -> its last lookup
  bool resolvable = true;
  for (const auto* leaf : plan.leaves) {
    auto [state, field] = names.find(leaf->attributeName);
    if (state == NameState::ambiguous) {
      seen.filter[leaf->attributeName] = true;  // reported here, not as missing
      const std::string text =
          "The attribute name '" + leaf->attributeName + "' is ambiguous in project '" + scan.project.name + "'";
      if (options.strict) {
        out.failure = Failure{make_error_code(SyncError::invalid_argument), text};
        return false;
      }
      out.warnings.push_back(text);
      resolvable = false;
      continue;
    }
    if (state == NameState::missing) {
      resolvable = false;
      continue;
    }
    seen.filter[leaf->attributeName] = true;
    named.emplace(field->props.name, *field);
    std::vector<std::string> missingTags;
    auto lookup = open.find(field->id);
    if (lookup == open.end() || scan.lookups[lookup->second].leaves.size() == kLookupBits) {
      scan.lookups.push_back({field->id, {}});
      lookup = open.insert_or_assign(field->id, scan.lookups.size() - 1).first;
    }
    scan.lookups[lookup->second].leaves.push_back(scan.leaves.size());
    auto condition =
        resolveLeaf(*leaf, *field, members, options.caseInsensitive, lookupRow(lookup->second), now, missingTags);
    if (!condition) {
      out.failure = Failure{make_error_code(SyncError::invalid_argument),
                            "Invalid regular expression for attribute '" + leaf->attributeName + "'"};
      return false;
    }
    scan.leaves.push_back(std::move(*condition));
    for (const auto& tag : missingTags)
      out.warnings.push_back("No tag '" + tag + "' in attribute '" + leaf->attributeName + "' of project '" +
                             scan.project.name + "'");
  }
  return resolvable;
}

// Which values the pages carry (the filter's attributes, all or those
// listed), and of them which come with the candidates.
void chooseCarriedValues(ProjectScan& scan, const AttributeSearchOptions& options,
                         const std::vector<AttributeField>& fields, const ProjectNames& names,
                         std::unordered_map<std::string, AttributeField> named) {
  if (options.attributeSelection == AttributeSelection::FilterAttributes) {
    scan.header.fieldsByName = std::move(named);
  } else if (options.attributeSelection == AttributeSelection::AllAttributes) {
    for (const auto& f : fields) scan.header.fieldsByName.emplace(f.props.name, f);
  } else {
    for (const auto& name : options.attributeNames) {
      auto [state, field] = names.find(name);
      if (state == NameState::resolved) scan.header.fieldsByName.emplace(field->props.name, *field);
    }
  }
  // Values of attributes a joined lookup reads come with the candidates;
  // others are read per page, for the matches alone.
  for (const auto& [name, field] : scan.header.fieldsByName) {
    size_t lookup = 0;
    while (lookup < std::min(scan.lookups.size(), kJoinedLookups) && scan.lookups[lookup].attributeId != field.id)
      ++lookup;
    if (lookup < std::min(scan.lookups.size(), kJoinedLookups))
      scan.joinedValues.emplace_back(name, lookup);
    else
      scan.otherValueIds.push_back(field.id);
  }
}

// The leaf that anchors a scan: a comparison (no subquery, no function per
// row) on a stored value that the filter's root needs, in a joined lookup.
std::optional<size_t> anchorLeaf(const FilterPlan& plan, const ProjectScan& scan) {
  if (plan.nodes.empty()) return std::nullopt;
  const auto& root = plan.nodes.front();
  std::vector<size_t> needed;
  if (root.kind == FilterSpecNode::Kind::leaf) needed.push_back(root.leaf);
  if (root.kind == FilterSpecNode::Kind::allOf)
    for (size_t child : root.children)
      if (plan.nodes[child].kind == FilterSpecNode::Kind::leaf) needed.push_back(plan.nodes[child].leaf);
  for (size_t leaf : needed) {
    const auto& resolved = scan.leaves[leaf];
    if (resolved.negated || resolved.costly) continue;
    for (size_t l = 0; l < std::min(scan.lookups.size(), kJoinedLookups); ++l) {
      const auto& leaves = scan.lookups[l].leaves;
      if (std::find(leaves.begin(), leaves.end(), leaf) != leaves.end()) return leaf;
    }
  }
  return std::nullopt;
}

// The databases a candidate's cells may be in, as a condition on a cells
// row `row`, with its bound values.
void inDatabases(Sql& sql, const ProjectScan& scan, const std::string& kind, const std::string& row) {
  if (kind == "task")
    sql.add(row + ".database_id = t.database_id");
  else
    sql.add(row + ".database_id IN (SELECT id FROM databases WHERE project_id = ? AND type = ?)",
            {scan.project.id, kind});
}

std::string hasValue(const std::string& row) {
  return "(" + row + ".text IS NOT NULL OR " + row + ".checked IS NOT NULL OR " + row + ".date IS NOT NULL OR " + row +
         ".rating IS NOT NULL OR " + row + ".tags IS NOT NULL OR " + row + ".users IS NOT NULL OR " + row +
         ".timestamps IS NOT NULL)";
}

// The candidate query's column of the database holding the candidate's
// cells (NULL: not a candidate; not read yet: see databaseOfMatches).
void addDatabaseColumn(Sql& sql, const ProjectScan& scan, const std::string& kind, const std::string& object) {
  const bool task = kind == "task";
  const size_t joinedCount = std::min(scan.lookups.size(), kJoinedLookups);
  if (scan.valueCheck) {
    // A candidate must have a stored value of its own: one of the joined
    // rows, else any of its cells (coalesce stops at the first it finds).
    sql.add("coalesce(");
    for (size_t l = 0; l < joinedCount; ++l)
      sql.add("CASE WHEN " + hasValue(lookupRow(l)) + " THEN " + lookupRow(l) + ".database_id END, ");
    sql.add("(SELECT v.database_id FROM cells v INDEXED BY cells_by_object_database WHERE v.object_id = " + object +
            " AND ");
    inDatabases(sql, scan, kind, "v");
    sql.add(" AND " + hasValue("v") + " LIMIT 1)), ");
  } else if (task) {
    sql.add("t.database_id, ");
  } else {
    // The filter holds only on a stored value, so a match has a cell among
    // its lookups' rows, in its database (or, beyond the joined ones, one
    // looked up for it alone: databaseOfMatches).
    std::string first;
    for (size_t l = 0; l < joinedCount; ++l) first += (l ? ", " : "") + lookupRow(l) + ".database_id";
    sql.add(joinedCount == 0 ? "NULL, " : joinedCount == 1 ? first + ", " : "coalesce(" + first + "), ");
  }
}

// The lookups' columns into `sql` (a subquery each beyond the joined ones),
// and the joins that reach their rows, the anchor's first.
Sql addLookups(Sql& sql, const ProjectScan& scan, const std::string& kind, const std::string& object) {
  Sql joins;  // the joined lookups, after the candidate's table, the anchor's first
  for (size_t l = 0; l < scan.lookups.size(); ++l) {
    const auto& lookup = scan.lookups[l];
    const std::string row = lookupRow(l);
    const bool joined = l < kJoinedLookups;
    const bool anchored =
        scan.anchor && std::find(lookup.leaves.begin(), lookup.leaves.end(), *scan.anchor) != lookup.leaves.end();
    sql.add(std::string(", ") + (joined ? "" : "(SELECT ") + row + ".synced_at * " + std::to_string(1 << kLookupBits));
    for (size_t j = 0; j < lookup.leaves.size(); ++j) {
      const auto& leaf = scan.leaves[lookup.leaves[j]];
      sql.add(" + CASE WHEN (" + leaf.condition + ") THEN " + std::to_string(1 << j) + " ELSE 0 END", leaf.params);
    }
    Sql lookupSql;
    lookupSql.add(std::string(joined ? (anchored ? " JOIN" : " LEFT JOIN") : " FROM") + " cells " + row +
                      " INDEXED BY cells_by_object_attribute " + (joined ? "ON " : "WHERE ") + row +
                      ".object_id = " + object + " AND " + row + ".attribute_id = ? AND ",
                  {lookup.attributeId});
    inDatabases(lookupSql, scan, kind, row);
    if (anchored) {
      const auto& leaf = scan.leaves[*scan.anchor];
      lookupSql.add(" AND (" + leaf.condition + ")", leaf.params);
    }
    if (!joined) {
      sql.add(lookupSql.text + " LIMIT 1)", lookupSql.params);
    } else if (anchored) {
      lookupSql.add(joins.text, joins.params);
      joins = std::move(lookupSql);
    } else {
      joins.add(lookupSql.text, lookupSql.params);
    }
  }
  return joins;
}

}  // namespace

Result<Opened> openProject(Transaction& tx, const ProjectRow& project, const std::string& workspaceId,
                           const FilterPlan& plan, const AttributeSearchOptions& options, NamesSeen seen) {
  Opened out;
  ProjectScan scan;
  scan.project = project;
  TOLMARE_RETURN_IF_ERROR(readProjectFacts(tx, project, options, scan));
  out.newestSyncedAt = scan.header.newestSyncedAt;

  TOLMARE_ASSIGN_OR_RETURN(auto fields, detail::loadFields(tx, workspaceId, project.id));
  ProjectNames names(fields, options.caseInsensitive);
  TOLMARE_ASSIGN_OR_RETURN(auto members, membersFor(tx, workspaceId, plan));

  // Resolve every leaf; one that does not resolve leaves the project
  // without matches.
  std::unordered_map<std::string, AttributeField> named;
  const bool resolvable = resolveLeaves(plan, names, members, options, seen, scan, named, out);
  if (out.failure) return out;
  if (options.attributeSelection == AttributeSelection::ListedAttributes)
    for (const auto& name : options.attributeNames)
      if (names.find(name).first == NameState::resolved) seen.listed[name] = true;
  if (!resolvable) return out;  // names missing in every project are reported after the last

  for (auto [on, kind] : {std::pair{options.includeFiles, "file"}, std::pair{options.includeFolders, "folder"},
                          std::pair{options.includeTasks, "task"}})
    if (on) scan.kinds.push_back(kind);
  if (scan.kinds.empty()) return out;

  scan.valueCheck = !needsStoredValue(plan, scan.leaves);
  scan.anchor = anchorLeaf(plan, scan);
  chooseCarriedValues(scan, options, fields, names, std::move(named));
  out.scan = std::move(scan);
  return out;
}

Sql candidateQuery(const ProjectScan& scan, const std::string& kind, const AttributeSearchOptions& options) {
  const bool task = kind == "task";
  const std::string object = task ? "t.id" : "ob.id";
  Sql sql;
  sql.add("SELECT " + object + ", ");
  addDatabaseColumn(sql, scan, kind, object);
  sql.add(task ? "f.path, t.name, t.cells_revision" : "ob.path, NULL, ob.cells_revision");
  if (options.changedSince) {
    sql.add(", (SELECT max(s.synced_at) FROM cells s INDEXED BY cells_by_object_database WHERE s.object_id = " +
            object + " AND ");
    inDatabases(sql, scan, kind, "s");
    sql.add(")");
  } else {
    sql.add(", NULL");
  }
  const Sql joins = addLookups(sql, scan, kind, object);
  // The values carried that the joined rows hold.
  for (const auto& [name, lookup] : scan.joinedValues) {
    const std::string row = lookupRow(lookup);
    for (const char* column : {"text", "checked", "date", "rating", "tags", "users", "timestamps"})
      sql.add(", " + row + "." + column);
  }
  if (task) {
    sql.add(" FROM databases d CROSS JOIN tasks t ON t.database_id = d.id LEFT JOIN objects f ON f.id = d.folder_id");
    sql.add(joins.text, joins.params);
    sql.add(" WHERE d.project_id = ? AND d.type = 'task'", {scan.project.id});
    return sql;
  }
  // Along the registry's index by path.
  sql.add(" FROM objects ob");
  sql.add(joins.text, joins.params);
  sql.add(" WHERE ob.project_id = ? AND ob.kind = ?", {scan.project.id, int64_t{kind == "file" ? 0 : 1}});
  if (scan.after) sql.add(" AND ob.path > ?", {*scan.after});
  sql.add(" ORDER BY ob.path");
  return sql;
}

}  // namespace qvsync::detail::search
