// Query trees as the printer's text reads back into them, shared by the
// query tests and the query fuzz target.
#pragma once

#include <utility>
#include <vector>

#include "query/tree.h"

namespace tavrin::testing {

using query::Node;
using query::NodeKind;

// Groups of one kind directly inside the same kind merged, as the printed
// text reads back.
inline Node flattened(const Node& n) {
  auto merge = [](const std::vector<Node>& children, NodeKind kind) {
    std::vector<Node> out;
    for (const Node& c : children) {
      Node f = flattened(c);
      if (f.kind() == kind) {
        const auto& inner = kind == NodeKind::kAnd ? f.as<Node::And>().children : f.as<Node::Or>().children;
        out.insert(out.end(), inner.begin(), inner.end());
      } else {
        out.push_back(std::move(f));
      }
    }
    return out;
  };
  switch (n.kind()) {
    case NodeKind::kAnd: return Node::make_and(merge(n.as<Node::And>().children, NodeKind::kAnd));
    case NodeKind::kOr: return Node::make_or(merge(n.as<Node::Or>().children, NodeKind::kOr));
    case NodeKind::kNot: return Node::make_not(flattened(*n.as<Node::Not>().child));
    case NodeKind::kAncestor: return Node::make_ancestor(flattened(*n.as<Node::Ancestor>().child));
    default: return n;
  }
}

}  // namespace tavrin::testing
