// Readers (nn, knn) and writers (insert, erase) sharing one tree. Built under
// ThreadSanitizer by the test script, so an unlocked access that the tree
// lock should have covered shows up as a reported race; the tests themselves
// check what the readers saw while the writers ran and the tree left behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dravik/cover_tree.hpp>

#include "support/brute_force.hpp"
#include "support/cover_tree_reference.hpp"

namespace {

using record = std::vector<double>;
using records = std::vector<record>;

// Who is inside the distance function right now. A distance evaluation runs
// only while its caller holds the tree lock (nn and knn shared, insert and
// erase exclusive), so a writer meeting anybody else in here means the lock
// let two threads in that it should have kept apart. This catches a broken
// lock also in builds without ThreadSanitizer.
struct lock_watch {
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> overlaps{0};
};

thread_local bool is_writer = false;

struct watched_euclidean {
  lock_watch* watch = nullptr;

  double operator()(const record& a, const record& b) const {
    if (watch == nullptr) return dravik::Euclidean<double>()(a, b);
    if (is_writer) {
      if (watch->writers.fetch_add(1) != 0 || watch->readers.load() != 0) watch->overlaps.fetch_add(1);
      const double d = dravik::Euclidean<double>()(a, b);
      if (watch->readers.load() != 0) watch->overlaps.fetch_add(1);
      watch->writers.fetch_sub(1);
      return d;
    }
    watch->readers.fetch_add(1);
    if (watch->writers.load() != 0) watch->overlaps.fetch_add(1);
    const double d = dravik::Euclidean<double>()(a, b);
    watch->readers.fetch_sub(1);
    return d;
  }
};

using tree_type = dravik::Tree<record, watched_euclidean>;
using live_list = std::vector<dravik_test::live_record<record>>;

const dravik::Euclidean<double> euclid;

// Continuous random values: no two records are equal, so an erase that
// succeeds removed exactly the record it was given.
records uniform(std::size_t n, std::size_t dim, std::mt19937& gen) {
  std::uniform_real_distribution<double> u(-10.0, 10.0);
  records out(n, record(dim));
  for (auto& r : out)
    for (auto& v : r) v = u(gen);
  return out;
}

// Releases every thread at once, so readers and writers really overlap.
class start_gate {
 public:
  explicit start_gate(int parties) : waiting_(parties) {}
  void arrive_and_wait() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

constexpr std::size_t dim = 3;
constexpr std::size_t k = 5;
constexpr int reader_count = 3;
constexpr int writer_count = 2;
// Each reader runs this many queries (nn, knn and size each). A fixed count,
// not "until the writers are done": the lock may let readers in ahead of a
// waiting writer, and readers that never pause could starve the writers.
constexpr std::size_t reader_queries = 200;

struct reader_outcome {
  std::vector<std::string> faults;
};

void check_after(const tree_type& t, const live_list& live, const std::vector<std::size_t>& erased_ids,
                 const records& queries, bool insertion_only) {
  const auto faults = dravik_test::structure_faults(t);
  EXPECT_TRUE(faults.empty()) << faults.size()
                              << " faults, first: " << (faults.empty() ? "" : faults.front());
  if (insertion_only) {
    const auto covering = dravik_test::covering_faults(t);
    EXPECT_TRUE(covering.empty()) << covering.front();
  }
  ASSERT_EQ(t.size(), live.size());
  for (const auto& l : live) ASSERT_EQ(t[l.id], l.values) << "ID " << l.id;
  for (std::size_t id : erased_ids) EXPECT_THROW(t[id], std::runtime_error) << "ID " << id;

  // The records in the tree are exactly the live ones.
  records stored;
  for (const auto* n : dravik_test::all_nodes(t)) stored.push_back(n->record());
  records expected;
  for (const auto& l : live) expected.push_back(l.values);
  std::sort(stored.begin(), stored.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored, expected);

  for (const record& q : queries) {
    const auto* got = t.nn(q);
    ASSERT_NE(got, nullptr);
    const auto list = t.knn(q, k);
    std::vector<double> got_knn;
    for (const auto& e : list) got_knn.push_back(e.second);
    if (insertion_only) {
      EXPECT_EQ(euclid(got->record(), q), dravik_test::brute_nn_distance(live, q, euclid));
      EXPECT_EQ(got_knn, dravik_test::brute_knn_distances(live, q, k, euclid));
    } else {
      // Erasure may leave nodes beyond the pruning bound: what the pruned
      // search reaches is the answer.
      EXPECT_EQ(got, dravik_test::reference_nn(t, q).first);
      EXPECT_EQ(list, dravik_test::reference_knn(t, q, k));
    }
  }
}

// The starting records, one batch per writer to insert, and one list of
// queries per reader.
struct workload {
  records initial;
  std::vector<records> to_insert;
  std::vector<records> queries;
};

workload make_workload(std::mt19937& gen) {
  workload w;
  w.initial = uniform(600, dim, gen);
  for (int i = 0; i < writer_count; ++i) w.to_insert.push_back(uniform(300, dim, gen));
  for (int r = 0; r < reader_count; ++r) w.queries.push_back(uniform(reader_queries, dim, gen));
  return w;
}

// Writers only insert, so the set of records only grows from `initial` to
// `initial` + everything inserted, and an insertion-only tree answers
// exactly: whatever moment a query saw, its i-th nearest distance lies
// between the i-th nearest over the final set and over the initial set.
TEST(CoverTreeThreads, ReadersSeeExactAnswersWhileWritersInsert) {
  std::mt19937 gen(4242);
  const workload work = make_workload(gen);
  const records& initial = work.initial;
  const std::vector<records>& to_insert = work.to_insert;
  const std::vector<records>& queries = work.queries;

  live_list start, end;
  for (std::size_t i = 0; i < initial.size(); ++i) start.push_back({i, initial[i]});
  end = start;
  for (const auto& batch : to_insert)
    for (const auto& r : batch) end.push_back({0, r});
  // Bounds per query, worked out before any thread starts.
  std::vector<std::vector<std::pair<std::vector<double>, std::vector<double>>>> bounds(reader_count);
  for (int r = 0; r < reader_count; ++r) {
    for (const record& q : queries[r]) {
      bounds[r].emplace_back(dravik_test::brute_knn_distances(end, q, k, euclid),
                             dravik_test::brute_knn_distances(start, q, k, euclid));
    }
  }

  lock_watch watch;
  tree_type t(initial, -1, watched_euclidean{&watch});
  start_gate gate(reader_count + writer_count);
  std::vector<reader_outcome> seen(reader_count);
  std::vector<std::vector<std::size_t>> ids(writer_count);
  std::vector<std::thread> threads;

  for (int r = 0; r < reader_count; ++r) {
    threads.emplace_back([&, r] {
      reader_outcome& out = seen[r];
      gate.arrive_and_wait();
      for (std::size_t j = 0; j < reader_queries; ++j) {
        std::this_thread::yield();
        const record& q = queries[r][j];
        const auto& [low, high] = bounds[r][j];
        const auto list = t.knn(q, k);
        const auto* nearest = t.nn(q);
        const std::size_t n = t.size();
        if (nearest == nullptr || list.size() != k) {
          out.faults.push_back("query " + std::to_string(j) + ": missing results");
          continue;
        }
        for (std::size_t e = 0; e < k; ++e) {
          if (list[e].second < low[e] || list[e].second > high[e] ||
              (e > 0 && list[e].second < list[e - 1].second)) {
            out.faults.push_back("query " + std::to_string(j) + ": knn distance " + std::to_string(e) +
                                 " out of bounds or order");
          }
        }
        if (n < initial.size() || n > end.size()) out.faults.push_back("size() out of bounds");
      }
    });
  }
  for (int w = 0; w < writer_count; ++w) {
    threads.emplace_back([&, w] {
      is_writer = true;
      gate.arrive_and_wait();
      for (const record& r : to_insert[w]) ids[w].push_back(t.insert(r));
    });
  }
  for (auto& th : threads) th.join();

  for (const auto& out : seen) {
    EXPECT_TRUE(out.faults.empty()) << out.faults.size() << " faults, first: " << out.faults.front();
  }
  EXPECT_EQ(watch.overlaps.load(), 0);

  // IDs are handed out once each, and each one holds its writer's record.
  live_list live = start;
  std::vector<std::size_t> all_ids;
  for (int w = 0; w < writer_count; ++w) {
    ASSERT_EQ(ids[w].size(), to_insert[w].size());
    EXPECT_TRUE(std::is_sorted(ids[w].begin(), ids[w].end()));
    for (std::size_t i = 0; i < ids[w].size(); ++i) live.push_back({ids[w][i], to_insert[w][i]});
    all_ids.insert(all_ids.end(), ids[w].begin(), ids[w].end());
  }
  std::sort(all_ids.begin(), all_ids.end());
  for (std::size_t i = 0; i < all_ids.size(); ++i) ASSERT_EQ(all_ids[i], initial.size() + i);

  records after = uniform(60, dim, gen);
  after.insert(after.end(), initial.begin(), initial.begin() + 10);
  check_after(t, live, {}, after, true);
}

// Writers insert and erase: each erases its own share of the starting records
// and half of what it inserted. Afterwards the tree must hold exactly the
// records that no successful erase removed, under their IDs, and answer as
// its pruned search prescribes.
TEST(CoverTreeThreads, ReadersAndWritersThatInsertAndErase) {
  std::mt19937 gen(99);
  const workload work = make_workload(gen);
  const records& initial = work.initial;
  const std::vector<records>& to_insert = work.to_insert;
  const std::vector<records>& queries = work.queries;

  lock_watch watch;
  tree_type t(initial, -1, watched_euclidean{&watch});
  start_gate gate(reader_count + writer_count);
  std::vector<reader_outcome> seen(reader_count);

  struct writer_log {
    std::vector<std::size_t> ids;      // of to_insert[w], in order
    std::vector<record> erased;        // erase() returned true
    std::vector<record> erase_missed;  // erase() returned false
  };
  std::vector<writer_log> logs(writer_count);
  std::vector<std::thread> threads;

  // The writers never erase all the starting records, so the tree never runs empty.
  const std::size_t lowest = initial.size() / 3;
  const std::size_t highest = initial.size() + to_insert[0].size() * writer_count;
  for (int r = 0; r < reader_count; ++r) {
    threads.emplace_back([&, r] {
      reader_outcome& out = seen[r];
      gate.arrive_and_wait();
      for (std::size_t j = 0; j < reader_queries; ++j) {
        std::this_thread::yield();
        const record& q = queries[r][j];
        // Nodes may be erased as soon as a query returns: only the distances
        // are looked at here, never the nodes.
        const auto list = t.knn(q, k);
        if (t.nn(q) == nullptr || list.size() != k) out.faults.push_back("missing results");
        for (std::size_t e = 1; e < list.size(); ++e) {
          if (list[e].second < list[e - 1].second) out.faults.push_back("knn out of order");
        }
        const std::size_t n = t.size();
        if (n < lowest || n > highest) out.faults.push_back("size() out of bounds: " + std::to_string(n));
      }
    });
  }
  for (int w = 0; w < writer_count; ++w) {
    threads.emplace_back([&, w] {
      is_writer = true;
      writer_log& log = logs[w];
      auto erase = [&](const record& r) { (t.erase(r) ? log.erased : log.erase_missed).push_back(r); };
      gate.arrive_and_wait();
      const records& mine = to_insert[w];
      for (std::size_t i = 0; i < mine.size(); ++i) {
        log.ids.push_back(t.insert(mine[i]));
        // Starting records w, w + writer_count, ... up to two thirds of them.
        const std::size_t share = w + writer_count * i;
        if (share < 2 * initial.size() / 3) erase(initial[share]);
        if (i % 2 == 1) erase(mine[i - 1]);
      }
    });
  }
  for (auto& th : threads) th.join();

  for (const auto& out : seen) {
    EXPECT_TRUE(out.faults.empty()) << out.faults.size() << " faults, first: " << out.faults.front();
  }
  EXPECT_EQ(watch.overlaps.load(), 0);

  // The shadow model: every record with its ID, minus those erased.
  std::map<record, std::size_t> id_of;
  for (std::size_t i = 0; i < initial.size(); ++i) id_of[initial[i]] = i;
  std::size_t erased_count = 0, missed_count = 0;
  for (int w = 0; w < writer_count; ++w) {
    ASSERT_EQ(logs[w].ids.size(), to_insert[w].size());
    for (std::size_t i = 0; i < logs[w].ids.size(); ++i) id_of[to_insert[w][i]] = logs[w].ids[i];
  }
  std::vector<std::size_t> erased_ids;
  for (const auto& log : logs) {
    for (const record& r : log.erased) {
      erased_ids.push_back(id_of.at(r));
      id_of.erase(r);
    }
    erased_count += log.erased.size();
    missed_count += log.erase_missed.size();
  }
  live_list live;
  for (const auto& [values, id] : id_of) live.push_back({id, values});
  std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  // Every record is erased by one writer only, and erasure finds every stored
  // record, so none is missed; a record erased twice would throw in id_of.at above.
  EXPECT_EQ(missed_count, 0u) << missed_count << " of " << erased_count + missed_count << " missed";

  records after = uniform(60, dim, gen);
  for (std::size_t i = 0; i < 10; ++i) after.push_back(live[i * live.size() / 10].values);
  check_after(t, live, erased_ids, after, false);

  // The tree stays usable: draining it leaves exactly the records whose erase missed.
  std::size_t left = live.size();
  for (const auto& l : live) left -= t.erase(l.values) ? 1 : 0;
  EXPECT_EQ(t.size(), left);
  EXPECT_TRUE(dravik_test::structure_faults(t).empty());
}

// Readers alone on a tree that holds packed values: after a while one of them
// makes the tree's flat copy for searching, while the others go on searching
// the nodes and then switch to the copy. Every answer must be the one a lone
// thread gets, whichever the reader walked.
TEST(CoverTreeThreads, ReadersThatShareTheFlatCopy) {
  using plain_tree = dravik::Tree<record, dravik::Euclidean<double>>;
  std::mt19937 gen(31);
  const plain_tree t(uniform(2000, dim, gen));
  std::vector<records> queries;
  for (int r = 0; r < reader_count; ++r) queries.push_back(uniform(reader_queries, dim, gen));
  const auto answer = [&t](const record& q) {
    std::vector<std::pair<std::size_t, double>> out;
    for (const auto& e : t.knn(q, k)) out.emplace_back(e.first->ID, e.second);
    for (const auto& e : t.rnn(q, 0.2)) out.emplace_back(e.first->ID, e.second);
    return out;
  };
  // Worked out on a twin tree, which the readers never touch.
  const plain_tree twin(t.to_vector());
  std::vector<std::vector<std::vector<std::pair<std::size_t, double>>>> want(reader_count);
  for (int r = 0; r < reader_count; ++r) {
    for (const record& q : queries[r]) {
      std::vector<std::pair<std::size_t, double>> out;
      for (const auto& e : twin.knn(q, k)) out.emplace_back(e.first->ID, e.second);
      for (const auto& e : twin.rnn(q, 0.2)) out.emplace_back(e.first->ID, e.second);
      want[r].push_back(out);
    }
  }
  start_gate gate(reader_count);
  std::vector<int> faults(reader_count, 0);
  std::vector<std::thread> threads;
  for (int r = 0; r < reader_count; ++r) {
    threads.emplace_back([&, r] {
      gate.arrive_and_wait();
      for (std::size_t j = 0; j < reader_queries; ++j) {
        if (answer(queries[r][j]) != want[r][j]) ++faults[r];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int r = 0; r < reader_count; ++r) EXPECT_EQ(faults[r], 0) << "reader " << r;
}

// Readers that ask for the same nodes' records at once: each node keeps one
// record, the one every reader was handed.
TEST(CoverTreeThreads, ReadersThatAskForTheSameRecords) {
  using plain_tree = dravik::Tree<record, dravik::Euclidean<double>>;
  std::mt19937 gen(37);
  const records input = uniform(2000, dim, gen);
  const plain_tree t(input);
  std::vector<const plain_tree::node_type*> nodes;
  for (const auto* n : dravik_test::all_nodes(t)) nodes.push_back(n);
  start_gate gate(reader_count);
  std::vector<std::vector<const record*>> seen(reader_count);
  std::vector<int> faults(reader_count, 0);
  std::vector<std::thread> threads;
  for (int r = 0; r < reader_count; ++r) {
    threads.emplace_back([&, r] {
      const auto view = t.read();
      gate.arrive_and_wait();
      for (const auto* n : nodes) {
        const record& got = n->record();
        if (got != input[n->ID]) ++faults[r];
        seen[r].push_back(&got);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int r = 0; r < reader_count; ++r) {
    EXPECT_EQ(faults[r], 0) << "reader " << r;
    EXPECT_EQ(seen[r], seen[0]) << "reader " << r;
  }
}

}  // namespace
