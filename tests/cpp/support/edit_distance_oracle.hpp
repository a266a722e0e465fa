#pragma once
// Full-table edit distance: two rows of n + 1 ints, the outer loop over the
// first sequence. Slow and plain on purpose; the reference for the
// bit-parallel kernels.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace dravik::testing {

template <class Sequence>
int edit_distance_oracle(const Sequence& a, const Sequence& b) {
  const int m = static_cast<int>(a.size());
  const int n = static_cast<int>(b.size());
  if (m == 0) return n;
  if (n == 0) return m;
  std::vector<int> prev(n + 1);
  std::vector<int> cur(n + 1);
  for (int j = 0; j <= n; ++j) prev[j] = j;
  for (int i = 1; i <= m; ++i) {
    cur[0] = i;
    for (int j = 1; j <= n; ++j) {
      if (a[i - 1] == b[j - 1]) {
        cur[j] = prev[j - 1];
      } else {
        cur[j] = 1 + std::min({cur[j - 1], prev[j - 1], prev[j]});
      }
    }
    std::swap(prev, cur);
  }
  return prev[n];
}

}  // namespace dravik::testing
