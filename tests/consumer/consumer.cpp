// Includes every public header from the installed package and uses each once,
// so that a header missing from the installation or a broken include path
// fails here. Exits non-zero on a wrong result.

#include <dravik/cover_tree.hpp>
#include <dravik/distance.hpp>
#include <dravik/edit_distance.hpp>
#include <dravik/matrix.hpp>
#include <dravik/version.hpp>
#include <dravik/wavelet.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  using record = std::vector<double>;
  check(std::strcmp(DRAVIK_VERSION, PACKAGE_VERSION) == 0, "header and package agree on the version");

  const dravik::Matrix<record, dravik::Euclidean<double>> matrix(std::vector<record>{{0, 0}, {3, 4}});
  check(matrix(0, 1) == 5.0, "matrix distance");

  const dravik::Tree<record, dravik::Euclidean<double>> tree(std::vector<record>{{0}, {3}, {1}, {100}});
  check(tree.nn({2.4})->ID == 1, "tree nearest neighbour");

  check(dravik::Edit<char>()(std::string_view("kitten"), std::string_view("sitting")) == 3, "edit distance");

  const record signal{1, 2, 3, 4};
  const auto [a, d] = dravik::dwt(signal, 2);
  const record back = dravik::idwt(a, d, 2, 4);
  for (std::size_t i = 0; i < signal.size(); ++i) {
    check(std::abs(back[i] - signal[i]) < 1e-9, "wavelet round trip");
  }

  std::printf("dravik %s: %s\n", DRAVIK_VERSION, failures == 0 ? "all checks passed" : "checks failed");
  return failures == 0 ? 0 : 1;
}
