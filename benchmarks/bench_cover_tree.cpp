// Cover tree build and query cost against n, beside a linear scan.
//
// Two data sets: uniform records of 8 doubles in [0, 1), and records of 3
// doubles drawn around 20 gaussian blobs. For each n the tree is built by
// inserting the records in order, then answers 1,000 knn (k = 10) and 1,000
// rnn queries drawn from the same distribution (not stored). The rnn radius
// is set per data set and n so that a query finds about 20 records on
// average. Distance evaluations are counted by wrapping the distance
// function; the linear scan, timed on a subset of the queries, is the peer
// the knn time is compared with, and it also checks the knn answers.
//
// Build with optimisation (the CMake target adds -O3) and run:
//   bench_cover_tree [--quick]
// --quick stops at n = 30,000.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <dravik/cover_tree.hpp>
#include <dravik/distance.hpp>

namespace {

using record = std::vector<double>;
using records = std::vector<record>;

// Euclidean distance that counts its calls. The counter lives outside the
// tree, which keeps a copy of the function object.
struct counting_euclidean {
  std::size_t* calls = nullptr;
  double operator()(const record& a, const record& b) const {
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

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  std::vector<std::size_t> sizes = {10000, 30000, 100000};
  if (quick) sizes.pop_back();

  std::printf("cover tree: build by insertion, %zu knn (k = %u) and %zu rnn queries (about %zu found)\n",
              query_count, k, query_count, target_found);
  std::printf("evals = distance evaluations; scan = linear scan knn on %zu queries; speedup = scan / tree knn time\n\n",
              scan_queries);
  std::printf("%-13s %7s | %8s %8s | %9s %9s %8s | %9s %9s %7s %8s | %9s %8s %5s\n", "data", "n", "build s",
              "evals/n", "knn us/q", "evals/q", "evals/n", "rnn us/q", "evals/q", "found", "radius", "scan us/q",
              "speedup", "exact");
  bool all_exact = true;
  for (const data_set& set : data_sets) {
    for (std::size_t n : sizes) {
      const row r = measure(set, n);
      all_exact = all_exact && r.knn_exact;
      std::printf("%-13s %7zu | %8.3f %8.1f | %9.1f %9.0f %8.4f | %9.1f %9.0f %7.1f %8.4f | %9.1f %7.1fx %5s\n",
                  set.name, n, r.build_s, r.build_evals, r.knn_us, r.knn_evals, r.knn_evals / double(n), r.rnn_us,
                  r.rnn_evals, r.rnn_found, r.radius, r.scan_us, r.scan_us / r.knn_us, r.knn_exact ? "yes" : "NO");
      std::fflush(stdout);
    }
  }
  return all_exact ? 0 : 1;
}
