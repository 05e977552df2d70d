#include "tolmare/attribute_search.h"

#include "attribute_store.h"
#include "gate.h"
#include "operation_names.h"
#include "store.h"
#include "store_records.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <sqlite3.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <variant>

namespace qvsync {

using detail::Statement;
using detail::Transaction;
using json = nlohmann::json;

FilterSpecNode::~FilterSpecNode() {
  // Children this node alone owns are taken apart here, one level at a time,
  // instead of by their own destructors inside this one.
  std::vector<std::shared_ptr<const FilterSpecNode>> pending = std::move(children);
  while (!pending.empty()) {
    auto node = std::move(pending.back());
    pending.pop_back();
    if (node && node.use_count() == 1) {
      // The last owner: nothing else can reach the node, so its children may
      // be moved out before it goes.
      auto& owned = const_cast<FilterSpecNode&>(*node).children;
      for (auto& child : owned) pending.push_back(std::move(child));
      owned.clear();
    }
  }
}

std::shared_ptr<FilterSpecNode> makeLeafSpec(FilterSpecLeaf leaf) {
  auto node = std::make_shared<FilterSpecNode>();
  node->leaf = std::move(leaf);
  return node;
}

namespace {

std::shared_ptr<FilterSpecNode> makeBranch(FilterSpecNode::Kind kind,
                                           std::vector<std::shared_ptr<FilterSpecNode>> children) {
  auto node = std::make_shared<FilterSpecNode>();
  node->kind = kind;
  for (auto& child : children) node->children.push_back(std::move(child));
  return node;
}

}  // namespace

std::shared_ptr<FilterSpecNode> makeAndSpec(std::vector<std::shared_ptr<FilterSpecNode>> children) {
  return makeBranch(FilterSpecNode::Kind::allOf, std::move(children));
}

std::shared_ptr<FilterSpecNode> makeOrSpec(std::vector<std::shared_ptr<FilterSpecNode>> children) {
  return makeBranch(FilterSpecNode::Kind::anyOf, std::move(children));
}

size_t characterCount(std::string_view text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

namespace {

using Param = std::variant<std::string, int64_t>;

bool isAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// The text with its case folded by Unicode's rules, after NFC normalisation
// ("Ärger" and "A\u0308RGER" both give "ärger", "Straße" gives "strasse").
// Text that is not valid UTF-8 folds only its ASCII letters.
std::string foldCase(std::string_view text) {
  std::string out(text);
  if (isAscii(text)) {
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  utf8proc_uint8_t* folded = nullptr;
  const auto size = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                 static_cast<utf8proc_ssize_t>(text.size()), &folded,
                                 static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD));
  if (size < 0) {
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  out.assign(reinterpret_cast<const char*>(folded), static_cast<size_t>(size));
  std::free(folded);
  return out;
}

bool sameFolded(std::string_view a, std::string_view b) { return a == b || foldCase(a) == foldCase(b); }

// A compiled case-insensitive regular expression (RE2: linear time in the
// text, no recursion), or nothing for a pattern RE2 refuses. Each one may
// use at most 1 MiB (a filter can hold a thousand of them): a pattern that
// needs more to compile is refused, and matching beyond it falls back to
// RE2's slower automaton, still linear.
std::unique_ptr<RE2> compileRegex(std::string_view pattern) {
  if (characterCount(pattern) > kMaxRegexCharacters) return nullptr;  // never handed to RE2
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  options.set_max_mem(1 << 20);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return nullptr;
  return re;
}

bool regexFound(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// Local midnight of the day `days` after the day holding `seconds`, or with
// `monthStart` of the first day of the month `months` after its month.
int64_t localMidnight(int64_t seconds, int days, int months = 0, bool monthStart = false) {
  time_t t = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&t, &local);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  if (monthStart) local.tm_mday = 1;
  local.tm_mday += days;
  local.tm_mon += months;
  local.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&local));
}

int64_t dayStart(int64_t seconds, int days = 0) { return localMidnight(seconds, days); }
int64_t monthStart(int64_t seconds, int months) { return localMidnight(seconds, 0, months, true); }

// Local midnight of the Monday of the week `weeks` after the current one.
int64_t weekStart(int64_t seconds, int weeks) {
  time_t t = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&t, &local);
  int sinceMonday = (local.tm_wday + 6) % 7;
  return dayStart(seconds, -sinceMonday + 7 * weeks);
}

// [start, end) of a relative-date operation, or nothing for other ones.
std::optional<std::pair<int64_t, int64_t>> relativeRange(const std::string& op, int64_t now) {
  if (op == "today") return std::pair{dayStart(now), dayStart(now, 1)};
  if (op == "tomorrow") return std::pair{dayStart(now, 1), dayStart(now, 2)};
  if (op == "yesterday") return std::pair{dayStart(now, -1), dayStart(now)};
  if (op == "this_week") return std::pair{weekStart(now, 0), weekStart(now, 1)};
  if (op == "last_week") return std::pair{weekStart(now, -1), weekStart(now, 0)};
  if (op == "next_week") return std::pair{weekStart(now, 1), weekStart(now, 2)};
  if (op == "this_month") return std::pair{monthStart(now, 0), monthStart(now, 1)};
  if (op == "last_month") return std::pair{monthStart(now, -1), monthStart(now, 0)};
  if (op == "next_month") return std::pair{monthStart(now, 1), monthStart(now, 2)};
  return std::nullopt;
}

int64_t clampDate(uint64_t seconds) {
  return seconds > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(seconds);
}

// The text of an SQL argument, NULL as nothing.
std::optional<std::string_view> textArgument(sqlite3_value* value) {
  const auto* text = sqlite3_value_text(value);
  if (!text) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_value_bytes(value)));
}

// qv_regexp(pattern, text): whether the case-insensitive pattern is found in
// the text; a pattern RE2 refuses, or a NULL text, matches nothing. The
// pattern is compiled once per statement.
void regexpFunction(sqlite3_context* context, int, sqlite3_value** args) {
  const auto text = textArgument(args[1]);
  if (!text) return sqlite3_result_int(context, 0);
  struct Compiled {
    std::unique_ptr<RE2> re;  // null: the pattern is invalid
  };
  auto* compiled = static_cast<Compiled*>(sqlite3_get_auxdata(context, 0));
  if (!compiled) {
    compiled = new Compiled{compileRegex(textArgument(args[0]).value_or(""))};
    sqlite3_set_auxdata(context, 0, compiled, [](void* p) { delete static_cast<Compiled*>(p); });
    compiled = static_cast<Compiled*>(sqlite3_get_auxdata(context, 0));
    if (!compiled) return sqlite3_result_error_nomem(context);
  }
  sqlite3_result_int(context, compiled->re && regexFound(*compiled->re, *text) ? 1 : 0);
}

// qv_contains(folded, text): whether the text, its case folded, holds
// `folded` (a piece already folded); a NULL text holds nothing.
void containsFunction(sqlite3_context* context, int, sqlite3_value** args) {
  const auto text = textArgument(args[1]);
  const auto piece = textArgument(args[0]).value_or("");
  if (!text) return sqlite3_result_int(context, 0);
  if (isAscii(*text)) {
    // ASCII folds to ASCII: a piece with other characters is never found.
    if (!isAscii(piece)) return sqlite3_result_int(context, 0);
    auto found = std::search(text->begin(), text->end(), piece.begin(), piece.end(), [](char a, char b) {
      return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
    return sqlite3_result_int(context, found != text->end() || piece.empty() ? 1 : 0);
  }
  sqlite3_result_int(context, foldCase(*text).find(piece) != std::string::npos ? 1 : 0);
}

struct MemberRow {
  std::string id, email;
  std::optional<std::string> fullName, nickname;  // absent when not given (an empty one is none)
};

struct ProjectRow {
  std::string id, name;
  std::optional<std::string> path;  // the project's folder on this machine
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
  bool costly = false;     // a subquery or a function per row, not a comparison
};

// Why a name failed in a project.
enum class NameState { resolved, missing, ambiguous };

// A filter as the search evaluates it: chains of one operator made one
// branch (a & b & c is "all of" three leaves), leaves numbered in the order
// they appear. Built and walked without recursion.
struct FilterPlan {
  struct Node {
    FilterSpecNode::Kind kind = FilterSpecNode::Kind::leaf;
    const FilterSpecNode* source = nullptr;
    size_t leaf = 0;                // leaves: the index into `leaves`
    std::vector<size_t> children;   // branches: indexes into `nodes`
  };
  std::vector<Node> nodes;                    // nodes[0] is the root; empty without a filter
  std::vector<size_t> preorder;               // every node, parents before children, left to right
  std::vector<const FilterSpecLeaf*> leaves;  // by leaf index
};

// The plan of `root`, or the text that refuses a filter beyond the limits.
std::variant<FilterPlan, std::string> planFilter(const FilterSpecNode* root) {
  FilterPlan plan;
  if (!root) return plan;
  const std::string tooMany = "The filter has more than " + std::to_string(kMaxFilterConditions) +
                              " conditions, the most one search takes";
  const std::string tooDeep = "The filter nests & and | more than " + std::to_string(kMaxFilterNesting) +
                              " levels deep, the most one search takes";
  // Every node looked at counts, so that a tree sharing its nodes (f & f,
  // again and again) cannot make this run long.
  size_t visited = 0;
  const size_t maxVisited = 4 * kMaxFilterConditions;
  size_t leafCount = root->kind == FilterSpecNode::Kind::leaf ? 1 : 0;
  struct Branch {
    size_t node;
    size_t depth;  // branches from the root down to this one, itself included
  };
  plan.nodes.push_back({root->kind, root});
  std::vector<Branch> branches;
  if (root->kind != FilterSpecNode::Kind::leaf) branches.push_back({0, 1});
  while (!branches.empty()) {
    const auto [index, depth] = branches.back();
    branches.pop_back();
    if (depth > kMaxFilterNesting) return tooDeep;
    const auto kind = plan.nodes[index].kind;
    // The branch's children left to right, a child of the same kind opened
    // up in its place.
    std::vector<std::pair<const FilterSpecNode*, size_t>> walk{{plan.nodes[index].source, 0}};
    std::vector<size_t> children;
    while (!walk.empty()) {
      const auto* node = walk.back().first;
      const size_t next = walk.back().second;
      if (next == node->children.size()) {
        walk.pop_back();
        continue;
      }
      walk.back().second = next + 1;
      if (++visited > maxVisited) return tooMany;
      const auto* child = node->children[next].get();
      if (!child) continue;
      if (child->kind == kind) {
        walk.push_back({child, 0});
        continue;
      }
      if (child->kind == FilterSpecNode::Kind::leaf && ++leafCount > kMaxFilterConditions) return tooMany;
      plan.nodes.push_back({child->kind, child});
      children.push_back(plan.nodes.size() - 1);
      if (child->kind != FilterSpecNode::Kind::leaf) branches.push_back({plan.nodes.size() - 1, depth + 1});
    }
    plan.nodes[index].children = std::move(children);
  }
  // Number the leaves in the order they appear; no regular expression may
  // be longer than its limit.
  const std::string tooLong = "A regular expression of the filter has more than " +
                              std::to_string(kMaxRegexCharacters) + " characters, the most one takes";
  std::vector<size_t> stack{0};
  while (!stack.empty()) {
    const size_t index = stack.back();
    stack.pop_back();
    plan.preorder.push_back(index);
    auto& node = plan.nodes[index];
    if (node.kind == FilterSpecNode::Kind::leaf) {
      const auto& leaf = node.source->leaf;
      if (leaf.operation == FilterOperationType::equalsRegex() &&
          characterCount(leaf.textValue.value_or("")) > kMaxRegexCharacters)
        return tooLong;
      node.leaf = plan.leaves.size();
      plan.leaves.push_back(&leaf);
    }
    for (auto child = node.children.rbegin(); child != node.children.rend(); ++child) stack.push_back(*child);
  }
  return plan;
}

}  // namespace

struct AttributeSearch::State {
  bool started = false;
  FilterPlan plan;  // made by the first nextBatch
  std::string planError;  // not empty: the filter is refused
  std::vector<ProjectRow> projects;
  size_t nextProject = 0;
  // The current project's matches not yet handed out.
  AttributeSearchPage pending;
  std::vector<std::string> pendingDatabases;  // per match: the database of its cells
  size_t pendingOffset = 0;
  std::vector<std::string> selectedIds;  // attribute ids whose values are read per page
  bool finished = false;
  bool endReported = false;
  // name -> resolved in at least one project (filter names and listed names)
  std::unordered_map<std::string, bool> filterNames;
  std::unordered_map<std::string, bool> listedNames;
  std::vector<std::string> missingTags;
  std::vector<std::string> warnings;
  uint64_t done = 0;
  int64_t maxSyncedAt = 0;
  std::string errorDetail;
};

AttributeSearch::AttributeSearch(std::shared_ptr<Api> api, std::string workspaceId,
                                 std::shared_ptr<const FilterSpecNode> filter, AttributeSearchOptions options)
    : api_(std::move(api)),
      workspaceId_(std::move(workspaceId)),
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
    else if (rc != SQLITE_DONE) return detail::storeError();
  }
  return out;
}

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

// The ids of a list condition (tags or members): for each value named, the
// ids it stands for. A value that names nothing stands for no id.
struct IdList {
  std::vector<std::set<std::string>> perValue;
};

// The SQL condition of `leaf` on the cells row named `row`, a cell of
// attribute `field`, with relative dates measured from `now`. `missing`
// receives tag names the field does not define. nullopt: the leaf's regular
// expression, compiled here for a tag or member attribute, is invalid.
std::optional<ResolvedLeaf> resolveLeaf(const FilterSpecLeaf& leaf, const AttributeField& field,
                                        const std::vector<MemberRow>& members, bool caseInsensitive,
                                        const std::string& row, int64_t now, std::vector<std::string>& missing) {
  ResolvedLeaf out;
  out.name = field.props.name;
  const std::string op = leaf.operation.name;
  const std::string type = field.props.type.name;
  auto& p = out.params;
  out.attributeId = field.id;
  const bool text = type == "text" || type == "hyperlink";
  const bool tags = type == "single_choice_tag" || type == "multiple_choice_tag";
  const bool users = type == "user";
  const std::string column = row + (tags ? ".tags" : ".users");
  auto never = [&] { out.condition = "0"; };

  if (op == "not_contains" || op == "does_not_equal" || op == "is_empty") out.negated = true;
  const std::string positive = op == "not_contains" ? "contains" : op == "does_not_equal" ? "equals"
                               : op == "is_empty"   ? "is_not_empty"
                                                    : op;

  // At least one value (any of their ids), or all of them: for each value,
  // one of its ids (values naming the same ids count once).
  auto listCondition = [&](const IdList& list, bool all) {
    out.costly = true;
    const std::string held =
        "EXISTS (SELECT 1 FROM json_each(" + column + ") j WHERE j.value IN (SELECT value FROM json_each(?)))";
    if (!all) {
      std::set<std::string> any;
      for (const auto& ids : list.perValue) any.insert(ids.begin(), ids.end());
      p.push_back(json(any).dump());
      out.condition = held;
      return;
    }
    std::set<std::set<std::string>> groups(list.perValue.begin(), list.perValue.end());
    if (groups.empty() || groups.count({})) return never();
    std::string condition;
    for (const auto& ids : groups) {
      p.push_back(json(ids).dump());
      condition += (condition.empty() ? "" : " AND ") + held;
    }
    out.condition = "(" + condition + ")";
  };

  if (positive == "is_not_empty") {
    if (text) out.condition = "coalesce(" + row + ".text, '') <> ''";
    else if (tags || users) out.condition = "coalesce(json_array_length(" + column + "), 0) > 0";
    else if (type == "checkbox") out.condition = row + ".checked IS NOT NULL";
    else if (type == "date") out.condition = row + ".date IS NOT NULL";
    else if (type == "rating") out.condition = row + ".rating IS NOT NULL";
    else out.condition = "coalesce(json_array_length(" + row + ".timestamps), 0) > 0";
  } else if (positive == "contains" && text && leaf.textValue) {
    p.push_back(foldCase(*leaf.textValue));
    out.condition = "qv_contains(?, " + row + ".text)";
  } else if ((positive == "contains" || op == "equals_regex") && tags) {
    IdList list;
    const auto& defined = field.props.tags ? *field.props.tags : std::vector<AttributeFieldTag>{};
    if (op == "equals_regex") {
      auto re = compileRegex(leaf.textValue.value_or(""));
      if (!re) return std::nullopt;
      list.perValue.emplace_back();
      for (const auto& tag : defined)
        if (regexFound(*re, tag.name)) list.perValue.back().insert(tag.id);
    } else {
      for (const auto& value : leaf.values) {
        const AttributeFieldTag* hit = nullptr;
        for (const auto& tag : defined)
          if (tag.name == value) hit = &tag;
        if (!hit && caseInsensitive)
          for (const auto& tag : defined)
            if (sameFolded(tag.name, value)) hit = &tag;
        list.perValue.emplace_back();
        if (hit)
          list.perValue.back().insert(hit->id);
        else missing.push_back(value);
      }
    }
    listCondition(list, op != "equals_regex" && leaf.scope == FilterScopeType::all());
  } else if ((positive == "contains" || op == "equals_regex") && users) {
    IdList list;
    // A name or nickname a member does not have matches nothing, not even
    // an empty text.
    auto found = [](const RE2& re, const std::optional<std::string>& text) { return text && regexFound(re, *text); };
    if (op == "equals_regex") {
      auto re = compileRegex(leaf.textValue.value_or(""));
      if (!re) return std::nullopt;
      list.perValue.emplace_back();
      for (const auto& m : members)
        if (regexFound(*re, m.email) || found(*re, m.fullName) || found(*re, m.nickname))
          list.perValue.back().insert(m.id);
    } else {
      for (const auto& value : leaf.values) {
        const auto wanted = foldCase(value);
        list.perValue.emplace_back();
        for (const auto& m : members)
          if (foldCase(m.email) == wanted || m.fullName == value || m.nickname == value)
            list.perValue.back().insert(m.id);
      }
    }
    listCondition(list, op != "equals_regex" && leaf.scope == FilterScopeType::all());
  } else if (op == "equals_regex" && text) {
    p.push_back(leaf.textValue.value_or(""));
    out.condition = "qv_regexp(?, " + row + ".text)";
    out.costly = true;
  } else if (positive == "equals" && text && leaf.textValue) {
    p.push_back(*leaf.textValue);
    out.condition = row + ".text = ?";
  } else if (positive == "equals" && type == "checkbox" && leaf.boolValue) {
    // Unchecked is "not checked": a cell without a value, and no cell at
    // all, hold equals(false) as they hold is_empty.
    out.condition = row + ".checked = 1";
    out.negated = (op == "equals") != *leaf.boolValue;
  } else if (positive == "equals" && type == "date" && leaf.dateValue) {
    const auto day = clampDate(*leaf.dateValue);
    p.push_back(dayStart(day));
    p.push_back(dayStart(day, 1));
    out.condition = row + ".date >= ? AND " + row + ".date < ?";
  } else if ((op == "min" || op == "max") && type == "rating" && leaf.ratingValue) {
    p.push_back(static_cast<int64_t>(*leaf.ratingValue));
    out.condition = op == "min" ? row + ".rating >= ?" : row + ".rating <= ?";
  } else if (type == "date" && (op == "before" || op == "after") && leaf.dateValue) {
    p.push_back(clampDate(*leaf.dateValue));
    out.condition = op == "before" ? row + ".date < ?" : row + ".date > ?";
  } else if (type == "date" && op == "between" && leaf.dateValue && leaf.dateEnd) {
    p.push_back(clampDate(*leaf.dateValue));
    p.push_back(clampDate(*leaf.dateEnd));
    out.condition = row + ".date BETWEEN ? AND ?";
  } else if (auto range = type == "date" ? relativeRange(op, now) : std::nullopt) {
    p.push_back(range->first);
    p.push_back(range->second);
    out.condition = row + ".date >= ? AND " + row + ".date < ?";
  } else {
    never();  // the operation does not apply to this kind of attribute
  }
  return out;
}

// At most this many cell rows are joined in one SELECT (SQLite joins at most
// 64 tables): leaves beyond read their cell in a subquery, values beyond are
// read per page.
constexpr size_t kJoinedCells = 32;

// The name of the joined cell row of the `slot`-th attribute a filter names.
std::string slotRow(size_t slot) { return "c" + std::to_string(slot); }

// SQL text with its bound values, in the order of their placeholders.
struct Sql {
  std::string text;
  std::vector<Param> params;
  void add(const std::string& more, const std::vector<Param>& values = {}) {
    text += more;
    params.insert(params.end(), values.begin(), values.end());
  }
};

// The boolean expression of the plan over the leaf columns m0, m1, ...
// Children are joined in balanced pairs, ((a OR b) OR (c OR d)), so that
// neither SQLite's expression depth nor its parser's nesting grows with the
// number of children.
std::string planExpression(const FilterPlan& plan, const std::vector<ResolvedLeaf>& leaves) {
  std::vector<std::string> text(plan.nodes.size());
  for (auto it = plan.preorder.rbegin(); it != plan.preorder.rend(); ++it) {
    const auto& node = plan.nodes[*it];
    if (node.kind == FilterSpecNode::Kind::leaf) {
      text[*it] = std::string(leaves[node.leaf].negated ? "NOT " : "") + "m" + std::to_string(node.leaf);
      continue;
    }
    const char* glue = node.kind == FilterSpecNode::Kind::allOf ? " AND " : " OR ";
    std::vector<std::string> parts;
    for (size_t child : node.children) parts.push_back(std::move(text[child]));
    if (parts.empty()) parts.push_back(node.kind == FilterSpecNode::Kind::allOf ? "1" : "0");
    while (parts.size() > 1) {
      std::vector<std::string> joined;
      for (size_t i = 0; i < parts.size(); i += 2)
        joined.push_back(i + 1 < parts.size() ? "(" + parts[i] + glue + parts[i + 1] + ")" : std::move(parts[i]));
      parts = std::move(joined);
    }
    text[*it] = std::move(parts.front());
  }
  return text.empty() ? std::string("1") : "(" + text.front() + ")";
}

std::string lastSegment(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinRoot(const std::string& root, const std::string& path) {
  if (path.empty()) return root;
  return root.back() == '/' ? root + path : root + "/" + path;
}

struct Failure {
  std::error_code code;
  std::string detail;
};

// While it lives, statements on `db` look at `cancel` as they run: SQLite
// calls the handler every few thousand steps of its virtual machine, and a
// cancelled search interrupts the statement (SQLITE_INTERRUPT). The first
// call passes the test control's gate of the running query, so that a test
// can hold a query in flight.
class QueryWatch {
 public:
  QueryWatch(sqlite3* db, const Cancellation& cancel) : db_(db), cancel_(cancel) {
    sqlite3_progress_handler(db_, kSteps, &QueryWatch::check, this);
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

}  // namespace

Result<std::optional<AttributeSearchPage>> AttributeSearch::nextBatch() {
  std::lock_guard searchLock(searchMutex_);
  using Page = std::optional<AttributeSearchPage>;
  auto& s = *state_;
  auto fail = [&](std::error_code code, std::string detail) -> Result<Page> {
    std::lock_guard lock(stateMutex_);
    s.errorDetail = std::move(detail);
    return code;
  };
  if (cancel_.cancelled()) return Page();
  if (auto entered = detail::enterOperation(detail::op::kAttributeSearchNextBatch, &cancel_); !entered) {
    if (entered.error() == make_error_code(SyncError::cancelled)) return Page();
    return fail(entered.error(), "");
  }

  const auto& options = options_;
  if (!s.started) {
    auto planned = planFilter(filter_.get());
    if (auto* refused = std::get_if<std::string>(&planned)) s.planError = std::move(*refused);
    else s.plan = std::move(std::get<FilterPlan>(planned));
  }
  if (!s.planError.empty()) return fail(make_error_code(SyncError::invalid_argument), s.planError);
  const auto& leaves = s.plan.leaves;

  if (!s.started) {
    auto projects = detail::inTransaction(detail::Access::read, [&](Transaction& tx) {
      return listProjects(tx, workspaceId_, options);
    });
    if (!projects) return fail(projects.error(), "");
    std::lock_guard lock(stateMutex_);
    s.projects = std::move(projects).value();
    s.started = true;
    for (const auto* leaf : leaves) s.filterNames.emplace(leaf->attributeName, false);
    if (options.attributeSelection == AttributeSelection::ListedAttributes)
      for (const auto& name : options.attributeNames) s.listedNames.emplace(name, false);
  }

  while (true) {
    if (cancel_.cancelled()) return Page();
    if (s.pendingOffset < s.pending.matches.size()) {
      // Hand out the next page of the current project, with its values.
      const size_t end = std::min<size_t>(s.pending.matches.size(), s.pendingOffset + options.batchSize);
      AttributeSearchPage page;
      page.projectId = s.pending.projectId;
      page.projectName = s.pending.projectName;
      page.projectPath = s.pending.projectPath;
      page.newestSyncedAt = s.pending.newestSyncedAt;
      page.fieldsByName = s.pending.fieldsByName;
      page.matches.reserve(end - s.pendingOffset);
      for (size_t i = s.pendingOffset; i < end; ++i) page.matches.push_back(std::move(s.pending.matches[i]));
      // Values the evaluation could not join (more attributes than one
      // query joins) are read per page, each from its match's database.
      Status values = outcome::success();
      if (!s.selectedIds.empty()) {
        json keys = json::array();
        std::map<std::pair<std::string, std::string>, size_t> indexOf;
        for (size_t i = 0; i < page.matches.size(); ++i) {
          const auto& database = s.pendingDatabases[s.pendingOffset + i];
          keys.push_back(json::array({page.matches[i].objectId, database}));
          indexOf.emplace(std::pair{page.matches[i].objectId, database}, i);
        }
        std::unordered_map<std::string, std::string> nameOfId;
        for (const auto& [name, field] : page.fieldsByName) nameOfId.emplace(field.id, name);
        json attributeIds = s.selectedIds;
        values = detail::inTransaction(detail::Access::read, [&](Transaction& tx) -> Status {
          Statement st(tx.db(),
                       "SELECT c.object_id, c.database_id, c.attribute_id, c.text, c.checked, c.date, c.rating, "
                       "c.tags, c.users, c.timestamps FROM json_each(?1) o CROSS JOIN json_each(?2) a "
                       "CROSS JOIN cells c ON c.database_id = o.value ->> 1 AND c.attribute_id = a.value "
                       "AND c.object_id = o.value ->> 0");
          st.bind(1, keys.dump()).bind(2, attributeIds.dump());
          int rc;
          while ((rc = st.step()) == SQLITE_ROW) {
            auto match = indexOf.find({st.text(0), st.text(1)});
            auto name = nameOfId.find(st.text(2));
            if (match == indexOf.end() || name == nameOfId.end()) continue;
            page.matches[match->second].valuesByName[name->second] = detail::readValue(st, 3);
          }
          if (rc != SQLITE_DONE) return detail::storeError();
          return outcome::success();
        });
      }
      if (!values) return fail(values.error(), "");
      s.pendingOffset = end;
      return Page(std::move(page));
    }

    if (s.nextProject >= s.projects.size()) {
      if (!s.finished) {
        std::lock_guard lock(stateMutex_);
        s.finished = true;
        std::vector<std::string> unresolved;
        for (const auto* leaf : leaves)
          if (!s.filterNames[leaf->attributeName] &&
              std::find(unresolved.begin(), unresolved.end(), leaf->attributeName) == unresolved.end())
            unresolved.push_back(leaf->attributeName);
        if (!options.strict)
          for (const auto& name : unresolved)
            s.warnings.push_back("No searched project has an attribute named '" + name + "'");
        for (const auto& name : options.attributeNames)
          if (s.listedNames.count(name) && !s.listedNames[name]) {
            s.warnings.push_back("No searched project has the listed attribute '" + name + "'");
            s.listedNames.erase(name);
          }
        if (options.strict && !unresolved.empty() && !s.endReported) {
          s.endReported = true;
          std::string text = "No searched project has an attribute named '" + unresolved.front() + "'";
          s.errorDetail = text;
          return make_error_code(SyncError::not_found);
        }
      }
      return Page();
    }

    // Evaluate the next project.
    const ProjectRow project = s.projects[s.nextProject];
    std::optional<Failure> failure;
    std::vector<std::string> projectWarnings;
    AttributeSearchPage found;
    std::vector<std::string> selected;
    std::vector<std::string> databases;
    auto evaluated = detail::inTransaction(detail::Access::read, [&](Transaction& tx) -> Status {
      QueryWatch watch(tx.db(), cancel_);
      sqlite3_create_function(tx.db(), "qv_regexp", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &regexpFunction,
                              nullptr, nullptr);
      sqlite3_create_function(tx.db(), "qv_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                              &containsFunction, nullptr, nullptr);
      const int64_t now = detail::calendarNow();
      found.projectId = project.id;
      found.projectName = project.name;
      // The caller's root of the project, else its folder on this machine.
      if (auto root = options.projectRoots.find(project.id); root != options.projectRoots.end())
        found.projectPath = root->second;
      else if (project.path)
        found.projectPath = *project.path;

      Statement newest(tx.db(),
                       "SELECT coalesce(max((SELECT max(c.synced_at) FROM cells c WHERE c.database_id = d.id)), 0) "
                       "FROM databases d WHERE d.project_id = ?");
      newest.bind(1, project.id);
      if (newest.step() != SQLITE_ROW) return detail::storeError();
      found.newestSyncedAt = newest.integer(0);

      auto fields = detail::loadFields(tx, workspaceId_, project.id);
      if (!fields) return fields.error();
      ProjectNames names(fields.value(), options.caseInsensitive);
      std::vector<MemberRow> members;
      bool needMembers = false;
      for (const auto* leaf : leaves) needMembers = needMembers || !leaf->values.empty() || leaf->textValue;
      if (needMembers) {
        auto loaded = loadMembers(tx, workspaceId_);
        if (!loaded) return loaded.error();
        members = std::move(loaded).value();
      }

      // Resolve every leaf; one that does not resolve leaves the project
      // without matches.
      std::vector<ResolvedLeaf> resolved;
      std::unordered_map<std::string, size_t> slotOf;  // attribute id -> its cell row, by first use
      bool resolvable = true;
      for (const auto* leaf : leaves) {
        auto [state, field] = names.find(leaf->attributeName);
        if (state == NameState::ambiguous) {
          s.filterNames[leaf->attributeName] = true;  // reported here, not as missing
          const std::string text =
              "The attribute name '" + leaf->attributeName + "' is ambiguous in project '" + project.name + "'";
          if (options.strict) {
            failure = Failure{make_error_code(SyncError::invalid_argument), text};
            return outcome::success();
          }
          projectWarnings.push_back(text);
          resolvable = false;
          continue;
        }
        if (state == NameState::missing) {
          resolvable = false;
          continue;
        }
        s.filterNames[leaf->attributeName] = true;
        found.fieldsByName.emplace(field->props.name, *field);
        std::vector<std::string> missingTags;
        const size_t slot = slotOf.emplace(field->id, slotOf.size()).first->second;
        auto condition = resolveLeaf(*leaf, *field, members, options.caseInsensitive,
                                     slot < kJoinedCells ? slotRow(slot) : "x", now, missingTags);
        if (!condition) {
          failure = Failure{make_error_code(SyncError::invalid_argument),
                            "Invalid regular expression for attribute '" + leaf->attributeName + "'"};
          return outcome::success();
        }
        resolved.push_back(std::move(*condition));
        for (const auto& tag : missingTags) {
          const std::string text = "No tag '" + tag + "' in attribute '" + leaf->attributeName + "' of project '" +
                                   project.name + "'";
          projectWarnings.push_back(text);
        }
      }
      if (options.attributeSelection == AttributeSelection::ListedAttributes)
        for (const auto& name : options.attributeNames)
          if (names.find(name).first == NameState::resolved) s.listedNames[name] = true;
      if (!resolvable) {
        // Nothing matches here; names missing in every project are reported
        // once the last project was visited.
        found.fieldsByName.clear();
        return outcome::success();
      }

      // Which values the pages carry.
      std::unordered_map<std::string, AttributeField> carried;
      if (options.attributeSelection == AttributeSelection::FilterAttributes) {
        carried = found.fieldsByName;
      } else if (options.attributeSelection == AttributeSelection::AllAttributes) {
        for (const auto& f : fields.value()) carried.emplace(f.props.name, f);
      } else {
        for (const auto& name : options.attributeNames) {
          auto [state, field] = names.find(name);
          if (state != NameState::resolved) continue;
          carried.emplace(field->props.name, *field);
        }
      }

      // Candidates: objects with at least one value in this project, of the
      // wanted kinds (read along the cells' key from the project's
      // databases). Each leaf is evaluated on the cell of its attribute
      // joined beside the candidate; the tree over the leaves then keeps the
      // matches, and only those are looked up further. SQLite merges the
      // subquery holding the leaves into the outer query, copying each leaf
      // into both the filter and the result: fine for a comparison, but a
      // costly leaf (a subquery, a regular expression) would run twice, so
      // then the subquery is kept whole (LIMIT/OFFSET) and each leaf runs
      // once.
      std::string kinds;
      for (auto [on, kind] : {std::pair{options.includeFiles, "'file'"}, std::pair{options.includeFolders, "'folder'"},
                              std::pair{options.includeTasks, "'task'"}})
        if (on) kinds += std::string(kinds.empty() ? "" : ", ") + kind;
      if (kinds.empty()) return outcome::success();

      // A top-level condition that needs a stored value anchors the
      // candidates: only the cells of its attribute are read, along the key,
      // and the rows failing it are dropped at once.
      auto anchorable = [&](size_t i) {
        return !resolved[i].negated && slotOf.at(resolved[i].attributeId) < kJoinedCells;
      };
      std::optional<size_t> anchor;
      if (!s.plan.nodes.empty()) {
        const auto& root = s.plan.nodes.front();
        if (root.kind == FilterSpecNode::Kind::leaf && anchorable(root.leaf)) anchor = root.leaf;
        if (root.kind == FilterSpecNode::Kind::allOf)
          for (size_t child : root.children) {
            const auto& node = s.plan.nodes[child];
            if (node.kind == FilterSpecNode::Kind::leaf && anchorable(node.leaf)) {
              anchor = node.leaf;
              break;
            }
          }
      }
      const size_t leafSlots = std::min(slotOf.size(), kJoinedCells);
      std::vector<std::string> slotAttribute(leafSlots);
      for (const auto& [id, k] : slotOf)
        if (k < leafSlots) slotAttribute[k] = id;
      const std::optional<size_t> anchorSlot =
          anchor ? std::optional(slotOf.at(resolved[*anchor].attributeId)) : std::nullopt;
      const std::string base = anchor ? slotRow(*anchorSlot) : "cand";
      const std::string baseObject = anchor ? base + ".object_id" : "cand.oid";
      const std::string baseDatabase = anchor ? base + ".database_id" : "cand.dbid";

      // Where the values of each carried attribute come from: the cell row
      // of a leaf, a cell row joined to the matches, or (beyond what one
      // query may join) a query per page.
      std::vector<std::pair<std::string, std::string>> leafValues;   // name, row
      std::vector<std::pair<std::string, std::string>> joinedValues;  // name, attribute id
      for (const auto& [name, field] : carried) {
        if (auto slot = slotOf.find(field.id); slot != slotOf.end() && slot->second < leafSlots)
          leafValues.emplace_back(name, slotRow(slot->second));
        else if (joinedValues.size() < kJoinedCells)
          joinedValues.emplace_back(name, field.id);
        else
          selected.push_back(field.id);
      }
      const char* kValueColumns[] = {"attribute_id", "text", "checked", "date", "rating", "tags", "users", "timestamps"};
      auto valueColumns = [&](const std::string& row, const std::string& prefix, bool named) {
        std::string out;
        for (size_t c = 0; c < std::size(kValueColumns); ++c) {
          out += ", " + row + "." + (named ? prefix + std::to_string(c) : std::string(kValueColumns[c]));
          if (!named && !prefix.empty()) out += " AS " + prefix + std::to_string(c);
        }
        return out;
      };
      auto joinCell = [](const std::string& row, const std::string& object, const std::string& database) {
        return " LEFT JOIN cells " + row + " ON " + row + ".database_id = " + database + " AND " + row +
               ".attribute_id = ? AND " + row + ".object_id = " + object;
      };
      // A match's watermark. With a change watermark it is the newest of
      // all the object's cells, the one it qualifies by (a cleared cell
      // counts: clearing is a change). Without, it is the newest of the cells
      // of the attributes the filter names, read from the rows the leaves
      // are evaluated on (NULL when the object has none of them): an object
      // whose other attributes changed later reports an older value.
      Sql synced;  // its expression on a candidate row, with its bound values
      if (options.changedSince) {
        synced.text = anchor ? "(SELECT max(s.synced_at) FROM cells s WHERE s.object_id = " + baseObject +
                                   " AND s.database_id = " + baseDatabase + ")"
                             : "cand.synced";
      } else {
        std::vector<std::string> terms;
        for (size_t k = 0; k < leafSlots; ++k) terms.push_back(slotRow(k) + ".synced_at");
        std::vector<Param> beyond(slotOf.size() - leafSlots);  // the attributes read in subqueries
        for (const auto& [id, k] : slotOf)
          if (k >= leafSlots) beyond[k - leafSlots] = id;
        if (!beyond.empty()) {
          std::string marks;
          for (size_t i = 0; i < beyond.size(); ++i) marks += i ? ", ?" : "?";
          terms.push_back("(SELECT max(x.synced_at) FROM cells x WHERE x.object_id = " + baseObject +
                          " AND x.database_id = " + baseDatabase + " AND x.attribute_id IN (" + marks + "))");
          synced.params = std::move(beyond);
        }
        // max() of several values is NULL when one is: absent cells count as
        // the lowest integer, and a result of it as none.
        const std::string lowest = "-9223372036854775808";
        if (terms.size() <= 1) {
          synced.text = terms.empty() ? "NULL" : terms.front();
        } else {
          synced.text = "nullif(max(";
          for (size_t i = 0; i < terms.size(); ++i)
            synced.text += std::string(i ? ", " : "") + "coalesce(" + terms[i] + ", " + lowest + ")";
          synced.text += "), " + lowest + ")";
        }
      }

      Sql sql;
      if (!anchor)
        sql.add("WITH cand AS (SELECT c.object_id AS oid, c.database_id AS dbid, d.type AS dtype, d.folder_id AS folder, "
                "max(c.synced_at) AS synced FROM databases d CROSS JOIN cells c ON c.database_id = d.id "
                "WHERE d.project_id = ? AND d.type IN (" + kinds + ") GROUP BY c.database_id, c.object_id "
                "HAVING max(c.text IS NOT NULL OR c.checked IS NOT NULL OR c.date IS NOT NULL OR c.rating IS NOT NULL "
                "OR c.tags IS NOT NULL OR c.users IS NOT NULL OR c.timestamps IS NOT NULL)) ",
                {project.id});
      sql.add("SELECT m.oid, m.dbid, m.dtype, m.folder, m.synced"
              ", ob.path AS opath, CASE WHEN m.dtype = 'task' OR ob.path IS NULL THEN "
              "(SELECT f.path FROM objects f WHERE f.id = m.folder) END AS fpath, t.name AS tname"
              ", coalesce(ob.cells_revision, t.cells_revision) AS rev");
      for (size_t i = 0; i < resolved.size(); ++i) sql.add(", m.m" + std::to_string(i));
      for (size_t v = 0; v < leafValues.size(); ++v) sql.add(valueColumns("m", "v" + std::to_string(v) + "_", true));
      for (size_t v = 0; v < joinedValues.size(); ++v) sql.add(valueColumns("j" + std::to_string(v), "", false));

      sql.add(" FROM (SELECT " + baseObject + " AS oid, " + baseDatabase + " AS dbid, " +
              (anchor ? "d.type AS dtype, d.folder_id AS folder" : "cand.dtype AS dtype, cand.folder AS folder") +
              ", " + synced.text + " AS synced",
              synced.params);
      for (size_t i = 0; i < resolved.size(); ++i) {
        const auto& leaf = resolved[i];
        const std::string column = " AS m" + std::to_string(i);
        const size_t slot = slotOf.at(leaf.attributeId);
        if (anchor && i == *anchor) {
          sql.add(", 1" + column);  // the anchor row holds the condition
        } else if (slot < leafSlots) {
          const auto row = slotRow(slot);
          sql.add(", CASE WHEN " + row + ".object_id IS NOT NULL AND (" + leaf.condition + ") THEN 1 ELSE 0 END" +
                      column,
                  leaf.params);
        } else {
          sql.add(", EXISTS (SELECT 1 FROM cells x WHERE x.object_id = " + baseObject + " AND x.database_id = " +
                      baseDatabase + " AND x.attribute_id = ? AND (" + leaf.condition + "))" + column,
                  {leaf.attributeId});
          sql.params.insert(sql.params.end(), leaf.params.begin(), leaf.params.end());
        }
      }
      for (size_t v = 0; v < leafValues.size(); ++v)
        sql.add(valueColumns(leafValues[v].second, "v" + std::to_string(v) + "_", false));
      if (anchor)
        sql.add(" FROM databases d CROSS JOIN cells " + base + " ON " + base + ".database_id = d.id AND " + base +
                    ".attribute_id = ?",
                {slotAttribute[*anchorSlot]});
      else
        sql.add(" FROM cand");
      for (size_t k = 0; k < leafSlots; ++k)
        if (!anchorSlot || k != *anchorSlot) sql.add(joinCell(slotRow(k), baseObject, baseDatabase), {slotAttribute[k]});
      if (anchor) {
        sql.add(" WHERE d.project_id = ? AND d.type IN (" + kinds + ") AND (", {project.id});
        sql.add(resolved[*anchor].condition + ")", resolved[*anchor].params);
      }
      bool costly = anchor && options.changedSince;  // the newest change, filtered on and reported
      for (size_t i = 0; i < resolved.size(); ++i)
        costly = costly || (!(anchor && i == *anchor) &&
                            (resolved[i].costly || slotOf.at(resolved[i].attributeId) >= leafSlots));
      sql.add(std::string(costly ? " LIMIT -1 OFFSET 0" : "") +
              ") m LEFT JOIN objects ob ON ob.id = m.oid LEFT JOIN tasks t ON t.id = m.oid");
      for (size_t v = 0; v < joinedValues.size(); ++v)
        sql.add(joinCell("j" + std::to_string(v), "m.oid", "m.dbid"), {joinedValues[v].second});
      // Only objects this project holds: a cell left behind by a move to
      // another project never lists a path of that project here.
      sql.add(" WHERE (m.dtype = 'task' OR ob.project_id = ?) AND " + planExpression(s.plan, resolved), {project.id});
      if (options.changedSince) sql.add(" AND m.synced >= ?", {*options.changedSince});

      Statement st(tx.db(), sql.text);
      if (!st.prepared()) {
        // Not the store's fault: a query this search cannot run.
        failure = Failure{make_error_code(SyncError::internal),
                          std::string("The search query could not be prepared: ") + sqlite3_errmsg(tx.db())};
        return outcome::success();
      }
      bindAll(st, sql.params);
      const int firstValue = 9 + static_cast<int>(resolved.size());
      const int valueWidth = static_cast<int>(std::size(kValueColumns));
      // The matches are sorted here rather than by SQLite, which would carry
      // every value through its sorter: files, folders, tasks; then by path
      // (the folder's where the object has none), task name, object id,
      // comparing bytes as SQLite's BINARY collation does.
      struct SortKey {
        int rank;
        std::optional<std::string> otherPath;  // the sort path where it is not the match's own path
        std::optional<std::string> taskName;
      };
      std::vector<SortKey> keys;
      std::deque<AttributeSearchMatch> unsorted;  // grows without moving the matches
      std::vector<std::string> unsortedDatabases;
      int rc;
      while ((rc = st.step()) == SQLITE_ROW) {
        AttributeSearchMatch match;
        match.objectId = st.text(0);
        match.type = st.text(2);
        auto objectPath = st.optionalText(5);
        auto folderPath = st.optionalText(6);
        auto taskName = st.optionalText(7);
        match.parentFolderId = st.optionalText(3);
        if (match.type == "task") {
          match.taskListId = st.text(1);
          match.path = folderPath.value_or("") == "." ? "" : folderPath.value_or("");
          match.name = taskName.value_or("");
        } else {
          match.path = objectPath.value_or("");
          match.name = lastSegment(match.path);
        }
        if (!found.projectPath.empty()) match.absolutePath = joinRoot(found.projectPath, match.path);
        if (!st.isNull(4)) match.syncedAt = st.integer(4);
        if (!st.isNull(8)) match.revision = st.integer(8);
        for (size_t i = 0; i < resolved.size(); ++i) {
          const bool holds = (st.integer(9 + static_cast<int>(i)) != 0) != resolved[i].negated;
          if (holds && std::find(match.matchedAttributes.begin(), match.matchedAttributes.end(), resolved[i].name) ==
                           match.matchedAttributes.end())
            match.matchedAttributes.push_back(resolved[i].name);
        }
        int column = firstValue;
        for (const auto* group : {&leafValues, &joinedValues})
          for (const auto& value : *group) {
            if (!st.isNull(column)) match.valuesByName[value.first] = detail::readValue(st, column + 1);
            column += valueWidth;
          }
        const int rank = match.type == "file" ? 0 : match.type == "folder" ? 1 : 2;
        keys.push_back({rank, objectPath ? std::nullopt : std::optional(folderPath.value_or("")), std::move(taskName)});
        unsorted.push_back(std::move(match));
        if (!selected.empty()) unsortedDatabases.push_back(st.text(1));
      }
      if (rc != SQLITE_DONE) return detail::storeError();
      std::vector<size_t> order(unsorted.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      auto sortPath = [&](size_t i) -> const std::string& {
        return keys[i].otherPath ? *keys[i].otherPath : unsorted[i].path;
      };
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return std::tie(keys[a].rank, sortPath(a), keys[a].taskName, unsorted[a].objectId) <
               std::tie(keys[b].rank, sortPath(b), keys[b].taskName, unsorted[b].objectId);
      });
      found.matches.reserve(order.size());
      for (size_t i : order) {
        found.matches.push_back(std::move(unsorted[i]));
        if (!selected.empty()) databases.push_back(std::move(unsortedDatabases[i]));
      }
      found.fieldsByName = std::move(carried);
      return outcome::success();
    });
    if (cancel_.cancelled()) return Page();  // also a query the cancel interrupted
    if (!evaluated) return fail(evaluated.error(), "");
    if (failure) return fail(failure->code, failure->detail);
    {
      std::lock_guard lock(stateMutex_);
      for (auto& w : projectWarnings)
        if (std::find(s.warnings.begin(), s.warnings.end(), w) == s.warnings.end()) s.warnings.push_back(std::move(w));
      s.maxSyncedAt = std::max(s.maxSyncedAt, found.newestSyncedAt);
      ++s.done;
      ++s.nextProject;
    }
    s.pending = std::move(found);
    s.pendingOffset = 0;
    s.selectedIds = std::move(selected);
    s.pendingDatabases = std::move(databases);
  }
}

}  // namespace qvsync
