// The site's template set: which files are found and announced, in which
// order they are parsed, and when there is no usable set. Each test works in
// a temporary directory of its own, made the working directory while it runs.
#include "internal/server/templates.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/model/model.h"
#include "internal/server/article_value.h"
#include "internal/server/server.h"

namespace server {
namespace {

namespace fs = std::filesystem;

class TemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    old_cwd_ = fs::current_path(ec);
    ASSERT_FALSE(ec) << ec.message();
    const fs::path tmp = fs::temp_directory_path(ec);
    ASSERT_FALSE(ec) << ec.message();
    std::string pattern = (tmp / "templates-test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::current_path(dir_, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  void TearDown() override {
    std::error_code ec;
    fs::current_path(old_cwd_, ec);
    fs::remove_all(dir_, ec);
  }

  // Writes a file under the temporary directory, making its folders.
  void Write(const std::string& path, const std::string& text) {
    const fs::path p = dir_ / path;
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    ASSERT_FALSE(ec) << ec.message();
    std::ofstream out(p, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << p;
  }

  // Runs getTemplates, keeping what it printed.
  tmpl::Set Load(std::string& printed) {
    ::testing::internal::CaptureStdout();
    tmpl::Set set = getTemplates();
    printed = ::testing::internal::GetCapturedStdout();
    return set;
  }

  static std::string Render(const tmpl::Set& set, const char* name, const tmpl::Map& data = {}) {
    std::string out;
    if (auto err = set.Render(out, name, data)) return "ERROR: " + err.message();
    return out;
  }

  fs::path old_cwd_;
  fs::path dir_;
};

TEST_F(TemplatesTest, LoadsBothDirectoriesInOrderAndDataWins) {
  Write("web/tpl/layout.html",
        "{{define \"head\"}}<h1>{{.}}</h1>{{end}}{{define \"foot\"}}<p>kraj</p>{{end}}");
  Write("web/tpl/home.html",
        "{{define \"homeHTML\"}}{{template \"head\" .title}}{{template \"foot\"}}{{end}}");
  Write("web/data/site.html", "{{define \"foot\"}}<p>vlastiti kraj</p>{{end}}");
  Write("web/data/notes.txt", "{{ not a template");
  std::string printed;
  const tmpl::Set set = Load(printed);
  EXPECT_EQ(printed,
            "Template found:  web/tpl/home.html\n"
            "Template found:  web/tpl/layout.html\n"
            "Template found:  web/data/site.html\n");
  EXPECT_EQ(Render(set, "homeHTML", tmpl::Map{{"title", "Pocetna"}}),
            "<h1>Pocetna</h1><p>vlastiti kraj</p>");
}

TEST_F(TemplatesTest, OnlyNamesEndingInDotHtmlCount) {
  Write("web/tpl/.html", "{{define \"homeHTML\"}}ok{{end}}");
  Write("web/tpl/page.HTML", "{{end}}");  // would fail to parse if it were read
  Write("web/tpl/page.htm", "{{end}}");
  Write("web/tpl/html", "{{end}}");
  Write("web/tpl/a.html.bak", "{{end}}");
  std::string printed;
  const tmpl::Set set = Load(printed);
  EXPECT_EQ(printed, "Template found:  web/tpl/.html\n");
  EXPECT_EQ(Render(set, "homeHTML"), "ok");
}

TEST_F(TemplatesTest, EntriesAreTakenInByteOrderAndLaterOnesWin) {
  Write("web/tpl/b.html", "{{define \"x\"}}b{{end}}");
  Write("web/tpl/B.html", "{{define \"x\"}}B{{end}}");
  Write("web/tpl/_.html", "{{define \"x\"}}_{{end}}");
  Write("web/tpl/\xc3\xa9.html", "{{define \"x\"}}e{{end}}");
  std::string printed;
  const tmpl::Set set = Load(printed);
  EXPECT_EQ(printed,
            "Template found:  web/tpl/B.html\n"
            "Template found:  web/tpl/_.html\n"
            "Template found:  web/tpl/b.html\n"
            "Template found:  web/tpl/\xc3\xa9.html\n");
  EXPECT_EQ(Render(set, "x"), "e");
}

TEST_F(TemplatesTest, AMissingDataDirectoryIsSkipped) {
  Write("web/tpl/home.html", "{{define \"homeHTML\"}}{{.title}}{{end}}");
  std::string printed;
  const tmpl::Set set = Load(printed);
  EXPECT_EQ(printed, "Template found:  web/tpl/home.html\n");
  EXPECT_EQ(Render(set, "homeHTML", tmpl::Map{{"title", "Pocetna"}}), "Pocetna");
}

TEST_F(TemplatesTest, ADirectoryNamedLikeATemplateIsCollectedAndSpoilsTheSet) {
  Write("web/tpl/home.html", "{{define \"homeHTML\"}}ok{{end}}");
  std::error_code ec;
  fs::create_directories(dir_ / "web/tpl/part.html", ec);
  ASSERT_FALSE(ec) << ec.message();
  std::string printed;
  const tmpl::Set set = Load(printed);
  EXPECT_EQ(printed,
            "Template found:  web/tpl/home.html\n"
            "Template found:  web/tpl/part.html\n");
  EXPECT_FALSE(set.usable());
  EXPECT_EQ(Render(set, "homeHTML"),
            "ERROR: template: \"homeHTML\" is undefined: read web/tpl/part.html: Is a directory");
}

TEST_F(TemplatesTest, ADoubleDefinitionSpoilsTheSet) {
  Write("web/tpl/home.html", "{{define \"homeHTML\"}}one{{end}}{{define \"homeHTML\"}}two{{end}}");
  Write("web/data/article.html", "{{define \"articleHTML\"}}ok{{end}}");
  std::string printed;
  const tmpl::Set set = Load(printed);
  EXPECT_EQ(printed,
            "Template found:  web/tpl/home.html\n"
            "Template found:  web/data/article.html\n");
  EXPECT_EQ(Render(set, "articleHTML"),
            "ERROR: template: \"articleHTML\" is undefined: web/tpl/home.html:1: template "
            "\"homeHTML\" is defined twice in this file");
}

// Escaping is decided at load, but a template that cannot be escaped spoils
// only what reaches it: the page itself, the pages that call it, and not the
// templates it shares with them.
TEST_F(TemplatesTest, ATemplateThatCannotBeEscapedSpoilsOnlyWhatReachesIt) {
  Write("web/tpl/layout.html",
        "{{define \"head\"}}<h1>{{.}}</h1>{{end}}{{define \"link\"}}<a href=\"{{.}}{{end}}");
  Write("web/tpl/home.html", "{{define \"homeHTML\"}}{{template \"head\" .title}}{{end}}");
  Write("web/tpl/article.html",
        "{{define \"articleHTML\"}}{{template \"head\" .title}}\n{{template \"card\" .}}{{end}}"
        "{{define \"card\"}}<p>\n<a {{.title}}>{{end}}");
  ::testing::internal::CaptureStdout();
  const TemplateLoad load = loadTemplatesFrom(templateDirs);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(load.set.usable());
  EXPECT_EQ(Render(load.set, "homeHTML", tmpl::Map{{"title", "Pocetna"}}), "<h1>Pocetna</h1>");
  const std::string cause = "web/tpl/article.html:3: action inside an attribute name";
  EXPECT_EQ(Render(load.set, "articleHTML", tmpl::Map{{"title", "Pocetna"}}),
            "ERROR: template: \"articleHTML\" cannot be escaped: " + cause);
  EXPECT_EQ(Render(load.set, "card", tmpl::Map{{"title", "Pocetna"}}),
            "ERROR: template: \"card\" cannot be escaped: " + cause);
  // Each cause is an error of the load once, in name order of the templates.
  EXPECT_EQ(load.errors, (std::vector<std::string>{
                             cause, "web/tpl/layout.html:1: template \"link\" ends inside a URL"}));
}

// Where the frame itself cannot be escaped, every page that uses it fails.
TEST_F(TemplatesTest, AFrameThatCannotBeEscapedSpoilsEveryPage) {
  Write("web/tpl/layout.html", "{{define \"head\"}}<title>{{.}}</title><a {{.}}>{{end}}");
  Write("web/tpl/pages.html",
        "{{define \"homeHTML\"}}{{template \"head\" .title}}{{end}}"
        "{{define \"articleHTML\"}}{{template \"head\" .title}}{{end}}");
  std::string printed;
  const tmpl::Set set = Load(printed);
  for (const char* page : {"homeHTML", "articleHTML"}) {
    EXPECT_EQ(Render(set, page, tmpl::Map{{"title", "Pocetna"}}),
              "ERROR: template: \"" + std::string(page) +
                  "\" cannot be escaped: web/tpl/layout.html:1: action inside an attribute name");
  }
}

// The render error names the first file that failed, by its path, and the
// loader reports every failing file, also those after the first.
TEST_F(TemplatesTest, TheRenderErrorCarriesTheCauseWithPathAndLine) {
  Write("web/tpl/home.html", "{{define \"homeHTML\"}}ok{{end}}");
  Write("web/data/home.html", "{{define \"homeHTML\"}}\n<p>\n{{ .title } }}{{end}}");
  Write("web/data/z.html", "{{define \"other\"}}{{if}}{{end}}");
  ::testing::internal::CaptureStdout();
  TemplateLoad load = loadTemplatesFrom(templateDirs);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(load.files, (std::vector<std::string>{"web/tpl/home.html", "web/data/home.html",
                                                  "web/data/z.html"}));
  ASSERT_EQ(load.errors.size(), 2u);
  EXPECT_EQ(load.errors[1], "web/data/z.html:1: missing value for if");
  EXPECT_EQ(load.errors[0], "web/data/home.html:3: unexpected \"}\" in action");
  EXPECT_EQ(Render(load.set, "homeHTML"),
            "ERROR: template: \"homeHTML\" is undefined: web/data/home.html:3: unexpected \"}\" "
            "in action");
  // What did parse is listed with the file that defined it.
  ASSERT_EQ(load.defined.size(), 2u);
  EXPECT_EQ(load.defined[0].name, "home.html");
  EXPECT_EQ(load.defined[0].file, "web/tpl/home.html");
  EXPECT_EQ(load.defined[1].name, "homeHTML");
  EXPECT_EQ(load.defined[1].file, "web/tpl/home.html");
}

TEST_F(TemplatesTest, AnotherWorkingDirectoryFindsNothingAndPrintsNothing) {
  std::string printed;
  const tmpl::Set set = Load(printed);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(Render(set, "homeHTML"),
            "ERROR: template: \"homeHTML\" is undefined: no template file found in ./web/tpl, "
            "./web/data");
  EXPECT_EQ(Render(set, "articleHTML"),
            "ERROR: template: \"articleHTML\" is undefined: no template file found in ./web/tpl, "
            "./web/data");
}

TEST_F(TemplatesTest, PathsAreJoinedAndCleaned) {
  Write("web/tpl/home.html", "x");
  const std::string_view dirs[] = {"./web//tpl/", "web/../web/./tpl", "nowhere"};
  ::testing::internal::CaptureStdout();
  getTemplatesFrom(dirs);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Template found:  web/tpl/home.html\n"
            "Template found:  web/tpl/home.html\n");
  const struct {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"./web/tpl", "home.html", "web/tpl/home.html"},
      {"/srv//site/./web/", "a.html", "/srv/site/web/a.html"},
      {"../x/../y", "a.html", "../y/a.html"},
      {"/..", "a.html", "/a.html"},
      {".", ".html", ".html"},
      {"", "a.html", "a.html"},
      {"./", "", "."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(joinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

TEST_F(TemplatesTest, HandlersRenderTheLoadedSetWithArticleFields) {
  Write("web/tpl/home.html",
        "{{define \"homeHTML\"}}{{range .articles}}"
        "{{.ID}}|{{.Title}}|{{.Content}}|{{.Slug}}|{{.OriginalUrl}}|{{.SourceId}}|{{.CreatedAt}}|"
        "{{.FormatedCreatedAt}}|{{.SourceName}}{{end}}{{end}}");
  ::testing::internal::CaptureStdout();
  LoadTemplates();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Template found:  web/tpl/home.html\n");
  model::DisplayArticle a;
  a.ID = 7;
  a.Title = "Naslov <b>";
  a.Content = base::HTML{"<p>tekst</p>"};
  a.Slug = "naslov";
  a.OriginalUrl = "https://example.ba/naslov";
  a.SourceId = 1;
  a.CreatedAt = base::Time::FromUnix(1615295107, 0, 3600);
  a.FormatedCreatedAt = "Prije 5 minuta.";
  a.SourceName = "klix";
  const std::vector<model::DisplayArticle> articles = {a};
  std::string out;
  EXPECT_FALSE(
      executeTemplate(out, "homeHTML", tmpl::Map{{"articles", tmpl::Value::List(articles)}}));
  EXPECT_EQ(out,
            "7|Naslov "
            "&lt;b&gt;|<p>tekst</p>|naslov|https://example.ba/naslov|1|2021-03-09T14:05:07+01:00|"
            "Prije 5 minuta.|klix");
  out.clear();
  EXPECT_EQ(executeTemplate(out, "articleHTML", tmpl::Map{}).message(),
            "template: no template \"articleHTML\" in the set");
}

TEST_F(TemplatesTest, TheShippedTemplatesRenderBothPages) {
  // This file lives in internal/server of the repository.
  const fs::path repo = fs::path(__FILE__).parent_path().parent_path().parent_path();
  std::error_code ec;
  fs::copy(repo / "web", dir_ / "web", fs::copy_options::recursive, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::string printed;
  const tmpl::Set set = Load(printed);
  ASSERT_TRUE(set.usable()) << printed;
  model::DisplayArticle a;
  a.ID = 12;
  a.Title = "Vijest \"<s>\"";
  a.Content = base::HTML{"Sadrzaj <b>podebljan</b>"};
  a.Slug = "vijest";
  a.OriginalUrl = "javascript:alert(1)";
  a.CreatedAt = base::Time::FromUnix(1615295107, 0, 3600);
  a.FormatedCreatedAt = "Prije 1 minuta.";
  a.SourceName = "starenovine";
  const std::vector<model::DisplayArticle> articles = {a};
  const std::vector<model::DisplayArticle> none;

  const std::string home = Render(
      set, "homeHTML", tmpl::Map{{"title", "Pocetna"}, {"articles", tmpl::Value::List(articles)}});
  EXPECT_NE(home.find("<title>Pocetna | Dalmorin vijesti</title>"), std::string::npos) << home;
  EXPECT_NE(home.find("<a href=\"/12/vijest\">Vijest &#34;&lt;s&gt;&#34;</a>"), std::string::npos)
      << home;
  EXPECT_NE(home.find("<time datetime=\"2021-03-09T14:05:07+01:00\">Prije 1 minuta.</time>"),
            std::string::npos);
  EXPECT_NE(home.find("Sadrzaj <b>podebljan</b>"), std::string::npos);
  EXPECT_EQ(home.find("{{"), std::string::npos);

  const std::string empty = Render(
      set, "homeHTML", tmpl::Map{{"title", "Pocetna"}, {"articles", tmpl::Value::List(none)}});
  EXPECT_NE(empty.find("Danas jos nema vijesti."), std::string::npos) << empty;

  const std::string page =
      Render(set, "articleHTML", tmpl::Map{{"title", "Pocetna"}, {"article", tmpl::Value::Of(a)}});
  EXPECT_NE(page.find("<title>Vijest &#34;&lt;s&gt;&#34; | Dalmorin vijesti</title>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<a href=\"#ZgotmplZ\" rel=\"noopener noreferrer\">"), std::string::npos)
      << page;

  // The policy comes first in the head, before anything it governs.
  for (const std::string* p : {&home, &empty, &page}) {
    EXPECT_EQ(
        p->find("<head>\n<meta charset=\"utf-8\">\n<meta http-equiv=\"Content-Security-Policy\" "
                "content=\"default-src 'none'; script-src 'none'; object-src 'none'; "
                "base-uri 'none'; form-action 'none'; "),
        std::string("<!DOCTYPE html>\n<html lang=\"bs\">\n").size())
        << *p;
    EXPECT_NE(p->find("<meta name=\"referrer\" content=\"strict-origin-when-cross-origin\">"),
              std::string::npos);
  }
  // Link previews, the canonical address and structured data, each escaped
  // for its place.
  for (const char* tag : {
           "<meta property=\"og:type\" content=\"article\">",
           "<meta property=\"og:title\" content=\"Vijest &#34;&lt;s&gt;&#34;\">",
           "<meta property=\"og:description\" content=\"Sadrzaj podebljan\">",
           "<meta name=\"description\" content=\"Sadrzaj podebljan\">",
           "<meta property=\"og:site_name\" content=\"Dalmorin vijesti\">",
           "<meta property=\"article:published_time\" content=\"2021-03-09T14:05:07+01:00\">",
           "<meta name=\"twitter:card\" content=\"summary\">",
           "<link rel=\"canonical\" href=\"/12/vijest\">",
           "<script type=\"application/ld+json\">\n{\"@context\": \"https://schema.org\", "
           "\"@type\": \"NewsArticle\", \"headline\": \"Vijest \\u0022\\u003cs\\u003e\\u0022\", "
           "\"description\": \"Sadrzaj podebljan\", \"datePublished\": "
           "\"2021-03-09T14:05:07+01:00\", \"url\": \"/12/vijest\", "
           "\"isBasedOn\": \"javascript:alert(1)\",",
       }) {
    EXPECT_NE(page.find(tag), std::string::npos) << tag << "\n" << page;
  }
  for (const char* tag : {
           "<meta property=\"og:type\" content=\"website\">",
           "<meta property=\"og:title\" content=\"Dalmorin vijesti\">",
           "<meta property=\"og:description\" content=\"Vijesti dana iz izvora klix i "
           "starenovine\">",
           "<link rel=\"canonical\" href=\"/\">",
           "\"@type\": \"ItemList\", \"name\": \"Danasnje vijesti\", \"numberOfItems\": 1,",
           "\"itemListElement\": [\n  {\"@type\": \"NewsArticle\", \"headline\": \"Vijest "
           "\\u0022\\u003cs\\u003e\\u0022\", \"datePublished\": \"2021-03-09T14:05:07+01:00\", "
           "\"url\": \"/12/vijest\", \"isBasedOn\": \"javascript:alert(1)\"}]}\n</script>",
       }) {
    EXPECT_NE(home.find(tag), std::string::npos) << tag << "\n" << home;
  }
  EXPECT_NE(
      empty.find("\"numberOfItems\": 0, \"itemListOrder\": "
                 "\"https://schema.org/ItemListOrderDescending\",\n \"itemListElement\": []}"),
      std::string::npos)
      << empty;
}

}  // namespace
}  // namespace server
