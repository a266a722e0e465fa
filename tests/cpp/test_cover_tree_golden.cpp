// Trees built by insertion alone, compared byte for byte with what an earlier
// build of the engine produced: the structure (to_json, print_levels) and the
// answers of nn, knn and rnn as node IDs in order, ties included. Changes to
// the engine's pruning or storage must leave all of it as it was.
//
// To write the files afresh (only when the structure is meant to change):
//   DRAVIK_WRITE_GOLDEN=1 test_cover_tree_golden

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <dravik/cover_tree.hpp>

#include "support/tree_builders.hpp"

namespace {

using record = std::vector<double>;
using records = std::vector<record>;
using tree_type = dravik::Tree<record, dravik::Euclidean<double>>;

// Values from the raw generator output only, so that every standard library
// makes the same records.
struct data_set {
  const char* name;
  records (*make)();
  double radius;
};

std::uint64_t draw(std::mt19937_64& gen, std::uint64_t n) { return gen() % n; }

records uniform_2d() {
  std::mt19937_64 gen(1);
  records out(400, record(2));
  for (auto& r : out)
    for (auto& v : r) v = double(draw(gen, 1000000)) / 1000.0;
  return out;
}

// Small integer grids: most distances are shared by many pairs.
records grid_3d() {
  std::mt19937_64 gen(2);
  records out(500, record(3));
  for (auto& r : out)
    for (auto& v : r) v = double(draw(gen, 6));
  return out;
}

// Runs of one record repeated, among distinct ones on a 1-D grid.
records runs_1d() {
  std::mt19937_64 gen(3);
  records out;
  while (out.size() < 400) {
    const record r{double(draw(gen, 40))};
    const std::uint64_t copies = 1 + draw(gen, 8);
    for (std::uint64_t i = 0; i < copies; ++i) out.push_back(r);
  }
  return out;
}

records clustered_4d() {
  std::mt19937_64 gen(4);
  records centres(6, record(4));
  for (auto& c : centres)
    for (auto& v : c) v = double(draw(gen, 100));
  records out;
  for (std::size_t i = 0; i < 400; ++i) {
    record r = centres[draw(gen, centres.size())];
    for (auto& v : r) v += double(draw(gen, 9)) / 4.0;
    out.push_back(r);
  }
  return out;
}

const data_set sets[] = {
    {"uniform_2d", uniform_2d, 40.0},
    {"grid_3d", grid_3d, 2.0},
    {"runs_1d", runs_1d, 3.0},
    {"clustered_4d", clustered_4d, 2.0},
};

// Queries: every tenth stored record and as many points off the records.
records queries_for(const records& input) {
  records out;
  std::mt19937_64 gen(99);
  for (std::size_t i = 0; i < input.size(); i += 10) {
    out.push_back(input[i]);
    record q = input[(i * 7 + 3) % input.size()];
    for (auto& v : q) v += double(draw(gen, 5)) / 2.0 - 1.0;
    out.push_back(q);
  }
  return out;
}

std::string describe_answers(const tree_type& t, const records& queries, double radius) {
  std::ostringstream out;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const record& q = queries[i];
    out << "query " << i << "\nnn " << t.nn(q)->ID << "\nknn1";
    for (const auto& e : t.knn(q, 1)) out << ' ' << e.first->ID;
    out << "\nknn10";
    for (const auto& e : t.knn(q, 10)) out << ' ' << e.first->ID;
    out << "\nrnn";
    for (const auto& e : t.rnn(q, radius)) out << ' ' << e.first->ID;
    out << '\n';
  }
  return out.str();
}

std::string golden_text(const data_set& set) {
  const records input = set.make();
  tree_type t(input);
  std::string levels = dravik_test::capture_stdout([&] { t.print_levels(); });
  return t.to_json() + "--- print_levels\n" + levels + "--- answers\n" +
         describe_answers(t, queries_for(input), set.radius);
}

std::string path_of(const data_set& set) {
  return std::string(DRAVIK_TEST_DATA_DIR) + "/golden_" + set.name + ".txt";
}

TEST(CoverTreeGolden, InsertionOnlyTreesAndAnswersAreUnchanged) {
  const bool write = std::getenv("DRAVIK_WRITE_GOLDEN") != nullptr;
  for (const data_set& set : sets) {
    const std::string text = golden_text(set);
    if (write) {
      std::ofstream(path_of(set), std::ios::binary) << text;
      continue;
    }
    std::ifstream in(path_of(set), std::ios::binary);
    ASSERT_TRUE(in) << "missing " << path_of(set);
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_TRUE(want.str() == text) << set.name << " differs from " << path_of(set);
  }
}

}  // namespace
