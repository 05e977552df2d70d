#pragma once
// The attribute search's plan: the filter as it is evaluated, each leaf as
// an SQL condition in one project, and the query that reads a project's
// candidates. Internal to the search (attribute_search.cc reads with it).
//
// A project is opened once: its names are resolved and its leaves turned
// into SQL. Its files, then its folders, are then read in path order along
// the registry's index, each read picking up after the last match of the one
// before (so the first page costs only the candidates up to its last match,
// and the whole search reads each candidate once); reads grow from one page
// to kMostReadAhead matches, each in a read transaction of its own. Its tasks,
// usually few, are read and sorted at once. A candidate is a file, folder or
// task with a stored value in one of the project's databases of its kind;
// the cell of each attribute the filter names is joined to it along the
// index by object and attribute (a cheap condition the filter needs first,
// dropping what fails it), the leaves are evaluated on that cell, and the
// filter's tree over the leaves in C++. The values the pages carry come with
// the joined cells, or are read for the matches alone.

#include "store.h"
#include "tolmare/attribute_search.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace qvsync::detail::search {

using Param = std::variant<std::string, int64_t>;

// SQL text with its bound values, in the order of their placeholders.
struct Sql {
  std::string text;
  std::vector<Param> params;
  void add(const std::string& more, const std::vector<Param>& values = {}) {
    text += more;
    params.insert(params.end(), values.begin(), values.end());
  }
};

struct MemberRow {
  std::string id, email;
  std::optional<std::string> fullName, nickname;  // absent when not given (an empty one is none)
};

struct ProjectRow {
  std::string id, name;
  std::optional<std::string> path;  // the project's folder on this machine
};

struct Failure {
  std::error_code code;
  std::string detail;
};

// ---- the filter ----

// A filter as the search evaluates it: chains of one operator made one
// branch (a & b & c is "all of" three leaves), leaves numbered in the order
// they appear. Built and walked without recursion.
struct FilterPlan {
  struct Node {
    FilterSpecNode::Kind kind = FilterSpecNode::Kind::leaf;
    const FilterSpecNode* source = nullptr;
    size_t leaf = 0;                 // leaves: the index into `leaves`
    std::vector<size_t> children{};  // branches: indexes into `nodes`
  };
  std::vector<Node> nodes;                    // nodes[0] is the root; empty without a filter
  std::vector<size_t> preorder;               // every node, parents before children, left to right
  std::vector<const FilterSpecLeaf*> leaves;  // by leaf index
};

// A leaf as resolved in one project: its attribute, its SQL condition on a
// cells row of that attribute and whether the leaf is the negation of that
// condition.
struct ResolvedLeaf {
  std::string name;
  std::string attributeId;
  std::string condition;
  std::vector<Param> params;
  bool negated = false;  // the condition holds only on a stored value; its negation also without one
  bool costly = false;   // a subquery or a function per row, not a comparison
};

// The plan of `root`, or the text that refuses a filter beyond the limits
// (kMaxFilterConditions, kMaxFilterNesting, kMaxRegexCharacters).
std::variant<FilterPlan, std::string> planFilter(const FilterSpecNode* root);

// Whether the filter holds, given whether each of its leaves holds (no
// filter holds for everything); `holds` is room for the walk. Walked
// without recursion.
bool planHolds(const FilterPlan& plan, const std::vector<char>& leafHolds, std::vector<char>& holds);

// Whether the filter can hold only for an object with a stored value: a
// condition on a stored value (not one that absence satisfies) holds in
// every way the filter can hold.
bool needsStoredValue(const FilterPlan& plan, const std::vector<ResolvedLeaf>& leaves);

// The SQL condition of `leaf` on the cells row named `row`, a cell of
// attribute `field`, with relative dates measured from `now`. `missing`
// receives tag names the field does not define. nullopt: the leaf's regular
// expression, compiled here for a tag or member attribute, is invalid.
std::optional<ResolvedLeaf> resolveLeaf(const FilterSpecLeaf& leaf, const AttributeField& field,
                                        const std::vector<MemberRow>& members, bool caseInsensitive,
                                        const std::string& row, int64_t now, std::vector<std::string>& missing);

// ---- one project ----

// The leaves of one attribute, evaluated on its cell in one lookup: the
// lookup gives the cell's synced_at times 2^kLookupBits plus one bit for each
// leaf whose condition the cell meets, NULL without a cell.
constexpr int kLookupBits = 10;

struct Lookup {
  std::string attributeId;
  std::vector<size_t> leaves;  // leaf indexes, at most kLookupBits
};

// Lookups are joined beside the candidate (SQLite joins at most 64 tables);
// those beyond are subqueries, a little slower.
constexpr size_t kJoinedLookups = 48;

// The cells row of the `index`-th lookup.
inline std::string lookupRow(size_t index) { return "x" + std::to_string(index); }

// A match with the database holding its cells.
struct Found {
  AttributeSearchMatch match;
  std::string databaseId;
  std::string sortPath;  // tasks: their folder's path
  std::string taskName;
};

struct ProjectScan {
  ProjectRow project;
  std::vector<ResolvedLeaf> leaves;  // by leaf index
  std::vector<Lookup> lookups;
  bool valueCheck = true;                                 // candidates need a stored value besides the filter's
  std::vector<std::string> kinds;                         // "file", "folder", "task", those searched, in this order
  size_t kind = 0;                                        // the kind being read
  std::optional<std::string> after;                       // path of the last file or folder handed out
  std::unordered_map<std::string, std::string> folderOf;  // the project's databases: their folder
  std::optional<std::deque<Found>> tasks;                 // the project's task matches, sorted, once read
  AttributeSearchPage header;  // project, root, newest synced_at, the definitions of the values carried
  // A cheap condition every match meets on its cell (a top-level one): its
  // lookup is joined first and drops the candidates failing it at once.
  std::optional<size_t> anchor;              // leaf index
  bool exhausted = false;                    // nothing left to read (pending may hold some)
  std::deque<AttributeSearchMatch> pending;  // read ahead, not handed out yet
  size_t readAhead = 0;                      // matches the next read asks for (grows)
  // Values carried that a joined lookup reads anyway: name -> lookup.
  std::vector<std::pair<std::string, size_t>> joinedValues;
  std::vector<std::string> otherValueIds;  // attribute ids of the values read per page
};

// What opening a project gives: a scan, or nothing to read there (names the
// filter needs are missing, no kind is searched), or a failure.
struct Opened {
  std::optional<ProjectScan> scan;
  int64_t newestSyncedAt = 0;
  std::vector<std::string> warnings;
  std::optional<Failure> failure;
};

// The names a search met, across projects: resolved in at least one.
struct NamesSeen {
  std::unordered_map<std::string, bool>& filter;
  std::unordered_map<std::string, bool>& listed;
};

// Opens `project` for reading: the page header, its names resolved (marked
// in `seen`), its leaves made SQL, the values its pages carry chosen.
Result<Opened> openProject(Transaction& tx, const ProjectRow& project, const std::string& workspaceId,
                           const FilterPlan& plan, const AttributeSearchOptions& options, NamesSeen seen);

// The query reading the candidates of one kind, each with the lookups of the
// filter's attributes: files and folders in path order after the last match
// handed out, tasks all at once. Every cell is reached along the index by
// object. Columns: object, the database holding its cells (NULL: no
// candidate), path (a task's: its folder's), task name, revision, newest
// synced_at of all its cells (with a change watermark), then the lookups,
// then the 7 value columns of each joined value carried.
Sql candidateQuery(const ProjectScan& scan, const std::string& kind, const AttributeSearchOptions& options);

}  // namespace qvsync::detail::search
