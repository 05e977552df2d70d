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

// A list condition with at most this many ids first looks for them as text.
constexpr size_t kTextPrefilterIds = 8;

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
  // A list holds one of `ids`: looked for as text in the stored JSON array
  // first (a cheap test most cells fail), then item by item.
  auto holdsOneOf = [&](const std::set<std::string>& ids) {
    std::string text;
    if (!ids.empty() && ids.size() <= kTextPrefilterIds) {
      for (const auto& id : ids) {
        p.push_back(json(id).dump());
        text += std::string(text.empty() ? "" : " OR ") + "instr(" + column + ", ?) > 0";
      }
      text = "(" + text + ") AND ";
    }
    p.push_back(json(ids).dump());
    return "(" + text + "EXISTS (SELECT 1 FROM json_each(" + column +
           ") j WHERE j.value IN (SELECT value FROM json_each(?))))";
  };
  // At least one value (any of their ids), or all of them: for each value,
  // one of its ids (values naming the same ids count once).
  auto listCondition = [&](const IdList& list, bool all) {
    out.costly = true;
    if (!all) {
      std::set<std::string> any;
      for (const auto& ids : list.perValue) any.insert(ids.begin(), ids.end());
      out.condition = holdsOneOf(any);
      return;
    }
    std::set<std::set<std::string>> groups(list.perValue.begin(), list.perValue.end());
    if (groups.empty() || groups.count({})) return never();
    std::string condition;
    for (const auto& ids : groups) condition += (condition.empty() ? "" : " AND ") + holdsOneOf(ids);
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
    out.costly = true;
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

// SQL text with its bound values, in the order of their placeholders.
struct Sql {
  std::string text;
  std::vector<Param> params;
  void add(const std::string& more, const std::vector<Param>& values = {}) {
    text += more;
    params.insert(params.end(), values.begin(), values.end());
  }
};

// Whether the filter holds, given whether each of its leaves holds (no
// filter holds for everything). Walked without recursion.
bool planHolds(const FilterPlan& plan, const std::vector<char>& leafHolds, std::vector<char>& holds) {
  if (plan.nodes.empty()) return true;
  holds.assign(plan.nodes.size(), 0);
  for (auto it = plan.preorder.rbegin(); it != plan.preorder.rend(); ++it) {
    const auto& node = plan.nodes[*it];
    if (node.kind == FilterSpecNode::Kind::leaf) {
      holds[*it] = leafHolds[node.leaf];
      continue;
    }
    const bool all = node.kind == FilterSpecNode::Kind::allOf;
    bool value = all;
    for (size_t child : node.children) value = all ? value && holds[child] : value || holds[child];
    holds[*it] = value;
  }
  return holds.front();
}

// Whether the filter can hold only for an object with a stored value: a
// condition on a stored value (not one that absence satisfies) holds in
// every way the filter can hold.
bool needsStoredValue(const FilterPlan& plan, const std::vector<ResolvedLeaf>& leaves) {
  if (plan.nodes.empty()) return false;
  std::vector<char> needs(plan.nodes.size());
  for (auto it = plan.preorder.rbegin(); it != plan.preorder.rend(); ++it) {
    const auto& node = plan.nodes[*it];
    if (node.kind == FilterSpecNode::Kind::leaf) {
      needs[*it] = !leaves[node.leaf].negated;
      continue;
    }
    bool any = false, all = !node.children.empty();
    for (size_t child : node.children) {
      any = any || needs[child];
      all = all && needs[child];
    }
    needs[*it] = node.kind == FilterSpecNode::Kind::allOf ? any : all;
  }
  return needs.front();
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
    sqlite3_create_function(db_, "qv_regexp", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &regexpFunction, nullptr,
                            nullptr);
    sqlite3_create_function(db_, "qv_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &containsFunction,
                            nullptr, nullptr);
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

// ---- one project, page by page ----
//
// A project is opened once: its names are resolved and its leaves turned
// into SQL. Its files, then its folders, are then read in path order along
// the registry's index, each read picking up after the last match of the one
// before (so the first page costs only the candidates up to its last match,
// and the whole search reads each candidate once); reads grow from one page
// to kMostReadAhead matches, each in a read transaction of its own. Its
// tasks, usually few, are read and sorted at once. A candidate is a file,
// folder or task with a stored value in one of the project's databases of
// its kind; the cell of each attribute the filter names is joined to it
// along the index by object and attribute (a cheap condition the filter
// needs first, dropping what fails it), the leaves are evaluated on that
// cell, and the filter's tree over the leaves here. The values the pages
// carry come with the joined cells, or are read for the matches alone.

// The leaves of one attribute, evaluated on its cell in one lookup: the
// lookup gives the cell's synced_at times 2^kLookupBits plus one bit for each
// leaf whose condition the cell meets, NULL without a cell.
constexpr int kLookupBits = 10;

struct Lookup {
  std::string attributeId;
  std::vector<size_t> leaves;  // leaf indexes, at most kLookupBits
};

// Matches read ahead at most in one read transaction (rounded down to whole
// pages, at least one page).
constexpr size_t kMostReadAhead = 2000;

// Lookups are joined beside the candidate (SQLite joins at most 64 tables);
// those beyond are subqueries, a little slower.
constexpr size_t kJoinedLookups = 48;

// The cells row of the `index`-th lookup.
std::string lookupRow(size_t index) { return "x" + std::to_string(index); }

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

Result<Opened> openProject(Transaction& tx, const ProjectRow& project, const std::string& workspaceId,
                           const FilterPlan& plan, const AttributeSearchOptions& options, NamesSeen seen) {
  Opened out;
  ProjectScan scan;
  scan.project = project;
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
  header.newestSyncedAt = out.newestSyncedAt = newest.integer(0);
  Statement folders(tx.db(), "SELECT id, folder_id FROM databases WHERE project_id = ?");
  folders.bind(1, project.id);
  int rc;
  while ((rc = folders.step()) == SQLITE_ROW) scan.folderOf.emplace(folders.text(0), folders.text(1));
  if (rc != SQLITE_DONE) return detail::storeErrorOf(tx.db());

  auto fields = detail::loadFields(tx, workspaceId, project.id);
  if (!fields) return fields.error();
  ProjectNames names(fields.value(), options.caseInsensitive);
  std::vector<MemberRow> members;
  bool needMembers = false;
  for (const auto* leaf : plan.leaves) needMembers = needMembers || !leaf->values.empty() || leaf->textValue;
  if (needMembers) {
    auto loaded = loadMembers(tx, workspaceId);
    if (!loaded) return loaded.error();
    members = std::move(loaded).value();
  }

  // Resolve every leaf; one that does not resolve leaves the project
  // without matches.
  const int64_t now = detail::calendarNow();
  std::unordered_map<std::string, AttributeField> named;
  // One lookup per attribute (per kLookupBits of its leaves), in the order
  // the filter first names them; each leaf is written on its lookup's row.
  std::unordered_map<std::string, size_t> open;  // attribute id -> its last lookup
  bool resolvable = true;
  for (const auto* leaf : plan.leaves) {
    auto [state, field] = names.find(leaf->attributeName);
    if (state == NameState::ambiguous) {
      seen.filter[leaf->attributeName] = true;  // reported here, not as missing
      const std::string text =
          "The attribute name '" + leaf->attributeName + "' is ambiguous in project '" + project.name + "'";
      if (options.strict) {
        out.failure = Failure{make_error_code(SyncError::invalid_argument), text};
        return out;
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
      return out;
    }
    scan.leaves.push_back(std::move(*condition));
    for (const auto& tag : missingTags)
      out.warnings.push_back("No tag '" + tag + "' in attribute '" + leaf->attributeName + "' of project '" +
                             project.name + "'");
  }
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

  // Which values the pages carry.
  if (options.attributeSelection == AttributeSelection::FilterAttributes) {
    header.fieldsByName = std::move(named);
  } else if (options.attributeSelection == AttributeSelection::AllAttributes) {
    for (const auto& f : fields.value()) header.fieldsByName.emplace(f.props.name, f);
  } else {
    for (const auto& name : options.attributeNames) {
      auto [state, field] = names.find(name);
      if (state == NameState::resolved) header.fieldsByName.emplace(field->props.name, *field);
    }
  }
  // Values of attributes a joined lookup reads come with the candidates;
  // others are read per page, for the matches alone.
  for (const auto& [name, field] : header.fieldsByName) {
    size_t lookup = 0;
    while (lookup < std::min(scan.lookups.size(), kJoinedLookups) && scan.lookups[lookup].attributeId != field.id)
      ++lookup;
    if (lookup < std::min(scan.lookups.size(), kJoinedLookups))
      scan.joinedValues.emplace_back(name, lookup);
    else
      scan.otherValueIds.push_back(field.id);
  }
  out.scan = std::move(scan);
  return out;
}

// The query reading the candidates of one kind, each with the lookups of the
// filter's attributes: files and folders in path order after the last match
// handed out, tasks all at once. Every cell is reached along the index by
// object. Columns: object, the database holding its cells (NULL: no
// candidate), path (a task's: its folder's), task name, revision, newest
// synced_at of all its cells (with a change watermark), then the lookups.
Sql candidateQuery(const ProjectScan& scan, const std::string& kind, const AttributeSearchOptions& options) {
  const bool task = kind == "task";
  const std::string object = task ? "t.id" : "ob.id";
  // The databases a candidate's cells may be in, as a condition on a cells
  // row `row`, with its bound values.
  auto inDatabases = [&](Sql& sql, const std::string& row) {
    if (task)
      sql.add(row + ".database_id = t.database_id");
    else
      sql.add(row + ".database_id IN (SELECT id FROM databases WHERE project_id = ? AND type = ?)",
              {scan.project.id, kind});
  };
  Sql sql;
  sql.add("SELECT " + object + ", ");
  const size_t joinedCount = std::min(scan.lookups.size(), kJoinedLookups);
  auto hasValue = [](const std::string& row) {
    return "(" + row + ".text IS NOT NULL OR " + row + ".checked IS NOT NULL OR " + row + ".date IS NOT NULL OR " +
           row + ".rating IS NOT NULL OR " + row + ".tags IS NOT NULL OR " + row + ".users IS NOT NULL OR " + row +
           ".timestamps IS NOT NULL)";
  };
  if (scan.valueCheck) {
    // A candidate must have a stored value of its own: one of the joined
    // rows, else any of its cells (coalesce stops at the first it finds).
    sql.add("coalesce(");
    for (size_t l = 0; l < joinedCount; ++l)
      sql.add("CASE WHEN " + hasValue(lookupRow(l)) + " THEN " + lookupRow(l) + ".database_id END, ");
    sql.add("(SELECT v.database_id FROM cells v INDEXED BY cells_by_object_database WHERE v.object_id = " + object +
            " AND ");
    inDatabases(sql, "v");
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
  sql.add(task ? "f.path, t.name, t.cells_revision" : "ob.path, NULL, ob.cells_revision");
  if (options.changedSince) {
    sql.add(", (SELECT max(s.synced_at) FROM cells s INDEXED BY cells_by_object_database WHERE s.object_id = " +
            object + " AND ");
    inDatabases(sql, "s");
    sql.add(")");
  } else {
    sql.add(", NULL");
  }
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
    inDatabases(lookupSql, row);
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
    if (!s.scan && s.nextProject >= s.projects.size()) {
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

    if (!s.scan) {
      // Open the next project: its names resolved, its leaves made SQL.
      const ProjectRow project = s.projects[s.nextProject];
      auto opened = detail::inTransaction(detail::Access::read, [&](Transaction& tx) -> Result<Opened> {
        QueryWatch watch(tx.db(), cancel_);
        return openProject(tx, project, workspaceId_, s.plan, options, NamesSeen{s.filterNames, s.listedNames});
      });
      if (cancel_.cancelled()) return Page();  // also a query the cancel interrupted
      if (!opened) return fail(opened.error(), "");
      auto& o = opened.value();
      if (o.failure) return fail(o.failure->code, o.failure->detail);
      std::lock_guard lock(stateMutex_);
      for (auto& w : o.warnings)
        if (std::find(s.warnings.begin(), s.warnings.end(), w) == s.warnings.end()) s.warnings.push_back(std::move(w));
      s.maxSyncedAt = std::max(s.maxSyncedAt, o.newestSyncedAt);
      ++s.nextProject;
      if (!o.scan) {
        ++s.done;  // nothing to read there
        continue;
      }
      s.scan = std::move(o.scan);
    }

    // The project's next page. Matches are read ahead in chunks that grow
    // from one page (the first page costs no more than itself) up to
    // kMostReadAhead pages, each chunk in one read transaction with the
    // values it carries.
    auto& scan = *s.scan;
    if (scan.pending.size() < options.batchSize && !scan.exhausted) {
      const size_t want = std::max(options.batchSize - scan.pending.size(), scan.readAhead);
      std::vector<Found> found;
      std::optional<Failure> failure;
      auto read = detail::inTransaction(detail::Access::read, [&](Transaction& tx) -> Status {
        QueryWatch watch(tx.db(), cancel_);
        if (auto r = readMatches(tx, scan, s.plan, options, want, found, failure); !r || failure) return r;
        return readValues(tx, scan, found);
      });
      if (cancel_.cancelled()) return Page();  // also a query the cancel interrupted
      if (!read) return fail(read.error(), "");
      if (failure) return fail(failure->code, failure->detail);
      for (auto& f : found) scan.pending.push_back(std::move(f.match));
      scan.readAhead = std::min(std::max(options.batchSize, scan.readAhead) * 2,
                                std::max(options.batchSize, kMostReadAhead / options.batchSize * options.batchSize));
      continue;  // a cancel may have come meanwhile; a short chunk is read on
    }
    AttributeSearchPage page = scan.header;
    const size_t count = std::min<size_t>(options.batchSize, scan.pending.size());
    page.matches.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      page.matches.push_back(std::move(scan.pending.front()));
      scan.pending.pop_front();
    }
    if (scan.exhausted && scan.pending.empty()) {
      std::lock_guard lock(stateMutex_);
      ++s.done;
      s.scan.reset();
    }
    if (!page.matches.empty()) return Page(std::move(page));
  }
}

}  // namespace qvsync
