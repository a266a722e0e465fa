// Cost of one Euclidean distance between short records, in a tight loop.
//
// 4,096 records of `dim` doubles; every record is measured against the next
// `window` ones, all passes summed so that no call can be dropped. Three value
// ranges: ordinary values in [0, 1), whose sum of squares is in range, and
// values around 1e200 and 1e-200, whose squares overflow or underflow and so
// take the rescaling path. The peer, timed in the same run, is the plain sum of
// squares without the range check (how Euclidean was measured before it
// covered the whole range); Manhatten is shown beside them.
//
// Build with optimisation (the CMake target adds -O3) and run:
//   bench_distance [--dim 8] [--passes 200]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <dravik/distance.hpp>

namespace {

using record = std::vector<double>;
using clock_type = std::chrono::steady_clock;

// The plain sum of squares alone: what the range check is measured against.
struct plain_euclidean {
  double operator()(const record& a, const record& b) const {
    const std::size_t n = std::min(a.size(), b.size());
    double sum = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const double diff = a[k] - b[k];
      sum += diff * diff;
    }
    return std::sqrt(sum);
  }
};

std::vector<record> make(std::size_t n, std::size_t dim, double scale) {
  std::mt19937_64 gen(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<record> out(n, record(dim));
  for (auto& r : out)
    for (auto& v : r) v = u(gen) * scale;
  return out;
}

// Nanoseconds per call; `sink` keeps the sum of all results.
template <class Distance>
double time_calls(const std::vector<record>& data, std::size_t passes, Distance dist, double& sink) {
  const std::size_t window = 16;
  const std::size_t n = data.size();
  double sum = 0;
  const auto start = clock_type::now();
  for (std::size_t pass = 0; pass < passes; ++pass)
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 1; j <= window; ++j) sum += dist(data[i], data[(i + j) % n]);
  const double s = std::chrono::duration<double>(clock_type::now() - start).count();
  sink += sum;
  return s * 1e9 / double(passes * n * window);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t dim = 8, passes = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dim") == 0)
      dim = std::strtoul(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--passes") == 0)
      passes = std::strtoul(argv[i + 1], nullptr, 10);
  }
  const std::size_t n = 4096;
  double sink = 0;
  std::printf("distance of two %zu-d records, ns per call (%zu passes of %zu x 16 pairs)\n", dim, passes, n);
  const auto ordinary = make(n, dim, 1.0);
  // Interleaved rounds, best of each, so that load from elsewhere on the
  // machine hits both sides alike.
  double ours = 1e300, plain = 1e300, l1 = 1e300;
  for (int round = 0; round < 5; ++round) {
    ours = std::min(ours, time_calls(ordinary, passes / 5 + 1, dravik::Euclidean<double>(), sink));
    plain = std::min(plain, time_calls(ordinary, passes / 5 + 1, plain_euclidean(), sink));
    l1 = std::min(l1, time_calls(ordinary, passes / 5 + 1, dravik::Manhatten<double>(), sink));
  }
  std::printf("%-34s %8.2f\n", "Euclidean, values in [0, 1)", ours);
  std::printf("%-34s %8.2f   Euclidean / plain: %.3f\n", "plain sum of squares, same values", plain,
              ours / plain);
  std::printf("%-34s %8.2f\n", "Manhatten, same values", l1);
  for (double scale : {1e200, 1e-200}) {
    const auto data = make(n, dim, scale);
    const double t = time_calls(data, passes / 4 + 1, dravik::Euclidean<double>(), sink);
    std::printf("Euclidean, values in [0, %-6g)   %8.2f\n", scale, t);
  }
  std::printf("(checksum %g)\n", sink);
  return 0;
}
