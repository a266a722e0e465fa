#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <dravik/detail/id_map.hpp>

namespace {

using map_type = dravik::detail::id_map<const int*>;

// Every entry of `reference` is found with its value, `probe` IDs that are
// absent are not, and iteration visits exactly the entries.
void expect_same(const map_type& m, const std::unordered_map<std::size_t, const int*>& reference,
                 const std::vector<std::size_t>& probe) {
  ASSERT_EQ(m.size(), reference.size());
  EXPECT_EQ(m.empty(), reference.empty());
  for (const auto& [id, value] : reference) ASSERT_EQ(m.find(id), value) << "ID " << id;
  for (std::size_t id : probe) {
    if (reference.count(id) == 0) {
      ASSERT_EQ(m.find(id), nullptr) << "ID " << id;
    }
  }
  std::unordered_map<std::size_t, const int*> seen;
  m.for_each([&seen](std::size_t id, const int* value) { EXPECT_TRUE(seen.emplace(id, value).second); });
  EXPECT_EQ(seen, reference);
}

// Random insertions and erasures against std::unordered_map, for ID patterns
// that make long probe runs: erasure must shift back every entry whose home
// slot lies before the hole, across the end of the table too, or later
// lookups miss them.
TEST(IdMap, AgreesWithAHashMapUnderInsertionAndErasure) {
  struct pattern {
    const char* name;
    std::size_t stride;  // IDs are multiples of this
    std::size_t span;    // drawn from [0, span) * stride
  };
  const pattern patterns[] = {
      {"dense", 1, 300}, {"strided", 1024, 300}, {"few slots", 1, 12}, {"wide", 1u << 20, 5000}};
  const int value = 0;
  for (const pattern& p : patterns) {
    SCOPED_TRACE(p.name);
    std::mt19937_64 rng(7);
    map_type m;
    std::unordered_map<std::size_t, const int*> reference;
    std::vector<std::size_t> probe;
    for (std::size_t k = 0; k < p.span; ++k) probe.push_back(k * p.stride);
    for (int step = 0; step < 4000; ++step) {
      const std::size_t id = (rng() % p.span) * p.stride;
      const int* v = &value + (id % 3 == 0 ? 0 : 1);  // compared, never read
      if (reference.count(id) != 0) {
        ASSERT_TRUE(m.erase(id));
        reference.erase(id);
      } else if (rng() % 4 == 0) {
        ASSERT_FALSE(m.erase(id));
      } else {
        m.insert(id, v);
        reference.emplace(id, v);
      }
      if (step % 97 == 0) expect_same(m, reference, probe);
    }
    expect_same(m, reference, probe);
    for (std::size_t k = 0; k < p.span; ++k) m.erase(k * p.stride);
    reference.clear();
    expect_same(m, reference, probe);
  }
}

TEST(IdMap, ReserveClearAndAnEmptyMap) {
  const int value = 0;
  map_type m;
  EXPECT_EQ(m.find(0), nullptr);
  EXPECT_FALSE(m.erase(0));
  m.for_each([](std::size_t, const int*) { ADD_FAILURE() << "an empty map has no entries"; });
  m.reserve(1000, 1000);
  std::unordered_map<std::size_t, const int*> reference;
  for (std::size_t id = 0; id < 1000; ++id) {
    m.insert(id, &value);
    reference.emplace(id, &value);
  }
  expect_same(m, reference, {1000, 5000});
  m.clear();
  reference.clear();
  expect_same(m, reference, {0, 999});
  m.insert(42, &value);
  EXPECT_EQ(m.find(42), &value);
  EXPECT_EQ(m.size(), 1u);
}

// The map starts as an array over dense IDs and must carry every entry over
// when IDs spread out, whether an insertion or a reservation spreads them.
TEST(IdMap, EntriesSurviveTheMoveFromArrayToTable) {
  const int value = 0;
  struct step {
    const char* name;
    bool by_reserve;
  };
  for (const step& how : {step{"insert", false}, step{"reserve", true}}) {
    SCOPED_TRACE(how.name);
    map_type m;
    std::unordered_map<std::size_t, const int*> reference;
    // Dense IDs with gaps from erasures, as a tree that has lost records has.
    for (std::size_t id = 0; id < 500; ++id) {
      m.insert(id, &value);
      reference.emplace(id, &value);
    }
    for (std::size_t id = 0; id < 500; id += 3) {
      ASSERT_TRUE(m.erase(id));
      reference.erase(id);
    }
    if (how.by_reserve) m.reserve(reference.size() + 10, std::size_t(1) << 40);
    for (std::size_t k = 0; k < 10; ++k) {
      const std::size_t id = (std::size_t(1) << 30) + k * 7919;
      m.insert(id, &value + 1);
      reference.emplace(id, &value + 1);
    }
    expect_same(m, reference, {0, 3, 499, 500, std::size_t(1) << 30, (std::size_t(1) << 30) + 1});
    for (std::size_t id = 1; id < 500; id += 3) {
      ASSERT_TRUE(m.erase(id));
      reference.erase(id);
    }
    expect_same(m, reference, {1, 2, 4});
  }
}

}  // namespace
