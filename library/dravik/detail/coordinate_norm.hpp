#pragma once
// The norms by which a distance over coordinates bounds its value from a box
// of records (see kd_index): a distance that is a p-norm of the differences of
// the coordinates names its norm through a member coordinate_norm().

#include <cmath>

namespace dravik {
namespace detail {

// How the index bounds a distance from a box: the distance is a p-norm of the
// per-coordinate differences, so the p-norm of the gaps between a query and a
// box is a lower bound for every record in it, exact for every p >= 1. The
// index compares p-th powers, term(gap) summed against power(distance), and
// takes no roots. Each norm says up to which distance its power is safely
// finite (largest), and which values are moderate: those whose differences'
// powers, summed over 64 positions, cannot overflow.
struct euclidean_norm {
  static double term(double diff) { return diff * diff; }
  static double power(double d) { return d * d; }
  static double exponent() { return 2; }
  static double largest() { return 1e150; }
  static double moderate_limit() { return 1e150; }
};
struct manhatten_norm {
  static double term(double diff) { return std::fabs(diff); }
  static double power(double d) { return d; }
  static double exponent() { return 1; }
  static double largest() { return 1e300; }
  static double moderate_limit() { return 1e300; }
};
struct lp_norm {
  double p;
  // Small integer exponents by multiplication: the index's own sums need
  // not match the distance's to the last bit (slack covers rounding), and
  // std::pow costs several times as much.
  double term(double diff) const {
    const double a = std::fabs(diff);
    if (p == 3) return a * a * a;
    if (p == 4) return (a * a) * (a * a);
    return std::pow(a, p);
  }
  double power(double d) const { return std::pow(d, p); }
  double exponent() const { return p; }
  double largest() const { return std::pow(1e300, 1 / p); }
  double moderate_limit() const { return p <= 2 ? 1e150 : std::pow(1e150, 2 / p) / 2; }
};

}  // namespace detail
}  // namespace dravik
