#pragma once
#include "../cover_tree.hpp"

// knn for many queries at once. A few queries walk first; where they had to
// scan a large share of the records (long records the balls of the nodes
// rule out little of), the rest are filtered: every query against every
// record of the flat copy by expanded squares, a block of records read once
// for all the queries. Each query keeps the records whose bounds may put them
// among its k, measures them as the walk would, and takes that answer where
// it must be the walk's: the walk keeps the k least distances, and of equal
// distances the record it reaches first, so where the k distances differ
// and every record left out is farther than the k-th, its answer is this
// one in the same order. Any other query walks.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "expanded_squares.hpp"

namespace dravik {

template <class RecordType, class DistanceType>
template <class Run, class Write>
void Tree<RecordType, DistanceType>::knn_many_unlocked(const std::vector<RecordType>& queries,
                                                       const std::size_t* order, unsigned k,
                                                       std::size_t threads, Run&& run, Write&& write) const {
  const std::size_t m = queries.size();
  std::vector<std::size_t> rest(order, order + m);
  const auto walk_these = [&](const std::vector<std::size_t>& which) {
    run(which.size(), [&](std::size_t j) { write(which[j], knn_unlocked(queries[which[j]], k)); });
  };
  if constexpr (filters_batches) {
    const std::size_t n = index_map.size();
    const layout_type* layout = nullptr;
    if (m >= filter_batch_min && k > 0 && k <= coordinate_k_limit && n > k && packed_ &&
        packed_length_ >= filter_length_min) {
      layout = layout_now(true);
    }
    if (layout != nullptr) {
      std::uint64_t scan = layout->batch_scan.load(std::memory_order_relaxed);
      // Walks read records at random, which costs more once they outgrow
      // the cache; the filter reads them in order either way.
      const bool large = n * packed_length_ * sizeof(value_type) > filter_cache_bytes;
      const std::size_t share = large ? filter_scan_share_large : filter_scan_share;
      if (scan >> 32 != k) {
        // A trial spread over the batch tells how much of the tree a walk
        // scans here. A walk stops once it has scanned twice the share past
        // which the batch filters: it has told enough, and its query goes to
        // the filter with the rest rather than walk on at the cost of many
        // filtered ones.
        const std::size_t trial = std::min(m, std::max<std::size_t>(4, std::min<std::size_t>(threads, 16)));
        const std::size_t budget = std::max<std::size_t>(1, 2 * n / share);
        std::vector<std::size_t> tried(trial);
        std::vector<char> taken(m, 0);
        for (std::size_t t = 0; t < trial; ++t) {
          tried[t] = t * m / trial;
          taken[tried[t]] = 1;
        }
        std::atomic<std::size_t> scanned{0};
        run(trial, [&](std::size_t t) {
          const std::size_t i = order[tried[t]];
          const RecordType& q = queries[i];
          std::vector<node_distance> list;
          if (detail::any_nan(q, 0)) {
            write(i, std::move(list));
            return;
          }
          list.reserve(k);
          // As knn_search, counting the children of the nodes it enters as
          // walk_over counts them, and admitting nothing past the budget.
          std::size_t seen = 0;
          walk(
              root_, dist(root_, q), q,
              [&](auto node_of, double dn) {
                node_type* node = node_of();
                seen += node->children.size();
                detail::keep_nearer(list, k, dn, [node] { return node; });
              },
              detail::below_limit([&] {
                return seen > budget ? -std::numeric_limits<double>::infinity()
                                     : detail::kth_distance(list, k);
              }));
          scanned.fetch_add(std::min(seen, budget), std::memory_order_relaxed);
          if (seen > budget) {
            taken[tried[t]] = 0;
          } else {
            write(i, std::move(list));
          }
        });
        rest.clear();
        for (std::size_t p = 0; p < m; ++p) {
          if (!taken[p]) rest.push_back(order[p]);
        }
        const double part = double(scanned.load()) / double(trial) / double(n);
        scan = (std::uint64_t(k) << 32) | (std::uint64_t(std::min(part, 1e6) * 1024) + 1);
        layout->batch_scan.store(scan, std::memory_order_relaxed);
      }
      if ((scan & 0xffffffffu) - 1 > 1024 / share) {
        std::vector<std::size_t> picked;
        std::vector<double> norms;
        std::vector<std::size_t> walks;
        for (const std::size_t i : rest) {
          const RecordType& q = queries[i];
          const bool fits = std::size(q) == packed_length_ && detail::all_finite(q, 0);
          const double norm = fits ? detail::squared_norm(std::data(q), packed_length_) : 0.0;
          if (fits && norm <= detail::expanded_bounds::largest_norm) {
            picked.push_back(i);
            norms.push_back(norm);
          } else {
            walks.push_back(i);
          }
        }
        try {
          // In slices, so that what each query keeps per part of the
          // records (some k squares and positions) stays within a few
          // dozen megabytes however many queries come.
          const std::size_t parts = std::min((n + 7) / 8, 4 * std::max<std::size_t>(threads, 1));
          const std::size_t slice = std::max<std::size_t>(48, (std::size_t(1) << 22) / (parts * k));
          for (std::size_t from = 0; from < picked.size(); from += slice) {
            const std::size_t to = std::min(picked.size(), from + slice);
            if (from == 0 && to == picked.size()) {
              knn_filtered(*layout, queries, picked, norms, k, threads, run, write);
            } else {
              knn_filtered(
                  *layout, queries, std::vector<std::size_t>(picked.begin() + from, picked.begin() + to),
                  std::vector<double>(norms.begin() + from, norms.begin() + to), k, threads, run, write);
            }
          }
        } catch (const std::bad_alloc&) {
          // The walk needs no more than its lists; answers given are rewritten.
          walks = rest;
        }
        walk_these(walks);
        return;
      }
    }
  } else {
    (void)threads;
  }
  walk_these(rest);
}

template <class RecordType, class DistanceType>
bool Tree<RecordType, DistanceType>::knn_single_filtered(const RecordType& p, unsigned k,
                                                         std::vector<node_distance>& list) const {
  const std::size_t n = index_map.size();
  if (!packed_ || packed_length_ < filter_length_min || k > coordinate_k_limit || n <= k ||
      std::size(p) != packed_length_)
    return false;
  const layout_type* layout = layout_for_search();
  if (layout == nullptr) return false;
  if (layout->single_tries.load(std::memory_order_relaxed) < layout_type::single_trial) {
    // The trial's queries walk, and count what they scanned.
    layout->single_scanned.fetch_add(knn_search(root_, dist(root_, p), p, k, list),
                                     std::memory_order_relaxed);
    layout->single_tries.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  const std::size_t tries = layout->single_tries.load(std::memory_order_relaxed);
  if (layout->single_scanned.load(std::memory_order_relaxed) * single_scan_share <= tries * n) return false;
  if (!detail::all_finite(p, 0)) return false;
  const double norm = detail::squared_norm(std::data(p), packed_length_);
  if (!(norm <= detail::expanded_bounds::largest_norm)) return false;
  try {
    const std::vector<RecordType> one{p};
    const std::vector<std::size_t> picked{0};
    const std::vector<double> norms{norm};
    const auto run = [](std::size_t count, auto&& task) {
      for (std::size_t j = 0; j < count; ++j) task(j);
    };
    const auto write = [&list](std::size_t, std::vector<node_distance>&& found) { list = std::move(found); };
    knn_filtered(*layout, one, picked, norms, k, 1, run, write);
  } catch (const std::bad_alloc&) {
    list.clear();
    return false;
  }
  return true;
}

template <class RecordType, class DistanceType>
template <class Run, class Write>
void Tree<RecordType, DistanceType>::knn_filtered(const layout_type& layout,
                                                  const std::vector<RecordType>& queries,
                                                  const std::vector<std::size_t>& picked,
                                                  const std::vector<double>& norms, unsigned k,
                                                  std::size_t threads, Run& run, Write& write) const {
  const std::size_t mq = picked.size();
  if (mq == 0) return;
  const std::size_t length = layout.length;
  const std::size_t n = layout.nodes.size();
  // Where the values of the record at each position lie.
  const auto row = [&layout](std::size_t position) { return layout.row(position); };
  const double inf = std::numeric_limits<double>::infinity();

  // The records' squared norms, and whether all their values suit single
  // precision, from one pass over them.
  const auto make_norms = [&] {
    std::vector<double> made(n);
    const std::size_t spans = threads <= 1 ? 1 : std::min((n + 63) / 64, 4 * threads);
    const std::size_t span = (n + spans - 1) / spans;
    std::vector<char> safe(spans, 1);
    run(spans, [&](std::size_t c) {
      const std::size_t end = std::min(n, (c + 1) * span);
      bool all_safe = true;
      for (std::size_t j = c * span; j < end; ++j) {
        made[j] = detail::squared_norm(row(j), length);
        all_safe = all_safe && detail::all_single_safe(row(j), length);
      }
      safe[c] = all_safe;
    });
    layout.largest_norm = made.empty() ? 0.0 : *std::max_element(made.begin(), made.end());
    layout.single_safe = std::all_of(safe.begin(), safe.end(), [](char c) { return c != 0; });
    layout.norms = std::move(made);
  };
  // Single precision doubles the products a step: worth it where the rows
  // read serve several queries, and where every value suits it.
  bool single = mq >= 8 && length < detail::single_length_limit;
  for (std::size_t j = 0; j < mq && single; ++j) {
    const double* q = std::data(queries[picked[j]]);
    single = detail::all_single_safe(q, length);
  }

  // What one part of the records keeps for one query: its k least expanded
  // squares so far, and every record whose square may yet make the k of the
  // whole (the part's own k-th square bounds that), with its position.
  struct kept_part {
    std::vector<std::pair<double, std::uint32_t>> found;
    double limit = std::numeric_limits<double>::infinity();
    std::size_t tidy_at = 0;
    bool gave_up = false;
  };
  // Far more near records than k (many equal or nearly equal records): the
  // walk, which takes equal records as one, does better.
  const std::size_t most = 4096 + 16 * std::size_t(k);
  detail::expanded_bounds bounds(length);
  std::size_t panels = 0, block = 0, parts = 0, part_rows = 0;
  std::vector<float> single_queries;
  std::vector<kept_part> kept;
  std::vector<double> least;
  const auto set_up = [&] {
    bounds = single ? detail::expanded_bounds::single(length) : detail::expanded_bounds(length);
    // The queries in panels, packed once for all the records.
    panels = (mq + detail::panel_queries - 1) / detail::panel_queries;
    single_queries.assign(single ? panels * detail::panel_queries * length : 0, 0.0f);
    for (std::size_t p = 0; p < panels && single; ++p) {
      const double* qs[detail::panel_queries];
      const std::size_t count = std::min(detail::panel_queries, mq - p * detail::panel_queries);
      for (std::size_t a = 0; a < count; ++a)
        qs[a] = std::data(queries[picked[p * detail::panel_queries + a]]);
      detail::pack_panel(qs, count, length, single_queries.data() + p * detail::panel_queries * length);
    }
    // Blocks of rows that stay in the cache while every query passes them
    // (in single precision some 200 kB, tiles of panel_rows rows), and parts
    // of the records, some per thread, each a run of blocks.
    block = single ? std::max(detail::panel_rows, (49152 / length) / detail::panel_rows * detail::panel_rows)
                   : std::max<std::size_t>(8, (16384 / length) / 8 * 8);
    parts = threads <= 1 ? 1 : std::min((n + block - 1) / block, 4 * threads);
    part_rows = ((n + parts - 1) / parts + block - 1) / block * block;
    kept.assign(parts * mq, kept_part());
    least.assign(parts * mq * k, 0.0);
  };
  // The norms the pass reads, and where it makes them as it goes (and marks
  // the parts that hold values single precision does not suit) or null.
  const double* row_norms = nullptr;
  double* making = nullptr;
  std::vector<char> unsafe;
  const auto pass = [&] {
    run(parts, [&](std::size_t c) {
      const std::size_t first = c * part_rows;
      const std::size_t end = std::min(n, first + part_rows);
      if (first >= end) return;
      std::vector<double> dots(single ? 0 : detail::dot_queries * block);
      std::vector<float> single_rows(single ? block * length : 0);
      std::vector<std::size_t> filled(mq, 0);
      for (std::size_t j = 0; j < mq; ++j) kept[c * mq + j].tidy_at = 4 * std::size_t(k) + 64;
      // A pair (s, N) may yet be among the k of its query while s is at most
      // limit + per_norm N, N = |x|^2 + |y|^2 for the pair: the part keeps the
      // k least upper bounds on the squares of distances, and limit is
      // admits_base of the k-th.
      const double per_norm = bounds.admits_per_norm();
      const auto take = [&](std::size_t j, double s, std::size_t position) {
        kept_part& part = kept[c * mq + j];
        double* top = least.data() + (c * mq + j) * k;
        std::size_t& count = filled[j];
        part.found.emplace_back(s, static_cast<std::uint32_t>(position));
        const double up = bounds.upper(s, norms[j] + row_norms[position]);
        if (count < k || up < top[k - 1]) {
          std::size_t at = count < k ? count++ : k - 1;
          for (; at > 0 && top[at - 1] > up; --at) top[at] = top[at - 1];
          top[at] = up;
          if (count == k) part.limit = bounds.admits_base(top[k - 1]);
        }
        if (part.found.size() >= part.tidy_at) {
          auto& f = part.found;
          const double limit = part.limit;
          const double qn = norms[j];
          f.erase(std::remove_if(f.begin(), f.end(),
                                 [&](const auto& e) {
                                   return !(e.first <= limit + per_norm * (qn + row_norms[e.second]));
                                 }),
                  f.end());
          part.tidy_at = std::max(2 * f.size(), 4 * std::size_t(k) + 64);
          if (f.size() > most) {
            part.gave_up = true;
            part.limit = -inf;
            std::vector<std::pair<double, std::uint32_t>>().swap(f);
          }
        }
      };
      for (std::size_t r0 = first; r0 < end; r0 += block) {
        const std::size_t rows = std::min(block, end - r0);
        if (mq == 1) {
          // One query: no block of queries to share the rows, and no copies
          // of it to measure in their place.
          const double* q = std::data(queries[picked[0]]);
          for (std::size_t j0 = 0; j0 < rows; j0 += detail::dot_row_count) {
            const double* rs[detail::dot_row_count];
            for (std::size_t b = 0; b < detail::dot_row_count; ++b)
              rs[b] = row(r0 + std::min(j0 + b, rows - 1));
            detail::dot_row(q, rs, length, dots.data() + j0);
          }
          for (std::size_t b = 0; b < rows; ++b) {
            const double N = norms[0] + row_norms[r0 + b];
            const double s = N - 2 * dots[b];
            if (s <= kept[c].limit + per_norm * N) take(0, s, r0 + b);
          }
          continue;
        }
        if (single) {
          if (making != nullptr) {
            for (std::size_t b = 0; b < rows && !unsafe[c]; ++b) {
              making[r0 + b] = detail::squared_norm(row(r0 + b), length);
              unsafe[c] = !detail::all_single_safe(row(r0 + b), length);
            }
            // The rest of the part only for its norms: the pass is made again.
            if (unsafe[c]) {
              for (std::size_t j = r0; j < end; ++j) making[j] = detail::squared_norm(row(j), length);
              break;
            }
          }
          const std::size_t tiles = (rows + detail::panel_rows - 1) / detail::panel_rows;
          for (std::size_t t = 0; t < tiles; ++t) {
            const std::size_t count = std::min(detail::panel_rows, rows - t * detail::panel_rows);
            const double* rs[detail::panel_rows];
            for (std::size_t b = 0; b < count; ++b) rs[b] = row(r0 + t * detail::panel_rows + b);
            detail::pack_tile(rs, count, length, single_rows.data() + t * detail::panel_rows * length);
          }
          float pd[detail::panel_queries * detail::panel_rows];
          for (std::size_t p = 0; p < panels; ++p) {
            const std::size_t q0 = p * detail::panel_queries;
            const std::size_t nq = std::min(detail::panel_queries, mq - q0);
            const float* panel = single_queries.data() + q0 * length;
            for (std::size_t t = 0; t < tiles; ++t) {
              const std::size_t b0 = t * detail::panel_rows;
              const std::size_t count = std::min(detail::panel_rows, rows - b0);
              detail::dot_panel(panel, single_rows.data() + b0 * length, length, pd);
              const double* rn = row_norms + r0 + b0;
              for (std::size_t a = 0; a < nq; ++a) {
                const std::size_t j = q0 + a;
                const double qn = norms[j];
                double s[detail::panel_rows];
                unsigned in = detail::admitted_rows(pd + a * detail::panel_rows, rn, count, qn,
                                                    kept[c * mq + j].limit, per_norm, s);
                // Each take may lower the limit: the later rows are tried again against it.
                for (; in != 0; in &= in - 1) {
                  const std::size_t b = static_cast<std::size_t>(__builtin_ctz(in));
                  if (s[b] <= kept[c * mq + j].limit + per_norm * (qn + rn[b])) take(j, s[b], r0 + b0 + b);
                }
              }
            }
          }
          continue;
        }
        for (std::size_t q0 = 0; q0 < mq; q0 += detail::dot_queries) {
          const std::size_t nq = std::min(detail::dot_queries, mq - q0);
          const double* qs[detail::dot_queries];
          for (std::size_t a = 0; a < detail::dot_queries; ++a)
            qs[a] = std::data(queries[picked[q0 + std::min(a, nq - 1)]]);
          for (std::size_t j0 = 0; j0 < rows; j0 += detail::dot_rows) {
            const double* rs[detail::dot_rows];
            for (std::size_t b = 0; b < detail::dot_rows; ++b) rs[b] = row(r0 + std::min(j0 + b, rows - 1));
            detail::dot_block(qs, rs, length, dots.data() + j0, block);
          }
          for (std::size_t a = 0; a < nq; ++a) {
            const std::size_t j = q0 + a;
            const double qn = norms[j];
            const double* dj = dots.data() + a * block;
            const double* rn = row_norms + r0;
            for (std::size_t b = 0; b < rows; ++b) {
              const double N = qn + rn[b];
              const double s = N - 2 * dj[b];
              if (s <= kept[c * mq + j].limit + per_norm * N) take(j, s, r0 + b);
            }
          }
        }
      }
    });
  };
  bool passed = false;
  if (single) {
    // The first pass on the copy reads every record anyway: it makes their
    // norms as it goes and checks their values, rather than read them all
    // once more before.
    std::call_once(layout.norms_made, [&] {
      std::vector<double> made(n);
      set_up();
      making = made.data();
      row_norms = made.data();
      unsafe.assign(parts, 0);
      pass();
      layout.largest_norm = made.empty() ? 0.0 : *std::max_element(made.begin(), made.end());
      layout.single_safe = std::none_of(unsafe.begin(), unsafe.end(), [](char c) { return c != 0; });
      layout.norms = std::move(made);
      // Values single precision suits (below 2^50) leave the norms far inside the bounds' range.
      passed = layout.single_safe;
    });
    making = nullptr;
  }
  std::call_once(layout.norms_made, make_norms);
  row_norms = layout.norms.data();
  if (!passed) {
    single = single && layout.single_safe;
    // Norms too large for the bounds (values near the top of the range): all walk.
    if (!(layout.largest_norm <= detail::expanded_bounds::largest_norm)) {
      run(mq, [&](std::size_t j) { write(picked[j], knn_walked(queries[picked[j]], k)); });
      return;
    }
    set_up();
    pass();
  }
  run(mq, [&](std::size_t j) {
    const std::size_t i = picked[j];
    const RecordType& q = queries[i];
    std::vector<std::pair<double, std::uint32_t>> found;
    bool usable = true;
    for (std::size_t c = 0; c < parts && usable; ++c) {
      const kept_part& part = kept[c * mq + j];
      usable = !part.gave_up;
      found.insert(found.end(), part.found.begin(), part.found.end());
    }
    // Every part kept the records of its k least upper bounds.
    if (usable && found.size() >= k) {
      const double qn = norms[j];
      std::vector<double> uppers(found.size());
      for (std::size_t e = 0; e < found.size(); ++e)
        uppers[e] = bounds.upper(found[e].first, qn + row_norms[found[e].second]);
      std::nth_element(uppers.begin(), uppers.begin() + (k - 1), uppers.end());
      // k records are within the k-th upper bound of the query, so the k-th
      // distance is too; records whose lower bound is above it are out, as
      // were those the parts left out (above a larger one).
      const double limit = bounds.admits_base(uppers[k - 1]);
      const double per_norm = bounds.admits_per_norm();
      std::vector<std::pair<double, std::uint32_t>> near;
      for (const auto& e : found) {
        if (e.first <= limit + per_norm * (qn + row_norms[e.second])) near.push_back(e);
      }
      // Measured as the walk measures them, eight rows a call.
      for (std::size_t e = 0; e < near.size(); e += detail::row_group) {
        const std::size_t count = std::min(detail::row_group, near.size() - e);
        const double* rows[detail::row_group];
        double out[detail::row_group];
        for (std::size_t t = 0; t < count; ++t) rows[t] = row(near[e + t].second);
        detail::euclidean_rows(rows, count, length, std::data(q), out);
        for (std::size_t t = 0; t < count; ++t) near[e + t].first = out[t];
      }
      std::sort(near.begin(), near.end());
      bool settled = near.size() >= k && near[k - 1].first < inf;
      for (std::size_t e = 1; e <= k && e < near.size() && settled; ++e)
        settled = near[e - 1].first < near[e].first;
      if (settled) {
        std::vector<node_distance> list;
        list.reserve(k);
        for (std::size_t e = 0; e < k; ++e) list.emplace_back(layout.nodes[near[e].second], near[e].first);
        write(i, std::move(list));
        layout.filtered_answers.fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
    write(i, knn_walked(q, k));
  });
}

}  // namespace dravik
