// The templates of escaping_cases.h: exact output for a hostile value, every
// hostile value rendered without error, and the refusals with their messages.
#include "platform/template/escaping_cases.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/template/template.h"

namespace tmpl {
namespace {

// Renders the one-file template `text` with `value`; errors come back as "ERROR: ...".
std::string Render(const char* text, const char* value) {
  Builder b;
  if (auto err = b.Add("t.html", text)) return "ERROR: " + err.message();
  auto [set, err] = std::move(b).Build();
  if (err) return "ERROR: " + err.message();
  std::string out;
  if (auto e = set.Render(out, "t.html", Value(value))) return "ERROR: " + e.message();
  return out;
}

TEST(EscapingCasesTest, AcceptedTemplatesEscapeWhereTheBrowserReadsTheValue) {
  for (const cases::Accepted& c : cases::kAccepted) {
    EXPECT_EQ(Render(c.text, c.hostile), c.want) << c.text;
    for (const char* v : cases::kHostile) {
      EXPECT_EQ(Render(c.text, v).rfind("ERROR: ", 0), std::string::npos) << c.text << " " << v;
    }
  }
}

TEST(EscapingCasesTest, AmbiguousTemplatesAreRefused) {
  for (const cases::Refused& c : cases::kRefused) {
    EXPECT_EQ(Render(c.text, "x"), std::string("ERROR: ") + c.error) << c.text;
  }
}

}  // namespace
}  // namespace tmpl
