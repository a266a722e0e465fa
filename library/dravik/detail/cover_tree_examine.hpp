#pragma once
#include "../cover_tree.hpp"

// Read-only operations of Tree: the covering check, the text drawings, the JSON
// export, copies of the records, distances along the tree and equality.
//
// Texts go to std::cout, every line ended with std::endl. Numbers are formatted
// into the text independently of std::cout's flags and of the global locale, so
// the output is the same whatever a caller did to the stream.

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <locale>
#include <sstream>
#include <type_traits>

namespace dravik {
namespace detail {

// The stack walk shared by the inspection operations: pops a node, visits it,
// then pushes its children first to last, so siblings come out last first.
template <class NodeT, class Visit>
void stack_walk(NodeT* root, Visit&& visit) {
  if (root == nullptr) return;
  std::vector<NodeT*> stack{root};
  while (!stack.empty()) {
    NodeT* n = stack.back();
    stack.pop_back();
    visit(n);
    stack.insert(stack.end(), n->children.begin(), n->children.end());
  }
}

// NaN and the infinities as Python's json module writes and reads them:
// std::to_string would give "nan" and "inf", which no JSON reader accepts.
inline const char* json_non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "Infinity" : "-Infinity";
}

// A number of a record in the default formatter: std::to_string (six decimals
// for floating point), non-finite values as above.
template <class V>
std::string json_record_value(const V& v) {
  if constexpr (std::is_floating_point_v<V>) {
    if (!std::isfinite(v)) return json_non_finite(static_cast<double>(v));
  }
  return std::to_string(v);
}

// An edge distance: fixed notation with six decimals, non-finite values as above.
inline std::string json_distance(double d) {
  if (!std::isfinite(d)) return json_non_finite(d);
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << std::fixed << d;
  return out.str();
}

// "[ v0,v1,... ]"; an empty record gives "[  ]".
template <class RecordType>
std::string default_record_format(const RecordType& record) {
  std::string text = "[ ";
  bool first = true;
  for (const auto& v : record) {
    if (!first) text += ',';
    first = false;
    text += json_record_value(v);
  }
  text += " ]";
  return text;
}

// Mean edge length of the tree path between two different nodes. The nodes
// are first brought to one level; unless they then meet or are siblings, the
// path runs through the root even when a lower common ancestor exists. Every climb stops at the root, so
// trees whose levels erasure has left out of order are walked safely.
template <class NodeT>
double tree_path_distance(const NodeT* a, const NodeT* b) {
  std::size_t n = 0;
  double s = 0;
  if (a->level < b->level) {
    while (a->level < b->level && a->parent != nullptr) {
      s += a->parent_dist;
      ++n;
      a = a->parent;
    }
  } else if (b->level < a->level) {
    while (b->level < a->level && b->parent != nullptr) {
      s += b->parent_dist;
      ++n;
      b = b->parent;
    }
  }
  if (a == b) return s / double(n);
  if (a->parent == b->parent) return (s + (a->parent_dist + b->parent_dist)) / double(n + 2);
  double sa = 0, sb = 0;
  std::size_t na = 0, nb = 0;
  for (; a->parent != nullptr; a = a->parent, ++na) sa += a->parent_dist;
  for (; b->parent != nullptr; b = b->parent, ++nb) sb += b->parent_dist;
  return (s + (sa + sb)) / double(n + na + nb);
}

}  // namespace detail

// True when every child lies within its parent's covering distance. Writes one
// line per violating (parent, child) pair, parents in stack-walk order and
// children in stored order; a NaN distance is never reported.
template <class R, class D>
bool Tree<R, D>::check_covering() const {
  std::shared_lock<std::shared_timed_mutex> lock(tree_mutex);
  bool ok = true;
  std::ostringstream line;
  line.imbue(std::locale::classic());
  walk_records([&](const node_type* p, const R& p_record) {
    const double covdist = p->covdist();
    for (std::size_t i = 0; i < p->children.size(); ++i) {
      const node_type* c = p->children[i];
      // From the parent to the child, as the distance was always taken.
      double d = 0;
      if constexpr (packs_values) {
        if (packed_) d = packed_dist_from(view_of(p_record), p, i);
      }
      if (!packs_values || !packed_) d = distance_function(p_record, c->record());
      if (d > covdist) {
        ok = false;
        line.str(std::string());
        // The text format writes IDs as unsigned 32-bit numbers. Its fixed
        // wording reads "dist < covdist" although the line reports a distance
        // above the covering distance.
        line << "covering ill here (" << static_cast<std::uint32_t>(p->ID) << ") --> ("
             << static_cast<std::uint32_t>(c->ID) << ") dist < covdist " << d << " < " << covdist
             << " level:" << p->level;
        std::cout << line.str() << std::endl;
      }
    }
  });
  return ok;
}

// The root's level; 0 for an empty tree.
template <class R, class D>
int Tree<R, D>::level_size() const {
  std::shared_lock<std::shared_timed_mutex> lock(tree_mutex);
  return root_ == nullptr ? 0 : root_->level;
}

// Pre-order drawing, children in stored order:
//   (0)
//    ├──(1)
//    |   └──(3)
//    └──(2)
// Takes no lock. The prefix belongs to this call and grows with the depth.
template <class R, class D>
void Tree<R, D>::print() const {
  if (root_ == nullptr) {
    std::cout << "Empty tree" << std::endl;
    return;
  }
  std::cout << '(' << std::to_string(root_->ID) << ')' << std::endl;
  // Each frame is a node and the position of its next child; every frame but
  // the root's owns the last four characters of the prefix.
  std::vector<std::pair<const node_type*, std::size_t>> stack{{root_, 0}};
  std::string prefix;
  while (!stack.empty()) {
    const node_type* n = stack.back().first;
    const std::size_t i = stack.back().second;
    const std::size_t k = n->children.size();
    if (i == k) {
      stack.pop_back();
      if (!stack.empty()) prefix.resize(prefix.size() - 4);
      continue;
    }
    ++stack.back().second;
    const bool last = i + 1 == k;
    const node_type* child = n->children[i];
    // " └──(" for the last child, " ├──(" for the others.
    std::cout << prefix << (last ? " \u2514\u2500\u2500(" : " \u251c\u2500\u2500(")
              << std::to_string(child->ID) << ')' << std::endl;
    prefix += last ? "    " : " |  ";
    stack.emplace_back(child, 0);
  }
}

// One line per node in stack-walk order, "level: L,  node ID: I,  child ids: "
// followed by "C, " per child; returns the number of nodes per level.
template <class R, class D>
std::map<int, unsigned> Tree<R, D>::print_levels() const {
  std::shared_lock<std::shared_timed_mutex> lock(tree_mutex);
  std::map<int, unsigned> histogram;
  std::string line;
  detail::stack_walk(root_, [&](const node_type* n) {
    line = "level: " + std::to_string(n->level) + ",  node ID: " + std::to_string(n->ID) + ",  child ids: ";
    for (const node_type* c : n->children) line += std::to_string(c->ID) + ", ";
    std::cout << line << std::endl;
    ++histogram[n->level];
  });
  return histogram;
}

// Nodes and edges in stack-walk order; the k-th edge belongs to the (k+1)-th
// node. The lock is held only while copying; the formatter runs after it is
// released, so a formatter that throws leaves no lock held.
template <class R, class D>
std::string Tree<R, D>::to_json(const record_formatter& formatter) const {
  struct Edge {
    std::size_t source, target;
    double distance;
  };
  std::vector<std::pair<std::size_t, R>> nodes;
  std::vector<Edge> edges;
  {
    std::shared_lock<std::shared_timed_mutex> lock(tree_mutex);
    nodes.reserve(index_map.size());
    edges.reserve(index_map.size());
    walk_records([&](const node_type* n, const R& record) {
      nodes.emplace_back(n->ID, record);
      if (n->parent != nullptr) edges.push_back(Edge{n->parent->ID, n->ID, n->parent_dist});
    });
  }
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << '{' << std::endl << "\"nodes\": [" << std::endl;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    out << "{ \"id\":" << nodes[i].first << ", \"values\":" << formatter(nodes[i].second) << '}';
    if (i + 1 < nodes.size()) out << ',';
    out << std::endl;
  }
  out << "]," << std::endl << "\"edges\": [" << std::endl;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    out << "{ \"source\":" << edges[i].source << ", \"target\":" << edges[i].target
        << ", \"distance\":" << detail::json_distance(edges[i].distance) << '}';
    if (i + 1 < edges.size()) out << ',';
    out << std::endl;
  }
  out << "]}" << std::endl;
  return out.str();
}

template <class R, class D>
std::string Tree<R, D>::to_json() const {
  return to_json(record_formatter(&detail::default_record_format<R>));
}

// Copies of all records in ascending ID order. The ID index is visited in its
// own order (an array while IDs are dense, a hash table once they spread; see
// detail/id_map.hpp), hence the sort of the IDs here.
template <class R, class D>
std::vector<R> Tree<R, D>::to_vector() const {
  std::shared_lock<std::shared_timed_mutex> lock(tree_mutex);
  std::vector<std::pair<std::size_t, R>> by_id;
  by_id.reserve(index_map.size());
  walk_records([&by_id](const node_type* n, const R& record) { by_id.emplace_back(n->ID, record); });
  std::sort(by_id.begin(), by_id.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<R> records;
  records.reserve(by_id.size());
  for (auto& entry : by_id) records.push_back(std::move(entry.second));
  return records;
}

// Mean edge length along the tree between the nodes of two record IDs, from the
// stored parent distances; 0 for one ID twice. Throws std::runtime_error
// "tree has no such ID: <ID>", naming the first missing ID. Takes no lock.
template <class R, class D>
double Tree<R, D>::distance_by_id(std::size_t id1, std::size_t id2) const {
  const node_type* n1 = index_map.find(id1);
  if (n1 == nullptr) throw std::runtime_error("tree has no such ID: " + std::to_string(id1));
  const node_type* n2 = index_map.find(id2);
  if (n2 == nullptr) throw std::runtime_error("tree has no such ID: " + std::to_string(id2));
  if (id1 == id2) return 0;
  return detail::tree_path_distance<node_type>(n1, n2);
}

// Tree path distance between the nodes nearest to `a` and to `b`. Each nn takes
// the shared lock itself, so this holds none. Throws std::runtime_error on an
// empty tree.
template <class R, class D>
double Tree<R, D>::distance(const R& a, const R& b) const {
  const node_type* na = nn(a);
  const node_type* nb = nn(b);
  if (na == nullptr || nb == nullptr) {
    throw std::runtime_error("tree distance: the tree is empty, there are no nodes to measure between");
  }
  if (na == nb) return 0;
  return detail::tree_path_distance(na, nb);
}

// Same shape, IDs, levels, parent distances (NaN never equal), records and child
// order. Pairs are compared in pre-order, children in stored order, stopping at
// the first difference. Holds this tree's lock shared; `other` is read unlocked.
template <class R, class D>
bool Tree<R, D>::operator==(const Tree& other) const {
  std::shared_lock<std::shared_timed_mutex> lock(tree_mutex);
  // With each node, where its values lie (null at a root).
  struct pair {
    const node_type *x, *y;
    const detail::packed_value_t<R>*x_values, *y_values;
  };
  std::vector<pair> stack{{root_, other.root_, nullptr, nullptr}};
  R x_scratch, y_scratch;
  while (!stack.empty()) {
    const pair at = stack.back();
    stack.pop_back();
    const node_type* x = at.x;
    const node_type* y = at.y;
    if (x == y) continue;
    if (x == nullptr || y == nullptr) return false;
    if (x->ID != y->ID || x->level != y->level || !(x->parent_dist == y->parent_dist) ||
        !(record_to_measure(x, at.x_values, x_scratch) ==
          other.record_to_measure(y, at.y_values, y_scratch)) ||
        x->children.size() != y->children.size()) {
      return false;
    }
    // Pushed last to first, so the first pair is compared (with its subtree) first.
    for (std::size_t i = x->children.size(); i-- > 0;) {
      stack.push_back({x->children[i], y->children[i], child_values(x, i), other.child_values(y, i)});
    }
  }
  return true;
}

}  // namespace dravik
