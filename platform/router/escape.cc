#include "platform/router/escape.h"

#include <array>

#include "platform/base/ascii.h"

namespace router {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

using base::HexValue;

using ByteSet = std::array<bool, 256>;

constexpr ByteSet PathSafeBytes() {
  ByteSet safe{};
  for (int c = 'a'; c <= 'z'; ++c) safe[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) safe[c] = true;
  for (int c = '0'; c <= '9'; ++c) safe[c] = true;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=:@/")) safe[c] = true;
  return safe;
}

constexpr ByteSet WithExtra(ByteSet safe, std::string_view extra) {
  for (unsigned char c : extra) safe[c] = true;
  return safe;
}

constexpr ByteSet kPathSafe = PathSafeBytes();
constexpr ByteSet kQuerySafe = WithExtra(PathSafeBytes(), "?");
constexpr ByteSet kOriginSafe = WithExtra(PathSafeBytes(), "[]");

void AppendEscaped(std::string& out, char c) {
  const auto byte = static_cast<unsigned char>(c);
  const char escaped[] = {'%', kHex[byte >> 4], kHex[byte & 0xf]};
  out.append(escaped, sizeof escaped);
}

// Escapes every byte outside `safe`; with keep_escapes, a "%XX" escape
// already in the text is copied as it is.
std::string EscapeUnless(std::string_view text, const ByteSet& safe, bool keep_escapes = false) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (safe[static_cast<unsigned char>(c)]) {
      out.push_back(c);
    } else if (keep_escapes && c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out.append(text, i, 3);
      i += 2;
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> UnescapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    const int high = i + 1 < path.size() ? HexValue(path[i + 1]) : -1;
    const int low = i + 2 < path.size() ? HexValue(path[i + 2]) : -1;
    if (high < 0 || low < 0) {
      return {"", base::Error("invalid URL escape \"" + std::string(path.substr(i, 3)) + "\"")};
    }
    out.push_back(static_cast<char>(high << 4 | low));
    i += 2;
  }
  return {std::move(out), base::Error()};
}

std::string EscapePath(std::string_view path) { return EscapeUnless(path, kPathSafe); }

std::string EscapeQuery(std::string_view query) { return EscapeUnless(query, kQuerySafe, true); }

std::string EscapeOrigin(std::string_view origin) {
  return EscapeUnless(origin, kOriginSafe, true);
}

}  // namespace router
