// The JSON of <script type="application/ld+json"> and the other JSON script
// types: every value is a JSON literal, and a text read back by a JSON
// parser is the text as stored, whatever it holds; invalid UTF-8 comes back
// with U+FFFD for each byte that is not part of a valid sequence.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/base/utf8.h"
#include "platform/template/chars.h"
#include "platform/template/render_for_test.h"
#include "platform/template/template.h"

namespace tmpl {
namespace {

using namespace std::string_literals;

using testing::Render;

// Reads the JSON string literal at the start of `json` as RFC 8259 does,
// into `text`; false when it is not one, or when a raw control character, a
// lone surrogate or an escape JSON does not have is in it.
bool ParseJsonString(std::string_view json, std::string& text) {
  if (json.empty() || json[0] != '"') return false;
  for (std::size_t i = 1; i < json.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(json[i]);
    if (c == '"') return i + 1 == json.size();
    if (c < 0x20) return false;
    if (c != '\\') {
      text.push_back(static_cast<char>(c));
      continue;
    }
    if (++i == json.size()) return false;
    const std::string_view simple = "\"\\/bfnrt", meaning = "\"\\/\b\f\n\r\t";
    if (const std::size_t k = simple.find(json[i]); k != std::string_view::npos) {
      text.push_back(meaning[k]);
      continue;
    }
    if (json[i] != 'u' || i + 4 >= json.size()) return false;
    std::uint32_t unit = 0;
    for (int k = 1; k <= 4; ++k) {
      const int digit = base::HexValue(json[i + k]);
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    i += 4;
    if (unit >= 0xD800 && unit <= 0xDFFF) return false;  // the engine writes no surrogates
    detail::AppendUtf8(text, unit);
  }
  return false;
}

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string Repaired(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = static_cast<unsigned char>(s[i]) < 0x80
                                ? 1
                                : base::Utf8Length(s.data() + i, s.data() + s.size());
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

const std::string kHead = "<script type=\"application/ld+json\">{\"headline\": ";
const std::string kTail = "}</script>";

// A value as a JSON literal, and a value inside a JSON string, both parse
// back to the stored text: titles that try to end the script, open a
// comment, break the line for JavaScript, or carry broken bytes.
TEST(JsonContextTest, TextsParseBackToTheStoredText) {
  std::vector<std::string> titles = {
      "</script><script>alert(1)</script>",
      "</SCRIPT ><!-- <script>",
      "<!--",
      "a\u2028b\u2029c",
      "\"quoted\" 'single' `back`",
      "back\\slash \\u0022 \\\"",
      "a\0b\x01\x1f\x7f"s,
      "tab\tline\nfeed\rreturn\f\b",
      "Sarajevo: \xc4\x8d\xc4\x87\xc5\xa1\xc5\xbe\xc4\x91 \xf0\x9f\x93\xb0",
      "bad \xff byte",
      "cut \xe2\x80",
      "surrogate \xed\xa0\x80 and too high \xf4\x90\x80\x80",
      "overlong \xc0\xaf slash",
      "${x} {{.}} &amp; &#34; %22",
  };
  for (int b = 0; b < 256; ++b) titles.push_back(std::string(1, static_cast<char>(b)) + "x");
  for (const std::string& title : titles) {
    const std::string page = Render(kHead + "{{.}}" + kTail, Value(title));
    ASSERT_EQ(page.rfind(kHead, 0), 0u) << page;
    ASSERT_EQ(page.compare(page.size() - kTail.size(), kTail.size(), kTail), 0) << page;
    const std::string_view literal =
        std::string_view(page).substr(kHead.size(), page.size() - kHead.size() - kTail.size());
    std::string parsed;
    EXPECT_TRUE(ParseJsonString(literal, parsed)) << literal;
    EXPECT_EQ(parsed, Repaired(title)) << literal;
    // Nothing in it can end the script, or start a comment that would.
    EXPECT_EQ(literal.find('<'), std::string_view::npos) << literal;

    const std::string quoted = Render(kHead + "\"x{{.}}y\"" + kTail, Value(title));
    std::string inner;
    EXPECT_TRUE(ParseJsonString(
        std::string_view(quoted).substr(kHead.size(), quoted.size() - kHead.size() - kTail.size()),
        inner))
        << quoted;
    std::string want = "x";
    want.append(Repaired(title)).append("y");
    EXPECT_EQ(inner, want) << quoted;
  }
}

TEST(JsonContextTest, EveryKindOfValueIsAJsonLiteral) {
  const std::vector<Value> list = {1, "a\"b", true, Value()};
  const Map map{{"k", "<v>"}, {"a", -1}};
  const base::Time time = base::Time::FromUnix(1615295107, 0, 3600);
  const base::HTML html{"<b>x</b>"};
  const struct {
    Value value;
    const char* want;
  } cases[] = {
      {Value("x"), "\"x\""},
      {Value(7), "7"},
      {Value(-7), "-7"},
      {Value(false), "false"},
      {Value(), "null"},
      {Value(time), "\"2021-03-09T14:05:07+01:00\""},
      {Value(html), "\"\\u003cb\\u003ex\\u003c\\/b\\u003e\""},
      {Value::List(list), "[1,\"a\\u0022b\",true,null]"},
      {Value(map), "{\"a\":-1,\"k\":\"\\u003cv\\u003e\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(kHead + "{{.}}" + kTail, c.value), kHead + c.want + kTail) << c.want;
  }
}

// JSON is read as JSON, not as JavaScript: a '/' after a '}' or after a
// keyword-like name is no question, and a "//" is no comment.
TEST(JsonContextTest, TheTextIsReadAsJson) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"<script type=\"application/json\">{\"a\": {}, \"b\": [{}]}/{{.}}</script>",
       "<script type=\"application/json\">{\"a\": {}, \"b\": [{}]}/\"v\"</script>"},
      {"<script type=\"application/json\">[1] // {{.}}</script>",
       "<script type=\"application/json\">[1] // \"v\"</script>"},
      {"<script type=\"importmap\">{\"imports\": {\"a\": \"/a{{.}}.js\"}}</script>",
       "<script type=\"importmap\">{\"imports\": {\"a\": \"/av.js\"}}</script>"},
      {"<script type=\"Application/LD+JSON; charset=utf-8\">[{{.}}, '{{.}}']</script>",
       "<script type=\"Application/LD+JSON; charset=utf-8\">[\"v\", '\"v\"']</script>"},
      {"<script type=\"speculationrules\">{\"s\": \"a\\\"{{.}}\"}</script>",
       "<script type=\"speculationrules\">{\"s\": \"a\\\"v\"}</script>"},
      {"<script type=\"application/ld+json\">[{{with .}}{{.}}, {{end}}0]</script><p>{{.}}</p>",
       "<script type=\"application/ld+json\">[\"v\", 0]</script><p>v</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.text, Value("v")), c.want) << c.text;
}

TEST(JsonContextTest, WhatCannotBeEscapedIsRefused) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"<script type=\"application/ld+json\">{\"a\": \"{{.}}",
       "t.html:1: template \"t.html\" ends inside a JSON string"},
      {"<script type=\"application/ld+json\">{\"a\": 1}",
       "t.html:1: template \"t.html\" ends inside JSON"},
      {"<script type=\"application/ld+json\">{\"a\": \"\\{{.}}\"}</script>",
       "t.html:1: action right after a backslash, which would escape the value"},
      {"<script type=\"application/ld+json\">{\"a\": \"<!--\"}</script>",
       "t.html:1: \"<!--\" inside a <script> is not supported; remove it"},
      {"<script type=\"application/ld+json\">{\"a\": \"</{{.}}\"}</script>",
       "t.html:1: action right after \"<\" or \"</\" in <script>, where its value could "
       "complete the end tag"},
      {"<script type=\"application/ld+json\">{{if .}}\"{{end}}</script>",
       "t.html:1: {{if}} branches end in different contexts: a JSON string and JSON"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Render(c.text, Value("v")), "ERROR: " + std::string(c.want));
}

}  // namespace
}  // namespace tmpl
