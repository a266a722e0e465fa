// Using the headers from C++: a distance matrix and its queries.
#include <iostream>
#include <vector>

#include <dravik/distance.hpp>
#include <dravik/matrix.hpp>

int main() {
  using record = std::vector<double>;
  dravik::Matrix<record, dravik::Euclidean<double>> m(std::vector<record>{{0, 0}, {3, 0}, {3, 4}});
  std::cout << "distance 0-2: " << m(0, 2) << '\n';
  // The query itself is not stored: (0, 0) lies 1 from it, (3, 0) about 3.162 and (3, 4) about
  // 4.243, so k = 2 leaves out the last.
  for (const auto& [id, d] : m.knn({0, 1}, 2)) std::cout << "neighbour " << id << " at " << d << '\n';

  dravik::Matrix<record, dravik::P_norm<double>> cube(dravik::P_norm<double>(3.0));
  cube.insert(std::vector<record>{{0, 0}, {1, 1}});
  // The cube root of 1^3 + 1^3 is about 1.26, where the Euclidean distance would give about 1.414.
  std::cout << "p=3 distance: " << cube(0, 1) << '\n';
}
