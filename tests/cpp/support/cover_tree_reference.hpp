#pragma once
// Test oracles that look at a cover tree through its public fields only:
//  - reference searches: the pruned depth-first searches written literally and
//    recursively (children nearest first, equal distances in stored order; k
//    placeholders at the largest finite double for knn). After erasure they
//    are what the tree's searches must return; recursion is fine here because
//    they only run on small trees;
//  - structure checks: the links and records of any tree, and the nesting and
//    covering properties of a tree built by insertion only;
//  - describe(): a text dump of the whole structure, for before/after equality.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace dravik_test {

template <class Tree>
using node_of = typename Tree::node_type;

template <class Tree>
using node_distances = std::vector<std::pair<node_of<Tree>*, double>>;

template <class Tree>
void reference_children(const Tree& tree, const node_of<Tree>* node, const typename Tree::record_type& q,
                        std::vector<std::size_t>& order, std::vector<double>& dists) {
  dists.clear();
  for (const auto* c : node->children) dists.push_back(tree.get_distance_function()(c->record_copy(), q));
  order.resize(dists.size());
  std::iota(order.begin(), order.end(), std::size_t(0));
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return dists[a] < dists[b]; });
}

template <class Tree>
void reference_nn_search(const Tree& tree, node_of<Tree>* node, double d, const typename Tree::record_type& q,
                         std::pair<node_of<Tree>*, double>& best) {
  if (d < best.second) best = {node, d};
  std::vector<std::size_t> order;
  std::vector<double> dists;
  reference_children(tree, node, q, order, dists);
  for (std::size_t i : order) {
    auto* c = node->children[i];
    if (best.second > dists[i] - c->bound()) reference_nn_search(tree, c, dists[i], q, best);
  }
}

template <class Tree>
std::pair<node_of<Tree>*, double> reference_nn(const Tree& tree, const typename Tree::record_type& q) {
  auto* root = tree.root();
  if (root == nullptr) return {nullptr, 0.0};
  std::pair<node_of<Tree>*, double> best{root, tree.get_distance_function()(root->record_copy(), q)};
  reference_nn_search(tree, root, best.second, q, best);
  return best;
}

template <class Tree>
std::size_t reference_knn_search(const Tree& tree, node_of<Tree>* node, double d,
                                 const typename Tree::record_type& q, node_distances<Tree>& list,
                                 std::size_t found) {
  if (d < list.back().second) {
    auto pos = std::find_if(list.begin(), list.end(), [d](const auto& e) { return e.second > d; });
    list.insert(pos, {node, d});
    list.pop_back();
    ++found;
  }
  std::vector<std::size_t> order;
  std::vector<double> dists;
  reference_children(tree, node, q, order, dists);
  for (std::size_t i : order) {
    auto* c = node->children[i];
    if (list.back().second > dists[i] - c->bound()) {
      found = reference_knn_search(tree, c, dists[i], q, list, found);
    }
  }
  return found;
}

template <class Tree>
node_distances<Tree> reference_knn(const Tree& tree, const typename Tree::record_type& q, std::size_t k) {
  if (tree.root() == nullptr || k == 0) return {};
  node_distances<Tree> list(k, {nullptr, std::numeric_limits<double>::max()});
  auto* root = tree.root();
  const std::size_t found =
      reference_knn_search(tree, root, tree.get_distance_function()(root->record_copy(), q), q, list, 0);
  if (found < k) list.resize(found);
  return list;
}

template <class Tree>
void reference_rnn_search(const Tree& tree, node_of<Tree>* node, double d,
                          const typename Tree::record_type& q, double radius, node_distances<Tree>& list) {
  if (d < radius) list.emplace_back(node, d);
  std::vector<std::size_t> order;
  std::vector<double> dists;
  reference_children(tree, node, q, order, dists);
  for (std::size_t i : order) {
    auto* c = node->children[i];
    if (dists[i] < radius + c->bound()) reference_rnn_search(tree, c, dists[i], q, radius, list);
  }
}

template <class Tree>
node_distances<Tree> reference_rnn(const Tree& tree, const typename Tree::record_type& q, double radius) {
  node_distances<Tree> list;
  auto* root = tree.root();
  if (root == nullptr) return list;
  reference_rnn_search(tree, root, tree.get_distance_function()(root->record_copy(), q), q, radius, list);
  return list;
}

// Every node of the tree, parents before children (explicit stack: the trees
// checked can be deep chains).
template <class Tree>
std::vector<node_of<Tree>*> all_nodes(const Tree& tree) {
  std::vector<node_of<Tree>*> nodes;
  std::vector<node_of<Tree>*> stack;
  if (tree.root() != nullptr) stack.push_back(tree.root());
  while (!stack.empty()) {
    auto* n = stack.back();
    stack.pop_back();
    nodes.push_back(n);
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(*it);
  }
  return nodes;
}

template <class Record>
bool same_record(const Record& a, const Record& b) {
  return a == b;
}
// NaN elements count as equal to themselves: a stored record is compared with its own copy.
inline bool same_record(const std::vector<double>& a, const std::vector<double>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); });
}

// Faults in links and record storage, one line each; empty when there are none.
// Holds for every tree, after erasure too: one node per record, parent links
// that match the child lists, parent_dist equal to the distance to the parent,
// and for every node, the record stored under its ID is the node's record.
template <class Tree>
std::vector<std::string> structure_faults(const Tree& tree) {
  std::vector<std::string> faults;
  const auto& dist = tree.get_distance_function();
  auto* root = tree.root();
  if ((root == nullptr) != tree.empty()) faults.push_back("empty() disagrees with root()");
  if (root != nullptr && (root->parent != nullptr || root->parent_dist != 0))
    faults.push_back("root has a parent");
  const auto nodes = all_nodes(tree);
  if (nodes.size() != tree.size()) {
    faults.push_back("node count " + std::to_string(nodes.size()) + " != size() " +
                     std::to_string(tree.size()));
  }
  std::set<std::size_t> ids;
  for (auto* n : nodes) {
    const std::string name = "node " + std::to_string(n->ID);
    if (n->tree_ptr != &tree) faults.push_back(name + ": wrong tree_ptr");
    if (!ids.insert(n->ID).second) faults.push_back(name + ": ID held twice");
    for (auto* c : n->children) {
      if (c->parent != n) faults.push_back("node " + std::to_string(c->ID) + ": parent link does not match");
      const double d = dist(n->record_copy(), c->record_copy());
      if (!(c->parent_dist == d) && !(std::isnan(d) && std::isnan(c->parent_dist))) {
        faults.push_back("node " + std::to_string(c->ID) + ": parent_dist is not the distance to its parent");
      }
    }
    try {
      if (!same_record(tree[n->ID], n->record_copy()))
        faults.push_back(name + ": lookup by ID gives another record");
    } catch (const std::exception&) {
      faults.push_back(name + ": its ID is not stored");
    }
  }
  return faults;
}

// Nesting and covering, which insertion keeps: a child sits one level below its
// parent and within the parent's covering distance.
template <class Tree>
std::vector<std::string> covering_faults(const Tree& tree) {
  std::vector<std::string> faults;
  for (auto* n : all_nodes(tree)) {
    for (auto* c : n->children) {
      const std::string name = "node " + std::to_string(c->ID);
      if (c->level != n->level - 1) faults.push_back(name + ": level is not its parent's minus one");
      if (!(c->parent_dist <= n->covdist()))
        faults.push_back(name + ": outside its parent's covering distance");
    }
  }
  return faults;
}

// Nodes whose bound is below the distance to one of the records under them,
// one line each; empty when every bound holds. Each node is measured against
// all its ancestors, so the cost is the sum of the depths.
template <class Tree>
std::vector<std::string> bound_faults(const Tree& tree) {
  std::vector<std::string> faults;
  const auto& dist = tree.get_distance_function();
  for (auto* n : all_nodes(tree)) {
    for (auto* a = n->parent; a != nullptr; a = a->parent) {
      const double d = dist(a->record_copy(), n->record_copy());
      if (!(d <= a->bound())) {
        faults.push_back("node " + std::to_string(a->ID) + ": bound " + std::to_string(a->bound()) +
                         " below the distance " + std::to_string(d) + " to node " + std::to_string(n->ID));
      }
    }
  }
  return faults;
}

// The whole structure as text: per node in preorder, ID, level, parent_dist,
// bound and child count. Two trees with equal text have equal structure.
template <class Tree>
std::string describe(const Tree& tree) {
  std::ostringstream out;
  out.precision(17);
  for (auto* n : all_nodes(tree)) {
    out << n->ID << ':' << n->level << ':' << n->parent_dist << ':' << n->bound() << ':' << n->children.size()
        << ' ';
  }
  out << "| size " << tree.size();
  return out.str();
}

}  // namespace dravik_test
