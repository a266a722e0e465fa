// Using the headers from C++: edit distance and a single-level wavelet transform.
#include <cstdio>
#include <string_view>
#include <vector>

#include <dravik/edit_distance.hpp>
#include <dravik/wavelet.hpp>

int main() {
  const dravik::Edit<char> edit;
  std::printf("kitten / sitting: %lld\n", static_cast<long long>(edit("kitten", "sitting")));
  std::printf("lists: %lld\n",
              static_cast<long long>(edit(std::vector<double>{1, 2, 3}, std::vector<double>{1, 3})));

  // db2 splits 8 samples into approximation and detail; idwt puts them back.
  const std::vector<double> signal{1, 2, 3, 4, 5, 6, 7, 8};
  const auto [approximation, detail] = dravik::dwt(signal, 2);
  const std::vector<double> rebuilt = dravik::idwt(approximation, detail, 2, static_cast<int>(signal.size()));
  std::printf("db2: %zu + %zu coefficients, rebuilt:", approximation.size(), detail.size());
  for (double v : rebuilt) std::printf(" %.6f", v);
  std::printf("\nlevels for 1000 samples with db4: %d\n", dravik::wmaxlev(1000, 4));
}
