// The flat copy that a tree makes of itself for searching, with its index of
// coordinates: once made, nn, knn and rnn must give exactly what the live
// nodes give (the same nodes, in the same order, at the same distances), and
// every change must drop it. Also how much of the live nodes a search reads
// where runs of equal records make long chains.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <dravik/cover_tree.hpp>

#include "support/tree_builders.hpp"

namespace dravik::detail {
struct tree_probe {
  template <class T>
  static bool has_copy(const T& t) {
    return t.layout_.load() != nullptr;
  }
  // Whether the copy also indexes the records by their coordinates.
  template <class T>
  static bool has_coordinates(const T& t) {
    return has_copy(t) && t.layout_.load()->coordinates != nullptr;
  }
  // Forgets the copy and the work that earns one: the next search walks the nodes.
  template <class T>
  static void forget(T& t) {
    t.drop_layout();
  }
  // Makes the next search from the root make the copy.
  template <class T>
  static void earn(T& t) {
    t.search_work_.store(std::numeric_limits<std::size_t>::max());
  }
  // Whether knn and nn still try the coordinate index of the copy.
  template <class T>
  static bool tries_coordinates(const T& t) {
    return has_coordinates(t) && t.layout_.load()->coordinates_worth_trying();
  }
  // Children scanned by the searches on the live nodes since the last change.
  template <class T>
  static std::size_t work(const T& t) {
    return t.search_work_.load();
  }
};
}  // namespace dravik::detail

namespace {

using dravik::detail::tree_probe;
using record = std::vector<double>;
using records = std::vector<record>;
using tree_type = dravik::Tree<record, dravik::Euclidean<double>>;
using dravik_test::uniform_records;

// Small integers: many records at equal distances, and runs of equal records.
records grid(std::size_t n, std::mt19937& gen) {
  std::uniform_int_distribution<int> u(0, 6);
  records out(n, record(2));
  for (auto& r : out)
    for (auto& v : r) v = u(gen);
  return out;
}

// Records around a few centres, as real data often lies.
records clustered(std::size_t n, std::size_t dim, std::mt19937& gen) {
  std::normal_distribution<double> noise(0.0, 0.3);
  std::uniform_real_distribution<double> where(-10.0, 10.0);
  records centres(5, record(dim));
  for (auto& c : centres)
    for (auto& v : c) v = where(gen);
  records out(n, record(dim));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < dim; ++j) out[i][j] = centres[i % 5][j] + noise(gen);
  return out;
}

// Every answer to every query, as IDs and distances in the order given.
template <class Tree>
std::string answers(const Tree& t, const records& queries, double radius, bool live) {
  std::string out;
  const auto add = [&out](const auto& list) {
    for (const auto& e : list) out += std::to_string(e.first->ID) + ':' + std::to_string(e.second) + ' ';
    out += '\n';
  };
  for (const record& q : queries) {
    if (live) tree_probe::forget(const_cast<Tree&>(t));
    const auto* nearest = t.nn(q);
    out += nearest == nullptr ? "none\n" : std::to_string(nearest->ID) + '\n';
    if (live) tree_probe::forget(const_cast<Tree&>(t));
    add(t.knn(q, 1));
    if (live) tree_probe::forget(const_cast<Tree&>(t));
    add(t.knn(q, 10));
    if (live) tree_probe::forget(const_cast<Tree&>(t));
    add(t.knn(q, 100000));
    if (live) tree_probe::forget(const_cast<Tree&>(t));
    add(t.rnn(q, radius));
  }
  return out;
}

TEST(CoverTreeLayout, FlatCopyGivesTheAnswersOfTheNodes) {
  std::mt19937 gen(17);
  struct data_set {
    const char* name;
    records input;
    double radius;
  };
  records tiny = uniform_records(600, 3, 8);
  records huge = tiny;
  for (auto& r : tiny)
    for (auto& v : r) v *= 1e-170;
  for (auto& r : huge)
    for (auto& v : r) v *= 1e200;
  const std::vector<data_set> sets = {
      {"uniform 8-d", uniform_records(1500, 8, 3), 12.0},
      {"clustered 3-d", clustered(1500, 3, gen), 0.5},
      {"grid with ties", grid(1200, gen), 1.5},
      {"tiny differences", tiny, 1e-170},
      {"huge differences", huge, 1e200},
      {"one record", records{{1.0, 2.0}}, 1.0},
  };
  // Manhatten and P_norm with p >= 1 are norms too: their copies are indexed
  // by coordinates, bounding boxes by their own norm. They take records of
  // one length only. P_norm(3) overflows on the huge set and underflows on
  // the tiny one, P_norm(0.5) is no metric and gets no index.
  const auto check = [](const auto& t, const data_set& set, bool other_lengths, bool indexed = true) {
    const std::size_t dim = set.input[0].size();
    records queries = uniform_records(40, dim, 4);
    for (std::size_t i = 0; i < set.input.size(); i += set.input.size() / 20 + 1) {
      queries.push_back(set.input[i]);
      // Queries of other lengths are measured over the common positions, and
      // one holding infinity is at the same distance from every record.
      if (other_lengths) {
        queries.push_back(record(set.input[i].begin(), set.input[i].end() - 1));
        queries.push_back(set.input[i]);
        queries.back().push_back(0.5);
      }
      queries.push_back(set.input[i]);
      queries.back()[0] = std::numeric_limits<double>::infinity();
    }
    const std::string live = answers(t, queries, set.radius, true);
    EXPECT_FALSE(tree_probe::has_copy(t)) << set.name;
    tree_probe::earn(const_cast<std::remove_cv_t<std::remove_reference_t<decltype(t)>>&>(t));
    const std::string flat = answers(t, queries, set.radius, false);
    EXPECT_EQ(tree_probe::has_coordinates(t), indexed) << set.name;
    EXPECT_EQ(live, flat) << set.name;
  };
  using p_norm_tree = dravik::Tree<record, dravik::P_norm<double>>;
  for (const data_set& set : sets) {
    check(tree_type(set.input), set, true);
    check(dravik::Tree<record, dravik::Manhatten<double>>(set.input), set, false);
    check(p_norm_tree(set.input, -1, dravik::P_norm<double>(3.0)), set, false);
    check(p_norm_tree(set.input, -1, dravik::P_norm<double>(1.5)), set, false);
    check(p_norm_tree(set.input, -1, dravik::P_norm<double>(0.5)), set, false, false);
  }
}

// The copy on demand, switched off and on, and what it costs in bytes.
TEST(CoverTreeLayout, TheCopyCanBeMadeAtOnceOrSwitchedOff) {
  tree_type t(uniform_records(3000, 6, 21));
  const std::size_t bare = t.memory_bytes();
  // Nodes, records, child lists and packed values: well above the raw values.
  EXPECT_GT(bare, 3000u * 6 * sizeof(double) * 2);
  EXPECT_TRUE(t.prepare_search());
  EXPECT_TRUE(tree_probe::has_coordinates(t));
  // The index holds the values once more.
  EXPECT_GT(t.memory_bytes(), bare + 3000u * 6 * sizeof(double));
  const records queries = uniform_records(30, 6, 22);
  const std::string with_copy = answers(t, queries, 0.4, false);

  t.set_search_copy(false);
  EXPECT_FALSE(t.search_copy());
  EXPECT_FALSE(tree_probe::has_copy(t));
  EXPECT_EQ(t.memory_bytes(), bare);
  EXPECT_FALSE(t.prepare_search());
  tree_probe::earn(t);
  EXPECT_EQ(answers(t, queries, 0.4, false), with_copy);
  EXPECT_FALSE(tree_probe::has_copy(t));

  t.set_search_copy(true);
  EXPECT_TRUE(t.prepare_search());
  EXPECT_EQ(answers(t, queries, 0.4, false), with_copy);
  // Nothing to copy: an empty tree, records of several lengths.
  EXPECT_FALSE(tree_type().prepare_search());
  EXPECT_FALSE(tree_type(records{{1.0}, {1.0, 2.0}}).prepare_search());
}

// The copy holds the records' values at most once: in the coordinate index,
// which keeps them itself, while the walks read the child lists; long
// records it reads where the tree keeps them. What the tree reports counts
// what it holds.
TEST(CoverTreeLayout, TheCopyHoldsTheValuesAtMostOnce) {
  for (const std::size_t dim : {32u, 64u, 65u, 200u}) {
    const std::size_t n = 2000;
    const std::size_t raw = n * dim * sizeof(double);
    tree_type t(uniform_records(n, dim, 31));
    const std::size_t bare = t.memory_bytes();
    ASSERT_TRUE(t.prepare_search());
    EXPECT_EQ(tree_probe::has_coordinates(t), dim <= 64) << dim;
    const std::size_t copy = t.memory_bytes() - bare;
    if (dim <= 64) {
      EXPECT_GT(copy, raw) << dim;
      EXPECT_LT(copy, 2 * raw) << dim;
    } else {
      EXPECT_GT(copy, n * sizeof(double*)) << dim;
      EXPECT_LT(copy, raw / 4) << dim;
    }
  }
}

TEST(CoverTreeLayout, ChangesDropTheCopyAndLaterSearchesSeeThem) {
  std::mt19937 gen(5);
  const records input = grid(400, gen);
  tree_type t(input);
  const records queries = uniform_records(20, 2, 6);
  const auto with_copy = [&] {
    tree_probe::earn(t);
    t.knn(queries[0], 3);
    ASSERT_TRUE(tree_probe::has_copy(t));
  };

  with_copy();
  const std::size_t id = t.insert({100.0, 100.0});
  EXPECT_FALSE(tree_probe::has_copy(t));
  with_copy();
  EXPECT_EQ(t.nn({99.0, 99.0})->ID, id);

  with_copy();
  ASSERT_TRUE(t.erase({100.0, 100.0}));
  EXPECT_FALSE(tree_probe::has_copy(t));
  with_copy();
  EXPECT_NE(t.nn({99.0, 99.0})->ID, id);

  // Erasing many records, each through a fresh copy, then comparing with the
  // live nodes: every later search must see every erasure.
  for (std::size_t i = 0; i < input.size(); i += 3) {
    with_copy();
    EXPECT_TRUE(t.erase(input[i]));
  }
  const std::string live = answers(t, queries, 4.0, true);
  tree_probe::earn(t);
  EXPECT_EQ(live, answers(t, queries, 4.0, false));

  // A failed insertion changes nothing, so a copy made after it is sound too.
  with_copy();
  EXPECT_THROW(t.insert({std::numeric_limits<double>::quiet_NaN(), 0.0}), std::invalid_argument);
  tree_probe::earn(t);
  EXPECT_EQ(live, answers(t, queries, 4.0, false));

  // A record of another length frees the packed values that the walks of
  // the copy read: the copy goes with them, and no other is made.
  with_copy();
  t.insert(record{3.0});
  EXPECT_FALSE(tree_probe::has_copy(t));
  const std::string mixed = answers(t, queries, 4.0, true);
  tree_probe::earn(t);
  EXPECT_EQ(mixed, answers(t, queries, 4.0, false));
  EXPECT_FALSE(tree_probe::has_copy(t));
}

// Long records are not copied: the copy points into the child lists, so it
// must be remade from them after every change, when lists grow, shrink or
// move. Its answers are the live nodes' before and after.
TEST(CoverTreeLayout, TheCopyOfLongRecordsReadsTheChildListsAsTheyAre) {
  const std::size_t dim = 100;
  const records input = uniform_records(900, dim, 41);
  records queries = uniform_records(15, dim, 42);
  for (std::size_t i = 0; i < input.size(); i += 90) queries.push_back(input[i]);
  tree_type t(input);
  const std::size_t bare = t.memory_bytes();
  ASSERT_TRUE(t.prepare_search());
  EXPECT_FALSE(tree_probe::has_coordinates(t));
  // Keys, nodes and a pointer per record: far less than the values.
  EXPECT_LT(t.memory_bytes(), bare + input.size() * dim * sizeof(double) / 4);
  const auto same_as_live = [&](const char* what) {
    tree_probe::earn(t);
    const std::string flat = answers(t, queries, 3.9, false);
    EXPECT_TRUE(tree_probe::has_copy(t)) << what;
    EXPECT_EQ(answers(t, queries, 3.9, true), flat) << what;
  };
  same_as_live("as built");
  // Many insertions near the queries, each after a copy was made: the child
  // lists they join grow and move.
  std::mt19937 gen(43);
  std::normal_distribution<double> shift(0.0, 0.05);
  for (std::size_t i = 0; i < 200; ++i) {
    tree_probe::earn(t);
    t.knn(queries[i % queries.size()], 2);
    ASSERT_TRUE(tree_probe::has_copy(t));
    record r = queries[i % queries.size()];
    for (auto& v : r) v += shift(gen);
    t.insert(r);
  }
  same_as_live("after insertions");
  for (std::size_t i = 0; i < input.size(); i += 2) {
    tree_probe::earn(t);
    t.knn(queries[0], 1);
    ASSERT_TRUE(t.erase(input[i]));
  }
  same_as_live("after erasures");
}

// Equal records form a chain as long as their run. Once the answer holds k of
// them, the rest are exactly as far and cannot change it: the walk must stop
// at the chain instead of following it to its end, and still answer as a scan.
TEST(CoverTreeLayout, SearchesStopAtALongRunOfEqualRecords) {
  records input = uniform_records(300, 2, 9);
  input.insert(input.begin() + 100, 3000, record{0.5, 0.5});
  tree_type t(input);
  const record q{0.5, 0.5001};
  const double d = dravik::Euclidean<double>()(q, record{0.5, 0.5});
  tree_probe::forget(t);
  const auto found = t.knn(q, 10);
  ASSERT_EQ(found.size(), 10u);
  for (const auto& e : found) EXPECT_EQ(e.second, d);
  EXPECT_LT(tree_probe::work(t), 1000u);
  tree_probe::forget(t);
  EXPECT_EQ(t.nn(q)->record(), (record{0.5, 0.5}));
  EXPECT_LT(tree_probe::work(t), 1000u);
  // A range search must still find every one of them.
  EXPECT_EQ(t.rnn(q, 2 * d).size(), 3000u);
}

// rnn on a copy with the coordinate index takes the index's records in range
// and walks only the paths to them. On every kind of tree, with radii that
// fall exactly on stored records, it must give the walk's answer: the same
// nodes in the same order at the same distances. Queries and radii the index
// cannot serve (other lengths, infinities, huge values, radius 0, negative,
// NaN or infinite) must walk and answer as before.
TEST(CoverTreeLayout, RnnByCoordinatesGivesTheWalksAnswer) {
  std::mt19937 gen(41);
  struct data_set {
    std::string name;
    records input;
    std::size_t erase_every;  // erase every such record once built; 0 erases none
  };
  records runs = uniform_records(500, 3, 21);
  for (std::size_t i = 0; i < 400; ++i) {
    const record copy = runs[i % 11];
    runs.insert(runs.begin() + static_cast<std::ptrdiff_t>((7 * i) % runs.size()), copy);
  }
  // Values so small that some squares leave the normal range, and so large
  // that sums of squares overflow (these walk).
  records tiny = uniform_records(400, 2, 22), huge = tiny;
  for (auto& r : tiny)
    for (auto& v : r) v *= 1e-150;
  for (auto& r : huge)
    for (auto& v : r) v *= 1e200;
  const std::vector<data_set> sets = {
      {"uniform 8-d", uniform_records(1200, 8, 23), 0},
      {"uniform 1-d", uniform_records(800, 1, 24), 0},
      {"clustered 3-d", clustered(1500, 3, gen), 0},
      {"grid with ties and equal records", grid(1500, gen), 0},
      {"runs of equal records", runs, 0},
      {"uniform 64-d", uniform_records(400, 64, 25), 0},
      {"clustered 3-d, a third erased", clustered(1500, 3, gen), 3},
      {"grid, half erased", grid(1500, gen), 2},
      {"tiny values", tiny, 0},
      {"huge values", huge, 0},
      {"one record", records{{0.25, 0.5}}, 0},
  };
  const dravik::Euclidean<double> euclidean;
  const double inf = std::numeric_limits<double>::infinity();
  for (const data_set& set : sets) {
    tree_type t(set.input);
    if (set.erase_every != 0) {
      for (std::size_t i = 0; i < set.input.size(); i += set.erase_every) ASSERT_TRUE(t.erase(set.input[i]));
    }
    const std::size_t dim = set.input[0].size();
    // Queries near the records and on them; radii that find a few, many, and
    // some record at exactly the radius.
    records queries = uniform_records(30, dim, 26);
    for (std::size_t i = 0; i < set.input.size(); i += set.input.size() / 30 + 1)
      queries.push_back(set.input[i]);
    std::vector<std::pair<record, double>> cases;
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const record& q = queries[i];
      const record& other = set.input[(i * 37) % set.input.size()];
      const double at_record = euclidean(q, other);
      for (const double r : {at_record, std::nextafter(at_record, inf), 0.05 * std::sqrt(double(dim)),
                             0.3 * std::sqrt(double(dim))}) {
        cases.emplace_back(q, r);
      }
    }
    for (const double r : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), inf, 1e-300}) {
      cases.emplace_back(queries[0], r);
    }
    record shorter(queries[0].begin(), queries[0].end() - 1), longer = queries[0], infinite = queries[0];
    longer.push_back(0.5);
    infinite[0] = inf;
    for (const record& q : {shorter, longer, infinite}) cases.emplace_back(q, 0.5);

    std::vector<std::string> walked;
    // Distances in full: the ID form must carry the very same values.
    const auto entry = [](std::size_t id, double d) {
      char text[40];
      std::snprintf(text, sizeof text, "%zu:%.17g ", id, d);
      return std::string(text);
    };
    const auto as_text = [&entry](const std::vector<tree_type::node_distance>& list) {
      std::string out;
      for (const auto& e : list) out += entry(e.first->ID, e.second);
      return out;
    };
    const auto ids_as_text = [&entry](const std::vector<tree_type::id_distance>& list) {
      std::string out;
      for (const auto& e : list) out += entry(e.first, e.second);
      return out;
    };
    for (const auto& c : cases) {
      tree_probe::forget(t);
      walked.push_back(as_text(t.rnn(c.first, c.second)));
      // The ID form walks here too.
      EXPECT_EQ(ids_as_text(t.rnn_ids(c.first, c.second)), walked.back()) << set.name;
    }
    EXPECT_FALSE(tree_probe::has_copy(t)) << set.name;
    tree_probe::earn(t);
    const auto view = t.read();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const record& q = cases[i].first;
      const double r = cases[i].second;
      EXPECT_EQ(as_text(t.rnn(q, r)), walked[i]) << set.name << ", case " << i;
      EXPECT_EQ(as_text(view.rnn(q, r)), walked[i]) << set.name << ", case " << i;
      EXPECT_EQ(ids_as_text(t.rnn_ids(q, r)), walked[i]) << set.name << ", case " << i;
      EXPECT_EQ(ids_as_text(view.rnn_ids(q, r)), walked[i]) << set.name << ", case " << i;
    }
    // Appended to one list, by the index or by the walk, each answer follows
    // the ones before unchanged.
    std::vector<tree_type::id_distance> appended;
    std::string all;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      view.rnn_ids(cases[i].first, cases[i].second, appended);
      all += walked[i];
    }
    EXPECT_EQ(ids_as_text(appended), all) << set.name;
    EXPECT_TRUE(tree_probe::has_coordinates(t)) << set.name;
  }
}

// Where nearly every query finds records at equal distances, the index can
// only hand them on to the walk: after a trial the copy stops trying it. The
// answers stay the walk's throughout.
TEST(CoverTreeLayout, TheIndexIsDroppedWhereEqualDistancesKeepDecidingTheAnswer) {
  std::mt19937 gen(31);
  const records on_grid = grid(1500, gen);
  const records spread = uniform_records(1500, 2, 14);
  for (const records* input : {&on_grid, &spread}) {
    tree_type t(*input);
    const records queries(input->begin(), input->begin() + 120);
    const std::string live = answers(t, queries, 1.5, true);
    tree_probe::earn(t);
    EXPECT_EQ(live, answers(t, queries, 1.5, false));
    EXPECT_EQ(tree_probe::tries_coordinates(t), input == &spread);
  }
}

// In many dimensions boxes rule out little: records of more than 64 values
// get the copy but no coordinate index, and the walk answers.
TEST(CoverTreeLayout, LongRecordsGetNoCoordinateIndex) {
  for (const std::size_t dim : {64u, 65u}) {
    const records input = uniform_records(300, dim, 12);
    const records queries = uniform_records(10, dim, 13);
    tree_type t(input);
    const std::string live = answers(t, queries, 3.0, true);
    tree_probe::earn(t);
    EXPECT_EQ(live, answers(t, queries, 3.0, false)) << dim;
    EXPECT_TRUE(tree_probe::has_copy(t)) << dim;
    EXPECT_EQ(tree_probe::has_coordinates(t), dim <= 64) << dim;
  }
}

// Records of different lengths are not packed, so no copy is made; the
// searches stay with the nodes and keep answering.
TEST(CoverTreeLayout, NoCopyWithoutPackedValues) {
  tree_type t(records{{0.0}, {1.0, 1.0}, {2.0}});
  tree_probe::earn(t);
  EXPECT_EQ(t.knn({1.0}, 3).size(), 3u);
  EXPECT_FALSE(tree_probe::has_copy(t));
}

}  // namespace
