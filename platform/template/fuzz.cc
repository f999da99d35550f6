// libFuzzer target for parsing, escaping and rendering. The input is template
// text, optionally followed by a NUL byte and a value. Any template that
// builds is rendered with the value in several shapes; independently, the
// value rendered into fixed templates must stay in its place (a '<' it
// brings never reaches element text, a quote never closes an attribute,
// a URL never gets a scheme that is not allowed, a JavaScript string is
// never left). And a value never changes the page's shape (its tags and
// their attribute names, as html_shape.h reads them): rendered with the
// value and with a plain one of the same length, a template gives the same
// shape, both for the fuzzed template and for those of escaping_cases.h.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/template/chars.h"
#include "platform/template/escape.h"
#include "platform/template/escaping_cases.h"
#include "platform/template/html_shape.h"
#include "platform/template/template.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();  // a broken escaping property is a finding
}

const tmpl::Set& Fixed() {
  static const tmpl::Set set = [] {
    tmpl::Builder b;
    const auto err = b.Add("fixed.html",
                           "{{define \"text\"}}<p>{{.}}</p>{{end}}"
                           "{{define \"attr\"}}<a title=\"{{.}}\">{{end}}"
                           "{{define \"href\"}}<a href=\"{{.}}\">{{end}}"
                           "{{define \"js\"}}<script>x = {{.}};</script>{{end}}"
                           "{{define \"json\"}}<script type=\"application/ld+json\">"
                           "{\"name\": {{.}}}</script>{{end}}"
                           "{{define \"excerpt\"}}<p>{{excerpt 20 .}}</p>{{end}}");
    Require(!err);
    auto [s, build_err] = std::move(b).Build();
    Require(!build_err);
    return std::move(s);
  }();
  return set;
}

std::string_view Inner(const std::string& out, std::string_view before, std::string_view after) {
  Require(out.size() >= before.size() + after.size());
  Require(out.compare(0, before.size(), before) == 0);
  Require(out.compare(out.size() - after.size(), after.size(), after) == 0);
  return std::string_view(out).substr(before.size(), out.size() - before.size() - after.size());
}

// One JavaScript (and JSON) string literal that nothing ends early: no
// quote, angle bracket or control character but in an escape.
void RequireString(std::string_view js) {
  Require(js.size() >= 2 && js.front() == '"' && js.back() == '"');
  for (std::size_t i = 1; i + 1 < js.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(js[i]);
    if (c == '\\') {
      ++i;
      continue;
    }
    Require(c != '"' && c != '<' && c != '>' && c >= 0x20);
  }
}

// Trusted HTML goes into element text as it is; everywhere else it is held
// to the same rules as text.
void CheckProperties(const tmpl::Value& v, bool trusted) {
  const tmpl::Set& set = Fixed();
  std::string out;
  Require(!set.Render(out, "text", v));
  const std::string_view text = Inner(out, "<p>", "</p>");
  if (!trusted) Require(text.find_first_of("<>") == std::string_view::npos);

  // An excerpt is text, even of trusted HTML.
  out.clear();
  Require(!set.Render(out, "excerpt", v));
  Require(Inner(out, "<p>", "</p>").find_first_of("<>") == std::string_view::npos);

  out.clear();
  Require(!set.Render(out, "attr", v));
  Require(Inner(out, "<a title=\"", "\">").find_first_of("\"<>") == std::string_view::npos);

  out.clear();
  Require(!set.Render(out, "href", v));
  const std::string_view href = Inner(out, "<a href=\"", "\">");
  Require(href.find_first_of("\"<> ") == std::string_view::npos);
  std::string followed;
  tmpl::detail::AppendDecoded(followed, href);
  Require(tmpl::IsSafeUrl(followed));

  out.clear();
  Require(!set.Render(out, "js", v));
  RequireString(Inner(out, "<script>x = ", ";</script>"));

  out.clear();
  Require(!set.Render(out, "json", v));
  RequireString(Inner(out, "<script type=\"application/ld+json\">{\"name\": ", "}</script>"));
}

// The templates of escaping_cases.h, one set each.
const std::vector<tmpl::Set>& CaseSets() {
  static const std::vector<tmpl::Set> sets = [] {
    std::vector<tmpl::Set> out;
    for (const tmpl::cases::Accepted& c : tmpl::cases::kAccepted) {
      tmpl::Builder b;
      Require(!b.Add("t.html", c.text));
      auto [s, err] = std::move(b).Build();
      Require(!err);
      out.push_back(std::move(s));
    }
    return out;
  }();
  return sets;
}

// True when an action of `text` may call a function whose result depends
// on more than whether a value is empty, so that two values of one length
// could take different branches (an excerpt of blanks is empty).
bool ComparesValues(std::string_view text) {
  static constexpr std::string_view kNames[] = {"eq", "ne",  "lt",    "le",     "gt",
                                                "ge", "len", "index", "excerpt"};
  for (std::size_t open = text.find("{{"); open != std::string_view::npos;
       open = text.find("{{", open + 2)) {
    const std::size_t close = text.find("}}", open);
    const std::string_view action = text.substr(open, close - open);
    std::size_t k = 0;
    while (k < action.size()) {
      std::size_t e = k;
      while (e < action.size() && tmpl::detail::IsAsciiAlnum(action[e])) ++e;
      for (std::string_view n : kNames) {
        if (action.substr(k, e - k) == n) return true;
      }
      k = e + 1;
    }
    if (close == std::string_view::npos) break;
  }
  return false;
}

// Every template of `set` has one shape whether `.v` (or dot) is `value` or
// a plain text of its length; renders that fail are left out.
void CheckShape(const tmpl::Set& set, const std::string& value) {
  const std::string plain(value.size(), 'a');
  const tmpl::Map with{{"v", value}}, without{{"v", plain}};
  for (const std::string& name : set.Names()) {
    std::string a, b;
    if (set.Render(a, name, with) || set.Render(b, name, without)) continue;
    Require(tmpl::shape::Of(a) == tmpl::shape::Of(b));
    a.clear();
    b.clear();
    if (set.Render(a, name, tmpl::Value(value)) || set.Render(b, name, tmpl::Value(plain)))
      continue;
    Require(tmpl::shape::Of(a) == tmpl::shape::Of(b));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string text = input.substr(0, nul);
  const std::string value = nul == std::string::npos ? input : input.substr(nul + 1);
  const base::HTML html{value};
  const base::Time when = base::Time::FromUnix(static_cast<std::int64_t>(size) * 86399, 0, 3600);
  const std::vector<std::string> list = {value, text, ""};

  CheckProperties(tmpl::Value(value), false);
  CheckProperties(tmpl::Value(html), true);
  for (const tmpl::Set& s : CaseSets()) CheckShape(s, value);

  tmpl::Builder b;
  if (b.Add("f.html", text)) return 0;
  auto [set, err] = std::move(b).Build();
  // A template that cannot be escaped writes nothing; the others render.
  Require(!err == set.Failures().empty());
  for (const tmpl::Failure& f : set.Failures()) {
    std::string out;
    Require(set.Render(out, f.name, tmpl::Value(value)) && out.empty());
  }
  if (!ComparesValues(text)) CheckShape(set, value);
  const tmpl::Map inner{{"v", value}, {"n", -7}};
  const tmpl::Map map{{"v", value},
                      {"h", html},
                      {"n", static_cast<std::int64_t>(size)},
                      {"b", nul != std::string::npos},
                      {"t", when},
                      {"l", tmpl::Value::List(list)},
                      {"m", inner}};
  for (const std::string& name : set.Names()) {
    std::string out;
    (void)set.Render(out, name, map);
  }
  return 0;
}
