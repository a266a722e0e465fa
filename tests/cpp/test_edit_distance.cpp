#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <dravik/edit_distance.hpp>

#include "support/edit_distance_oracle.hpp"

namespace {

using dravik::testing::edit_distance_oracle;

const dravik::Edit<char> edit;
const double nan = std::numeric_limits<double>::quiet_NaN();

// --- exact cases ---------------------------------------------------------------

struct Text_case {
  std::string a;
  std::string b;
  int expected;
};

// Every entry point on one pair of texts, in both orders.
void expect_text_distance(const std::string& a, const std::string& b, int expected) {
  SCOPED_TRACE("'" + a + "' and '" + b + "'");
  for (const auto& [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
    EXPECT_EQ(edit(std::string_view(x), std::string_view(y)), expected);
    EXPECT_EQ(
        edit(std::vector<unsigned char>(x.begin(), x.end()), std::vector<unsigned char>(y.begin(), y.end())),
        expected);
    EXPECT_EQ(edit(x, y), expected);
    EXPECT_EQ(edit(std::vector<char>(x.begin(), x.end()), std::vector<char>(y.begin(), y.end())), expected);
    EXPECT_EQ(edit(std::deque<char>(x.begin(), x.end()), std::deque<char>(y.begin(), y.end())), expected);
    if (x.find('\0') == std::string::npos && y.find('\0') == std::string::npos) {
      EXPECT_EQ(edit(x.c_str(), y.c_str()), expected);
    }
  }
}

TEST(EditDistance, TextCases) {
  const std::string a64(64, 'a');
  const std::string a200(200, 'a');
  const Text_case cases[] = {
      {"saturday", "sunday", 3},
      {"kitten", "sitting", 3},
      {"flaw", "lawn", 2},
      {"sunday", "sunday", 0},
      {"", "abc", 3},
      {"", "", 0},
      {"a", "b", 1},
      {"\xc3\xa9", "e", 2},  // one character, two UTF-8 bytes
      {"\xff\x80", "\x80\xff", 2},
      {a64, a64 + "b", 1},
      {a64 + "x" + a64, a64 + "y" + a64, 1},
      {std::string(100, 'a'), std::string(100, 'b'), 100},
      {a200, std::string(70, 'b'), 200},
      {"x" + a200 + "y", a200, 2},
      {std::string("a\0b", 3), std::string("a\0c", 3), 1},
  };
  for (const Text_case& c : cases) expect_text_distance(c.a, c.b, c.expected);
}

TEST(EditDistance, NulTerminatedStopsAtTheFirstNul) {
  EXPECT_EQ(edit("abc\0xyz", "abc"), 0);
  const dravik::Edit<wchar_t> wide;
  EXPECT_EQ(wide(L"saturday", L"sunday"), 3);
  EXPECT_EQ(wide(L"", L"\u00e9t\u00e9"), 3);
}

TEST(EditDistance, NullPointerIsRejectedUnread) {
  EXPECT_THROW(edit(nullptr, "abc"), std::invalid_argument);
  EXPECT_THROW(edit("abc", nullptr), std::invalid_argument);
  EXPECT_THROW(edit(static_cast<const char*>(nullptr), nullptr), std::invalid_argument);
}

TEST(EditDistance, DoubleCases) {
  struct Case {
    std::vector<double> a;
    std::vector<double> b;
    int expected;
  };
  const Case cases[] = {
      {{1.0, 2.0, 3.0}, {1.0, 3.0}, 1},
      {{1.0, 2.0}, {1.0, 2.0}, 0},
      {{}, {}, 0},
      {{}, {nan, nan}, 2},
      {{nan}, {nan}, 1},
      {{nan, nan}, {nan, nan}, 2},
      {{0.0}, {-0.0}, 0},
      {{-0.0, 1.0, nan, 2.0}, {0.0, 1.0, nan, 2.0}, 1},
      {{1.0, nan, 1.0}, {1.0, 1.0}, 1},
      {{std::numeric_limits<double>::infinity()}, {std::numeric_limits<double>::max()}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edit(c.a, c.b), c.expected);
    EXPECT_EQ(edit(c.b, c.a), c.expected);
  }
}

// A run of 'a' of any length, without the memory.
struct Long_run {
  std::size_t length;

  struct Iterator {
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;
    using iterator_category = std::random_access_iterator_tag;
    char operator[](std::size_t) const { return 'a'; }
  };

  std::size_t size() const { return length; }
  Iterator begin() const { return {}; }
};

TEST(EditDistance, LengthsBeyondIntAreNotTruncated) {
  const std::size_t beyond_int = static_cast<std::size_t>(INT_MAX) + 1;
  const std::size_t huge = std::size_t{1} << 33;
  EXPECT_EQ(edit(Long_run{beyond_int}, Long_run{0}), std::int64_t{INT_MAX} + 1);
  EXPECT_EQ(edit(Long_run{0}, Long_run{huge + 5}), static_cast<std::int64_t>(huge + 5));
}

// --- random cases against the full table ---------------------------------------

// Lengths around the word boundaries of the kernels, and a few hundred.
const std::vector<std::size_t> lengths = {0,   1,   2,   7,   31,  63,  64,  65,  100,
                                          127, 128, 129, 191, 192, 193, 300, 450, 700};

template <class Sequence>
void expect_matches_oracle(const Sequence& a, const Sequence& b) {
  const int expected = edit_distance_oracle(a, b);
  EXPECT_EQ(edit(a, b), expected) << "lengths " << a.size() << " and " << b.size();
  EXPECT_EQ(edit(b, a), expected) << "lengths " << b.size() << " and " << a.size();
}

// A copy of `a` with `edits` random insertions, deletions and substitutions:
// long common prefixes and suffixes and small distances.
template <class E, class Draw>
std::vector<E> mutated(std::vector<E> a, std::size_t edits, std::mt19937_64& rng, Draw& draw) {
  for (std::size_t e = 0; e < edits; ++e) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, a.size())(rng);
    const int kind = a.empty() ? 0 : static_cast<int>(rng() % 3);
    if (kind == 0) {
      a.insert(a.begin() + static_cast<std::ptrdiff_t>(at), draw(rng));
    } else if (at < a.size()) {
      if (kind == 1) {
        a.erase(a.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        a[at] = draw(rng);
      }
    }
  }
  return a;
}

// Random pairs over every combination of `lengths`, plus mutated copies.
// `as_sequence` turns a std::vector<E> into what Edit is called with.
template <class E, class Draw, class AsSequence>
void check_random_pairs(std::uint64_t seed, Draw draw, AsSequence as_sequence) {
  std::mt19937_64 rng(seed);
  const auto random_vector = [&](std::size_t n) {
    std::vector<E> v(n);
    for (E& e : v) e = draw(rng);
    return v;
  };
  for (std::size_t la : lengths) {
    for (std::size_t lb : lengths) {
      const std::vector<E> a = random_vector(la);
      const std::vector<E> b = random_vector(lb);
      expect_matches_oracle(as_sequence(a), as_sequence(b));
    }
  }
  for (std::size_t n : lengths) {
    for (std::size_t edits : {1, 2, 5, 40}) {
      const std::vector<E> a = random_vector(n);
      const std::vector<E> b = mutated<E>(a, edits, rng, draw);
      expect_matches_oracle(as_sequence(a), as_sequence(b));
    }
  }
  const std::vector<E> a = random_vector(1000);
  expect_matches_oracle(as_sequence(a), as_sequence(random_vector(1100)));
  expect_matches_oracle(as_sequence(a), as_sequence(mutated<E>(a, 30, rng, draw)));
}

// Lengths drawn near the word boundaries, the second one close to the first
// or anywhere: near-equal lengths keep the band of the blockwise kernel narrow
// relative to the table, so its first and last blocks move during the run.
TEST(RandomTextLengths, NearWordBoundaries) {
  std::mt19937_64 rng(4001);
  const std::size_t centres[] = {1, 64, 128, 192, 256};
  const auto near = [&](std::size_t centre) {
    const std::size_t offset = rng() % 9;
    return centre + offset >= 4 ? centre + offset - 4 : 0;
  };
  for (int round = 0; round < 300; ++round) {
    const unsigned alphabet = round % 2 == 0 ? 2 : 5;
    const std::size_t la = near(centres[rng() % std::size(centres)]);
    const std::size_t lb = round % 3 == 0 ? near(centres[rng() % std::size(centres)]) : near(la);
    std::string a(la, 'a');
    std::string b(lb, 'a');
    for (char& c : a) c = static_cast<char>('a' + rng() % alphabet);
    for (char& c : b) c = static_cast<char>('a' + rng() % alphabet);
    expect_matches_oracle(std::string_view(a), std::string_view(b));
  }
}

// Random pairs align near the diagonal of the table. Here the best alignment
// runs far from it: a = P + R against b = R + Q costs |P| + |Q| by deleting P
// and inserting Q, with P and Q over letters that R lacks. With |P| near |R|
// that path touches the edge of the band the blockwise kernel computes.
TEST(ShiftedTexts, BestAlignmentFarFromTheDiagonal) {
  std::mt19937_64 rng(5001);
  const auto random_text = [&](std::size_t n, char first, unsigned alphabet) {
    std::string text(n, first);
    for (char& c : text) c = static_cast<char>(first + rng() % alphabet);
    return text;
  };
  for (std::size_t r : {40, 64, 100, 150, 300}) {
    for (std::size_t shift = r - 8; shift <= r + 8; ++shift) {
      const std::string common = random_text(r, 'a', 4);
      const std::string p = random_text(shift, 'x', 2);
      for (std::size_t q : {shift, shift / 2, shift + 3}) {
        const std::string a = p + common;
        const std::string b = common + random_text(q, 'x', 2);
        expect_matches_oracle(std::string_view(a), std::string_view(b));
      }
    }
  }
}

const auto identity = [](const auto& v) -> const auto& { return v; };
const auto text_view = [](const std::vector<char>& v) { return std::string_view(v.data(), v.size()); };

class RandomText : public ::testing::TestWithParam<int> {};

TEST_P(RandomText, MatchesOracle) {
  const int alphabet = GetParam();
  const auto draw = [alphabet](std::mt19937_64& rng) {
    return static_cast<char>(static_cast<unsigned char>(rng() % static_cast<unsigned>(alphabet)));
  };
  check_random_pairs<char>(1000 + static_cast<std::uint64_t>(alphabet), draw, text_view);
}

INSTANTIATE_TEST_SUITE_P(Alphabets, RandomText, ::testing::Values(2, 4, 26, 256));

// Few distinct values, among them -0.0 beside 0.0 and NaN: the dense tables.
TEST(RandomDoubles, SmallAlphabetWithNanAndNegativeZero) {
  const double values[] = {0.0, -0.0, nan, 1.5, -2.0, 1e300};
  const auto draw = [&](std::mt19937_64& rng) { return values[rng() % std::size(values)]; };
  check_random_pairs<double>(2001, draw, identity);
}

// More distinct values than the dense tables take: the sparse masks.
TEST(RandomDoubles, LargeAlphabetWithNanAndNegativeZero) {
  const auto draw = [](std::mt19937_64& rng) {
    const std::uint64_t r = rng() % 1000;
    if (r == 0) return nan;
    if (r == 1) return -0.0;
    if (r == 2) return 0.0;
    return static_cast<double>(r) / 8.0;
  };
  check_random_pairs<double>(2002, draw, identity);
}

TEST(RandomOtherElements, WideCharacters) {
  const auto draw = [](std::mt19937_64& rng) { return static_cast<char32_t>(0x4e00 + rng() % 300); };
  check_random_pairs<char32_t>(3001, draw, identity);
}

// An enumeration may define its own `==`; that, not the underlying value, is
// what counts.
enum class Parity_note : unsigned char { c, d, e, f };
bool operator==(Parity_note l, Parity_note r) { return static_cast<int>(l) % 2 == static_cast<int>(r) % 2; }

TEST(RandomOtherElements, EnumerationWithItsOwnEquality) {
  const std::vector<Parity_note> low = {Parity_note::c, Parity_note::d};
  const std::vector<Parity_note> high = {Parity_note::e, Parity_note::f};
  EXPECT_EQ(edit(low, high), 0);
  const auto draw = [](std::mt19937_64& rng) { return static_cast<Parity_note>(rng() % 4); };
  check_random_pairs<Parity_note>(3003, draw, identity);
}

// Elements known only by their equality.
TEST(RandomOtherElements, Strings) {
  const std::string words[] = {"", "a", "ab", "b", "ba"};
  const auto draw = [&](std::mt19937_64& rng) { return words[rng() % std::size(words)]; };
  check_random_pairs<std::string>(3002, draw, identity);
}

// One pattern made ready against many texts, each stopping at a limit: the
// exact distance up to the limit, and above it a value above the limit that
// is no more than the distance. Texts of bytes and of wider code points
// (those past 255 match nothing in a pattern of bytes).
TEST(PreparedPattern, ExactUpToTheLimitAndALowerBoundBeyond) {
  std::mt19937_64 rng(4001);
  const auto text = [&rng](std::size_t n, unsigned alphabet) {
    std::u32string s(n, U'a');
    for (char32_t& c : s) c = static_cast<char32_t>(rng() % 2 ? 'a' + rng() % alphabet : 250 + rng() % 12);
    return s;
  };
  for (int round = 0; round < 400; ++round) {
    std::u32string pattern = text(rng() % 65, 4);
    for (char32_t& c : pattern) c = c > 255 ? U'z' : c;  // a pattern of bytes
    const dravik::detail::Edit_prepared_bytes prepared(pattern, pattern.size());
    for (int t = 0; t < 6; ++t) {
      const std::u32string other = text(rng() % 80, 4);
      const std::size_t exact = std::size_t(edit_distance_oracle(pattern, other));
      for (std::size_t limit : {std::size_t(0), std::size_t(1), std::size_t(3), exact / 2, exact, exact + 2,
                                std::numeric_limits<std::size_t>::max()}) {
        const std::size_t got = prepared.distance(other, other.size(), limit);
        if (exact <= limit) {
          ASSERT_EQ(got, exact) << "limit " << limit;
        } else {
          ASSERT_GT(got, limit);
          ASSERT_LE(got, exact);
        }
      }
      const std::string bytes(other.begin(), other.end());  // code points wrap to bytes
      std::u32string wrapped(bytes.begin(), bytes.end());
      for (char32_t& c : wrapped) c &= 255;
      ASSERT_EQ(prepared.distance(bytes, bytes.size(), bytes.size() + pattern.size()),
                std::size_t(edit_distance_oracle(pattern, wrapped)));
    }
  }
}

}  // namespace
