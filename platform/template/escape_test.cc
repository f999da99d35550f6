// Every escaping context against hostile values, with the exact output.
#include "platform/template/escape.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/template/escaping.h"
#include "platform/template/render_for_test.h"
#include "platform/template/template.h"

namespace tmpl {
namespace {

using namespace std::string_literals;

using testing::Render;

const std::string kQuotes = "\"'";
const std::string kScript = "<script>alert(1)</script>";
const std::string kEndScript = "</script><script>alert(1)</script>";
const std::string kComment = "<!--";
const std::string kJsUrl = "javascript:alert(1)";
const std::string kJsUrlCase = "JaVaScRiPt:alert(1)";
const std::string kJsUrlEntity = "&#106;avascript:alert(1)";
const std::string kJsUrlHexEntity = "&#x6A;avascript&colon;alert(1)";
const std::string kJsUrlBlank = " \tjava\nscript:alert(1)";
const std::string kDataUrl = "data:text/html,<script>alert(1)</script>";
const std::string kLineFeed = "a\nb";
const std::string kLineSep = "a\u2028b";
const std::string kNul = "a\0b"s;
const std::string kBadUtf8 =
    "a\xff"
    "b";
const std::string kCutUtf8 = "a\xe2\x80";
const base::HTML kBold{"<b>x</b>"};
const base::HTML kEmptyTags{"<b></b>"};
const base::HTML kLessThan{"1 < 2 <!-- c --> \"q\""};
const base::Time kTime = base::Time::FromUnix(1615295107, 0, 3600);
const std::string kLineFeedNul = "a\nba\0b"s;
const base::HTML kTrusted{"<b onclick=\"x()\">hi</b> &amp; <i>bye</i><script>evil()</script>!"};

struct Case {
  const char* tmpl;
  Value value;
  std::string want;
};

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Render(c.tmpl, c.value), c.want) << "template: " << c.tmpl;
  }
}

TEST(EscapeContextTest, ElementText) {
  Check({
      {"<p>{{.}}</p>", kQuotes, "<p>&#34;&#39;</p>"},
      {"<p>{{.}}</p>", kScript, "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"<p>{{.}}</p>", "a&b", "<p>a&amp;b</p>"},
      {"<p>{{.}}</p>", kComment, "<p>&lt;!--</p>"},
      {"<p>{{.}}</p>", kJsUrl, "<p>javascript:alert(1)</p>"},
      {"<p>{{.}}</p>", kJsUrlEntity, "<p>&amp;#106;avascript:alert(1)</p>"},
      {"<p>{{.}}</p>", kLineFeed, "<p>a\nb</p>"},
      {"<p>{{.}}</p>", kLineSep, "<p>a\u2028b</p>"},
      {"<p>{{.}}</p>", kNul, "<p>a\uFFFDb</p>"},
      {"<p>{{.}}</p>", kBadUtf8, "<p>a\uFFFDb</p>"},
      {"<p>{{.}}</p>", kCutUtf8, "<p>a\uFFFD\uFFFD</p>"},
      {"<p>{{.}}</p>", kTrusted, "<p>" + kTrusted.text + "</p>"},
      {"<p>{{.}}</p>", 42, "<p>42</p>"},
      {"<p>{{.}}</p>", true, "<p>true</p>"},
  });
}

TEST(EscapeContextTest, RcdataElements) {
  Check({
      {"<title>{{.}}</title>", kEndScript,
       "<title>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>"},
      {"<title>{{.}}</title>", "</title><script>x</script>",
       "<title>&lt;/title&gt;&lt;script&gt;x&lt;/script&gt;</title>"},
      {"<textarea>{{.}}</textarea>", "</textarea>\"",
       "<textarea>&lt;/textarea&gt;&#34;</textarea>"},
      // Trusted HTML is still escaped where markup is not markup.
      {"<title>{{.}}</title>", kBold, "<title>&lt;b&gt;x&lt;/b&gt;</title>"},
      // Tags inside <title> are text, so the value after them is still RCDATA.
      {"<title><b>{{.}}</b></title>", "<i>", "<title><b>&lt;i&gt;</b></title>"},
  });
}

TEST(EscapeContextTest, AttributeValues) {
  Check({
      {"<a title=\"{{.}}\">", kQuotes, "<a title=\"&#34;&#39;\">"},
      {"<a title='{{.}}'>", kQuotes, "<a title='&#34;&#39;'>"},
      {"<a title=\"{{.}}\">", kScript, "<a title=\"&lt;script&gt;alert(1)&lt;/script&gt;\">"},
      {"<a title=\"{{.}}\">", kNul, "<a title=\"a\uFFFDb\">"},
      {"<a title=\"{{.}}\">", kBadUtf8, "<a title=\"a\uFFFDb\">"},
      {"<a title=\"{{.}}\">", kLineFeed, "<a title=\"a\nb\">"},
      // Unquoted: anything that could end the value or start another attribute.
      {"<a title={{.}}>", "a b=c>\"'`", "<a title=a&#32;b&#61;c&gt;&#34;&#39;&#96;>"},
      {"<a title={{.}}>", "x\ty\nz\fw\rv", "<a title=x&#9;y&#10;z&#12;w&#13;v>"},
      {"<a title=x{{.}}>", " onclick=alert(1)", "<a title=x&#32;onclick&#61;alert(1)>"},
      // Trusted HTML loses its tags (and script content) in an attribute; & stays a reference.
      {"<a title=\"{{.}}\">", kTrusted, "<a title=\"hi &amp; bye!\">"},
      {"<a title={{.}}>", kTrusted, "<a title=hi&#32;&amp;&#32;bye!>"},
      {"<a title=\"{{.}}\">", kLessThan, "<a title=\"1 &lt; 2  &#34;q&#34;\">"},
      // An attribute whose name means nothing special, in a meta tag without refresh.
      {"<meta name=\"description\" content=\"{{.}}\">", kQuotes,
       "<meta name=\"description\" content=\"&#34;&#39;\">"},
      // Written as nothing, a value that starts an unquoted attribute would
      // make the next attribute its value ("title= href=/x").
      {"<a title={{.}} href=/x>", "", "<a title=ZgotmplZ href=/x>"},
      {"<a title= {{.}} href=/x>", Value(), "<a title= ZgotmplZ href=/x>"},
      {"<a title={{.}} href=/x>", kEmptyTags, "<a title=ZgotmplZ href=/x>"},
      {"<a title=x{{.}} href=/x>", "", "<a title=x href=/x>"},
      {"<a title=\"{{.}}\" href=/x>", "", "<a title=\"\" href=/x>"},
  });
}

TEST(EscapeContextTest, UrlStartIsFiltered) {
  Check({
      {"<a href=\"{{.}}\">", kJsUrl, "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", kJsUrlCase, "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", kJsUrlEntity, "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", kJsUrlHexEntity, "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", kJsUrlBlank, "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", kDataUrl, "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "vbscript:x", "<a href=\"#ZgotmplZ\">"},
      {"<img src=\"{{.}}\">", kJsUrl, "<img src=\"#ZgotmplZ\">"},
      {"<form action=\"{{.}}\">", kJsUrl, "<form action=\"#ZgotmplZ\">"},
      {"<div data-url=\"{{.}}\">", kJsUrl, "<div data-url=\"#ZgotmplZ\">"},
      {"<img lowsrc=\"{{.}}\">", kJsUrl, "<img lowsrc=\"#ZgotmplZ\">"},
      {"<svg><a xlink:href=\"{{.}}\">", kJsUrl, "<svg><a xlink:href=\"#ZgotmplZ\">"},
      {"<a href={{.}}>", kJsUrl, "<a href=#ZgotmplZ>"},
      // Allowed schemes, and no scheme, pass; what may not stand in a URL is encoded.
      {"<a href=\"{{.}}\">", "https://example.ba/a b?x=1&y=\"2\"",
       "<a href=\"https://example.ba/a%20b?x=1&amp;y=%222%22\">"},
      {"<a href=\"{{.}}\">", "HTTP://example.ba/", "<a href=\"HTTP://example.ba/\">"},
      {"<a href=\"{{.}}\">", "mailto:urednik@example.ba", "<a href=\"mailto:urednik@example.ba\">"},
      {"<a href=\"{{.}}\">", "/5/naslov-clanka", "<a href=\"/5/naslov-clanka\">"},
      {"<a href=\"{{.}}\">", "a:b/c", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "a/b:c", "<a href=\"a/b:c\">"},
      {"<a href=\"{{.}}\">", kScript, "<a href=\"%3Cscript%3Ealert%281%29%3C/script%3E\">"},
      {"<a href=\"{{.}}\">", kQuotes, "<a href=\"%22%27\">"},
      {"<a href=\"{{.}}\">", kNul, "<a href=\"a%00b\">"},
      {"<a href=\"{{.}}\">", kBadUtf8, "<a href=\"a%EF%BF%BDb\">"},
      {"<a href=\"{{.}}\">", kLineSep, "<a href=\"a%E2%80%A8b\">"},
      {"<a href=\"{{.}}\">", "%41%zz", "<a href=\"%41%zz\">"},
      {"<a href={{.}}>", "/a b", "<a href=/a%20b>"},
      {"<a href={{.}} rel=noopener>", "", "<a href=#ZgotmplZ rel=noopener>"},
      {"<img srcset={{.}} alt=x>", "", "<img srcset=#ZgotmplZ alt=x>"},
      // Trusted HTML is only text in a URL.
      {"<a href=\"{{.}}\">", kBold, "<a href=\"%3Cb%3Ex%3C/b%3E\">"},
      {"<a href=\"{{.}}\">", 5, "<a href=\"5\">"},
  });
}

TEST(EscapeContextTest, UrlPartsAfterTheStart) {
  Check({
      // In the path a value is normalised; ':' cannot make a scheme any more.
      {"<a href=\"/x/{{.}}\">", kJsUrl, "<a href=\"/x/javascript:alert%281%29\">"},
      {"<a href=\"/{{.}}/{{.}}\">", "a b", "<a href=\"/a%20b/a%20b\">"},
      {"<a href=\"/5/{{.}}\">", "a?b#c%2Fd", "<a href=\"/5/a%3Fb%23c%252Fd\">"},
      {"<a href=\"a{{.}}\">", "?x#y", "<a href=\"a%3Fx%23y\">"},
      {"<a href=\"{{.}}\">", "/s?q=1#top", "<a href=\"/s?q=1#top\">"},
      // After literal scheme characters a ':' from the value is encoded.
      {"<a href=\"java{{.}}\">", "script:alert(1)", "<a href=\"javascript%3Aalert%281%29\">"},
      {"<a href=\"{{.}}{{.}}\">", "javascript", "<a href=\"javascriptjavascript\">"},
      {"<a href=\"{{.}}{{.}}\">", ":x", "<a href=\":x%3Ax\">"},
      {"<a href=\"https:{{.}}\">", "//example.ba/a b", "<a href=\"https://example.ba/a%20b\">"},
      // Query and fragment: everything but unreserved characters is encoded.
      {"<a href=\"/s?q={{.}}\">", "a&b=c d#e/f", "<a href=\"/s?q=a%26b%3Dc%20d%23e%2Ff\">"},
      {"<a href=\"/s?q={{.}}\">", kJsUrl, "<a href=\"/s?q=javascript%3Aalert%281%29\">"},
      {"<a href=\"/p#{{.}}\">", "x\"y", "<a href=\"/p#x%22y\">"},
      {"<a href=\"/s?q={{.}}\">", kLineSep, "<a href=\"/s?q=a%E2%80%A8b\">"},
      // Entities in the template text are read as the browser reads them.
      {"<a href=\"/s&#63;q={{.}}\">", "a/b", "<a href=\"/s&#63;q=a%2Fb\">"},
  });
}

TEST(EscapeContextTest, SrcsetAndRefresh) {
  Check({
      {"<img srcset=\"{{.}}\">", "/a.png 1x, /b.png 2x", "<img srcset=\"/a.png 1x, /b.png 2x\">"},
      {"<img srcset=\"{{.}}\">", "/a.png 1x, javascript:alert(1) 2x", "<img srcset=\"#ZgotmplZ\">"},
      {"<img srcset=\"{{.}}\">", "/a.png onerror=x", "<img srcset=\"#ZgotmplZ\">"},
      {"<img srcset=\"{{.}} 2x\">", "/a.png", "<img srcset=\"/a.png 2x\">"},
      {"<img srcset=\"/img/{{.}} 2x\">", "x.png, javascript:alert(1)",
       "<img srcset=\"/img/x.png%2C%20javascript:alert%281%29 2x\">"},
      {"<img srcset=\"/a.png 1x, {{.}} 2x\">", kJsUrl, "<img srcset=\"/a.png 1x, #ZgotmplZ 2x\">"},
      {"<meta http-equiv=\"refresh\" content=\"0; url={{.}}\">", kJsUrl,
       "<meta http-equiv=\"refresh\" content=\"0; url=#ZgotmplZ\">"},
      {"<meta http-equiv=\"refresh\" content=\"5;URL='{{.}}'\">", "/next?a=1&b=2",
       "<meta http-equiv=\"refresh\" content=\"5;URL='/next?a=1&amp;b=2'\">"},
      {"<meta http-equiv=\"refresh\" content=\"0;url={{.}}\">", kJsUrlCase,
       "<meta http-equiv=\"refresh\" content=\"0;url=#ZgotmplZ\">"},
  });
}

TEST(EscapeContextTest, JavaScriptValues) {
  Check({
      {"<script>var x = {{.}};</script>", kQuotes, "<script>var x = \"\\u0022\\u0027\";</script>"},
      {"<script>var x = {{.}};</script>", kEndScript,
       "<script>var x = "
       "\"\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\";</script>"},
      {"<script>var x = {{.}};</script>", kComment, "<script>var x = \"\\u003c!--\";</script>"},
      {"<script>var x = {{.}};</script>", "a&b\\c", "<script>var x = \"a\\u0026b\\\\c\";</script>"},
      {"<script>var x = {{.}};</script>", kLineFeed, "<script>var x = \"a\\nb\";</script>"},
      {"<script>var x = {{.}};</script>", "a\r\u2028\u2029b",
       "<script>var x = \"a\\r\\u2028\\u2029b\";</script>"},
      {"<script>var x = {{.}};</script>", kNul, "<script>var x = \"a\\u0000b\";</script>"},
      {"<script>var x = {{.}};</script>", kBadUtf8, "<script>var x = \"a\\ufffdb\";</script>"},
      {"<script>var x = {{.}};</script>", "`${x}`",
       "<script>var x = \"\\u0060${x}\\u0060\";</script>"},
      {"<script>var x = {{.}};</script>", kTrusted,
       "<script>var x = \"\\u003cb onclick=\\u0022x()\\u0022\\u003ehi\\u003c\\/b\\u003e "
       "\\u0026amp; "
       "\\u003ci\\u003ebye\\u003c\\/i\\u003e\\u003cscript\\u003eevil()\\u003c\\/script\\u003e!\";</"
       "script>"},
      {"<script>var x = {{.}};</script>", -5, "<script>var x = -5;</script>"},
      {"<script>var x = 1-{{.}};</script>", -5, "<script>var x = 1- -5;</script>"},
      {"<script>var x = {{.}};</script>", false, "<script>var x = false;</script>"},
      {"<script>var x = {{.}};</script>", Value(), "<script>var x = null;</script>"},
      // After a value a '/' divides.
      {"<script>var x = {{.}}/2;</script>", 8, "<script>var x = 8/2;</script>"},
      // So it does after an increment or decrement: the value there is an
      // operand, not the inside of a regular expression.
      {"<script>x = i++ /{{.}}/ 2</script>", "1;onerror=eval;throw name;x=1",
       "<script>x = i++ /\"1;onerror=eval;throw name;x=1\"/ 2</script>"},
      {"<script>x = i-- / {{.}}</script>", "a", "<script>x = i-- / \"a\"</script>"},
      {"<script>x = a - -/{{.}}/.source</script>", "a.b",
       "<script>x = a - -/a\\.b/.source</script>"},
      {"<script>x = a + /{{.}}/.source</script>", "a.b", "<script>x = a + /a\\.b/.source</script>"},
      {"<button onclick=\"f({{.}})\">", kQuotes,
       "<button onclick=\"f(&#34;\\u0022\\u0027&#34;)\">"},
      {"<button onclick=f({{.}})>", "a b", "<button onclick=f(&#34;a&#32;b&#34;)>"},
      {"<button onclick=\"f({{.}})\">", kEndScript,
       "<button "
       "onclick=\"f(&#34;\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/"
       "script\\u003e&#34;)\">"},
  });
}

TEST(EscapeContextTest, JavaScriptLiterals) {
  Check({
      {"<script>var x = \"{{.}}\";</script>", kQuotes,
       "<script>var x = \"\\u0022\\u0027\";</script>"},
      {"<script>var x = '{{.}}';</script>", kEndScript,
       "<script>var x = "
       "'\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e';</script>"},
      {"<script>var x = '{{.}}';</script>", "\\'", "<script>var x = '\\\\\\u0027';</script>"},
      {"<script>var x = '{{.}}';</script>", kLineFeed, "<script>var x = 'a\\nb';</script>"},
      {"<script>var x = '{{.}}';</script>", kLineSep, "<script>var x = 'a\\u2028b';</script>"},
      {"<script>var x = '{{.}}';</script>", kNul, "<script>var x = 'a\\u0000b';</script>"},
      {"<button onclick=\"f('{{.}}')\">", kQuotes, "<button onclick=\"f('\\u0022\\u0027')\">"},
      // The template's own quotes may be written as references.
      {"<button onclick=\"f(&#39;{{.}}&#39;)\">", kQuotes,
       "<button onclick=\"f(&#39;\\u0022\\u0027&#39;)\">"},
      {"<script>var x = `a{{.}}b`;</script>", "${alert(1)}`",
       "<script>var x = `a\\u0024{alert(1)}\\u0060b`;</script>"},
      {"<script>var x = `${ {a: 1}[\"a\"] }{{.}}`;</script>", "$`",
       "<script>var x = `${ {a: 1}[\"a\"] }\\u0024\\u0060`;</script>"},
      {"<script>var r = /{{.}}/;</script>", "a.b*(c)/",
       "<script>var r = /a\\.b\\*\\(c\\)\\//;</script>"},
      {"<script>var r = /{{.}}/;</script>", "", "<script>var r = /(?:)/;</script>"},
      {"<script>var r = /x[/]{{.}}/;</script>", "-", "<script>var r = /x[/]\\u002d/;</script>"},
      {"<script>return /{{.}}/;</script>", "]", "<script>return /\\]/;</script>"},
      // A backslash before CR LF continues the string on the next line, as
      // before LF alone: the browser sees both as one line break.
      {"<script>var s = \"a\\\r\n{{.}}\";</script>", kQuotes,
       "<script>var s = \"a\\\r\n\\u0022\\u0027\";</script>"},
      {"<script>var s = 'a\\\n{{.}}';</script>", kQuotes,
       "<script>var s = 'a\\\n\\u0022\\u0027';</script>"},
      // Named references of the template's attribute text are read as the
      // browser reads them: &DiacriticalGrave; opens a template literal, and
      // "&quotx" is no quote, since a letter follows a reference without ';'.
      {"<button onclick=\"x=&DiacriticalGrave;{{.}}&DiacriticalGrave;\">", "${alert(1)}",
       "<button onclick=\"x=&DiacriticalGrave;\\u0024{alert(1)}&DiacriticalGrave;\">"},
      {"<button onclick=\"v=b&quotx;f({{.}})\">", "1);alert(1",
       "<button onclick=\"v=b&quotx;f(&#34;1);alert(1&#34;)\">"},
  });
}

TEST(EscapeContextTest, JavaScriptStructures) {
  const std::vector<Value> list = {1, "a\"b", true, Value()};
  Map map{{"k", "<v>"}, {"a", 1}};
  Check({
      {"<script>var a = {{.}};</script>", Value::List(list),
       "<script>var a = [1,\"a\\u0022b\",true,null];</script>"},
      {"<script>var m = {{.}};</script>", Value(map),
       "<script>var m = {\"a\":1,\"k\":\"\\u003cv\\u003e\"};</script>"},
      {"<script>var t = {{.}};</script>", kTime,
       "<script>var t = \"2021-03-09T14:05:07+01:00\";</script>"},
  });
}

TEST(EscapeContextTest, ScriptTypes) {
  Check({
      {"<script type=\"text/template\"><b>{{.}}</b></script>", kScript,
       "<script type=\"text/template\"><b>&lt;script&gt;alert(1)&lt;/script&gt;</b></script>"},
      {"<script type=\"text/plain\">{{.}}</script><p>{{.}}</p>", "</script>",
       "<script type=\"text/plain\">&lt;/script&gt;</script><p>&lt;/script&gt;</p>"},
      {"<script type=\"application/ld+json\">{\"name\": {{.}}}</script>", kEndScript,
       "<script type=\"application/ld+json\">{\"name\": "
       "\"\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)"
       "\\u003c\\/script\\u003e\"}</script>"},
      {"<script type=\" Text/JavaScript; charset=utf-8\">var x = {{.}};</script>", "'",
       "<script type=\" Text/JavaScript; charset=utf-8\">var x = \"\\u0027\";</script>"},
      {"<script type=module>x({{.}})</script>", 1, "<script type=module>x(1)</script>"},
      // The first type attribute decides, as in browsers.
      {"<script type=\"text/javascript\" type=\"text/plain\">x({{.}})</script>", "a",
       "<script type=\"text/javascript\" type=\"text/plain\">x(\"a\")</script>"},
  });
}

TEST(EscapeContextTest, Css) {
  Check({
      {"<style>p { color: {{.}} }</style>", "red", "<style>p { color: red }</style>"},
      {"<style>p { color: {{.}} }</style>", "#A0b1c2", "<style>p { color: #A0b1c2 }</style>"},
      {"<style>p { width: {{.}} }</style>", "-1.5em", "<style>p { width: -1.5em }</style>"},
      {"<style>p { width: {{.}} }</style>", "50%", "<style>p { width: 50% }</style>"},
      {"<style>p { width: {{.}} }</style>", 12, "<style>p { width: 12 }</style>"},
      {"<style>p { color: {{.}} }</style>", "expression(alert(1))",
       "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { color: {{.}} }</style>", "red;background:url(x)",
       "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { color: {{.}} }</style>", "</style><script>",
       "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { color: {{.}} }</style>", "#12345", "<style>p { color: ZgotmplZ }</style>"},
      {"<p style=\"color: {{.}}\">", "red", "<p style=\"color: red\">"},
      {"<p style=\"color: {{.}}\">", "red\" onclick=\"x", "<p style=\"color: ZgotmplZ\">"},
      {"<style>p { font-family: \"{{.}}\" }</style>", "\"</style>",
       "<style>p { font-family: \"\\22\\3c\\2fstyle\\3e\" }</style>"},
      {"<style>p { font-family: '{{.}}' }</style>", kLineFeedNul,
       "<style>p { font-family: 'a\\a ba\\fffd b' }</style>"},
      {"<style>p { font-family: '{{.}}' }</style>", kBadUtf8,
       "<style>p { font-family: 'a\\fffd b' }</style>"},
      {"<p style=\"font-family: '{{.}}'\">", "x\"y", "<p style=\"font-family: 'x\\22y'\">"},
      {"<style>p { background: url({{.}}) }</style>", kJsUrl,
       "<style>p { background: url(#ZgotmplZ) }</style>"},
      {"<style>p { background: url({{.}}) }</style>", "/a b).png",
       "<style>p { background: url(/a%20b%29.png) }</style>"},
      {"<style>p { background: url(\"/img/{{.}}\") }</style>", "x\".png",
       "<style>p { background: url(\"/img/x%22.png\") }</style>"},
      {"<p style=\"background: url('{{.}}')\">", "JaVaScRiPt:x",
       "<p style=\"background: url('#ZgotmplZ')\">"},
  });
}

TEST(EscapeContextTest, CommentsAreDroppedWithTheirValues) {
  Check({
      {"<p>a<!-- {{.}} -->b</p>", "--><script>alert(1)</script>", "<p>ab</p>"},
      {"<p>a<!-->b<!--->c</p>", "x", "<p>abc</p>"},
      {"<script>x = 1; // {{.}}\ny = 2;</script>", "\nalert(1)",
       "<script>x = 1; // \ny = 2;</script>"},
      {"<script>x = 1; /* {{.}} */</script>", "*/alert(1)", "<script>x = 1; /*  */</script>"},
      {"<style>/* {{.}} */p{}</style>", "*/</style>", "<style>/*  */p{}</style>"},
      // Inside an attribute value "<!--" starts no comment.
      {"<a title=\"<!--{{.}}-->\">", "<", "<a title=\"<!--&lt;-->\">"},
  });
}

TEST(EscapeHelpersTest, SafeUrls) {
  const struct {
    std::string url;
    bool safe;
  } cases[] = {
      {"", true},
      {"/a", true},
      {"a", true},
      {"#x", true},
      {"?q", true},
      {"http://x", true},
      {"HTTPS://x", true},
      {"mailto:a@b", true},
      {"//example.ba", true},
      {"./javascript:x", true},
      {"1javascript:x", true},
      {"java_script:x", true},
      {"javascript:x", false},
      {"jAvAsCrIpT:x", false},
      {"  javascript:x", false},
      {"\x01javascript:x", false},
      {"java\tscr\nipt\r:x", false},
      {"&#106;avascript:x", false},
      {"&#0000106avascript:x", false},
      {"&#x6a;avascript:x", false},
      {"javascript&colon;x", false},
      {"javascript&#58x", false},
      {"&Tab;javascript:x", false},
      {"data:text/html,x", false},
      {"vbscript:x", false},
      {"ftp://x", false},
      {"httpx:y", false},
      {"https-x:y", false},
      {"&amp;#106;avascript:x", true},  // decoded once: "&#106;..." has no scheme
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafeUrl(c.url), c.safe) << c.url;
}

TEST(EscapeHelpersTest, CssTokens) {
  const struct {
    const char* s;
    bool safe;
  } cases[] = {
      {"red", true},     {"-webkit-box", true}, {"--x", true},       {"_a1", true},  {"10px", true},
      {"-1.5em", true},  {".5", true},          {"+3", true},        {"50%", true},  {"#abc", true},
      {"#abcd", true},   {"#aabbcc", true},     {"#aabbccdd", true}, {"", false},    {"#ab", false},
      {"#abcde", false}, {"#xyz", false},       {"1.2.3", false},    {"a b", false}, {"a;b", false},
      {"url(x)", false}, {"a(b)", false},       {"\"a\"", false},    {"5%%", false}, {"-", false},
      {"+a", false},     {"1px;", false},       {"a\\62", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafeCSSToken(c.s), c.safe) << c.s;
}

TEST(EscapeHelpersTest, TimesPrintLikeTheirOwnRFC3339) {
  const base::Time times[] = {
      base::Time::FromUnix(1615295107, 0, 3600),
      base::Time::FromUnix(0, 0, 0),
      base::Time::FromUnix(-1, 999999999, -16200),
      base::Time::FromUnix(253402300799, 0, 50400),
      base::Time::FromUnix(-62167219200 - 86400 * 400, 0, 0),
      base::Time::FromUnix(1700000000, 5, -39600),
  };
  for (const base::Time& t : times) {
    std::string out;
    AppendRFC3339(out, t);
    EXPECT_EQ(out, t.RFC3339());
  }
}

TEST(EscapeHelpersTest, TimesAtTheEdgesOfTheFormat) {
  struct TimeCase {
    base::Time t;
    std::string want;
  };
  const TimeCase cases[] = {
      {base::Time::FromUnix(1615295107, 0, 3600), "2021-03-09T14:05:07+01:00"},
      {base::Time::FromUnix(1615295107, 999999999, 0), "2021-03-09T13:05:07Z"},
      {base::Time::FromUnix(1615295107, 0, -16230), "2021-03-09T08:34:37-04:30"},
      {base::Time::FromUnix(1615295107, 0, -59), "2021-03-09T13:04:08-00:00"},
      {base::Time::FromUnix(1615295107, 0, 59), "2021-03-09T13:06:06+00:00"},
      {base::Time::FromUnix(1615295107, 0, 360000), "2021-03-13T17:05:07+100:00"},
      {base::Time::FromUnix(1615295107, 0, -360060), "2021-03-05T09:04:07-100:01"},
      {base::Time::FromUnix(-1, 0, 0), "1969-12-31T23:59:59Z"},
      {base::Time::FromUnix(-86400, 0, 0), "1969-12-31T00:00:00Z"},
      {base::Time::FromUnix(-86401, 0, 0), "1969-12-30T23:59:59Z"},
      {base::Time::FromUnix(0, 0, -1), "1969-12-31T23:59:59-00:00"},
      {base::Time::FromUnix(-59011545600, 0, 0), "0099-12-31T00:00:00Z"},
      {base::Time::FromUnix(-62135596800, 0, 0), "0001-01-01T00:00:00Z"},
      {base::Time::FromUnix(-62135596801, 0, 0), "0000-12-31T23:59:59Z"},
      {base::Time::FromUnix(-62198755200, 0, 0), "-0001-01-01T00:00:00Z"},
      {base::Time::FromUnix(253402300799, 0, 0), "9999-12-31T23:59:59Z"},
      {base::Time::FromUnix(253402300800, 0, 0), "10000-01-01T00:00:00Z"},
      {base::Time::FromUnix(253402300799, 0, 50400), "10000-01-01T13:59:59+14:00"},
  };
  for (const TimeCase& c : cases) {
    std::string out = "x";
    AppendRFC3339(out, c.t);
    EXPECT_EQ(out, "x" + c.want);
    EXPECT_EQ(out.substr(1), c.t.RFC3339());
  }
}

// The formatter keeps the date of the last day it wrote: times that go back
// and forth across midnights, at offsets that move them across, must still
// each get their own date.
TEST(EscapeHelpersTest, TimesAcrossMidnightsKeepTheirOwnDates) {
  const std::int32_t offsets[] = {0, 3600, -3600, 50400, -43200, 19800};
  const std::int64_t midnight = 1700006400;  // 2023-11-15T00:00:00Z
  for (std::int64_t step = -3; step <= 3; ++step) {
    for (std::int32_t offset : offsets) {
      for (std::int64_t at : {midnight + step * 86400 - 1, midnight + step * 86400,
                              midnight - step * 86400 + 43200, midnight + step * 86400 + 1}) {
        const base::Time t = base::Time::FromUnix(at, 0, offset);
        std::string out;
        AppendRFC3339(out, t);
        EXPECT_EQ(out, t.RFC3339()) << at << " " << offset;
      }
    }
  }
}

// Every escaper must find a byte it rewrites wherever it stands in a run of
// bytes it keeps: at the start, in the middle and at the end, in runs of
// every length around the four bytes scanned at once.
TEST(EscapeHelpersTest, EscapersFindRewrittenBytesAnywhereInARun) {
  using Escape = void (*)(std::string&, std::string_view);
  const Escape quotedUrl = [](std::string& out, std::string_view s) {
    detail::PercentEncode(out, s, detail::kKeepReserved, detail::AttrQuoting::kQuoted);
  };
  const Escape unquotedUrl = [](std::string& out, std::string_view s) {
    detail::PercentEncode(out, s, detail::kKeepReserved | detail::kEncodePathEnds,
                          detail::AttrQuoting::kUnquoted);
  };
  struct PieceCase {
    const char* name;
    Escape escape;
    std::string piece;
    std::string want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const PieceCase cases[] = {
      {"html", EscapeHTML, "&", "&amp;"},
      {"html", EscapeHTML, "<", "&lt;"},
      {"html", EscapeHTML, ">", "&gt;"},
      {"html", EscapeHTML, "\"", "&#34;"},
      {"html", EscapeHTML, "'", "&#39;"},
      {"html", EscapeHTML, "\0"s, fffd},
      {"html", EscapeHTML, "\xff", fffd},
      {"html", EscapeHTML, "\xe2\x80", fffd + fffd},
      {"html", EscapeHTML, "\xc3\xa9", "\xc3\xa9"},
      {"html", EscapeHTML, "\xe2\x80\xa8", "\xe2\x80\xa8"},
      {"html", EscapeHTML, "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"html", EscapeHTML, " =`\t", " =`\t"},
      {"html", EscapeHTML, "<>&", "&lt;&gt;&amp;"},
      {"unquoted", EscapeUnquotedAttr, " ", "&#32;"},
      {"unquoted", EscapeUnquotedAttr, "=", "&#61;"},
      {"unquoted", EscapeUnquotedAttr, "`", "&#96;"},
      {"unquoted", EscapeUnquotedAttr, "\t\n\f\r", "&#9;&#10;&#12;&#13;"},
      {"unquoted", EscapeUnquotedAttr, "'\"", "&#39;&#34;"},
      {"js", EscapeJSString, "\"", "\\u0022"},
      {"js", EscapeJSString, "\\", "\\\\"},
      {"js", EscapeJSString, "/", "\\/"},
      {"js", EscapeJSString, "\n", "\\n"},
      {"js", EscapeJSString, "\x01", "\\u0001"},
      {"js", EscapeJSString, "\0"s, "\\u0000"},
      {"js", EscapeJSString, "\xe2\x80\xa8", "\\u2028"},
      {"js", EscapeJSString, "\xe2\x80\xa9", "\\u2029"},
      {"js", EscapeJSString, "\xff", "\\ufffd"},
      {"js", EscapeJSString, "\xc3\xa9", "\xc3\xa9"},
      {"component", EscapeURLComponent, " ", "%20"},
      {"component", EscapeURLComponent, "/", "%2F"},
      {"component", EscapeURLComponent, "\0"s, "%00"},
      {"component", EscapeURLComponent, "\x7f", "%7F"},
      {"component", EscapeURLComponent, "\xc3\xa9", "%C3%A9"},
      {"component", EscapeURLComponent, "\xff", "%EF%BF%BD"},
      {"component", EscapeURLComponent, "-._~", "-._~"},
      {"normalize", NormalizeURL, "/?#&=%", "/?#&=%"},
      {"normalize", NormalizeURL, "<\"'", "%3C%22%27"},
      {"quoted url", quotedUrl, "&", "&amp;"},
      {"quoted url", quotedUrl, "=", "="},
      {"quoted url", quotedUrl, "'", "%27"},
      {"quoted url", quotedUrl, "\xc3\xa9", "%C3%A9"},
      {"unquoted url", unquotedUrl, "=", "&#61;"},
      {"unquoted url", unquotedUrl, "&", "&amp;"},
      {"unquoted url", unquotedUrl, "?", "%3F"},
      {"unquoted url", unquotedUrl, " ", "%20"},
  };
  for (const PieceCase& c : cases) {
    for (std::size_t n = 0; n <= 9; ++n) {
      for (std::size_t at = 0; at <= n; ++at) {
        const std::string before(at, 'a'), after(n - at, 'b');
        std::string out = "[";
        c.escape(out, before + c.piece + after);
        EXPECT_EQ(out, "[" + before + c.want + after) << c.name << " " << n << " " << at;
      }
    }
    // The piece twice in a row, and alone many times over.
    std::string out;
    c.escape(out, c.piece + c.piece + "ab" + c.piece);
    EXPECT_EQ(out, c.want + c.want + "ab" + c.want) << c.name;
  }
}

TEST(EscapeHelpersTest, PercentEncodingKeepsOnlyWhatIsMeantToStay) {
  const std::string reserved = "!#$&*+,/:;=?@[]%";
  for (int i = 1; i < 128; ++i) {
    const char c = static_cast<char>(i);
    const std::string in(1, c);
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", i);
    const bool unreserved = std::isalnum(i) || c == '-' || c == '.' || c == '_' || c == '~';
    std::string normalized, component;
    NormalizeURL(normalized, in);
    EscapeURLComponent(component, in);
    EXPECT_EQ(normalized, unreserved || reserved.find(c) != std::string::npos ? in : hex) << i;
    EXPECT_EQ(component, unreserved ? in : hex) << i;
  }
  std::string out;
  NormalizeURL(out, "\xc3\xa9\xff");
  EXPECT_EQ(out, "%C3%A9%EF%BF%BD");
}

}  // namespace
}  // namespace tmpl
