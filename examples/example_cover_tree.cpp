// Using the headers from C++: a cover tree, its neighbour queries and a drawing.
#include <iostream>
#include <vector>

#include <dravik/cover_tree.hpp>
#include <dravik/distance.hpp>

int main() {
  using record = std::vector<double>;
  dravik::Tree<record, dravik::Euclidean<double>> tree(std::vector<record>{{0}, {3}, {1}, {100}});
  tree.print();

  const auto* nearest = tree.nn({2.4});
  std::cout << "nearest to 2.4: ID " << nearest->ID << ", record " << nearest->record()[0] << '\n';
  for (const auto& [node, d] : tree.knn({0.2}, 2))
    std::cout << "knn of 0.2: ID " << node->ID << " at " << d << '\n';
  std::cout << "records within 5 of 1: " << tree.rnn({1}, 5).size() << '\n';
  std::cout << "covering holds: " << std::boolalpha << tree.check_covering() << '\n';
}
