// ASCII character helpers shared by the HTTP layer, the router and the
// template engine: case folding and hexadecimal digits. Bytes outside ASCII
// are never letters or digits here.
#ifndef PLATFORM_BASE_ASCII_H_
#define PLATFORM_BASE_ASCII_H_

#include <cstddef>
#include <string_view>

namespace base {

// True for an ASCII letter.
constexpr bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True for an ASCII decimal digit.
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// True for an ASCII letter or decimal digit.
constexpr bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }

// Lower-cases an ASCII letter; every other byte is returned as is.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when a and b are equal ignoring ASCII case.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The value of a hexadecimal digit (either case), or -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace base

#endif  // PLATFORM_BASE_ASCII_H_
