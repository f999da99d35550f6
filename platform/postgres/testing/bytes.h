// Server messages written byte by byte, for the tests of the "postgres"
// driver's decoder and of its behaviour against a fake server.
#ifndef PLATFORM_POSTGRES_TESTING_BYTES_H_
#define PLATFORM_POSTGRES_TESTING_BYTES_H_

#include <cstdint>
#include <string>

namespace postgres::test {

// `v` as four big-endian bytes.
inline std::string Be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// `v` as two big-endian bytes.
inline std::string Be16(std::uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A message of `type` with `body`, its length in front.
inline std::string Msg(char type, const std::string& body) {
  return std::string(1, type) + Be32(static_cast<std::uint32_t>(body.size() + 4)) + body;
}

}  // namespace postgres::test

#endif  // PLATFORM_POSTGRES_TESTING_BYTES_H_
