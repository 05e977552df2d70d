// The filter trees callers build for an attribute search.

#include "tolmare/attribute_search.h"

#include <algorithm>

namespace qvsync {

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

}  // namespace qvsync
