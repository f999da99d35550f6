// Character classes of the HTTP grammar (RFC 9110), ASCII only; case folding
// and hexadecimal digits are base's.
#ifndef PLATFORM_HTTP_ASCII_H_
#define PLATFORM_HTTP_ASCII_H_

#include <string_view>

#include "platform/base/ascii.h"

namespace http {

// Field names, codings and schemes compare ignoring ASCII case.
using base::EqualFold;

// Percent-escapes are decoded with base's hexadecimal digits.
using base::HexValue;

// True for a tchar: the characters a token (method, field name) is made of.
constexpr bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// True when s is a non-empty token.
constexpr bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// True for a byte allowed inside a field value: visible ASCII, obs-text, space and tab.
constexpr bool IsFieldValueChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}

// True for the optional white space of the grammar.
constexpr bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// s without leading and trailing spaces and tabs.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpaceOrTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceOrTab(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace http

#endif  // PLATFORM_HTTP_ASCII_H_
