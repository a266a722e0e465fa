#pragma once
// A hint to the processor to fetch a line ahead of its use, for the walks and
// scans that know which records they will read next.

namespace dravik {
namespace detail {

// A hint that `address` will be read soon; no effect on results.
inline void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

}  // namespace detail
}  // namespace dravik
