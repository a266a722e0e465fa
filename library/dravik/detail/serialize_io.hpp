#pragma once
// Little-endian binary reading and writing for the stream functions of
// serialize.hpp. Reading never sizes a buffer from a count it has read: arrays
// grow chunk by chunk as their bytes actually arrive, so a damaged count ends
// in a "truncated" error at the end of the stream, not in a huge allocation.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "growth.hpp"

namespace dravik {
namespace detail {

template <class T>
using wire_bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;

template <class T>
void put_le(std::string& out, T value) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8, "4 or 8 byte values only");
  wire_bits<T> bits;
  std::memcpy(&bits, &value, sizeof(T));
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xffu));
}

template <class T>
T get_le(const unsigned char* bytes) {
  wire_bits<T> bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<wire_bits<T>>(bytes[i]) << (8 * i);
  T value;
  std::memcpy(&value, &bits, sizeof(T));
  return value;
}

// Writes through a buffer of bounded size, so that saving a large object does
// not hold a second copy of it in memory.
class wire_writer {
 public:
  explicit wire_writer(std::ostream& out) : out_(out) {}
  ~wire_writer() = default;

  void bytes(const char* data, std::size_t n) {
    buffer_.append(data, n);
    spill();
  }
  template <class T>
  void value(T v) {
    put_le(buffer_, v);
    spill();
  }
  template <class T>
  void array(const std::vector<T>& values) {
    value<std::uint64_t>(values.size());
    for (const T& v : values) value(v);
  }
  void finish() {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
    if (!out_) throw std::runtime_error("stream: writing failed");
  }

 private:
  std::ostream& out_;
  std::string buffer_;

  void spill() {
    if (buffer_.size() >= (std::size_t(1) << 16)) finish();
  }
};

class wire_reader {
 public:
  explicit wire_reader(std::istream& in) : in_(in) {}

  void bytes(char* data, std::size_t n, const char* what) {
    in_.read(data, static_cast<std::streamsize>(n));
    if (static_cast<std::size_t>(in_.gcount()) != n) {
      throw std::invalid_argument(std::string("stream: truncated while reading ") + what);
    }
  }
  template <class T>
  T value(const char* what) {
    unsigned char raw[sizeof(T)];
    bytes(reinterpret_cast<char*>(raw), sizeof(T), what);
    return get_le<T>(raw);
  }
  // A count followed by that many values; `limit` bounds counts that have a
  // natural maximum (a handful of parameters, say).
  template <class T>
  std::vector<T> array(const char* what, std::uint64_t limit = UINT64_MAX) {
    const std::uint64_t count = value<std::uint64_t>(what);
    if (count > limit) {
      throw std::invalid_argument(std::string("stream: ") + what + ": count " + std::to_string(count) +
                                  " exceeds " + std::to_string(limit));
    }
    std::vector<T> values;
    constexpr std::uint64_t chunk = std::uint64_t(1) << 14;
    std::vector<unsigned char> raw;
    for (std::uint64_t done = 0; done < count;) {
      const std::size_t n = static_cast<std::size_t>(count - done < chunk ? count - done : chunk);
      raw.resize(n * sizeof(T));
      bytes(reinterpret_cast<char*>(raw.data()), raw.size(), what);
      reserve_total(values, values.size() + n);
      for (std::size_t i = 0; i < n; ++i) values.push_back(get_le<T>(raw.data() + i * sizeof(T)));
      done += n;
    }
    return values;
  }

 private:
  std::istream& in_;
};

}  // namespace detail
}  // namespace dravik
