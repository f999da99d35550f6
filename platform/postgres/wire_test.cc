#include "platform/postgres/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/postgres/testing/bytes.h"

namespace postgres {
namespace {

using test::Be16;
using test::Be32;
using test::Msg;

// All the messages in `bytes`, fed `step` bytes at a time.
base::Result<std::vector<std::pair<char, std::string>>> DecodeAll(const std::string& bytes,
                                                                  std::size_t step) {
  Decoder d;
  std::vector<std::pair<char, std::string>> out;
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    d.Feed(std::string_view(bytes).substr(i, step));
    while (true) {
      auto [m, err] = d.Next();
      if (err) return {out, err};
      if (!m) break;
      out.emplace_back(m->type, std::string(m->body));
    }
  }
  return {out, {}};
}

TEST(DecoderTest, CutsTheStreamIntoMessagesHoweverItArrives) {
  const std::string stream = Msg('Z', "I") + Msg('C', std::string("SELECT 1\0", 9)) + Msg('1', "") +
                             Msg('D', Be16(1) + Be32(3) + "abc");
  for (std::size_t step : {1u, 2u, 5u, 7u, 1000u}) {
    auto [messages, err] = DecodeAll(stream, step);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(messages.size(), 4u) << step;
    EXPECT_EQ(messages[0], std::make_pair('Z', std::string("I")));
    EXPECT_EQ(messages[1].second, std::string("SELECT 1\0", 9));
    EXPECT_EQ(messages[2], std::make_pair('1', std::string()));
    EXPECT_EQ(messages[3].first, 'D');
  }
}

TEST(DecoderTest, RefusesLengthsAndTypesTheProtocolDoesNotAllow) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {std::string("D") + Be32(0x80000000u), "declared length 2147483648 is beyond the limit"},
      {std::string("D") + Be32(kMaxMessage + 1), "beyond the limit"},
      {std::string("T") + Be32(3), "length below 4"},
      {std::string("T") + Be32(0), "length below 4"},
      {std::string("\0\0\0\0\x08", 5), "unknown message type 0"},
      {"<html><body>garbage</body></html>", "unknown message type 60"},
      {std::string("x") + Be32(4), "unknown message type 120"},
  };
  for (const auto& c : cases) {
    auto [messages, err] = DecodeAll(c.bytes, 1000);
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    EXPECT_TRUE(messages.empty());
  }
  // A length at the limit is waited for, not refused and not allocated.
  Decoder d;
  d.Feed(std::string("D") + Be32(kMaxMessage) + "abc");
  auto [m, err] = d.Next();
  EXPECT_FALSE(err);
  EXPECT_FALSE(m);
  EXPECT_EQ(d.Buffered(), 8u);
}

TEST(DecoderTest, AMessageCutShortIsNeverReturned) {
  const std::string whole = Msg('E', std::string("SERROR\0MBoom\0\0", 15));
  for (std::size_t keep = 0; keep < whole.size(); ++keep) {
    auto [messages, err] = DecodeAll(whole.substr(0, keep), 1);
    EXPECT_FALSE(err);
    EXPECT_TRUE(messages.empty()) << keep;
  }
}

TEST(ServerErrorTest, ReadsFieldsAndFormatsThemLikeLibpq) {
  const std::string body(
      "SERROR\0VERROR\0C42P01\0Mrelation \"articles\" does not exist\0P15\0"
      "DSome detail\0HA hint\0\0",
      83);
  auto [e, err] = ParseServerError(body);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(e.code, "42P01");
  EXPECT_EQ(TerseText(e), "ERROR:  relation \"articles\" does not exist at character 15");
  EXPECT_EQ(DefaultText(e),
            "ERROR:  relation \"articles\" does not exist at character 15\nDETAIL:  Some "
            "detail\nHINT:  A hint");
  for (const std::string& bad : {std::string("SERROR\0Mno end", 14), std::string("SERROR", 6),
                                 std::string(), std::string("SERROR\0\0extra", 13)}) {
    EXPECT_TRUE(ParseServerError(bad).err) << bad;
  }
}

TEST(RowDescriptionTest, ReadsNamesAndRefusesOverrunsAndBinaryColumns) {
  auto column = [](const std::string& name, std::uint16_t format) {
    return name + std::string(1, '\0') + std::string(16, '\x01') + Be16(format);
  };
  auto [columns, err] = ParseRowDescription(Be16(2) + column("id", 0) + column("title", 0));
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(columns[1].name, "title");
  const std::string bad[] = {
      Be16(3) + column("id", 0) + column("title", 0),  // one column short
      Be16(0x7fff) + column("id", 0),                  // claims far more than it holds
      Be16(0xffff),                                    // negative
      Be16(1) + column("id", 1),                       // binary
      Be16(1) + "id",                                  // name not ended
      Be16(1) + column("id", 0) + "x",                 // bytes after
      "",
  };
  for (const auto& body : bad) EXPECT_TRUE(ParseRowDescription(body).err);
}

TEST(DataRowTest, ReadsValuesAndNullsAndRefusesOverruns) {
  std::vector<Cell> cells;
  const std::string body = Be16(3) + Be32(2) + "ab" + Be32(0xffffffffu) + Be32(0);
  ASSERT_FALSE(ParseDataRow(body, 3, 100, cells));
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0].offset, 106u);
  EXPECT_EQ(cells[0].length, 2);
  EXPECT_EQ(cells[1].length, -1);
  EXPECT_EQ(cells[2].length, 0);
  const std::string bad[] = {
      Be16(2) + Be32(2) + "ab",            // fewer values than columns
      Be16(1) + Be32(5) + "ab",            // value runs past the end
      Be16(1) + Be32(0x7fffffffu) + "ab",  // claims 2 GiB
      Be16(1) + Be32(0xfffffffeu),         // -2
      Be16(1) + Be32(1) + "ab",            // bytes after
      Be16(1) + "\x00\x00",                // length cut short
  };
  for (const auto& b : bad) {
    std::vector<Cell> c;
    EXPECT_TRUE(ParseDataRow(b, 1 + (b == bad[0]), 0, c)) << b.size();
  }
}

TEST(WriterTest, WritesTheExtendedQueryMessages) {
  Writer w;
  w.Parse("select $1");
  const std::string_view args[] = {"7", ""};
  w.Bind(args);
  w.DescribePortal();
  w.Execute();
  w.Sync();
  const std::string want =
      Msg('P', std::string("\0select $1\0", 11) + Be16(0)) +
      Msg('B', std::string("\0\0", 2) + Be16(0) + Be16(2) + Be32(1) + "7" + Be32(0) + Be16(0)) +
      Msg('D', std::string("P\0", 2)) + Msg('E', std::string("\0", 1) + Be32(0)) + Msg('S', "");
  EXPECT_EQ(w.bytes(), want);
  Writer s;
  const std::pair<std::string_view, std::string_view> params[] = {{"user", "u"}};
  s.Startup(params);
  EXPECT_EQ(s.bytes(), Be32(4 + 4 + 7 + 1) + Be32(196608) + std::string("user\0u\0\0", 8));
}

}  // namespace
}  // namespace postgres
