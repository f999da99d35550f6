#include "platform/base/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace base {
namespace {

using namespace std::string_view_literals;

TEST(Utf8Test, Validation) {
  const struct {
    std::string_view text;
    bool valid;
    std::size_t first_length;  // Utf8Length at the first non-ASCII byte
  } cases[] = {
      {"\xC3\xA9"sv, true, 2},           // é
      {"\xE2\x82\xAC"sv, true, 3},       // €
      {"\xF0\x9F\x98\x80"sv, true, 4},   // U+1F600
      {"\xF4\x8F\xBF\xBF"sv, true, 4},   // U+10FFFF
      {"\xED\x9F\xBF"sv, true, 3},       // U+D7FF, just below the surrogates
      {"\xEE\x80\x80"sv, true, 3},       // U+E000, just above them
      {"\xC0\xAF"sv, false, 0},          // overlong '/'
      {"\xC1\xBF"sv, false, 0},          // overlong
      {"\xE0\x80\xAF"sv, false, 0},      // overlong, three bytes
      {"\xE0\x9F\xBF"sv, false, 0},      // overlong U+07FF
      {"\xF0\x8F\xBF\xBF"sv, false, 0},  // overlong U+FFFF
      {"\xED\xA0\x80"sv, false, 0},      // U+D800, a surrogate
      {"\xED\xBF\xBF"sv, false, 0},      // U+DFFF
      {"\xF4\x90\x80\x80"sv, false, 0},  // U+110000
      {"\xF5\x80\x80\x80"sv, false, 0},  // lead byte beyond F4
      {"\xFF"sv, false, 0},
      {"\x80"sv, false, 0},          // lone continuation byte
      {"\xC3"sv, false, 0},          // truncated
      {"\xE2\x82"sv, false, 0},      // truncated
      {"\xF0\x9F\x98"sv, false, 0},  // truncated
      {"\xC3\x28"sv, false, 0},      // continuation replaced by ASCII
      {"\xE2\x28\xA1"sv, false, 0},
      {"a\xC3\xA9z"sv, true, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
    std::size_t at = 0;
    while (at < c.text.size() && static_cast<unsigned char>(c.text[at]) < 0x80) ++at;
    ASSERT_LT(at, c.text.size());
    EXPECT_EQ(Utf8Length(c.text.data() + at, c.text.data() + c.text.size()), c.first_length)
        << testing::PrintToString(c.text);
  }
}

TEST(Utf8Test, AsciiAndNulAreValid) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("plain ASCII ~"));
  EXPECT_TRUE(IsValidUtf8("a\0b"sv));
  EXPECT_FALSE(IsValidUtf8("ok\xC3\xA9 then \xC3"sv));  // a bad sequence after good ones
}

// The length a sequence may have is bounded by the bytes left, never read past.
TEST(Utf8Test, LengthStopsAtEnd) {
  const std::string_view s = "\xE2\x82\xAC"sv;
  EXPECT_EQ(Utf8Length(s.data(), s.data() + 3), 3u);
  EXPECT_EQ(Utf8Length(s.data(), s.data() + 2), 0u);
  EXPECT_EQ(Utf8Length(s.data(), s.data() + 1), 0u);
}

}  // namespace
}  // namespace base
