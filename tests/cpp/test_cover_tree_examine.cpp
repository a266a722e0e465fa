/*
 * Checks the operations that look into a cover tree without changing it: the printed drawing and
 * level list, the JSON text, the covering check, the record list, equality, and the distances by
 * ID and by record. Small trees are compared with text and numbers worked out by hand, and trees
 * thinned by random erasures with a scan over the public nodes. Two fixtures assert the tree's
 * shape before each test, since the expected values hold for that shape alone. The last two tests
 * run the operations on a very deep chain with little stack, and beside threads that insert and
 * erase.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dravik/cover_tree.hpp>

#include "support/tree_builders.hpp"

using dravik_test::capture_stdout;
using dravik_test::child_ids;
using dravik_test::EuclideanTree;
using dravik_test::Record;
using dravik_test::TreeNode;

namespace {

// Both arrays keep their line breaks when there is nothing to list, so the text of an empty tree
// still parses as JSON.
const std::string kEmptyJson = "{\n\"nodes\": [\n],\n\"edges\": [\n]}\n";

// Returns the message so that the caller can compare it. If nothing is thrown, the failure is
// recorded without ending the test and the empty string goes back; an exception of another type is
// not caught here and passes on to the caller.
std::string expect_runtime_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  ADD_FAILURE() << "no std::runtime_error";
  return "";
}

// The node holding `id`, found through the public tree structure.
const TreeNode* node_of(const EuclideanTree& tree, std::size_t id) {
  std::vector<const TreeNode*> stack;
  if (tree.root() != nullptr) stack.push_back(tree.root());
  while (!stack.empty()) {
    const TreeNode* n = stack.back();
    stack.pop_back();
    if (n->ID == id) return n;
    stack.insert(stack.end(), n->children.begin(), n->children.end());
  }
  return nullptr;
}

TEST(CoverTreeInspect, EmptyTree) {
  EuclideanTree tree;
  EXPECT_EQ(capture_stdout([&] { tree.print(); }), "Empty tree\n");
  bool covering = false;
  EXPECT_EQ(capture_stdout([&] { covering = tree.check_covering(); }), "");
  EXPECT_TRUE(covering);
  EXPECT_EQ(tree.level_size(), 0);
  // Starts with an entry so that the emptiness check below proves the call returned an empty map,
  // not that the variable was left alone.
  std::map<int, unsigned> levels{{1, 1}};
  EXPECT_EQ(capture_stdout([&] { levels = tree.print_levels(); }), "");
  EXPECT_TRUE(levels.empty());
  EXPECT_EQ(tree.to_json(), kEmptyJson);
  EXPECT_TRUE(tree.to_vector().empty());
  EXPECT_EQ(tree.root(), nullptr);
  EXPECT_NE(expect_runtime_error([&] { tree.distance({1.0}, {2.0}); }).find("empty"), std::string::npos);
  EXPECT_EQ(expect_runtime_error([&] { tree.distance_by_id(0, 0); }), "tree has no such ID: 0");

  EuclideanTree other_empty(5);
  EuclideanTree one(std::vector<Record>{{1.0}});
  EXPECT_TRUE(tree == other_empty);
  EXPECT_FALSE(tree == one);
  EXPECT_FALSE(one == tree);
}

TEST(CoverTreeInspect, SingleNode) {
  EuclideanTree tree(std::vector<Record>{{1.0, 2.0}});
  EXPECT_EQ(capture_stdout([&] { tree.print(); }), "(0)\n");
  std::map<int, unsigned> levels;
  EXPECT_EQ(capture_stdout([&] { levels = tree.print_levels(); }), "level: 0,  node ID: 0,  child ids: \n");
  EXPECT_EQ(levels, (std::map<int, unsigned>{{0, 1}}));
  EXPECT_EQ(tree.to_json(),
            "{\n"
            "\"nodes\": [\n"
            "{ \"id\":0, \"values\":[ 1.000000,2.000000 ]}\n"
            "],\n"
            "\"edges\": [\n"
            "]}\n");
  EXPECT_EQ(tree.level_size(), 0);
  // With one node, both records have that node as their nearest, so the result is 0 however far
  // apart the arguments are.
  EXPECT_EQ(tree.distance({5.0, 5.0}, {-1.0, 0.0}), 0.0);
}

class FiveNodeTree : public ::testing::Test {
 protected:
  // The order of the assertions matters: the root is checked for null and its two children are
  // confirmed before they are indexed. A fatal failure here keeps GoogleTest from running the test
  // body against a tree of another shape.
  void SetUp() override {
    const TreeNode* root = tree.root();
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->ID, 0u);
    ASSERT_EQ(child_ids(root), (std::vector<std::size_t>{1, 2}));
    ASSERT_EQ(child_ids(root->children[0]), (std::vector<std::size_t>{3, 4}));
    ASSERT_TRUE(root->children[1]->children.empty());
  }
  // Built together with the fixture object, before SetUp runs, so each test gets a fresh tree and
  // may change it.
  EuclideanTree tree{dravik_test::five_node_records()};
};

// Children are drawn in stored order, 1 before 2. The bar in front of 3 and 4 is there because
// their parent 1 still has a sibling to come below it; nothing follows 2, so it gets the corner.
TEST_F(FiveNodeTree, PrintDrawsTheWorkedExample) {
  EXPECT_EQ(capture_stdout([&] { tree.print(); }),
            "(0)\n"
            " \u251c\u2500\u2500(1)\n"
            " |   \u251c\u2500\u2500(3)\n"
            " |   \u2514\u2500\u2500(4)\n"
            " \u2514\u2500\u2500(2)\n");
  // The box-drawing characters are UTF-8: a space and three characters, ten bytes.
  EXPECT_EQ(std::string(" \u2514\u2500\u2500").size(), 10u);
  // Holds only if the compiler reads this source as UTF-8 and encodes narrow strings the same way;
  // otherwise the expected drawings could not be trusted to match byte for byte.
  EXPECT_EQ(std::string(" \u2514\u2500\u2500"), " └──");
}

// The walk pops the child pushed last, so siblings come out in reverse: 0, then 2 before 1, then 4
// before 3. The child ids within a line keep their stored order.
TEST_F(FiveNodeTree, PrintLevelsFollowsTheStackWalk) {
  std::map<int, unsigned> levels;
  EXPECT_EQ(capture_stdout([&] { levels = tree.print_levels(); }),
            "level: 0,  node ID: 0,  child ids: 1, 2, \n"
            "level: -1,  node ID: 2,  child ids: \n"
            "level: -1,  node ID: 1,  child ids: 3, 4, \n"
            "level: -2,  node ID: 4,  child ids: \n"
            "level: -2,  node ID: 3,  child ids: \n");
  // Maps each level to its number of nodes; 2 + 2 + 1 accounts for all five.
  EXPECT_EQ(levels, (std::map<int, unsigned>{{-2, 2}, {-1, 2}, {0, 1}}));
  EXPECT_EQ(tree.level_size(), 0);
}

TEST_F(FiveNodeTree, JsonListsNodesAndEdgesInStackWalkOrder) {
  EXPECT_EQ(tree.to_json(),
            "{\n"
            "\"nodes\": [\n"
            "{ \"id\":0, \"values\":[ 0.000000 ]},\n"
            "{ \"id\":2, \"values\":[ -0.900000 ]},\n"
            "{ \"id\":1, \"values\":[ 0.500000 ]},\n"
            "{ \"id\":4, \"values\":[ 0.300000 ]},\n"
            "{ \"id\":3, \"values\":[ 0.700000 ]}\n"
            "],\n"
            "\"edges\": [\n"
            "{ \"source\":0, \"target\":2, \"distance\":0.900000},\n"
            "{ \"source\":0, \"target\":1, \"distance\":0.500000},\n"
            "{ \"source\":1, \"target\":4, \"distance\":0.200000},\n"
            "{ \"source\":1, \"target\":3, \"distance\":0.200000}\n"
            "]}\n");
}

// The formatter's text goes into the JSON as it is, so the formatter must supply the quotes
// itself. Each record here has one value, hence "1".
TEST_F(FiveNodeTree, JsonWithACustomFormatter) {
  const std::string json =
      tree.to_json([](const Record& r) { return "\"" + std::to_string(r.size()) + "\""; });
  EXPECT_NE(json.find("{ \"id\":2, \"values\":\"1\"},\n"), std::string::npos);
  // A formatter that throws leaves to_json with no lock held: the exclusive
  // insert that follows would otherwise never return.
  EXPECT_THROW(tree.to_json([](const Record&) -> std::string { throw std::logic_error("formatter"); }),
               std::logic_error);
  EXPECT_EQ(tree.insert(Record{0.1}), 5u);
  EXPECT_EQ(tree.size(), 6u);
}

TEST_F(FiveNodeTree, CoveringHolds) {
  bool covering = false;
  EXPECT_EQ(capture_stdout([&] { covering = tree.check_covering(); }), "");
  EXPECT_TRUE(covering);
}

TEST(CoverTreeInspect, JsonEdgeOfRootFourAndChildSeven) {
  EuclideanTree tree;
  // IDs of erased records are not given out again. Four inserts and four erases use up 0 to 3, so
  // the next record gets 4 although the tree is empty by then.
  for (int i = 0; i < 4; ++i) tree.insert(Record{5.0, 5.0});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tree.erase(Record{5.0, 5.0}));
  ASSERT_EQ(tree.insert(Record{0.0, 0.0}), 4u);
  ASSERT_EQ(tree.insert(Record{3.0, 0.0}), 5u);  // the new root, above 4
  ASSERT_TRUE(tree.erase(Record{3.0, 0.0}));     // 4 takes the root's place and level
  // Inserted and erased only to use up ID 6, so that the child that stays becomes 7. Its distance
  // from the root is the square root of 2, printed below as 1.414214.
  ASSERT_EQ(tree.insert(Record{0.0, 0.5}), 6u);
  ASSERT_TRUE(tree.erase(Record{0.0, 0.5}));
  ASSERT_EQ(tree.insert(Record{1.0, 1.0}), 7u);
  ASSERT_EQ(tree.root()->ID, 4u);
  ASSERT_EQ(child_ids(tree.root()), (std::vector<std::size_t>{7}));
  EXPECT_EQ(tree.to_json(),
            "{\n"
            "\"nodes\": [\n"
            "{ \"id\":4, \"values\":[ 0.000000,0.000000 ]},\n"
            "{ \"id\":7, \"values\":[ 1.000000,1.000000 ]}\n"
            "],\n"
            "\"edges\": [\n"
            "{ \"source\":4, \"target\":7, \"distance\":1.414214}\n"
            "]}\n");
}

TEST(CoverTreeInspect, JsonWritesNonFiniteValuesAsPythonDoes) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The two writers have separate expected columns so that each is checked by itself. The finite
  // cases fix the format at six decimals without an exponent: 1e20 is written out in full, 2.5e-7
  // rounds to 0.000000, and negative zero keeps its sign.
  struct Case {
    double value;
    std::string record_text, distance_text;
  } cases[] = {
      {nan, "NaN", "NaN"},
      {-nan, "NaN", "NaN"},
      {inf, "Infinity", "Infinity"},
      {-inf, "-Infinity", "-Infinity"},
      {std::sqrt(2.0), "1.414214", "1.414214"},
      {-0.0, "-0.000000", "-0.000000"},
      {1e20, "100000000000000000000.000000", "100000000000000000000.000000"},
      {2.5e-7, "0.000000", "0.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record_text);
    EXPECT_EQ(dravik::detail::json_record_value(c.value), c.record_text);
    EXPECT_EQ(dravik::detail::json_distance(c.value), c.distance_text);
  }
  EXPECT_EQ(dravik::detail::default_record_format(Record{}), "[  ]");
}

TEST(CoverTreeInspect, CoveringViolationsAfterErasingTheRoot) {
  // Each outer record is 0.9 from the first, within the root's covering distance of 1. They lie
  // about 1.27 or 1.8 from each other, beyond the 0.5 that a node at level -1 covers, so all four
  // become children of the root.
  EuclideanTree tree({{0.0, 0.0}, {0.9, 0.0}, {-0.9, 0.0}, {0.0, 0.9}, {0.0, -0.9}});
  ASSERT_EQ(child_ids(tree.root()), (std::vector<std::size_t>{1, 2, 3, 4}));
  bool covering = false;
  EXPECT_EQ(capture_stdout([&] { covering = tree.check_covering(); }), "");
  EXPECT_TRUE(covering);

  // The last leaf, 4, replaces the root at level 0 and adopts 1, 2 and 3, all
  // farther than its covering distance 1.
  ASSERT_TRUE(tree.erase(Record{0.0, 0.0}));
  ASSERT_EQ(tree.root()->ID, 4u);
  ASSERT_EQ(child_ids(tree.root()), (std::vector<std::size_t>{1, 2, 3}));
  // Node 4 is at (0, -0.9). Nodes 1 and 2 are sqrt(0.81 + 0.81) = 1.27279 away and node 3 is 1.8
  // away, all above 2^0 = 1, so each gives one line.
  EXPECT_EQ(capture_stdout([&] { covering = tree.check_covering(); }),
            "covering ill here (4) --> (1) dist < covdist 1.27279 < 1 level:0\n"
            "covering ill here (4) --> (2) dist < covdist 1.27279 < 1 level:0\n"
            "covering ill here (4) --> (3) dist < covdist 1.8 < 1 level:0\n");
  EXPECT_FALSE(covering);
}

// After random erasures, the reported pairs are exactly those out of covering
// distance, and the text does not depend on std::cout's flags.
TEST(CoverTreeInspect, CoveringReportMatchesABruteForceScan) {
  const dravik::Euclidean<double> euclidean;
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const auto records = dravik_test::uniform_records(300, 2, seed);
    EuclideanTree tree(records);
    std::mt19937 rng(seed);
    // An index can be drawn twice, so the result of erase is not asserted. At most 120 of the 300
    // records go, which leaves a root for the scan below.
    for (int i = 0; i < 120; ++i)
      tree.erase(records[std::uniform_int_distribution<std::size_t>(0, 299)(rng)]);

    // A multiset leaves the order of the lines open but still notices a line reported twice.
    std::multiset<std::string> expected;
    std::vector<const TreeNode*> stack{tree.root()};
    while (!stack.empty()) {
      const TreeNode* p = stack.back();
      stack.pop_back();
      for (const TreeNode* c : p->children) {
        stack.push_back(c);
        const double d = euclidean(p->record(), c->record());
        if (d > std::pow(2.0, p->level)) {
          // A new stream has default formatting, which is what the report must show whatever the
          // state of std::cout.
          std::ostringstream line;
          line << "covering ill here (" << p->ID << ") --> (" << c->ID << ") dist < covdist " << d << " < "
               << std::pow(2.0, p->level) << " level:" << p->level;
          expected.insert(line.str());
        }
      }
    }
    bool covering = true;
    // Set before the call so that they would show in the report if it took over these flags: ID 26
    // would read 1a, and 1.27279 would read 1.272792. The line after the call restores the
    // defaults for later output.
    std::cout << std::fixed << std::hex;
    const std::string text = capture_stdout([&] { covering = tree.check_covering(); });
    std::cout << std::defaultfloat << std::dec;
    std::multiset<std::string> reported;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) reported.insert(line);
    EXPECT_EQ(reported, expected);
    EXPECT_EQ(covering, expected.empty());
    EXPECT_FALSE(expected.empty());  // the case must exercise the report
  }
}

TEST(CoverTreeInspect, ToVectorInIdOrderWithoutErasedRecords) {
  EuclideanTree tree({{1.0}, {2.0}, {3.0}});
  ASSERT_TRUE(tree.erase(Record{2.0}));
  // The gap left by ID 1 is closed up, so a position in the result is not an ID once something has
  // been erased: position 1 holds the record of ID 2.
  EXPECT_EQ(tree.to_vector(), (std::vector<Record>{{1.0}, {3.0}}));

  const auto records = dravik_test::blob_records(400, 3, 5, 11);
  EuclideanTree random(records);
  EXPECT_EQ(random.to_vector(), records);
}

class SixNodeTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(child_ids(tree.root()), (std::vector<std::size_t>{1}));
    ASSERT_EQ(child_ids(node_of(tree, 1)), (std::vector<std::size_t>{2, 3}));
    ASSERT_EQ(child_ids(node_of(tree, 2)), (std::vector<std::size_t>{4}));
    ASSERT_EQ(child_ids(node_of(tree, 3)), (std::vector<std::size_t>{5}));
  }
  // Distance from a node to its parent as the tree stores it. Call it only with IDs that SetUp has
  // found, because the lookup is not checked for null.
  double pd(std::size_t id) const { return node_of(tree, id)->parent_dist; }
  EuclideanTree tree{dravik_test::six_node_records()};
};

TEST_F(SixNodeTree, DistanceById) {
  struct Case {
    std::size_t a, b;
    double expected;
  };
  // Expected values are means of the stored parent distances over the steps climbed, not distances
  // measured between the two records. For 4 and 5 each side climbs three steps to the root, so
  // pd(1) enters twice and the sum is divided by 6.
  const Case cases[] = {
      {3, 3, 0.0},
      {1, 0, pd(1)},  // a node and its parent
      {4, 2, pd(4)},
      {2, 3, (pd(2) + pd(3)) / 2},                                      // siblings: the mean
      {4, 3, (pd(4) + (pd(2) + pd(3))) / 3},                            // one level apart, then siblings
      {4, 1, (pd(4) + pd(2)) / 2},                                      // climbs onto the other node
      {4, 5, ((pd(4) + pd(2) + pd(1)) + (pd(5) + pd(3) + pd(1))) / 6},  // through the root
      {5, 4, ((pd(5) + pd(3) + pd(1)) + (pd(4) + pd(2) + pd(1))) / 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + "," + std::to_string(c.b));
    EXPECT_DOUBLE_EQ(tree.distance_by_id(c.a, c.b), c.expected);
  }
  EXPECT_NEAR(tree.distance_by_id(4, 5), 1.65 / 6, 1e-12);
}

TEST_F(SixNodeTree, DistanceByIdNamesTheFirstMissingId) {
  EXPECT_EQ(expect_runtime_error([&] { tree.distance_by_id(9, 1); }), "tree has no such ID: 9");
  EXPECT_EQ(expect_runtime_error([&] { tree.distance_by_id(1, 12); }), "tree has no such ID: 12");
  EXPECT_EQ(expect_runtime_error([&] { tree.distance_by_id(7, 8); }), "tree has no such ID: 7");
  // Equal IDs are no shortcut to 0: the tree holds 0 to 5, so 6 must be reported as missing.
  EXPECT_EQ(expect_runtime_error([&] { tree.distance_by_id(6, 6); }), "tree has no such ID: 6");
}

TEST_F(SixNodeTree, DistanceMeasuresBetweenTheNearestNodes) {
  for (const Record& r : dravik_test::six_node_records()) EXPECT_EQ(tree.distance(r, r), 0.0);
  // Each argument is replaced by its nearest node, here 4 and 5, and the result is exactly what
  // distance_by_id gives for that pair.
  EXPECT_EQ(tree.distance({0.21}, {0.86}), tree.distance_by_id(4, 5));
  EXPECT_EQ(tree.distance({0.7}, {-5.0}), tree.distance_by_id(3, 0));
}

TEST(CoverTreeInspect, Equality) {
  const auto records = dravik_test::uniform_records(200, 3, 7);
  auto changed = records;
  changed[150][1] += 1e-9;
  auto reordered = records;
  // The same records are stored, but IDs 10 and 11 now belong to each other's record, which is
  // enough to make the trees unequal.
  std::swap(reordered[10], reordered[11]);
  auto longer = records;
  longer.push_back(records[0]);

  struct Case {
    const char* name;
    std::vector<Record> a, b;
    bool equal;
  } cases[] = {
      {"same records", records, records, true},
      {"one value changed", records, changed, false},
      {"two records swapped", records, reordered, false},
      {"one record more", records, longer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EuclideanTree a(c.a), b(c.b, 9);  // the truncation level is not compared
    EXPECT_EQ(a == b, c.equal);
    EXPECT_EQ(b == a, c.equal);
    EXPECT_TRUE(a == a);
  }

  // Same records, different insertion history: equal only with equal shape.
  EuclideanTree a(records), b(records);
  ASSERT_TRUE(b.erase(records[3]));
  b.insert(records[3]);
  EXPECT_FALSE(a == b);  // record 3 now has another ID
}

// A chain of equal records is as deep as their count; every operation here
// walks it on a 256 KiB stack.
TEST(CoverTreeInspect, DeepChainOnASmallStack) {
  // Deep enough to expose recursion: 256 KiB shared among 3000 nested calls leaves about 87 bytes
  // for each.
  constexpr std::size_t kDepth = 3000;
  const std::vector<Record> records(kDepth, Record{1.0, -1.0});
  EuclideanTree chain(records), same(records);
  ASSERT_EQ(chain.level_size(), 0);

  std::string drawing, levels_text, covering_text, json;
  std::map<int, unsigned> levels;
  // Each result starts at a value its check would reject, so a call that never ran cannot pass.
  bool covering = false, equal_same = false, equal_longer = true;
  std::vector<Record> copy;
  double by_id = -1, by_record = -1;
  // The lambda only stores results; the checks run afterwards on the normal stack. The comparison
  // for equal_same must come before the insert, which makes the two chains differ.
  dravik_test::run_on_small_stack([&] {
    drawing = capture_stdout([&] { chain.print(); });
    levels_text = capture_stdout([&] { levels = chain.print_levels(); });
    covering_text = capture_stdout([&] { covering = chain.check_covering(); });
    json = chain.to_json();
    copy = chain.to_vector();
    equal_same = chain == same;
    same.insert(Record{1.0, -1.0});  // one node more, at the very bottom
    equal_longer = chain == same;
    // The deep node is the first argument in one call and the second in the other, so both sides
    // have to climb. Distances are not negative, so a sum of 0 means both are 0.
    by_id = chain.distance_by_id(kDepth - 1, 0) + chain.distance_by_id(1, kDepth - 2);
    by_record = chain.distance({1.0, -1.0}, {5.0, 5.0});
  });

  std::string expected = "(0)\n";
  std::string prefix;
  for (std::size_t id = 1; id < kDepth; ++id) {
    expected += prefix + " \u2514\u2500\u2500(" + std::to_string(id) + ")\n";
    // Every node is a last child, so each level adds four blanks and no bar.
    prefix += "    ";
  }
  // Compared as a bool because the drawing has about 18 million blanks, which EXPECT_EQ would
  // print on a mismatch.
  EXPECT_TRUE(drawing == expected) << "the drawing of the chain differs";
  EXPECT_EQ(levels.size(), kDepth);
  EXPECT_EQ(levels.begin()->first, -int(kDepth - 1));
  EXPECT_NE(levels_text.find("level: -2999,  node ID: 2999,  child ids: \n"), std::string::npos);
  // In doubles 2^-2999 rounds to 0, but equal records are 0 apart and so not farther than that:
  // covering holds even at the bottom.
  EXPECT_TRUE(covering);
  EXPECT_EQ(covering_text, "");
  EXPECT_NE(json.find("{ \"source\":2998, \"target\":2999, \"distance\":0.000000}\n]}\n"), std::string::npos);
  EXPECT_EQ(copy, records);
  EXPECT_TRUE(equal_same);
  EXPECT_FALSE(equal_longer);
  EXPECT_EQ(by_id, 0.0);
  EXPECT_EQ(by_record, 0.0);
}

// The reading operations hold the shared lock while writers insert and erase.
TEST(CoverTreeInspect, ReadersAlongsideWriters) {
  const auto records = dravik_test::uniform_records(600, 3, 21);
  EuclideanTree tree(std::vector<Record>(records.begin(), records.begin() + 100));
  const EuclideanTree reference(std::vector<Record>(records.begin(), records.begin() + 100));
  std::atomic<bool> done{false};
  std::atomic<std::size_t> reads{0};
  // Kept for the whole test, since the reader's print_levels and check_covering write to standard
  // output on every round.
  dravik_test::StdoutCapture capture;
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    // The writers take alternate indices, and each erases only records it inserted itself, so no
    // erase depends on how far the other has got. w is copied because the loop goes on changing
    // it.
    threads.emplace_back([&, w] {
      for (std::size_t i = 100 + w; i < records.size(); i += 2) tree.insert(records[i]);
      for (std::size_t i = 100 + w; i < 300; i += 2) tree.erase(records[i]);
    });
  }
  threads.emplace_back([&] {
    // At least one round, however soon the writers finish.
    do {
      if (tree.to_json().empty() || tree.to_vector().size() > records.size()) ADD_FAILURE();
      // The result is ignored because erasures may rightly leave children out of covering
      // distance.
      tree.check_covering();
      tree.print_levels();
      tree.level_size();
      static_cast<void>(tree == reference);
      ++reads;
    } while (!done);
  });
  threads[0].join();
  threads[1].join();
  // Set only after both writers have been joined, so that reading goes on as long as they work,
  // and before the reader is joined, which would otherwise loop for ever.
  done = true;
  threads[2].join();
  EXPECT_GT(reads.load(), 0u);
  // Both writers together insert 500 records and erase those at 100 to 299, so 100 + 500 - 200 =
  // 400 remain.
  EXPECT_EQ(tree.size(), records.size() - 200);
  EXPECT_EQ(tree.to_vector().size(), records.size() - 200);
}

}  // namespace
