// Building a set from several files: which definition wins, what the escaper
// refuses when the set is built, and rendering from many threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/template/template.h"

namespace tmpl {
namespace {

struct File {
  const char* name;
  const char* text;
};

struct Row {
  std::int64_t ID;
  std::string Name;
};
struct Other {
  std::string Name;  // at another position than in Row
  std::int64_t ID;
};
const Field kRowFields[] = {FieldOf<&Row::ID>("ID"), FieldOf<&Row::Name>("Name")};
const RecordType kRowType{"Row", kRowFields, 2};
const Field kOtherFields[] = {FieldOf<&Other::Name>("Name"), FieldOf<&Other::ID>("ID")};
const RecordType kOtherType{"Other", kOtherFields, 2};

}  // namespace

template <>
struct Adapter<Row> {
  static Value Of(const Row& r) { return Value::Record(&r, kRowType); }
};
template <>
struct Adapter<Other> {
  static Value Of(const Other& o) { return Value::Record(&o, kOtherType); }
};

namespace {

// Builds a set from `files` in order and renders `name`; failures come back as text.
std::string RenderFrom(const std::vector<File>& files, const char* name,
                       const Value& data = Value()) {
  Builder b;
  for (const File& f : files) {
    if (auto err = b.Add(f.name, f.text)) return "PARSE: " + err.message();
  }
  auto [set, err] = std::move(b).Build();
  if (err) return "BUILD: " + err.message();
  std::string out;
  if (auto e = set.Render(out, name, data)) return "EXEC: " + e.message();
  return out;
}

TEST(SetTest, LaterNonEmptyDefinitionsWin) {
  const File tpl = {"layout.html",
                    "{{define \"head\"}}old head{{end}}{{define \"foot\"}}old foot{{end}}"};
  const File page = {"home.html",
                     "{{define \"homeHTML\"}}{{template \"head\"}}|{{template \"foot\"}}{{end}}"};
  EXPECT_EQ(RenderFrom({tpl, page}, "homeHTML"), "old head|old foot");
  // A later file replaces one definition and keeps the others.
  EXPECT_EQ(
      RenderFrom({tpl, page, {"site.html", "{{define \"head\"}}new head{{end}}"}}, "homeHTML"),
      "new head|old foot");
  // A later empty definition (blanks and comments only) leaves the earlier one.
  EXPECT_EQ(
      RenderFrom({tpl, page, {"site.html", "{{define \"head\"}}\n  {{/* nothing */}}\n{{end}}"}},
                 "homeHTML"),
      "old head|old foot");
  // An earlier empty definition is replaced.
  EXPECT_EQ(
      RenderFrom({{"a.html", "{{define \"x\"}} {{end}}"}, {"b.html", "{{define \"x\"}}X{{end}}"}},
                 "x"),
      "X");
  // A file's own template is replaced by a later file of the same name.
  EXPECT_EQ(RenderFrom({{"home.html", "tpl"}, {"home.html", "data"}}, "home.html"), "data");
  EXPECT_EQ(
      RenderFrom({{"home.html", "tpl"}, {"home.html", "{{define \"x\"}}y{{end}}"}}, "home.html"),
      "tpl");
  // The file order decides, not the name order.
  EXPECT_EQ(
      RenderFrom({{"b.html", "{{define \"x\"}}b{{end}}"}, {"a.html", "{{define \"x\"}}a{{end}}"}},
                 "x"),
      "a");
}

TEST(SetTest, AFileThatFailsToParseAddsNothing) {
  Builder b;
  ASSERT_FALSE(b.Add("good.html", "{{define \"x\"}}good{{end}}"));
  EXPECT_EQ(b.Add("bad.html", "{{define \"x\"}}bad{{end}}{{define \"y\"}}y{{end}}{{if}}").message(),
            "bad.html:1: missing value for if");
  auto [set, err] = std::move(b).Build();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(set.Names(), (std::vector<std::string>{"good.html", "x"}));
  std::string out;
  EXPECT_FALSE(set.Render(out, "x", Value()));
  EXPECT_EQ(out, "good");
}

TEST(SetTest, RenderingAMissingNameOrFromNoSet) {
  Set none;
  std::string out;
  EXPECT_FALSE(none.usable());
  EXPECT_EQ(none.Render(out, "homeHTML", Value()).message(), "template: \"homeHTML\" is undefined");
  Builder b;
  ASSERT_FALSE(b.Add("a.html", "a"));
  auto [set, err] = std::move(b).Build();
  ASSERT_FALSE(err);
  EXPECT_TRUE(set.usable());
  EXPECT_EQ(set.Render(out, "homeHTML", Value()).message(),
            "template: no template \"homeHTML\" in the set");
  EXPECT_EQ(out, "");
}

TEST(SetTest, EachCallingContextGetsItsOwnEscaping) {
  const File f = {
      "t.html",
      "{{define \"v\"}}{{.}}{{end}}"
      "<p>{{template \"v\" .}}</p><a href=\"{{template \"v\" .}}\" title=\"{{template \"v\" .}}\">"
      "<script>x = {{template \"v\" .}}; y = '{{template \"v\" .}}'</script>"
      "<p style=\"color: {{template \"v\" .}}\">"};
  EXPECT_EQ(RenderFrom({f}, "t.html", "javascript:alert('1')"),
            "<p>javascript:alert(&#39;1&#39;)</p><a href=\"#ZgotmplZ\" "
            "title=\"javascript:alert(&#39;1&#39;)\">"
            "<script>x = \"javascript:alert(\\u00271\\u0027)\"; y = "
            "'javascript:alert(\\u00271\\u0027)'</script>"
            "<p style=\"color: ZgotmplZ\">");
  // A template may end in another context than it starts in when it is called.
  const File attrs = {"t.html",
                      "{{define \"link\"}}href=\"/{{.}}\"{{end}}"
                      "<a {{template \"link\" .}}>{{.}}</a>"};
  EXPECT_EQ(RenderFrom({attrs}, "t.html", "a b<"), "<a href=\"/a%20b%3C\">a b&lt;</a>");
}

TEST(SetTest, BuildRefusesWhatCannotBeEscapedSafely) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"<{{.}}>", "t.html:1: action inside a tag name"},
      {"<a{{.}}>", "t.html:1: action inside a tag name"},
      {"</{{.}}>", "t.html:1: action inside a tag name"},
      {"<p>\n\n<a {{.}}>", "t.html:3: action inside an attribute name"},
      {"<a href=\"x\"{{.}}>", "t.html:1: action inside an attribute name"},
      {"<a on{{.}}=\"x\">", "t.html:1: action inside an attribute name"},
      {"<a href{{if .}}x{{end}}=\"y\">", "t.html:1: an attribute name is split by an action"},
      {"<scr{{if .}}ipt{{end}}>", "t.html:1: a tag name is split by an action"},
      {"<!DOCTYPE {{.}}>", "t.html:1: action inside a markup declaration"},
      {"{{if .}}<a href=\"{{end}}\">",
       "t.html:1: {{if}} branches end in different contexts: a URL and element text"},
      {"{{with .}}<script>{{else}}<style>{{end}}x",
       "t.html:1: {{with}} branches end in different contexts: JavaScript and CSS"},
      {"{{range .}}<p title=\"{{end}}\">",
       "t.html:1: {{range}} body and loop start end in different contexts: element text and an "
       "attribute value"},
      {"<a href=\"x\"", "t.html:1: template \"t.html\" ends inside a tag"},
      {"<script>var a = \"", "t.html:1: template \"t.html\" ends inside a JavaScript string"},
      {"<a href=\"/x\n", "t.html:2: template \"t.html\" ends inside a URL"},
      {"<p title='x", "t.html:1: template \"t.html\" ends inside an attribute value"},
      {"x<!-- never closed", "t.html:1: template \"t.html\" ends inside an HTML comment"},
      {"<title>x", "t.html:1: template \"t.html\" ends inside <title> or <textarea> text"},
      {"{{define \"open\"}}<a href=\"{{end}}", "t.html:1: template \"open\" ends inside a URL"},
      {"<a href=\"javascript:{{.}}\">",
       "t.html:1: action in a URL whose scheme is not http, https or mailto"},
      {"<a href=\"JaVaScRiPt:void({{.}})\">",
       "t.html:1: action in a URL whose scheme is not http, https or mailto"},
      {"<a href=\"&#106;avascript:{{.}}\">",
       "t.html:1: action in a URL whose scheme is not http, https or mailto"},
      {"<a href=\" java&#x09;script&colon;{{.}}\">",
       "t.html:1: action in a URL whose scheme is not http, https or mailto"},
      {"<img src=\"data:image/png;base64,{{.}}\">",
       "t.html:1: action in a URL whose scheme is not http, https or mailto"},
      {"<a href=\"{{.}}:x\">", "t.html:1: a ':' after a value in a URL could make its scheme"},
      {"<a href=\"{{if .}}/a{{else}}/b?c={{end}}{{.}}\">",
       "t.html:1: action in a URL after branches that end in different parts of it"},
      {"<a href=\"&{{.}}\">", "t.html:1: action right after an unfinished character reference"},
      {"<a onclick=\"x&#3{{.}}\">",
       "t.html:1: action right after an unfinished character reference"},
      {"<script type=\"{{.}}\"></script>", "t.html:1: action in the type of a <script>"},
      {"<script type=\"text/{{if .}}javascript{{end}}\"></script>",
       "t.html:1: the type of a <script> must be written without actions"},
      {"<meta http-equiv=\"{{.}}\" content=\"x\">", "t.html:1: action in http-equiv"},
      {"<iframe srcdoc=\"<p>{{.}}</p>\"></iframe>",
       "t.html:1: action in srcdoc, which holds a whole HTML document"},
      {"<svg><a><animate attributeName=\"href\" values=\"{{.}}\"/></a></svg>",
       "t.html:1: action in an SVG animation attribute, which can set a URL"},
      {"<svg><set attributeName=\"{{.}}\" to=\"x\"/></svg>",
       "t.html:1: action in an SVG animation attribute, which can set a URL"},
      {"<meta http-equiv=\"refresh\" content=\"{{.}}\">",
       "t.html:1: action in the delay of a refresh; values may only follow \"url=\""},
      {"<meta http-equiv=\"refresh\" content=\"0;{{.}}\">",
       "t.html:1: action in the delay of a refresh; values may only follow \"url=\""},
      {"<meta content=\"0;url={{.}}\" http-equiv=\"refresh\">",
       "t.html:1: http-equiv=refresh must come before a content attribute that holds values"},
      {"<script>{{if .}}a{{end}}/x/</script>",
       "t.html:1: '/' could start a division or a regular expression"},
      {"<script>var s = `${`a`}`</script>",
       "t.html:1: a template literal inside ${...} of another is not supported"},
      {"<script>\n<!--\n</script>",
       "t.html:2: \"<!--\" inside a <script> is not supported; remove it"},
      // A value right after a backslash would have its first character escaped.
      {"<script>var s = \"\\{{.}}\";</script>",
       "t.html:1: action right after a backslash, which would escape the value"},
      {"<script>var s = `\\{{.}}`;</script>",
       "t.html:1: action right after a backslash, which would escape the value"},
      {"<script>var r = /a\\{{.}}/;</script>",
       "t.html:1: action right after a backslash, which would escape the value"},
      {"<p onclick=\"f('\\{{.}}')\">",
       "t.html:1: action right after a backslash, which would escape the value"},
      {"<style>p { font-family: \"\\{{.}}\" }</style>",
       "t.html:1: action right after a backslash, which would escape the value"},
      // A value could complete the end tag the text before it began, or "<!--".
      {"<title>a</{{.}} b</title>",
       "t.html:1: action right after \"<\" or \"</\" in <title>, where its value could "
       "complete the end tag"},
      {"<title>a<{{.}}</title>",
       "t.html:1: action right after \"<\" or \"</\" in <title>, where its value could "
       "complete the end tag"},
      {"<textarea></TEXT{{.}}</textarea>",
       "t.html:1: action right after \"<\" or \"</\" in <textarea>, where its value could "
       "complete the end tag"},
      {"<script>var s = \"</{{.}}\";</script>",
       "t.html:1: action right after \"<\" or \"</\" in <script>, where its value could "
       "complete the end tag"},
      {"<script>x = 1 </scr{{.}}/</script>",
       "t.html:1: action right after \"<\" or \"</\" in <script>, where its value could "
       "complete the end tag"},
      {"<script type=\"text/plain\"></{{.}}</script>",
       "t.html:1: action right after \"<\" or \"</\" in <script>, where its value could "
       "complete the end tag"},
      {"<style>p { background: url(<{{.}}) }</style>",
       "t.html:1: action right after \"<\" or \"</\" in <style>, where its value could "
       "complete the end tag"},
      {"<style>p { font-family: \"</st{{.}}\" }</style>",
       "t.html:1: action right after \"<\" or \"</\" in <style>, where its value could "
       "complete the end tag"},
      {"<script>var s = \"<!{{.}}\";</script>",
       "t.html:1: action right after \"<!\" in a <script>, where its value could complete "
       "\"<!--\""},
      {"<script>var s = `<!-{{.}}`;</script>",
       "t.html:1: action right after \"<!\" in a <script>, where its value could complete "
       "\"<!--\""},
      {"<script type=\"text/template\"><!{{.}}</script>",
       "t.html:1: action right after \"<!\" in a <script>, where its value could complete "
       "\"<!--\""},
      // Nor may an action (or a comment) split them in the template's own text.
      {"<script>x</scr{{if .}}{{end}}ipt>",
       "t.html:1: the end tag of <script> is split by an action"},
      {"<title>x</{{/* c */}}title>", "t.html:1: the end tag of <title> is split by an action"},
      {"<script>x = \"<!-{{if .}}{{end}}-\"</script>",
       "t.html:1: \"<!--\" inside a <script> is not supported; remove it"},
      {"{{template \"nope\"}}", "t.html:1: no such template \"nope\""},
      {"{{define \"r\"}}{{template \"r\" .}}<p title=\"{{end}}",
       "t.html:1: recursive template \"r\" does not end in the context it starts in"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RenderFrom({{"t.html", c.text}}, "t.html"), std::string("BUILD: ") + c.want)
        << c.text;
}

// A template that cannot be escaped fails alone, with the templates that
// call it; what it calls, and every other template, still renders.
TEST(SetTest, ATemplateThatCannotBeEscapedSpoilsOnlyWhatReachesIt) {
  Builder b;
  ASSERT_FALSE(b.Add("t.html",
                     "{{define \"frame\"}}<b>{{.}}</b>{{end}}"
                     "{{define \"bad\"}}{{template \"frame\" .}}<a href=\"{{.}}{{end}}"
                     "{{define \"caller\"}}<p>{{template \"bad\" .}}\"></p>{{end}}"
                     "{{define \"uses\"}}{{template \"bad\" .}}{{end}}"
                     "{{define \"good\"}}{{template \"frame\" .}}{{end}}"));
  auto [set, err] = std::move(b).Build();
  const std::string cause = "t.html:1: template \"bad\" ends inside a URL";
  EXPECT_EQ(err.message(), cause);
  ASSERT_TRUE(set.usable());
  std::string out;
  EXPECT_EQ(set.Render(out, "bad", Value("x")).message(),
            "template: \"bad\" cannot be escaped: " + cause);
  EXPECT_EQ(out, "");
  // Called from inside an element, "bad" closes its attribute: it escapes there.
  EXPECT_FALSE(set.Render(out, "caller", Value("<x>")));
  EXPECT_EQ(out, "<p><b>&lt;x&gt;</b><a href=\"%3Cx%3E\"></p>");
  out.clear();
  EXPECT_FALSE(set.Render(out, "good", Value("<x>")));
  EXPECT_EQ(out, "<b>&lt;x&gt;</b>");
  // "uses" ends where "bad" does, inside the URL.
  const std::string uses = "t.html:1: template \"uses\" ends inside a URL";
  EXPECT_EQ(set.Render(out, "uses", Value("x")).message(),
            "template: \"uses\" cannot be escaped: " + uses);
  const std::vector<Failure> failures = set.Failures();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].name, "bad");
  EXPECT_EQ(failures[0].error, cause);
  EXPECT_EQ(failures[1].name, "uses");
  EXPECT_EQ(failures[1].error, uses);
}

// A template finished while a recursion into a failing one was still open
// reaches that failure too, and is never run.
TEST(SetTest, AFailureReachedThroughARecursionSpoilsTheTemplatesOnTheWay) {
  Builder b;
  ASSERT_FALSE(b.Add("t.html",
                     "{{define \"a\"}}{{if .}}{{template \"b\" .}}{{end}}<a {{.}}>{{end}}"
                     "{{define \"b\"}}<i>{{template \"a\" .}}</i>{{end}}"
                     "{{define \"z\"}}{{template \"b\" .}}{{end}}"));
  auto [set, err] = std::move(b).Build();
  const std::string cause = "t.html:1: action inside an attribute name";
  EXPECT_EQ(err.message(), cause);
  for (const char* name : {"a", "b", "z"}) {
    std::string out;
    EXPECT_EQ(set.Render(out, name, Value(true)).message(),
              "template: \"" + std::string(name) + "\" cannot be escaped: " + cause);
    EXPECT_EQ(out, "") << name;
  }
}

// Counting braces inside ${...} must not wrap around: the 256th '}' below
// still leaves the substitution open, so the value after it is code.
TEST(SetTest, BracesNestedTooDeeplyInASubstitutionAreRefused) {
  std::string text = "<script>x = `${ ";
  for (int i = 0; i < 256; ++i) text += "{ ";  // blanks apart, so that no "{{" starts an action
  for (int i = 0; i < 256; ++i) text += "} ";
  text += "+ {{.}} }`;</script>";
  EXPECT_EQ(RenderFrom({{"t.html", text.c_str()}}, "t.html", "alert(1)"),
            "BUILD: t.html:1: braces inside ${...} are nested too deeply");
}

// Where the text before a value leaves nothing open, the value goes in.
TEST(SetTest, ValuesAfterALessThanThatEscapesTheirSlash) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"<script>for (i = 0; i<{{.}}; i++) {}</script>",
       "<script>for (i = 0; i<\"\\/script\"; i++) {}</script>"},
      {"<script>var s = \"<{{.}}\";</script>", "<script>var s = \"<\\/script\";</script>"},
      {"<script>var s = \"\\\\{{.}}\";</script>", "<script>var s = \"\\\\\\/script\";</script>"},
      {"<style>p { font-family: \"<{{.}}\" }</style>",
       "<style>p { font-family: \"<\\2fscript\" }</style>"},
      {"<title>a < {{.}}</title>", "<title>a < /script</title>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RenderFrom({{"t.html", c.text}}, "t.html", "/script"), c.want) << c.text;
}

TEST(SetTest, BranchesThatEndAlikeAreFine) {
  const File f = {"t.html",
                  "<a{{if .}} class=\"on\"{{end}} href=\"/{{if .}}x{{else}}y{{end}}/{{.}}\">"
                  "<script>var v = {{if .}}{{.}}{{else}}null{{end}} / 2;</script>"};
  EXPECT_EQ(RenderFrom({f}, "t.html", "z"),
            "<a class=\"on\" href=\"/x/z\"><script>var v = \"z\" / 2;</script>");
}

TEST(SetTest, RendersConcurrentlyWithTheSameResult) {
  Builder b;
  // "name" reads the field Name of two record types in turn, so whatever an
  // action remembers about where it found a field must not carry over.
  ASSERT_FALSE(b.Add("t.html",
                     "{{define \"name\"}}{{.Name}}{{end}}"
                     "{{range $i, $r := .rows}}<tr><td>{{template \"name\" $r}}</td>"
                     "<td>{{template \"name\" (index $.others $i)}}</td>"
                     "<td><a href=\"/r/{{$r.ID}}/{{$r.Name}}\" "
                     "onclick=\"f({{$r.Name}})\">x</a></td></tr>{{end}}"));
  auto built = std::move(b).Build();
  ASSERT_FALSE(built.err) << built.err.message();
  const Set& set = built.value;  // a plain reference: threads may capture it
  std::vector<Row> rows;
  std::vector<Other> others;
  for (int i = 0; i < 200; ++i) {
    rows.push_back({i, "<row " + std::to_string(i) + " '\">"});
    others.push_back({"other " + std::to_string(i), i * 2});
  }
  const Map data{{"rows", Value::List(rows)}, {"others", Value::List(others)}};
  std::string want;
  ASSERT_FALSE(set.Render(want, "t.html", data));
  EXPECT_NE(
      want.find("<tr><td>&lt;row 7 &#39;&#34;&gt;</td><td>other 7</td><td><a "
                "href=\"/r/7/%3Crow%207%20%27%22%3E\" "
                "onclick=\"f(&#34;\\u003crow 7 \\u0027\\u0022\\u003e&#34;)\">x</a></td></tr>"),
      std::string::npos)
      << want.substr(0, 400);
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        std::string out;
        if (set.Render(out, "t.html", data)) return;
        if (out != want) return;
      }
      std::string out;
      if (!set.Render(out, "t.html", data)) got[t] = out;
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace tmpl
