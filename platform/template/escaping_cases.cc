// Prints the pages of escaping_cases.h as JSON for tests/browser/escaping.mjs:
// [{"text", "probe", "benign", "everyValue", "page" (rendered with benign),
// "hostile": [{"value", "page"}]}]; a value's bytes that are not UTF-8 come
// out as U+FFFD. Exits 1 if a template does not build or render.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/template/escape.h"
#include "platform/template/escaping_cases.h"
#include "platform/template/template.h"

namespace {

void Quoted(std::string& out, std::string_view s) {
  tmpl::AppendJSString(out, s);  // also JSON
}

bool Page(const tmpl::Set& set, const char* value, std::string& out) {
  std::string page;
  if (auto err = set.Render(page, "t.html", tmpl::Value(value))) {
    std::fprintf(stderr, "escaping_cases: %s\n", err.message().c_str());
    return false;
  }
  Quoted(out, page);
  return true;
}

}  // namespace

int main() {
  std::string out = "[";
  for (const tmpl::cases::Accepted& c : tmpl::cases::kAccepted) {
    tmpl::Builder b;
    base::Error err = b.Add("t.html", c.text);
    auto [set, build_err] = std::move(b).Build();
    if (err || build_err) {
      std::fprintf(stderr, "escaping_cases: %s\n", (err ? err : build_err).message().c_str());
      return 1;
    }
    if (out.size() > 1) out += ",";
    out += "\n{\"text\": ";
    Quoted(out, c.text);
    out += ", \"probe\": ";
    Quoted(out, c.probe);
    out += ", \"benign\": ";
    Quoted(out, c.benign);
    out += c.every_value ? ", \"everyValue\": true" : ", \"everyValue\": false";
    out += ", \"page\": ";
    if (!Page(set, c.benign, out)) return 1;
    out += ", \"hostile\": [";
    for (const char* v : tmpl::cases::kHostile) {
      if (out.back() != '[') out += ", ";
      out += "{\"value\": ";
      Quoted(out, v);
      out += ", \"page\": ";
      if (!Page(set, v, out)) return 1;
      out += "}";
    }
    out += "]}";
  }
  out += "\n]\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
