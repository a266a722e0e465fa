// knn for a whole batch at once (Tree::reader::knn_many): where the walk
// scans most of the tree, the batch filters every query against every record
// by expanded squares and measures only what the filter cannot rule out. The
// answers must be the walk's own (the same nodes, in the same order, at the
// same distances) and those of brute force by direct differences, for data
// the filter settles, data it must leave to the walk (ties, equal records,
// values at the ends of the double range), and queries it cannot take.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dravik/cover_tree.hpp>
#include <dravik/detail/expanded_squares.hpp>

namespace dravik::detail {
struct tree_probe {
  // Queries the filter has answered on the tree's current copy.
  template <class T>
  static std::size_t filtered(const T& t) {
    const auto* layout = t.layout_.load();
    return layout == nullptr ? 0 : layout->filtered_answers.load();
  }
  // Whether the copy found every value fit for single precision.
  template <class T>
  static bool single_safe(const T& t) {
    const auto* layout = t.layout_.load();
    return layout != nullptr && layout->single_safe;
  }
};
}  // namespace dravik::detail

namespace {

using dravik::detail::tree_probe;
using record = std::vector<double>;
using records = std::vector<record>;
using tree_type = dravik::Tree<record, dravik::Euclidean<double>>;
using answer = std::vector<std::pair<std::size_t, double>>;

records gaussian(std::size_t n, std::size_t dim, unsigned seed, double scale = 1.0) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  records out(n, record(dim));
  for (auto& r : out)
    for (auto& v : r) v = scale * g(gen);
  return out;
}

// Patches of a rough texture: a random walk along each record, a new level
// per record, so that records have near neighbours but balls rule out little.
records textured(std::size_t n, std::size_t dim, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  records out(n, record(dim));
  for (auto& r : out) {
    double level = u(gen);
    for (auto& v : r) {
      level = std::clamp(level + 0.2 * (u(gen) - 0.5), 0.0, 1.0);
      v = level;
    }
  }
  return out;
}

// Runs task(j) for j < n on four threads, as a batch's caller would.
struct four_threads {
  template <class Task>
  void operator()(std::size_t n, Task&& task) const {
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < 4; ++w) {
      threads.emplace_back([&, w] {
        for (std::size_t j = w; j < n; j += 4) task(j);
      });
    }
    for (auto& t : threads) t.join();
  }
};

std::vector<answer> batch(const tree_type& t, const records& queries, unsigned k) {
  std::vector<answer> out(queries.size());
  std::vector<std::size_t> order(queries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = order.size() - 1 - i;
  const auto view = t.read();
  view.knn_many(queries, order.data(), k, 4, four_threads{},
                [&out](std::size_t i, const std::vector<tree_type::node_distance>& list) {
                  answer a;
                  for (const auto& e : list) a.emplace_back(e.first->id(), e.second);
                  out[i] = std::move(a);
                });
  return out;
}

answer walk(const tree_type& t, const record& q, unsigned k) {
  answer a;
  for (const auto& e : t.knn(q, k)) a.emplace_back(e.first->id(), e.second);
  return a;
}

// The k least distances by direct differences, and whether `got` holds
// exactly the records nearer than its last and as many as k (or all finite).
void expect_brute_force(const records& input, const std::vector<bool>& live, const record& q, unsigned k,
                        const answer& got, const std::string& what) {
  std::vector<std::pair<double, std::size_t>> all;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (!live[i]) continue;
    const double d = dravik::Euclidean<double>()(input[i], q);
    if (d < std::numeric_limits<double>::infinity()) all.emplace_back(d, i);
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(got.size(), std::min<std::size_t>(k, all.size())) << what;
  for (std::size_t j = 0; j < got.size(); ++j) {
    EXPECT_EQ(got[j].second, all[j].first) << what << " rank " << j;
    EXPECT_EQ(got[j].second, dravik::Euclidean<double>()(input[got[j].first], q)) << what << " rank " << j;
  }
  if (got.empty()) return;
  for (const auto& [d, i] : all) {
    if (!(d < got.back().second)) break;
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [i = i](const auto& e) { return e.first == i; }))
        << what << ": record " << i << " is nearer than the last one given";
  }
}

struct data_set {
  const char* name;
  records input;
  records queries;
  // Whether the filter should settle most queries (1), few (0), or either
  // (-1: values so small that every record is measured, which still settles).
  int settles;
};

std::vector<data_set> data_sets() {
  std::vector<data_set> sets;
  sets.push_back({"gaussian 100", gaussian(1500, 100, 1), gaussian(60, 100, 2), 1});
  sets.push_back({"textured 256", textured(1500, 256, 3), textured(60, 256, 4), 1});
  // Not a multiple of the kernels' four values.
  sets.push_back({"gaussian 203", gaussian(900, 203, 5), gaussian(40, 203, 6), 1});
  // Every record three times over and integer values: ties everywhere, which
  // only the walk decides.
  {
    records base = gaussian(400, 80, 7);
    for (auto& r : base)
      for (auto& v : r) v = std::round(v);
    records input;
    for (int copy = 0; copy < 3; ++copy) input.insert(input.end(), base.begin(), base.end());
    records queries(base.begin(), base.begin() + 30);
    const records more = gaussian(30, 80, 8);
    queries.insert(queries.end(), more.begin(), more.end());
    for (std::size_t i = 30; i < queries.size(); ++i)
      for (auto& v : queries[i]) v = std::round(v);
    sets.push_back({"integers, each three times", input, queries, 0});
  }
  // Squares below the normal range, and norms beyond what the bounds take.
  sets.push_back({"near zero", gaussian(1200, 90, 9, 1e-160), gaussian(40, 90, 10, 1e-160), -1});
  sets.push_back({"subnormal", gaussian(1200, 90, 11, 1e-310), gaussian(40, 90, 12, 1e-310), -1});
  sets.push_back({"huge", gaussian(1200, 90, 13, 1e152), gaussian(40, 90, 14, 1e152), 0});
  // Records in tight pairs, each a record moved by a millionth: the
  // expanded squares cannot tell a pair apart, so only the
  // bounds keep the nearest among those measured.
  {
    const records base = gaussian(600, 100, 16);
    const records moves = gaussian(1200, 100, 17, 1e-6);
    records input;
    for (std::size_t i = 0; i < moves.size(); ++i) {
      input.push_back(base[i % base.size()]);
      for (std::size_t j = 0; j < 100; ++j) input.back()[j] += moves[i][j];
    }
    records queries;
    const records shifts = gaussian(40, 100, 18, 3e-7);
    for (std::size_t i = 0; i < shifts.size(); ++i) {
      queries.push_back(base[(7 * i) % base.size()]);
      for (std::size_t j = 0; j < 100; ++j) queries.back()[j] += shifts[i][j];
    }
    sets.push_back({"tight pairs", input, queries, 1});
  }
  // A few records with a value single precision does not hold, in the middle
  // of the records and at their end: the first pass, which checks the
  // values as it filters, must filter again in double precision.
  {
    records input = gaussian(1500, 100, 19);
    input[700][3] = 1e-30;
    input[701][50] = 0x1p60;
    input.back()[99] = -1e-300;
    sets.push_back({"some values single precision does not hold", input, gaussian(40, 100, 20), 1});
  }
  // Queries that are records: the nearest at distance 0.
  {
    records input = gaussian(1200, 120, 15);
    records queries(input.begin(), input.begin() + 40);
    sets.push_back({"queries among the records", input, queries, 1});
  }
  return sets;
}

TEST(CoverTreeBatch, AnswersAreTheWalksAndExact) {
  for (const data_set& set : data_sets()) {
    for (const unsigned k : {1u, 10u, 33u}) {
      tree_type t(set.input);
      // Answers of the walk first: it makes no copy for so few searches on
      // records this long, but the batch may.
      std::vector<answer> walked;
      for (const record& q : set.queries) walked.push_back(walk(t, q, k));
      const std::vector<answer> got = batch(t, set.queries, k);
      const std::string what = std::string(set.name) + " k=" + std::to_string(k);
      ASSERT_EQ(got.size(), walked.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], walked[i]) << what << " query " << i;
        expect_brute_force(set.input, std::vector<bool>(set.input.size(), true), set.queries[i], k, got[i],
                           what + " query " + std::to_string(i));
      }
      // The walk on the copy, too.
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(walk(t, set.queries[i], k), got[i]) << what;
      if (set.settles == 1) {
        EXPECT_GT(tree_probe::filtered(t), set.queries.size() / 2) << what;
        // Told by the pass that filtered, or by one before it.
        const bool safe = std::all_of(set.input.begin(), set.input.end(), [](const record& r) {
          return dravik::detail::all_single_safe(r.data(), r.size());
        });
        EXPECT_EQ(tree_probe::single_safe(t), safe) << what;
      } else if (set.settles == 0) {
        EXPECT_LT(tree_probe::filtered(t), set.queries.size() / 2) << what;
      }
    }
  }
}

// After erasures the copy holds the live records only, and a batch answers
// from them; a second batch reuses what the first measured of the walk.
TEST(CoverTreeBatch, ErasedRecordsAreNeverAnswers) {
  const records input = textured(1600, 144, 21);
  const records queries = textured(50, 144, 22);
  tree_type t(input);
  std::vector<bool> live(input.size(), true);
  for (std::size_t i = 0; i < input.size(); i += 3) {
    ASSERT_TRUE(t.erase(input[i]));
    live[i] = false;
  }
  // Also the records nearest to the first queries, so that their answers change.
  for (std::size_t i = 0; i < 5; ++i) {
    const auto nearest = t.knn(queries[i], 1);
    ASSERT_EQ(nearest.size(), 1u);
    live[nearest[0].first->id()] = false;
    ASSERT_TRUE(t.erase(input[nearest[0].first->id()]));
  }
  for (int round = 0; round < 2; ++round) {
    const std::vector<answer> got = batch(t, queries, 10);
    for (std::size_t i = 0; i < queries.size(); ++i) {
      EXPECT_EQ(got[i], walk(t, queries[i], 10)) << "query " << i;
      expect_brute_force(input, live, queries[i], 10, got[i], "query " + std::to_string(i));
    }
  }
  EXPECT_GT(tree_probe::filtered(t), queries.size());
}

// The copy the filter reads points into the child lists: a batch after
// insertions (which grow and move the lists, and bring records nearer to
// the queries than their answers so far) must read them as they are now.
TEST(CoverTreeBatch, ABatchAfterInsertionsSeesTheNewRecords) {
  records input = textured(1400, 144, 51);
  const records queries = textured(40, 144, 52);
  tree_type t(input);
  const records moves = gaussian(2 * queries.size(), 144, 53, 1e-3);
  for (int round = 0; round < 3; ++round) {
    const std::vector<answer> got = batch(t, queries, 10);
    const std::vector<bool> live(input.size(), true);
    for (std::size_t i = 0; i < queries.size(); ++i) {
      EXPECT_EQ(got[i], walk(t, queries[i], 10)) << "round " << round << " query " << i;
      expect_brute_force(input, live, queries[i], 10, got[i],
                         "round " + std::to_string(round) + " query " + std::to_string(i));
    }
    if (round == 2) break;
    for (std::size_t i = round; i < queries.size(); i += 2) {
      record r = queries[i];
      for (std::size_t j = 0; j < r.size(); ++j) r[j] += moves[i + round * queries.size()][j];
      ASSERT_EQ(t.insert(r), input.size());
      input.push_back(r);
    }
  }
  // Counted on the last copy only: each insertion dropped the one before.
  EXPECT_GT(tree_probe::filtered(t), queries.size() / 2);
}

// Queries the filter cannot take walk, in the same batch as those it takes;
// as do batches the filter is not worth for.
TEST(CoverTreeBatch, QueriesTheFilterCannotTakeWalk) {
  const records input = gaussian(1200, 96, 31);
  tree_type t(input);
  records queries = gaussian(40, 96, 32);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  queries[3][5] = nan;
  queries[7][0] = inf;
  queries[8].pop_back();
  queries[9].push_back(1.0);
  queries[11][2] = 1e200;
  for (const unsigned k : {0u, 5u, 1199u, 1200u, 5000u}) {
    const std::vector<answer> got = batch(t, queries, k);
    for (std::size_t i = 0; i < queries.size(); ++i) {
      EXPECT_EQ(got[i], walk(t, queries[i], k)) << "k=" << k << " query " << i;
    }
    EXPECT_TRUE(got[3].empty());
  }
  // Too few queries for the filter: all walk.
  tree_type fresh(input);
  const records few(queries.begin() + 12, queries.begin() + 20);
  const std::vector<answer> got = batch(fresh, few, 10);
  for (std::size_t i = 0; i < few.size(); ++i) EXPECT_EQ(got[i], walk(fresh, few[i], 10));
  EXPECT_EQ(tree_probe::filtered(fresh), 0u);
}

// A batch larger than what the filter takes at once goes in slices, each
// answered as the whole would be.
TEST(CoverTreeBatch, ALargeBatchIsFilteredInSlices) {
  const records input = gaussian(1500, 70, 41);
  tree_type t(input);
  const records queries = gaussian(1100, 70, 42);
  const std::vector<answer> got = batch(t, queries, 256);
  for (std::size_t i = 0; i < queries.size(); i += 3) EXPECT_EQ(got[i], walk(t, queries[i], 256)) << i;
  for (std::size_t i = 0; i < queries.size(); i += 97) {
    expect_brute_force(input, std::vector<bool>(input.size(), true), queries[i], 256, got[i],
                       "query " + std::to_string(i));
  }
  EXPECT_GT(tree_probe::filtered(t), queries.size() / 2);
}

// The filter takes single precision only where every value is 0 or within
// [2^-50, 2^50] in magnitude: the check of a whole run of values must agree
// with the check of each, at every position of a run (the vector steps and
// the tail), for the values at and just past the ends of that range.
TEST(CoverTreeBatch, SinglePrecisionIsTakenOnlyForValuesItHoldsWithinTheBounds) {
  const double inf = std::numeric_limits<double>::infinity();
  const double least = 0x1p-50;
  const double most = 0x1p50;
  const std::vector<double> edges = {0.0,
                                     -0.0,
                                     1.0,
                                     -0.75,
                                     least,
                                     -least,
                                     std::nextafter(least, 0.0),
                                     -std::nextafter(least, 0.0),
                                     most,
                                     -most,
                                     std::nextafter(most, inf),
                                     std::numeric_limits<double>::denorm_min(),
                                     std::numeric_limits<double>::max(),
                                     inf,
                                     -inf,
                                     std::numeric_limits<double>::quiet_NaN()};
  for (const double v : edges) {
    for (const std::size_t length : {1u, 4u, 13u}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::vector<double> run(length, 0.5);
        run[at] = v;
        EXPECT_EQ(dravik::detail::all_single_safe(run.data(), length), dravik::detail::single_safe(v))
            << v << " at " << at << " of " << length;
      }
    }
  }
  EXPECT_TRUE(dravik::detail::all_single_safe(nullptr, 0));
}

// The single-precision products of a panel of queries and a tile of rows
// must keep every pair's expanded square within the bounds the filter
// applies: Euclidean's square of the pair's distance at most upper(s, N),
// and s at most what admits that square. Cases where the expanded form
// cancels most (a record and a copy of it with one value moved, values on a
// large common offset, the ends of the range single precision is taken
// for), over lengths that fill no step evenly and short tiles and panels.
TEST(CoverTreeBatch, PanelProductsStayWithinTheirBounds) {
  namespace d = dravik::detail;
  std::mt19937 gen(71);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  struct panel_case {
    const char* name;
    double offset;   // added to every value
    double scale;    // of the random part
    double least;    // added to the random part's magnitude
    bool one_value;  // rows: the first query with one value moved
  };
  const std::vector<panel_case> cases = {
      {"random", 0.0, 1.0, 0.0, false},
      {"one value moved", 0.0, 1.0, 0.0, true},
      {"large offset", 0x1p30, 1.0, 0.0, false},
      {"large offset, one value moved", 0x1p30, 1.0, 0.0, true},
      {"near the top of the range", 0.0, 0x1p49, 0x1p48, false},
      {"near the bottom of the range", 0.0, 0x1p-50, 0x1p-50, false},
      {"a move that single precision loses", 0x1p20, 0x1p-20, 0.0, true},
  };
  const auto value = [&](const panel_case& pc) {
    const double v = pc.scale * u(gen);
    return pc.offset + std::copysign(pc.least + std::fabs(v), v);
  };
  for (const panel_case& pc : cases) {
    for (const std::size_t length : {1u, 7u, 65u, 256u, 259u}) {
      for (const std::size_t rows : {1u, 9u, 16u}) {
        for (const std::size_t queries : {1u, 4u, 6u}) {
          const std::string what = std::string(pc.name) + " length " + std::to_string(length) + " rows " +
                                   std::to_string(rows) + " queries " + std::to_string(queries);
          records q(queries, record(length)), r(rows, record(length));
          for (auto& x : q)
            for (auto& v : x) v = value(pc);
          for (std::size_t j = 0; j < rows; ++j) {
            if (pc.one_value) {
              r[j] = q[0];
              r[j][j % length] += pc.scale * std::ldexp(u(gen), -int(j));
            } else {
              for (auto& v : r[j]) v = value(pc);
            }
          }
          const double* qs[d::panel_queries];
          const double* rs[d::panel_rows];
          for (std::size_t i = 0; i < queries; ++i) qs[i] = q[i].data();
          for (std::size_t j = 0; j < rows; ++j) rs[j] = r[j].data();
          std::vector<float> panel(d::panel_queries * length), tile(d::panel_rows * length);
          d::pack_panel(qs, queries, length, panel.data());
          d::pack_tile(rs, rows, length, tile.data());
          std::vector<float> plain_tile(tile.size());
          d::pack_tile_portable(rs, rows, length, plain_tile.data());
          ASSERT_EQ(tile, plain_tile) << what;
          float fast[d::panel_queries * d::panel_rows], plain[d::panel_queries * d::panel_rows];
          d::dot_panel(panel.data(), tile.data(), length, fast);
          d::dot_panel_portable(panel.data(), tile.data(), length, plain);
          const d::expanded_bounds bounds = d::expanded_bounds::single(length);
          for (std::size_t i = 0; i < queries; ++i) {
            ASSERT_TRUE(d::all_single_safe(q[i].data(), length)) << what;
            const double qn = d::squared_norm(q[i].data(), length);
            for (std::size_t j = 0; j < rows; ++j) {
              ASSERT_TRUE(d::all_single_safe(r[j].data(), length)) << what;
              const double N = qn + d::squared_norm(r[j].data(), length);
              const double dist = dravik::Euclidean<double>()(q[i], r[j]);
              for (const float* dots : {fast, plain}) {
                const double s = N - 2 * double(dots[i * d::panel_rows + j]);
                EXPECT_LE(dist * dist, bounds.upper(s, N)) << what << " pair " << i << ", " << j;
                EXPECT_LE(s, bounds.admits_base(dist * dist) + bounds.admits_per_norm() * N)
                    << what << " pair " << i << ", " << j;
              }
            }
          }
        }
      }
    }
  }
}

// The test of a tile's rows against a query's limit, by vectors or not,
// admits the rows whose expanded squares are within it, and gives those
// squares; with a limit that keeps about half the rows, and all of them.
TEST(CoverTreeBatch, TheRowsOfATileAreAdmittedByTheirSquares) {
  namespace d = dravik::detail;
  std::mt19937 gen(72);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (const std::size_t count : {16u, 11u, 1u}) {
    float dots[d::panel_rows];
    double rn[d::panel_rows];
    for (std::size_t j = 0; j < d::panel_rows; ++j) {
      dots[j] = static_cast<float>(u(gen));
      rn[j] = 1.0 + u(gen);
    }
    const double qn = 1.5, per_norm = 1e-6;
    for (const double limit : {1.5, 1e300}) {
      double s[d::panel_rows];
      const unsigned got = d::admitted_rows(dots, rn, count, qn, limit, per_norm, s);
      for (std::size_t j = 0; j < count; ++j) {
        const double N = qn + rn[j];
        EXPECT_EQ(s[j], N - 2 * double(dots[j])) << count << " rows, row " << j;
        EXPECT_EQ((got >> j) & 1u, s[j] <= limit + per_norm * N ? 1u : 0u) << count << " rows, row " << j;
      }
      EXPECT_EQ(got >> count, 0u) << count << " rows";
    }
  }
}

// knn one query a call filters too, once its first calls on the copy have
// walked most of it: the same answers as a tree that only walks.
TEST(CoverTreeBatch, OneQueryACallFiltersWhereTheWalkScansMost) {
  for (const data_set& set : data_sets()) {
    tree_type t(set.input);
    tree_type walks_only(set.input);
    walks_only.set_search_copy(false);
    ASSERT_TRUE(t.prepare_search());
    records queries = set.queries;
    while (queries.size() < 100) queries.insert(queries.end(), set.queries.begin(), set.queries.end());
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const answer got = walk(t, queries[i], 10);
      ASSERT_EQ(got, walk(walks_only, queries[i], 10)) << set.name << " query " << i;
      if (i % 7 == 0) {
        expect_brute_force(set.input, std::vector<bool>(set.input.size(), true), queries[i], 10, got,
                           std::string(set.name) + " query " + std::to_string(i));
      }
    }
    if (set.settles == 1) {
      EXPECT_GT(tree_probe::filtered(t), queries.size() / 2) << set.name;
    }
  }
}

}  // namespace
