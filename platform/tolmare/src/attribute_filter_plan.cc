#include "attribute_search_plan.h"

namespace qvsync::detail::search {

namespace {

// Adds `root` and every node below it to `plan`, each branch with its
// children left to right, a child of the branch's own kind opened up in its
// place; or the text that refuses a filter too large or nested too deep.
std::optional<std::string> addNodes(FilterPlan& plan, const FilterSpecNode* root) {
  const std::string tooMany =
      "The filter has more than " + std::to_string(kMaxFilterConditions) + " conditions, the most one search takes";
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
  return std::nullopt;
}

// Numbers the leaves in the order they appear, or gives the text that
// refuses a regular expression longer than its limit.
std::optional<std::string> numberLeaves(FilterPlan& plan) {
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
  return std::nullopt;
}

}  // namespace

std::variant<FilterPlan, std::string> planFilter(const FilterSpecNode* root) {
  FilterPlan plan;
  if (!root) return plan;
  if (auto refused = addNodes(plan, root)) return std::move(*refused);
  if (auto refused = numberLeaves(plan)) return std::move(*refused);
  return plan;
}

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

}  // namespace qvsync::detail::search
