// The templates of escaping_cases.h: exact output for a hostile value, every
// hostile value rendered without error, and the refusals with their messages.
#include "platform/template/escaping_cases.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/template/html_shape.h"
#include "platform/template/render_for_test.h"
#include "platform/template/template.h"

namespace tmpl {
namespace {

using testing::Render;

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

// The fuzzer's reading of a page's shape, which must see what a browser sees.
TEST(HtmlShapeTest, ReadsTagsAndAttributeNamesAsATokenizerDoes) {
  const struct {
    const char* html;
    const char* shape;
  } cases[] = {
      {"<a title=x href=\"/y\" TITLE='z'>t</a>", "<a title href></a>"},
      {"<p><!-- <a> --><!--><b x><!---><i></p>", "<p><b x><i></p>"},
      {"<a title= onclick=\"f(&#34;x onerror=alert(1) src=/x.png\">",
       "<a title onerror src>"},  // an empty branch before an unquoted value
      {"<script>var s = \"</script><p a=1>\";</SCRIPT >", "<script></script><p a></script>"},
      {"<title><a></title x><textarea></textareax></textarea>",
       "<title></title x><textarea></textarea>"},
      {"<xmp><p title=\"</xmp><img src=x onerror=f()>\">", "<xmp></xmp><img src onerror>"},
      {"<a/b/c=\"d\"e =f>", "<a b c e>"},
      {"<input =x checked/>", "<input =x checked>"},
      {"< a><!doctype html></ x><? y>", ""},
      {"<p title=\"never closed>", ""},
      {"<plaintext><a>", "<plaintext>"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape::Of(c.html), c.shape) << c.html;
}

// The shapes the fuzzer compares tell the pages of a template that was read
// wrongly apart: with each of these the value changed the page.
TEST(HtmlShapeTest, TellsAValueThatChangedThePageApart) {
  EXPECT_NE(shape::Of("<a title= onclick=\"f(&#34;x onerror=alert(1) y&#34;)\">"),
            shape::Of("<a title= onclick=\"f(&#34;aaaaaaaaaaaaaaaaaa&#34;)\">"));
  EXPECT_NE(shape::Of("<p title=\"a\" onmouseover=alert(1) x=\"\">"),
            shape::Of("<p title=\"aaaaaaaaaaaaaaaaaaaaaa\">"));
}

}  // namespace
}  // namespace tmpl
