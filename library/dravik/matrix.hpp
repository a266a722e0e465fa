#pragma once
// Distance matrix: an ordered set of data records with the distance of every
// pair, measured once, when a record enters or changes.
//
// Matrix<RecordType, DistanceType> addresses records by their record ID, the
// 0-based position; erasing a record renumbers every later record down by one.
// DistanceType is a distance function (see distance.hpp) held by value.
//
// Guarantees: distance (i, j) equals (j, i), (i, i) is 0, and after erasure the
// remaining pairs keep their former distances under their new IDs. Every
// operation that fails (a bad ID, a distance function that throws, exhausted
// memory) leaves the matrix exactly as it was.
//
// The matrix has no lock: reading operations may run concurrently, a change
// must not overlap any other operation on the same matrix.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "detail/batch_distance.hpp"
#include "detail/growth.hpp"
#include "detail/packed_triangle.hpp"
#include "distance.hpp"

namespace dravik {

template <class RecordType, class DistanceType>
class Matrix {
 public:
  using record_type = RecordType;
  using distance_type = DistanceType;
  using id_distance = std::pair<std::size_t, double>;

  explicit Matrix(DistanceType distance = DistanceType()) : distance_function(std::move(distance)) {}
  explicit Matrix(const RecordType& p, DistanceType distance = DistanceType())
      : distance_function(std::move(distance)) {
    insert(p);
  }
  explicit Matrix(const std::vector<RecordType>& items, DistanceType distance = DistanceType())
      : distance_function(std::move(distance)) {
    insert(items);
  }

  std::size_t size() const { return data.size(); }
  const DistanceType& get_distance_function() const { return distance_function; }

  // Appends a record and returns its ID; measures it against every stored record.
  std::size_t insert(const RecordType& p) {
    const std::size_t n = data.size();
    data.push_back(p);
    try {
      distances.append_column([&](std::size_t i) { return distance_function(data[i], data.back()); });
    } catch (...) {
      data.pop_back();
      throw;
    }
    return n;
  }

  // Appends the records in order; all of them or, on failure, none.
  std::vector<std::size_t> insert(const std::vector<RecordType>& items) {
    std::vector<std::size_t> ids;
    ids.reserve(items.size());
    const std::size_t n = data.size();
    detail::reserve_total(data, n + items.size());
    distances.reserve_columns(items.size());
    try {
      if (insert_in_tiles(items)) {
        for (std::size_t i = 0; i < items.size(); ++i) ids.push_back(n + i);
      } else {
        for (const auto& item : items) ids.push_back(insert(item));
      }
    } catch (...) {
      rollback(n);
      throw;
    }
    return ids;
  }

  // Appends the record only when its nearest stored record is farther than
  // `threshold` (strictly). Returns (ID, true), or (0, false) when refused.
  // A NaN threshold accepts every record.
  std::pair<std::size_t, bool> insert_if(const RecordType& p, double threshold) {
    const std::size_t n = data.size();
    if (n == 0) return {insert(p), true};
    // The distances to the stored records are exactly the new column, so they
    // are measured once, into the store, and withdrawn if the record is refused.
    distances.append_column([&](std::size_t i) { return distance_function(data[i], p); });
    double nearest = std::numeric_limits<double>::max();
    for (std::size_t i = 0; i < n; ++i) {
      const double d = distances.get(i, n);
      if (d < nearest) nearest = d;
    }
    if (threshold >= nearest) {
      distances.truncate(n);
      return {0, false};
    }
    try {
      data.push_back(p);
    } catch (...) {
      distances.truncate(n);
      throw;
    }
    return {n, true};
  }

  // The single form for each record in turn; all of them or, on failure, none.
  std::vector<std::pair<std::size_t, bool>> insert_if(const std::vector<RecordType>& items,
                                                      double threshold) {
    std::vector<std::pair<std::size_t, bool>> result;
    result.reserve(items.size());
    const std::size_t n = data.size();
    try {
      for (const auto& item : items) result.push_back(insert_if(item, threshold));
    } catch (...) {
      rollback(n);
      throw;
    }
    return result;
  }

  // Removes a record; later IDs move down by one. Computes no distance.
  bool erase(std::size_t id) {
    check_index(id);
    distances.erase(id);
    data.erase(data.begin() + static_cast<std::ptrdiff_t>(id));
    return true;
  }

  // A copy of the record; std::out_of_range for an ID not less than size().
  RecordType operator[](std::size_t id) const {
    if (id >= data.size()) throw std::out_of_range(index_message(id));
    return data[id];
  }

  // Replaces a record and measures it against every other record.
  void set(std::size_t id, const RecordType& p) {
    check_index(id);
    RecordType copy(p);
    std::vector<double> column(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (i != id) column[i] = distance_function(data[i], copy);
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (i != id) distances.at(std::min(i, id), std::max(i, id)) = column[i];
    }
    data[id] = std::move(copy);
  }

  // The stored distance of records i and j; 0 when i == j.
  double operator()(std::size_t i, std::size_t j) const {
    check_index(i);
    check_index(j);
    return distances.get(i, j);
  }

  // ID of the nearest record, the lowest ID among equals; 0 when the matrix is
  // empty or no distance is below the largest finite double.
  std::size_t nn(const RecordType& p) const {
    double best = std::numeric_limits<double>::max();
    std::size_t result = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
      const double d = distance_function(data[i], p);
      if (d < best) {
        best = d;
        result = i;
      }
    }
    return result;
  }

  // Up to k (ID, distance) pairs, nearest first; equal distances in ID order,
  // NaN distances after all numbers.
  std::vector<id_distance> knn(const RecordType& p, unsigned k) const {
    std::vector<id_distance> result;
    // Never more than the records at hand, whatever k asks for.
    result.reserve(std::min<std::size_t>(k, data.size()));
    for (std::size_t i = 0; i < data.size(); ++i) {
      const double d = distance_function(data[i], p);
      const std::size_t at = upper_bound_position(result, d);
      if (result.size() == k) {
        if (at == k) continue;  // it would be inserted and dropped again
        result.pop_back();
      }
      result.insert(result.begin() + static_cast<std::ptrdiff_t>(at), {i, d});
    }
    return result;
  }

  // Every (ID, distance) with distance in [0; range], nearest first, equal
  // distances in ID order. A NaN distance or range lets the record pass; NaN
  // distances come after all numbers.
  std::vector<id_distance> rnn(const RecordType& p, double range) const {
    std::vector<double> d(data.size());
    double nearest = std::numeric_limits<double>::max();
    for (std::size_t i = 0; i < data.size(); ++i) {
      d[i] = distance_function(data[i], p);
      if (d[i] < nearest) nearest = d[i];
    }
    std::vector<id_distance> result;
    if (nearest > range) return result;
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (d[i] > range) continue;
      result.emplace_back(i, d[i]);
    }
    // Inserting each entry after its equals, in ID order, is a stable sort.
    std::stable_sort(result.begin(), result.end(),
                     [](const id_distance& a, const id_distance& b) { return nearer(a.second, b.second); });
    return result;
  }

 private:
  DistanceType distance_function;
  detail::packed_triangle distances;
  std::vector<RecordType> data;

  std::string index_message(std::size_t id) const {
    return "no element with such ID:" + std::to_string(id) + " >= " + std::to_string(data.size());
  }

  void check_index(std::size_t id) const {
    if (id >= data.size()) throw std::invalid_argument(index_message(id));
  }

  // The order of the results: by distance, with every NaN after all numbers
  // and equal to the other NaNs, so that ranking stays a strict weak order.
  static bool nearer(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

  // Position of the first entry whose distance ranks after d.
  static std::size_t upper_bound_position(const std::vector<id_distance>& list, double d) {
    auto it = std::upper_bound(list.begin(), list.end(), d,
                               [](double value, const id_distance& e) { return nearer(value, e.second); });
    return static_cast<std::size_t>(it - list.begin());
  }

  // The list insert measured by the batch kernel, when the distance function
  // has one and every record, stored or new, has the same non-zero length:
  // the same distances as one insert after another, several pairs at a time.
  // Returns false, having changed nothing, when the kernel does not apply;
  // on an exception the caller rolls back.
  bool insert_in_tiles(const std::vector<RecordType>& items) {
    if constexpr (detail::batch_kernel<DistanceType, RecordType>::value) {
      if (items.empty()) return false;
      const std::size_t length = std::size(items.front());
      const auto same_length = [length](const RecordType& r) { return std::size(r) == length; };
      if (length == 0 || !std::all_of(items.begin(), items.end(), same_length) ||
          !std::all_of(data.begin(), data.end(), same_length)) {
        return false;
      }
      const std::size_t n = data.size();
      detail::record_tiles tiles(length, n + items.size());
      for (const auto& r : data) tiles.push(std::data(r));
      for (const auto& r : items) {
        data.push_back(r);
        tiles.push(std::data(data.back()));
      }
      for (std::size_t j = n; j < data.size(); ++j) {
        const auto exact = [&](std::size_t i) { return distance_function(data[i], data[j]); };
        distances.fill_column([&](double* column) {
          detail::measure_against_tiles<DistanceType, RecordType>(tiles, j, std::data(data[j]), column,
                                                                  exact);
        });
      }
      return true;
    } else {
      (void)items;
      return false;
    }
  }

  void rollback(std::size_t n) {
    distances.truncate(n);
    data.erase(data.begin() + static_cast<std::ptrdiff_t>(n), data.end());
  }
};

}  // namespace dravik
