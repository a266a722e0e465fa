#pragma once
#include "../cover_tree.hpp"

// The updates of Tree: insertion (placement below the root and upward growth),
// conditional insertion, and erasure with its re-placement of subtrees. Each
// keeps every node's bound at least the radius of its subtree, and each does
// all that can throw (distances, allocation) before it changes the tree, or
// undoes what it changed, so that a failure leaves the tree as it was.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace dravik {

// --- construction and insertion ----------------------------------------------

template <class RecordType, class DistanceType>
Tree<RecordType, DistanceType>::Tree(const std::vector<RecordType>& p, int truncate, DistanceType distance)
    : distance_function(std::move(distance)), truncate_level(truncate) {
  for (const RecordType& record : p) check_finite(record);
  // A throwing constructor runs no destructor: free the nodes made so far.
  // No other thread can reach the tree yet, so no lock is taken.
  try {
    // Sized once: growing the map record by record would rehash it over and
    // over, and the pool's doubling chunks would leave room unused.
    index_map.reserve(p.size(), next_ID.load() + p.size());
    pool_.reserve(p.size());
    placement plan;  // one for all: its list of raised bounds keeps its room
    for (const RecordType& record : p) insert_record(record, plan);
  } catch (...) {
    free_subtree(root_);
    throw;
  }
}

template <class RecordType, class DistanceType>
Tree<RecordType, DistanceType>::Tree(std::vector<RecordType>&& p, int truncate, DistanceType distance)
    : distance_function(std::move(distance)), truncate_level(truncate) {
  for (const RecordType& record : p) check_finite(record);
  try {
    index_map.reserve(p.size(), next_ID.load() + p.size());
    pool_.reserve(p.size());
    // Each record moves into its node: no copy to make and none to free.
    placement plan;
    for (RecordType& record : p) insert_record(std::move(record), plan);
  } catch (...) {
    free_subtree(root_);
    throw;
  }
}

template <class RecordType, class DistanceType>
Tree<RecordType, DistanceType>::Tree(const typename detail::record_values<RecordType>::value_type* values,
                                     std::size_t count, std::size_t length, int truncate,
                                     DistanceType distance)
    : distance_function(std::move(distance)), truncate_level(truncate) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!detail::all_finite(value_view{values + i * length, length}, 0)) throw_not_finite();
  }
  try {
    index_map.reserve(count, next_ID.load() + count);
    pool_.reserve(count);
    placement plan;
    // One record to read each row through: a node that keeps a record
    // copies it.
    RecordType record;
    for (std::size_t i = 0; i < count; ++i) {
      record.assign(values + i * length, values + (i + 1) * length);
      insert_record(static_cast<const RecordType&>(record), plan);
    }
  } catch (...) {
    free_subtree(root_);
    throw;
  }
}

template <class RecordType, class DistanceType>
std::size_t Tree<RecordType, DistanceType>::insert(const RecordType& p) {
  check_finite(p);
  std::unique_lock<std::shared_timed_mutex> lock(tree_mutex);
  return insert_checked(p);
}

template <class RecordType, class DistanceType>
bool Tree<RecordType, DistanceType>::insert(const std::vector<RecordType>& p) {
  for (const RecordType& record : p) check_finite(record);
  for (const RecordType& record : p) {
    std::unique_lock<std::shared_timed_mutex> lock(tree_mutex);
    insert_checked(record);
  }
  return true;
}

template <class RecordType, class DistanceType>
std::size_t Tree<RecordType, DistanceType>::insert_checked(const RecordType& p) {
  const layout_guard guard(*this);
  placement plan;
  return insert_record(p, plan);
}

template <class RecordType, class DistanceType>
std::size_t Tree<RecordType, DistanceType>::insert_unguarded(node_ptr x, const RecordType& record,
                                                             RecordType* movable, placement& plan) {
  pack_for(record);
  if (root_ == nullptr) {
    keep_record(x.get(), record, movable);  // the root keeps its record
    const std::size_t id = add_value(x.get());
    root_ = x.release();
    return id;
  }
  // Unpacked, every node keeps its record; x's is read from there on.
  if (!packed_) keep_record(x.get(), record, movable);
  const RecordType& p = packed_ ? record : x->record();
  const double d = dist(root_, p);
  if (!(d <= covering(root_))) return insert_above(d, std::move(x), p, packed_ ? movable : nullptr);

  plan_below(root_, d, p, 0.0, plan);
  const std::size_t id = add_value(x.get());
  commit_below(plan, x.release(), values_in(p), nullptr);
  if (plan.wants_basis != nullptr) make_basis(plan.wants_basis);
  return id;
}

template <class RecordType, class DistanceType>
std::size_t Tree<RecordType, DistanceType>::insert_above(double d, node_ptr x, const RecordType& p,
                                                         RecordType* movable) {
  keep_record(x.get(), p, movable);  // x becomes the root
  next_epoch();                      // rotations take last children away from their parents
  node_type* r = root_;
  const int root_level = r->level;
  std::vector<detail::rotation_undo<node_type*>> rotations;
  std::size_t id = 0;
  try {
    // Each pass doubles r's maxdist until it reaches infinity, which covers
    // every distance but NaN; a NaN distance satisfies no comparison, so the
    // record then goes on top of r at once instead of looping forever.
    while (!(d <= r->maxdist()) && !std::isnan(d)) {
      if (r->children.empty()) {
        ++r->level;  // r is the only node; d stays the same
        continue;
      }
      node_type* t = leaf_of(r);
      (void)t->record();  // t becomes the root, which keeps its record
      const double d_rt = dist(r, t);
      reserve_children(t, 1);
      rotations.push_back({t, t->parent, t->level, t->parent_dist, t->bound_, r->parent_dist});
      t->parent->children.pop_back();
      t->level = r->level + 1;
      push_child(t, r, d_rt);
      // The ancestors t leaves keep their bounds: a subtree that loses a node
      // stays within them.
      t->bound_ = detail::add_up(d_rt, r->bound_);
      r->parent = t;
      r->parent_dist = d_rt;
      t->parent = nullptr;
      t->parent_dist = 0;
      r = t;
      d = dist(r, x->record());
    }
    reserve_children(x.get(), 1);
    id = add_value(x.get());
  } catch (...) {
    for (auto it = rotations.rbegin(); it != rotations.rend(); ++it) {
      node_type* t = it->leaf;
      node_type* top = t->children.back();
      t->children.pop_back();
      top->parent = nullptr;
      top->parent_dist = it->top_parent_dist;
      t->level = it->old_level;
      t->parent = it->old_parent;
      t->parent_dist = it->old_parent_dist;
      t->bound_ = it->old_bound;
      // Within capacity: the list held t before.
      push_child(it->old_parent, t, t->parent_dist);
    }
    root_->level = root_level;
    throw;
  }
  x->level = r->level + 1;
  push_child(x.get(), r, d);
  x->bound_ = detail::add_up(d, r->bound_);
  r->parent = x.get();
  r->parent_dist = d;
  root_ = x.release();
  return id;
}

template <class RecordType, class DistanceType>
typename Tree<RecordType, DistanceType>::node_type* Tree<RecordType, DistanceType>::chain_end(
    node_type* n) const {
  node_type* m = (n->chain_end_ != nullptr && n->chain_epoch_ == epoch_) ? n->chain_end_ : n;
  while (!m->children.empty()) m = m->children.front();
  return m;
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::pack_for(const RecordType& p) {
  if constexpr (lazy_records) {
    // Unpacked, every node reads its own record: those that keep none get
    // one now, all made before any is kept.
    if (root_ != nullptr && packed_ && std::size(p) != packed_length_) {
      std::vector<std::pair<node_type*, std::unique_ptr<RecordType>>> made;
      made.reserve(index_map.size());
      index_map.for_each([&](std::size_t, node_type* n) {
        for (std::size_t i = 0; i < n->children.size(); ++i) {
          node_type* c = n->children[i];
          if (c->record_.get() != nullptr) continue;
          const value_type* v = n->children.values(i);
          made.emplace_back(c, std::make_unique<RecordType>(v, v + packed_length_));
        }
      });
      for (auto& m : made) m.first->record_.keep(std::move(m.second));
    }
  }
  if constexpr (checks_lengths) {
    if (root_ == nullptr) {
      mixed_lengths_ = false;
      record_length_ = detail::record_length(p);
    } else if (detail::record_length(p) != record_length_) {
      mixed_lengths_ = true;
    }
  }
  if constexpr (packs_values) {
    if (root_ == nullptr) {
      packed_ = true;
      packed_length_ = std::size(p);
      return;
    }
    if (!packed_ || std::size(p) == packed_length_) return;
    // Records of several lengths: the searches go through the records from
    // now on, and the packed copies are freed. Freeing is only memory: if
    // the walk cannot allocate, the rest stay, unread.
    packed_ = false;
    try {
      std::vector<node_type*> stack{root_};
      while (!stack.empty()) {
        node_type* n = stack.back();
        stack.pop_back();
        n->children.drop_values(blocks_);
        stack.insert(stack.end(), n->children.begin(), n->children.end());
      }
    } catch (...) {
    }
  }
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::plan_below(node_type* p, double d_p, const RecordType& x_record,
                                                double x_bound, placement& plan,
                                                const node_type* below) const {
  plan.raises.clear();
  plan.chain_start = nullptr;
  plan.wants_basis = nullptr;
  // Packed children measured one by one; otherwise several at once, or not packed.
  const bool one_at_a_time = packed_ && !measures_rows_at_once(x_record);
  node_type* node = p;
  std::size_t slot = 0;  // node's position among its parent's children
  double d = d_p;
  // node's bound, read below the root from its parent's key, which holds it
  // too and has just been read: the node's own line is then the list's
  // header alone, not that and the bound's.
  double node_bound = p->bound_;
  constexpr bool first_cover = detail::descends_first_cover<DistanceType>::value;
  // x is measured against many children: a distance that can make ready for
  // one record (detail::prepares) does so once.
  const auto measure = [&] {
    if constexpr (detail::prepares<DistanceType>::value) {
      return [m = distance_function.prepare(x_record)](const node_type* c, double cutoff) {
        return double(m(c->record(), cutoff));
      };
    } else {
      return
          [this, &x_record](const node_type* c, double cutoff) { return dist_within(c, x_record, cutoff); };
    }
  }();
  // Where the child lists keep summaries of their records, each node on the
  // way first bounds every child's distance to x from them: a child the
  // bound puts out of covering distance, or farther than a child measured
  // first (the one of least bound, when it covers), is not measured. Neither
  // can be the child the loop below would take, so the descent is the same.
  // x's summary is made at the first node that uses it: where the bounds do
  // not pay, none is.
  std::vector<detail::summary_value> x_summary;
  std::vector<double> least;  // per child of the node at hand: the squared bound, where it is in question
  std::vector<std::size_t> candidates;                  // the children the bounds leave in question, in order
  std::vector<detail::coordinate_value> x_coordinates;  // along the directions of the node at hand
  bool summarised = false;
  if constexpr (summarises_values) summarised = keeps_summaries() && std::size(x_record) == packed_length_;
  double widen = 0;  // for the grids; found at the first node that has one
  constexpr double inf = std::numeric_limits<double>::infinity();
  for (;;) {
    node->children.prefetch_heads();
    // Every node on the way down gets x's subtree below it.
    double grown = detail::add_up(d, x_bound);
    if (grown > node_bound && below != nullptr) grown = farthest_below(node, slot, d, *below, grown);
    if (grown > node_bound) plan.raises.push_back({node, grown, slot});
    if (d == 0 && x_bound == 0 && node_bound == 0 && !node->children.empty()) {
      // Everything below is at distance 0 from x: the descent would take the
      // first child all the way down (equal distances go in stored order, and
      // 0 is within any covering distance), and no bound on it grows.
      plan.chain_start = node;
      node = chain_end(node);
      d = dist(node, x_record);
      break;
    }
    // The first covering child in order of distance, equal distances in
    // stored order; or, for a distance that descends into the first cover
    // (detail::descends_first_cover) at a node of many children, the first
    // covering child from the newest back. After erasure children of one
    // node can differ in level, so a farther child may cover where a nearer
    // one does not.
    node_type* next = nullptr;
    std::size_t next_slot = 0;
    double d_next = 0;
    const std::size_t n = node->children.size();
    detail::rows_ahead ahead;
    const bool take_first = first_cover && n > detail::first_cover_fan_out;
    bool bounded = false;
    std::size_t probe = n;  // the child measured before the loop, if any
    double d_probe = 0;
    double limit = inf;  // children surely farther than this are not taken
    if constexpr (summarises_values) {
      bounded = summarised && node->children.summary_length() != 0 && bounding_.pays(n);
      if (bounded && x_summary.empty()) {
        x_summary.resize(detail::segment_summary_length(packed_length_));
        detail::segment_summary(std::data(x_record), packed_length_, x_summary.data());
      }
      if (bounded) {
        const detail::principal_basis* basis = node->children.basis();
        if (basis != nullptr) {
          x_coordinates.resize(detail::coordinate_row_length(*basis));
          detail::principal_coordinates(*basis, std::data(x_record), x_coordinates.data());
        } else if (n >= detail::principal_min_children) {
          plan.wants_basis = node;
        }
        bound_children(node, d, x_record, x_summary.data(), basis != nullptr ? x_coordinates.data() : nullptr,
                       least, candidates, probe, d_probe, limit);
      }
    }
    bool scanned = false;
    if constexpr (grids_values) {
      if (packed_ && node->children.grid().centre != nullptr) {
        if (widen == 0) widen = grid_widening();
        scanned = grid_scan(node, d, x_record, widen, next, next_slot, d_next);
      }
    }
    // Where the bounds ran, only the children they leave are tried.
    const std::size_t tried = bounded ? candidates.size() : n;
    for (std::size_t j = 0; j < tried && !scanned; ++j) {
      const std::size_t at = take_first ? tried - 1 - j : j;
      const std::size_t i = bounded ? candidates[at] : at;
      const detail::child_key& key = node->children.key(i);
      const double cover = detail::power_of_two(key.level);
      if (bounded && detail::segment_rules_out(least[i], limit)) continue;
      if (!may_take(key, d, next != nullptr, d_next)) continue;
      // Beyond the cutoff the child is neither covering nor nearer.
      const double cutoff = next == nullptr ? cover : std::min(cover, d_next);
      double dc;
      if constexpr (packs_values) {
        // The rows measured ahead are the next in stored order: not for a
        // descent from the newest child back.
        if (i == probe) {
          dc = d_probe;
        } else if (one_at_a_time || (packed_ && take_first)) {
          dc = insert_dist(node, i, x_record);
        } else if (packed_) {
          if (bounded) {
            const bounded_rows rule{least.data(), candidates.data(), candidates.size(), limit, probe};
            dc = bounded_child_dist(ahead, node, at, d, next != nullptr, d_next, rule, x_record);
          } else {
            dc = packed_child_dist(ahead, node, i, d, next != nullptr, d_next, x_record);
          }
        } else {
          dc = measure(node->children[i], cutoff);
        }
      } else {
        dc = measure(node->children[i], cutoff);
      }
      if (dc <= cover && (next == nullptr || dc < d_next)) {
        next = node->children[i];
        next_slot = i;
        d_next = dc;
        // Most likely the node the descent goes on with: fetch its list's
        // header while the other children are measured.
        prefetch_list_header(next);
        if (take_first) break;
      }
    }
    if (next == nullptr) break;
    node_bound = node->children.key(next_slot).bound;
    node = next;
    slot = next_slot;
    d = d_next;
  }
  plan.parent_dist = d;
  reserve_children(node, node->children.size() + 1);
  plan.target = node;
}

template <class RecordType, class DistanceType>
bool Tree<RecordType, DistanceType>::grid_scan(const node_type* node, double d, const RecordType& x_record,
                                               double widen, node_type*& next, std::size_t& next_slot,
                                               double& d_next) const {
  if (!detail::grid_has_avx2()) return false;
  const detail::grid_ref g = node->children.grid();
  float offsets[detail::grid_max_length];
  std::int16_t whole[detail::grid_max_length];
  bool narrow = false;
  if (std::size(x_record) != g.length ||
      !detail::grid_offsets_avx2(g, std::data(x_record), offsets, whole, narrow))
    return false;
  // The children of a block are bounded together, then those the bound
  // leaves are tried: a child the bound puts beyond the covering distance of
  // every child, or beyond the nearest covering child so far, cannot be the
  // one plan_below's loop takes (the nearest that covers x, equal distances
  // in stored order).
  const float top = detail::grid_limit(g, detail::power_of_two(g.header->top_level), widen);
  const bool metric = detail::coordinate_norm_of<DistanceType>::of(distance_function).exponent() >= 1;
  const std::size_t n = node->children.size();
  float least[detail::grid_block];
  std::uint16_t picks[detail::grid_block + detail::grid_pick_spare];
  for (std::size_t start = 0; start < n; start += detail::grid_block) {
    const std::size_t count = std::min(detail::grid_block, n - start);
    float limit = next == nullptr ? top : std::min(top, detail::grid_limit(g, d_next, widen));
    const std::size_t picked =
        detail::grid_least(g, offsets, whole, narrow, start, count, limit, least, picks);
    // The few children left lie apart in the list: fetch them together.
    for (std::size_t p = 0; p < picked; ++p) {
      detail::prefetch(&node->children.key(start + picks[p]));
      detail::prefetch(node->children.values(start + picks[p]));
      detail::prefetch(node->children.data() + start + picks[p]);
    }
    // The child of least bound, most likely the nearest, is tried first,
    // while none covers yet: the limit then falls to its distance at once,
    // and most of the others are ruled out by their bounds alone. A child
    // before the one taken in stored order takes its place at an equal
    // distance too, so the parent distance rules such a child out only
    // where it cannot cover. The parent distance rules out what it does
    // whatever the order only where the triangle inequality holds: for a
    // p-norm of p below 1, the children go in stored order.
    std::size_t ahead = picked;  // the pick tried first, if any
    if (next == nullptr && picked > 1 && metric) {
      ahead = 0;
      for (std::size_t p = 1; p < picked; ++p) {
        if (least[picks[p]] < least[picks[ahead]]) ahead = p;
      }
    }
    const auto try_pick = [&](std::size_t p) {
      const std::size_t j = picks[p];
      if (!(least[j] <= limit)) return;
      const std::size_t i = start + j;
      const bool before = next != nullptr && i < next_slot;
      const detail::child_key& key = node->children.key(i);
      if (!may_take(key, d, next != nullptr && !before, d_next)) return;
      // After erasure the children of one node may differ in level.
      const double cover = detail::power_of_two(key.level);
      if (key.level != g.header->top_level && !(least[j] <= detail::grid_limit(g, cover, widen))) return;
      const double dc = insert_dist(node, i, x_record);
      if (dc <= cover && (next == nullptr || dc < d_next || (before && dc == d_next))) {
        next = node->children[i];
        next_slot = i;
        d_next = dc;
        prefetch_list_header(next);
        limit = std::min(top, detail::grid_limit(g, d_next, widen));
      }
    };
    if (ahead < picked) try_pick(ahead);
    for (std::size_t p = 0; p < picked; ++p) {
      if (p != ahead) try_pick(p);
    }
  }
  return true;
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::bound_children(
    const node_type* node, double d, const RecordType& x_record, const detail::summary_value* x_summary,
    const detail::coordinate_value* x_coordinates, std::vector<double>& least,
    std::vector<std::size_t>& candidates, std::size_t& probe, double& d_probe, double& limit) const {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::size_t n = node->children.size();
  least.resize(n);
  double lowest = inf;
  std::size_t best = n;  // the child of least bound so far
  std::size_t bounded = 0;
  std::size_t ruled = 0;
  constexpr double margin = 1 + 16 * std::numeric_limits<double>::epsilon();
  // After each block of children, the child of least bound so far, most
  // likely the nearest, is measured: where it covers x, the children after
  // it are bounded against its distance, which the bound passes sooner than
  // the covering distance (its sum stops early), and they are ruled out when
  // surely farther. Those before it are held against it in the loop of
  // plan_below.
  constexpr std::size_t block = 128;
  // Within a block the limit stays, so its children are bounded in passes:
  // the principal coordinates (where the list has them) of every child,
  // eight at a time and without branches, which leave a few children in
  // question against the widest covering distance of the block; then each
  // of those against its own, and the summaries of the children left,
  // fetched together. Only the children left are read one by one.
  // The bounds from the coordinates and the children they leave (from the
  // block's start) of two blocks: the one at hand and the one ahead.
  double heads[2][block];
  std::uint16_t tiled_at[2][block];
  std::size_t tiled_count[2] = {0, 0};
  std::size_t left[block];  // children of the block still in question, in order
  const detail::principal_basis* basis = x_coordinates != nullptr ? node->children.basis() : nullptr;
  const std::size_t rows = basis != nullptr ? detail::coordinate_row_length(*basis) : 0;
  static_assert(block % detail::coordinate_tile == 0, "blocks start at a tile");
  static_assert(block <= std::numeric_limits<std::uint16_t>::max(), "a block's children fit 16 bits");
  const std::size_t summary_bytes = node->children.summary_length() * sizeof(detail::summary_value);
  const auto prefetch_summary = [node, summary_bytes](std::size_t i) {
    const char* at = reinterpret_cast<const char*>(node->children.summary(i));
    for (std::size_t b = 0; b < summary_bytes; b += 64) detail::prefetch(at + b);
  };
  candidates.clear();
  // Each block's tiles are summed a block ahead of the rest of its pass, so
  // that the lines fetched for the children they leave arrive meanwhile
  // (the tiles are then held against the limit of a block earlier).
  const std::size_t blocks = (n + block - 1) / block;
  for (std::size_t b = 0; b <= blocks; ++b) {
    if (basis != nullptr && b < blocks) {
      const std::size_t start = b * block;
      const std::size_t end = std::min(n, start + block);
      // Held against the limit (a child's distance within its covering
      // distance) or the widest covering distance of the block, a tile
      // leaves every child that its own reach leaves; against the limit the
      // levels need not be read.
      double widest = limit;
      if (!(limit < inf)) {
        int top = std::numeric_limits<int>::min();
        for (std::size_t i = start; i < end; ++i) top = std::max(top, node->children.key(i).level);
        widest = detail::power_of_two(top);
      }
      // A tile stops summing once all its children are surely out of reach.
      const double stop = widest * widest * (1 + 8 * std::numeric_limits<double>::epsilon());
      std::uint16_t* tiled = tiled_at[b % 2];
      tiled_count[b % 2] = detail::principal_least_tiles(
          x_coordinates, node->children.coordinate_tile_at(start / detail::coordinate_tile), rows,
          end - start, *basis, stop, heads[b % 2], tiled);
      // Children out of reach of the widest are out of reach of their own.
      bounded += end - start;
      ruled += end - start - tiled_count[b % 2];
      // The children the coordinates leave lie apart: fetch their keys and
      // summaries whole and together, as the reads would wait on each line
      // in turn (without coordinates every child is read in order).
      for (std::size_t j = 0; j < tiled_count[b % 2]; ++j) {
        detail::prefetch(&node->children.key(start + tiled[j]));
        prefetch_summary(start + tiled[j]);
      }
    }
    if (b == 0) continue;
    const std::size_t start = (b - 1) * block;
    const std::size_t end = std::min(n, start + block);
    std::size_t lefts = 0;
    if (basis != nullptr) {
      const std::uint16_t* tiled = tiled_at[(b - 1) % 2];
      for (std::size_t j = 0; j < tiled_count[(b - 1) % 2]; ++j) {
        const std::size_t i = start + tiled[j];
        const detail::child_key& key = node->children.key(i);
        double l = heads[(b - 1) % 2][tiled[j]];
        // Values too large to square bound nothing.
        if (!(l < inf)) l = -inf;
        const double reach = std::min(detail::power_of_two(key.level), limit);
        const bool keep = may_take(key, d, false, 0) && !detail::segment_rules_out(l, reach);
        ruled += !keep;
        least[i] = l;
        left[lefts] = i;
        lefts += keep;
      }
    } else {
      for (std::size_t i = start; i < end; ++i) {
        const bool takes = may_take(node->children.key(i), d, false, 0);
        bounded += takes;
        least[i] = -inf;
        left[lefts] = i;
        lefts += takes;
      }
    }
    std::size_t kept = 0;
    for (std::size_t j = 0; j < lefts; ++j) {
      const std::size_t i = left[j];
      const double t = std::min(detail::power_of_two(node->children.key(i).level), limit);
      const double l =
          detail::segment_least_squared(x_summary, node->children.summary(i), packed_length_, t * t * margin);
      // Values too large to square bound nothing. Without branches: which
      // children are left cannot be told ahead.
      const double bound = l < inf && l > least[i] ? l : least[i];
      least[i] = bound;
      const bool out = detail::segment_rules_out(bound, t);
      ruled += out;
      left[kept] = i;
      kept += !out;
    }
    // The first child of least bound, among those left.
    for (std::size_t j = 0; j < kept; ++j) {
      const double l = least[left[j]];
      candidates.push_back(left[j]);
      if (l < lowest) {
        lowest = l;
        best = left[j];
      }
    }
    if (best != n && best != probe && !detail::segment_rules_out(least[best], limit)) {
      probe = best;
      d_probe = packed_dist(node, probe, view_of(x_record));
      if (d_probe <= detail::power_of_two(node->children.key(probe).level) && d_probe < limit)
        limit = d_probe;
    }
  }
  bounding_.note(bounded, ruled);
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::make_basis(node_type* n) noexcept {
  if constexpr (summarises_values) {
    auto& list = n->children;
    if (list.basis() != nullptr || list.value_length() == 0) return;
    try {
      // An even spread over the list: children that joined early and late.
      const std::size_t m = std::min(list.size(), detail::principal_sample);
      std::vector<const double*> rows(m);
      for (std::size_t i = 0; i < m; ++i) rows[i] = list.values(i * list.size() / m);
      list.set_basis(detail::make_principal_basis(rows.data(), m, list.value_length(),
                                                  detail::principal_count_for(list.value_length())),
                     n->tree_ptr->blocks_);
    } catch (const std::bad_alloc&) {
      // Only the bounds are the poorer.
    }
  } else {
    (void)n;
  }
}

template <class RecordType, class DistanceType>
template <class Wanted>
double Tree<RecordType, DistanceType>::ahead_child_dist(detail::rows_ahead& ahead, const node_type* node,
                                                        std::size_t i, const RecordType& x_record,
                                                        Wanted&& wanted) const {
  if constexpr (detail::row_kernel<DistanceType, value_type>::value) {
    return ahead.get(i, node->children.size(), wanted, node->children.values(), packed_length_,
                     std::data(x_record));
  } else {
    (void)ahead;
    (void)wanted;
    return packed_dist(node, i, view_of(x_record));
  }
}

template <class RecordType, class DistanceType>
double Tree<RecordType, DistanceType>::packed_child_dist(detail::rows_ahead& ahead, const node_type* node,
                                                         std::size_t i, double d, bool has_next,
                                                         double d_next, const RecordType& x_record) const {
  // The children plan_below would still measure: its own test.
  return ahead_child_dist(ahead, node, i, x_record, [&](std::size_t j) {
    return may_take(node->children.key(j), d, has_next, d_next);
  });
}

template <class RecordType, class DistanceType>
double Tree<RecordType, DistanceType>::bounded_child_dist(detail::rows_ahead& ahead, const node_type* node,
                                                          std::size_t at, double d, bool has_next,
                                                          double d_next, const bounded_rows& rule,
                                                          const RecordType& x_record) const {
  // The children plan_below would still measure: its own tests.
  const auto wanted = [&](std::size_t j) {
    return j != rule.probe && !detail::segment_rules_out(rule.least[j], rule.limit) &&
           may_take(node->children.key(j), d, has_next, d_next);
  };
  // Beyond its covering distance, or beyond the nearest covering child so
  // far, a child is not taken, and its distance need not be exact: the rows
  // stop being summed once all are surely that far (the nearest so far only
  // comes nearer as the loop goes on).
  const auto reach = [&](std::size_t j) {
    const double cover = detail::power_of_two(node->children.key(j).level);
    return has_next ? std::min(cover, d_next) : cover;
  };
  if constexpr (detail::row_kernel<DistanceType, value_type>::value) {
    return ahead.get_listed(rule.candidates, at, rule.count, wanted, reach, node->children.values(),
                            packed_length_, std::data(x_record));
  } else {
    (void)ahead;
    (void)wanted;
    (void)reach;
    return packed_dist(node, rule.candidates[at], view_of(x_record));
  }
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::commit_below(
    const placement& plan, node_type* x, const detail::packed_value_t<RecordType>* x_values,
    std::vector<detail::bound_change<node_type*>>* old_bounds) noexcept {
  for (const auto& raise : plan.raises) {
    if (old_bounds != nullptr) old_bounds->push_back({raise.node, raise.node->bound_, raise.slot});
    set_bound(raise.node, raise.slot, raise.bound);
  }
  node_type* parent = plan.target;
  x->parent = parent;
  x->parent_dist = plan.parent_dist;
  x->level = parent->level - 1;
  push_child(parent, x, x->parent_dist, x_values);  // room reserved by plan_below
  if (plan.chain_start != nullptr && x->children.empty()) {
    plan.chain_start->chain_end_ = x;
    plan.chain_start->chain_epoch_ = epoch_;
  }
}

template <class RecordType, class DistanceType>
double Tree<RecordType, DistanceType>::farthest_below(const node_type* node, std::size_t slot, double d,
                                                      const node_type& x, double fallback) const {
  // A subtree is skipped when its node's distance plus its bound reaches no
  // farther than what node's bound already covers or what was found; what
  // remains is the part that sticks out. A search that would cost much more
  // than the placement itself gives up and keeps the sum.
  constexpr std::size_t work_limit = 256;
  double best = std::max(node->bound_, d);
  std::size_t work = 0;
  // (parent, position): packed values are read from the parent's list.
  std::vector<std::pair<const node_type*, std::size_t>> pending;
  for (std::size_t i = 0; i < x.children.size(); ++i) pending.emplace_back(&x, i);
  const detail::packed_value_t<RecordType>* node_values = nullptr;
  if constexpr (packs_values) {
    if (packed_)
      node_values = node->parent == nullptr ? values_of(node) : node->parent->children.values(slot);
  }
  (void)slot;
  while (!pending.empty()) {
    if (++work > work_limit) return fallback;
    const auto [parent, i] = pending.back();
    pending.pop_back();
    const node_type* c = parent->children[i];
    double dc;
    if constexpr (packs_values) {
      dc = packed_ ? packed_dist_from(value_view{node_values, packed_length_}, parent, i) : dist(node, c);
    } else {
      dc = dist(node, c);
    }
    if (std::isnan(dc)) return fallback;
    best = std::max(best, dc);
    if (!c->children.empty() && detail::add_up(dc, c->bound_) > best) {
      for (std::size_t j = 0; j < c->children.size(); ++j) pending.emplace_back(c, j);
    }
  }
  return best > node->bound_ ? best : d;
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::place_from_root(
    node_type* x, const detail::packed_value_t<RecordType>* x_values, placement& plan,
    std::vector<detail::placement_undo<node_type*>>& undo,
    std::vector<detail::bound_change<node_type*>>& old_bounds) {
  // The bounds on the way grow to exactly what x's subtree needs where that
  // is cheap to find: after many erasures, bounds made of sums would let the
  // searches enter many subtrees that hold nothing near enough.
  RecordType scratch;
  const RecordType& x_record = record_to_measure(x, x_values, scratch);
  plan_below(root_, dist(root_, x_record), x_record, x->bound_, plan, x);
  detail::reserve_total(old_bounds, old_bounds.size() + plan.raises.size());
  undo.push_back({x, x->parent, x->level, x->parent_dist, old_bounds.size()});
  commit_below(plan, x, x_values, &old_bounds);
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::undo_placements(
    std::vector<detail::placement_undo<node_type*>>& undo,
    const std::vector<detail::bound_change<node_type*>>& old_bounds) noexcept {
  std::size_t end = old_bounds.size();
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    for (std::size_t i = end; i > it->raises_begin; --i) {
      const auto& old = old_bounds[i - 1];
      set_bound(old.node, old.slot, old.bound);
    }
    end = it->raises_begin;
    node_type* x = it->node;
    x->parent->children.pop_back();  // later placements are undone already
    x->parent = it->old_parent;
    x->level = it->old_level;
    x->parent_dist = it->old_parent_dist;
  }
  undo.clear();
}

// --- conditional insertion -------------------------------------------------------

template <class RecordType, class DistanceType>
std::pair<std::size_t, bool> Tree<RecordType, DistanceType>::insert_if(const RecordType& p,
                                                                       double threshold) {
  check_finite(p);
  if (empty()) return {insert(p), true};
  node_distance best(root_, dist(root_, p));
  nn_search(root_, best.second, p, best);
  if (best.second <= threshold) return {best.first->ID, false};
  return {insert(p), true};  // also when the threshold is NaN
}

template <class RecordType, class DistanceType>
std::size_t Tree<RecordType, DistanceType>::insert_if(const std::vector<RecordType>& p, double threshold) {
  for (const RecordType& record : p) check_finite(record);
  std::size_t inserted = 0;
  for (const RecordType& record : p) {
    // Against the root of the moment only; with no root, nothing to compare.
    if (root_ == nullptr || dist(root_, record) > threshold) {
      insert(record);
      ++inserted;
    }
  }
  return inserted;
}

// --- erasure -----------------------------------------------------------------------

template <class RecordType, class DistanceType>
bool Tree<RecordType, DistanceType>::erase(const RecordType& p) {
  std::unique_lock<std::shared_timed_mutex> lock(tree_mutex);
  if (root_ == nullptr || detail::any_nan(p, 0)) return false;
  const layout_guard guard(*this);
  node_type* h = find_equal(p);
  if (h == nullptr) return false;
  // Runs of equal records may be cut or re-joined, and hints set by undone
  // placements must not survive: every erasure, done or failed, ends an epoch.
  struct epoch_end {
    Tree& tree;
    ~epoch_end() { tree.next_epoch(); }
  } end{*this};
  if (h == root_) {
    erase_root(h);
  } else {
    erase_inner(h);
  }
  return true;
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::erase_root(node_type* h) {
  if (h->children.empty()) {
    notify_erase(h);
    free_node(h);
    root_ = nullptr;
    index_map.clear();
    return;
  }
  // The leaf takes the root's place; everything that can throw comes first.
  node_type* t = leaf_of(h);
  node_type* t_parent = t->parent;
  const std::size_t n = h->children.size() - (t_parent == h ? 1 : 0);
  (void)t->record();  // t becomes the root, which keeps its record
  std::vector<double> dists(n);
  double bound = 0;
  for (std::size_t i = 0; i < n; ++i) {
    dists[i] = child_dist(h, i, t->record());
    bound = std::max(bound, detail::add_up(dists[i], h->children[i]->bound_));
  }
  reserve_children(t, n);

  t_parent->children.pop_back();
  t->parent = nullptr;
  t->parent_dist = 0;
  t->level = h->level;
  t->bound_ = bound;
  // t (a leaf) takes the first n of h's children, with their values.
  t->children.assign_prefix(h->children, n);
  for (std::size_t i = 0; i < n; ++i) {
    node_type* c = t->children[i];
    c->parent = t;
    c->parent_dist = dists[i];
    t->children.key(i) = key_of(c, dists[i]);
  }
  root_ = t;
  remove_value(h->ID);
  h->children.clear();
  notify_erase(h);
  free_node(h);
  // t_parent lost t and keeps the bound it had; it may now be far too wide.
  if (t_parent != h) tighten_bounds(t_parent);
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::erase_inner(node_type* h) {
  auto& siblings = h->parent->children;
  const std::size_t slot =
      static_cast<std::size_t>(std::find(siblings.begin(), siblings.end(), h) - siblings.begin());
  const child_key_type h_key = siblings.key(slot);
  std::vector<detail::placement_undo<node_type*>> undo;
  undo.reserve(h->children.size());
  std::vector<detail::bound_change<node_type*>> old_bounds;
  placement plan;

  // Put back on failure, h needs its values after it leaves the list.
  (void)h->record();
  siblings.remove(slot);
  // The ancestors of h keep their bounds: h's subtree only leaves them.
  try {
    for (std::size_t i = 0; i < h->children.size(); ++i) {
      place_from_root(h->children[i], child_values(h, i), plan, undo, old_bounds);
    }
  } catch (...) {
    undo_placements(undo, old_bounds);
    // Put h back in its slot; the list has room, as it held h before.
    siblings.restore(slot, h, h_key, values_of(h));
    throw;
  }
  node_type* parent = h->parent;
  h->children.clear();
  remove_value(h->ID);
  notify_erase(h);
  free_node(h);
  tighten_bounds(parent);
}

template <class RecordType, class DistanceType>
void Tree<RecordType, DistanceType>::tighten_bounds(node_type* n) noexcept {
  while (n != nullptr) {
    double reach = 0;
    for (std::size_t i = 0; i < n->children.size(); ++i) {
      const detail::child_key& key = n->children.key(i);
      reach = std::max(reach, detail::add_up(key.parent_dist, key.bound));
    }
    // Most erasures take nothing that a bound rests on: then the first node
    // already reaches as far as its bound, and so do those above it.
    if (!(reach < n->bound_)) return;
    node_type* parent = n->parent;
    const std::size_t slot =
        parent == nullptr
            ? 0
            : static_cast<std::size_t>(std::find(parent->children.begin(), parent->children.end(), n) -
                                       parent->children.begin());
    set_bound(n, slot, reach);
    n = parent;
  }
}

}  // namespace dravik
