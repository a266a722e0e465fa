#pragma once
#include "../cover_tree.hpp"

// Tree::clustering: splits the records into consecutive clusters by proximity to
// a centre, walking outward from the node that covers the query points.
//
// Order of the checks, all before the tree is read:
//  1. the distribution, value by value from the second on: a value below its
//     predecessor throws unsorted_distribution_exception, otherwise a value
//     outside [0, 1] (NaN included) throws bad_distribution_exception; then the
//     first value is range-checked the same way;
//  2. the arguments, std::invalid_argument: an empty list of points, an empty
//     list of IDs, an ID that is not a position in the points;
//  3. the tree, std::invalid_argument when it is empty.
// A NaN fraction has no cluster size (its conversion to an integer is
// undefined), hence its rejection.

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_set>

namespace dravik {
namespace detail {

inline void check_distribution(const std::vector<double>& distribution) {
  const auto in_range = [](double v) { return v >= 0 && v <= 1; };
  for (std::size_t i = 1; i < distribution.size(); ++i) {
    if (distribution[i] < distribution[i - 1]) throw unsorted_distribution_exception();
    if (!in_range(distribution[i])) throw bad_distribution_exception();
  }
  if (!distribution.empty() && !in_range(distribution[0])) throw bad_distribution_exception();
}

// The collecting walk of one clustering call. It reproduces the recursive
// definition with an explicit stack, because a chain of equal records is as deep
// as their count:
//
//   collect(n): take n's children nearest to the centre first; before taking the
//     first child farther from the centre than n, place n (unless visited); skip
//     visited children, collect the others; after the last child place n if it
//     is not placed or visited yet. Returns true once every cluster is complete.
//
// Children at equal distance keep their stored order; a NaN distance sorts last.
template <class TreeT>
class clustering_walk {
 public:
  using node_type = typename TreeT::node_type;
  using record_type = typename TreeT::record_type;

  clustering_walk(const TreeT& tree, const record_type& centre, std::vector<std::size_t> sizes)
      : tree_(tree), centre_(centre), sizes_(std::move(sizes)), result_(sizes_.size()) {
    while (cluster_index_ < sizes_.size() && sizes_[cluster_index_] == 0) ++cluster_index_;
  }

  bool complete() const { return cluster_index_ == sizes_.size(); }

  // Marks a node whose subtree has been exhausted, so that walks from its
  // ancestors skip it.
  void mark_visited(const node_type* n) { visited_.insert(n->ID); }

  bool collect(const node_type* top) {
    depth_ = 0;
    enter(top, tree_.dist(top, centre_));
    while (depth_ > 0) {
      Frame& f = frames_[depth_ - 1];
      if (f.next < f.order.size()) {
        const std::size_t pos = f.order[f.next++];
        const node_type* child = f.node->children[pos];
        if (!f.placed && f.distances[pos] > f.own_distance && !is_visited(f.node)) {
          place(f.node);
          f.placed = true;
          if (complete()) return true;
        }
        if (!is_visited(child)) enter(child, f.distances[pos]);  // invalidates f
        continue;
      }
      const node_type* n = f.node;
      const bool placed = f.placed;
      --depth_;
      if (!placed && !is_visited(n)) {
        place(n);
        if (complete()) return true;
      }
    }
    return false;
  }

  std::vector<std::vector<std::size_t>> take_result() { return std::move(result_); }

 private:
  struct Frame {
    const node_type* node = nullptr;
    double own_distance = 0;         // node to centre
    std::vector<std::size_t> order;  // child positions, nearest first
    std::vector<double> distances;   // by child position
    std::size_t next = 0;            // next entry of order
    bool placed = false;
  };

  bool is_visited(const node_type* n) const { return visited_.count(n->ID) != 0; }

  // Frames are reused across depths, so their buffers are allocated once.
  // `own_distance`: n's distance to the centre, measured by its parent's frame.
  void enter(const node_type* n, double own_distance) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.node = n;
    f.own_distance = own_distance;
    f.next = 0;
    f.placed = false;
    const std::size_t k = n->children.size();
    f.distances.resize(k);
    for (std::size_t i = 0; i < k; ++i) f.distances[i] = tree_.child_dist(n, i, centre_);
    order_by_distance(f.distances, f.order);
  }

  void place(const node_type* n) {
    result_[cluster_index_].push_back(n->ID);
    visited_.insert(n->ID);
    if (result_[cluster_index_].size() == sizes_[cluster_index_]) {
      // A zero-size cluster is complete before it starts; without the skip it
      // would take every later record.
      do {
        ++cluster_index_;
      } while (cluster_index_ < sizes_.size() && sizes_[cluster_index_] == 0);
    }
  }

  const TreeT& tree_;
  const record_type& centre_;
  std::vector<std::size_t> sizes_;
  std::vector<std::vector<std::size_t>> result_;
  std::size_t cluster_index_ = 0;
  std::unordered_set<std::size_t> visited_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
};

// The search radius: the largest distance from the centre to the other query
// points, at least the smallest positive normal double. NaN distances are
// ignored by the comparison.
template <class TreeT, class Record, class Others>
double clustering_radius(const TreeT& tree, const Record& centre, Others&& others) {
  double radius = std::numeric_limits<double>::min();
  if (std::begin(centre) == std::end(centre)) return radius;
  others([&](const Record& p) { radius = std::max(radius, tree.get_distance_function()(centre, p)); });
  return radius;
}

template <class TreeT>
std::vector<std::vector<std::size_t>> clustering_driver(const TreeT& tree,
                                                        const std::vector<double>& distribution,
                                                        const typename TreeT::record_type& centre,
                                                        double radius) {
  const std::size_t n = tree.size();
  std::vector<std::size_t> sizes(distribution.size());
  std::size_t previous = 0;
  for (std::size_t i = 0; i < distribution.size(); ++i) {
    // Checked to lie in [0, 1], so the product lies in [0, n].
    const auto cumulative = static_cast<std::size_t>(distribution[i] * double(n));
    sizes[i] = cumulative - previous;
    previous = cumulative;
  }

  const typename TreeT::node_type* start = tree.nn(centre);
  // A centre holding NaN is nearest to nothing: the walk starts at the root.
  if (start == nullptr) start = tree.root();
  if (start == nullptr) throw std::invalid_argument("clustering: the tree is empty");
  while (start->covdist() < radius && start->parent != nullptr) start = start->parent;

  clustering_walk<TreeT> walk(tree, centre, std::move(sizes));
  if (walk.complete()) return walk.take_result();
  if (!walk.collect(start)) {
    walk.mark_visited(start);
    for (const auto* p = start->parent; p != nullptr; p = p->parent) {
      if (walk.collect(p)) break;
    }
  }
  return walk.take_result();
}

}  // namespace detail

// Clusters around the point at position IDs[0] of `points`; the search radius
// spans the points at positions IDs[1], IDs[2], ... The IDs are positions in
// `points`, not record IDs. The result has one list of record IDs per
// distribution value, in the order they were placed.
template <class R, class D>
std::vector<std::vector<std::size_t>> Tree<R, D>::clustering(const std::vector<double>& distribution,
                                                             const std::vector<std::size_t>& IDs,
                                                             const std::vector<R>& points) const {
  detail::check_distribution(distribution);
  if (points.empty()) throw std::invalid_argument("clustering: the list of points is empty");
  if (IDs.empty()) throw std::invalid_argument("clustering: the list of IDs is empty");
  for (std::size_t id : IDs) {
    if (id >= points.size()) {
      throw std::invalid_argument("clustering: ID " + std::to_string(id) + " is not a position in the " +
                                  std::to_string(points.size()) + " points");
    }
  }
  if (empty()) throw std::invalid_argument("clustering: the tree is empty");
  const R& centre = points[IDs[0]];
  const double radius = detail::clustering_radius(*this, centre, [&](auto&& visit) {
    for (std::size_t i = 1; i < IDs.size(); ++i) visit(points[IDs[i]]);
  });
  return detail::clustering_driver(*this, distribution, centre, radius);
}

// Clusters around points[0]; the search radius spans the other points.
template <class R, class D>
std::vector<std::vector<std::size_t>> Tree<R, D>::clustering(const std::vector<double>& distribution,
                                                             const std::vector<R>& points) const {
  detail::check_distribution(distribution);
  if (points.empty()) throw std::invalid_argument("clustering: the list of points is empty");
  if (empty()) throw std::invalid_argument("clustering: the tree is empty");
  const R& centre = points[0];
  const double radius = detail::clustering_radius(*this, centre, [&](auto&& visit) {
    for (std::size_t i = 1; i < points.size(); ++i) visit(points[i]);
  });
  return detail::clustering_driver(*this, distribution, centre, radius);
}

}  // namespace dravik
