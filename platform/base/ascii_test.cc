/*
 * Tests the byte classifiers, hex decoding, lower-casing and case-insensitive comparison against
 * results worked out here with plain range checks. The single-character functions run over all 256
 * byte values, so bytes beyond ASCII are covered too, while the string comparison runs over a
 * table of pairs.
 */
#include "platform/base/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace base {
namespace {

TEST(AsciiTest, HexValueOfEveryByte) {
  // An int counter can reach 256 and end the loop. Where char is signed, the cast turns bytes from
  // 128 up into negative values, which must still yield -1.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    int want = -1;
    if (b >= '0' && b <= '9') want = b - '0';
    if (b >= 'a' && b <= 'f') want = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') want = b - 'A' + 10;
    EXPECT_EQ(HexValue(c), want) << "byte " << b;
  }
}

TEST(AsciiTest, LowerChangesOnlyAsciiCapitals) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char want = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c;
    EXPECT_EQ(AsciiLower(c), want) << "byte " << b;
  }
}

TEST(AsciiTest, EqualFold) {
  const struct {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"CHUNKED", "chunked", true},
      {"a", "", false},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII, not folded
      {"\xC9", "\xE9", false},          // Latin-1 É and é: not folded either
      {"[", "{", false},                // differ by 32 but are not letters
      {"@", "`", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " ~ " << c.b;
    // Folding must be symmetric, so each pair is also tried swapped.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " ~ " << c.a;
  }
}

TEST(AsciiTest, Classes) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool alpha = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    const bool digit = b >= '0' && b <= '9';
    EXPECT_EQ(IsAsciiAlpha(c), alpha) << b;
    EXPECT_EQ(IsAsciiDigit(c), digit) << b;
    EXPECT_EQ(IsAsciiAlnum(c), alpha || digit) << b;
  }
}

}  // namespace
}  // namespace base
