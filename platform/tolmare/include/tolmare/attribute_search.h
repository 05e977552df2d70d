#pragma once
// Attribute filters and the attribute search: the files, folders and tasks
// of one or more projects whose attribute cells satisfy a filter, one page
// of one project at a time.
//
// A filter is a tree of conditions on attributes named by their title. The
// names (and tag and member names) are resolved per project when the search
// visits it; the conditions are evaluated in SQL over the stored cells.

#include "tolmare/api.h"
#include "tolmare/attribute_records.h"
#include "tolmare/cancellation.h"
#include "tolmare/result.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qvsync {

// What a condition tests, by its name.
struct FilterOperationType {
  std::string name;
  static FilterOperationType contains() { return {"contains"}; }
  static FilterOperationType notContains() { return {"not_contains"}; }
  static FilterOperationType equals() { return {"equals"}; }
  static FilterOperationType doesNotEqual() { return {"does_not_equal"}; }
  static FilterOperationType equalsRegex() { return {"equals_regex"}; }
  static FilterOperationType isEmpty() { return {"is_empty"}; }
  static FilterOperationType isNotEmpty() { return {"is_not_empty"}; }
  static FilterOperationType min() { return {"min"}; }
  static FilterOperationType max() { return {"max"}; }
  static FilterOperationType before() { return {"before"}; }
  static FilterOperationType after() { return {"after"}; }
  static FilterOperationType between() { return {"between"}; }
  static FilterOperationType today() { return {"today"}; }
  static FilterOperationType tomorrow() { return {"tomorrow"}; }
  static FilterOperationType yesterday() { return {"yesterday"}; }
  static FilterOperationType thisWeek() { return {"this_week"}; }
  static FilterOperationType lastWeek() { return {"last_week"}; }
  static FilterOperationType nextWeek() { return {"next_week"}; }
  static FilterOperationType thisMonth() { return {"this_month"}; }
  static FilterOperationType lastMonth() { return {"last_month"}; }
  static FilterOperationType nextMonth() { return {"next_month"}; }
  bool operator==(const FilterOperationType&) const = default;
};

// How a list of tags or members is matched: any one of the values, or all.
struct FilterScopeType {
  std::string name;
  static FilterScopeType atLeastOne() { return {"at_least_one"}; }
  static FilterScopeType all() { return {"all"}; }
  bool operator==(const FilterScopeType&) const = default;
};

// One condition on one attribute. Dates are Unix seconds; dates compare by
// local calendar day where the operation speaks of days.
struct FilterSpecLeaf {
  std::string attributeName{};
  FilterOperationType operation{};
  std::vector<std::string> values{};
  std::optional<std::string> textValue{};
  std::optional<int32_t> ratingValue{};
  std::optional<bool> boolValue{};
  std::optional<uint64_t> dateValue{};
  std::optional<uint64_t> dateEnd{};
  FilterScopeType scope = FilterScopeType::atLeastOne();
};

// A filter tree. Trees from outside may be very deep (a & b & c ... makes a
// chain as deep as it is long), so nothing walks one recursively: not the
// search, and not the destructor, which releases the children it owns last
// one by one.
struct FilterSpecNode {
  enum class Kind { leaf, allOf, anyOf };
  Kind kind = Kind::leaf;
  FilterSpecLeaf leaf;                                          // leaf only
  std::vector<std::shared_ptr<const FilterSpecNode>> children;  // allOf, anyOf

  FilterSpecNode() = default;
  FilterSpecNode(const FilterSpecNode&) = default;
  FilterSpecNode(FilterSpecNode&&) = default;
  FilterSpecNode& operator=(const FilterSpecNode&) = default;
  FilterSpecNode& operator=(FilterSpecNode&&) = default;
  ~FilterSpecNode();
};

// The largest filter a search takes. Chains of one operator count as one
// level (a | b | c is one "any of" three conditions); what is left beyond
// these limits makes nextBatch fail with SyncError::invalid_argument and an
// errorDetail naming the limit.
inline constexpr size_t kMaxFilterConditions = 1000;
inline constexpr size_t kMaxFilterNesting = 32;  // levels of & inside | inside & ...
// A regular expression holds at most this many characters (Unicode code
// points): longer ones cost the regex library seconds and hundreds of
// megabytes before it gives up, and past about a million parts it writes
// its own complaints to standard error, which no option turns off. A
// longer pattern is refused like a filter beyond the limits above.
inline constexpr size_t kMaxRegexCharacters = 1000;
// The characters of UTF-8 `text` (its bytes that start a character).
size_t characterCount(std::string_view text);

std::shared_ptr<FilterSpecNode> makeLeafSpec(FilterSpecLeaf leaf);
std::shared_ptr<FilterSpecNode> makeAndSpec(std::vector<std::shared_ptr<FilterSpecNode>> children);
std::shared_ptr<FilterSpecNode> makeOrSpec(std::vector<std::shared_ptr<FilterSpecNode>> children);

enum class AttributeSelection : int32_t { FilterAttributes = 0, ListedAttributes = 1, AllAttributes = 2 };

struct AttributeSearchOptions {
  std::vector<std::string> projectIds;  // empty: every project of the workspace
  bool skipArchived = false;
  bool includeFiles = true;
  bool includeFolders = true;
  bool includeTasks = true;
  uint64_t batchSize = 100;
  std::optional<int64_t> changedSince;
  AttributeSelection attributeSelection = AttributeSelection::FilterAttributes;
  std::vector<std::string> attributeNames;
  bool caseInsensitive = true;
  bool strict = true;
  // project id -> local root; a project without one here is searched with
  // its folder on this machine, when it has one
  std::unordered_map<std::string, std::string> projectRoots;
};

struct AttributeSearchMatch {
  std::string type;  // "file", "folder" or "task"
  std::string objectId;
  std::string path;          // project-relative; a task's: its task list's folder ("" at the root)
  std::string absolutePath;  // only when the project has a root (the caller's, else its folder here)
  std::string name;
  std::optional<std::string> parentFolderId;
  std::optional<std::string> taskListId;
  std::unordered_map<std::string, AttributeValue> valuesByName;
  std::vector<std::string> matchedAttributes;
  std::optional<int64_t> revision;  // the highest revision the object's cells had
  std::optional<int64_t> syncedAt;
};

struct AttributeSearchPage {
  std::string projectId;
  std::string projectName;
  std::string projectPath;
  std::vector<AttributeSearchMatch> matches;
  int64_t newestSyncedAt = 0;
  std::unordered_map<std::string, AttributeField> fieldsByName;
};

// The search. Creating it queries nothing; every nextBatch gives the next
// page (at most batchSize matches of one project, files first, then
// folders, then tasks, never empty), or nothing once the search is
// exhausted or cancelled. Projects are read one short read transaction at
// a time. Errors travel back as values, with errorDetail() describing the
// last one. nextBatch calls from several threads are serialised; cancel()
// may be called from any thread at any time, also while a query runs: the
// query checks it as it goes and stops, and nextBatch gives no page.
//
// Matching: regular expressions are RE2's syntax (linear time; no
// backreferences or lookaround), found anywhere in the value, ignoring
// case. Names, tags, members and contained text ignore case with Unicode
// case folding (after NFC normalisation). Conditions satisfied by absence
// (is_empty, not_contains, does_not_equal, equals false) hold for a
// candidate without a cell of the attribute. Relative dates (today ...
// next_month) are local calendar days, weeks starting on Monday.
class AttributeSearch {
 public:
  AttributeSearch(std::shared_ptr<Api> api, std::string workspaceId, std::shared_ptr<const FilterSpecNode> filter,
                  AttributeSearchOptions options);
  ~AttributeSearch();
  AttributeSearch(const AttributeSearch&) = delete;
  AttributeSearch& operator=(const AttributeSearch&) = delete;

  Result<std::optional<AttributeSearchPage>> nextBatch();
  void cancel();
  std::string errorDetail() const;
  std::vector<std::string> warnings() const;
  uint64_t projectsDone() const;
  uint64_t projectsTotal() const;
  int64_t maxSyncedAt() const;

 private:
  struct State;
  std::string workspaceId_;
  std::shared_ptr<const FilterSpecNode> filter_;
  AttributeSearchOptions options_;
  Cancellation cancel_;
  std::mutex searchMutex_;         // one nextBatch at a time
  mutable std::mutex stateMutex_;  // the values the getters read
  std::unique_ptr<State> state_;
};

}  // namespace qvsync
