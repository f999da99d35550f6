// The template language: what each construct renders, and the exact errors of
// parsing and of execution.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/template/template.h"

namespace tmpl {
namespace {

struct Item {
  std::int64_t ID = 0;
  std::string Name;
  std::vector<std::string> Tags;
};

const Field kItemFields[] = {
    FieldOf<&Item::ID>("ID"),
    FieldOf<&Item::Name>("Name"),
    FieldOf<&Item::Tags>("Tags"),
};
const RecordType kItemType{"Item", kItemFields, 3};

}  // namespace

template <>
struct Adapter<Item> {
  static Value Of(const Item& i) { return Value::Record(&i, kItemType); }
};

namespace {

std::string Render(const std::string& text, const Value& data) {
  Builder b;
  if (auto err = b.Add("t.html", text)) return "PARSE: " + err.message();
  auto [set, err] = std::move(b).Build();
  if (err) return "BUILD: " + err.message();
  std::string out;
  if (auto e = set.Render(out, "t.html", data)) return "EXEC: " + e.message();
  return out;
}

class LanguageTest : public ::testing::Test {
 protected:
  const std::vector<Item> items_ = {{1, "jedan", {"a", "b"}}, {2, "dva", {}}, {3, "tri", {"c"}}};
  const std::vector<Item> none_{};
  const std::map<std::string, int> counts_ = {{"b", 2}, {"a", 1}};
  const Map leaf_{{"next", false}};
  const Map middle_{{"next", leaf_}};
  const Map tree_{{"next", middle_}};
  const Map data_{{"title", "Pocetna"},
                  {"n", 3},
                  {"yes", true},
                  {"no", false},
                  {"empty", ""},
                  {"items", Value::List(items_)},
                  {"none", Value::List(none_)},
                  {"counts", Value::Of(counts_)},
                  {"tree", tree_}};
};

TEST_F(LanguageTest, Constructs) {
  const struct {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"{{.title}}", "Pocetna"},
      {"{{$.title}}", "Pocetna"},
      {"{{with .items}}{{$.title}}{{end}}", "Pocetna"},
      {"{{if .yes}}a{{else}}b{{end}}", "a"},
      {"{{if .no}}a{{else}}b{{end}}", "b"},
      {"{{if .no}}a{{else if .empty}}b{{else if .n}}c{{else}}d{{end}}", "c"},
      {"{{if .none}}a{{else}}empty lists are false{{end}}", "empty lists are false"},
      {"{{if .counts}}maps with entries are true{{end}}", "maps with entries are true"},
      {"{{range .items}}{{.Name}},{{else}}none{{end}}", "jedan,dva,tri,"},
      {"{{range .none}}x{{else}}none{{end}}", "none"},
      {"{{range $i, $e := .items}}{{$i}}={{$e.Name}} {{end}}", "0=jedan 1=dva 2=tri "},
      {"{{range $e := .items}}{{$e.ID}}{{end}}", "123"},
      {"{{range .items}}[{{range .Tags}}{{.}}{{end}}]{{end}}", "[ab][][c]"},
      {"{{range $k, $v := .counts}}{{$k}}{{$v}};{{end}}", "a1;b2;"},
      {"{{with .title}}[{{.}}]{{end}}", "[Pocetna]"},
      {"{{with .empty}}x{{else}}y{{end}}", "y"},
      {"{{with .empty}}x{{else with .n}}{{.}}{{end}}", "3"},
      {"{{with $t := .title}}{{$t}}{{end}}", "Pocetna"},
      {"{{$x := .n}}{{$x}}{{with .items}}{{$x}}{{end}}", "33"},
      {"{{len .items}} {{len .title}} {{len .counts}} {{len .none}}", "3 7 2 0"},
      {"{{not .yes}} {{not .empty}}", "false true"},
      {"{{and .yes .n}} {{and .no .missing}} {{or .no .empty .title}} {{or .n .missing}}",
       "3 false Pocetna 3"},
      {"{{eq .n 3}} {{eq .n 1 2 3}} {{eq .title \"x\" \"y\"}} {{ne .title \"x\"}}",
       "true true false true"},
      {"{{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1 2}} {{lt -5 -4}}",
       "true true true false true"},
      {"{{(index .items 1).Name}} {{index .counts \"b\"}} {{(index .items 2).Tags | len}}",
       "dva 2 1"},
      {"{{index (index .items 0).Tags 1}}", "b"},
      {"{{.items | len}} {{.title | eq \"Pocetna\"}} {{.n | eq 3 | not}}", "3 true false"},
      {"a  {{- .title -}}  \n b", "aPocetnab"},
      {"a {{- /* c */ -}} b", "ab"},
      {"a{{/* one\ntwo */}}b", "ab"},
      {"{{-3}} {{- 3}}", "-33"},
      {"{{\"a\\tb\\u00e9\\x41\"}} {{`x\"y`}}", "a\tb\u00e9A x&#34;y"},
      {"{{true}} {{false}} {{12}}", "true false 12"},
      {"{{define \"row\"}}<b>{{.}}</b>{{end}}{{range .items}}{{template \"row\" .Name}}{{end}}",
       "<b>jedan</b><b>dva</b><b>tri</b>"},
      {"{{define \"nothing\"}}[{{.}}]{{end}}{{template \"nothing\"}}", "[]"},
      {"{{block \"b\" .title}}[{{.}}]{{end}}", "[Pocetna]"},
      {"{{define \"r\"}}({{if .next}}{{template \"r\" .next}}{{end}}){{end}}{{template \"r\" "
       ".tree}}",
       "((()))"},
      {"{{.items}}", "[{1 jedan [a b]} {2 dva []} {3 tri [c]}]"},
      {"{{.counts}}", "map[a:1 b:2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.tmpl, data_), c.want) << c.tmpl;
}

TEST_F(LanguageTest, ExecutionErrorsNameTemplateLineAndProblem) {
  const struct {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"{{range .items}}\n{{.Titel}}{{end}}",
       "EXEC: template: t.html:2: no field \"Titel\" in Item"},
      {"\n\n{{.titel}}", "EXEC: template: t.html:3: map has no entry for key \"titel\""},
      {"{{.title.x}}", "EXEC: template: t.html:1: no field \"x\" in text"},
      {"{{index .items 5}}", "EXEC: template: t.html:1: index out of range: 5"},
      {"{{index .items -1}}", "EXEC: template: t.html:1: index out of range: -1"},
      {"{{index .counts \"z\"}}", "EXEC: template: t.html:1: map has no entry for key \"z\""},
      {"{{index .title 0}}", "EXEC: template: t.html:1: cannot index text"},
      {"{{index .items \"a\"}}", "EXEC: template: t.html:1: cannot index a list with text"},
      {"{{len .n}}", "EXEC: template: t.html:1: len of int"},
      {"{{range .n}}{{end}}", "EXEC: template: t.html:1: range can't iterate over int"},
      {"{{eq .title 1}}",
       "EXEC: template: t.html:1: incompatible types for comparison: text and int"},
      {"{{eq .items .items}}", "EXEC: template: t.html:1: cannot compare values of type list"},
      {"{{lt .yes .no}}", "EXEC: template: t.html:1: invalid type for comparison: bool"},
      {"{{define \"x\"}}\n{{.nope}}{{end}}{{template \"x\" .}}",
       "EXEC: template: x:2: map has no entry for key \"nope\""},
      {"{{define \"loop\"}}{{template \"loop\" .}}{{end}}{{template \"loop\" .}}",
       "EXEC: template: loop: exceeded maximum template depth (1000)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.tmpl, data_), c.want) << c.tmpl;
}

// An {{if}} of one comparison is tested without building its value: the same
// outcomes and errors as the comparison written as an action.
TEST_F(LanguageTest, ComparisonsInIf) {
  const struct {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"{{if eq .n 3}}a{{else}}b{{end}}{{if ne .n 3}}c{{else}}d{{end}}", "ad"},
      {"{{if lt .n 4}}a{{end}}{{if le .n 3}}b{{end}}{{if gt .n 3}}c{{end}}{{if ge .n 3}}d{{end}}",
       "abd"},
      {"{{if lt -5 -4}}a{{end}}{{if gt 2 10}}b{{end}}{{if eq 7 7}}c{{end}}", "ac"},
      {"{{if eq .title \"Pocetna\"}}a{{end}}{{if lt .title \"Q\"}}b{{end}}{{if gt .title "
       "\"Q\"}}c{{end}}{{if ne .title .empty}}d{{end}}",
       "abd"},
      {"{{if eq .yes true}}a{{end}}{{if ne .no false}}b{{end}}", "a"},
      {"{{range .items}}{{if eq .ID 2}}[{{.Name}}]{{else}}{{.ID}}{{end}}{{end}}", "1[dva]3"},
      {"{{range .items}}{{if ne .Name \"dva\"}}x{{else}}-{{end}}{{end}}", "x-x"},
      {"{{range $i, $e := .items}}{{if le $i 1}}{{$e.ID}}{{end}}{{end}}", "12"},
      {"{{if eq .n 1 2 3}}any{{end}}", "any"},
      {"{{if $c := eq .n 3}}{{$c}}{{end}}", "true"},
      {"{{if eq (len .items) 3}}three{{end}}", "three"},
      {"\n{{if eq .title 1}}x{{end}}",
       "EXEC: template: t.html:2: incompatible types for comparison: text and int"},
      {"{{if lt .n \"a\"}}x{{end}}",
       "EXEC: template: t.html:1: incompatible types for comparison: int and text"},
      {"{{if eq .items .items}}x{{end}}",
       "EXEC: template: t.html:1: cannot compare values of type list"},
      {"{{if lt .yes .no}}x{{end}}", "EXEC: template: t.html:1: invalid type for comparison: bool"},
      {"{{if eq .missing 1}}x{{end}}",
       "EXEC: template: t.html:1: map has no entry for key \"missing\""},
      {"{{range .items}}{{if eq .Size 1}}x{{end}}{{end}}",
       "EXEC: template: t.html:1: no field \"Size\" in Item"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.tmpl, data_), c.want) << c.tmpl;
}

TEST_F(LanguageTest, OutputBeforeAnErrorStaysInTheBuffer) {
  Builder b;
  ASSERT_FALSE(b.Add("t.html", "<p>start</p>{{.missing}}<p>never</p>"));
  auto [set, err] = std::move(b).Build();
  ASSERT_FALSE(err) << err.message();
  std::string out = "before:";
  EXPECT_EQ(set.Render(out, "t.html", data_).message(),
            "template: t.html:1: map has no entry for key \"missing\"");
  EXPECT_EQ(out, "before:<p>start</p>");
}

TEST(ParseTest, ErrorsNameFileLineAndProblem) {
  const struct {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"a\n\n{{end}}", "home.html:3: unexpected {{end}}"},
      {"{{else}}", "home.html:1: unexpected {{else}}"},
      {"a\n{{if .x}}b", "home.html:2: {{if}} has no {{end}}"},
      {"{{range .x}}{{else}}", "home.html:1: {{range}} has no {{end}}"},
      {"{{if .x}}{{else}}{{else}}{{end}}", "home.html:1: unexpected {{else}}"},
      {"{{range .x}}{{else if .y}}{{end}}", "home.html:1: unexpected tokens after {{else}}"},
      {"{{end x}}", "home.html:1: unexpected tokens after {{end}}"},
      {"{{if}}{{end}}", "home.html:1: missing value for if"},
      {"{{}}", "home.html:1: missing value for command"},
      {"x\n{{.x", "home.html:2: unclosed action"},
      {"{{/* x }}", "home.html:1: unclosed comment"},
      {"{{/* x */ y}}", "home.html:1: comment ends before closing delimiter"},
      {"{{foo .x}}", "home.html:1: function \"foo\" not defined"},
      {"{{len}}", "home.html:1: wrong number of arguments for len: got 0"},
      {"{{lt 1 2 3}}", "home.html:1: wrong number of arguments for lt: got 3"},
      {"{{$x}}", "home.html:1: undefined variable \"$x\""},
      {"{{range .a}}{{$y := 1}}{{end}}{{$y}}", "home.html:1: undefined variable \"$y\""},
      {"{{$ := 1}}", "home.html:1: cannot declare $"},
      {"{{\"abc}}", "home.html:1: unterminated quoted string"},
      {"{{\"\\q\"}}", "home.html:1: unknown escape sequence \\q"},
      {"{{`abc}}", "home.html:1: unterminated raw quoted string"},
      {"{{.x .y}}", "home.html:1: unexpected \".y\" after a value that is not a function"},
      {"{{(len .x}}", "home.html:1: unclosed left paren"},
      {"{{.x)}}", "home.html:1: unexpected \")\" in action"},
      {"{{.x | .y}}", "home.html:1: only a function can follow \"|\""},
      {"{{.x |}}", "home.html:1: missing command after \"|\""},
      {"{{99999999999999999999}}", "home.html:1: bad number syntax: 99999999999999999999"},
      {"{{1.5}}", "home.html:1: only integer numbers are supported"},
      {"{{\"s\".x}}", "home.html:1: cannot read field .x of a literal"},
      {"{{eq .a len}}", "home.html:1: function \"len\" needs parentheses to take arguments here"},
      {"{{#}}", "home.html:1: unexpected \"#\" in action"},
      {"{{if .x}}{{define \"a\"}}{{end}}{{end}}",
       "home.html:1: unexpected {{define}} inside a block"},
      {"{{define \"a\"}}x", "home.html:1: {{define}} has no {{end}}"},
      {"{{define a}}x{{end}}", "home.html:1: {{define}} takes one quoted name"},
      {"{{template .x}}", "home.html:1: {{template}} needs a quoted name"},
      {"{{define \"a\"}}x{{end}}\n{{define \"a\"}}y{{end}}",
       "home.html:2: template \"a\" is defined twice in this file"},
      {"top\n{{define \"home.html\"}}y{{end}}",
       "home.html:2: template \"home.html\" is defined twice in this file"},
      {"{{/*\n\n*/}}\n{{end}}", "home.html:4: unexpected {{end}}"},
      {"{{`a\nb`}}\n{{end}}", "home.html:3: unexpected {{end}}"},
  };
  for (const auto& c : cases) {
    Builder b;
    EXPECT_EQ(b.Add("home.html", c.tmpl).message(), c.want) << c.tmpl;
  }
}

TEST(ParseTest, EmptyDefinitionsYieldWithinAFile) {
  const struct {
    const char* file;
    const char* want;
  } cases[] = {
      // An empty definition (white space and comments) never replaces a real one.
      {"{{define \"a\"}}one{{end}}{{define \"a\"}} {{/* later */}} {{end}}", "one"},
      {"{{define \"a\"}}\n{{end}}{{define \"a\"}}two{{end}}", "two"},
      // A file of definitions only does not clash with a definition named like it.
      {"{{define \"a\"}}{{template \"t.html\"}}{{end}}\n{{define \"t.html\"}}self{{end}}\n",
       "self"},
  };
  for (const auto& c : cases) {
    Builder b;
    ASSERT_FALSE(b.Add("t.html", c.file)) << c.file;
    auto [set, err] = std::move(b).Build();
    ASSERT_FALSE(err) << err.message();
    std::string out;
    EXPECT_FALSE(set.Render(out, "a", Value()));
    EXPECT_EQ(out, c.want) << c.file;
  }
}

}  // namespace
}  // namespace tmpl
