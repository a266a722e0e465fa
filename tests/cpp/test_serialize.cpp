/*
 * Saves trees and matrices, loads them again and demands that the copy match the original in
 * structure, IDs, answers and bytes, then damages what was saved and expects a refusal. Data takes
 * two routes: tree_bytes and tree_from go through a byte stream, while save_state and
 * load_tree_state go through a tree_state whose arrays a test can edit one at a time. Refusals
 * arrive as std::invalid_argument, and error_of turns them into text so that a test can check the
 * reason as well as the throw.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <dravik/serialize.hpp>

#include "support/tree_builders.hpp"

namespace {

using dravik_test::EuclideanTree;
using dravik_test::Record;
using Records = std::vector<Record>;

// Two trees with equal strings were saved alike down to the last byte, so the tests also use this
// as a strict equality check beside operator==.
std::string tree_bytes(const EuclideanTree& t) {
  std::ostringstream out;
  dravik::save(out, t);
  return out.str();
}

// Exceptions from loading pass through to the caller, which error_of and the damaged-stream tests
// rely on.
std::unique_ptr<EuclideanTree> tree_from(const std::string& bytes) {
  std::istringstream in(bytes);
  return dravik::load_tree<Record, dravik::Euclidean<double>>(in);
}

std::string printed(const EuclideanTree& t) {
  return dravik_test::capture_stdout([&] { t.print(); });
}

// Nodes of two trees are different objects, so results are reduced to IDs and distances, which can
// be compared across trees. The order of the answer is kept and counts in the comparison.
std::vector<std::pair<std::size_t, double>> knn_ids(const EuclideanTree& t, const Record& q, unsigned k) {
  std::vector<std::pair<std::size_t, double>> out;
  for (const auto& [node, d] : t.knn(q, k)) out.emplace_back(node->ID, d);
  return out;
}

// A tree whose every later behaviour must match after a round trip.
struct TreeCase {
  const char* name;
  // Builds a fresh tree at each call, so a test may change its tree without affecting another
  // case.
  std::function<std::unique_ptr<EuclideanTree>()> make;
};

std::vector<TreeCase> tree_cases() {
  return {
      {"empty", [] { return std::make_unique<EuclideanTree>(7); }},
      {"emptied by erasure",
       [] {
         // Holds no record now but has held one, unlike the case above, so the insert at the end
         // of the round-trip test starts from a used tree.
         auto t = std::make_unique<EuclideanTree>(Records{{1.0, 2.0}});
         t->erase({1.0, 2.0});
         return t;
       }},
      {"uniform", [] { return std::make_unique<EuclideanTree>(dravik_test::uniform_records(400, 3, 1), 4); }},
      {"blobs after erasures",
       [] {
         auto records = dravik_test::blob_records(300, 2, 4, 2);
         auto t = std::make_unique<EuclideanTree>(records);
         // Removes records 0, 3, ... 297, which is 100 of the 300, so the surviving IDs have gaps.
         for (std::size_t i = 0; i < records.size(); i += 3) t->erase(records[i]);
         return t;
       }},
      // Few IDs left below the next one: loading indexes them without the dense table.
      {"mostly erased",
       [] {
         auto records = dravik_test::uniform_records(400, 2, 6);
         auto t = std::make_unique<EuclideanTree>(records);
         // Keeps the records whose index is a multiple of 9, which is 45 of 400.
         for (std::size_t i = 0; i < records.size(); ++i) {
           if (i % 9 != 0) t->erase(records[i]);
         }
         return t;
       }},
      {"records of different lengths",
       [] {
         // Lengths 1, 2, 0, 3 and 1: the empty record must come back as a record of its own and
         // not as a missing one.
         return std::make_unique<EuclideanTree>(Records{{0.0}, {1.0, 2.0}, {}, {3.0, -1.0, 4.0}, {0.5}});
       }},
      {"chain of equal records",
       [] { return std::make_unique<EuclideanTree>(Records(2000, Record{1.5, 1.5})); }},
  };
}

TEST(SerializeTree, RoundTripKeepsStructureIdsAndAnswers) {
  for (const TreeCase& c : tree_cases()) {
    SCOPED_TRACE(c.name);
    auto original = c.make();
    // Declared outside the lambda so that only saving and loading run on the small stack; the
    // comparisons below use the ordinary one.
    std::unique_ptr<EuclideanTree> copy;
    // The walks are iterative: a deep chain must not need a deep stack.
    dravik_test::run_on_small_stack([&] { copy = tree_from(tree_bytes(*original)); });
    EXPECT_TRUE(*copy == *original);
    EXPECT_EQ(printed(*copy), printed(*original));
    EXPECT_EQ(copy->to_json(), original->to_json());
    EXPECT_EQ(copy->size(), original->size());
    EXPECT_EQ(copy->get_truncate_level(), original->get_truncate_level());
    // Every ID finds the same record, or none, in both (each case stays below 2100 IDs).
    const auto lookup = [](const EuclideanTree& t, std::size_t id) {
      // An absent ID throws, which becomes (false, empty record). The flag keeps that apart from a
      // stored record that is itself empty, as one case has.
      try {
        return std::make_pair(true, t[id]);
      } catch (const std::runtime_error&) {
        return std::make_pair(false, Record{});
      }
    };
    for (std::size_t id = 0; id < 2100; ++id)
      EXPECT_EQ(lookup(*copy, id), lookup(*original, id)) << "ID " << id;
    // Saving the copy must give the original's bytes, so a second round trip would lose nothing
    // either.
    EXPECT_EQ(tree_bytes(*copy), tree_bytes(*original));
    for (const Record& q : {Record{0.2, 0.1}, Record{5.0, -3.0, 1.0}, Record{1.5, 1.5}}) {
      EXPECT_EQ(knn_ids(*copy, q, 5), knn_ids(*original, q, 5));
    }
    // This changes both trees, so it comes after the comparisons of the untouched state. Equal
    // return values and equal bytes afterwards show that the copy also goes on as the original
    // does.
    EXPECT_EQ(copy->insert({9.0, 9.0}), original->insert({9.0, 9.0}));
    EXPECT_TRUE(*copy == *original);
    EXPECT_EQ(tree_bytes(*copy), tree_bytes(*original));
  }
}

TEST(SerializeMatrix, RoundTripKeepsRecordsAndDistancesToTheBit) {
  dravik::Matrix<Record, dravik::Euclidean<double>> euclidean(
      Records{{0.1}, {1.0, 2.0}, {}, {3.3, -1.0, 4.0}});
  dravik::Matrix<Record, dravik::Manhatten<double>> manhatten(dravik_test::uniform_records(30, 4, 3));
  // Changed after construction, so the round trip covers an edited matrix as well as freshly built
  // ones.
  manhatten.erase(4);
  manhatten.set(7, {0.5, 0.25, -1.0, 2.0});
  dravik::Matrix<Record, dravik::P_norm<double>> p_norm(dravik_test::uniform_records(20, 3, 4),
                                                        dravik::P_norm<double>(3.5));
  // Without records there is nothing to compare but the size and the distance function, whose
  // parameter 0.75 must still return.
  dravik::Matrix<Record, dravik::P_norm<double>> empty(dravik::P_norm<double>(0.75));
  const auto check = [](const auto& m) {
    using M = std::decay_t<decltype(m)>;
    std::stringstream io;
    dravik::save(io, m);
    const M copy = dravik::load_matrix<Record, typename M::distance_type>(io);
    // An assertion, because the loops below index the copy up to the size of m.
    ASSERT_EQ(copy.size(), m.size());
    // The function is compared by its effect on two fixed records, which works for the empty
    // matrix and needs no access to the parameters.
    EXPECT_EQ(copy.get_distance_function().operator()(Record{0.0, 0.0}, Record{1.0, 2.0}),
              m.get_distance_function()(Record{0.0, 0.0}, Record{1.0, 2.0}));
    for (std::size_t i = 0; i < m.size(); ++i) {
      EXPECT_EQ(copy[i], m[i]);
      for (std::size_t j = 0; j < m.size(); ++j) {
        const double a = copy(i, j), b = m(i, j);
        // Comparing bytes tells -0.0 from 0.0 and accepts equal NaNs, neither of which == on
        // doubles would do.
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << i << ", " << j;
      }
    }
  };
  check(euclidean);
  check(manhatten);
  check(p_norm);
  check(empty);
}

// Other exception types pass through and fail the test. The text for no exception contains none of
// the expected messages, so a load that wrongly succeeds fails the search too.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no error";
}

TEST(SerializeTree, FaultyStatesAreRefusedWithTheirReason) {
  EuclideanTree t(dravik_test::uniform_records(50, 2, 5));
  const dravik::tree_state good = dravik::save_state(t);
  struct Fault {
    const char* expected;
    std::function<void(dravik::tree_state&)> damage;
  };
  // Each entry pairs a fragment of the message with the change that must cause it. Records have
  // two values, so value 12 belongs to record 6. Swapping offsets 4 and 6 gives 0, 2, 6, 4, a
  // decrease at record 2. The root's -0.0 equals 0.0 under ==, so its refusal needs a check that
  // sees the sign.
  const std::vector<Fault> faults = {
      {"2 parent indices for 50", [](auto& s) { s.parents.resize(2); }},
      {"first node is the root", [](auto& s) { s.parents[0] = 0; }},
      {"node 3 has parent index 3", [](auto& s) { s.parents[3] = 3; }},
      {"node 3 has parent index -1", [](auto& s) { s.parents[3] = -1; }},
      {"node 4 has level", [](auto& s) { s.levels[4] = std::numeric_limits<std::int32_t>::min(); }},
      {"appears twice", [](auto& s) { s.ids[5] = s.ids[6]; }},
      {"not below the next ID", [](auto& s) { s.next_id = s.ids[9]; }},
      {"beyond the limit", [](auto& s) { s.next_id = ~std::uint64_t(0); }},
      {"parent distance of node 8 does not match", [](auto& s) { s.parent_dists[8] *= 0.5; }},
      {"root's parent distance", [](auto& s) { s.parent_dists[0] = -0.0; }},
      {"parent distance of node", [](auto& s) { s.records.values[12] += 1e-9; }},
      {"decrease at record 2", [](auto& s) { std::swap(s.records.offsets[2], s.records.offsets[3]); }},
      {"last record offset", [](auto& s) { s.records.values.pop_back(); }},
      {"record value 7 is not finite", [](auto& s) { s.records.values[7] = std::nan(""); }},
      {"node 6 has bound nan", [](auto& s) { s.bounds[6] = std::nan(""); }},
      {"node 6 has bound -1", [](auto& s) { s.bounds[6] = -1; }},
      {"the bound of node 0 is below the distance", [](auto& s) { s.bounds[0] = s.parent_dists[1] * 0.5; }},
      {"root and must have -1",
       [](auto& s) {
         // Two faults at once: the expected text shows that the root's parent is judged before its
         // level, which alone gives the message of the next entry.
         s.levels[0] = 5000;
         s.parents[0] = 1;
       }},
      {"node 0 has level 5000", [](auto& s) { s.levels[0] = 5000; }},
      {"takes 0 parameter(s)", [](auto& s) { s.distance_parameters.push_back(2.0); }},
  };
  for (const Fault& f : faults) {
    // A new copy for each fault, so that the damage does not pile up and hide the reason under
    // test.
    dravik::tree_state s = good;
    f.damage(s);
    const std::string message =
        error_of([&] { dravik::load_tree_state<Record, dravik::Euclidean<double>>(s); });
    EXPECT_NE(message.find(f.expected), std::string::npos) << f.expected << " / " << message;
  }
}

// State `s` with its nodes in breadth-first order: parents still come
// first, but a subtree no longer fills a run of positions.
dravik::tree_state breadth_first(const dravik::tree_state& s) {
  const std::size_t n = s.ids.size();
  std::vector<std::vector<std::size_t>> kids(n);
  // Starts at 1 because the root's parent is -1, which the cast would turn into a huge index.
  for (std::size_t c = 1; c < n; ++c) kids[static_cast<std::size_t>(s.parents[c])].push_back(c);
  // The list serves as its own queue: it grows while the loop below walks it, so that loop uses an
  // index and reads the size anew. Pre-order parents -1, 0, 1, 0 give the order 0, 1, 3, 2.
  std::vector<std::size_t> order{0};
  for (std::size_t k = 0; k < order.size(); ++k)
    order.insert(order.end(), kids[order[k]].begin(), kids[order[k]].end());
  // The inverse of order, from old position to new. In the example it is 0, 1, 3, 2, and the
  // parents become -1, 0, 0, 1.
  std::vector<std::int64_t> position(n);
  for (std::size_t k = 0; k < n; ++k) position[order[k]] = static_cast<std::int64_t>(k);
  dravik::tree_state out;
  out.distance_parameters = s.distance_parameters;
  out.truncate = s.truncate;
  out.next_id = s.next_id;
  for (std::size_t u : order) {
    out.ids.push_back(s.ids[u]);
    out.parents.push_back(u == 0 ? -1 : position[static_cast<std::size_t>(s.parents[u])]);
    out.levels.push_back(s.levels[u]);
    out.parent_dists.push_back(s.parent_dists[u]);
    out.bounds.push_back(s.bounds[u]);
    out.records.append(s.records.record(u));
  }
  return out;
}

// Saving writes pre-order, which loading walks fastest; a state in another
// order that keeps parents first is loaded and checked alike.
TEST(SerializeTree, StatesOutOfPreOrderLoadAndAreChecked) {
  auto records = dravik_test::blob_records(300, 2, 4, 2);
  EuclideanTree t(records);
  for (std::size_t i = 0; i < records.size(); i += 5) t.erase(records[i]);
  const dravik::tree_state shuffled = breadth_first(dravik::save_state(t));
  // Guards the test itself: if the reordering changed nothing, only pre-order would be loaded
  // below.
  ASSERT_NE(shuffled.parents, dravik::save_state(t).parents);
  const auto copy = dravik::load_tree_state<Record, dravik::Euclidean<double>>(shuffled);
  EXPECT_TRUE(*copy == t);
  EXPECT_EQ(tree_bytes(*copy), tree_bytes(t));

  // The root's bound just short of its farthest record, which lies deep down.
  dravik::tree_state damaged = shuffled;
  // Every other node descends from the root, so the root's exact bound is the greatest distance
  // from record 0 to the rest. breadth_first keeps the root in front.
  double farthest = 0;
  for (std::size_t u = 1; u < damaged.ids.size(); ++u) {
    farthest =
        std::max(farthest, t.get_distance_function()(damaged.records.record(0), damaged.records.record(u)));
  }
  damaged.bounds[0] = farthest * 0.999;
  EXPECT_NE(error_of([&] {
              dravik::load_tree_state<Record, dravik::Euclidean<double>>(damaged);
            }).find("the bound of node 0 is below"),
            std::string::npos);
}

// A chain: records 0 .. n-1 on a line, each node the child of the one before,
// every bound exact. Each reach, rounded up, exceeds its exact bound by an ulp,
// so no subtree settles by its children alone; checking must still take about
// linear time (it took minutes at 64k nodes), and the tree must answer right.
TEST(SerializeTree, ChainStatesLoadInNearLinearTime) {
  const std::size_t n = 100000;
  dravik::tree_state s;
  s.next_id = n;
  // Node i is at point i, so its parent is 1 away and its farthest descendant, node n - 1, is n -
  // 1 - i away: 99999 for the root and 0 for the last node.
  for (std::size_t i = 0; i < n; ++i) {
    s.ids.push_back(i);
    s.parents.push_back(std::int64_t(i) - 1);
    s.levels.push_back(0);
    s.parent_dists.push_back(i == 0 ? 0.0 : 1.0);
    s.bounds.push_back(double(n - 1 - i));
    s.records.append(Record{double(i)});
  }
  const auto t = dravik::load_tree_state<Record, dravik::Euclidean<double>>(s);
  ASSERT_EQ(t->size(), n);
  // Points 4321 and 4322 are 0.25 and 0.75 away, and the next, 4320, is 1.25 away, so the answer
  // has no ties. IDs equal positions here.
  const auto near = knn_ids(*t, {4321.25}, 2);
  ASSERT_EQ(near.size(), 2u);
  EXPECT_EQ(near[0].first, 4321u);
  EXPECT_EQ(near[1].first, 4322u);
  // From 99999.5 the last two records are 0.5 and 1.5 away; the third, at 2.5, is outside the
  // radius.
  EXPECT_EQ(t->rnn({double(n) - 0.5}, 2.0).size(), 2u);
  // A bound that falls short is still refused.
  s.bounds[n - 3] = 1.5;
  // The farthest descendant of node n - 3 is 2 away, so 1.5 covers its child at distance 1 but not
  // its grandchild.
  EXPECT_NE(error_of([&] {
              dravik::load_tree_state<Record, dravik::Euclidean<double>>(s);
            }).find("the bound of node " + std::to_string(n - 3) + " is below"),
            std::string::npos);
}

// Bounds made while records of several lengths were stored measure nothing
// once those records are erased; the state of such a tree must load and stay
// exact.
TEST(SerializeTree, TreesErasedBackToOneLengthLoad) {
  auto records = dravik_test::uniform_records(300, 3, 12);
  EuclideanTree t(records);
  const Records odd{{9.0}, {0.5, 0.5}, {4.0, 4.0, 4.0, 4.0}};
  // Lengths 1, 2 and 4 beside the 300 records of length 3, so the tree holds mixed lengths until
  // the erasures.
  t.insert(odd);
  for (const Record& r : odd) ASSERT_TRUE(t.erase(r));
  const auto copy = tree_from(tree_bytes(t));
  EXPECT_TRUE(*copy == t);
  const dravik::Euclidean<double> dist;
  for (std::size_t i = 0; i < 40; ++i) {
    const Record q{records[i][0] + 0.01, records[i][1], records[i][2] - 0.02};
    // A plain scan over all records gives the expected distances. They are compared with ==, so
    // the tree must compute exactly the values that dist gives, not merely close ones.
    std::vector<double> all;
    for (const Record& r : records) all.push_back(dist(r, q));
    std::sort(all.begin(), all.end());
    const auto got = copy->knn(q, 5);
    ASSERT_EQ(got.size(), 5u);
    for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(got[j].second, all[j]);
  }
}

TEST(SerializeStream, ForeignAndMismatchedStreamsAreRefused) {
  std::stringstream matrix_stream;
  dravik::save(matrix_stream, dravik::Matrix<Record, dravik::P_norm<double>>(Records{{1.0}}));
  const std::string matrix_bytes = matrix_stream.str();
  // A matrix stream offered as a tree fails on its leading mark, before its contents could be
  // misread as nodes.
  EXPECT_NE(error_of([&] { tree_from(matrix_bytes); }).find("wrong magic"), std::string::npos);
  std::istringstream as_euclidean(matrix_bytes);
  EXPECT_NE(error_of([&] {
              dravik::load_matrix<Record, dravik::Euclidean<double>>(as_euclidean);
            }).find("saved with distance P_norm"),
            std::string::npos);
  std::string newer = tree_bytes(EuclideanTree(Records{{1.0}}));
  // The version number is read from byte 8 on, as the expected message shows, so this byte alone
  // makes the stream look newer.
  newer[8] = 9;
  EXPECT_NE(error_of([&] { tree_from(newer); }).find("version 9"), std::string::npos);
  EXPECT_NE(error_of([&] { tree_from(""); }).find("truncated"), std::string::npos);
}

// Every prefix and many byte flips of a small tree's stream: each load either
// throws std::invalid_argument or gives a tree that works. Under the sanitizers
// this catches reads past the end, overflows and leaks.
TEST(SerializeStream, DamagedStreamsOnlyEverThrow) {
  auto records = dravik_test::blob_records(40, 2, 3, 6);
  EuclideanTree t(records);
  t.erase(records[5]);
  const std::string bytes = tree_bytes(t);
  // Stops one short of the whole stream, which would load. Losing even the last byte must be
  // noticed.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_THROW(tree_from(bytes.substr(0, n)), std::invalid_argument) << "prefix " << n;
  }
  // The fixed seed makes a failing trial repeatable.
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> at(0, bytes.size() - 1);
  std::uniform_int_distribution<int> bit(0, 7);
  std::size_t loaded = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    std::string damaged = bytes;
    // One, two or three flips by turns. Two flips can hit the same bit and cancel, which leaves a
    // good stream.
    for (int flips = 1 + trial % 3; flips-- > 0;) damaged[at(rng)] ^= static_cast<char>(1 << bit(rng));
    std::unique_ptr<EuclideanTree> u;
    // Only std::invalid_argument counts as a refusal; anything else, such as a failed huge
    // allocation, escapes and fails the test.
    try {
      u = tree_from(damaged);
    } catch (const std::invalid_argument&) {
      continue;
    }
    ++loaded;
    (void)dravik_test::capture_stdout([&] { u->print(); });
    (void)u->to_json();
    (void)u->knn({0.0, 0.0}, 4);
    (void)u->rnn({1.0, 1.0}, 3.0);
    // Changing the tree follows the read-only calls. Damage may have altered stored values, so a
    // record may not be found, and the result of erase is ignored.
    u->insert({0.25, 0.5});
    for (std::size_t i = 0; i < records.size(); i += 4) u->erase(records[i]);
  }
  // Flips in levels and truncate leave a consistent tree; the rest is refused.
  EXPECT_GT(loaded, 0u);
  // Both limits matter: with no tree loaded the calls above would never run, and with all loaded
  // nothing would have been refused.
  EXPECT_LT(loaded, 3000u);
}

}  // namespace
