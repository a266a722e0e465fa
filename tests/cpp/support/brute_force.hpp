#pragma once
// Brute-force neighbour queries over a plain list of live records: the oracle
// that cover tree answers are checked against. Distances, not nodes, are the
// thing to compare: among equally near records any one is a right answer.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace dravik_test {

template <class Record>
struct live_record {
  std::size_t id;
  Record values;
};

template <class Record, class Distance>
double brute_nn_distance(const std::vector<live_record<Record>>& records, const Record& q,
                         const Distance& dist) {
  double best = std::numeric_limits<double>::infinity();
  for (const auto& r : records) best = std::min(best, dist(r.values, q));
  return best;
}

// The min(k, n) smallest distances, ascending.
template <class Record, class Distance>
std::vector<double> brute_knn_distances(const std::vector<live_record<Record>>& records, const Record& q,
                                        std::size_t k, const Distance& dist) {
  std::vector<double> all;
  all.reserve(records.size());
  for (const auto& r : records) all.push_back(dist(r.values, q));
  std::sort(all.begin(), all.end());
  all.resize(std::min(k, all.size()));
  return all;
}

// (ID, distance) of every record with distance < radius, by ascending ID.
template <class Record, class Distance>
std::vector<std::pair<std::size_t, double>> brute_rnn(const std::vector<live_record<Record>>& records,
                                                      const Record& q, double radius, const Distance& dist) {
  std::vector<std::pair<std::size_t, double>> found;
  for (const auto& r : records) {
    const double d = dist(r.values, q);
    if (d < radius) found.emplace_back(r.id, d);
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace dravik_test
