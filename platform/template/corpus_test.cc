// Every payload of a public script-injection corpus, in every context, must
// stay inside the place it was put: a property test over testdata/xss-payloads.
#include <dirent.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/template/chars.h"
#include "platform/template/escape.h"
#include "platform/template/template.h"

namespace tmpl {
namespace {

std::vector<std::string> Payloads() {
  const std::string dir = std::string(WEB_TESTDATA) + "/xss-payloads";
  std::vector<std::string> lines;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return lines;
  while (dirent* e = readdir(d.get())) {
    const std::string name = e->d_name;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".txt") continue;
    std::ifstream in(dir + "/" + name, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
  }
  return lines;
}

// The part of `out` between `before` and `after`, or a marker when they do not frame it.
std::string Between(const std::string& out, const std::string& before, const std::string& after) {
  if (out.size() < before.size() + after.size() || out.compare(0, before.size(), before) != 0 ||
      out.compare(out.size() - after.size(), after.size(), after) != 0) {
    return "\x01not framed: " + out;
  }
  return out.substr(before.size(), out.size() - before.size() - after.size());
}

// True when s is one JavaScript string literal in double quotes that no
// reader could leave early: no raw quote, '<', '>', line terminator or
// control character inside.
bool IsSealedJsString(const std::string& s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '"' || c == '\'' || c == '<' || c == '>' || c < 0x20) return false;
    if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
        (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      return false;
    }
  }
  return true;
}

class CorpusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    payloads_ = Payloads();
    ASSERT_GT(payloads_.size(), 1000u) << "the payload corpus is missing";
    Builder b;
    ASSERT_FALSE(b.Add("t.html",
                       "{{define \"text\"}}<p>{{.}}</p>{{end}}"
                       "{{define \"title\"}}<title>{{.}}</title>{{end}}"
                       "{{define \"dq\"}}<a title=\"{{.}}\">{{end}}"
                       "{{define \"sq\"}}<a title='{{.}}'>{{end}}"
                       "{{define \"unquoted\"}}<a title={{.}}>{{end}}"
                       "{{define \"href\"}}<a href=\"{{.}}\">{{end}}"
                       "{{define \"query\"}}<a href=\"/s?q={{.}}\">{{end}}"
                       "{{define \"js\"}}<script>var x = {{.}};</script>{{end}}"
                       "{{define \"jsattr\"}}<a onclick=\"f({{.}})\">{{end}}"
                       "{{define \"jsstr\"}}<script>var x = '{{.}}';</script>{{end}}"
                       "{{define \"css\"}}<p style=\"color: {{.}}\">{{end}}"
                       "{{define \"comment\"}}<p>a<!--{{.}}-->b</p>{{end}}"));
    auto [set, err] = std::move(b).Build();
    ASSERT_FALSE(err) << err.message();
    set_ = std::move(set);
  }

  std::string Render(const char* name, const std::string& value) const {
    std::string out;
    if (auto err = set_.Render(out, name, value)) return "\x01" + err.message();
    return out;
  }

  std::vector<std::string> payloads_;
  Set set_;
};

TEST_F(CorpusTest, NoPayloadLeavesItsPlace) {
  for (const std::string& p : payloads_) {
    const std::string text = Between(Render("text", p), "<p>", "</p>");
    EXPECT_EQ(text.find_first_of("<>\"'\x01"), std::string::npos) << p;

    const std::string title = Between(Render("title", p), "<title>", "</title>");
    EXPECT_EQ(title.find_first_of("<>\x01"), std::string::npos) << p;

    const std::string dq = Between(Render("dq", p), "<a title=\"", "\">");
    EXPECT_EQ(dq.find_first_of("\"<>\x01"), std::string::npos) << p;

    const std::string sq = Between(Render("sq", p), "<a title='", "'>");
    EXPECT_EQ(sq.find_first_of("'<>\x01"), std::string::npos) << p;

    const std::string unquoted = Between(Render("unquoted", p), "<a title=", ">");
    EXPECT_EQ(unquoted.find_first_of(" \t\n\f\r\"'`=<>\x01"), std::string::npos) << p;

    // What the browser reads out of the attribute must be a URL it may follow.
    const std::string href = Between(Render("href", p), "<a href=\"", "\">");
    EXPECT_EQ(href.find_first_of("\"<> \x01"), std::string::npos) << p;
    std::string followed;
    detail::AppendDecoded(followed, href);
    EXPECT_TRUE(IsSafeUrl(followed)) << p << " -> " << href;
    if (!IsSafeUrl(p)) {
      EXPECT_EQ(href, kUnsafeUrl) << p;
    }

    const std::string query = Between(Render("query", p), "<a href=\"/s?q=", "\">");
    EXPECT_EQ(query.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
              std::string::npos)
        << p;

    EXPECT_TRUE(IsSealedJsString(Between(Render("js", p), "<script>var x = ", ";</script>"))) << p;
    std::string jsattr;
    detail::AppendDecoded(jsattr, Between(Render("jsattr", p), "<a onclick=\"f(", ")\">"));
    EXPECT_TRUE(IsSealedJsString(jsattr)) << p;
    const std::string jsstr = Between(Render("jsstr", p), "<script>var x = '", "';</script>");
    EXPECT_TRUE(IsSealedJsString("\"" + jsstr + "\"")) << p;

    const std::string css = Between(Render("css", p), "<p style=\"color: ", "\">");
    EXPECT_TRUE(css == kUnsafeCss || IsSafeCSSToken(css)) << p;

    EXPECT_EQ(Render("comment", p), "<p>ab</p>") << p;
  }
}

}  // namespace
}  // namespace tmpl
