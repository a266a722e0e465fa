// Cover tree costs, in sections that run alone or together:
//
//   scaling     build and query cost against n, beside a linear scan. Two data
//               sets: uniform records of 8 doubles in [0, 1), and records of 3
//               doubles drawn around 20 gaussian blobs. For each n the tree is
//               built by inserting the records in order, then answers 1,000 knn
//               (k = 10) and 1,000 rnn queries drawn from the same distribution
//               (not stored). The rnn radius is set per data set and n so that
//               a query finds about 20 records on average. The linear scan,
//               timed on a subset of the queries, is the peer the knn time is
//               compared with, and it also checks the knn answers.
//   evals       distance evaluations per knn query (k = 10) on uniform 8-d
//               records, as a fraction of n (default n = 100,000).
//   erase       on a tree of n uniform 8-d records, the time of one erase
//               against one insert (1,000 of each).
//   erased-knn  knn after erasing a fifth of n records (at random) against a
//               fresh tree of the records that remain; both checked against a
//               linear scan on a subset of the queries. Once with the counting
//               distance (the cover tree's walk), once with the plain
//               Euclidean distance (answered by the coordinate index).
//   equal       building from m equal records against m distinct ones (uniform
//               8-d); default m = 50,000, --equal-n to change it.
//
// Distance evaluations are counted by wrapping the distance function. The exit
// code is 1 when a knn answer that was checked differs from the linear scan.
//
// Build with optimisation (the CMake target adds -O3) and run:
//   bench_cover_tree [--section NAME]... [--quick] [--n N] [--equal-n M]
// Without --section every section runs. --quick stops the scaling section at
// n = 30,000; --n sets n for evals, erase and erased-knn.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <dravik/cover_tree.hpp>
#include <dravik/distance.hpp>

namespace {

using record = std::vector<double>;
using records = std::vector<record>;

// Euclidean distance that counts its calls. The counter lives outside the
// tree, which keeps a copy of the function object.
struct counting_euclidean {
  using reads_value_views = std::true_type;  // as Euclidean, so the tree measures as it does in use
  std::size_t* calls = nullptr;
  template <class Record>
  double operator()(const Record& a, const Record& b) const {
    ++*calls;
    return dravik::Euclidean<double>()(a, b);
  }
};

using tree_type = dravik::Tree<record, counting_euclidean>;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

records uniform(std::size_t n, std::size_t dim, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  records out(n, record(dim));
  for (auto& r : out)
    for (auto& v : r) v = u(gen);
  return out;
}

// Blob centres come from their own seed, so records and queries share them.
records blobs(std::size_t n, std::size_t dim, std::size_t count, std::mt19937_64& gen) {
  std::mt19937_64 centre_gen(7);
  std::uniform_real_distribution<double> u(-50.0, 50.0);
  records centres(count, record(dim));
  for (auto& c : centres)
    for (auto& v : c) v = u(centre_gen);
  std::uniform_int_distribution<std::size_t> pick(0, count - 1);
  std::normal_distribution<double> g(0.0, 1.0);
  records out(n, record(dim));
  for (auto& r : out) {
    const record& c = centres[pick(gen)];
    for (std::size_t i = 0; i < dim; ++i) r[i] = c[i] + g(gen);
  }
  return out;
}

struct data_set {
  const char* name;
  records (*make)(std::size_t n, std::mt19937_64& gen);
};

const data_set data_sets[] = {
    {"uniform 8-d", [](std::size_t n, std::mt19937_64& gen) { return uniform(n, 8, gen); }},
    {"20 blobs 3-d", [](std::size_t n, std::mt19937_64& gen) { return blobs(n, 3, 20, gen); }},
};

constexpr std::size_t query_count = 1000;
constexpr unsigned k = 10;
constexpr std::size_t target_found = 20;
constexpr std::size_t scan_queries = 100;  // linear scan is slow: time it on a subset

// The k smallest distances from q over all records, ascending.
std::vector<double> scan_knn(const records& data, const record& q, std::size_t kk) {
  const dravik::Euclidean<double> dist;
  std::vector<double> best;  // kept sorted, at most kk
  best.reserve(kk + 1);
  for (const record& r : data) {
    const double d = dist(r, q);
    if (best.size() < kk || d < best.back()) {
      best.insert(std::upper_bound(best.begin(), best.end(), d), d);
      if (best.size() > kk) best.pop_back();
    }
  }
  return best;
}

struct row {
  double build_s = 0, build_evals = 0;
  double knn_us = 0, knn_evals = 0;
  double rnn_us = 0, rnn_evals = 0, rnn_found = 0, radius = 0;
  double scan_us = 0;
  bool knn_exact = true;
};

row measure(const data_set& set, std::size_t n) {
  std::mt19937_64 gen(12345 + n);
  const records data = set.make(n, gen);
  const records queries = set.make(query_count, gen);
  row out;
  std::size_t calls = 0;

  auto start = clock_type::now();
  const tree_type tree(data, -1, counting_euclidean{&calls});
  out.build_s = seconds_since(start);
  out.build_evals = double(calls) / double(n);

  std::size_t sink = 0;  // keeps the results alive so the work is not dropped
  std::vector<std::vector<double>> knn_distances(queries.size());
  calls = 0;
  start = clock_type::now();
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const auto list = tree.knn(queries[i], k);
    for (const auto& e : list) knn_distances[i].push_back(e.second);
  }
  out.knn_us = seconds_since(start) * 1e6 / double(queries.size());
  out.knn_evals = double(calls) / double(queries.size());

  // Radius: the mean distance of the target_found-th neighbour over the
  // first queries, found with the tree itself (not timed).
  double sum = 0;
  const std::size_t calibrate = 50;
  for (std::size_t i = 0; i < calibrate; ++i) sum += tree.knn(queries[i], target_found).back().second;
  out.radius = sum / double(calibrate);

  std::size_t found = 0;
  calls = 0;
  start = clock_type::now();
  for (const record& q : queries) {
    const auto list = tree.rnn(q, out.radius);
    found += list.size();
    sink += list.empty() ? 0 : list.front().first->ID;
  }
  out.rnn_us = seconds_since(start) * 1e6 / double(queries.size());
  out.rnn_evals = double(calls) / double(queries.size());
  out.rnn_found = double(found) / double(queries.size());

  start = clock_type::now();
  for (std::size_t i = 0; i < scan_queries; ++i) {
    const auto best = scan_knn(data, queries[i], k);
    if (best != knn_distances[i]) out.knn_exact = false;
    sink += best.size();
  }
  out.scan_us = seconds_since(start) * 1e6 / double(scan_queries);
  if (sink == 0) std::printf(" ");
  return out;
}

// Set when a checked answer differs from the linear scan; the exit code then is 1.
bool any_wrong = false;

// Distances of the k nearest records to each query, by the tree.
template <class Tree>
std::vector<std::vector<double>> tree_knn(const Tree& tree, const records& queries, double& seconds) {
  std::vector<std::vector<double>> out(queries.size());
  const auto start = clock_type::now();
  for (std::size_t i = 0; i < queries.size(); ++i)
    for (const auto& e : tree.knn(queries[i], k)) out[i].push_back(e.second);
  seconds = seconds_since(start);
  return out;
}

// How many of the first `count` answers differ from a linear scan over `data`.
std::size_t wrong_answers(const records& data, const records& queries,
                          const std::vector<std::vector<double>>& answers, std::size_t count) {
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < count && i < queries.size(); ++i)
    if (scan_knn(data, queries[i], k) != answers[i]) ++wrong;
  any_wrong = any_wrong || wrong > 0;
  return wrong;
}

void section_scaling(bool quick) {
  std::vector<std::size_t> sizes = {10000, 30000, 100000};
  if (quick) sizes.pop_back();

  std::printf("== scaling: build by insertion, %zu knn (k = %u) and %zu rnn queries (about %zu found)\n",
              query_count, k, query_count, target_found);
  std::printf(
      "evals = distance evaluations; scan = linear scan knn on %zu queries; speedup = scan / tree knn "
      "time\n\n",
      scan_queries);
  std::printf("%-13s %7s | %8s %8s | %9s %9s %8s | %9s %9s %7s %8s | %9s %8s %5s\n", "data", "n", "build s",
              "evals/n", "knn us/q", "evals/q", "evals/n", "rnn us/q", "evals/q", "found", "radius",
              "scan us/q", "speedup", "exact");
  for (const data_set& set : data_sets) {
    for (std::size_t n : sizes) {
      const row r = measure(set, n);
      any_wrong = any_wrong || !r.knn_exact;
      std::printf(
          "%-13s %7zu | %8.3f %8.1f | %9.1f %9.0f %8.4f | %9.1f %9.0f %7.1f %8.4f | %9.1f %7.1fx %5s\n",
          set.name, n, r.build_s, r.build_evals, r.knn_us, r.knn_evals, r.knn_evals / double(n), r.rnn_us,
          r.rnn_evals, r.rnn_found, r.radius, r.scan_us, r.scan_us / r.knn_us, r.knn_exact ? "yes" : "NO");
      std::fflush(stdout);
    }
  }
  std::printf("\n");
}

void section_evals(std::size_t n) {
  std::printf("== evals: distance evaluations per knn query (k = %u), %zu queries, n = %zu\n", k, query_count,
              n);
  for (const data_set& set : data_sets) {
    std::mt19937_64 gen(2024);
    const records data = set.make(n, gen);
    const records queries = set.make(query_count, gen);
    std::size_t calls = 0;
    const tree_type tree(data, -1, counting_euclidean{&calls});
    calls = 0;
    double seconds = 0;
    tree_knn(tree, queries, seconds);
    const double per_query = double(calls) / double(query_count);
    std::printf("%-13s evals/q %9.0f = %6.2f %% of n, knn %8.1f us/q\n", set.name, per_query,
                100.0 * per_query / double(n), seconds * 1e6 / double(query_count));
    std::fflush(stdout);
  }
  std::printf("\n");
}

void section_erase(std::size_t n) {
  const std::size_t ops = std::min<std::size_t>(1000, n);
  std::printf(
      "== erase: one erase against one insert on a tree of n = %zu uniform 8-d records (%zu of each)\n", n,
      ops);
  std::mt19937_64 gen(99);
  const records data = uniform(n, 8, gen);
  const records extra = uniform(ops, 8, gen);
  std::size_t calls = 0;
  tree_type tree(data, -1, counting_euclidean{&calls});

  auto start = clock_type::now();
  for (const record& r : extra) tree.insert(r);
  const double insert_us = seconds_since(start) * 1e6 / double(ops);

  // Erase stored records picked at random (not the ones just inserted), so
  // the tree stays at about n records.
  std::vector<std::size_t> picks(n);
  std::iota(picks.begin(), picks.end(), std::size_t(0));
  std::shuffle(picks.begin(), picks.end(), gen);
  std::size_t missed = 0;
  start = clock_type::now();
  for (std::size_t i = 0; i < ops; ++i) missed += tree.erase(data[picks[i]]) ? 0 : 1;
  const double erase_us = seconds_since(start) * 1e6 / double(ops);

  std::printf("insert %9.2f us/op\nerase  %9.2f us/op   erase / insert %.1fx", insert_us, erase_us,
              erase_us / insert_us);
  if (missed > 0) std::printf("   (erase missed %zu stored records)", missed);
  std::printf("\n\n");
  std::fflush(stdout);
}

// Best of `runs` passes of knn over the queries on each tree, the two trees
// in turn, so that a slow spell of the machine weighs on both alike. The first
// pass of each, untimed, gives the answers and lets each tree make its flat copy.
template <class Tree>
void best_knn_pair(const Tree& a, const Tree& b, const records& queries, std::size_t runs, double& a_s,
                   double& b_s) {
  a_s = b_s = std::numeric_limits<double>::infinity();
  for (std::size_t r = 0; r < runs; ++r) {
    double s = 0;
    tree_knn(a, queries, s);
    a_s = std::min(a_s, s);
    tree_knn(b, queries, s);
    b_s = std::min(b_s, s);
  }
}

void section_erased_knn(std::size_t n) {
  const std::size_t erased = n / 5;
  std::printf(
      "== erased-knn: %zu knn (k = %u) after erasing %zu of %zu uniform 8-d records, against a fresh tree"
      " of the %zu that remain; three draws of the data, best of 5 runs each\n",
      query_count, k, erased, n, n - erased);
  std::printf(
      "The walk of the cover tree (measured with a counting distance, which the coordinate index does not"
      " serve), then the plain Euclidean tree, whose knn the coordinate index answers.\n");
  std::printf("%-6s %11s %9s %9s %9s %9s %8s %9s %9s %8s %s\n", "draw", "erase us", "erased us", "fresh us",
              "erased ev", "fresh ev", "ratio", "Euclid er", "Euclid fr", "ratio",
              "wrong (scan on the first queries)");
  for (const unsigned seed : {77u, 78u, 79u}) {
    std::mt19937_64 gen(seed);
    const records data = uniform(n, 8, gen);
    const records queries = uniform(query_count, 8, gen);
    std::vector<std::size_t> picks(n);
    std::iota(picks.begin(), picks.end(), std::size_t(0));
    std::shuffle(picks.begin(), picks.end(), gen);
    std::vector<bool> gone(n, false);
    for (std::size_t i = 0; i < erased; ++i) gone[picks[i]] = true;
    records remaining;
    remaining.reserve(n - erased);
    for (std::size_t i = 0; i < n; ++i)
      if (!gone[i]) remaining.push_back(data[i]);

    std::size_t calls = 0;
    tree_type tree(data, -1, counting_euclidean{&calls});
    std::size_t missed = 0;
    const auto start = clock_type::now();
    for (std::size_t i = 0; i < erased; ++i) missed += tree.erase(data[picks[i]]) ? 0 : 1;
    const double erase_s = seconds_since(start);
    const tree_type fresh(remaining, -1, counting_euclidean{&calls});

    double unused = 0;
    calls = 0;
    const auto erased_answers = tree_knn(tree, queries, unused);
    const double erased_evals = double(calls) / double(query_count);
    calls = 0;
    const auto fresh_answers = tree_knn(fresh, queries, unused);
    const double fresh_evals = double(calls) / double(query_count);
    const std::size_t wrong = wrong_answers(remaining, queries, erased_answers, scan_queries) +
                              wrong_answers(remaining, queries, fresh_answers, scan_queries);
    double erased_s = 0, fresh_s = 0;
    best_knn_pair(tree, fresh, queries, 5, erased_s, fresh_s);

    using euclidean_tree = dravik::Tree<record, dravik::Euclidean<double>>;
    euclidean_tree plain(data);
    for (std::size_t i = 0; i < erased; ++i) missed += plain.erase(data[picks[i]]) ? 0 : 1;
    const euclidean_tree plain_fresh(remaining);
    const std::size_t plain_wrong =
        wrong_answers(remaining, queries, tree_knn(plain, queries, unused), scan_queries) +
        wrong_answers(remaining, queries, tree_knn(plain_fresh, queries, unused), scan_queries);
    double plain_erased_s = 0, plain_fresh_s = 0;
    best_knn_pair(plain, plain_fresh, queries, 5, plain_erased_s, plain_fresh_s);

    std::printf("%-6u %11.1f %9.1f %9.1f %9.0f %9.0f %7.2fx %9.1f %9.1f %7.2fx %zu of %zu%s\n", seed,
                erase_s * 1e6 / double(erased), erased_s * 1e6 / double(query_count),
                fresh_s * 1e6 / double(query_count), erased_evals, fresh_evals, erased_s / fresh_s,
                plain_erased_s * 1e6 / double(query_count), plain_fresh_s * 1e6 / double(query_count),
                plain_erased_s / plain_fresh_s, wrong + plain_wrong, 4 * scan_queries,
                missed > 0 ? "; erase missed stored records" : "");
    any_wrong = any_wrong || missed > 0;
    std::fflush(stdout);
  }
  std::printf("\n");
}

void section_equal(std::size_t m) {
  std::printf("== equal: building from m = %zu equal records against m distinct ones (8-d)\n", m);
  std::mt19937_64 gen(5);
  const records distinct = uniform(m, 8, gen);
  const records equal(m, distinct.front());
  std::size_t calls = 0;
  auto start = clock_type::now();
  {
    const tree_type tree(distinct, -1, counting_euclidean{&calls});
  }
  const double distinct_s = seconds_since(start);
  const double distinct_evals = double(calls) / double(m);
  calls = 0;
  start = clock_type::now();
  {
    const tree_type tree(equal, -1, counting_euclidean{&calls});
  }
  const double equal_s = seconds_since(start);
  const double equal_evals = double(calls) / double(m);
  std::printf("%-10s %9s %9s\n", "", "build s", "evals/n");
  std::printf("%-10s %9.3f %9.1f\n", "distinct", distinct_s, distinct_evals);
  std::printf("%-10s %9.3f %9.1f\n", "equal", equal_s, equal_evals);
  std::printf("equal / distinct: %.1fx (m = %zu)\n\n", equal_s / distinct_s, m);
  std::fflush(stdout);
}

const char* const section_names[] = {"scaling", "evals", "erase", "erased-knn", "equal"};

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--section NAME]... [--quick] [--n N] [--equal-n M]\n"
               "sections: scaling evals erase erased-knn equal (all when none is named)\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::size_t n = 100000, equal_n = 50000;
  std::vector<std::string> chosen;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--section" && has_value) {
      chosen.push_back(argv[++i]);
      if (std::find(std::begin(section_names), std::end(section_names), chosen.back()) ==
          std::end(section_names))
        return usage(argv[0]);
    } else if ((arg == "--n" || arg == "--equal-n") && has_value) {
      const long long value = std::atoll(argv[++i]);
      if (value < 100) return usage(argv[0]);
      (arg == "--n" ? n : equal_n) = std::size_t(value);
    } else {
      return usage(argv[0]);
    }
  }
  if (chosen.empty()) chosen.assign(std::begin(section_names), std::end(section_names));
  auto wanted = [&](const char* name) {
    return std::find(chosen.begin(), chosen.end(), name) != chosen.end();
  };

  if (wanted("scaling")) section_scaling(quick);
  if (wanted("evals")) section_evals(n);
  if (wanted("erase")) section_erase(n);
  if (wanted("erased-knn")) section_erased_knn(n);
  if (wanted("equal")) section_equal(equal_n);
  if (any_wrong) std::printf("SOME KNN ANSWERS DIFFER FROM THE LINEAR SCAN\n");
  return any_wrong ? 1 : 0;
}
