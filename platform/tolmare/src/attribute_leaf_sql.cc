#include "attribute_search_plan.h"

#include "text_match.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <set>

namespace qvsync::detail::search {

namespace {

using json = nlohmann::json;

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

// A list condition with at most this many ids first looks for them as text.
constexpr size_t kTextPrefilterIds = 8;

// The ids of a list condition (tags or members): for each value named, the
// ids it stands for. A value that names nothing stands for no id.
struct IdList {
  std::vector<std::set<std::string>> perValue;
};

// A list holds one of `ids` (in the JSON array `column`): looked for as text
// in the stored array first (a cheap test most cells fail), then item by
// item. Its values are added to `params`.
std::string holdsOneOf(const std::string& column, const std::set<std::string>& ids, std::vector<Param>& params) {
  std::string text;
  if (!ids.empty() && ids.size() <= kTextPrefilterIds) {
    for (const auto& id : ids) {
      params.push_back(json(id).dump());
      text += std::string(text.empty() ? "" : " OR ") + "instr(" + column + ", ?) > 0";
    }
    text = "(" + text + ") AND ";
  }
  params.push_back(json(ids).dump());
  return "(" + text + "EXISTS (SELECT 1 FROM json_each(" + column +
         ") j WHERE j.value IN (SELECT value FROM json_each(?))))";
}

// The condition of a list holding at least one value (any of their ids), or
// all of them: for each value, one of its ids (values naming the same ids
// count once).
void listCondition(ResolvedLeaf& out, const std::string& column, const IdList& list, bool all) {
  out.costly = true;
  if (!all) {
    std::set<std::string> any;
    for (const auto& ids : list.perValue) any.insert(ids.begin(), ids.end());
    out.condition = holdsOneOf(column, any, out.params);
    return;
  }
  std::set<std::set<std::string>> groups(list.perValue.begin(), list.perValue.end());
  if (groups.empty() || groups.count({})) {
    out.condition = "0";
    return;
  }
  std::string condition;
  for (const auto& ids : groups) condition += (condition.empty() ? "" : " AND ") + holdsOneOf(column, ids, out.params);
  out.condition = "(" + condition + ")";
}

// The tag ids a tags leaf names: those whose name its regular expression
// finds (nullopt: invalid), or each value's tag (exact, then with
// `caseInsensitive` ignoring case); values naming no tag go to `missing`.
std::optional<IdList> tagIds(const FilterSpecLeaf& leaf, const AttributeField& field, bool caseInsensitive,
                             std::vector<std::string>& missing) {
  IdList list;
  const auto& defined = field.props.tags ? *field.props.tags : std::vector<AttributeFieldTag>{};
  if (leaf.operation.name == "equals_regex") {
    auto re = compileRegex(leaf.textValue.value_or(""));
    if (!re) return std::nullopt;
    list.perValue.emplace_back();
    for (const auto& tag : defined)
      if (regexFound(*re, tag.name)) list.perValue.back().insert(tag.id);
    return list;
  }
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
    else
      missing.push_back(value);
  }
  return list;
}

// The member ids a members leaf names: those whose email, name or nickname
// its regular expression finds (nullopt: invalid), or for each value the
// members with that email (ignoring case), name or nickname.
std::optional<IdList> memberIds(const FilterSpecLeaf& leaf, const std::vector<MemberRow>& members) {
  IdList list;
  // A name or nickname a member does not have matches nothing, not even
  // an empty text.
  auto found = [](const RE2& re, const std::optional<std::string>& text) { return text && regexFound(re, *text); };
  if (leaf.operation.name == "equals_regex") {
    auto re = compileRegex(leaf.textValue.value_or(""));
    if (!re) return std::nullopt;
    list.perValue.emplace_back();
    for (const auto& m : members)
      if (regexFound(*re, m.email) || found(*re, m.fullName) || found(*re, m.nickname))
        list.perValue.back().insert(m.id);
    return list;
  }
  for (const auto& value : leaf.values) {
    const auto wanted = foldCase(value);
    list.perValue.emplace_back();
    for (const auto& m : members)
      if (foldCase(m.email) == wanted || m.fullName == value || m.nickname == value) list.perValue.back().insert(m.id);
  }
  return list;
}

// The condition that a cell of an attribute of `type` on `row` holds a value.
std::string hasValueCondition(const std::string& type, const std::string& row) {
  if (type == "text" || type == "hyperlink") return "coalesce(" + row + ".text, '') <> ''";
  if (type == "single_choice_tag" || type == "multiple_choice_tag")
    return "coalesce(json_array_length(" + row + ".tags), 0) > 0";
  if (type == "user") return "coalesce(json_array_length(" + row + ".users), 0) > 0";
  if (type == "checkbox") return row + ".checked IS NOT NULL";
  if (type == "date") return row + ".date IS NOT NULL";
  if (type == "rating") return row + ".rating IS NOT NULL";
  return "coalesce(json_array_length(" + row + ".timestamps), 0) > 0";
}

// The condition of a leaf comparing one stored value (text, checkbox, date,
// rating) with `positive` its operation without a negation; false when the
// operation does not apply to this kind of attribute.
bool valueCondition(ResolvedLeaf& out, const FilterSpecLeaf& leaf, const std::string& op, const std::string& positive,
                    const std::string& type, const std::string& row, int64_t now) {
  const bool text = type == "text" || type == "hyperlink";
  auto& p = out.params;
  if (op == "equals_regex" && text) {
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
    return false;
  }
  return true;
}

}  // namespace

std::optional<ResolvedLeaf> resolveLeaf(const FilterSpecLeaf& leaf, const AttributeField& field,
                                        const std::vector<MemberRow>& members, bool caseInsensitive,
                                        const std::string& row, int64_t now, std::vector<std::string>& missing) {
  ResolvedLeaf out;
  out.name = field.props.name;
  const std::string op = leaf.operation.name;
  const std::string type = field.props.type.name;
  out.attributeId = field.id;
  const bool text = type == "text" || type == "hyperlink";
  const bool tags = type == "single_choice_tag" || type == "multiple_choice_tag";
  const bool users = type == "user";
  const std::string column = row + (tags ? ".tags" : ".users");

  if (op == "not_contains" || op == "does_not_equal" || op == "is_empty") out.negated = true;
  const std::string positive = op == "not_contains"     ? "contains"
                               : op == "does_not_equal" ? "equals"
                               : op == "is_empty"       ? "is_not_empty"
                                                        : op;
  if (positive == "is_not_empty") {
    out.condition = hasValueCondition(type, row);
  } else if (positive == "contains" && text && leaf.textValue) {
    out.params.push_back(foldCase(*leaf.textValue));
    out.condition = "qv_contains(?, " + row + ".text)";
    out.costly = true;
  } else if ((positive == "contains" || op == "equals_regex") && (tags || users)) {
    auto list = tags ? tagIds(leaf, field, caseInsensitive, missing) : memberIds(leaf, members);
    if (!list) return std::nullopt;
    listCondition(out, column, *list, op != "equals_regex" && leaf.scope == FilterScopeType::all());
  } else if (!valueCondition(out, leaf, op, positive, type, row, now)) {
    out.condition = "0";  // the operation does not apply to this kind of attribute
  }
  return out;
}

}  // namespace qvsync::detail::search
