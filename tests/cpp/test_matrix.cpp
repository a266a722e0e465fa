/*
 * Checks that a matrix of pairwise distances stays exact through inserts, conditional inserts,
 * replacements, erasures and failed calls, and that its nearest, k-nearest and range queries
 * return the expected IDs in the expected order. Most editing tests keep a plain list of the
 * records beside the matrix, and expect_consistent then measures the pairs afresh from that list.
 * The list-insert tests share the record sets of list_insert_cases and compare bits instead of
 * values, since those sets contain NaN. The last test makes record copies fail through a static
 * countdown, which has to be disarmed before the matrix is used normally again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <dravik/matrix.hpp>

namespace {

using record = std::vector<double>;
using records = std::vector<record>;
using euclidean_matrix = dravik::Matrix<record, dravik::Euclidean<double>>;
using manhatten_matrix = dravik::Matrix<record, dravik::Manhatten<double>>;
using id_distance = std::pair<std::size_t, double>;
using pairs = std::vector<id_distance>;

const double nan = std::numeric_limits<double>::quiet_NaN();

// Every stored distance must equal a fresh measurement of the current records.
template <class M, class D>
void expect_consistent(const M& m, const records& shadow, const D& distance) {
  // A fatal assertion leaves only this helper, so the calling test carries on; the size check
  // comes first because the loops index the matrix by the shadow's size.
  ASSERT_EQ(m.size(), shadow.size());
  for (std::size_t i = 0; i < shadow.size(); ++i) {
    ASSERT_EQ(m[i], shadow[i]) << "record " << i;
    for (std::size_t j = 0; j < shadow.size(); ++j) {
      // The lower ID is passed first, and the diagonal is taken as zero without measuring. The
      // comparison is by value, so a NaN distance would fail here even when the matrix is right;
      // records with NaN need expect_bit_identical.
      const double expected = i == j ? 0.0 : distance(shadow[std::min(i, j)], shadow[std::max(i, j)]);
      ASSERT_EQ(m(i, j), expected) << "pair " << i << ", " << j;
    }
  }
}

// Only std::invalid_argument is turned into text. Any other exception type escapes to the test,
// and a call that throws nothing yields the fallback string, which matches none of the expected
// messages.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no std::invalid_argument";
}

TEST(Matrix, StorageAndEditing) {
  euclidean_matrix m;
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.insert({0, 0}), 0u);
  EXPECT_EQ(m.insert({3, 4}), 1u);
  EXPECT_EQ(m(0, 1), 5.0);
  EXPECT_EQ(m(1, 0), 5.0);
  EXPECT_EQ(m(1, 1), 0.0);
  // A list insert returns one ID per record, in list order, continuing from the current size.
  EXPECT_EQ(m.insert(records{{1, 1}, {2, 2}}), (std::vector<std::size_t>{2, 3}));
  // Replacing a record re-measures its pairs only.
  m.set(0, {6, 8});
  // From (6, 8) to (3, 4) the distance is again 5, the same as before the replacement, so this
  // line alone cannot show a fresh measurement. The next one does: (6, 8) to (2, 2) gives the
  // square root of 16 + 36.
  EXPECT_EQ(m(0, 1), 5.0);
  EXPECT_EQ(m(0, 3), std::sqrt(16.0 + 36.0));
  // This pair does not involve the replaced record: (3, 4) to (1, 1) stays at the square root of 4
  // + 9.
  EXPECT_EQ(m(1, 2), std::sqrt(13.0));
  expect_consistent(m, records{{6, 8}, {3, 4}, {1, 1}, {2, 2}}, dravik::Euclidean<double>());
}

TEST(Matrix, ConstructorsFillLikeInsert) {
  EXPECT_EQ(euclidean_matrix(record{1, 2}).size(), 1u);
  EXPECT_EQ(euclidean_matrix(records{{1, 2}, {3, 4}}).size(), 2u);
  EXPECT_EQ(euclidean_matrix(records{}).size(), 0u);
  // The distance object carries its exponent, so it has to reach the matrix through the
  // constructor: with 3, the sum 1 + 1 gives the cube root of 2.
  const dravik::Matrix<record, dravik::P_norm<double>> cube(records{{0, 0}, {1, 1}},
                                                            dravik::P_norm<double>(3));
  EXPECT_EQ(cube(0, 1), std::pow(2.0, 1.0 / 3.0));
}

TEST(Matrix, EraseKeepsRemainingPairs) {
  // All ten differences between these values are distinct (1, 2, 3, 4, 6, 7, 8, 12, 14, 15), so a
  // distance left in the wrong place after an erasure cannot pass by coincidence.
  const records r{{0}, {1}, {3}, {7}, {15}};
  for (std::size_t id = 0; id < r.size(); ++id) {
    SCOPED_TRACE(id);
    euclidean_matrix m(r);
    EXPECT_TRUE(m.erase(id));
    records shadow = r;
    // Erasing closes the gap: every later record moves down by one ID, just as in the list.
    shadow.erase(shadow.begin() + static_cast<std::ptrdiff_t>(id));
    expect_consistent(m, shadow, dravik::Euclidean<double>());
  }
  euclidean_matrix one(record{1});
  EXPECT_TRUE(one.erase(0));
  EXPECT_EQ(one.size(), 0u);
}

TEST(Matrix, BadIdsNameTheIdAndTheSize) {
  euclidean_matrix m(records{{0}, {1}, {2}});
  EXPECT_EQ(message_of([&] { m.erase(5); }), "no element with such ID:5 >= 3");
  EXPECT_EQ(message_of([&] { m(5, 0); }), "no element with such ID:5 >= 3");
  EXPECT_EQ(message_of([&] { m(0, 7); }), "no element with such ID:7 >= 3");
  // With both IDs out of range, the message names the first argument.
  EXPECT_EQ(message_of([&] { m(9, 8); }), "no element with such ID:9 >= 3");
  EXPECT_EQ(message_of([&] { m.set(3, {1}); }), "no element with such ID:3 >= 3");
  // The subscript operator reports a bad ID with std::out_of_range, which message_of would not
  // catch.
  EXPECT_THROW(m[3], std::out_of_range);
  expect_consistent(m, records{{0}, {1}, {2}}, dravik::Euclidean<double>());
}

TEST(Matrix, InsertIfComparesWithTheNearestRecord) {
  euclidean_matrix m;
  // An empty matrix has no record to compare with, so even an infinite threshold lets the first
  // record in.
  EXPECT_EQ(m.insert_if({0, 0}, std::numeric_limits<double>::infinity()),
            std::make_pair(std::size_t(0), true));
  EXPECT_EQ(m.insert_if({3, 4}, 5.0), std::make_pair(std::size_t(0), false));  // 5 is not bigger than 5
  EXPECT_EQ(m.insert_if({3, 4}, 4.9), std::make_pair(std::size_t(1), true));
  // No finite distance exceeds infinity, so the record is refused. The returned ID is 0 although
  // ID 1 is nearer (about 7.8 against 12.7), so callers cannot take the ID of a refusal to be the
  // nearest record.
  EXPECT_EQ(m.insert_if({9, 9}, std::numeric_limits<double>::infinity()),
            std::make_pair(std::size_t(0), false));
  // No distance compares as less than or equal to NaN, so the record is stored even though it
  // duplicates ID 1.
  EXPECT_EQ(m.insert_if({3, 4}, nan), std::make_pair(std::size_t(2), true));
  expect_consistent(m, records{{0, 0}, {3, 4}, {3, 4}}, dravik::Euclidean<double>());

  euclidean_matrix list;
  // (0, 1) lies 1 from (0, 0), within the threshold of 2, and is refused with ID 0. It uses up no
  // ID, so (5, 5), about 7.07 away, becomes ID 1.
  const std::vector<std::pair<std::size_t, bool>> expected{{0, true}, {0, false}, {1, true}};
  EXPECT_EQ(list.insert_if(records{{0, 0}, {0, 1}, {5, 5}}, 2.0), expected);
  expect_consistent(list, records{{0, 0}, {5, 5}}, dravik::Euclidean<double>());
}

TEST(Matrix, FailedOperationsChangeNothing) {
  const records start{{1, 2}, {3, 4}};
  // The failures below come from records of unequal length, which this distance rejects. Euclidean
  // would not do here: it accepts them, as the empty query in the Queries test shows.
  const dravik::Manhatten<double> l1;
  manhatten_matrix m(start);
  EXPECT_THROW(m.insert(record{1}), std::invalid_argument);
  // The first two records are valid, so nothing of them may remain once the third one fails.
  EXPECT_THROW(m.insert(records{{5, 5}, {6, 6}, {7}}), std::invalid_argument);
  EXPECT_THROW(m.insert_if(record{1, 2, 3}, 0.5), std::invalid_argument);
  // (9, 9) is 11 from its nearest record and passes the threshold of 0.5; the failure of the
  // record after it must undo that too.
  EXPECT_THROW(m.insert_if(records{{9, 9}, {1}}, 0.5), std::invalid_argument);
  EXPECT_THROW(m.set(0, record{1}), std::invalid_argument);
  EXPECT_THROW(m.nn(record{1}), std::invalid_argument);
  expect_consistent(m, start, l1);
  // The matrix still works normally afterwards.
  EXPECT_EQ(m.insert(record{0, 0}), 2u);
  expect_consistent(m, records{{1, 2}, {3, 4}, {0, 0}}, l1);
}

TEST(Matrix, Queries) {
  euclidean_matrix empty;
  // An empty matrix answers 0, which is also a valid ID, so callers have to check the size to tell
  // the two apart.
  EXPECT_EQ(empty.nn({1}), 0u);
  EXPECT_TRUE(empty.knn({1}, 3).empty());
  EXPECT_TRUE(empty.rnn({1}, 3).empty());

  const euclidean_matrix m(records{{0, 0}, {1, 0}, {0, 1}});
  EXPECT_EQ(m.nn({0.1, 0}), 0u);
  EXPECT_EQ(m.nn({1, 1}), 1u);  // 1 and 2 tie; the lower ID wins
  EXPECT_EQ(m.knn({1, 1}, 2), (pairs{{1, 1.0}, {2, 1.0}}));
  EXPECT_EQ(m.knn({1, 1}, 1), (pairs{{1, 1.0}}));
  EXPECT_TRUE(m.knn({1, 1}, 0).empty());
  EXPECT_EQ(m.knn({1, 1}, 4000000000u).size(), 3u);  // a huge k reserves nothing extra
  // The range is inclusive: records at exactly 1.0 are returned, nearest first and ties by ID.
  EXPECT_EQ(m.rnn({0, 0}, 1.0), (pairs{{0, 0.0}, {1, 1.0}, {2, 1.0}}));
  EXPECT_TRUE(m.rnn({0, 0}, -1.0).empty());
  EXPECT_EQ(m.rnn({0, 0}, nan).size(), 3u);
  EXPECT_EQ(m.nn({}), 0u);  // an empty query is at distance 0 from every record
}

// A NaN distance never wins nn; knn and rnn rank it after every number, NaNs
// among themselves in ID order, and rnn keeps it (it is not above the range).
TEST(Matrix, QueriesWithNanDistances) {
  const euclidean_matrix m(records{{nan}, {2}, {1}, {nan}, {1}});
  auto ids = [](const pairs& result) {
    std::vector<std::size_t> out;
    for (const auto& e : result) out.push_back(e.first);
    return out;
  };
  EXPECT_EQ(m.nn({0}), 2u);
  EXPECT_EQ(ids(m.knn({0}, 2)), (std::vector<std::size_t>{2, 4}));
  EXPECT_EQ(ids(m.knn({0}, 4)), (std::vector<std::size_t>{2, 4, 1, 0}));
  EXPECT_EQ(ids(m.knn({0}, 10)), (std::vector<std::size_t>{2, 4, 1, 0, 3}));
  // The distances by ID are NaN, 2, 1, NaN, 1. A range of 1.5 drops only ID 1; the two NaN records
  // stay, after the numbers.
  EXPECT_EQ(ids(m.rnn({0}, 1.5)), (std::vector<std::size_t>{2, 4, 0, 3}));
  EXPECT_EQ(ids(m.rnn({0}, nan)), (std::vector<std::size_t>{2, 4, 1, 0, 3}));
  const euclidean_matrix all_nan(records{{nan}, {nan}});
  EXPECT_EQ(all_nan.nn({0}), 0u);
  // When every distance is NaN the range query returns nothing, unlike the mixed case above, which
  // keeps its NaN records.
  EXPECT_EQ(all_nan.rnn({0}, 1.0).size(), 0u);  // no distance below the largest double
}

// Queries against a brute-force scan, on random data with many ties.
TEST(Matrix, QueriesAgreeWithBruteForce) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int> coordinate(0, 4);
  records r(200, record(2));
  for (auto& x : r)
    for (auto& v : x) v = coordinate(rng);
  const dravik::Euclidean<double> l2;
  const euclidean_matrix m(r);
  for (int q = 0; q < 50; ++q) {
    // The half step keeps the query off every record. The 200 records share only 25 possible
    // points, so many distances tie.
    const record query{double(coordinate(rng)), double(coordinate(rng)) + 0.5};
    pairs all;
    for (std::size_t i = 0; i < r.size(); ++i) all.emplace_back(i, l2(r[i], query));
    // The comparison ignores the ID, so the sort must be stable to keep tied records in ID order,
    // which is the order the queries promise.
    std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.second < b.second; });
    EXPECT_EQ(m.nn(query), all.front().first);
    for (unsigned k : {1u, 7u, 200u, 500u}) {
      pairs expected(all.begin(), all.begin() + std::min<std::size_t>(k, all.size()));
      EXPECT_EQ(m.knn(query, k), expected) << "k " << k;
    }
    // Some distances can equal the range exactly, for example (2, 1.5) to (2, 3), so the inclusive
    // bound is exercised.
    const double range = 1.5;
    pairs within;
    for (const auto& e : all)
      if (e.second <= range) within.push_back(e);
    EXPECT_EQ(m.rnn(query, range), within);
  }
}

// A shadow list of records driven through seeded random edits.
TEST(Matrix, RandomEditsMatchAShadowList) {
  std::mt19937_64 rng(2024);
  std::normal_distribution<double> value(0.0, 3.0);
  std::uniform_int_distribution<int> op(0, 9);
  const dravik::P_norm<double> distance(2.5);
  dravik::Matrix<record, dravik::P_norm<double>> m(distance);
  records shadow;
  auto random_record = [&] { return record{value(rng), value(rng), value(rng)}; };
  for (int batch = 0; batch < 40; ++batch) {
    for (int step = 0; step < 10; ++step) {
      const int o = op(rng);
      // Of ten equally likely values, four insert one record, two insert a pair, two erase and two
      // replace, so the list grows by about 0.6 records a step. An empty list must insert, because
      // size() - 1 would wrap around in the ID draws below.
      if (o < 4 || shadow.empty()) {
        shadow.push_back(random_record());
        m.insert(shadow.back());
      } else if (o < 6) {
        records items{random_record(), random_record()};
        m.insert(items);
        shadow.insert(shadow.end(), items.begin(), items.end());
      } else if (o < 8) {
        const std::size_t id = std::uniform_int_distribution<std::size_t>(0, shadow.size() - 1)(rng);
        m.erase(id);
        shadow.erase(shadow.begin() + static_cast<std::ptrdiff_t>(id));
      } else {
        const std::size_t id = std::uniform_int_distribution<std::size_t>(0, shadow.size() - 1)(rng);
        shadow[id] = random_record();
        m.set(id, shadow[id]);
      }
    }
    expect_consistent(m, shadow, distance);
  }
}

// The list insert measures several pairs at a time where it can; every stored
// distance must have the very bits that the distance function gives one pair.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Comparing bits accepts a NaN that matches exactly and tells 0.0 from -0.0, neither of which a
// comparison by value does.
template <class M, class D>
void expect_bit_identical(const M& m, const records& r, const D& distance) {
  ASSERT_EQ(m.size(), r.size());
  for (std::size_t j = 0; j < r.size(); ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      const double expected = distance(r[i], r[j]);
      ASSERT_TRUE(same_bits(m(i, j), expected))
          << "pair " << i << ", " << j << ": " << m(i, j) << " != " << expected;
    }
  }
}

// Named record sets: sizes that leave partial groups of eight, ties, sums that
// overflow or underflow (measured again with scaling), NaN and infinity.
std::vector<std::pair<std::string, records>> list_insert_cases() {
  // The fixed seed gives each caller the same records. Adding or reordering random cases changes
  // the values drawn for those after them.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  auto random_records = [&](std::size_t count, std::size_t length, double scale) {
    records r(count, record(length));
    for (auto& x : r)
      for (auto& v : x) v = unit(rng) * scale;
    return r;
  };
  // The entries left empty are filled below by position, so a case added before them shifts the
  // indices 6, 7 and 8. Two tests also recognise "lengths differ" by its name.
  std::vector<std::pair<std::string, records>> cases{
      {"random, 37 of 5", random_records(37, 5, 1.0)},
      {"random, 17 of 1", random_records(17, 1, 100.0)},
      {"random, 9 of 23", random_records(9, 23, 1e3)},
      {"huge", random_records(19, 4, 1e200)},
      {"tiny", random_records(19, 4, 1e-170)},
      {"subnormal", random_records(11, 3, 1e-310)},
      {"mixed scales", {}},
      {"ties", {}},
      {"nan and inf", {}},
      {"lengths differ", {{1, 2, 3}, {4, 5}, {6, 7, 8}, {9}, {1, 1, 1}, {2, 2}, {3, 3, 3}, {0, 0}, {5}}},
      {"one record", {{1, 2}}},
  };
  for (double scale : {1e-200, 1e-150, 1.0, 1e150, 1e160, 1e300}) {
    for (auto& x : random_records(3, 6, scale)) cases[6].second.push_back(x);
  }
  // The pattern repeats every six records, so the 21 records hold only six distinct points, and
  // many pairs are at distance zero.
  for (int i = 0; i < 21; ++i) cases[7].second.push_back({double(i % 3), 1.0, double(i % 2)});
  const double inf = std::numeric_limits<double>::infinity();
  // Infinities of the same sign subtract to NaN and those of opposite sign to infinity, so both
  // results occur among the pairs.
  cases[8].second = {{0, 1},   {nan, 1}, {inf, 0}, {-inf, 0},       {inf, inf},
                     {1, nan}, {2, 2},   {3, 3},   {1e300, -1e300}, {0, 0}};
  return cases;
}

TEST(MatrixListInsert, DistancesAreBitIdenticalToTheDistanceFunction) {
  const dravik::Euclidean<double> l2;
  const dravik::Manhatten<double> l1;
  for (const auto& [name, r] : list_insert_cases()) {
    SCOPED_TRACE(name);
    expect_bit_identical(euclidean_matrix(r), r, l2);
    // A list appended to stored records measures against both.
    euclidean_matrix grown(records(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(r.size() / 2)));
    // Splitting 37 records gives 18 stored and 19 appended, neither a multiple of eight. The
    // single-record case starts from an empty matrix.
    grown.insert(records(r.begin() + static_cast<std::ptrdiff_t>(r.size() / 2), r.end()));
    expect_bit_identical(grown, r, l2);
    // Manhatten throws on unequal lengths, so that case cannot be built with it.
    if (name != "lengths differ") expect_bit_identical(manhatten_matrix(r), r, l1);
  }
}

// Every kernel variant that this processor runs, on the same groups of eight.
TEST(MatrixListInsert, KernelVariantsAgree) {
  using namespace dravik::detail;
  std::vector<std::pair<std::string, tile_function>> variants{
      {"portable squares", &measure_tile_portable<true>},
      {"portable absolutes", &measure_tile_portable<false>}};
#if defined(DRAVIK_SSE2_KERNELS)
  variants.push_back({"sse2 squares", &measure_tile_sse2<true>});
  variants.push_back({"sse2 absolutes", &measure_tile_sse2<false>});
#endif
#if defined(DRAVIK_AVX2_KERNELS)
  // Being compiled in does not mean that the processor has AVX2; calling these variants without
  // the runtime check could stop the test with an illegal instruction.
  if (__builtin_cpu_supports("avx2")) {
    variants.push_back({"avx2 squares", &measure_tile_avx2<true>});
    variants.push_back({"avx2 absolutes", &measure_tile_avx2<false>});
  }
#endif
  const dravik::Euclidean<double> l2;
  const dravik::Manhatten<double> l1;
  for (const auto& [name, r] : list_insert_cases()) {
    // The tiles hold records of one common length, and each query is read through a bare pointer
    // with that length, so a shorter record would be read past its end.
    if (name == "lengths differ") continue;
    const std::size_t length = r.front().size();
    record_tiles tiles(length, r.size());
    for (const auto& x : r) tiles.push(x.data());
    for (const auto& [variant, measure] : variants) {
      SCOPED_TRACE(name + ", " + variant);
      // The variant's name decides which distance it is checked against, so a new squares variant
      // must have that word in its name.
      const bool squares = variant.find("squares") != std::string::npos;
      for (const auto& q : r) {
        for (std::size_t first = 0; first < r.size(); first += record_tiles::lanes) {
          double out[record_tiles::lanes];
          const int redo = measure(tiles.tile(first / record_tiles::lanes), length, q.data(), out);
          // The last tile may be partly filled: with 37 records it starts at record 32, and only
          // lanes 0 to 4 are compared.
          for (std::size_t l = 0; l < record_tiles::lanes && first + l < r.size(); ++l) {
            if (redo & (1 << l)) continue;  // the caller measures these again
            const double expected = squares ? l2(r[first + l], q) : l1(r[first + l], q);
            ASSERT_TRUE(same_bits(out[l], expected))
                << "record " << first + l << ": " << out[l] << " != " << expected;
          }
        }
      }
    }
  }
}

// A record whose copy fails on a given turn, to make the list insert fail
// after some records were stored and measured.
struct fragile_record {
  // Number of copies that still succeed before one throws, shared by all instances. The failing
  // copy leaves it at -1, and negative values only count further down, so -1 means disarmed.
  static int copies_left;
  std::vector<double> values;
  fragile_record(std::initializer_list<double> v) : values(v) {}
  // Declaring this constructor suppresses the implicit move constructor, so moving a record while
  // a vector grows also counts as a copy.
  fragile_record(const fragile_record& other) : values(other.values) {
    if (copies_left-- == 0) throw std::runtime_error("copy failed");
  }
  // Assignment does not touch the countdown; only copy construction can fail.
  fragile_record& operator=(const fragile_record&) = default;
  const double* data() const { return values.data(); }
  std::size_t size() const { return values.size(); }
};
int fragile_record::copies_left = -1;

TEST(MatrixListInsert, AFailedListInsertChangesNothing) {
  using fragile_matrix = dravik::Matrix<fragile_record, dravik::Euclidean<double>>;
  // Without this check the test could go on passing through the one-pair path if the record type
  // stopped qualifying for the kernel.
  static_assert(dravik::detail::batch_kernel<dravik::Euclidean<double>, fragile_record>::value,
                "the list insert takes the kernel");
  const std::vector<fragile_record> start{{0, 0}, {3, 4}, {6, 8}};
  const std::vector<fragile_record> more{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5},
                                         {6, 6}, {7, 7}, {8, 8}, {9, 9}};
  // Growing the record store copies the 3 stored records first, then each new
  // record is copied in: failing copy 0 fails the growth, 3 .. 11 the insert itself.
  for (int fail_at : {0, 3, 7, 11}) {
    SCOPED_TRACE(fail_at);
    fragile_record::copies_left = -1;
    fragile_matrix m(start);
    // Armed only after the matrix is built, so that the copies made by the constructor do not
    // count. A value of 11 lets 3 + 8 copies succeed and fails the ninth and last new record.
    fragile_record::copies_left = fail_at;
    EXPECT_THROW(m.insert(more), std::runtime_error);
    // Disarms the countdown even if the insert did not throw, so that the later insert cannot fail
    // because of it.
    fragile_record::copies_left = -1;
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m(0, 1), 5.0);
    EXPECT_EQ(m(0, 2), 10.0);
    EXPECT_EQ(m(1, 2), 5.0);
    // The matrix goes on normally.
    EXPECT_EQ(m.insert(more).front(), 3u);
    // The new records take IDs 3 to 11, so ID 11 is (9, 9), and 81 + 81 gives 162. ID 3 is (1, 1),
    // which lies the root of 25 + 49 from (6, 8).
    EXPECT_EQ(m(0, 11), std::sqrt(162.0));
    EXPECT_EQ(m(2, 3), std::sqrt(74.0));
  }
}

}  // namespace
