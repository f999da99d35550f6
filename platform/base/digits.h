// Writing decimal numbers at a fixed minimum width into a character buffer,
// as dates and times are written: two digits at a time from a table.
#ifndef PLATFORM_BASE_DIGITS_H_
#define PLATFORM_BASE_DIGITS_H_

#include <array>
#include <cstdint>
#include <cstring>

namespace base {

// The most characters WriteDigits writes for a width of at most 20.
inline constexpr int kMaxDigitsWritten = 21;

namespace detail {
// "00" to "99".
inline constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();
}  // namespace detail

// Writes 0 <= value < 100 as two digits at p and moves p past them.
inline void WriteTwoDigits(char*& p, int value) {
  std::memcpy(p, &detail::kDigitPairs[static_cast<std::size_t>(2 * value)], 2);
  p += 2;
}

// Writes value in decimal at p, its digits zero-padded to `width` (at most
// 20) after any minus sign, and moves p past them.
inline void WriteDigits(char*& p, std::int64_t value, int width) {
  if (value >= 0 && value < 100 && width == 2) return WriteTwoDigits(p, static_cast<int>(value));
  if (value >= 0 && value < 10000 && width == 4) {
    WriteTwoDigits(p, static_cast<int>(value / 100));
    return WriteTwoDigits(p, static_cast<int>(value % 100));
  }
  char tmp[20];
  int n = 0;
  const bool negative = value < 0;
  std::uint64_t v =
      negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) *p++ = '-';
  for (int i = n; i < width; ++i) *p++ = '0';
  while (n > 0) *p++ = tmp[--n];
}

}  // namespace base

#endif  // PLATFORM_BASE_DIGITS_H_
