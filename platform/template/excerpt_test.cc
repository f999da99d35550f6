// The template function excerpt: text without markup, cut on a word
// boundary by characters (not bytes, tags or references), with an
// ellipsis, and escaped where it lands like any text.
#include <gtest/gtest.h>

#include <string>

#include "platform/template/render_for_test.h"

namespace tmpl {
namespace {

using testing::Render;

TEST(ExcerptTest, CutsOnAWordBoundaryByCharacters) {
  const struct {
    const char* text;
    int n;
    const char* want;
  } cases[] = {
      {"Kratka vijest.", 20, "Kratka vijest."},
      {"  Prva \n\t druga  ", 20, "Prva druga"},
      {"Prva druga treca", 16, "Prva druga treca"},
      {"Prva druga treca", 15, "Prva druga\u2026"},
      {"Prva druga treca", 12, "Prva druga\u2026"},
      {"Prva druga treca", 11, "Prva druga\u2026"},  // the word ends where the room does
      {"Prva druga treca", 10, "Prva\u2026"},
      {"Neprekinuto", 5, "Nepr\u2026"},  // one word longer than the room is cut inside
      {"Neprekinuto", 1, "\u2026"},
      {"Ovo je, zapravo, duga recenica", 9, "Ovo je\u2026"},  // no ", " before the ellipsis
      // Characters are code points: two-byte letters fit where their bytes would not,
      // and a cut never falls inside one.
      {"\u010d\u0107\u0161\u017e\u0111\u010d\u0107\u0161\u017e\u0111", 10,
       "\u010d\u0107\u0161\u017e\u0111\u010d\u0107\u0161\u017e\u0111"},
      {"\u010d\u010d\u010d\u010d\u010d \u0107\u0107\u0107\u0107", 8,
       "\u010d\u010d\u010d\u010d\u010d\u2026"},
      {"\u010c\u0107\u010d\u0107\u010d\u0107\u010d\u0107\u010d\u0107", 4,
       "\u010c\u0107\u010d\u2026"},
      {"\U0001F4F0\U0001F4F0 \U0001F4F0\U0001F4F0\U0001F4F0", 4, "\U0001F4F0\U0001F4F0\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render("{{excerpt " + std::to_string(c.n) + " .}}", Value(c.text)), c.want)
        << c.text << " to " << c.n;
  }
}

// (The excerpts land in element text here, so '&' and '<' come out escaped.)
TEST(ExcerptTest, TrustedHtmlLosesItsMarkupBeforeItIsCounted) {
  const struct {
    const char* html;
    int n;
    const char* want;
  } cases[] = {
      // A tag that straddles the cut is not text: it neither counts nor shows.
      {"<p>Prva <a href=\"https://example.com/a/very/long/address\">druga</a> treca</p>", 12,
       "Prva druga\u2026"},
      {"<p>Prva dr<b title=\"a > b\">ug</b>a treca</p>", 16, "Prva druga treca"},
      // A reference is one character, whichever side of the cut it stands on.
      {"Tom &amp; Jerry &hellip; i prijatelji", 12, "Tom &amp; Jerry\u2026"},
      {"Tom &amp; Jerry &hellip; i prijatelji", 14, "Tom &amp; Jerry \u2026\u2026"},
      {"&#x10D;&#269;&ccaron;&scaron;&nbsp;&scaron;&shy;&zcaron; &bogus; &amp", 40,
       "\u010d\u010d\u010d\u0161 \u0161\u017e &amp;bogus; &amp;"},
      // Scripts, styles and comments hold no text; blocks and breaks part words.
      {"<script>var s = \"</p>x\";</script><style>p { }</style><!-- c -->Tekst", 40, "Tekst"},
      {"<p>a</p><p>b</p>c<br>d<b>e</b>f<li>g\n<div>h</div>", 40, "a b c def g h"},
      {"1 < 2 <3 <!x> <?y> kraj", 40, "1 &lt; 2 &lt;3 kraj"},
      {"<p>\u010d\u0107\u0161 <i>\u017e\u0111</i>\u010d</p>", 5, "\u010d\u0107\u0161\u2026"},
  };
  for (const auto& c : cases) {
    const base::HTML html{c.html};
    EXPECT_EQ(Render("{{excerpt " + std::to_string(c.n) + " .}}", Value(html)), c.want)
        << c.html << " to " << c.n;
  }
  // A text that is no HTML keeps its tags and references as written.
  EXPECT_EQ(Render("{{excerpt 40 .}}", Value("<b>a</b> &amp;")), "&lt;b&gt;a&lt;/b&gt; &amp;amp;");
}

// The excerpt is text: escaped for where it lands, whatever the markup it
// came from decoded to.
TEST(ExcerptTest, TheExcerptIsEscapedByContext) {
  const base::HTML html{"<p>\"Navodnici\" &lt;script&gt;alert(1)&lt;/script&gt; 'x' &amp;</p>"};
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"<p>{{excerpt 60 .}}</p>",
       "<p>&#34;Navodnici&#34; &lt;script&gt;alert(1)&lt;/script&gt; &#39;x&#39; &amp;</p>"},
      {"<meta property=\"og:description\" content=\"{{excerpt 60 .}}\">",
       "<meta property=\"og:description\" content=\"&#34;Navodnici&#34; "
       "&lt;script&gt;alert(1)&lt;/script&gt; &#39;x&#39; &amp;\">"},
      {"<script type=\"application/ld+json\">{\"d\": {{excerpt 60 .}}}</script>",
       "<script type=\"application/ld+json\">{\"d\": \"\\u0022Navodnici\\u0022 "
       "\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e \\u0027x\\u0027 \\u0026\"}</script>"},
      {"<a href=\"/s?q={{excerpt 12 .}}\">", "<a href=\"/s?q=%22Navodnici%22%E2%80%A6\">"},
      {"<p>{{. | excerpt 12}}</p>", "<p>&#34;Navodnici&#34;\u2026</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.text, Value(html)), c.want) << c.text;
}

// What excerpt makes lives to the end of the render, also in a variable
// while more excerpts are made.
TEST(ExcerptTest, ExcerptsKeptInVariablesStay) {
  const Map data{{"a", "jedan dva tri"}, {"b", "cetiri pet sest"}};
  std::string text = "{{$a := excerpt 6 .a}}";
  for (int i = 0; i < 50; ++i) text += "{{$x := excerpt 10 .b}}";
  text += "{{$a}}|{{excerpt 11 .b}}";
  EXPECT_EQ(Render(text, Value(data)), "jedan\u2026|cetiri pet\u2026");
}

TEST(ExcerptTest, WrongArgumentsAreErrors) {
  const Map data{{"n", 3}, {"t", "tekst"}};
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{excerpt 0 .t}}",
       "ERROR: template: t.html:1: excerpt needs a length of at least 1, got 0"},
      {"{{excerpt .t .t}}",
       "ERROR: template: t.html:1: excerpt needs a length of at least 1, got text"},
      {"{{excerpt 5 .n}}", "ERROR: template: t.html:1: excerpt of int"},
      {"{{excerpt 5}}", "ERROR: t.html:1: wrong number of arguments for excerpt: got 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.text, Value(data)), c.want) << c.text;
}

}  // namespace
}  // namespace tmpl
