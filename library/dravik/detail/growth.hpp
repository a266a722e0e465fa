#pragma once
// Reserving room in a std::vector without losing amortised growth.

#include <algorithm>
#include <cstddef>

namespace dravik {
namespace detail {

// Makes room for `total` elements. Reserving exactly what each call needs
// would reallocate and copy the whole vector on every call (the standard
// library allocates exactly what reserve asks for), so repeated small
// additions would cost quadratic time; growing at least geometrically keeps
// them amortised constant.
template <class Vector>
void reserve_total(Vector& v, std::size_t total) {
  if (total <= v.capacity()) return;
  const std::size_t doubled = v.capacity() <= v.max_size() / 2 ? 2 * v.capacity() : v.max_size();
  v.reserve(std::max(total, doubled));
}

}  // namespace detail
}  // namespace dravik
