#pragma once
// Edit distance: the Levenshtein distance with unit costs, the least number of
// single-element insertions, deletions and substitutions that turn one
// sequence into the other.
//
// dravik::Edit<T> is a stateless function object; T is the character type of
// its NUL-terminated form. Element equality is the element type's own `==`:
// for text, equal code units (bytes for char, so UTF-8 text counts each byte);
// for floating-point elements, IEEE equality, so 0.0 equals -0.0 and a NaN
// equals nothing, not even itself.
//
// Lengths are std::size_t and the result is a std::int64_t, so sequences
// longer than INT_MAX elements are measured correctly rather than wrapped.
//
// Time is O(m n / 64) after the common prefix and suffix are stripped; memory
// is linear in the shorter length, with no allocation for text when, after
// stripping, the shorter sequence has at most 64 elements.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "detail/edit_distance_impl.hpp"

namespace dravik {

namespace detail {

// A sequence as the generic call operator takes it: std::size and std::begin
// apply, and the iterator offers operator[].
template <class Sequence, class = void>
struct is_edit_sequence : std::false_type {};

template <class Sequence>
struct is_edit_sequence<Sequence, std::void_t<decltype(std::size(std::declval<const Sequence&>())),
                                              decltype(std::begin(std::declval<const Sequence&>())[0])>>
    : std::true_type {};

}  // namespace detail

template <class T = char>
struct Edit {
  // Edit distance of two sequences of one type: a text view
  // (std::basic_string_view<T>), std::vector<double>, or any other sequence
  // with std::size, std::begin and a random-access iterator.
  template <class Sequence, std::enable_if_t<detail::is_edit_sequence<Sequence>::value, int> = 0>
  std::int64_t operator()(const Sequence& a, const Sequence& b) const {
    // A distance is at most the longer length, which an int64 holds for any
    // sequence that fits in memory.
    return static_cast<std::int64_t>(
        detail::edit_distance(std::begin(a), static_cast<std::size_t>(std::size(a)), std::begin(b),
                              static_cast<std::size_t>(std::size(b))));
  }

  // Edit distance of two NUL-terminated strings. A null pointer is no string:
  // it throws std::invalid_argument and is never read.
  std::int64_t operator()(const T* a, const T* b) const {
    if (a == nullptr || b == nullptr) {
      throw std::invalid_argument("Edit: null pointer instead of a NUL-terminated string");
    }
    const std::basic_string_view<T> view_a(a);
    const std::basic_string_view<T> view_b(b);
    return (*this)(view_a, view_b);
  }
};

}  // namespace dravik
