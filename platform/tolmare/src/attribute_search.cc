#include "tolmare/attribute_search.h"

#include "attribute_search_plan.h"
#include "attribute_sql_functions.h"
#include "attribute_store.h"
#include "gate.h"
#include "operation_names.h"
#include "store.h"

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <set>
#include <tuple>
#include <utility>

namespace qvsync {

using detail::Statement;
using detail::Transaction;
using json = nlohmann::json;
using namespace detail::search;

namespace {

void bindAll(Statement& st, const std::vector<Param>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    if (auto* text = std::get_if<std::string>(&params[i]))
      st.bind(index, *text);
    else
      st.bind(index, std::get<int64_t>(params[i]));
  }
}

Result<std::vector<ProjectRow>> listProjects(Transaction& tx, const std::string& workspaceId,
                                             const AttributeSearchOptions& options) {
  std::vector<ProjectRow> out;
  const char* archived = options.skipArchived ? " AND archived = 0" : "";
  if (options.projectIds.empty()) {
    Statement st(tx.db(), std::string("SELECT id, name, path FROM projects WHERE workspace_id = ?") + archived +
                              " ORDER BY created_at, rowid");
    st.bind(1, workspaceId);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) out.push_back({st.text(0), st.text(1), st.optionalText(2)});
    if (rc != SQLITE_DONE) return detail::storeError();
    return out;
  }
  std::set<std::string> seen;
  for (const auto& id : options.projectIds) {
    if (!seen.insert(id).second) continue;
    Statement st(tx.db(),
                 std::string("SELECT id, name, path FROM projects WHERE id = ? AND workspace_id = ?") + archived);
    st.bind(1, id).bind(2, workspaceId);
    int rc = st.step();
    if (rc == SQLITE_ROW)
      out.push_back({st.text(0), st.text(1), st.optionalText(2)});
    else if (rc != SQLITE_DONE)
      return detail::storeError();
  }
  return out;
}

std::string lastSegment(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinRoot(const std::string& root, const std::string& path) {
  if (path.empty()) return root;
  return root.back() == '/' ? root + path : root + "/" + path;
}

// While it lives, statements on `db` look at `cancel` as they run: SQLite
// calls the handler every few thousand steps of its virtual machine, and a
// cancelled search interrupts the statement (SQLITE_INTERRUPT). The first
// call passes the test control's gate of the running query, so that a test
// can hold a query in flight.
class QueryWatch {
 public:
  QueryWatch(sqlite3* db, const Cancellation& cancel) : db_(db), cancel_(cancel) {
    sqlite3_progress_handler(db_, kSteps, &QueryWatch::check, this);
    addSearchFunctions(db_);
  }
  ~QueryWatch() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  QueryWatch(const QueryWatch&) = delete;
  QueryWatch& operator=(const QueryWatch&) = delete;

 private:
  static constexpr int kSteps = 1000;
  static int check(void* self) {
    auto& watch = *static_cast<QueryWatch*>(self);
    if (!watch.gatePassed_) {
      watch.gatePassed_ = true;
      if (!detail::passGate(detail::op::kAttributeSearchQuery, &watch.cancel_)) return 1;
    }
    return watch.cancel_.cancelled() ? 1 : 0;
  }
  sqlite3* db_;
  const Cancellation& cancel_;
  bool gatePassed_ = false;
};

// Matches read ahead at most in one read transaction (rounded down to whole
// pages, at least one page).
constexpr size_t kMostReadAhead = 2000;

// Room reused from one candidate to the next.
struct Scratch {
  std::vector<char> leaves, nodes;
};

// The candidate on the statement's row when the filter holds for it.
std::optional<Found> matchOf(const Statement& st, const ProjectScan& scan, const FilterPlan& plan,
                             const std::optional<int64_t>& changedSince, const std::string& kind, Scratch& scratch) {
  if (scan.valueCheck && st.isNull(1)) return std::nullopt;  // no value in a database of this kind here
  std::optional<int64_t> synced;
  if (changedSince) {
    synced = st.integer(5);
    if (*synced < *changedSince) return std::nullopt;
  }
  auto& holds = scratch.leaves;
  holds.assign(scan.leaves.size(), 0);
  for (size_t l = 0; l < scan.lookups.size(); ++l) {
    const int column = 6 + static_cast<int>(l);
    if (st.isNull(column)) continue;
    const int64_t value = st.integer(column);
    // Without a change watermark: the newest of the filter's cells.
    if (!changedSince) synced = std::max(synced.value_or(INT64_MIN), value >> kLookupBits);
    const auto& leaves = scan.lookups[l].leaves;
    for (size_t j = 0; j < leaves.size(); ++j) holds[leaves[j]] = (value >> j) & 1;
  }
  for (size_t i = 0; i < holds.size(); ++i) holds[i] = holds[i] != scan.leaves[i].negated;
  if (!planHolds(plan, holds, scratch.nodes)) return std::nullopt;

  Found found;
  auto& match = found.match;
  match.objectId = st.text(0);
  found.databaseId = st.text(1);  // "" for now when not read (see databaseOfMatches)
  match.type = kind;
  if (kind == "task") {
    match.taskListId = found.databaseId;
    found.sortPath = st.optionalText(2).value_or("");
    match.path = found.sortPath == "." ? "" : found.sortPath;
    found.taskName = st.optionalText(3).value_or("");
    match.name = found.taskName;
  } else {
    match.path = st.text(2);
    match.name = lastSegment(match.path);
  }
  if (!scan.header.projectPath.empty()) match.absolutePath = joinRoot(scan.header.projectPath, match.path);
  if (!st.isNull(4)) match.revision = st.integer(4);
  match.syncedAt = synced;
  for (size_t i = 0; i < holds.size(); ++i) {
    const auto& name = scan.leaves[i].name;
    if (holds[i] && std::find(match.matchedAttributes.begin(), match.matchedAttributes.end(), name) ==
                        match.matchedAttributes.end())
      match.matchedAttributes.push_back(name);
  }
  int column = 6 + static_cast<int>(scan.lookups.size());
  for (const auto& [name, lookup] : scan.joinedValues) {
    if (!st.isNull(6 + static_cast<int>(lookup))) match.valuesByName[name] = detail::readValue(st, column);
    column += 7;
  }
  return found;
}

// The databases of files or folders matched without reading it: each
// one's first database of this kind in the project holding a cell of it.
Status databaseOfMatches(Transaction& tx, const ProjectScan& scan, const std::string& kind,
                         std::vector<Found>::iterator begin, std::vector<Found>::iterator end) {
  json unknown = json::array();
  std::unordered_map<std::string, Found*> byObject;
  for (auto it = begin; it != end; ++it)
    if (it->databaseId.empty()) {
      unknown.push_back(it->match.objectId);
      byObject.emplace(it->match.objectId, &*it);
    }
  if (unknown.empty()) return outcome::success();
  Statement st(tx.db(),
               "SELECT o.value, (SELECT v.database_id FROM cells v INDEXED BY cells_by_object_database "
               "WHERE v.object_id = o.value AND v.database_id IN (SELECT id FROM databases WHERE project_id = ? "
               "AND type = ?) LIMIT 1) FROM json_each(?) o");
  st.bind(1, scan.project.id).bind(2, kind).bind(3, unknown.dump());
  int rc;
  while ((rc = st.step()) == SQLITE_ROW)
    if (auto it = byObject.find(st.text(0)); it != byObject.end()) it->second->databaseId = st.text(1);
  if (rc != SQLITE_DONE) return detail::storeErrorOf(tx.db());
  return outcome::success();
}

// Up to `limit` more matches of the project into `out`, from where the last
// read stopped; the scan is exhausted when none is left after them.
Status readMatches(Transaction& tx, ProjectScan& scan, const FilterPlan& plan, const AttributeSearchOptions& options,
                   size_t limit, std::vector<Found>& out, std::optional<Failure>& failure) {
  out.reserve(out.size() + limit);
  while (out.size() < limit && scan.kind < scan.kinds.size()) {
    const std::string kind = scan.kinds[scan.kind];
    if (kind == "task" && scan.tasks) {
      while (out.size() < limit && !scan.tasks->empty()) {
        out.push_back(std::move(scan.tasks->front()));
        scan.tasks->pop_front();
      }
      if (scan.tasks->empty()) ++scan.kind;
      continue;
    }
    auto sql = candidateQuery(scan, kind, options);
    Statement st(tx.db(), sql.text);
    if (!st.prepared()) {
      // Not the store's fault: a query this search cannot run.
      failure = Failure{make_error_code(SyncError::internal),
                        std::string("The search query could not be prepared: ") + sqlite3_errmsg(tx.db())};
      return outcome::success();
    }
    bindAll(st, sql.params);
    std::vector<Found> tasks;
    const size_t first = out.size();
    int rc;
    bool full = false;
    std::string previous;  // a candidate with cells of one attribute in two databases comes once
    Scratch scratch;
    while ((rc = st.step()) == SQLITE_ROW) {
      if (const auto id = st.textView(0); id == previous)
        continue;
      else
        previous.assign(id);
      auto found = matchOf(st, scan, plan, options.changedSince, kind, scratch);
      if (!found) continue;
      if (kind == "task") {
        tasks.push_back(std::move(*found));
        continue;
      }
      scan.after = found->match.path;
      out.push_back(std::move(*found));
      if (out.size() == limit) {
        full = true;
        break;
      }
    }
    if (!full && rc != SQLITE_DONE) return detail::storeErrorOf(tx.db());
    if (auto r = databaseOfMatches(tx, scan, kind, out.begin() + static_cast<std::ptrdiff_t>(first), out.end()); !r)
      return r;
    if (full) break;
    if (kind == "task") {
      // Sorted as SQLite's BINARY collation compares: by folder, name, id.
      std::stable_sort(tasks.begin(), tasks.end(), [](const Found& a, const Found& b) {
        return std::tie(a.sortPath, a.taskName, a.match.objectId) < std::tie(b.sortPath, b.taskName, b.match.objectId);
      });
      scan.tasks.emplace(std::make_move_iterator(tasks.begin()), std::make_move_iterator(tasks.end()));
      continue;
    }
    ++scan.kind;
    scan.after.reset();
  }
  scan.exhausted = scan.kind >= scan.kinds.size();
  for (auto& f : out)
    if (auto folder = scan.folderOf.find(f.databaseId); folder != scan.folderOf.end())
      f.match.parentFolderId = folder->second;
  return outcome::success();
}

// The values carried that the candidates' rows did not hold: read for the
// matches alone, each from its match's database.
Status readValues(Transaction& tx, const ProjectScan& scan, std::vector<Found>& found) {
  if (found.empty() || scan.otherValueIds.empty()) return outcome::success();
  json objects = json::array();
  std::unordered_map<std::string, Found*> byObject;
  for (auto& f : found) {
    objects.push_back(f.match.objectId);
    byObject.emplace(f.match.objectId, &f);
  }
  std::unordered_map<std::string, std::string> nameOfId;
  for (const auto& [name, field] : scan.header.fieldsByName) nameOfId.emplace(field.id, name);
  Statement st(tx.db(),
               "SELECT c.object_id, c.database_id, c.attribute_id, c.text, c.checked, c.date, c.rating, c.tags, "
               "c.users, c.timestamps FROM cells c INDEXED BY cells_by_object_attribute "
               "WHERE c.object_id IN (SELECT value FROM json_each(?)) AND c.attribute_id IN (SELECT value FROM "
               "json_each(?))");
  st.bind(1, objects.dump()).bind(2, json(scan.otherValueIds).dump());
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    auto match = byObject.find(st.text(0));
    auto name = nameOfId.find(st.text(2));
    if (match == byObject.end() || name == nameOfId.end() || match->second->databaseId != st.textView(1)) continue;
    match->second->match.valuesByName[name->second] = detail::readValue(st, 3);
  }
  if (rc != SQLITE_DONE) return detail::storeErrorOf(tx.db());
  return outcome::success();
}

}  // namespace

using Page = std::optional<AttributeSearchPage>;

// What nextBatch gives at once (a page, the end, an error), or nothing to
// go on with its next step.
using Stop = std::optional<Result<Page>>;

struct AttributeSearch::State {
  bool started = false;
  FilterPlan plan;        // made by the first nextBatch
  std::string planError;  // not empty: the filter is refused
  std::vector<ProjectRow> projects;
  size_t nextProject = 0;
  std::optional<ProjectScan> scan;  // the project being read
  bool finished = false;
  bool endReported = false;
  // name -> resolved in at least one project (filter names and listed names)
  std::unordered_map<std::string, bool> filterNames;
  std::unordered_map<std::string, bool> listedNames;
  std::vector<std::string> warnings;
  uint64_t done = 0;
  int64_t maxSyncedAt = 0;
  std::string errorDetail;

  // The steps of nextBatch, on the search `self` (whose searchMutex_ the
  // caller holds; each takes stateMutex_ for what the getters read).
  Result<Page> fail(AttributeSearch& self, std::error_code code, std::string detail);
  Stop start(AttributeSearch& self);
  Result<Page> finish(AttributeSearch& self);
  Stop openNextProject(AttributeSearch& self);
  bool wantsMatches(const AttributeSearchOptions& options) const;
  Stop readAhead(AttributeSearch& self);
  Page takePage(AttributeSearch& self);
};

// Records `detail` as the error's description and gives the error.
Result<Page> AttributeSearch::State::fail(AttributeSearch& self, std::error_code code, std::string detail) {
  std::lock_guard lock(self.stateMutex_);
  errorDetail = std::move(detail);
  return code;
}

// On the first call: the filter planned (a refused filter is refused by
// every call), the projects listed, the names to look for noted.
Stop AttributeSearch::State::start(AttributeSearch& self) {
  if (started) return std::nullopt;
  auto planned = planFilter(self.filter_.get());
  if (auto* refused = std::get_if<std::string>(&planned))
    planError = std::move(*refused);
  else
    plan = std::move(std::get<FilterPlan>(planned));
  if (!planError.empty()) return fail(self, make_error_code(SyncError::invalid_argument), planError);

  const auto& options = self.options_;
  auto listed = detail::inTransaction(detail::Access::read,
                                      [&](Transaction& tx) { return listProjects(tx, self.workspaceId_, options); });
  if (!listed) return fail(self, listed.error(), "");
  std::lock_guard lock(self.stateMutex_);
  projects = std::move(listed).value();
  started = true;
  for (const auto* leaf : plan.leaves) filterNames.emplace(leaf->attributeName, false);
  if (options.attributeSelection == AttributeSelection::ListedAttributes)
    for (const auto& name : options.attributeNames) listedNames.emplace(name, false);
  return std::nullopt;
}

// Past the last project: the names no project had reported once (warnings;
// with `strict` a missing filter name is the search's error), then the end.
Result<Page> AttributeSearch::State::finish(AttributeSearch& self) {
  if (finished) return Page();
  const auto& options = self.options_;
  std::lock_guard lock(self.stateMutex_);
  finished = true;
  std::vector<std::string> unresolved;
  for (const auto* leaf : plan.leaves)
    if (!filterNames[leaf->attributeName] &&
        std::find(unresolved.begin(), unresolved.end(), leaf->attributeName) == unresolved.end())
      unresolved.push_back(leaf->attributeName);
  if (!options.strict)
    for (const auto& name : unresolved) warnings.push_back("No searched project has an attribute named '" + name + "'");
  for (const auto& name : options.attributeNames)
    if (listedNames.count(name) && !listedNames[name]) {
      warnings.push_back("No searched project has the listed attribute '" + name + "'");
      listedNames.erase(name);
    }
  if (options.strict && !unresolved.empty() && !endReported) {
    endReported = true;
    std::string text = "No searched project has an attribute named '" + unresolved.front() + "'";
    errorDetail = text;
    return make_error_code(SyncError::not_found);
  }
  return Page();
}

// Opens the next project: its names resolved, its leaves made SQL. One
// with nothing to read is done at once (no scan).
Stop AttributeSearch::State::openNextProject(AttributeSearch& self) {
  const ProjectRow project = projects[nextProject];
  auto opened = detail::inTransaction(detail::Access::read, [&](Transaction& tx) -> Result<Opened> {
    QueryWatch watch(tx.db(), self.cancel_);
    return openProject(tx, project, self.workspaceId_, plan, self.options_, NamesSeen{filterNames, listedNames});
  });
  if (self.cancel_.cancelled()) return Result<Page>(Page());  // also a query the cancel interrupted
  if (!opened) return fail(self, opened.error(), "");
  auto& o = opened.value();
  if (o.failure) return fail(self, o.failure->code, o.failure->detail);
  std::lock_guard lock(self.stateMutex_);
  for (auto& w : o.warnings)
    if (std::find(warnings.begin(), warnings.end(), w) == warnings.end()) warnings.push_back(std::move(w));
  maxSyncedAt = std::max(maxSyncedAt, o.newestSyncedAt);
  ++nextProject;
  if (!o.scan)
    ++done;  // nothing to read there
  else
    scan = std::move(o.scan);
  return std::nullopt;
}

// Whether the project being read holds less than a page and has more.
bool AttributeSearch::State::wantsMatches(const AttributeSearchOptions& options) const {
  return scan->pending.size() < options.batchSize && !scan->exhausted;
}

// Reads the project's next chunk of matches. Matches are read ahead in
// chunks that grow from one page (the first page costs no more than itself)
// up to kMostReadAhead pages, each chunk in one read transaction with the
// values it carries.
Stop AttributeSearch::State::readAhead(AttributeSearch& self) {
  const auto& options = self.options_;
  auto& project = *scan;
  const size_t want = std::max(options.batchSize - project.pending.size(), project.readAhead);
  std::vector<Found> found;
  std::optional<Failure> failure;
  auto read = detail::inTransaction(detail::Access::read, [&](Transaction& tx) -> Status {
    QueryWatch watch(tx.db(), self.cancel_);
    if (auto r = readMatches(tx, project, plan, options, want, found, failure); !r || failure) return r;
    return readValues(tx, project, found);
  });
  if (self.cancel_.cancelled()) return Result<Page>(Page());  // also a query the cancel interrupted
  if (!read) return fail(self, read.error(), "");
  if (failure) return fail(self, failure->code, failure->detail);
  for (auto& f : found) project.pending.push_back(std::move(f.match));
  project.readAhead = std::min(std::max(options.batchSize, project.readAhead) * 2,
                               std::max(options.batchSize, kMostReadAhead / options.batchSize * options.batchSize));
  return std::nullopt;
}

// Up to a page of the matches read ahead (none: the project had no more);
// the project is done once it has none left.
Page AttributeSearch::State::takePage(AttributeSearch& self) {
  AttributeSearchPage page = scan->header;
  const size_t count = std::min<size_t>(self.options_.batchSize, scan->pending.size());
  page.matches.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    page.matches.push_back(std::move(scan->pending.front()));
    scan->pending.pop_front();
  }
  if (scan->exhausted && scan->pending.empty()) {
    std::lock_guard lock(self.stateMutex_);
    ++done;
    scan.reset();
  }
  if (page.matches.empty()) return std::nullopt;
  return page;
}

AttributeSearch::AttributeSearch(std::shared_ptr<Api> /*api*/, std::string workspaceId,
                                 std::shared_ptr<const FilterSpecNode> filter, AttributeSearchOptions options)
    : workspaceId_(std::move(workspaceId)),
      filter_(std::move(filter)),
      options_(std::move(options)),
      state_(std::make_unique<State>()) {}

AttributeSearch::~AttributeSearch() = default;

void AttributeSearch::cancel() { cancel_.cancel(); }

std::string AttributeSearch::errorDetail() const {
  std::lock_guard lock(stateMutex_);
  return state_->errorDetail;
}

std::vector<std::string> AttributeSearch::warnings() const {
  std::lock_guard lock(stateMutex_);
  return state_->warnings;
}

uint64_t AttributeSearch::projectsDone() const {
  std::lock_guard lock(stateMutex_);
  return state_->done;
}

uint64_t AttributeSearch::projectsTotal() const {
  std::lock_guard lock(stateMutex_);
  return state_->projects.size();
}

int64_t AttributeSearch::maxSyncedAt() const {
  std::lock_guard lock(stateMutex_);
  return state_->maxSyncedAt;
}

Result<std::optional<AttributeSearchPage>> AttributeSearch::nextBatch() {
  std::lock_guard searchLock(searchMutex_);
  auto& s = *state_;
  if (cancel_.cancelled()) return Page();
  if (auto entered = detail::enterOperation(detail::op::kAttributeSearchNextBatch, &cancel_); !entered) {
    if (entered.error() == make_error_code(SyncError::cancelled)) return Page();
    return s.fail(*this, entered.error(), "");
  }
  if (auto stop = s.start(*this)) return std::move(*stop);
  while (true) {
    if (cancel_.cancelled()) return Page();
    if (!s.scan && s.nextProject >= s.projects.size()) return s.finish(*this);
    if (!s.scan) {
      if (auto stop = s.openNextProject(*this)) return std::move(*stop);
      if (!s.scan) continue;  // the project had nothing to read
    }
    if (s.wantsMatches(options_)) {
      if (auto stop = s.readAhead(*this)) return std::move(*stop);
      continue;  // a cancel may have come meanwhile; a short chunk is read on
    }
    if (auto page = s.takePage(*this)) return page;
  }
}

}  // namespace qvsync
